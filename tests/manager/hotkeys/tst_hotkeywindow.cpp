// The main window's hotkeys on an X server of the test's own: the array
// that the hotkey dialog's OK stores (file, indexes, text, nothing to the
// service), the grabs that loadHotkeys makes, a press injected through XTEST
// reaching the press handler, the dialog capturing a combination this
// program holds, and an edit that leaves another port's shared grab alive.

#include "windowrig.h"

#include <tests/manager/devicelist/devicerig.h>
#include <tests/manager/portsettings/portsettingsrig.h>
#include <tests/platform/global-shortcut/rivalclient.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include "ui_hotkeysdlg.h"

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/hotkeylineedit.h>
#include <manager/src/hotkeypresshandler.h>
#include <manager/src/hotkeysdlg.h>
#include <manager/src/managerseams.h>
#include <manager/src/storagerule.h>

#include <platform/global-shortcut/ryxglobalshortcut.h>

#include <core/util/settingskeys.h>

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Upper limit for waits that end as soon as their condition holds.
constexpr int TimeoutMs = 10000;
const QHostAddress ServerAddress(QStringLiteral("192.0.2.10"));

QString native(const char *portable)
{
    return QKeySequence(QLatin1String(portable)).toString(QKeySequence::NativeText);
}

HOTKEY_ENTRY entryFor(const char *shortcut, quint8 slot)
{
    return {QKeySequence(QLatin1String(shortcut)), HotkeyToggleAction, ServerAddress.toString(), slot};
}

// Asked anew on each call, because the answer depends on the administrator override and the
// selection list option that a test has set by then. The scope is not passed on: hotkeyFile()
// names the user scope itself.
QSettings::Format expectedFormat()
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    return format;
}

// Runs act on the hotkey dialog once it is shown and active, so that
// xdotool's keys reach it.
void onHotkeysDlg(const std::function<void(HotkeysDlg *)> &act)
{
    // The action is captured by value because it runs after this function has returned. Callers
    // queue it before setHotkeys(), which does not return until the dialog is closed.
    onNextModal([act](QDialog *dialog) {
        auto *hotkeys = qobject_cast<HotkeysDlg *>(dialog);
        QVERIFY(hotkeys);
        QVERIFY(QTest::qWaitForWindowActive(hotkeys, TimeoutMs));
        act(hotkeys);
    });
}

} // namespace

class Tst_hotkeywindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void storedArray_data();
    void storedArray();
    void okWithoutKeyPressKeeps();
    void foreignTextGrabsNothing();
    void editKeepsSharedGrab();
    void pressReachesHandler();
    void dialogCapturesHeldCombination();

private:
    // The stored array as the storage rule's user file holds it.
    QSettings hotkeyFile() const
    {
        // QSettings cannot be copied; the object is built directly in the caller's variable.
        return QSettings(expectedFormat(), QSettings::UserScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    }
    // Has to run before makeWindow(), since the window loads its hotkeys while it opens. The file
    // object is destroyed on return, which writes the array out.
    void storeEntries(const QList<HOTKEY_ENTRY> &entries)
    {
        QSettings file = hotkeyFile();
        file.beginWriteArray(QStringLiteral("hotkeys"));
        for (int i = 0; i < entries.size(); ++i) {
            // QSettings counts array entries from 1 in the file, so index 0 becomes hotkeys/1/.
            // endArray() writes the size.
            file.setArrayIndex(i);
            file.setValue(QStringLiteral("host"), entries[i].host);
            file.setValue(QStringLiteral("slot"), int(entries[i].slot));
            file.setValue(QStringLiteral("action"), int(entries[i].action));
            // Portable text reads back the same in any language, which native text would not.
            file.setValue(QStringLiteral("shortcut"), entries[i].shortcut.toString(QKeySequence::PortableText));
        }
        file.endArray();
    }
    // The window after its service wait, with ports 1, 2 and 4 of one server.
    void makeWindow()
    {
        QVERIFY(m_rig.open(*m_service, ServerAddress));
        m_window = m_rig.window.get();
        CUsbDevSrvItem *row = m_rig.addServerRow();
        // Each item is given its row as the parent, so no pointer is kept here. The gap at 3 means
        // that port numbers are not positions in the row.
        for (int port : {1, 2, 4})
            new CUsbHubItem(port, row);
        // One test object serves all cases, so presses of the previous case are still in the list.
        m_presses.clear();
        // The real query and commands are replaced before a key is sent. The query answers 7,
        // which makes a press an activation, so a press for port 4 appends 4; a release would
        // append -4.
        m_window->hotkeyPressHandler().setCommands(
            {[](CUsbHubItem *) { return 7; }, [this](CUsbHubItem *port) { m_presses.append(port->portNumber()); },
             [this](CUsbHubItem *port) { m_presses.append(-port->portNumber()); }, []() {}});
    }
    void selectPort(int number) { QVERIFY(m_rig.selectPort(number)); }
    // Compares key sequences, not their text, and gives null when the window holds no such hotkey.
    // Look the object up again after setHotkeys(), which registers the list anew.
    RyxGlobalShortcut *hotkeyObject(const char *shortcut) const
    {
        for (RyxGlobalShortcut *hotkey : m_window->hotkeys()) {
            if (hotkey->shortcut() == QKeySequence(QLatin1String(shortcut)))
                return hotkey;
        }
        return nullptr;
    }

    std::unique_ptr<TestSettingsSandbox> m_sandbox;
    std::unique_ptr<FakeService> m_service;
    // The fixture's selection list is empty.
    FirstStartAnswer m_firstStart;
    WindowRig m_rig;
    CVUsbManager *m_window = nullptr; // m_rig's
    QList<int> m_presses; // port numbers activated, negative ones released
};

void Tst_hotkeywindow::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    // Grabs and injected keys need an X server; on another platform plugin the key cases could not
    // succeed.
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs the X11 form of ryx_add_test");
    QVERIFY2(!TestProcess::toolPath(QStringLiteral("xdotool")).isEmpty(), "xdotool is not installed");
    setUpDeviceList();
}

void Tst_hotkeywindow::init()
{
    // The sandbox comes first, so the service and the window of the case start with settings of
    // their own.
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    m_service = std::make_unique<FakeService>();
    FakeService::Script script;
    script.greet = true;
    QString error;
    QVERIFY2(m_service->start(script, &error), qPrintable(error));
    QVERIFY(m_service->writePorts());
    // The right is the default of each case; storedArray() sets its own value before it opens the
    // window.
    ManagerSeams::setAdministrator(true);
}

void Tst_hotkeywindow::cleanup()
{
    // The window goes first, while its service and its settings still exist; the sandbox goes
    // last.
    m_rig.close();
    m_window = nullptr;
    m_service.reset();
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.reset();
}

void Tst_hotkeywindow::storedArray_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("globalList");
    QTest::addColumn<QString>("suffix"); // of the user file the storage rule names

    QTest::newRow("administrator, global list: native user file") << true << true << ".conf";
    QTest::newRow("ordinary user, own list: INI user file") << false << false << ".ini";
}

void Tst_hotkeywindow::storedArray()
{
    QFETCH(bool, administrator);
    QFETCH(bool, globalList);
    QFETCH(QString, suffix);

    // Both the right and the list option have to be set before storeEntries(), because they decide
    // which file hotkeyFile() names. Set later, the entries would be in a file that the window
    // does not read.
    ManagerSeams::setAdministrator(administrator);
    QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .setValue(QStringLiteral("options/globalSelectionList"), globalList);
    // An empty shortcut in the middle, as an older program may have left it.
    storeEntries({entryFor("Ctrl+Alt+B", 2), entryFor("", 4), entryFor("Ctrl+Alt+C", 4)});
    makeWindow();
    // Taken after the window has opened, so changes stored during the start are not counted as the
    // dialog's.
    const qsizetype changesBefore = m_service->storedChanges().size();
    selectPort(1);

    onHotkeysDlg([](HotkeysDlg *dialog) {
        QTest::keyClick(dialog->ui()->activateLE, Qt::Key_A);
        QVERIFY(dialog->ui()->okButton->isEnabled());
        dialog->ui()->okButton->click();
    });
    // Blocks until the queued action has pressed OK, so the file can be read right after it.
    m_window->setHotkeys();

    // The format still follows the row's right and option, so this opens the file the storage rule
    // names and the suffix check below tests that choice.
    QSettings file = hotkeyFile();
    QVERIFY2(file.fileName().endsWith(suffix), qPrintable(file.fileName()));
    QVERIFY(file.fileName().startsWith(m_sandbox->userDir()));
    QVERIFY(QFileInfo::exists(file.fileName()));
    // Three entries were stored, the empty one is dropped and the new one is added: 3 - 1 + 1 = 3.
    QCOMPARE(file.value(QStringLiteral("hotkeys/size")).toInt(), 3);
    // The remaining entries keep their order and move up, so port 4 goes from third to second, and
    // the new entry for port 1 is appended.
    const QStringList expected{QStringLiteral("2 Ctrl+Alt+B"), QStringLiteral("4 Ctrl+Alt+C"),
                               QStringLiteral("1 Ctrl+Alt+A")};
    for (int i = 1; i <= 3; ++i) {
        const QString prefix = QStringLiteral("hotkeys/%1/").arg(i);
        QCOMPARE(file.value(prefix + QStringLiteral("slot")).toString() + QLatin1Char(' ')
                     + file.value(prefix + QStringLiteral("shortcut")).toString(),
                 expected[i - 1]);
        QCOMPARE(file.value(prefix + QStringLiteral("host")).toString(), ServerAddress.toString());
        QCOMPARE(file.value(prefix + QStringLiteral("action")).toInt(), 1);
    }
    // The array ends at the third entry, with nothing stored behind the size.
    QVERIFY(!file.contains(QStringLiteral("hotkeys/4/shortcut")));
    // A message to the service would arrive with a delay, so the count is compared only after a
    // pause.
    QTest::qWait(200);
    QCOMPARE(m_service->storedChanges().size(), changesBefore);
    // Registered from the stored list again.
    QCOMPARE(m_window->hotkeys().size(), 3);
}

void Tst_hotkeywindow::okWithoutKeyPressKeeps()
{
    storeEntries({entryFor("Ctrl+Alt+D", 1)});
    makeWindow();
    selectPort(1);
    QString shown;
    onHotkeysDlg([&shown](HotkeysDlg *dialog) {
        shown = dialog->ui()->activateLE->text();
        dialog->ui()->okButton->click();
    });
    m_window->setHotkeys();
    // The field showed the stored combination without a key press, and OK has to write back that
    // same value.
    QCOMPARE(shown, native("Ctrl+Alt+D"));
    QSettings file = hotkeyFile();
    QCOMPARE(file.value(QStringLiteral("hotkeys/size")).toInt(), 1);
    QCOMPARE(file.value(QStringLiteral("hotkeys/1/shortcut")).toString(), QStringLiteral("Ctrl+Alt+D"));
    RyxGlobalShortcut *kept = hotkeyObject("Ctrl+Alt+D");
    QVERIFY(kept);
    // The grabs are lifted while the dialog is open, so this shows that the kept hotkey was
    // registered again.
    QVERIFY(kept->isRegistered());
}

void Tst_hotkeywindow::foreignTextGrabsNothing()
{
    // Written by the program under a German locale as native text.
    {
        // Written key by key because storeEntries() would store portable text. The block ends the
        // file object, so the values are written out before the window loads them.
        QSettings file = hotkeyFile();
        file.setValue(QStringLiteral("hotkeys/size"), 1);
        file.setValue(QStringLiteral("hotkeys/1/host"), ServerAddress.toString());
        file.setValue(QStringLiteral("hotkeys/1/slot"), 1);
        file.setValue(QStringLiteral("hotkeys/1/action"), 1);
        file.setValue(QStringLiteral("hotkeys/1/shortcut"), QStringLiteral("Strg+Alt+A"));
    }
    makeWindow();
    QVERIFY(m_window->hotkeys().isEmpty());
    // Alt+A is what would be grabbed if the unknown Strg were simply dropped from the text.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+a")}));
    // There is no event to wait for when nothing should happen, so a fixed time passes before the
    // list is checked.
    QTest::qWait(300);
    QVERIFY(m_presses.isEmpty());
}

void Tst_hotkeywindow::editKeepsSharedGrab()
{
    // Two ports with one combination: the first registration holds it.
    storeEntries({entryFor("Ctrl+Alt+A", 1), entryFor("Ctrl+Alt+A", 2)});
    makeWindow();
    // Two stored entries give one hotkey object, because the second registration of the same
    // combination does not get the grab.
    QCOMPARE(m_window->hotkeys().size(), 1);
    selectPort(1);
    onHotkeysDlg([](HotkeysDlg *dialog) {
        // Moves port 1 to Ctrl+Alt+B. Its old combination must not be dropped with it, since port
        // 2 still has it stored.
        QTest::keyClick(dialog->ui()->activateLE, Qt::Key_B);
        dialog->ui()->okButton->click();
    });
    m_window->setHotkeys();

    RyxGlobalShortcut *shared = hotkeyObject("Ctrl+Alt+A");
    QVERIFY(shared);
    QVERIFY(shared->isRegistered());
    QVERIFY(hotkeyObject("Ctrl+Alt+B"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    // Before the edit port 1 held this grab; now the same keys have to reach port 2.
    QTRY_COMPARE_WITH_TIMEOUT(m_presses, QList<int>{2}, TimeoutMs);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+b")}));
    // The list keeps growing, so the earlier 2 is still in front. The extra parentheses keep the
    // comma of the list from splitting the macro argument.
    QTRY_COMPARE_WITH_TIMEOUT(m_presses, (QList<int>{2, 1}), TimeoutMs);
}

void Tst_hotkeywindow::pressReachesHandler()
{
    storeEntries({entryFor("Ctrl+Alt+A", 4)});
    makeWindow();
    RyxGlobalShortcut *hotkey = hotkeyObject("Ctrl+Alt+A");
    QVERIFY(hotkey);
    // The object alone does not prove a grab; without this check a failed registration would show
    // up only as a timeout below.
    QVERIFY(hotkey->isRegistered());
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_presses, QList<int>{4}, TimeoutMs);
    // Held for 1.5 s while the X server repeats it: one run.
    QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+alt+a"), QStringLiteral("sleep"),
                     QStringLiteral("1.5"), QStringLiteral("keyup"), QStringLiteral("ctrl+alt+a")}));
    // Leaves time for late repeats, so that a second run from the held key would show up in the
    // list.
    QTest::qWait(500);
    // The first 4 is from the single press above, the second from the whole time the keys were
    // held.
    QCOMPARE(m_presses, (QList<int>{4, 4}));
}

void Tst_hotkeywindow::dialogCapturesHeldCombination()
{
    storeEntries({entryFor("Ctrl+Alt+A", 4)});
    makeWindow();
    // The held combination belongs to port 4 while port 1 is edited, so the capture also meets a
    // conflict.
    selectPort(1);
    QString captured;
    // Starts as true, so the final check fails if the dialog action never sets it.
    bool okEnabled = true;
    onHotkeysDlg([&](HotkeysDlg *dialog) {
        // Sent through the X server and not straight to the field: with the grab still active the
        // keys would go to the hotkey instead of the dialog.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
        (void)QTest::qWaitFor([dialog] { return dialog->ui()->activateLE->isComplete(); }, TimeoutMs);
        // Read even if the wait ran out, so the dialog is rejected in that case too and
        // setHotkeys() can return; the comparisons afterwards report the failure.
        captured = dialog->ui()->activateLE->text();
        okEnabled = dialog->ui()->okButton->isEnabled();
        dialog->reject();
    });
    m_window->setHotkeys();
    QCOMPARE(captured, native("Ctrl+Alt+A"));
    // Ctrl+Alt+A was captured completely, but it is port 4's, so OK stays off.
    QVERIFY(!okEnabled);
    QVERIFY(m_presses.isEmpty());
    // The grab is back after the dialog.
    QVERIFY(hotkeyObject("Ctrl+Alt+A")->isRegistered());
    // Registration is tested by its effect as well: the same keys that the dialog took now reach
    // port 4 again.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_presses, QList<int>{4}, TimeoutMs);
}

QTEST_MAIN(Tst_hotkeywindow)
#include "tst_hotkeywindow.moc"
