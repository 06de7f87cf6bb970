/*
 * Maps the style hints' answer to the manager's own enum or, on an older Qt, compares two palette
 * colours.
 */
#include "colorscheme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QStyleHints>
#endif

ColorScheme currentColorScheme()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Light:
        return ColorScheme::Light;
    case Qt::ColorScheme::Dark:
        return ColorScheme::Dark;
    case Qt::ColorScheme::Unknown:
        break;
    }
    return ColorScheme::Unknown;
#else
    // A window of lightness 50 under text of 220 is dark; equal values count as light.
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
        ? ColorScheme::Dark
        : ColorScheme::Light;
#endif
}
