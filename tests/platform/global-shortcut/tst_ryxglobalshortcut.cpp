/*
 * Drives the global shortcut on a real X server: xdotool injects presses, a QSignalSpy counts the
 * activations, and a second X client tells whether a combination is taken. A sentinel shortcut,
 * made before the first test and kept for the whole run, is pressed after the keys under test; its
 * arrival closes the counting. Grabs, lock keys and the keyboard mapping belong to the server and
 * suspension to the whole process, so a test that changes one of them must put it back even when a
 * check fails halfway, or later tests start from a wrong state.
 */
#include <platform/global-shortcut/ryxglobalshortcut.h>

#include "rivalclient.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QRasterWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

constexpr int TimeoutMs = RivalClient::TimeoutMs;

// In the order of the rival's command line: the keysym comes first, the modifiers after it.
const QStringList CtrlAltA{QStringLiteral("a"), QStringLiteral("ctrl"), QStringLiteral("alt")};

Display *display()
{
    // The interface is null on a platform other than xcb, and then so is the result.
    // initTestCase() checks this once; the other callers use the pointer unchecked.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// The server's modifier state, locks included.
unsigned int modifierState()
{
    // XQueryPointer writes through every one of these pointers, so each needs a place although
    // just the mask is used. The mask also carries held modifiers and mouse buttons, so callers
    // cut it down to LockMask and Mod2Mask.
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return mask;
}

// A focused window that records the keys it is given.
class KeyRecorder : public QRasterWindow
{
public:
    QList<QKeyCombination> presses;

protected:
    // Key and modifiers are kept as one value, so Ctrl+Alt+A can be looked up with a single
    // comparison and a bare A does not match it.
    void keyPressEvent(QKeyEvent *event) override { presses.append(event->keyCombination()); }
};

} // namespace

class TestRyxGlobalShortcut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void activations_data();
    void activations();
    void rivalHoldsCombination();
    void sharedGrabGoesWithTheLast();
    void suspendedKeysReachFocusedWindow();
    void keyboardMappingChange();

private:
    // A press of the sentinel that arrives tells that every press before it
    // was delivered, so that "no activation" is a result and not a race.
    [[nodiscard]] bool pressSentinel();

    // Declared before its spy, so that the spy is destroyed first.
    std::unique_ptr<RyxGlobalShortcut> m_sentinel;
    std::unique_ptr<QSignalSpy> m_sentinelSpy;
};

void TestRyxGlobalShortcut::initTestCase()
{
    // A failure in initTestCase() keeps the test functions from running, so none of them meets a
    // null display or a missing xdotool.
    QVERIFY2(display(), "needs the xcb platform on an X server (the X11 form of ryx_add_test)");
    QVERIFY2(!TestProcess::toolPath(QStringLiteral("xdotool")).isEmpty(), "xdotool is not installed");
    // No test uses this combination for anything else, so a sentinel press cannot add to the count
    // of a shortcut under test.
    m_sentinel = std::make_unique<RyxGlobalShortcut>(QKeySequence(QStringLiteral("Ctrl+Shift+F12")));
    m_sentinelSpy = std::make_unique<QSignalSpy>(m_sentinel.get(), &RyxGlobalShortcut::activated);
    QVERIFY(m_sentinel->isRegistered());
}

void TestRyxGlobalShortcut::cleanup()
{
    // A failed check returns from its test at once and may leave the suspension on. The sentinel
    // would then have no grab, and the following tests would fail for a reason that is not theirs.
    RyxGlobalShortcut::setSuspended(false);
}

bool TestRyxGlobalShortcut::pressSentinel()
{
    // The spy's count grows over the whole run, so the wait is for growth and not for a fixed
    // number: with 2 before the press, it ends at 3. When xdotool fails, the result is false
    // without any waiting.
    const qsizetype before = m_sentinelSpy->count();
    return xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+F12")})
        && QTest::qWaitFor([&] { return m_sentinelSpy->count() > before; }, TimeoutMs);
}

void TestRyxGlobalShortcut::activations_data()
{
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::addColumn<QStringList>("locks"); // pressed before and again after, to turn them off
    // Unsigned like the X masks, since the type must be the one that QFETCH names; hence the 0u in
    // the rows.
    QTest::addColumn<unsigned int>("lockState");
    QTest::addColumn<QStringList>("press");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<int>("activations");

    const QKeySequence ctrlAltA(QStringLiteral("Ctrl+Alt+A"));
    const QStringList key{QStringLiteral("key")};
    QTest::newRow("ctrl+alt+a") << ctrlAltA << QStringList() << 0u << key + QStringList{"ctrl+alt+a"} << true << 1;
    // One modifier too many makes another combination: the grab stays registered, but the press
    // must not activate it.
    QTest::newRow("ctrl+alt+shift+a") << ctrlAltA << QStringList() << 0u
                                      << key + QStringList{"ctrl+alt+shift+a"} << true << 0;
    QTest::newRow("two presses") << ctrlAltA << QStringList() << 0u
                                 << key + QStringList{"ctrl+alt+a", "ctrl+alt+a"} << true << 2;
    // X compares the modifiers of a grab exactly, and a lock that is on counts as one. A grab for
    // Ctrl+Alt alone would miss this press, whose state also contains Mod2Mask.
    QTest::newRow("num lock on") << ctrlAltA << QStringList{"Num_Lock"} << unsigned(Mod2Mask)
                                 << key + QStringList{"ctrl+alt+a"} << true << 1;
    QTest::newRow("caps lock on") << ctrlAltA << QStringList{"Caps_Lock"} << unsigned(LockMask)
                                  << key + QStringList{"ctrl+alt+a"} << true << 1;
    QTest::newRow("num lock and caps lock on") << ctrlAltA << QStringList{"Num_Lock", "Caps_Lock"}
                                               << unsigned(Mod2Mask | LockMask) << key + QStringList{"ctrl+alt+a"}
                                               << true << 1;
    // The X server repeats the held key meanwhile.
    QTest::newRow("held 1.5 s") << ctrlAltA << QStringList() << 0u
                                << QStringList{"keydown", "ctrl+alt+a", "sleep", "1.5", "keyup", "ctrl+alt+a"}
                                << true << 1;
    QTest::newRow("F5") << QKeySequence(Qt::Key_F5) << QStringList() << 0u << key + QStringList{"F5"} << true << 1;
    // The keypad gives its digits with Num Lock on: xdotool turns it on for
    // KP_5 and leaves it so, and the Num_Lock after it turns it off again.
    QTest::newRow("keypad 5") << QKeySequence(Qt::KeypadModifier | Qt::Key_5) << QStringList() << 0u
                              << key + QStringList{"KP_5", "Num_Lock"} << true << 1;
    // Qt's Meta modifier is the Super key here, the one the rival grabs as Mod4Mask.
    QTest::newRow("super+a for meta+a") << QKeySequence(Qt::MetaModifier | Qt::Key_A) << QStringList() << 0u
                                        << key + QStringList{"super+a"} << true << 1;
    // A sequence can hold several combinations. This row and the next show that the first one is
    // grabbed and the second ignored, while the object still counts as registered.
    QTest::newRow("first of two combinations") << QKeySequence(QStringLiteral("Ctrl+Alt+A, Ctrl+Alt+B"))
                                               << QStringList() << 0u << key + QStringList{"ctrl+alt+a"} << true << 1;
    QTest::newRow("second of two combinations") << QKeySequence(QStringLiteral("Ctrl+Alt+A, Ctrl+Alt+B"))
                                                << QStringList() << 0u << key + QStringList{"ctrl+alt+b"} << true
                                                << 0;
    // A German modifier name read as portable text: the key is unknown.
    QTest::newRow("unknown key") << QKeySequence::fromString(QStringLiteral("Strg+Alt+A"), QKeySequence::PortableText)
                                 << QStringList() << 0u << key + QStringList{"ctrl+alt+a"} << false << 0;
    QTest::newRow("empty sequence") << QKeySequence() << QStringList() << 0u << key + QStringList{"ctrl+alt+a"}
                                    << false << 0;
}

void TestRyxGlobalShortcut::activations()
{
    QFETCH(QKeySequence, shortcut);
    QFETCH(QStringList, locks);
    QFETCH(unsigned int, lockState);
    QFETCH(QStringList, press);
    QFETCH(bool, registered);
    QFETCH(int, activations);

    RyxGlobalShortcut hotkey(shortcut);
    QSignalSpy spy(&hotkey, &RyxGlobalShortcut::activated);
    // The sequence is given back as it was set, also in the rows where nothing could be grabbed.
    QCOMPARE(hotkey.shortcut(), shortcut);
    QCOMPARE(hotkey.isRegistered(), registered);

    if (!locks.isEmpty()) {
        // The locks go on after the shortcut was built, so its grab must already cover them. Lock
        // keys toggle: one that was on before would go off here, and the comparison would fail.
        QVERIFY(xdotool(QStringList{QStringLiteral("key")} + locks));
        QTRY_COMPARE_WITH_TIMEOUT(modifierState() & (LockMask | Mod2Mask), lockState, TimeoutMs);
    }
    // Covers a check that fails further down and returns: the locks would otherwise stay on for
    // the next row. The QVERIFY inside leaves just the lambda.
    auto unlock = qScopeGuard([&] {
        if (!locks.isEmpty())
            QVERIFY(xdotool(QStringList{QStringLiteral("key")} + locks));
    });
    QVERIFY(xdotool(press));
    QVERIFY(pressSentinel());
    QCOMPARE(spy.count(), activations);
    // Must come before the normal unlocking, since a second toggle by the guard would turn the
    // locks on again.
    unlock.dismiss();
    if (!locks.isEmpty())
        QVERIFY(xdotool(QStringList{QStringLiteral("key")} + locks));
    // The next row must start with every lock off.
    QTRY_COMPARE_WITH_TIMEOUT(modifierState() & (LockMask | Mod2Mask), 0u, TimeoutMs);
}

void TestRyxGlobalShortcut::rivalHoldsCombination()
{
    // Waiting for "grabbed" settles the order: the rival holds the combination before the shortcut
    // asks for it.
    RivalClient rival(CtrlAltA);
    QCOMPARE(rival.nextLine(), QStringLiteral("grabbed"));

    RyxGlobalShortcut hotkey(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    QSignalSpy spy(&hotkey, &RyxGlobalShortcut::activated);
    QVERIFY(!hotkey.isRegistered());

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    // Shows that the press did reach the server and went to the holder, so the count of 0 below
    // does not come from a lost key.
    QCOMPARE(rival.nextLine(), QStringLiteral("pressed"));
    QVERIFY(pressSentinel());
    QCOMPARE(spy.count(), 0);
}

// Two objects with one combination share one grab; a press goes to the one
// registered first, and the combination is free once the last is deleted.
void TestRyxGlobalShortcut::sharedGrabGoesWithTheLast()
{
    auto first = std::make_unique<RyxGlobalShortcut>(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    auto second = std::make_unique<RyxGlobalShortcut>(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    QSignalSpy firstSpy(first.get(), &RyxGlobalShortcut::activated);
    QSignalSpy secondSpy(second.get(), &RyxGlobalShortcut::activated);
    QVERIFY(first->isRegistered());
    QVERIFY(second->isRegistered());

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY(pressSentinel());
    QCOMPARE(firstSpy.count(), 1);
    QCOMPARE(secondSpy.count(), 0);

    first.reset();
    QVERIFY(second->isRegistered());
    // The server refuses a grab that another client holds, so this looks at the real grab and not
    // at what the object says of itself.
    QCOMPARE(RivalClient::probe(CtrlAltA), QStringLiteral("refused"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY(pressSentinel());
    QCOMPARE(secondSpy.count(), 1);

    second.reset();
    // The probe has a connection of its own, so it succeeds only if the release has reached the
    // server.
    QCOMPARE(RivalClient::probe(CtrlAltA), QStringLiteral("grabbed"));
}

void TestRyxGlobalShortcut::suspendedKeysReachFocusedWindow()
{
    // The window needs the focus before the presses, since an ungrabbed key goes to the focused
    // window.
    KeyRecorder window;
    window.resize(200, 100);
    window.show();
    window.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&window, TimeoutMs));

    RyxGlobalShortcut hotkey(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    QSignalSpy spy(&hotkey, &RyxGlobalShortcut::activated);
    QVERIFY(hotkey.isRegistered());

    RyxGlobalShortcut::setSuspended(true);
    QVERIFY(RyxGlobalShortcut::isSuspended());
    QVERIFY(!hotkey.isRegistered());
    // Built during the suspension, it must wait without a grab and get one when the suspension
    // ends, without being touched again.
    RyxGlobalShortcut builtMeanwhile(QKeySequence(Qt::Key_F5));
    QVERIFY(!builtMeanwhile.isRegistered());
    // Suspending must free the combination on the server, not just drop its presses. probe() waits
    // for the rival to end, so the rival's own grab does not swallow the press below.
    QCOMPARE(RivalClient::probe(CtrlAltA), QStringLiteral("grabbed"));

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    const QKeyCombination pressed(Qt::ControlModifier | Qt::AltModifier, Qt::Key_A);
    QTRY_VERIFY_WITH_TIMEOUT(window.presses.contains(pressed), TimeoutMs);
    QCOMPARE(spy.count(), 0);

    RyxGlobalShortcut::setSuspended(false);
    QVERIFY(hotkey.isRegistered());
    QVERIFY(builtMeanwhile.isRegistered());
    // Taken after the grab is back. The next press must raise the spy's count and leave this
    // number as it is.
    const qsizetype windowPresses = window.presses.count(pressed);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY(pressSentinel());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(window.presses.count(pressed), windowPresses);
}

// The letter moves to another keycode: the grab must follow it.
void TestRyxGlobalShortcut::keyboardMappingChange()
{
    Display *x = display();
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(x, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    // One flat array with perKeycode symbols per key, starting at minKeycode. With a minimum of 8
    // and 7 symbols per key, keycode 38 starts at (38 - 8) * 7 = 210.
    KeySym *map = XGetKeyboardMapping(x, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    QVERIFY(map);
    auto freeMap = qScopeGuard([map] { XFree(map); });
    int letter = 0;
    int spare = 0;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const KeySym *syms = map + (keycode - minKeycode) * perKeycode;
        if (syms[0] == XK_a && !letter)
            letter = keycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; }) && !spare)
            spare = keycode;
    }
    // X keycodes start at 8, so 0 can stand for "not found". Without a key that has no symbols
    // there is nowhere to move the letter.
    QVERIFY(letter && spare);

    RyxGlobalShortcut hotkey(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    QSignalSpy spy(&hotkey, &RyxGlobalShortcut::activated);
    QVERIFY(hotkey.isRegistered());

    const QVector<KeySym> letterSyms(map + (letter - minKeycode) * perKeycode,
                                     map + (letter - minKeycode + 1) * perKeycode);
    QVector<KeySym> none(perKeycode, NoSymbol);
    // The mapping belongs to the server and would outlast this process, so it is restored after a
    // failed check too. The sync makes sure that the requests are carried out before the test
    // returns.
    auto restore = qScopeGuard([&] {
        XChangeKeyboardMapping(x, letter, perKeycode, const_cast<KeySym *>(letterSyms.constData()), 1);
        XChangeKeyboardMapping(x, spare, perKeycode, none.data(), 1);
        XSync(x, False);
    });
    // The spare key gets the letter before the old key loses it, so the letter is on some key at
    // every moment.
    XChangeKeyboardMapping(x, spare, perKeycode, const_cast<KeySym *>(letterSyms.constData()), 1);
    XChangeKeyboardMapping(x, letter, perKeycode, none.data(), 1);
    // Returns when the server has carried out both changes, so the first probe already looks the
    // letter up in the new mapping.
    XSync(x, False);

    // A rival resolves the letter to its new keycode; refused there means regrabbed.
    QTRY_COMPARE_WITH_TIMEOUT(RivalClient::probe(CtrlAltA), QStringLiteral("refused"), TimeoutMs);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY(pressSentinel());
    QCOMPARE(spy.count(), 1);
}

QTEST_MAIN(TestRyxGlobalShortcut)
#include "tst_ryxglobalshortcut.moc"
