/*
 * Remembers the last known scheme and signals when a new reading differs from it. Both triggers,
 * the style hints and the event filter, end in evaluate(), which drops repeats.
 */
#include "colorschemewatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QStyleHints>
#endif

ColorSchemeWatcher::ColorSchemeWatcher(QObject *parent)
    : QObject(parent)
    , m_scheme(currentColorScheme())
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, [this](Qt::ColorScheme) {
        evaluate(currentColorScheme());
    });
#else
    QCoreApplication::instance()->installEventFilter(this);
#endif
}

ColorSchemeWatcher::~ColorSchemeWatcher()
{
    // The application object may already be gone at shutdown. Removing a filter that was not
    // installed does nothing.
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

bool ColorSchemeWatcher::eventFilter(QObject *watched, QEvent *event)
{
    // Qt sends these to the application and to every widget: the value only
    // changes once, so only the first of them signals.
    const QEvent::Type type = event->type();
    if (type == QEvent::ApplicationPaletteChange || type == QEvent::ThemeChange)
        evaluate(currentColorScheme());
    // The event is only observed and passes on to its receiver.
    return QObject::eventFilter(watched, event);
}

void ColorSchemeWatcher::evaluate(ColorScheme scheme)
{
    if (scheme == m_scheme)
        return;
    // Stored before the signal, so a slot that calls colorScheme() gets the new value.
    m_scheme = scheme;
    Q_EMIT colorSchemeChanged(scheme);
}
