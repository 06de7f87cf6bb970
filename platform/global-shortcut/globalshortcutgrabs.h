#pragma once

// The key grabs of one X11 application for its RyxGlobalShortcut objects:
// one XGrabKey set per keycode and modifier mask, shared by every object
// with that combination and released with the last; presses come through
// an xcb native event filter and go to the object that registered first.
//
// Lives as a child of the QGuiApplication and touches the display only
// while that application is the running one: Qt closes the connection as
// the application goes, and shortcuts deleted after that only forget.
// Everything runs in the GUI thread.

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QVector>

#include <cstdint>
#include <optional>

class QGuiApplication;
class QKeySequence;
class RyxGlobalShortcut;

typedef struct _XDisplay Display;

class GlobalShortcutGrabs : public QObject, public QAbstractNativeEventFilter
{
public:
    // The grabs of the running application, made on first use; null when it
    // is no QGuiApplication with the X11 native interface and a display.
    static GlobalShortcutGrabs *instance();
    // The same without making them.
    static GlobalShortcutGrabs *existing();

    static void setSuspended(bool suspended);
    static bool isSuspended();

    // Takes shortcut into the registration order and grabs its combination
    // unless grabs are suspended.
    void add(RyxGlobalShortcut *shortcut);
    void remove(RyxGlobalShortcut *shortcut);
    bool isRegistered(const RyxGlobalShortcut *shortcut) const;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Combination
    {
        uint8_t keycode = 0;
        unsigned int mask = 0; // core modifier bits, without Lock and Num Lock
        bool operator==(const Combination &other) const
        {
            return keycode == other.keycode && mask == other.mask;
        }
    };

    struct Grab
    {
        Combination combination;
        QList<RyxGlobalShortcut *> owners; // in registration order
    };

    // The parts of the keyboard mapping that grabs are computed from,
    // fetched fresh from the server: Xlib's own cache never learns of a
    // change while xcb owns the event queue.
    struct Keyboard
    {
        int minKeycode = 0;
        int keysymsPerKeycode = 0;
        QVector<unsigned long> keysyms; // keysymsPerKeycode per keycode from minKeycode
        unsigned int altMask = 0;
        unsigned int metaMask = 0;
        unsigned int numLockMask = 0;
    };

    GlobalShortcutGrabs(QGuiApplication *application, Display *display);
    ~GlobalShortcutGrabs() override;

    bool displayUsable() const;
    void loadKeyboard();
    std::optional<Combination> combinationFor(const QKeySequence &sequence) const;
    std::optional<uint8_t> keycodeFor(unsigned long keysym) const;
    unsigned int modifierMaskFor(const QVector<uint8_t> &modifierKeycodes, int perModifier,
                                 unsigned long keysym) const;
    void grab(RyxGlobalShortcut *shortcut);
    [[nodiscard]] bool grabOnServer(const Combination &combination);
    void ungrabOnServer(const Combination &combination);
    void releaseAll();
    void grabAll();
    void keyboardChanged();
    bool handleKeyPress(const void *event);
    void handleKeyRelease(const void *event);

    Display *const m_display;
    const unsigned long m_root;
    int m_xkbEventBase = -1; // -1 without the XKEYBOARD extension
    Keyboard m_keyboard;
    QList<RyxGlobalShortcut *> m_members; // every live object, registration order
    QList<Grab> m_grabs;
    // Auto-repeat comes as presses without releases (detectable auto-repeat,
    // which Qt turns on for its connection) or as release and press pairs
    // with one time stamp.
    QSet<uint8_t> m_keysDown;
    QHash<uint8_t, uint32_t> m_lastRelease; // server time in ms, by keycode
};
