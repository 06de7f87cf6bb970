#pragma once

// Tells when the desktop's colour scheme changes. On Qt 6.4 it looks at
// every application palette and theme change through an event filter on the
// application and signals only when the scheme derived from the palette
// changes, so a palette that only retouches colours (the start-up
// adjustment) signals nothing; from Qt 6.5 on it forwards the style hints.
//   auto *watcher = new ColorSchemeWatcher(window); // before the start-up palette is applied
//   connect(watcher, &ColorSchemeWatcher::colorSchemeChanged, window, &Window::onColorSchemeChanged);

#include "colorscheme.h"

#include <QObject>

class ColorSchemeWatcher : public QObject
{
    Q_OBJECT

public:
    // Takes the start value now; needs the application object.
    explicit ColorSchemeWatcher(QObject *parent = nullptr);
    ~ColorSchemeWatcher() override;

    ColorScheme colorScheme() const { return m_scheme; }

Q_SIGNALS:
    void colorSchemeChanged(ColorScheme scheme);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void evaluate(ColorScheme scheme);

    ColorScheme m_scheme;
};
