// The main window's selection list against a fake service and the simulated
// device server on 127.0.0.N: what a load makes of a store, the old layout's
// conversion, the round trip through Ctrl+S, removal, adding by hand, what a
// probe result does to rows, cache and store, and the server's web page.

#include <tests/core/protocol/sessionpeers.h>
#include <tests/manager/servers/serverpeers.h>
#include <tests/support/fakeservice.h>
#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include <manager/src/cacceptcertdlg.h>
#include <manager/src/caddipaddrdlg.h>
#include <manager/src/cservercache.h>
#include <manager/src/csearchdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/csetipdlg.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/globalservercache.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portkeys.h>

#include <core/net/certificates.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/settingskeys.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simslpresponder.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QSslCertificate>
#include <QSslError>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>

#include <grp.h>
#include <unistd.h>

namespace {

using Keys = QMap<QString, QVariant>;

// Writes to the system store directly, past window and service. It has to run before openWindow if
// the load is to see the keys; they are on disk when the store object goes out of scope.
void writeSystem(const Keys &keys)
{
    QSettings store(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                    QLatin1String(SettingsKeys::managerApplication));
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        store.setValue(it.key(), it.value());
}

Keys readStore(QSettings::Scope scope, const QString &group)
{
    QSettings store(scope, QLatin1String(SettingsKeys::organization), QLatin1String(SettingsKeys::managerApplication));
    // Without this, reading the user scope would also give the keys of the system scope, and setIp
    // could not tell which of the two stores a key is in.
    store.setFallbacksEnabled(false);
    Keys keys;
    store.beginGroup(group);
    for (const QString &key : store.allKeys())
        keys.insert(group + QLatin1Char('/') + key, store.value(key));
    store.endGroup();
    return keys;
}

Keys readSystem(const QString &group)
{
    return readStore(QSettings::SystemScope, group);
}

// The keys of a group with the group's address part exchanged.
Keys movedKeys(const Keys &keys, const QString &from, const QString &to)
{
    Keys moved;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        moved.insert(QString(it.key()).replace(from, to), it.value());
    return moved;
}

// A QSettings without arguments is the user scope of the organization and application named in
// main, so those names must be set by now. A value there goes before one of the same key in the
// system store.
void setUserOption(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(QStringLiteral("options/") + key, value);
}

// Answers the modal widgets that come up, one step each, in order; the
// texts of the message boxes are kept.
class ModalDriver : public QObject
{
public:
    using Step = std::function<void(QWidget *)>;

    // Polls every 20 ms from here on, so the driver has to be made before the call that opens a
    // dialog. The dialog's own event loop keeps the timer going, and the end of the driver's scope
    // stops it.
    explicit ModalDriver(QList<Step> steps)
        : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, this, [this]() { poll(); });
        m_timer.start(20);
    }

    // A step that presses one button of a message box. If the box lacks that button it is
    // rejected, so a wrong expectation ends in a failed check and not in a test that hangs.
    // Widgets that are no message box are not touched.
    static Step click(QMessageBox::StandardButton button)
    {
        return [button](QWidget *widget) {
            if (auto *box = qobject_cast<QMessageBox *>(widget)) {
                if (QAbstractButton *chosen = box->button(button))
                    chosen->click();
                else
                    box->reject();
            }
        };
    }

    static Step reject()
    {
        return [](QWidget *widget) {
            if (auto *dialog = qobject_cast<QDialog *>(widget))
                dialog->reject();
        };
    }

    // classes gets an entry for each modal widget handled, texts and formats only for message
    // boxes, so the same index can mean different widgets in them.
    QStringList texts;
    QStringList classes;
    QList<Qt::TextFormat> formats;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // The program's progress dialogs are passed over and use up no step. m_last keeps a widget
        // that stays open from being handled again on each tick. As a QPointer it turns null when
        // the widget is deleted, so a later widget at the same address still counts as new.
        if (!modal || modal == m_last || qobject_cast<QProgressDialog *>(modal))
            return;
        m_last = modal;
        classes.append(QLatin1String(modal->metaObject()->className()));
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            texts.append(box->text());
            formats.append(box->textFormat());
        }
        // More widgets than steps: they are recorded and then rejected, so a test that expects
        // none fails on its lists and does not hang. A driver with an empty list of steps is used
        // in this way.
        if (m_steps.isEmpty()) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                QTimer::singleShot(0, dialog, &QDialog::reject);
            return;
        }
        const Step step = m_steps.takeFirst();
        // Runs from the event loop when poll() has returned, since a step may take seconds and run
        // an event loop of its own. With the widget as context, Qt drops the call if the widget is
        // deleted first.
        QTimer::singleShot(0, modal, [modal, step]() { step(modal); });
    }

    QList<Step> m_steps;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// The window once its wait for the service is over and the list loaded.
std::unique_ptr<CVUsbManager> openWindow(FakeService &service)
{
    // The one service serves the whole run, so windows of earlier functions have already raised
    // the count. It is read before the new window is made, so that this window's greeting cannot
    // be missed.
    const int before = service.greetings();
    auto window = std::make_unique<CVUsbManager>();
    QElapsedTimer clock;
    clock.start();
    // After 10 s without a greeting the wait ends and the window is returned all the same; the
    // checks of the caller then decide.
    while (service.greetings() == before && clock.elapsed() < 10000)
        QTest::qWait(20);
    // The wait's dialog goes right after the hello; the load follows.
    QTest::qWait(200);
    return window;
}

// A simulated device server on a loopback address of its own. The tests take different host
// numbers, so what one of them leaves under its address does not meet the next.
struct Sim
{
    SimDeviceServer server;
    QString address;

    // With host 4 the server listens on 127.0.0.4. No ports are asked for here; callers read them
    // from the server once it runs. On failure the result is false and error is handed on from the
    // server.
    bool start(int host, QString *error)
    {
        address = QStringLiteral("127.0.0.%1").arg(host);
        SimServerConfig config;
        config.ipv4Address = QHostAddress(address).toIPv4Address();
        config.selfSigned = true;
        return server.start(config, error);
    }
};

// Waits until no probe of the address runs any more and its result is
// delivered; false when the probe outlives the time-out.
bool waitForProbeEnd(const QHostAddress &address, int timeoutMs = 8000)
{
    // An address counts as done when it is not in refreshingServers, which also holds before a
    // probe has begun. So this belongs after the call that starts the probe.
    const bool ended =
        QTest::qWaitFor([&] { return !CUsbDeviceServer::refreshingServers().contains(address); }, timeoutMs);
    // The result comes through a queued signal.
    QTest::qWait(100);
    return ended;
}

// The half that runs as a member of "ryxusers" who is not root: the stores'
// folders, the server's certificate and the server's address come in the
// environment.
constexpr char MemberMarker[] = "RYX_SELECTION_MEMBER";
constexpr char MemberSystemDir[] = "RYX_SELECTION_SYSTEM";
constexpr char MemberUserDir[] = "RYX_SELECTION_USER";
constexpr char MemberCertificate[] = "RYX_SELECTION_CERTIFICATE";
constexpr char AdminGroup[] = "ryxusers";
// Used as user id and as group id of the member half. It only has to differ from root: the right
// to edit the list comes from the additional group.
constexpr int Nobody = 65534;

// Ctrl+S and Accept Certificate, each answered "refused" by the service;
// the texts of the boxes go to standard output, one "box: " line each.
int memberMain()
{
    // Must come before the window is made. This process has no sandbox, so without these paths its
    // settings would come from the usual folders of the machine and not from those that
    // memberRefused has prepared.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::SystemScope, qEnvironmentVariable(MemberSystemDir));
        QSettings::setPath(format, QSettings::UserScope, qEnvironmentVariable(MemberUserDir));
    }
    // The marker does two jobs: that it is set sends main here, and its value is the address of
    // the server to work on.
    const QHostAddress address(qEnvironmentVariable(MemberMarker));
    auto window = std::make_unique<CVUsbManager>();
    // The exit code tells the parent how far this half came: 2 for no load of the settings, 3 for
    // no row of the server, 4 for a row that was gone after the save.
    if (!QTest::qWaitFor([&] { return window->initialSettingsLoads() > 0; }, 10000))
        return 2;
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    if (!QTest::qWaitFor([&] { return tree->findServerItem(address) != nullptr; }, 5000))
        return 3;
    QStringList texts;
    {
        // Each driver lives for one action only. With both alive at once, two timers would answer
        // the same box.
        ModalDriver driver({ModalDriver::click(QMessageBox::Ok)});
        window->storeMyDevices();
        texts += driver.texts;
    }
    // Looked up again, since the box of the save ran an event loop in which the rows may have been
    // replaced.
    CUsbDevSrvItem *row = tree->findServerItem(address);
    if (!row)
        return 4;
    // The row gets the certificate and a matching error by hand, so Accept Certificate has
    // something to work on without a TLS server. The environment carries the certificate as PEM
    // text, the form that QSslCertificate reads by default.
    row->peerCertificate = QSslCertificate(qgetenv(MemberCertificate));
    row->sslErrors = {QSslError(QSslError::SelfSignedCertificate, row->peerCertificate)};
    tree->clearSelection();
    row->setSelected(true);
    {
        // Two widgets come one after the other: the certificate dialog, and after it the box that
        // reports the refusal.
        ModalDriver driver({[](QWidget *widget) {
                                if (auto *dialog = qobject_cast<CAcceptCertDlg *>(widget))
                                    dialog->accept();
                            },
                            ModalDriver::click(QMessageBox::Ok)});
        window->onAcceptCert();
        texts += driver.texts;
    }
    QTextStream out(stdout);
    // Lets the parent check that the change of user took effect before it believes the boxes.
    out << "uid: " << ::geteuid() << '\n';
    for (const QString &text : std::as_const(texts))
        out << "box: " << text << '\n';
    tree->clear();
    return 0;
}

} // namespace

// Both types are columns of test data and travel in a QVariant, for which they must be known as
// meta types.
Q_DECLARE_METATYPE(Keys)
Q_DECLARE_METATYPE(ServerPeers::SnmpAgent::Objects)

class Tst_selectionlist : public QObject
{
    Q_OBJECT

private:
    // Keeps the settings of the run in folders of its own. Declared before the service, it is
    // destroyed after it.
    TestSettingsSandbox m_sandbox;
    std::unique_ptr<FakeService> m_service;

private Q_SLOTS:
    // One service for the run: the settings store's channel to the service
    // is made once per process, on the ports of the first store.
    void initTestCase()
    {
        FakeService::Script script;
        // openWindow waits for the service's count of greetings to rise, so the script has to
        // greet.
        script.greet = true;
        m_service = std::make_unique<FakeService>();
        QString error;
        QVERIFY2(m_service->start(script, &error), qPrintable(error));
    }

    void init()
    {
        m_sandbox.clear();
        // The ports of the service are kept in the settings that were emptied a line before, so
        // they have to be written again before a window looks for them.
        QVERIFY(m_service->writePorts());
        // Takes back the answer that a function has forced, so that a failed check in one of them
        // cannot decide the rights in the next.
        ManagerSeams::setAdministrator(std::nullopt);
        // One object for the whole process. addServer, discovery and probeResult change it in
        // place, so each function starts from the defaults.
        searchSettings() = CSearchSettings();
        // In milliseconds. probeResult depends on the value: its server holds an answer back for
        // 3000 ms, which has to be longer than this wait.
        setUserOption(QLatin1String(SettingsKeys::waitForDescrTimeout), 1500);
    }

    // The server objects that the rows let go are deleted later; the last
    // function's must not outlive the run.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void cleanupTestCase()
    {
        m_service.reset();
    }

    void load_data();
    void load();
    void firstStart_data();
    void firstStart();
    void reloadKeepsRows();
    void migrate_data();
    void migrate();
    void roundTrip();
    void remove_data();
    void remove();
    void manualAdd_data();
    void manualAdd();
    void addServer_data();
    void addServer();
    void discovery_data();
    void discovery();
    void probeResult_data();
    void probeResult();
    void browser_data();
    void browser();
    void setIp_data();
    void setIp();
    void certificates();
    void memberRefused();
};

void Tst_selectionlist::load_data()
{
    QTest::addColumn<Keys>("store");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QStringList>("ports");  // of the first server
    QTest::addColumn<QByteArray>("sha256"); // of the first server

    // 32 bytes, the length of a SHA-256 digest. The store keeps it as Base64, while the row is
    // expected to give back the raw bytes.
    const QByteArray digest(32, '\x5a');
    Keys two;
    two.insert(QStringLiteral("slots/10.9.9.1/name"), QStringLiteral("RYX-A"));
    two.insert(QStringLiteral("slots/10.9.9.1/certSha256"), digest.toBase64());
    two.insert(QStringLiteral("slots/10.9.9.1/slot 2/slot"), 2);
    // The port number comes from the value of the slot key and not from the name of the group.
    // Without that key the port reads as 0, which is why the expected ports are 0 and 2 and not 2
    // and 3.
    two.insert(QStringLiteral("slots/10.9.9.1/slot 3/name"), QStringLiteral("no slot key"));
    two.insert(QStringLiteral("slots/10.9.9.2/name"), QStringLiteral("RYX-B"));
    two.insert(QStringLiteral("slots/not-an-address/name"), QStringLiteral("skipped"));
    QTest::newRow("two servers, a port without devices, one without slot, a name that is no address")
        << two << true << QStringList{QStringLiteral("10.9.9.1"), QStringLiteral("10.9.9.2")}
        << QStringList{QStringLiteral("0"), QStringLiteral("2")} << digest;
    // The same store, the digest included. With verification off the row has to carry the marker
    // in place of the stored digest.
    QTest::newRow("certVerification off: the insecure marker")
        << two << false << QStringList{QStringLiteral("10.9.9.1"), QStringLiteral("10.9.9.2")}
        << QStringList{QStringLiteral("0"), QStringLiteral("2")} << insecureCertificatePin();
}

void Tst_selectionlist::load()
{
    QFETCH(Keys, store);
    QFETCH(bool, verify);
    QFETCH(QStringList, servers);
    QFETCH(QStringList, ports);
    QFETCH(QByteArray, sha256);

    store.insert(QStringLiteral("options/certVerification"), verify);
    writeSystem(store);
    // No steps: a dialog that comes up is recorded and rejected, and the check of classes further
    // down then fails.
    ModalDriver driver({});
    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    QStringList shown;
    for (CUsbDevSrvItem *row : tree->serverItems())
        shown.append(row->address().toString());
    // Sorted, as the ports are below, because the order of the rows in the tree is not what is
    // tested.
    shown.sort();
    QCOMPARE(shown, servers);
    QVERIFY(driver.classes.isEmpty());

    CUsbDevSrvItem *first = tree->findServerItem(QHostAddress(servers.first()));
    QVERIFY(first);
    QStringList numbers;
    for (CUsbHubItem *port : first->hubItems()) {
        numbers.append(QString::number(port->portNumber()));
        // These ports are known from the store alone and no live server stands behind them, so
        // they are shown disabled and collapsed.
        QVERIFY(!port->isEnabled());
        QVERIFY(!port->isExpanded());
    }
    numbers.sort();
    QCOMPARE(numbers, ports);
    QCOMPARE(first->sha256(), sha256);
    QVERIFY(globalServerCache().findServer(QHostAddress(servers.first())));
    QVERIFY(!globalServerCache().findServer(QHostAddress(QStringLiteral("0.0.0.0"))));
}

void Tst_selectionlist::firstStart_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<QString>("dialog"); // what the answer to the box opens
    QTest::addColumn<QString>("textStart");

    QTest::newRow("may edit: Yes opens the selection-list dialog")
        << true << QStringLiteral("CSearchDlg") << QStringLiteral("Your Selection List seems to be empty.");
    QTest::newRow("may not edit: the warning") << false << QString() << QStringLiteral("Your selection list is empty.");
}

void Tst_selectionlist::firstStart()
{
    QFETCH(bool, administrator);
    QFETCH(QString, dialog);
    QFETCH(QString, textStart);

    // Set before the window is made, because the kind of box depends on it. Nothing is written to
    // the store: init() has emptied it, and that is the empty list the window reacts to.
    ManagerSeams::setAdministrator(administrator);
    // The second step closes the selection-list dialog that Yes opens. For a user who may not edit
    // it should stay unused.
    ModalDriver driver({ModalDriver::click(administrator ? QMessageBox::Yes : QMessageBox::Ok), ModalDriver::reject()});
    QSignalSpy quit(qApp, &QCoreApplication::aboutToQuit);
    auto window = openWindow(*m_service);
    QTRY_VERIFY_WITH_TIMEOUT(!driver.texts.isEmpty(), 5000);
    QVERIFY2(driver.texts.first().startsWith(textStart), qPrintable(driver.texts.first()));
    if (!dialog.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(driver.classes.size(), 2, 5000);
        QCOMPARE(driver.classes.at(1), dialog);
    } else {
        // Fifteen polls of the driver: a second dialog would have been seen by then.
        QTest::qWait(300);
        QCOMPARE(driver.classes.size(), 1);
    }
    ManagerSeams::setAdministrator(std::nullopt);
}

// A reload frees every cache entry while rows show them: the rows must take
// the new entries, and no row may read a freed one (AddressSanitizer).
void Tst_selectionlist::reloadKeepsRows()
{
    Keys store;
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/slot"), 1);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/size"), 1);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/vendorId"), 0x1234);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/productId"), 0x5678);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/portId"), 1);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/product"), QStringLiteral("Stick"));
    writeSystem(store);
    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    QCOMPARE(tree->serverItems().size(), 1);
    // Two rounds, so that the second reload frees entries which a reload has made and not only
    // those from the start of the window.
    for (int i = 0; i < 2; ++i) {
        window->loadInitialSettings();
        QCOMPARE(tree->serverItems().size(), 1);
        CUsbDevSrvItem *row = tree->serverItems().first();
        // Compares pointers: the row has to hold the entry that is in the cache now, not one that
        // merely has the same address.
        QCOMPARE(row->myDeviceServer(), globalServerCache().findServer(row->address()));
        CUsbDeviceItem *device = tree->findDeviceItem(row->address(), 0x1234, 0x5678, 1);
        QVERIFY(device);
        QVERIFY(device->portEntry());
        QCOMPARE(device->portEntry()->product, QStringLiteral("Stick"));
        // The port entry of the device row must be one of those in the new server entry. The equal
        // product text alone would not show that, as the entry before the reload had the same.
        QVERIFY(row->myDeviceServer()->ports.contains(device->portEntry()));
    }
}

void Tst_selectionlist::migrate_data()
{
    QTest::addColumn<Keys>("old");
    QTest::addColumn<Keys>("expected");

    Keys one;
    one.insert(QStringLiteral("myDevices/10.1.1.1/devA/portId"), 3);
    one.insert(QStringLiteral("myDevices/10.1.1.1/devA/vendorId"), 0x1111);
    one.insert(QStringLiteral("myDevices/10.1.1.1/devA/productId"), 0x2222);
    // The name devA does not survive the conversion. Devices are numbered from 1 below the group
    // of their port, so the device on port 3 becomes slot 3/1, and size holds how many there are.
    Keys oneSlots;
    oneSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/slot"), 3u);
    oneSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/size"), 1);
    oneSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/1/portId"), 3);
    oneSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/1/vendorId"), 0x1111);
    oneSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/1/productId"), 0x2222);
    QTest::newRow("one device on a port") << one << oneSlots;

    Keys two = one;
    two.insert(QStringLiteral("myDevices/10.1.1.1/devB/portId"), 3);
    two.insert(QStringLiteral("myDevices/10.1.1.1/devB/vendorId"), 0x3333);
    Keys twoSlots = oneSlots;
    // Overwrites the size of 1 that was copied from the case before. devB has the same portId as
    // devA and so becomes the second device, slot 3/2, without pushing out the first.
    twoSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/size"), 2);
    twoSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/2/portId"), 3);
    twoSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/2/vendorId"), 0x3333);
    QTest::newRow("two devices on one port both survive") << two << twoSlots;

    Keys noPort;
    noPort.insert(QStringLiteral("myDevices/10.1.1.1/other/name"), QStringLiteral("kept"));
    Keys noPortSlots;
    noPortSlots.insert(QStringLiteral("slots/10.1.1.1/other/name"), QStringLiteral("kept"));
    QTest::newRow("a group without portId keeps its path") << noPort << noPortSlots;

    // The switch is expected in two places: below the device, where the plain conversion puts it,
    // and in the group of the port, slot 3/autoConnect.
    Keys switches = one;
    switches.insert(QStringLiteral("myDevices/10.1.1.1/devA/autoConnect"), 1);
    Keys switchesSlots = oneSlots;
    switchesSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/1/autoConnect"), 1);
    switchesSlots.insert(QStringLiteral("slots/10.1.1.1/slot 3/autoConnect"), 1);
    QTest::newRow("a port switch in the first key moves up to the port") << switches << switchesSlots;
}

void Tst_selectionlist::migrate()
{
    QFETCH(Keys, old);
    QFETCH(Keys, expected);

    writeSystem(old);
    ModalDriver driver({});
    auto window = openWindow(*m_service);
    // The settings file keeps numbers as text, so a stored 3 comes back as the string "3". Both
    // sides are therefore compared through toString.
    Keys found = readSystem(QStringLiteral("slots"));
    // The server group of the new layout also gets what the load and the
    // probe write; only the converted keys are compared.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(found.value(it.key()).toString(), it.value().toString());
    QVERIFY(readSystem(QStringLiteral("myDevices")).isEmpty());
}

void Tst_selectionlist::roundTrip()
{
    const QHostAddress address(QStringLiteral("10.9.9.7"));
    Keys store;
    store.insert(QStringLiteral("slots/10.9.9.7/port"), 9200);
    store.insert(QStringLiteral("slots/10.9.9.7/sslPort"), 9443);
    store.insert(QStringLiteral("slots/10.9.9.7/name"), QStringLiteral("RYX-7"));
    store.insert(QStringLiteral("slots/10.9.9.7/product"), QStringLiteral("KVX RYX Hub 4"));
    store.insert(QStringLiteral("slots/10.9.9.7/version"), QStringLiteral("7.1"));
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/slot"), 2u);
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/size"), 1);
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/1/vendorId"), 0x1234);
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/1/productId"), 0x5678);
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/1/portId"), 2u);
    store.insert(QStringLiteral("slots/10.9.9.7/slot 2/1/manufacturer"), QStringLiteral("Maker"));
    writeSystem(store);
    QSettings::Format format = QSettings::NativeFormat;
    // Goes through storePortKey because a port key is not kept as plain text. It lies in the
    // user's store, while the list is in the system's, so the save must leave it readable.
    QVERIFY(storePortKey("secret-2", address, 2, format, QSettings::UserScope));

    auto window = openWindow(*m_service);
    // The load may have sent changes of its own. Only those behind this count can come from the
    // save.
    const int before = int(m_service->storedChanges().size());
    window->storeMyDevices();
    const Keys after = readSystem(QStringLiteral("slots"));
    // Each key written above must still have its value. Keys that the save adds are not looked at.
    for (auto it = store.cbegin(); it != store.cend(); ++it)
        QCOMPARE(after.value(it.key()).toString(), it.value().toString());

    QSettings user;
    // The raw text must be there and differ from the key itself, while readPortKey still gives the
    // key back.
    const QString raw = user.value(QStringLiteral("slots/10.9.9.7/usbPortKey2")).toString();
    QVERIFY(!raw.isEmpty());
    QVERIFY(raw != QStringLiteral("secret-2"));
    QCOMPARE(readPortKey(address, 2, QSettings::UserScope, format), QByteArray("secret-2"));

    // The save has to reach the service as well; one key of the server and one of its device stand
    // for the rest.
    QStringList sent;
    const auto changes = m_service->storedChanges();
    for (qsizetype i = before; i < changes.size(); ++i)
        sent.append(changes.at(i).key);
    QVERIFY2(sent.contains(QStringLiteral("slots/10.9.9.7/port")), qPrintable(sent.join(QLatin1Char(' '))));
    QVERIFY(sent.contains(QStringLiteral("slots/10.9.9.7/slot 2/1/vendorId")));
}

void Tst_selectionlist::remove_data()
{
    QTest::addColumn<QString>("select"); // "server", "port...", "device", "two"
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QStringList>("gone"); // keys no longer in the store

    QTest::newRow("server, Yes") << QStringLiteral("server") << QMessageBox::Yes << true
                                 << QStringList{QStringLiteral("slots/10.9.9.1/name")};
    QTest::newRow("server, No: nothing changes") << QStringLiteral("server") << QMessageBox::No << true << QStringList();
    QTest::newRow("port without live device, every port shown")
        << QStringLiteral("port") << QMessageBox::Yes << true << QStringList{QStringLiteral("slots/10.9.9.1/slot 1/slot")};
    // Port Remove belongs to the display that shows every port.
    QTest::newRow("port, only ports with devices shown: nothing")
        << QStringLiteral("port only with devices") << QMessageBox::Yes << false << QStringList();
    // Device rows are never selectable in the tree, so the remembered device
    // stays; its row must not be taken for its port's.
    QTest::newRow("remembered device: not selectable, nothing removed")
        << QStringLiteral("device") << QMessageBox::Yes << false << QStringList();
    QTest::newRow("two rows selected: nothing") << QStringLiteral("two") << QMessageBox::Yes << false << QStringList();
}

void Tst_selectionlist::remove()
{
    QFETCH(QString, select);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, asked);
    QFETCH(QStringList, gone);

    Keys store;
    // Markup in a name from the store, for the check below that the question shows it as plain
    // text.
    store.insert(QStringLiteral("slots/10.9.9.1/name"), QStringLiteral("<a href='file:///x'>x</a>"));
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/slot"), 1u);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/size"), 1);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/vendorId"), 0x1234);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/productId"), 0x5678);
    store.insert(QStringLiteral("slots/10.9.9.1/slot 1/1/portId"), 1u);
    store.insert(QStringLiteral("slots/10.9.9.2/name"), QStringLiteral("other"));
    // Only the exact text "port" selects mode 0, the display of every port. The row "port only
    // with devices" begins with the same word and picks the same tree row, but gets mode 1 like
    // all others.
    store.insert(QStringLiteral("options/usbPortDisplayMode"), select == QLatin1String("port") ? 0 : 1);
    writeSystem(store);
    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    const QHostAddress address(QStringLiteral("10.9.9.1"));
    CUsbDevSrvItem *server = tree->findServerItem(address);
    QVERIFY(server);
    tree->clearSelection();
    if (select == QLatin1String("server")) {
        server->setSelected(true);
    } else if (select.startsWith(QLatin1String("port"))) {
        tree->findHubItem(address, 1)->setSelected(true);
    } else if (select == QLatin1String("device")) {
        tree->findDeviceItem(address, 0x1234, 0x5678, 1)->setSelected(true);
    } else {
        server->setSelected(true);
        tree->findServerItem(QHostAddress(QStringLiteral("10.9.9.2")))->setSelected(true);
    }
    // Read after the window has started, since the start may write keys of its own. What differs
    // later is then the work of the removal.
    const Keys before = readSystem(QStringLiteral("slots"));
    ModalDriver driver({ModalDriver::click(answer)});
    window->removeFromMyDevices();
    QCOMPARE(driver.texts.size(), asked ? 1 : 0);
    if (asked && select == QLatin1String("server")) {
        // The name from the store stays text: no link in the question.
        QCOMPARE(driver.formats.first(), Qt::PlainText);
        QVERIFY(driver.texts.first().startsWith(QStringLiteral("Remove ")));
    }
    const Keys after = readSystem(QStringLiteral("slots"));
    for (const QString &key : gone)
        QVERIFY2(!after.contains(key), qPrintable(key));
    // Where nothing may be removed the whole group is compared, so a changed or added key fails
    // the row too.
    if (gone.isEmpty())
        QCOMPARE(after, before);
    // The server has to leave the cache along with the tree; otherwise a later save could write it
    // back.
    if (select == QLatin1String("server") && answer == QMessageBox::Yes) {
        QVERIFY(!tree->findServerItem(address));
        QVERIFY(!globalServerCache().findServer(address));
    }
    if (select == QLatin1String("device"))
        QVERIFY(tree->findDeviceItem(address, 0x1234, 0x5678, 1));
}

void Tst_selectionlist::manualAdd_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // empty: added
    QTest::addColumn<bool>("tlsOnly");

    // Empty input has a message of its own. The texts below it are not empty and end in the
    // message that no server was found.
    QTest::newRow("empty") << QString() << QStringLiteral("Please enter a valid IP address or host name.\n") << false;
    QTest::newRow("no IPv4 address") << QStringLiteral("300.1.1.1") << QStringLiteral("RYX server not found") << false;
    QTest::newRow("IPv6 with IPv4 only") << QStringLiteral("::1") << QStringLiteral("RYX server not found") << false;
    QTest::newRow("a name that does not resolve")
        << QStringLiteral("nothing.invalid") << QStringLiteral("RYX server not found") << false;
    QTest::newRow("the simulated server") << QStringLiteral("sim") << QString() << false;
    QTest::newRow("the simulated server, port 0: TLS") << QStringLiteral("sim") << QString() << true;
}

void Tst_selectionlist::manualAdd()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(bool, tlsOnly);

    Sim sim;
    QString error;
    QVERIFY2(sim.start(4, &error), qPrintable(error));
    // The table writes sim where the address of the simulated server belongs.
    if (text == QLatin1String("sim"))
        text = sim.address;
    // With an empty list the window would start with the question about it, and no driver exists
    // yet to answer that.
    writeSystem({{QStringLiteral("slots/10.9.9.9/name"), QStringLiteral("keeps the list from being empty")}});
    auto window = openWindow(*m_service);

    // A plain port of 0 makes the probe use TLS, which isTls() confirms at the end.
    const QString plain = QString::number(tlsOnly ? 0 : sim.server.plainPort());
    const QString tls = QString::number(sim.server.tlsPort());
    // The values are captured by copy, since the step runs later from the event loop. The second
    // step answers the message of the failing rows; when the server is added it has nothing to do.
    ModalDriver driver({[text, plain, tls](QWidget *widget) {
                            auto *dialog = qobject_cast<CAddIpAddrDlg *>(widget);
                            if (!dialog)
                                return;
                            dialog->m_ipAddrEdit->setText(text);
                            dialog->m_portEdit->setText(plain);
                            dialog->m_sslPortEdit->setText(tls);
                            dialog->accept();
                        },
                        ModalDriver::click(QMessageBox::Ok)});
    window->addDeviceServerManually();
    if (!message.isEmpty()) {
        QCOMPARE(driver.texts, QStringList{message});
        QCOMPARE(window->m_devSrvWidget->serverItems().size(), 1);
        return;
    }
    QVERIFY(driver.texts.isEmpty());
    const QHostAddress address(text);
    // The row is there as soon as the dialog is through, and the store has the server too;
    // becoming live is left to the probe, which is waited for below.
    CUsbDevSrvItem *row = window->m_devSrvWidget->findServerItem(address);
    QVERIFY(row);
    QVERIFY(readSystem(QStringLiteral("slots")).contains(QStringLiteral("slots/%1/port").arg(text)));
    // The probe reaches the server and makes the row live with its ports.
    QTRY_VERIFY_WITH_TIMEOUT(window->m_devSrvWidget->findServerItem(address)
                                 && window->m_devSrvWidget->findServerItem(address)->isEnabled(),
                             8000);
    // The wait ran the event loop, and the result of the probe may have replaced the row found
    // before.
    row = window->m_devSrvWidget->findServerItem(address);
    QVERIFY(row->deviceServer());
    QCOMPARE(row->deviceServer()->isTls(), tlsOnly);
    QVERIFY(row->hubItems().size() >= 4);
}

// The step every probe goes through, for a listed server: the fingerprint
// becomes the pin only at 32 bytes, an address of a protocol the options
// forbid is not probed, and a second probe of an address is not started.
void Tst_selectionlist::addServer_data()
{
    QTest::addColumn<QString>("server");      // "tls": TLS only on 127.0.0.8; "v6": plain on ::1
    QTest::addColumn<QString>("fingerprint"); // "pin", "pin less a byte", "wrong", "none"
    QTest::addColumn<unsigned>("protocols");  // ipProtocolSupport
    QTest::addColumn<bool>("listed");         // the address still in addedServerAddresses
    QTest::addColumn<bool>("probed");
    QTest::addColumn<bool>("live");

    QTest::newRow("fingerprint of 32 bytes, the certificate's: live") << "tls" << "pin" << 1u << false << true << true;
    QTest::newRow("fingerprint of 32 bytes, another: greyed") << "tls" << "wrong" << 1u << false << true << false;
    QTest::newRow("fingerprint of 31 bytes: no pin, greyed")
        << "tls" << "pin less a byte" << 1u << false << true << false;
    QTest::newRow("fingerprint of 0 bytes: no pin, greyed") << "tls" << "none" << 1u << false << true << false;
    QTest::newRow("an address already listed: no second probe") << "tls" << "pin" << 1u << true << false << false;
    // The value 1 allows IPv4 only and 3 allows both protocols. This row and the last one differ
    // in nothing else that goes in.
    QTest::newRow("IPv6 while ipProtocolSupport is 1: not probed, the row disabled")
        << "v6" << "none" << 1u << false << false << false;
    QTest::newRow("IPv6 while both are allowed: probed") << "v6" << "none" << 3u << false << true << true;
}

void Tst_selectionlist::addServer()
{
    QFETCH(QString, server);
    QFETCH(QString, fingerprint);
    QFETCH(unsigned, protocols);
    QFETCH(bool, listed);
    QFETCH(bool, probed);
    QFETCH(bool, live);

    const bool tls = server == QLatin1String("tls");
    TestCertificate certificate;
    QVERIFY(certificate.create());
    SimDeviceServer sim;
    SimServerConfig config;
    const QHostAddress address(tls ? QStringLiteral("127.0.0.8") : QStringLiteral("::1"));
    if (tls) {
        config.ipv4Address = address.toIPv4Address();
        // With no plain port each probe has to pass the TLS handshake, so the fingerprint decides
        // whether the row goes live.
        config.listenPlain = false;
        config.certFile = certificate.certFile();
        config.keyFile = certificate.keyFile();
    } else {
        config.ipv6 = true;
    }
    QString error;
    QVERIFY2(sim.start(config, &error), qPrintable(error));
    // As in manualAdd, a plain port of 0 sends the probe to the TLS port.
    const uint port = tls ? 0 : sim.plainPort();
    const uint sslPort = tls ? sim.tlsPort() : 9443;
    // Without a stored fingerprint the load's probe of the TLS server fails:
    // only the probe under test can make the row live.
    const QString group = QStringLiteral("slots/") + address.toString();
    writeSystem({{QStringLiteral("options/certVerification"), true},
                 {group + QStringLiteral("/port"), port},
                 {group + QStringLiteral("/sslPort"), sslPort}});
    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    QVERIFY(tree->findServerItem(address));
    // The load has started a probe of its own. It must be over, or the address would still be in
    // refreshingServers and the check of probed would see the wrong probe.
    QVERIFY(waitForProbeEnd(address));
    QTRY_VERIFY_WITH_TIMEOUT(!tree->findServerItem(address)->isEnabled(), 8000);
    // The window read the options at its start.
    searchSettings().ipProtocolSupport = protocols;

    const std::array<uint8_t, 32> pin = certificate.pin();
    const QByteArray digest(reinterpret_cast<const char *>(pin.data()), qsizetype(pin.size()));
    // Stays empty for "none", which gives the fingerprint of 0 bytes. "pin less a byte" has the
    // right digest cut to 31 bytes, so only its length can be the reason for the refusal.
    QByteArray sha256;
    if (fingerprint == QLatin1String("pin"))
        sha256 = digest;
    else if (fingerprint == QLatin1String("pin less a byte"))
        sha256 = digest.chopped(1);
    else if (fingerprint == QLatin1String("wrong"))
        sha256 = QByteArray(32, '\x5a');
    // The load has entered the address in addedServerAddresses, and an address in there is not
    // probed again. It is taken out to clear the way, except in the row that tests this block.
    if (!listed)
        window->addedServerAddresses().removeAll(address);
    // Only the growth of the log counts, since the load's probe may have left entries.
    const qsizetype before = sim.requestLog().entries().size();
    window->addDeviceServer(address, KvxDeviceInfo(), port, sslPort, sha256);
    // Checked straight after the call, before the event loop can deliver a result: the address is
    // in there only if a probe was really started.
    QCOMPARE(CUsbDeviceServer::refreshingServers().contains(address), probed);
    QVERIFY(waitForProbeEnd(address));
    // Starting a probe enters the address again, and in the listed row it was not taken out. A
    // forbidden protocol leaves it out.
    QCOMPARE(window->addedServerAddresses().contains(address), probed || listed);
    // A refused handshake logs no request: only a probe that got through.
    QCOMPARE(sim.requestLog().entries().size() > before, live);
    if (live)
        QTRY_VERIFY_WITH_TIMEOUT(tree->findServerItem(address) && tree->findServerItem(address)->isEnabled(), 8000);
    CUsbDevSrvItem *row = tree->findServerItem(address);
    QVERIFY(row);
    QCOMPARE(row->isEnabled(), live);
    QCOMPARE(row->deviceServer() != nullptr, live);
    tree->clear();
    sim.stop();
}

// The selection-list dialog's range scan reaches an SLP responder whose
// reply names another address; snmpd on the sender decides whether it is a
// RYX server and tells its ports. A RYX server goes into the dialog's
// network list and is probed at the sender's address on those ports; any
// other is dropped, and its server object with it (LeakSanitizer).
void Tst_selectionlist::discovery_data()
{
    using Objects = ServerPeers::SnmpAgent::Objects;
    QTest::addColumn<QByteArray>("swId");
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<Objects>("column"); // of the server-type objects
    QTest::addColumn<bool>("added");

    // Builds the objects for snmpd, with indexes that count from 1. The values {1, 3} give the
    // suffix .1 with integer 1 and the suffix .2 with integer 3.
    const auto column = [](const QList<int> &values) {
        Objects objects;
        for (int i = 0; i < values.size(); ++i)
            objects.append({QByteArray(SnmpOids::ServerTypeColumnSuffix) + '.' + QByteArray::number(i + 1),
                            "integer " + QByteArray::number(values.at(i))});
        return objects;
    };
    // The reply alone settles it here, so the agent gets no column to offer.
    QTest::newRow("swId 6: a RYX server by its reply") << QByteArray("6") << QByteArray("0126:RYX") << Objects()
                                                       << true;
    // The reply does not name a RYX server, so the column has to decide. The 3 is its second
    // value: a check that stopped at the first object would drop the server.
    QTest::newRow("neither, the column with a 3: a RYX server")
        << QByteArray("0") << QByteArray("0001:OTHER") << column({1, 3}) << true;
    QTest::newRow("neither, the column without: dropped")
        << QByteArray("0") << QByteArray("0001:OTHER") << column({1, 2}) << false;
}

void Tst_selectionlist::discovery()
{
    using Objects = ServerPeers::SnmpAgent::Objects;
    QFETCH(QByteArray, swId);
    QFETCH(QByteArray, project);
    QFETCH(Objects, column);
    QFETCH(bool, added);

    const QString program = ServerPeers::programPath(QStringLiteral("snmpd"));
    RYX_REQUIRE_PEER(program, "snmpd");
    Sim sim;
    QString error;
    QVERIFY2(sim.start(6, &error), qPrintable(error));
    const QHostAddress address(sim.address);
    // The check reads the ports from the agent; the probe takes those the
    // reply announces.
    const Objects ports{{SnmpOids::PlainPortSuffix, "integer " + QByteArray::number(sim.server.plainPort())},
                        {SnmpOids::TlsPortSuffix, "integer " + QByteArray::number(sim.server.tlsPort())}};
    ServerPeers::SnmpAgent snmpd;
    QVERIFY2(snmpd.start(program, sim.address, ports + column, {}, error), qPrintable(error));
    SimSlpResponder responder;
    SimSlpResponderConfig slp;
    slp.bindAddress = address;
    slp.address = QHostAddress(QStringLiteral("10.7.7.7"));
    slp.swId = swId;
    slp.project = project;
    // The plain port comes first, then the TLS port, separated by a comma.
    slp.ports = QByteArray::number(sim.server.plainPort()) + ',' + QByteArray::number(sim.server.tlsPort());
    QVERIFY2(responder.start(slp, &error), qPrintable(error));

    writeSystem({{QStringLiteral("slots/10.9.9.9/name"), QStringLiteral("keeps the list from being empty")}});
    auto window = openWindow(*m_service);
    // Changed once the window is open, since it reads the options at its start. Multicast is off
    // and the range is a single address, so the responder can be found by the range scan only.
    CSearchSettings &options = searchSettings();
    options.mcSearch = false;
    options.ipRangeSearch = true;
    options.ipRanges = {{address, address, true}};

    // The step only records and the checks follow when showSearchDlg has returned. A check that
    // fails inside the step would leave it early, with the modal dialog still open.
    struct Seen
    {
        bool dialog = false;
        bool found = false;
        bool live = false;
        bool other = false;
    } seen;
    ModalDriver driver({[&](QWidget *widget) {
        // The wait below runs the event loop, in which the dialog may be deleted. The QPointer
        // then turns null, and the lookups test it before they use it.
        QPointer<CSearchDlg> dialog = qobject_cast<CSearchDlg *>(widget);
        if (!dialog)
            return;
        const auto networkRow = [&dialog, &address]() -> CUsbDevSrvItem * {
            return dialog ? dialog->scanSrvWidget()->findServerItem(address) : nullptr;
        };
        // The SNMP check answers within a second; the probe follows.
        (void)QTest::qWaitFor(
            [&] { return !dialog || (networkRow() && networkRow()->isEnabled() && networkRow()->hubItem(4)); },
            added ? 8000 : 3000);
        seen.dialog = dialog;
        if (!dialog)
            return;
        // For a server that must be dropped the wait has no early end and takes its 3 s in full,
        // which gives a wrong row time to appear.
        if (CUsbDevSrvItem *row = networkRow()) {
            seen.found = true;
            seen.live = row->isEnabled() && row->hubItem(4);
        }
        seen.other = dialog->scanSrvWidget()->findServerItem(slp.address) != nullptr;
        dialog->reject();
    }});
    window->showSearchDlg();
    QVERIFY(seen.dialog);
    QCOMPARE(seen.found, added);
    QCOMPARE(seen.live, added);
    QVERIFY(!seen.other);
    QCOMPARE(window->addedServerAddresses().contains(address), added);
    // The log of the simulated server shows whether a probe reached it: it must for a RYX server,
    // and must not for one that was dropped.
    QCOMPARE(!sim.server.requestLog().entries().isEmpty(), added);
    // Nobody listed the server in the selection list: the main list stays.
    QVERIFY(!window->m_devSrvWidget->findServerItem(address));
    responder.stop();
}

void Tst_selectionlist::probeResult_data()
{
    // The test brings the results about as follows: 0 is a server that answers, 1 a TLS server
    // whose certificate nobody has accepted, and 2 an answer that comes after the time-out.
    QTest::addColumn<int>("result"); // of CGetDescrThread
    QTest::addColumn<bool>("saveOnRefresh");
    QTest::addColumn<bool>("dialogOpen");
    QTest::addColumn<bool>("mayEdit"); // the global list

    QTest::newRow("0, saveOnRefresh: rows replaced and stored") << 0 << true << false << true;
    QTest::newRow("0, no saveOnRefresh: not stored, the quit stores") << 0 << false << false << true;
    QTest::newRow("0, saveOnRefresh, a user who may not edit the list: not stored") << 0 << true << false << false;
    QTest::newRow("1: row greyed, certificate kept") << 1 << true << false << true;
    QTest::newRow("2: rows, cache and store as they were") << 2 << true << false << true;
    QTest::newRow("0, dialog open: its selection row takes the server too") << 0 << true << true << true;
    QTest::newRow("0, no saveOnRefresh, dialog open: not stored") << 0 << false << true << true;
    QTest::newRow("1, dialog open: its selection row greyed with the certificate") << 1 << true << true << true;
    QTest::newRow("2, dialog open: its rows as they were") << 2 << true << true << true;
}

void Tst_selectionlist::probeResult()
{
    QFETCH(int, result);
    QFETCH(bool, saveOnRefresh);
    QFETCH(bool, dialogOpen);
    QFETCH(bool, mayEdit);
    if (!mayEdit)
        ManagerSeams::setAdministrator(false);

    // 1 comes from a TLS server whose certificate nobody accepted: the probe
    // sees the certificate and fails.
    const bool tls = result == 1;
    Sim sim;
    QString error;
    QVERIFY2(sim.start(5, &error), qPrintable(error));
    if (result == 2) {
        SimAnswerOptions options;
        options.matchCommand = CmdSubmitUrb;
        // Twice the 1500 ms that init() sets as the wait for descriptions, so the probe gives up
        // before the answer comes.
        options.delayMs = 3000;
        sim.server.setAnswerOptions(options);
    }
    // Read while the server is running: it may be stopped below and has to come back later on the
    // same two ports, since the store names them.
    const uint16_t plainPort = sim.server.plainPort();
    const uint16_t tlsPort = sim.server.tlsPort();
    // With the dialog, the probe under test is the one made while it is
    // open: the load's probe finds nobody there and changes nothing.
    const bool startLater = dialogOpen && !tls;
    if (startLater)
        sim.server.stop();
    setUserOption(QLatin1String(SettingsKeys::saveOnRefresh), saveOnRefresh);
    const QString group = QStringLiteral("slots/") + sim.address;
    Keys store;
    store.insert(group + QStringLiteral("/port"), tls ? 0 : plainPort);
    store.insert(group + QStringLiteral("/sslPort"), tlsPort);
    // This device is known from the store alone. Whether its row is still there later tells if a
    // result has replaced the rows: it goes with result 0 and stays with 1 and 2.
    store.insert(group + QStringLiteral("/slot 9/slot"), 9u);
    store.insert(group + QStringLiteral("/slot 9/size"), 1);
    store.insert(group + QStringLiteral("/slot 9/1/vendorId"), 0x0abc);
    store.insert(group + QStringLiteral("/slot 9/1/productId"), 0x0def);
    store.insert(group + QStringLiteral("/slot 9/1/portId"), 9u);
    // Verification is on only for result 1. In the other cases the self-signed certificate plays
    // no part, as their probes use the plain port.
    store.insert(QStringLiteral("options/certVerification"), tls);
    writeSystem(store);
    const QHostAddress address(sim.address);

    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    const Keys before = readSystem(QStringLiteral("slots"));

    struct Seen
    {
        bool dialog = false;
        bool row = false;
        bool enabled = false;
        bool liveServer = false;
        bool port4 = false;
        bool certificate = false;
        bool sameServerAsMain = false;
    } seen;
    if (dialogOpen) {
        // The load's probe must have ended, and the row be greyed, before the dialog opens; what
        // the dialog shows then comes from the probe made inside the step.
        QVERIFY(waitForProbeEnd(address));
        QVERIFY(tree->findServerItem(address));
        QVERIFY(!tree->findServerItem(address)->isEnabled());
        CSearchSettings &options = searchSettings();
        // Both searches are off, so no scan of the dialog can bring rows of its own.
        options.mcSearch = false;
        options.ipRangeSearch = false;
        ModalDriver driver({[&](QWidget *widget) {
            QPointer<CSearchDlg> dialog = qobject_cast<CSearchDlg *>(widget);
            if (!dialog)
                return;
            if (startLater) {
                SimServerConfig config;
                config.ipv4Address = address.toIPv4Address();
                config.plainPort = plainPort;
                config.tlsPort = tlsPort;
                config.selfSigned = true;
                QString why;
                if (!sim.server.start(config, &why))
                    qWarning("the simulated server does not start again: %s", qPrintable(why));
            }
            // As in addServer, the address has to leave this list or no second probe is started.
            window->addedServerAddresses().removeAll(address);
            window->addDeviceServer(address, KvxDeviceInfo(), tls ? 0 : plainPort, tlsPort, QByteArray());
            (void)waitForProbeEnd(address);
            // The wait ran the event loop: the dialog and its rows by key.
            seen.dialog = dialog;
            if (!dialog)
                return;
            if (CUsbDevSrvItem *row = dialog->selSrvWidget()->findServerItem(address)) {
                seen.row = true;
                seen.enabled = row->isEnabled();
                seen.liveServer = row->deviceServer() != nullptr;
                seen.port4 = row->hubItem(4) != nullptr;
                seen.certificate = !row->peerCertificate.isNull();
                // The two trees must share one server object, and not hold one each for the same
                // server.
                const CUsbDevSrvItem *main = window->m_devSrvWidget->findServerItem(address);
                seen.sameServerAsMain = main && main->deviceServer() == row->deviceServer();
            }
            dialog->reject();
        }});
        window->showSearchDlg();
        QCOMPARE(driver.classes.value(0), QStringLiteral("CSearchDlg"));
        QVERIFY(seen.dialog);
        QVERIFY(seen.row);
        QCOMPARE(seen.enabled, result == 0);
        QCOMPARE(seen.liveServer, result == 0);
        QCOMPARE(seen.port4, result == 0);
        QCOMPARE(seen.certificate, tls);
        if (result == 0)
            QVERIFY(seen.sameServerAsMain);
    }

    if (result == 2) {
        // Covers the time-out at 1500 ms and the late answer at 3000 ms, which must not change
        // anything either. With the dialog open, waitForProbeEnd has done the waiting.
        if (!dialogOpen)
            QTest::qWait(3500);
        CUsbDevSrvItem *row = tree->findServerItem(address);
        QVERIFY(row);
        QVERIFY(tree->findDeviceItem(address, 0x0abc, 0x0def, 9));
        QVERIFY(globalServerCache().findServer(address)->findPort(0x0abc, 0x0def, 9));
        QCOMPARE(readSystem(QStringLiteral("slots")), before);
        // A save of the whole list writes what the cache holds, so the old device in the store
        // shows that the time-out did not empty it.
        window->storeMyDevices();
        QVERIFY(readSystem(QStringLiteral("slots")).contains(group + QStringLiteral("/slot 9/1/vendorId")));
        return;
    }
    if (result == 1) {
        // Waits for the certificate errors and not for a greyed row: a row from the store is
        // greyed from the start and would say nothing about the end of the probe.
        QTRY_VERIFY_WITH_TIMEOUT(tree->findServerItem(address) && !tree->findServerItem(address)->sslErrors.isEmpty(),
                                 8000);
        CUsbDevSrvItem *row = tree->findServerItem(address);
        QVERIFY(!row->isEnabled());
        QVERIFY(!row->peerCertificate.isNull());
        QVERIFY(tree->findDeviceItem(address, 0x0abc, 0x0def, 9));
        QCOMPARE(readSystem(QStringLiteral("slots")), before);
        tree->clear();
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(tree->findServerItem(address) && tree->findServerItem(address)->isEnabled(), 8000);
    CUsbDevSrvItem *row = tree->findServerItem(address);
    QVERIFY(row->deviceServer());
    QVERIFY(!tree->findDeviceItem(address, 0x0abc, 0x0def, 9));
    QVERIFY(row->hubItem(4));
    const Keys after = readSystem(QStringLiteral("slots"));
    // Port 4 is not in the store that was written, it comes from the live server. It may be stored
    // only if the option is on and the user may edit the list.
    QCOMPARE(after.contains(group + QStringLiteral("/slot 4/slot")), saveOnRefresh && mayEdit);
    // The quit's store runs once per process, as the program quits once.
    if (!saveOnRefresh && !dialogOpen) {
        window->aboutToQuit();
        QVERIFY(readSystem(QStringLiteral("slots")).contains(group + QStringLiteral("/slot 4/slot")));
    }
}

void Tst_selectionlist::browser_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("dnsName");
    QTest::addColumn<QString>("url"); // empty: nothing opened

    QTest::newRow("a DNS name") << QStringLiteral("fe80::5") << QStringLiteral("ryx.example")
                                << QStringLiteral("http://ryx.example");
    // The percent sign in front of the scope is itself escaped in a URL, so fe80::1%lo becomes
    // [fe80::1%25lo], with the brackets that an IPv6 host needs.
    QTest::newRow("IPv6 with scope, no DNS name")
        << QStringLiteral("fe80::1%lo") << QString() << QStringLiteral("http://[fe80::1%25lo]");
    QTest::newRow("IPv4") << QStringLiteral("10.9.9.3") << QString() << QStringLiteral("http://10.9.9.3");
    // A slash would end the host part, and in the next row an at sign would turn the text before
    // it into a user name. Either way the URL would lead elsewhere than the name says, so nothing
    // is opened.
    QTest::newRow("a stored name with a slash") << QStringLiteral("10.9.9.3") << QStringLiteral("evil/x") << QString();
    QTest::newRow("a stored name with an at sign") << QStringLiteral("10.9.9.3") << QStringLiteral("u@evil") << QString();
}

// Takes the place of the browser. QDesktopServices calls its handler by the name of the method, so
// open has to be a slot of a class with Q_OBJECT.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

void Tst_selectionlist::browser()
{
    QFETCH(QString, address);
    QFETCH(QString, dnsName);
    QFETCH(QString, url);

    writeSystem({{QStringLiteral("slots/10.9.9.9/name"), QStringLiteral("keeps the list from being empty")}});
    auto window = openWindow(*m_service);
    // Entry and row are made by hand, so the DNS name of the table is on the row without any
    // lookup or probe.
    auto *entry = globalServerCache().addOrUpdateServer(KvxDeviceInfo(), QHostAddress(address), dnsName, QString(),
                                                        9200, 9443);
    CUsbDevSrvItem *row = window->m_devSrvWidget->addMyDeviceServer(entry);
    row->setDnsName(dnsName);
    window->m_devSrvWidget->setCurrentItem(row);
    UrlCatcher catcher;
    // Registered for this one call and taken back before any check can return, because catcher is
    // a local object that the handler must not outlive.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    window->startBrowser();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    if (url.isEmpty()) {
        QVERIFY(catcher.urls.isEmpty());
        return;
    }
    QCOMPARE(catcher.urls.size(), 1);
    // Compared in the encoded form, in which the %25 before the scope stays visible.
    QCOMPARE(catcher.urls.first().toString(QUrl::FullyEncoded), url);
}

// Set-IP moves the server's whole group, in the system store and in the
// user's; an address already listed changes nothing.
void Tst_selectionlist::setIp_data()
{
    QTest::addColumn<bool>("taken");
    QTest::newRow("the group moves") << false;
    QTest::newRow("an address already listed") << true;
}

void Tst_selectionlist::setIp()
{
    QFETCH(bool, taken);
    const QString from = QStringLiteral("169.254.7.7");
    const QString to = QStringLiteral("192.0.2.77");
    Keys system;
    // Different kinds of values below one group: a name, switches, a time-out, a pin and a port
    // key. The port keys here and in the user's store are plain marker texts, which shows that the
    // move carries the stored text over as it is.
    system.insert(QStringLiteral("slots/%1/name").arg(from), QStringLiteral("RYX-L"));
    system.insert(QStringLiteral("slots/%1/autoConnect").arg(from), 5);
    system.insert(QStringLiteral("slots/%1/autoDisconnect").arg(from), 1);
    system.insert(QStringLiteral("slots/%1/autoDisconnectTimeout1").arg(from), 30);
    system.insert(QStringLiteral("slots/%1/certSha256").arg(from), QByteArray(32, '\x11').toBase64());
    system.insert(QStringLiteral("slots/%1/usbPortKey2").arg(from), QStringLiteral("sealed-system"));
    if (taken)
        system.insert(QStringLiteral("slots/%1/name").arg(to), QStringLiteral("already"));
    writeSystem(system);
    {
        // A scope of its own, so that the user's values are on disk before the window opens.
        QSettings user(QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                       QLatin1String(SettingsKeys::managerApplication));
        user.setValue(QStringLiteral("slots/%1/usbPortKey1").arg(from), QStringLiteral("sealed-user"));
        user.setValue(QStringLiteral("slots/%1/favorites").arg(from), 4);
    }
    // Read back and not taken from the map above: the values then have been through the file like
    // those read after the move, and can be compared directly as variants.
    const Keys systemBefore = readSystem(QStringLiteral("slots"));
    const Keys userBefore = readStore(QSettings::UserScope, QStringLiteral("slots"));

    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    CUsbDevSrvItem *row = tree->findServerItem(QHostAddress(from));
    QVERIFY(row);
    tree->setCurrentItem(row);
    const auto fill = [&to](QWidget *widget) {
        auto *dialog = qobject_cast<CSetIpDlg *>(widget);
        if (!dialog)
            return;
        dialog->setIpAddress(QHostAddress(to));
        dialog->setPrefixLength(24);
        dialog->setGateway(QHostAddress(QStringLiteral("192.0.2.1")));
        dialog->enableOKButton();
        dialog->accept();
    };
    // The second step answers the box that says the address already exists. When the group moves,
    // it takes any box that follows the dialog.
    ModalDriver driver({fill, ModalDriver::click(QMessageBox::Ok)});
    window->setIpAddr();
    // With a taken address the dialog and the box must both have come. Otherwise the dialog is
    // enough, and a box after it is allowed but not asked for.
    QTRY_VERIFY(driver.classes.size() >= (taken ? 2 : 1));

    const Keys systemAfter = readSystem(QStringLiteral("slots"));
    const Keys userAfter = readStore(QSettings::UserScope, QStringLiteral("slots"));
    if (taken) {
        QCOMPARE(driver.texts.value(0), QStringLiteral("%1 already exists.").arg(to));
        // Compares everything, in both stores: a refused move must not have copied a part of the
        // group.
        QCOMPARE(systemAfter, systemBefore);
        QCOMPARE(userAfter, userBefore);
        QVERIFY(tree->findServerItem(QHostAddress(from)));
        return;
    }
    // Every key of the old group is under the new address, and the row
    // follows; the save of the new row may add keys of its own.
    const Keys systemMoved = movedKeys(systemBefore, from, to);
    for (auto it = systemMoved.cbegin(); it != systemMoved.cend(); ++it)
        QVERIFY2(systemAfter.value(it.key()) == it.value(), qPrintable(it.key()));
    const Keys userMoved = movedKeys(userBefore, from, to);
    for (auto it = userMoved.cbegin(); it != userMoved.cend(); ++it)
        QVERIFY2(userAfter.value(it.key()) == it.value(), qPrintable(it.key()));
    for (const Keys &after : {systemAfter, userAfter}) {
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            QVERIFY2(!it.key().startsWith(QStringLiteral("slots/%1/").arg(from)), qPrintable(it.key()));
    }
    QVERIFY(!tree->findServerItem(QHostAddress(from)));
    QVERIFY(tree->findServerItem(QHostAddress(to)));
}

// With verification on, an unknown certificate greys the row; accepting it
// pins the digest of its DER form and the next probe gets through; removing
// the pin stores an empty value and the next probe fails again.
void Tst_selectionlist::certificates()
{
    TestCertificate certificate;
    QVERIFY(certificate.create());
    // openssl works out the expected pin apart from the program's own code: the certificate in DER
    // form, put through SHA-256 and written as raw bytes, which makes 32.
    QProcess digest;
    digest.start(QStringLiteral("bash"),
                 {QStringLiteral("-c"), QStringLiteral("openssl x509 -in '%1' -outform DER | openssl dgst -sha256 -binary")
                                            .arg(certificate.certFile())});
    QVERIFY(digest.waitForFinished(10000) && digest.exitCode() == 0);
    const QByteArray expected = digest.readAllStandardOutput();
    QCOMPARE(expected.size(), 32);

    SimDeviceServer server;
    SimServerConfig config;
    const QString text = QStringLiteral("127.0.0.7");
    const QHostAddress address(text);
    config.ipv4Address = address.toIPv4Address();
    // TLS only, so that no probe can get around the certificate.
    config.listenPlain = false;
    config.certFile = certificate.certFile();
    config.keyFile = certificate.keyFile();
    QString error;
    QVERIFY2(server.start(config, &error), qPrintable(error));
    writeSystem({{QStringLiteral("options/certVerification"), true},
                 {QStringLiteral("slots/%1/port").arg(text), 0},
                 {QStringLiteral("slots/%1/sslPort").arg(text), server.tlsPort()}});
    auto window = openWindow(*m_service);
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    // A lookup and not a kept pointer, since the result of each probe may replace the row.
    const auto row = [tree, &address] { return tree->findServerItem(address); };
    QVERIFY(row());
    // Waits for the load's probe, which sees the certificate and fails on it. Accept Certificate
    // needs what that probe leaves on the row.
    QTRY_VERIFY_WITH_TIMEOUT(!row()->sslErrors.isEmpty(), 8000);
    QVERIFY(!row()->isEnabled());

    tree->clearSelection();
    tree->setCurrentItem(row());
    {
        ModalDriver accept({[](QWidget *widget) {
            if (auto *dialog = qobject_cast<CAcceptCertDlg *>(widget))
                dialog->accept();
        }});
        window->onAcceptCert();
        // One widget and no more: a box after the dialog would mean that the pin could not be
        // stored.
        QCOMPARE(accept.classes, QStringList{QStringLiteral("CAcceptCertDlg")});
    }
    const QString key = QStringLiteral("slots/%1/certSha256").arg(text);
    // The store holds Base64, so it is decoded before it is compared with the raw digest.
    QCOMPARE(QByteArray::fromBase64(readSystem(QStringLiteral("slots")).value(key).toByteArray()), expected);
    // Nobody starts a probe here: accepting the certificate has to bring it about, and with the
    // pin it gets through.
    QTRY_VERIFY_WITH_TIMEOUT(row() && row()->isEnabled() && row()->sslErrors.isEmpty(), 8000);

    tree->clearSelection();
    tree->setCurrentItem(row());
    {
        ModalDriver remove({ModalDriver::click(QMessageBox::Yes)});
        window->onRemoveCert();
        QCOMPARE(remove.classes, QStringList{QStringLiteral("QMessageBox")});
    }
    QCOMPARE(readSystem(QStringLiteral("slots")).value(key).toString(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(row() && !row()->isEnabled(), 8000);
    tree->clear();
    server.stop();
}

// A member of "ryxusers" who is not root may edit the global list, but the
// system file is not his to write: with the service refusing the change
// (44), Ctrl+S and Accept Certificate tell him it was not saved for all.
void Tst_selectionlist::memberRefused()
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv");
    // The group goes into a copy of /etc in this test's own mount namespace.
    static QTemporaryDir etc;
    // Static like the folder, so the private copy is made once per process and lasts until its
    // end, even if the function is run again.
    static bool etcCopied = false;
    QString error;
    if (!etcCopied) {
        QVERIFY2(TestProcess::privateEtc(etc, &error), qPrintable(error));
        etcCopied = true;
    }
    // Looked up after /etc has been copied, so a group that has to be added goes into the copy.
    if (!::getgrnam(AdminGroup))
        QVERIFY2(TestProcess::runTool({QStringLiteral("groupadd"), QLatin1String(AdminGroup)}, &error),
                 qPrintable(error));
    // Points to storage that the next group lookup may overwrite, so none should come between here
    // and the use of gr_gid below.
    const group *admins = ::getgrnam(AdminGroup);
    QVERIFY(admins);

    TestCertificate certificate;
    QVERIFY(certificate.create());
    QFile pem(certificate.certFile());
    QVERIFY(pem.open(QIODevice::ReadOnly));
    const QByteArray pemText = pem.readAll();
    const QString address = QStringLiteral("127.0.0.9");
    writeSystem({{QStringLiteral("slots/%1/name").arg(address), QStringLiteral("RYX-9")},
                 {QStringLiteral("slots/%1/slot 2/slot").arg(address), 2u}});
    // He may read the system folder and write only his own.
    const QString system = m_sandbox.systemDir();
    const QString user = m_sandbox.userDir();
    const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // The folder above is opened too: without the right to search it, the member could not reach
    // the system folder below. Write access stays with the owner in both.
    QVERIFY(QFile::setPermissions(QFileInfo(system).path(), readable));
    QVERIFY(QFile::setPermissions(system, readable));
    // His own folder is handed over to him, since the window has to be able to write the user's
    // settings and HOME points there.
    QVERIFY(::chown(QFile::encodeName(user).constData(), Nobody, Nobody) == 0);
    const Keys before = readSystem(QStringLiteral("slots"));
    // The log also has the changes of earlier functions; those of the member come behind this
    // count.
    const qsizetype sentBefore = m_service->storedChanges().size();
    m_service->setStoreResult(ResultMissingRights);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(MemberMarker), address);
    environment.insert(QLatin1String(MemberSystemDir), system);
    environment.insert(QLatin1String(MemberUserDir), user);
    environment.insert(QLatin1String(MemberCertificate), QString::fromLatin1(pemText));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // HOME and the runtime folder of the parent belong to root. The first is replaced by a folder
    // that the member owns, the second is taken out.
    environment.insert(QStringLiteral("HOME"), user);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Starts this same program again, and the marker in its environment sends it to memberMain.
    // User and primary group are Nobody, and --groups leaves the ryxusers group as the only
    // additional one, so the right to edit the list can come from that membership alone.
    const TestProcess::Run member = TestProcess::run(
        {TestProcess::toolPath(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(Nobody),
         QStringLiteral("--regid=%1").arg(Nobody), QStringLiteral("--groups=%1").arg(admins->gr_gid),
         QStringLiteral("--"), QCoreApplication::applicationFilePath()},
        environment, 60000);
    // Put back before the first check that can fail, because a failing check returns at once and
    // would leave the service refusing.
    m_service->setStoreResult(ResultSuccess);
    QVERIFY2(member.exitCode == 0, qPrintable(member.output + member.errors));

    QStringList boxes;
    // Takes the lines that memberMain has marked and cuts off the five characters of the prefix.
    // Other output of the window is ignored.
    for (const QString &line : member.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("box: ")))
            boxes.append(line.mid(5));
    }
    QVERIFY2(member.output.contains(QStringLiteral("uid: %1").arg(Nobody)), qPrintable(member.output));
    const QString warning = QStringLiteral(
        "The change could not be saved for all users. The RYX service is not reachable or refused the change.");
    // One warning for Ctrl+S and one for Accept Certificate, with the same text.
    QCOMPARE(boxes, QStringList({warning, warning}));
    // Both went to the service, and the file stayed as it was.
    QStringList sent;
    const auto changes = m_service->storedChanges();
    for (qsizetype i = sentBefore; i < changes.size(); ++i)
        sent.append(changes.at(i).key);
    QVERIFY2(sent.contains(QStringLiteral("slots/%1/name").arg(address)), qPrintable(sent.join(QLatin1Char(' '))));
    QVERIFY2(sent.contains(QStringLiteral("slots/%1/certSha256").arg(address)),
             qPrintable(sent.join(QLatin1Char(' '))));
    // The refusal must leave no trace in the system store, neither of the save nor of the pin.
    QCOMPARE(readSystem(QStringLiteral("slots")), before);
}

// A main of its own, because the program has two roles. The names come first, since each QSettings
// without arguments depends on them. The member half branches off before the test object exists:
// that object brings a settings sandbox with it, while the member has to work on the folders of
// its parent.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    if (qEnvironmentVariableIsSet(MemberMarker))
        return memberMain();
    Tst_selectionlist test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_selectionlist.moc"
