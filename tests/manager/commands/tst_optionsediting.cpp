// The options dialog run from the main window: after OK the running program
// follows what changed (refresh timer, the servers' expected fingerprints,
// a full refresh, a new scan, the host names of every list); Cancel leaves
// it as stored; an activated device locks the protocol choice.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include <manager/src/coptionsdlg.h>
#include <manager/src/csearchdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>

#include <core/net/certificates.h>

#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Closed ports on the loopback: a refresh's probes end at once.
const QHostAddress Pinned(QStringLiteral("127.0.0.51"));
const QHostAddress Unpinned(QStringLiteral("127.0.0.52"));
const QHostAddress Scanned(QStringLiteral("127.0.0.53"));
// Thirty-two bytes, the length of a SHA-256 digest. afterOk() stores it as base64 and compares the
// row's digest with these raw bytes.
const QByteArray PinnedDigest(32, '\x5A');
const QString Renamed = QStringLiteral("renamed.example");

// The one setting that a row of afterOk() alters. It travels through the data table as an int and
// is cast back in the driver's switch.
enum class Change { Interval, AutoRefreshOff, Protocol, Verification, DisplayMode, HostNames };

// The QSettings object is local, so its destructor writes the value out before the function
// returns. Call it before Rig is built: the window picks up the stored options while it is
// constructed.
void writeSystem(const QString &key, const QVariant &value)
{
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.setValue(key, value);
}

// Runs once on the next options dialog that becomes modal, then accepts or
// rejects it.
class OptionsDriver
{
public:
    // Must be constructed before editSearchOptions() is called. The timer then fires inside the
    // event loop of the modal dialog, which is the only time the dialog can be reached, and
    // closing it from there lets the call return. The lambda captures this, so the driver has to
    // stay in place while it polls.
    OptionsDriver(std::function<void(COptionsDlg *)> whileOpen, bool accept)
        : m_whileOpen(std::move(whileOpen))
        , m_accept(accept)
    {
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] {
            auto *dialog = qobject_cast<COptionsDlg *>(QApplication::activeModalWidget());
            // The cast gives null both when nothing is modal and when some other dialog is, so
            // polling goes on until an options dialog appears.
            if (!dialog || m_done)
                return;
            // Set before the callback, because a click or accept() may run events and let the
            // timer fire again; the dialog would then be handled twice.
            m_done = true;
            m_whileOpen(dialog);
            if (m_accept)
                dialog->accept();
            else
                dialog->reject();
        });
        m_poll.start(20);
    }
    // False means that no options dialog was ever driven. The tests check it right after
    // editSearchOptions(), since expectations such as "nothing changed" would also hold if the
    // dialog had never opened.
    bool done() const { return m_done; }

private:
    QTimer m_poll;
    std::function<void(COptionsDlg *)> m_whileOpen;
    bool m_accept;
    bool m_done = false;
};

// A main window connected to a fake service, with the cache entries its rows refer to. Members are
// destroyed in reverse order, so the service and the entries, declared before the window, outlive
// it. Tests must check started before they use the window.
struct Rig
{
    // Works on a copy of the script so that greeting can be forced on; the wait at the end of the
    // constructor counts on it.
    explicit Rig(const FakeService::Script &script = FakeService::Script())
    {
        FakeService::Script greeting = script;
        greeting.greet = true;
        QString error;
        // The ports are written only if the service started. A failure is kept in started rather
        // than thrown, as the destructor has to run in either case.
        started = service.start(greeting, &error) && service.writePorts();
        if (!started)
            qWarning() << error;
        // Built even when the service failed, because the destructor uses the window without a
        // null check.
        window = std::make_unique<CVUsbManager>();
        mainWindow = window.get();
        // Ready means exactly one greeting and no modal dialog left, within 15 seconds. A dialog
        // still open here would be the active modal widget that OptionsDriver looks at. After an
        // earlier failure the wait is skipped.
        started = started
            && QTest::qWaitFor([this] { return service.greetings() == 1 && !QApplication::activeModalWidget(); },
                               15000);
    }
    // Both lists are emptied while the entries behind their rows still exist. The search dialog
    // goes before the window that is its parent, and mainWindow is cleared last so that it stays
    // valid while the window is being destroyed.
    ~Rig()
    {
        if (searchDlg) {
            searchDlg->selSrvWidget()->clear();
            delete searchDlg;
        }
        window->m_devSrvWidget->clear();
        window.reset();
        mainWindow = nullptr;
    }

    FirstStartAnswer firstStart;
    FakeService service;
    bool started = false;
    // The rows' cache entries; they outlive the rows.
    MyDeviceServer pinned;
    MyDeviceServer unpinned;
    std::unique_ptr<CVUsbManager> window;
    // The dialog is a child of the window; a QPointer turns null if it is deleted elsewhere, so
    // the destructor cannot delete it twice.
    QPointer<CSearchDlg> searchDlg;
};

} // namespace

class Tst_optionsediting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void afterOk_data();
    void afterOk();
    void cancel();
    void protocolLock_data();
    void protocolLock();

private:
    // Made anew in init() for each data row, so settings written by one row do not reach the next.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

void Tst_optionsediting::initTestCase()
{
    setUpDeviceList();
}

// Runs before each data row. The object behind searchSettings() outlives a window, so it is put
// back to its defaults here; otherwise options accepted in one row would be the starting values of
// the next.
void Tst_optionsediting::init()
{
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    ManagerSeams::setAdministrator(true);
    searchSettings() = CSearchSettings();
}

// Passing nullopt withdraws the administrator override that init() set, so it does not outlast the
// test function.
void Tst_optionsediting::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.reset();
}

// Rows that leave the interval alone expect 30000 ms, from the 30 seconds that afterOk() stores.
// No row expects both a refresh and renewed names: a changed host name display only rewrites
// texts.
void Tst_optionsediting::afterOk_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("verifyBefore");
    QTest::addColumn<bool>("listDialog");   // the selection-list dialog is open
    QTest::addColumn<int>("intervalMs");    // -1: the timer stopped
    QTest::addColumn<bool>("verifyAfter");  // rows pinned to their stored digests, else the marker
    QTest::addColumn<bool>("refreshed");    // the queued full refresh reached the rows
    QTest::addColumn<bool>("scanned");      // the list dialog scanned again
    QTest::addColumn<bool>("namesRenewed"); // the host names of every list were renewed

    QTest::newRow("interval only, 30 to 10 s") << int(Change::Interval) << false << false << 10000 << false << false
                                               << false << false;
    QTest::newRow("auto-refresh off") << int(Change::AutoRefreshOff) << false << false << -1 << false << false
                                      << false << false;
    QTest::newRow("protocol") << int(Change::Protocol) << false << false << 30000 << false << true << false << false;
    // The refresh waits while the user edits the list; the dialog scans.
    QTest::newRow("protocol, list dialog open")
        << int(Change::Protocol) << false << true << 30000 << false << false << true << false;
    // The pinned row goes from the marker to its stored digest, and the unpinned one from the
    // marker to an empty digest.
    QTest::newRow("verification off to on")
        << int(Change::Verification) << false << false << 30000 << true << true << false << false;
    QTest::newRow("verification on to off")
        << int(Change::Verification) << true << false << 30000 << false << true << false << false;
    QTest::newRow("display mode") << int(Change::DisplayMode) << false << false << 30000 << false << true << false
                                  << false;
    QTest::newRow("host names, list dialog closed")
        << int(Change::HostNames) << false << false << 30000 << false << false << false << true;
    QTest::newRow("host names, list dialog open")
        << int(Change::HostNames) << false << true << 30000 << false << false << false << true;
}

// Stores the starting options, builds the window and its rows, plants values that reveal each
// possible reaction, changes one setting through the dialog and then checks all reactions,
// including those that must not happen.
void Tst_optionsediting::afterOk()
{
    QFETCH(int, change);
    QFETCH(bool, verifyBefore);
    QFETCH(bool, listDialog);
    QFETCH(int, intervalMs);
    QFETCH(bool, verifyAfter);
    QFETCH(bool, refreshed);
    QFETCH(bool, scanned);
    QFETCH(bool, namesRenewed);

    writeSystem(QStringLiteral("options/certVerification"), verifyBefore);
    writeSystem(QStringLiteral("options/autoRefreshValue"), 30);
    // Only the first address gets a stored digest. The second has none, so with verification on
    // its row must end with an empty digest rather than the marker.
    writeSystem(QStringLiteral("slots/%1/certSha256").arg(Pinned.toString()), PinnedDigest.toBase64());
    Rig rig;
    QVERIFY(rig.started);
    CVUsbManager &window = *rig.window;
    // Shows that the stored 30 seconds were taken over, so that a later 30000 means "left alone"
    // and 10000 means "changed".
    QCOMPARE(window.refreshTimer().interval(), 30000);

    MyDeviceServer &pinned = rig.pinned;
    pinned.address = Pinned;
    pinned.addOrUpdatePort(0x1111, 0x2222, 1, false);
    MyDeviceServer &unpinned = rig.unpinned;
    unpinned.address = Unpinned;
    unpinned.addOrUpdatePort(0x3333, 0x4444, 2, false);
    for (MyDeviceServer *entry : {&pinned, &unpinned})
        window.m_devSrvWidget->addMyDeviceServer(entry);
    // The same entry gets a second row in the dialog's list, which lets the test see whether a
    // renewal of names reaches both lists.
    if (listDialog) {
        rig.searchDlg = new CSearchDlg(&window, &window);
        window.setSearchDlg(rig.searchDlg);
        rig.searchDlg->selSrvWidget()->addMyDeviceServer(&pinned);
    }
    // A planted address: a new scan empties this list, so its absence afterwards is the sign that
    // the scan took place.
    window.addedServerAddresses().append(Scanned);
    // Names that only a renewal of the texts shows.
    pinned.hostName = Renamed;
    // Created after the rows were added, so it counts only what follows the dialog. The signal is
    // overloaded, hence the explicit argument list.
    QSignalSpy refreshes(&window, qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(
                                      &CVUsbManager::sig_AddDeviceServer));

    OptionsDriver driver(
        [change](COptionsDlg *dialog) {
            // The radio buttons are clicked rather than checked by code, so that handlers of
            // clicked() run as they do for a user. The verification box is toggled, which lets one
            // case serve both directions.
            switch (Change(change)) {
            case Change::Interval:
                dialog->m_autoRefreshEdit->setValue(10);
                break;
            case Change::AutoRefreshOff:
                dialog->m_autoRefreshGroupBox->setChecked(false);
                break;
            case Change::Protocol:
                dialog->m_ipv4_and_ipv6RB->click();
                break;
            case Change::Verification:
                dialog->m_certificateVerificationCheckBox->toggle();
                break;
            case Change::DisplayMode:
                dialog->m_USBPortsViewModeShowAllRB->click();
                break;
            case Change::HostNames:
                dialog->m_displayHostnameButton->click();
                break;
            }
        },
        true);
    window.editSearchOptions();
    QVERIFY(driver.done());
    // Runs the event loop so that the queued refresh can arrive. The rows that expect no refresh
    // need the wait too, or a late one would go unnoticed.
    QTest::qWait(100);

    if (intervalMs < 0) {
        QVERIFY(!window.refreshTimer().isActive());
    } else {
        QVERIFY(window.refreshTimer().isActive());
        QCOMPARE(window.refreshTimer().interval(), intervalMs);
    }
    // Looks the row up at each use, so the checks do not depend on pointers taken before the
    // refresh.
    const auto row = [&window](const QHostAddress &address) {
        return window.m_devSrvWidget->findServerItemByName(address, QString());
    };
    QVERIFY(row(Pinned) && row(Unpinned));
    QCOMPARE(row(Pinned)->sha256(), verifyAfter ? PinnedDigest : insecureCertificatePin());
    QCOMPARE(row(Unpinned)->sha256(), verifyAfter ? QByteArray() : insecureCertificatePin());
    // One signal for each of the two rows in the window's list; the row in the selection-list
    // dialog adds none.
    QCOMPARE(refreshes.size(), refreshed ? 2 : 0);
    QCOMPARE(!window.addedServerAddresses().contains(Scanned), scanned);
    const QString renamedText = Renamed + QStringLiteral(" (") + Pinned.toString() + QLatin1Char(')');
    QCOMPARE(row(Pinned)->text(0) == renamedText, namesRenewed);
    if (listDialog) {
        CUsbDevSrvItem *selected = rig.searchDlg->selSrvWidget()->findServerItemByName(Pinned, QString());
        QVERIFY(selected);
        QCOMPARE(selected->text(0) == renamedText, namesRenewed);
    }
}

// The user clicks another protocol and cancels: the running program keeps
// what was stored.
void Tst_optionsediting::cancel()
{
    // The stored values differ from what the driver enters (IPv6 and 5 seconds), so any value that
    // leaks through Cancel shows up in the checks at the end.
    writeSystem(QStringLiteral("options/ipProtocolSupport"), 1);
    writeSystem(QStringLiteral("options/dnsPreferIPv6"), false);
    writeSystem(QStringLiteral("options/autoRefreshValue"), 30);
    Rig rig;
    QVERIFY(rig.started);
    CVUsbManager &window = *rig.window;
    MyDeviceServer &entry = rig.pinned;
    entry.address = Pinned;
    entry.addOrUpdatePort(0x1111, 0x2222, 1, false);
    CUsbDevSrvItem *row = window.m_devSrvWidget->addMyDeviceServer(&entry);
    QVERIFY(row);
    // Set on the row alone, with nothing stored for this address. If Cancel applied the
    // fingerprints again, this digest would be replaced.
    row->setSha256(PinnedDigest);
    // A copy of the pointers: the later comparison asks for the same shortcut objects, not merely
    // for equal key combinations.
    const QList<RyxGlobalShortcut *> hotkeys = window.hotkeys();
    QSignalSpy refreshes(&window, qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(
                                      &CVUsbManager::sig_AddDeviceServer));

    OptionsDriver driver(
        [](COptionsDlg *dialog) {
            dialog->m_ipv6RB->click();
            dialog->m_autoRefreshEdit->setValue(5);
        },
        false);
    window.editSearchOptions();
    QVERIFY(driver.done());
    QTest::qWait(100);

    QVERIFY(window.refreshTimer().isActive());
    QCOMPARE(window.refreshTimer().interval(), 30000);
    QCOMPARE(window.hotkeys(), hotkeys);
    row = window.m_devSrvWidget->findServerItemByName(Pinned, QString());
    QVERIFY(row);
    QCOMPARE(row->sha256(), PinnedDigest);
    QCOMPARE(refreshes.size(), 0);
    // The options in memory are checked as well as the window, since a dialog could alter them
    // without any visible reaction.
    const CSearchSettings &options = searchSettings();
    QCOMPARE(options.ipProtocolSupport, 1u);
    QCOMPARE(options.dnsPreferIPv6, false);
    QCOMPARE(options.autoRefreshValue, 30);
    QVERIFY(options.autoRefresh);
}

void Tst_optionsediting::protocolLock_data()
{
    QTest::addColumn<bool>("activated");
    QTest::newRow("a device activated") << true;
    QTest::newRow("none activated") << false;
}

// The service says which device is activated; its session would keep the
// old protocol.
void Tst_optionsediting::protocolLock()
{
    QFETCH(bool, activated);
    FakeService::Script script;
    if (activated)
        script.states.insert(3, VaraStateActivated);
    Rig rig(script);
    QVERIFY(rig.started);
    CUsbDeviceServer *server = makeServer(Pinned);
    addDevice(*server, HandDevice());
    QVERIFY(rig.window->m_devSrvWidget->addDeviceServer(server, true));
    bool enabled = !activated;
    // Only reads the state of the group box and then rejects, so no option is changed.
    OptionsDriver driver([&enabled](COptionsDlg *dialog) { enabled = dialog->m_ipProtSupGroupBox->isEnabled(); },
                         false);
    rig.window->editSearchOptions();
    // enabled holds the expected value from the start, so this check is what proves that the
    // dialog was really read.
    QVERIFY(driver.done());
    QCOMPARE(enabled, !activated);
}

QTEST_MAIN(Tst_optionsediting)
#include "tst_optionsediting.moc"
