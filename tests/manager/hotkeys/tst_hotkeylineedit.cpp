/*
 * Feeds synthetic key events to the hotkey dialog's capture field and checks what it makes of
 * them: the sequence, the shown text, the completeness and whether OK can be pressed. Rows
 * describe keys as press and release steps, which are replayed one by one on the focused field.
 * Further cases pass stored entries to the dialog to test conflicts and an unchanged confirmation.
 * The process-wide suspension of global shortcuts is followed through show, reject and
 * destruction, and has to be off again at the end because it outlives a dialog.
 */
#include "../dialogs/dialogpicture.h"

#include <manager/src/hotkeyentry.h>
#include <manager/src/hotkeylineedit.h>
#include <manager/src/hotkeysdlg.h>

#include "ui_hotkeysdlg.h"

#include <platform/global-shortcut/ryxglobalshortcut.h>

#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

// One key event: pressed or released, key and modifiers.
struct KeyStep
{
    bool press;
    int key;
    Qt::KeyboardModifiers modifiers;
};

using Steps = QList<KeyStep>;

KeyStep press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {true, key, modifiers};
}

KeyStep release(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {false, key, modifiers};
}

// A key and its release, as a keyboard sends them.
Steps tap(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {press(key, modifiers), release(key, modifiers)};
}

// The field shows native text, which depends on platform and language, so the expected text is
// built by the same conversion instead of being written out.
QString native(const char *portable)
{
    return QKeySequence(QLatin1String(portable)).toString(QKeySequence::NativeText);
}

// The action is fixed to the toggle. An empty shortcut string gives an empty key sequence, which
// the rows use for a port without a hotkey.
HOTKEY_ENTRY hotkey(const char *shortcut, const char *host, quint8 slot)
{
    return {QKeySequence(QLatin1String(shortcut)), HotkeyToggleAction, QLatin1String(host), slot};
}

} // namespace

// Lets a list of KeyStep be a test data column. The macro has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(KeyStep)

class Tst_hotkeylineedit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void capture_data();
    void capture();
    void duplicates_data();
    void duplicates();
    void storedShortcutKeptWithoutKeyPress();
    void grabsLiftedWhileShown();
    void storedShortcutText_data();
    void storedShortcutText();
    void picture();
};

void Tst_hotkeylineedit::capture_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QString>("captured"); // portable text
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("okEnabled");
    QTest::addColumn<bool>("dialogClosed");

    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Qt::KeyboardModifiers alt = Qt::AltModifier;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers meta = Qt::MetaModifier;

    // A letter needs two modifiers or Meta: bare A, Ctrl+A and Alt+A are all filled up to
    // Ctrl+Alt+A, and Shift+A becomes Ctrl+Shift+A. Combinations that already satisfy this stay as
    // they are.
    QTest::newRow("A alone") << tap(Qt::Key_A) << "Ctrl+Alt+A" << native("Ctrl+Alt+A") << true << true << false;
    QTest::newRow("Ctrl+A") << tap(Qt::Key_A, ctrl) << "Ctrl+Alt+A" << native("Ctrl+Alt+A") << true << true << false;
    QTest::newRow("Alt+A") << tap(Qt::Key_A, alt) << "Ctrl+Alt+A" << native("Ctrl+Alt+A") << true << true << false;
    QTest::newRow("Shift+A") << tap(Qt::Key_A, shift) << "Ctrl+Shift+A" << native("Ctrl+Shift+A") << true << true << false;
    QTest::newRow("Ctrl+Shift+A unchanged") << tap(Qt::Key_A, ctrl | shift) << "Ctrl+Shift+A" << native("Ctrl+Shift+A") << true << true << false;
    QTest::newRow("Meta+A unchanged") << tap(Qt::Key_A, meta) << "Meta+A" << native("Meta+A") << true << true << false;
    // A function key is accepted without modifiers, so none are added.
    QTest::newRow("F5 alone") << tap(Qt::Key_F5) << "F5" << native("F5") << true << true << false;
    // While only Ctrl is down the field previews the modifiers that a letter would get, Ctrl+Alt+.
    // This is not a complete hotkey yet, so OK is off.
    QTest::newRow("Ctrl held shows the modifiers")
        << Steps{press(Qt::Key_Control, ctrl)} << "Ctrl+Alt+Control" << "Ctrl+Alt+" << false << false << false;
    // Letting go of Ctrl without another key takes the preview away. OK is on again because an
    // empty field can be confirmed.
    QTest::newRow("Ctrl released empties")
        << Steps{press(Qt::Key_Control, ctrl), release(Qt::Key_Control)} << "" << "" << false << true << false;
    // The first tap captures Ctrl+Alt+A, so the row shows that Backspace removes a finished
    // combination and is not captured itself.
    QTest::newRow("Backspace clears")
        << (tap(Qt::Key_A) + tap(Qt::Key_Backspace)) << "" << "" << false << true << false;
    QTest::newRow("Caps Lock release empties")
        << (tap(Qt::Key_A) + tap(Qt::Key_CapsLock)) << "" << "" << false << true << false;
    // Escape is not captured: the field stays empty and the dialog finishes once.
    QTest::newRow("Escape rejects") << tap(Qt::Key_Escape) << "" << "" << false << true << true;
    // Return is not captured either. Ctrl+Alt+B and its text stay in the field while the dialog
    // closes, although isComplete() is false after the key.
    QTest::newRow("Return presses OK") << (tap(Qt::Key_B) + Steps{press(Qt::Key_Return)}) << "Ctrl+Alt+B"
                                       << native("Ctrl+Alt+B") << false << true << true;
}

// The keys go to the dialog's field as the focused widget gets them.
void Tst_hotkeylineedit::capture()
{
    QFETCH(Steps, steps);
    QFETCH(QString, captured);
    QFETCH(QString, text);
    QFETCH(bool, complete);
    QFETCH(bool, okEnabled);
    QFETCH(bool, dialogClosed);

    HotkeysDlg dialog({}, nullptr);
    dialog.setHotkey({QKeySequence(), HotkeyToggleAction, QStringLiteral("192.168.0.10"), 1});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // QDialog passes Return to its default button, so the last row needs OK to be that button.
    dialog.ui()->okButton->setDefault(true);
    dialog.ui()->activateLE->setFocus();
    // QDialog emits finished() for accept and reject alike, so one spy covers both the Escape and
    // the Return row.
    QSignalSpy finished(&dialog, &QDialog::finished);
    for (const KeyStep &step : std::as_const(steps)) {
        if (step.press)
            QTest::keyPress(dialog.ui()->activateLE, Qt::Key(step.key), step.modifiers);
        else
            QTest::keyRelease(dialog.ui()->activateLE, Qt::Key(step.key), step.modifiers);
    }
    HotkeyLineEdit *edit = dialog.ui()->activateLE;
    // The sequence is compared as portable text, which no language changes, and the field's own
    // text in its native form below.
    QCOMPARE(edit->capturedSequence().toString(QKeySequence::PortableText), captured);
    QCOMPARE(edit->text(), text);
    QCOMPARE(edit->isComplete(), complete);
    QCOMPARE(dialog.ui()->okButton->isEnabled(), okEnabled);
    QCOMPARE(finished.count(), dialogClosed ? 1 : 0);
}

void Tst_hotkeylineedit::duplicates_data()
{
    QTest::addColumn<QList<HOTKEY_ENTRY>>("all");
    QTest::addColumn<bool>("okEnabled");

    // A combination is taken when it belongs to a different host or a different port number. The
    // first row differs only in the port, the second only in the host.
    QTest::newRow("another port's combination") << QList<HOTKEY_ENTRY>{hotkey("Ctrl+Alt+A", "192.168.0.10", 2)} << false;
    QTest::newRow("another server's, same port") << QList<HOTKEY_ENTRY>{hotkey("Ctrl+Alt+A", "srv.example", 1)} << false;
    // The edited port's own entry is no conflict, otherwise its present combination could not be
    // entered again.
    QTest::newRow("this port's own") << QList<HOTKEY_ENTRY>{hotkey("Ctrl+Alt+A", "192.168.0.10", 1)} << true;
    QTest::newRow("another combination") << QList<HOTKEY_ENTRY>{hotkey("Ctrl+Alt+B", "192.168.0.10", 2)} << true;
    QTest::newRow("empty entries are no hotkeys") << QList<HOTKEY_ENTRY>{hotkey("", "192.168.0.10", 2)} << true;
}

// Port 1 of 192.168.0.10 captures A, that is Ctrl+Alt+A.
void Tst_hotkeylineedit::duplicates()
{
    QFETCH(QList<HOTKEY_ENTRY>, all);
    QFETCH(bool, okEnabled);

    HotkeysDlg dialog(all, nullptr);
    dialog.setHotkey({QKeySequence(), HotkeyToggleAction, QStringLiteral("192.168.0.10"), 1});
    QTest::keyClick(dialog.ui()->activateLE, Qt::Key_A);
    QCOMPARE(dialog.ui()->okButton->isEnabled(), okEnabled);
}

void Tst_hotkeylineedit::storedShortcutKeptWithoutKeyPress()
{
    const HOTKEY_ENTRY stored = hotkey("Ctrl+Alt+F", "srv.example", 4);
    // The entry is in the list and is also the one being edited, so this also shows that it does
    // not block itself.
    HotkeysDlg dialog({stored}, nullptr);
    dialog.setHotkey(stored);
    QCOMPARE(dialog.ui()->activateLE->text(), native("Ctrl+Alt+F"));
    QVERIFY(dialog.ui()->okButton->isEnabled());
    // No key was sent, so the result has to come from the stored entry and not from a capture.
    const HOTKEY_ENTRY result = dialog.hotkey();
    QCOMPARE(result.shortcut, stored.shortcut);
    QCOMPARE(result.host, stored.host);
    QCOMPARE(result.slot, stored.slot);
    QCOMPARE(result.action, stored.action);
}

// Offscreen nothing is grabbed, but the switch is the process's own.
void Tst_hotkeylineedit::grabsLiftedWhileShown()
{
    // The switch is shared by the whole process, so a value left on by an earlier case would make
    // the checks below meaningless.
    QVERIFY(!RyxGlobalShortcut::isSuspended());
    {
        HotkeysDlg dialog({}, nullptr);
        dialog.show();
        QVERIFY(RyxGlobalShortcut::isSuspended());
        dialog.reject();
        QVERIFY(!RyxGlobalShortcut::isSuspended());
        // This second showing ends with the destruction of the dialog and not with reject(), and
        // the switch has to go back on that path too.
        dialog.show();
        QVERIFY(RyxGlobalShortcut::isSuspended());
    }
    QVERIFY(!RyxGlobalShortcut::isSuspended());
    // A dialog shown while another party holds the switch leaves it to that party.
    RyxGlobalShortcut::setSuspended(true);
    {
        HotkeysDlg dialog({}, nullptr);
        dialog.show();
        dialog.reject();
    }
    // The dialog gives back only a suspension that it started itself; this one was on before it
    // was shown.
    QVERIFY(RyxGlobalShortcut::isSuspended());
    // Nothing else resets the switch, and a value left on would reach the cases that follow.
    RyxGlobalShortcut::setSuspended(false);
}

void Tst_hotkeylineedit::storedShortcutText_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shortcut"); // portable text

    QTest::newRow("sequence value") << QVariant::fromValue(QKeySequence(QStringLiteral("Ctrl+Alt+A"))) << "Ctrl+Alt+A";
    QTest::newRow("portable text") << QVariant(QStringLiteral("Ctrl+Alt+A")) << "Ctrl+Alt+A";
    QTest::newRow("function key") << QVariant(QStringLiteral("Shift+F5")) << "Shift+F5";
    // Strg is the German name of Ctrl and is unknown in portable text. The result is an empty
    // sequence and not the readable remainder, Alt+A.
    QTest::newRow("German text under English") << QVariant(QStringLiteral("Strg+Alt+A")) << "";
    QTest::newRow("empty") << QVariant(QString()) << "";
    // An invalid QVariant is what QSettings gives for a missing key.
    QTest::newRow("absent") << QVariant() << "";
}

void Tst_hotkeylineedit::storedShortcutText()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shortcut);

    QCOMPARE(hotkeyShortcutFromSetting(stored).toString(QKeySequence::PortableText), shortcut);
}

void Tst_hotkeylineedit::picture()
{
    HotkeysDlg dialog({}, nullptr);
    dialog.setWindowTitle(QObject::tr("Set Hotkey"));
    dialog.setHotkey(hotkey("Ctrl+Alt+A", "192.168.0.10", 4));
    // Uses the size hint, but does not go below the present size in either direction.
    dialog.resize(dialog.sizeHint().expandedTo(dialog.size()));
    QVERIFY(saveDialogPicture(dialog, QStringLiteral("HotkeysDlg")));
}

QTEST_MAIN(Tst_hotkeylineedit)
#include "tst_hotkeylineedit.moc"
