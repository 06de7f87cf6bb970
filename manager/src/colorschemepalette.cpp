/*
 * Builds a corrected copy of a palette and installs it for the application. Colours are read from
 * the palette passed in and written to the copy, so no step sees another's result.
 */
#include "colorschemepalette.h"

#include <QApplication>
#include <QColor>

static QColor lighterOrGray(const QColor &color)
{
    // lighter() of black stays black.
    return color.lightness() != 0 ? color.lighter(150) : QColor(QStringLiteral("gray"));
}

QPalette adjustedColorSchemePalette(const QPalette &palette, ColorScheme scheme)
{
    QPalette adjusted = palette;
    const bool dark = colorSchemeIsDark(scheme);
    if (!dark) {
        const QColor active = palette.color(QPalette::Active, QPalette::WindowText);
        const QColor disabled = palette.color(QPalette::Disabled, QPalette::WindowText);
        // Disabled text is darker than normal text, so the two change places: with active 120 and
        // disabled 0, active and inactive become 0 and disabled 120.
        if (active.lightness() > disabled.lightness()) {
            adjusted.setBrush(QPalette::Disabled, QPalette::WindowText, active);
            adjusted.setBrush(QPalette::Disabled, QPalette::Text, active);
            for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                adjusted.setBrush(group, QPalette::WindowText, disabled);
                adjusted.setBrush(group, QPalette::Text, disabled);
            }
        } else if (active.lightness() == disabled.lightness()) {
            // Both look the same, so only the disabled text is lightened, or set to gray when it
            // is black.
            const QColor dimmed = active.lightness() != 0 ? disabled.lighter(150) : QColor(QStringLiteral("gray"));
            adjusted.setBrush(QPalette::Disabled, QPalette::WindowText, dimmed);
            adjusted.setBrush(QPalette::Disabled, QPalette::Text, dimmed);
        }
    }
    const QColor button = palette.color(QPalette::Active, QPalette::Button);
    const QColor buttonText = palette.color(QPalette::Active, QPalette::ButtonText);
    // Dimming moves the text towards the background: darker(150) turns a brightness of 240 into
    // 160 on a dark button, lighter(150) turns 100 into 150 on a light one.
    const QColor dimmedText = dark ? buttonText.darker(150) : lighterOrGray(buttonText);
    for (QPalette::ColorGroup group : {QPalette::Inactive, QPalette::Disabled}) {
        adjusted.setBrush(group, QPalette::Button, button);
        adjusted.setBrush(group, QPalette::ButtonText, dimmedText);
    }
    return adjusted;
}

void applyColorSchemePalette()
{
    QApplication::setPalette(adjustedColorSchemePalette(QApplication::palette(), currentColorScheme()));
}
