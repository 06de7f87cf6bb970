#pragma once

// A system-wide keyboard shortcut: constructing it grabs the first key
// combination of its sequence on the application's X11 display at once,
// every press of that combination anywhere on the desktop emits activated()
// in the GUI thread, and destroying it releases the combination.
//
//   auto *hotkey = new RyxGlobalShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
//   QObject::connect(hotkey, &RyxGlobalShortcut::activated, window, [window] { window->toggle(); });
//
// Without the X11 native interface (offscreen, Wayland, eglfs), or when it is
// built before the QGuiApplication, it keeps its shortcut and never emits.
// A combination that another client holds is not registered; nothing fails.

#include <QKeySequence>
#include <QObject>

class RyxGlobalShortcut : public QObject
{
    Q_OBJECT

public:
    explicit RyxGlobalShortcut(const QKeySequence &shortcut, QObject *parent = nullptr);
    ~RyxGlobalShortcut() override;

    QKeySequence shortcut() const { return m_shortcut; }

    // The X server holds the combination for this object now: false without
    // X11, for an empty or unknown key, when another client holds it, and
    // while every grab is suspended. Two objects with one combination share
    // its grab; a press goes to the one registered first.
    bool isRegistered() const;

    // Releases every grab of the process, so that the combinations reach the
    // focused window (a dialog that captures a new shortcut), and grabs them
    // all again when lifted. Objects built meanwhile grab when it is lifted.
    static void setSuspended(bool suspended);
    static bool isSuspended();

Q_SIGNALS:
    // Once per physical press: the X server's auto-repeat of a held key does not count.
    void activated();

private:
    const QKeySequence m_shortcut;
};
