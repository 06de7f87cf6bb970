/*
 * Turns Qt key combinations into key grabs on the X11 root window and presses of them into queued
 * activated() calls. A shortcut goes from add() through combinationFor() to grabOnServer(); a
 * press comes back through nativeEventFilter() and is matched by keycode and mask against m_grabs.
 * m_members also keeps the shortcuts that hold no grab, so releaseAll() followed by grabAll() can
 * rebuild m_grabs after a suspension or a new keyboard mapping. Both directions depend on
 * m_keyboard, which the constructor loads before anything can be added.
 */
#include "globalshortcutgrabs.h"

#include "globalshortcutlogcategory.h"
#include "ryxglobalshortcut.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QMetaObject>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

// Becomes null by itself when the application deletes the object as its child.
QPointer<GlobalShortcutGrabs> g_instance;
// Kept outside the object, so that a suspension set before the first shortcut exists still holds
// for it.
bool g_suspended = false;

// Set by the error handler that is in place only around our own grab requests.
bool g_grabRefused = false;

// Stands in for Xlib's default handler, which would end the process. Only BadAccess on a key grab
// means that another client holds the key; other errors are logged and do not count as a refusal.
int recordGrabError(Display *, XErrorEvent *error)
{
    if (error->error_code == BadAccess && error->request_code == X_GrabKey)
        g_grabRefused = true;
    else
        qCWarning(lcGlobalShortcut) << "X error" << int(error->error_code) << "for request"
                                    << int(error->request_code) << "while grabbing a key";
    return 0;
}

constexpr unsigned int CoreModifiers = 0xff; // above are pointer buttons and the XKB group

struct KeysymOfKey
{
    int key;
    unsigned long keysym;
};

// Keys whose keysym with the keypad flag is another than without.
constexpr KeysymOfKey KeypadKeysyms[] = {
    {Qt::Key_0, XK_KP_0}, {Qt::Key_1, XK_KP_1}, {Qt::Key_2, XK_KP_2}, {Qt::Key_3, XK_KP_3},
    {Qt::Key_4, XK_KP_4}, {Qt::Key_5, XK_KP_5}, {Qt::Key_6, XK_KP_6}, {Qt::Key_7, XK_KP_7},
    {Qt::Key_8, XK_KP_8}, {Qt::Key_9, XK_KP_9},
    {Qt::Key_Asterisk, XK_KP_Multiply}, {Qt::Key_Plus, XK_KP_Add}, {Qt::Key_Minus, XK_KP_Subtract},
    {Qt::Key_Period, XK_KP_Decimal}, {Qt::Key_Comma, XK_KP_Separator}, {Qt::Key_Slash, XK_KP_Divide},
    {Qt::Key_Equal, XK_KP_Equal}, {Qt::Key_Enter, XK_KP_Enter}, {Qt::Key_Return, XK_KP_Enter},
    {Qt::Key_Space, XK_KP_Space}, {Qt::Key_Tab, XK_KP_Tab},
    {Qt::Key_Home, XK_KP_Home}, {Qt::Key_End, XK_KP_End}, {Qt::Key_Left, XK_KP_Left},
    {Qt::Key_Up, XK_KP_Up}, {Qt::Key_Right, XK_KP_Right}, {Qt::Key_Down, XK_KP_Down},
    {Qt::Key_PageUp, XK_KP_Prior}, {Qt::Key_PageDown, XK_KP_Next}, {Qt::Key_Insert, XK_KP_Insert},
    {Qt::Key_Delete, XK_KP_Delete}, {Qt::Key_Clear, XK_KP_Begin},
};

// Searched after the keypad table, so it also serves keypad keys without an entry there.
// Key_Return gives XK_Return here, but XK_KP_Enter when it carries the keypad flag.
constexpr KeysymOfKey SpecialKeysyms[] = {
    {Qt::Key_Escape, XK_Escape}, {Qt::Key_Tab, XK_Tab}, {Qt::Key_Backtab, XK_ISO_Left_Tab},
    {Qt::Key_Backspace, XK_BackSpace}, {Qt::Key_Return, XK_Return}, {Qt::Key_Enter, XK_KP_Enter},
    {Qt::Key_Insert, XK_Insert}, {Qt::Key_Delete, XK_Delete}, {Qt::Key_Pause, XK_Pause},
    {Qt::Key_Print, XK_Print}, {Qt::Key_SysReq, XK_Sys_Req}, {Qt::Key_Clear, XK_Clear},
    {Qt::Key_Home, XK_Home}, {Qt::Key_End, XK_End}, {Qt::Key_Left, XK_Left}, {Qt::Key_Up, XK_Up},
    {Qt::Key_Right, XK_Right}, {Qt::Key_Down, XK_Down}, {Qt::Key_PageUp, XK_Prior},
    {Qt::Key_PageDown, XK_Next}, {Qt::Key_Shift, XK_Shift_L}, {Qt::Key_Control, XK_Control_L},
    {Qt::Key_Meta, XK_Super_L}, {Qt::Key_Alt, XK_Alt_L}, {Qt::Key_AltGr, XK_ISO_Level3_Shift},
    {Qt::Key_CapsLock, XK_Caps_Lock}, {Qt::Key_NumLock, XK_Num_Lock},
    {Qt::Key_ScrollLock, XK_Scroll_Lock}, {Qt::Key_Menu, XK_Menu}, {Qt::Key_Help, XK_Help},
    {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume}, {Qt::Key_VolumeMute, XF86XK_AudioMute},
    {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume}, {Qt::Key_MediaPlay, XF86XK_AudioPlay},
    {Qt::Key_MediaStop, XF86XK_AudioStop}, {Qt::Key_MediaPrevious, XF86XK_AudioPrev},
    {Qt::Key_MediaNext, XF86XK_AudioNext}, {Qt::Key_MediaPause, XF86XK_AudioPause},
    {Qt::Key_LaunchMail, XF86XK_Mail}, {Qt::Key_HomePage, XF86XK_HomePage},
    {Qt::Key_Search, XF86XK_Search}, {Qt::Key_Calculator, XF86XK_Calculator},
    {Qt::Key_Sleep, XF86XK_Sleep}, {Qt::Key_PowerOff, XF86XK_PowerOff},
};

// Finds the X11 keysym for a Qt key: tables first, then ranges that can be computed. NoSymbol
// means there is none, and keycodeFor() turns that into no keycode.
unsigned long keysymOf(QKeyCombination combination)
{
    const int key = int(combination.key());
    if (key == 0 || key == Qt::Key_unknown)
        return NoSymbol;
    if (combination.keyboardModifiers() & Qt::KeypadModifier) {
        for (const KeysymOfKey &entry : KeypadKeysyms) {
            if (entry.key == key)
                return entry.keysym;
        }
    }
    for (const KeysymOfKey &entry : SpecialKeysyms) {
        if (entry.key == key)
            return entry.keysym;
    }
    // Both ranges run without gaps: Key_F5 gives XK_F1 + 4, which is XK_F5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + (key - Qt::Key_F1);
    // Qt names letters by their capitals; the keymap's first level holds the small ones.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    // Accented capitals become small letters too: 0xC0 + 0x20 = 0xE0. The multiplication sign lies
    // inside the range but is no letter; adding 0x20 would make it the division sign.
    if (key >= Qt::Key_Agrave && key <= Qt::Key_THORN && key != Qt::Key_multiply)
        return unsigned(key) + 0x20;
    if (key >= 0x20 && key <= 0xff)
        return unsigned(key); // Latin-1 keysyms are the code points
    // For example, U+0416 gives 0x01000416.
    if (key > 0xff && key <= 0x10ffff)
        return 0x01000000 | unsigned(key); // keysyms of the other Unicode characters
    // Qt's codes for keys without a character start at 0x01000000, above the Unicode range, so
    // those missing from the tables end here.
    return NoSymbol;
}

} // namespace

// A null result is not remembered: a shortcut built later, once the application is up, tries
// again.
GlobalShortcutGrabs *GlobalShortcutGrabs::instance()
{
    if (GlobalShortcutGrabs *grabs = existing())
        return grabs;
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!application)
        return nullptr;
    auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display()) {
        qCDebug(lcGlobalShortcut) << "no X11 display on platform" << QGuiApplication::platformName()
                                  << "- global shortcuts stay inactive";
        return nullptr;
    }
    g_instance = new GlobalShortcutGrabs(application, x11->display());
    return g_instance;
}

GlobalShortcutGrabs *GlobalShortcutGrabs::existing()
{
    // Grabs of an application that has gone (or is going) are of no use.
    if (g_instance && g_instance->displayUsable())
        return g_instance;
    return nullptr;
}

void GlobalShortcutGrabs::setSuspended(bool suspended)
{
    // Needed for more than speed: a second grabAll() without a release would enter each grabbed
    // shortcut twice among its owners.
    if (suspended == g_suspended)
        return;
    // Set even when there are no grabs yet, because add() looks at it later.
    g_suspended = suspended;
    if (GlobalShortcutGrabs *grabs = existing()) {
        if (suspended)
            grabs->releaseAll();
        else
            grabs->grabAll();
    }
}

bool GlobalShortcutGrabs::isSuspended()
{
    return g_suspended;
}

GlobalShortcutGrabs::GlobalShortcutGrabs(QGuiApplication *application, Display *display)
    : QObject(application)
    , m_display(display)
    , m_root(DefaultRootWindow(display))
{
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    // The server assigns the event base at run time; nativeEventFilter() compares event types with
    // it.
    if (XQueryExtension(m_display, "XKEYBOARD", &opcode, &eventBase, &errorBase))
        m_xkbEventBase = eventBase;
    loadKeyboard();
    application->installNativeEventFilter(this);
}

GlobalShortcutGrabs::~GlobalShortcutGrabs()
{
    // Made and deleted as the application's child: by then the application
    // is no longer the running one, and its connection takes the grabs along.
    if (displayUsable()) {
        releaseAll();
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

// Compares application objects instead of testing m_display, which stays non-null after the
// connection has closed.
bool GlobalShortcutGrabs::displayUsable() const
{
    const QObject *application = parent();
    return application && application == QCoreApplication::instance();
}

// The shortcut becomes a member even if it cannot be grabbed now, so that a later grabAll() tries
// it again.
void GlobalShortcutGrabs::add(RyxGlobalShortcut *shortcut)
{
    m_members.append(shortcut);
    if (!g_suspended)
        grab(shortcut);
}

// Forgets the shortcut and drops its share of a grab. When the first owner goes and others remain,
// the server grab stays and presses go to the next owner.
void GlobalShortcutGrabs::remove(RyxGlobalShortcut *shortcut)
{
    m_members.removeAll(shortcut);
    for (qsizetype i = 0; i < m_grabs.size(); ++i) {
        Grab &grab = m_grabs[i];
        if (!grab.owners.removeAll(shortcut))
            continue;
        if (grab.owners.isEmpty()) {
            // Must come before removeAt(): grab refers into the list.
            ungrabOnServer(grab.combination);
            m_grabs.removeAt(i);
        }
        // A shortcut owns at most one grab, so the search can end here.
        return;
    }
}

bool GlobalShortcutGrabs::isRegistered(const RyxGlobalShortcut *shortcut) const
{
    for (const Grab &grab : m_grabs) {
        if (grab.owners.contains(shortcut))
            return true;
    }
    return false;
}

// Reads keysyms and modifier assignments from the server. If the keysyms cannot be fetched the
// table stays empty, and no combination resolves to a keycode.
void GlobalShortcutGrabs::loadKeyboard()
{
    Keyboard keyboard;
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(m_display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    const int count = maxKeycode - minKeycode + 1;
    if (KeySym *keysyms = XGetKeyboardMapping(m_display, KeyCode(minKeycode), count, &perKeycode)) {
        keyboard.minKeycode = minKeycode;
        keyboard.keysymsPerKeycode = perKeycode;
        keyboard.keysyms.reserve(qsizetype(count) * perKeycode);
        // Copied as one flat table: level L of keycode K is at (K - minKeycode) * perKeycode + L.
        for (qsizetype i = 0; i < qsizetype(count) * perKeycode; ++i)
            keyboard.keysyms.append(keysyms[i]);
        XFree(keysyms);
    }
    // Stored before the masks are worked out, because modifierMaskFor() looks up keysyms through
    // m_keyboard.
    m_keyboard = keyboard;

    QVector<uint8_t> modifierKeycodes;
    int perModifier = 0;
    if (XModifierKeymap *map = XGetModifierMapping(m_display)) {
        perModifier = map->max_keypermod;
        // Eight rows of perModifier keycodes, in the order Shift, Lock, Control, Mod1 to Mod5.
        for (int i = 0; i < 8 * perModifier; ++i)
            modifierKeycodes.append(map->modifiermap[i]);
        XFreeModifiermap(map);
    }
    // The usual bits where a keymap does not say.
    m_keyboard.altMask = modifierMaskFor(modifierKeycodes, perModifier, XK_Alt_L);
    if (!m_keyboard.altMask)
        m_keyboard.altMask = Mod1Mask;
    m_keyboard.metaMask = modifierMaskFor(modifierKeycodes, perModifier, XK_Super_L);
    if (!m_keyboard.metaMask)
        m_keyboard.metaMask = Mod4Mask;
    m_keyboard.numLockMask = modifierMaskFor(modifierKeycodes, perModifier, XK_Num_Lock);
    if (!m_keyboard.numLockMask)
        m_keyboard.numLockMask = Mod2Mask;
}

// Finds which modifier row holds the keysym's key and returns that row's bit, or 0 if none does.
// With four keycodes per row, a match at index 13 is in row 3 and gives 1 << 3, which is Mod1Mask.
unsigned int GlobalShortcutGrabs::modifierMaskFor(const QVector<uint8_t> &modifierKeycodes, int perModifier,
                                                  unsigned long keysym) const
{
    const std::optional<uint8_t> keycode = keycodeFor(keysym);
    if (!keycode)
        return 0;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            // Unused slots hold 0, which is no valid keycode and so never matches.
            if (modifierKeycodes.value(modifier * perModifier + i) == *keycode)
                return 1u << modifier;
        }
    }
    return 0;
}

std::optional<uint8_t> GlobalShortcutGrabs::keycodeFor(unsigned long keysym) const
{
    const int perKeycode = m_keyboard.keysymsPerKeycode;
    // NoSymbol would match the first empty slot of the table, and an unloaded table would divide
    // by zero below.
    if (keysym == NoSymbol || perKeycode <= 0)
        return std::nullopt;
    const qsizetype keycodes = m_keyboard.keysyms.size() / perKeycode;
    // Level by level, as XKeysymToKeycode looks: a keysym on the first level
    // of one key wins over the same keysym shifted on another.
    for (int level = 0; level < perKeycode; ++level) {
        for (qsizetype i = 0; i < keycodes; ++i) {
            // With 7 keysyms per keycode and minKeycode 8, a match at index 210 is i = 30 on level
            // 0: keycode 38.
            if (m_keyboard.keysyms.at(i * perKeycode + level) == keysym)
                return uint8_t(m_keyboard.minKeycode + i);
        }
    }
    return std::nullopt;
}

// Resolves a sequence to a physical key and core modifier bits, or to nothing when this keyboard
// lacks the key. The keypad flag only influences the choice of keysym and adds no bit to the mask.
std::optional<GlobalShortcutGrabs::Combination> GlobalShortcutGrabs::combinationFor(
    const QKeySequence &sequence) const
{
    // Only the first combination of a sequence is a global shortcut.
    if (sequence.isEmpty())
        return std::nullopt;
    const QKeyCombination first = sequence[0];
    const std::optional<uint8_t> keycode = keycodeFor(keysymOf(first));
    if (!keycode)
        return std::nullopt;
    // With Alt on Mod1, Ctrl+Alt+A gets the mask 4 | 8 = 12.
    Combination combination;
    combination.keycode = *keycode;
    const Qt::KeyboardModifiers modifiers = first.keyboardModifiers();
    if (modifiers & Qt::ShiftModifier)
        combination.mask |= ShiftMask;
    if (modifiers & Qt::ControlModifier)
        combination.mask |= ControlMask;
    if (modifiers & Qt::AltModifier)
        combination.mask |= m_keyboard.altMask;
    if (modifiers & Qt::MetaModifier)
        combination.mask |= m_keyboard.metaMask;
    return combination;
}

// Joins an existing grab or asks the server for a new one. On failure the shortcut is left without
// an owner entry, which is what isRegistered() reports.
void GlobalShortcutGrabs::grab(RyxGlobalShortcut *shortcut)
{
    const std::optional<Combination> combination = combinationFor(shortcut->shortcut());
    if (!combination) {
        if (!shortcut->shortcut().isEmpty())
            qCDebug(lcGlobalShortcut).nospace()
                << "no key on this keyboard for Qt key 0x" << Qt::hex << int(shortcut->shortcut()[0].key());
        return;
    }
    // Sharing one entry ties the release on the server to the last owner instead of the first to
    // go.
    for (Grab &grab : m_grabs) {
        if (grab.combination == *combination) {
            grab.owners.append(shortcut);
            return;
        }
    }
    if (!grabOnServer(*combination)) {
        qCWarning(lcGlobalShortcut).noquote()
            << "global shortcut" << shortcut->shortcut().toString() << "is held by another client";
        return;
    }
    // Entered only after the server has accepted it, so m_grabs lists what is really held.
    m_grabs.append(Grab{*combination, {shortcut}});
}

bool GlobalShortcutGrabs::grabOnServer(const Combination &combination)
{
    // X compares modifiers exactly, so each state of Caps Lock and Num Lock needs a grab of its
    // own. Mask 12 with Num Lock on 16 gives 12, 14, 28 and 30.
    const unsigned int lockVariants[] = {0, LockMask, m_keyboard.numLockMask,
                                         LockMask | m_keyboard.numLockMask};
    // Errors of earlier requests belong to whoever made them, not to this handler.
    XSync(m_display, False);
    g_grabRefused = false;
    XErrorHandler previous = XSetErrorHandler(recordGrabError);
    // Not owner_events: a press with one of our own windows focused must
    // still be reported on the root window, where the filter looks.
    for (unsigned int lock : lockVariants)
        XGrabKey(m_display, combination.keycode, combination.mask | lock, m_root, False, GrabModeAsync,
                 GrabModeAsync);
    // XGrabKey() only queues a request; its error arrives with this round trip, so the flag means
    // nothing before it.
    XSync(m_display, False);
    const bool refused = g_grabRefused;
    if (refused) {
        // The variants that did succeed must not linger half-grabbed.
        for (unsigned int lock : lockVariants)
            XUngrabKey(m_display, combination.keycode, combination.mask | lock, m_root);
        XSync(m_display, False);
    }
    // Put back only after the last XSync(), so that errors of the ungrabs do not reach the
    // previous handler.
    XSetErrorHandler(previous);
    return !refused;
}

void GlobalShortcutGrabs::ungrabOnServer(const Combination &combination)
{
    const unsigned int lockVariants[] = {0, LockMask, m_keyboard.numLockMask,
                                         LockMask | m_keyboard.numLockMask};
    for (unsigned int lock : lockVariants)
        XUngrabKey(m_display, combination.keycode, combination.mask | lock, m_root);
    // Synchronous, so that another client may grab it as soon as we return.
    XSync(m_display, False);
    // The release of a key still held may no longer arrive here, and a remembered press would make
    // the next one look like auto-repeat.
    m_keysDown.remove(combination.keycode);
}

// Gives up the server grabs but keeps m_members, from which grabAll() restores them.
void GlobalShortcutGrabs::releaseAll()
{
    for (const Grab &grab : std::as_const(m_grabs))
        ungrabOnServer(grab.combination);
    m_grabs.clear();
    // A key held now is released where the grab no longer sends it.
    m_keysDown.clear();
}

// Expects m_grabs to be empty. Going through the members in registration order restores the order
// of owners, and combinations refused earlier get another try.
void GlobalShortcutGrabs::grabAll()
{
    for (RyxGlobalShortcut *shortcut : std::as_const(m_members))
        grab(shortcut);
}

void GlobalShortcutGrabs::keyboardChanged()
{
    // Keycodes and modifier bits may all have moved: grab everything anew.
    const bool grabbed = !m_grabs.isEmpty();
    // Before loadKeyboard(): ungrabbing needs the old keycodes and the old Num Lock bit to name
    // the same variants that were grabbed.
    releaseAll();
    loadKeyboard();
    if (!g_suspended)
        grabAll();
    if (grabbed || !m_grabs.isEmpty())
        qCDebug(lcGlobalShortcut) << "keyboard mapping changed; grabs renewed";
}

// Returning true keeps the event from Qt. That happens only for presses that match a grab;
// releases and mapping events are noted and passed on.
bool GlobalShortcutGrabs::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || !displayUsable())
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client and is not part of the type.
    const uint8_t type = event->response_type & 0x7f;
    switch (type) {
    case XCB_KEY_PRESS:
        return handleKeyPress(message);
    case XCB_KEY_RELEASE:
        handleKeyRelease(message);
        return false;
    case XCB_MAPPING_NOTIFY:
        // Remapped pointer buttons change neither keycodes nor modifiers.
        if (static_cast<const xcb_mapping_notify_event_t *>(message)->request != XCB_MAPPING_POINTER)
            keyboardChanged();
        return false;
    default:
        break;
    }
    // A client that selects XKB's map events gets those instead of the core
    // MappingNotify; Qt selects them. The second byte is XKB's own event type.
    constexpr uint8_t XkbNewKeyboardNotify = 0;
    constexpr uint8_t XkbMapNotify = 1;
    // XKB sends all its events under this single type, known only at run time, so it cannot be a
    // case label.
    if (m_xkbEventBase >= 0 && type == m_xkbEventBase) {
        const uint8_t xkbType = reinterpret_cast<const uint8_t *>(message)[1];
        if (xkbType == XkbNewKeyboardNotify || xkbType == XkbMapNotify)
            keyboardChanged();
    }
    return false;
}

// Matches a press to a grab, filters out auto-repeat and notifies the first owner.
bool GlobalShortcutGrabs::handleKeyPress(const void *message)
{
    const auto *event = static_cast<const xcb_key_press_event_t *>(message);
    // Grabbed keys are reported on the root window; presses for the application's own windows go
    // on to Qt.
    if (event->event != m_root)
        return false;
    Combination combination;
    combination.keycode = event->detail;
    // Reduces the state to the form stored in m_grabs: Ctrl, Alt and Num Lock, 0x1C, become 0x0C.
    combination.mask = event->state & CoreModifiers & ~(LockMask | m_keyboard.numLockMask);
    const Grab *match = nullptr;
    for (const Grab &grab : std::as_const(m_grabs)) {
        if (grab.combination == combination) {
            match = &grab;
            break;
        }
    }
    if (!match)
        return false;
    const auto release = m_lastRelease.constFind(event->detail);
    // Either the key was never released, or its release carries this press's time stamp: a release
    // and a press both at 5000 are a repeat, a press at 5120 is a new one.
    const bool repeated = m_keysDown.contains(event->detail)
        || (release != m_lastRelease.constEnd() && *release == event->time);
    // Also needed for a repeat, whose paired release has just removed the key.
    m_keysDown.insert(event->detail);
    // Repeats are consumed as well, so that Qt does not handle them as ordinary key presses.
    if (repeated)
        return true;
    // Queued: the receiver may run a nested event loop, or delete shortcuts,
    // which must not happen inside Qt's delivery of this xcb event.
    RyxGlobalShortcut *receiver = match->owners.first();
    // Qt drops the pending call if the receiver is deleted first.
    QMetaObject::invokeMethod(receiver, &RyxGlobalShortcut::activated, Qt::QueuedConnection);
    return true;
}

void GlobalShortcutGrabs::handleKeyRelease(const void *message)
{
    const auto *event = static_cast<const xcb_key_release_event_t *>(message);
    if (event->event != m_root)
        return;
    // Any modifiers: they may have been let go before the key.
    m_keysDown.remove(event->detail);
    // In a repeat pair the release comes first, so its time is kept for handleKeyPress() to
    // compare.
    m_lastRelease.insert(event->detail, event->time);
}
