/*
 * Qt Test cases that run the service object against a simulated device server and a simulated vhci
 * driver, checking result codes, stored settings, emitted signals and the driver's final device
 * state. A typical case starts the server, starts the service, builds a device record and passes
 * it to a plug-in or plug-out call. The fixture owns the shared server, service and vhci handles,
 * and is prepared and stopped around each data row. Settings that start-up or a plug-in reads are
 * written before the service starts. Some cases add a fake entry to the mounted list, or build the
 * service without starting it, to reach states that the simulators would not produce.
 */
#include "servicefixture.h"

#include <service/src/cserviceobject.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/vhci/simvhci.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/localpayloadcodec.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaprotocol.h>
#include <core/records/inaddr.h>
#include <core/util/cmutex.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace {

constexpr uint16_t SimVendor = 0x3A5E;
// These product ids have to match the simulator's device tables. With an empty table the tests
// expect the printer on port 2, the audio device on port 3 and the stick on port 1001.
constexpr uint16_t StoragePid = 0x0200;
constexpr uint16_t PrinterPid = 0x0400;
constexpr uint16_t AudioPid = 0x0500;
// The three request kinds travel through the "kind" column of plugoutRequests(). Only EjectRequest
// calls ejectDevice(); the other two call plugoutDevice() and differ in its second argument, which
// is true for DeactivateRequest.
constexpr uint32_t PlugoutRequest = 0;
constexpr uint32_t DeactivateRequest = 1;
constexpr uint32_t EjectRequest = 2;
// An upper limit for waiting on asynchronous changes, not a fixed delay: the waits end as soon as
// the expected state is reached.
constexpr int WaitMs = 10000;

// A hub on port 1 with a stick and an audio input behind it: the audio
// device's endpoint makes the server restrict the whole port.
const QByteArray HubWithAudio = R"({"devices": [{"kind": "hub", "port": 1},
    {"kind": "storage", "port": 1001}, {"kind": "audio", "port": 1002}]})";

using ServiceTest::freePort;

// Tells whether something accepts TCP connections on the loopback address. A refused connection
// and one not made within a second both count as not listening.
bool isListening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

void writeManagerSetting(const QString &key, const QVariant &value)
{
    // The settings object is a temporary that is destroyed at the end of this statement, and
    // QSettings writes pending changes out on destruction. The value is therefore stored before
    // the caller goes on to start or call the service.
    managerSettings()->setValue(key, value);
}

QString slotKey(const QString &server, const char *key, int port)
{
    return QStringLiteral("slots/") + server + QLatin1Char('/') + SettingsKeys::perPort(key, port);
}

using ServiceTest::FakeMountedDevice;

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and runs init() and cleanup()
// around every row, so rows do not share a server or service. Slots without a _data partner run
// once.
class TestServiceObject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void mountedPort_data();
    void mountedPort();
    void activationChecks_data();
    void activationChecks();
    void activation_data();
    void activation();
    void plugoutRequests_data();
    void plugoutRequests();
    void plugoutAll_data();
    void plugoutAll();
    void ownerOusted_data();
    void ownerOusted();
    void ownerOustedFromServer();
    void reconnectPause_data();
    void reconnectPause();
    void initMovesDisplayMode_data();
    void initMovesDisplayMode();
    void initWithoutDriver();
    void initWithPortTaken_data();
    void initWithPortTaken();
    void sigTermEndsLoop();

private:
    // With TLS on a self-signed certificate too.
    [[nodiscard]] bool startServer(const QByteArray &tableJson = QByteArray(), const SimVersion &version = {});

    ServiceFixture m_fixture;
    // Lives as long as the test object. It supplies a directory in which a socket path is certain
    // not to exist.
    QTemporaryDir m_dir;
};

void TestServiceObject::initTestCase()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QString::fromLatin1(SettingsKeys::managerApplication));
    // QSignalSpy keeps signal arguments as QVariant, and a queued connection copies them by meta
    // type. Both are used with sig_SendNotification, so its enum has to be registered before the
    // first test connects.
    qRegisterMetaType<CRyxServiceManager::ServiceNotification>();
    QVERIFY(m_dir.isValid());
}

void TestServiceObject::init()
{
    QVERIFY(m_fixture.prepare());
}

void TestServiceObject::cleanup()
{
    m_fixture.stop();
}

// An empty table leaves the choice of devices to the simulator. The self-signed certificate is
// configured for all tests here, so a row can ask for TLS without a different server set-up.
bool TestServiceObject::startServer(const QByteArray &tableJson, const SimVersion &version)
{
    SimServerConfig config;
    config.selfSigned = true;
    return m_fixture.startServer(tableJson, version, config);
}

void TestServiceObject::mountedPort_data()
{
    QTest::addColumn<VaraDeviceState>("state");
    QTest::addColumn<ServiceResult>("expected");

    // Only an entry in the activated state blocks a new request for its port. The activating,
    // stopped and deactivated states all answer with success.
    QTest::newRow("activated gives 23") << VaraStateActivated << ResultAlreadyActivated;
    QTest::newRow("activating gives 0") << VaraStateActivating << ResultSuccess;
    QTest::newRow("stopped gives 0") << VaraStateStopped << ResultSuccess;
    QTest::newRow("deactivated gives 0") << VaraStateDeactivated << ResultSuccess;
}

void TestServiceObject::mountedPort()
{
    QFETCH(VaraDeviceState, state);
    QFETCH(ServiceResult, expected);
    QVERIFY(startServer());
    QVERIFY(m_fixture.startService());
    DEVICE_INFO info = m_fixture.record(2, SimVendor, PrinterPid);
    // The fake entry has the same port, vendor and product as the request that follows, so the
    // answer depends on the entry's state alone. It must stay in scope until the request has been
    // made.
    FakeMountedDevice mounted(m_fixture.service->serviceClient()->mountedDevices(), info, state);

    QCOMPARE(m_fixture.service->pluginDeviceRequested(&info, PluginByPort, QStringLiteral("alice")), expected);
    QCOMPARE(m_fixture.server->requestLog().count(0), 0);
}

void TestServiceObject::activationChecks_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("patch");
    QTest::addColumn<uint>("port");
    QTest::addColumn<uint>("productId");
    QTest::addColumn<bool>("allowIsoc");
    QTest::addColumn<bool>("failTestClaim");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<ServiceResult>("expected");
    QTest::addColumn<bool>("testClaimSent");

    const QByteArray builtIn;
    // Port 0 marks a request by vendor and product id; any other port asks for that port. The
    // version rows pin the boundary: 2.82 is refused with 47, while 2.83 gets as far as the
    // search.
    QTest::newRow("VID/PID on major 1 gives 47")
        << builtIn << 1 << 0 << 0u << uint(PrinterPid) << false << false << false << ResultNotSupported << false;
    QTest::newRow("VID/PID on 2.82 gives 47")
        << builtIn << 2 << 82 << 0u << uint(PrinterPid) << false << false << false << ResultNotSupported << false;
    // Product 0xDEAD is not in the table, so getting 29 rather than 47 proves that the version
    // check was passed.
    QTest::newRow("VID/PID on 2.83 goes on: no such device gives 29")
        << builtIn << 2 << 83 << 0u << 0xDEADu << false << false << false << ResultVidPidNotFound << false;
    QTest::newRow("VID/PID on a masked port gives 29")
        << QByteArray(R"({"portMask": 2})") << 7 << 2 << 0u << uint(PrinterPid) << false << false << false
        << ResultVidPidNotFound << false;
    QTest::newRow("VID/PID of an isochronous device gives 30")
        << builtIn << 7 << 2 << 0u << uint(AudioPid) << false << false << false << ResultIsochronousNotSupported
        << false;
    QTest::newRow("VID/PID on an unreachable server gives its connect error")
        << builtIn << 7 << 2 << 0u << uint(PrinterPid) << false << false << true << ResultNoConnection << false;
    QTest::newRow("isochronous device on a restricted port gives 30")
        << builtIn << 7 << 2 << 3u << uint(AudioPid) << false << false << false << ResultIsochronousNotSupported
        << false;
    // The stick has no isochronous endpoint itself, but it shares hub port 1 with the audio device
    // on 1002. It is refused with 20, whereas the isochronous device itself gets 30.
    QTest::newRow("other device on a restricted port gives 20")
        << HubWithAudio << 7 << 2 << 1001u << uint(StoragePid) << false << false << false << ResultActivationFailed
        << false;
    // The Test Claim is made to fail on purpose in the two allowed rows. Result 25 then shows that
    // the restriction was passed, and the request still ends without a mounted device, as the
    // common checks at the end of the test require.
    QTest::newRow("isochronous device allowed goes on to the Test Claim")
        << builtIn << 7 << 2 << 3u << uint(AudioPid) << true << true << false << ResultDeviceInUse << true;
    QTest::newRow("other device allowed goes on to the Test Claim")
        << HubWithAudio << 7 << 2 << 1001u << uint(StoragePid) << true << true << false << ResultDeviceInUse << true;
    QTest::newRow("Test Claim failure gives 25")
        << builtIn << 7 << 2 << 2u << uint(PrinterPid) << false << true << false << ResultDeviceInUse << true;
    QTest::newRow("device not listed gives 26")
        << builtIn << 7 << 2 << 5u << uint(PrinterPid) << false << false << false << ResultDeviceNotFound << false;
    QTest::newRow("unreachable server by port gives 40")
        << builtIn << 7 << 2 << 2u << uint(PrinterPid) << false << false << true << ResultNoConnection << false;
}

void TestServiceObject::activationChecks()
{
    QFETCH(QByteArray, table);
    QFETCH(int, major);
    QFETCH(int, patch);
    QFETCH(uint, port);
    QFETCH(uint, productId);
    QFETCH(bool, allowIsoc);
    QFETCH(bool, failTestClaim);
    QFETCH(bool, serverDown);
    QFETCH(ServiceResult, expected);
    QFETCH(bool, testClaimSent);

    SimVersion version;
    version.major = uint16_t(major);
    version.patch = uint16_t(patch);
    QVERIFY(startServer(table, version));
    // The fault applies to the Test Claim command only, so the device list and the other steps
    // before it still work. Whatever the server's own status says, the caller is expected to see
    // ResultDeviceInUse.
    if (failTestClaim) {
        SimAnswerOptions faults;
        faults.matchCommand = CmdTestClaimDevice2;
        faults.failStatus = VaraStatusSystemError;
        faults.failError = 2;
        m_fixture.server->setAnswerOptions(faults);
    }
    writeManagerSetting(QStringLiteral("options/allowIsocEP"), allowIsoc);
    QVERIFY(m_fixture.startService());
    DEVICE_INFO info = m_fixture.record(port, SimVendor, uint16_t(productId));
    // The server is stopped only after the service has started, so the failure occurs in the
    // plug-in request and not during start-up.
    if (serverDown)
        m_fixture.server->stop();

    QCOMPARE(m_fixture.service->pluginDeviceRequested(&info, PluginByPort, QStringLiteral("alice")), expected);
    // This separates a refusal decided before the claim from one that came back from the server.
    // Result 25 alone would not prove that the command was sent.
    QCOMPARE(m_fixture.server->requestLog().count(CmdTestClaimDevice2) > 0, testClaimSent);
    // A refusal changes nothing on this host.
    QCOMPARE(m_fixture.service->mountedDevices()->count(), 0);
    QVERIFY(m_fixture.vhci->devices().isEmpty());
}

void TestServiceObject::activation_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<uint>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<uint>("expectedTls");

    const QByteArray encryptedPrinter = R"({"devices": [{"kind": "printer", "port": 2, "encrypted": true}]})";
    // The rows cover where the TLS flag comes from: the caller's record or the device's own
    // demand. An encrypted device raises a flag of 0 to 1, and a request by VID/PID keeps the flag
    // it was given.
    QTest::newRow("by port in the clear") << QByteArray() << 2u << false << 0u;
    QTest::newRow("by port over TLS hands on byte 561 = 1") << QByteArray() << 2u << true << 1u;
    QTest::newRow("by port, a device that asks for encryption") << encryptedPrinter << 2u << false << 1u;
    QTest::newRow("by VID/PID keeps a clear flag") << QByteArray() << 0u << false << 0u;
    QTest::newRow("by VID/PID keeps the TLS flag") << QByteArray() << 0u << true << 1u;
}

void TestServiceObject::activation()
{
    QFETCH(QByteArray, table);
    QFETCH(uint, port);
    QFETCH(bool, tls);
    QFETCH(uint, expectedTls);
    QVERIFY(startServer(table));
    QVERIFY(m_fixture.startService());
    DEVICE_INFO info = m_fixture.record(port, SimVendor, PrinterPid);
    info.tlsFlag = tls ? 1 : 0;

    // Activation works on the caller's record and fills it in. A request that started with port 0
    // must come back with port 2, address 2 and bus number 0, and later calls depend on these
    // values.
    const int number = m_fixture.activate(info);
    QVERIFY(number != 0);
    // The record is completed from the server's list.
    QCOMPARE(info.portNumber, 2u);
    QCOMPARE(info.addr, uint8_t(2));
    QCOMPARE(info.busno, uint8_t(0));
    QCOMPARE(uint(info.tlsFlag), expectedTls);
    QCOMPARE(info.interfaceNumber, int16_t(-1));

    const std::optional<SimVhciDevice> plugged = m_fixture.vhci->device(number);
    QVERIFY(plugged);
    // The flag has to agree in three places: the record handed to the driver, the session the
    // service opened, and the mounted device. A mismatch would mean the driver and the service
    // disagree about how the connection is protected.
    QCOMPARE(uint(plugged->plugin.tlsFlag != 0), expectedTls);
    QVERIFY(m_fixture.service->serviceClient()->sessions().findByAddress(info.server, expectedTls != 0));
    {
        // The lock is held for as long as the device pointer is used, because the entry belongs to
        // the shared mounted list. The block ends before the next plug-in request so that the lock
        // is not held across it.
        const USBMountedDeviceList::Locked locked = m_fixture.service->serviceClient()->mountedDevices().locked();
        const USBMountedDevice *device = m_fixture.service->serviceClient()->findMountedDevice(info);
        QVERIFY(device);
        QCOMPARE(device->userName(), QStringLiteral("alice"));
        QCOMPARE(device->pluginReason(), PluginByPort);
        QCOMPARE(uint(device->deviceInfo().tlsFlag), expectedTls);
    }

    // A fresh record by port is used even in the VID/PID rows. This shows that the first request
    // was stored under the real port 2 and not under the 0 it was asked with.
    DEVICE_INFO again = m_fixture.record(2, SimVendor, PrinterPid);
    again.tlsFlag = info.tlsFlag;
    QCOMPARE(m_fixture.service->pluginDeviceRequested(&again, PluginByPort, QStringLiteral("alice")),
             ResultAlreadyActivated);
}

void TestServiceObject::plugoutRequests_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<uint>("activatePort");
    QTest::addColumn<uint>("productId");
    QTest::addColumn<uint>("requestPort");
    QTest::addColumn<QString>("user");
    QTest::addColumn<uint>("kind");
    QTest::addColumn<ServiceResult>("expected");
    QTest::addColumn<QString>("leaves");

    const QByteArray builtIn;
    const QByteArray keptStick = R"({"devices": [{"kind": "hub", "port": 1},
        {"kind": "storage", "port": 1001, "vendorId": "0x1a5a", "productId": 6}]})";
    const QString alice = QStringLiteral("alice");
    const QString stays;
    const QString pluggedOut = QStringLiteral("plugged out");
    const QString ejected = QStringLiteral("ejected");

    QTest::newRow("another user's name gives 28")
        << builtIn << 2u << uint(PrinterPid) << 2u << QStringLiteral("bob") << PlugoutRequest << ResultSidMismatch
        << stays;
    QTest::newRow("nothing mounted gives 24")
        << builtIn << 0u << uint(PrinterPid) << 2u << alice << PlugoutRequest << ResultNotActivated << stays;
    // Without a user name a VID/PID request matches nothing, while the same empty name with a port
    // plugs out whoever's device is there. The two rows together fix that difference.
    QTest::newRow("by VID/PID without a user finds nothing")
        << builtIn << 2u << uint(PrinterPid) << 0u << QString() << PlugoutRequest << ResultNotActivated << stays;
    QTest::newRow("by VID/PID with the user's name")
        << builtIn << 2u << uint(PrinterPid) << 0u << alice << PlugoutRequest << ResultSuccess << pluggedOut;
    QTest::newRow("no user name plugs out any user's device")
        << builtIn << 2u << uint(PrinterPid) << 2u << QString() << PlugoutRequest << ResultSuccess << pluggedOut;
    QTest::newRow("plug-out of a stick never ejects")
        << builtIn << 1001u << uint(StoragePid) << 1001u << alice << PlugoutRequest << ResultSuccess << pluggedOut;
    QTest::newRow("deactivating a stick ejects")
        << builtIn << 1001u << uint(StoragePid) << 1001u << alice << DeactivateRequest << ResultSuccess << ejected;
    // This product is the exception to the rule above: it is a stick, yet deactivating it plugs it
    // out instead of ejecting it. The table therefore overrides the ids of the stick on port 1001.
    QTest::newRow("deactivating 1A5A:0006 plugs out")
        << keptStick << 1001u << 6u << 1001u << alice << DeactivateRequest << ResultSuccess << pluggedOut;
    QTest::newRow("deactivating a printer plugs out")
        << builtIn << 2u << uint(PrinterPid) << 2u << alice << DeactivateRequest << ResultSuccess << pluggedOut;
    QTest::newRow("eject request ejects a printer")
        << builtIn << 2u << uint(PrinterPid) << 2u << alice << EjectRequest << ResultSuccess << ejected;
}

void TestServiceObject::plugoutRequests()
{
    QFETCH(QByteArray, table);
    QFETCH(uint, activatePort);
    QFETCH(uint, productId);
    QFETCH(uint, requestPort);
    QFETCH(QString, user);
    QFETCH(uint, kind);
    QFETCH(ServiceResult, expected);
    QFETCH(QString, leaves);
    QVERIFY(startServer(table));
    QVERIFY(m_fixture.startService());
    // Product 6 occurs only in the row with the overridden stick, so it also selects that row's
    // vendor id.
    const uint16_t vendorId = productId == 6 ? 0x1A5A : SimVendor;

    int number = 0;
    DEVICE_INFO activated = m_fixture.record(activatePort, vendorId, uint16_t(productId));
    // Port 0 in this column means that nothing is activated. The number then stays 0, and the
    // checks on the driver side are skipped at the end.
    if (activatePort != 0) {
        number = m_fixture.activate(activated);
        QVERIFY(number != 0);
    }
    // Settings are kept per physical server port. A device behind a hub uses the hub's port, so
    // 1001 / 1000 gives 1; a VID/PID request has no port, and 2 is used because the printer was
    // activated there.
    const int settingsPort = int(requestPort == 0 ? 2 : (requestPort >= 1000 ? requestPort / 1000 : requestPort));
    const QString autoDisconnect = slotKey(QStringLiteral("127.0.0.1"), SettingsKeys::autoDisconnectAt, settingsPort);
    // The deadline lies ten minutes ahead so that it cannot fall due during the test. If it
    // disappears, the plug-out removed it.
    writeManagerSetting(autoDisconnect, QDateTime::currentSecsSinceEpoch() + 600);
    QSignalSpy plugouts(m_fixture.service, &CServiceObject::sig_devicePlugOut);

    DEVICE_INFO request = m_fixture.record(requestPort, vendorId, uint16_t(productId));
    ServiceResult result = ResultSuccess;
    if (kind == EjectRequest)
        result = m_fixture.service->ejectDevice(&request, user);
    else
        result = m_fixture.service->plugoutDevice(&request, kind == DeactivateRequest, user);

    QCOMPARE(result, expected);
    // The count is read right after the call without running an event loop, so the signal has to
    // be emitted before the request returns. Refused requests must not emit it.
    QCOMPARE(plugouts.count(), expected == ResultSuccess ? 1 : 0);
    // Only a plug-out that was done ends the deadline (of the mounted
    // device's port, also for a request by VID/PID).
    QCOMPARE(managerSettings()->contains(autoDisconnect), expected != ResultSuccess);
    if (expected == ResultSuccess) {
        // The request was built without knowing the device's address, so these values must have
        // been copied from the mounted device. Callers can thus tell which device was plugged out.
        QCOMPARE(request.addr, activated.addr);
        QCOMPARE(request.busno, activated.busno);
    }
    if (number == 0)
        return;
    if (leaves.isEmpty()) {
        // A refused request has nothing to wait for, so a short pause gives a wrongly started
        // plug-out time to show. Service and driver are then both asked, since either could have
        // changed alone.
        QTest::qWait(100);
        QCOMPARE(m_fixture.service->getDeviceState(&activated, activated.busno, activated.addr), VaraStateActivated);
        QCOMPARE(m_fixture.vhci->device(number)->state, VaraStateActivated);
    } else {
        QVERIFY(m_fixture.vhci->waitForState(number, VaraStateReleased, WaitMs));
        // The driver's text tells an eject from a plain plug-out. The final state is the same for
        // both, so the state alone would not catch a mix-up.
        QCOMPARE(m_fixture.vhci->device(number)->problem, leaves);
    }
}

void TestServiceObject::plugoutAll_data()
{
    QTest::addColumn<bool>("real");
    QTest::addColumn<bool>("stuck");
    QTest::addColumn<uint>("seconds");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");

    QTest::newRow("0 returns at once though a device stays activated") << false << true << 0u << 0 << 800;
    // The lower bound is 900 ms for a limit of one second, which leaves room for timer inaccuracy
    // while still proving that the call waited.
    QTest::newRow("a device that stays activated ends the wait at the limit") << false << true << 1u << 900 << 5000;
    // The upper bound of 8000 ms is below the 10 s limit, so passing means the call returned
    // because the device had gone and not because time ran out.
    QTest::newRow("10 returns once nothing is activated") << true << false << 10u << 0 << 8000;
    QTest::newRow("nothing mounted returns at once") << false << false << 10u << 0 << 800;
}

void TestServiceObject::plugoutAll()
{
    QFETCH(bool, real);
    QFETCH(bool, stuck);
    QFETCH(uint, seconds);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QVERIFY(startServer());
    QVERIFY(m_fixture.startService());

    int number = 0;
    DEVICE_INFO printer = m_fixture.record(2, SimVendor, PrinterPid);
    if (real) {
        number = m_fixture.activate(printer);
        QVERIFY(number != 0);
    }
    // One the driver does not know stays in state 1 whatever it is asked.
    std::unique_ptr<FakeMountedDevice> fake;
    if (stuck)
        fake = std::make_unique<FakeMountedDevice>(m_fixture.service->serviceClient()->mountedDevices(),
                                                   m_fixture.record(5, SimVendor, 0x0999), VaraStateActivated);
    // Only the presence of the key matters here. It is checked in the row with a real device,
    // whose plug-out has to remove it.
    writeManagerSetting(slotKey(QStringLiteral("127.0.0.1"), SettingsKeys::autoDisconnectAt, 2), 1);

    QElapsedTimer clock;
    clock.start();
    (void)m_fixture.service->plugoutAllDevices(seconds);
    const qint64 elapsed = clock.elapsed();

    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
    if (real) {
        QCOMPARE(managerSettings()->contains(slotKey(QStringLiteral("127.0.0.1"), SettingsKeys::autoDisconnectAt, 2)),
                 false);
        QVERIFY(!m_fixture.service->mountedDevices()->hasActivatedDevice());
        QVERIFY(m_fixture.vhci->waitForState(number, VaraStateReleased, WaitMs));
    }
}

void TestServiceObject::ownerOusted_data()
{
    QTest::addColumn<uint>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("flags");
    QTest::addColumn<uint>("port");
    QTest::addColumn<QString>("group");

    // Flags of -128 are the bit pattern 0x80 in a signed byte. Of the values tried, it is the one
    // that stores an expiry time, and then only with a known address and a port other than 0.
    QTest::newRow("expiring key stored 3600 s ahead") << uint(InAddrIpv4) << "192.0.2.10" << -128 << 3u
                                                      << "192.0.2.10";
    QTest::newRow("taken over: only the notification") << uint(InAddrIpv4) << "192.0.2.10" << 0 << 3u << QString();
    QTest::newRow("no address stores nothing") << uint(InAddrNone) << QString() << -128 << 3u << QString();
    QTest::newRow("port 0 stores nothing") << uint(InAddrIpv4) << "192.0.2.10" << -128 << 0u << QString();
    QTest::newRow("IPv6 server under its own group") << uint(InAddrIpv6) << "2001:db8::7" << -128 << 4u
                                                     << "2001:db8::7";
}

void TestServiceObject::ownerOusted()
{
    QFETCH(uint, kind);
    QFETCH(QString, address);
    QFETCH(int, flags);
    QFETCH(uint, port);
    QFETCH(QString, group);
    // The object is constructed but never started, because the handler is called directly. Neither
    // a server nor a driver connection is involved.
    m_fixture.service = new CServiceObject;
    QSignalSpy notifications(m_fixture.service, &CServiceObject::sig_SendNotification);

    InAddr server;
    server.kind = kind;
    if (kind == InAddrIpv4) {
        const quint32 ipv4 = QHostAddress(address).toIPv4Address();
        server.ipv4Address = {uint8_t(ipv4 >> 24), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 8), uint8_t(ipv4)};
        server.ipv4Port = 9200;
    } else if (kind == InAddrIpv6) {
        const Q_IPV6ADDR ipv6 = QHostAddress(address).toIPv6Address();
        std::copy(ipv6.c, ipv6.c + 16, server.ipv6Address.begin());
        server.ipv6Port = 9200;
    }
    varaOusted ousted;
    ousted.addr = 9;
    // The bus number field carries the USB port here, and the expiry key is named after it.
    ousted.busno = uint8_t(port);
    ousted.flags = int8_t(flags);
    ousted.expirySeconds = 3600; // 00 00 0E 10 on the wire
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    m_fixture.service->onOwnerOusted(&ousted, &server);

    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(SettingsKeys::slots));
    if (group.isEmpty()) {
        // All groups below the slots are checked, so a value stored under a wrong or empty server
        // name is caught too.
        QVERIFY(settings->allKeys().isEmpty());
    } else {
        const QVariant stored = settings->value(group + QLatin1Char('/')
                                                + SettingsKeys::perPort(SettingsKeys::usbPortKeyExpiresAt, int(port)));
        QVERIFY(stored.isValid());
        // The service reads the clock somewhere between the two readings taken here. Checking a
        // range keeps the test valid when a second passes in between.
        QVERIFY(stored.toLongLong() >= before + 3600);
        QVERIFY(stored.toLongLong() <= QDateTime::currentSecsSinceEpoch() + 3600);
    }

    // The notification goes out in every row, also when nothing was stored. Decoding its payload
    // again proves that server, port, flags and expiry survive the encoding.
    QCOMPARE(notifications.count(), 1);
    const QList<QVariant> arguments = notifications.takeFirst();
    QCOMPARE(arguments.at(0).value<CRyxServiceManager::ServiceNotification>(), RyxLocal::NotifyOwnerOusted);
    const QByteArray payload = arguments.at(1).toByteArray();
    QCOMPARE(arguments.at(2).toUInt(), uint(payload.size()));
    InAddr sentServer;
    varaOusted sentOusted;
    QCOMPARE(LocalPayloadCodec::decodeOwnerOusted(payload, sentServer, sentOusted), ResultSuccess);
    QCOMPARE(sentServer.kind, server.kind);
    QVERIFY(sentServer.ipv4Address == server.ipv4Address && sentServer.ipv6Address == server.ipv6Address);
    QCOMPARE(sentOusted.busno, ousted.busno);
    QCOMPARE(sentOusted.flags, ousted.flags);
    QCOMPARE(sentOusted.expirySeconds, 3600u);
}

void TestServiceObject::ownerOustedFromServer()
{
    QVERIFY(startServer());
    QVERIFY(m_fixture.startService());
    DEVICE_INFO printer = m_fixture.record(2, SimVendor, PrinterPid);
    QVERIFY(m_fixture.activate(printer) != 0);
    // Counted on this thread: the session's receive thread emits.
    int notifications = 0;
    // The test object as context together with the queued connection makes the lambda run on the
    // main thread, so the plain counter needs no lock. It is delivered while the wait below
    // processes events.
    connect(m_fixture.service, &CServiceObject::sig_SendNotification, this,
            [&](CRyxServiceManager::ServiceNotification type) {
                if (type == RyxLocal::NotifyOwnerOusted)
                    ++notifications;
            },
            Qt::QueuedConnection);

    varaOusted ousted;
    ousted.addr = 2;
    ousted.busno = 2;
    ousted.flags = int8_t(-128);
    ousted.expirySeconds = 3600;
    QVERIFY(m_fixture.server->sendOwnerOustedEx(SimDeviceServer::AllConnections, ousted));

    QTRY_COMPARE_WITH_TIMEOUT(notifications, 1, WaitMs);
    QVERIFY(managerSettings()->contains(
        slotKey(QStringLiteral("127.0.0.1"), SettingsKeys::usbPortKeyExpiresAt, 2)));
    // The port key expires; the device stays.
    QCOMPARE(m_fixture.service->getDeviceState(&printer, printer.busno, printer.addr), VaraStateActivated);
}

void TestServiceObject::reconnectPause_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<qint64>("pauseMs");

    QTest::newRow("default 3000 ms") << QVariant() << qint64(3000);
    QTest::newRow("1000 ms as stored") << QVariant(1000) << qint64(1000);
    // Stored values are capped: 120000 ms is twice the accepted maximum, so the deadline must lie
    // only 60000 ms ahead.
    QTest::newRow("120000 ms pauses 60000 ms only") << QVariant(120000) << qint64(60000);
}

void TestServiceObject::reconnectPause()
{
    QFETCH(QVariant, stored);
    QFETCH(qint64, pauseMs);
    // An invalid variant stands for a key that was never written, which leaves the service to its
    // default of 3000 ms.
    if (stored.isValid())
        serviceSettings()->setValue(QString::fromLatin1(SettingsKeys::reconnectPauseAfterPlugin), stored);
    QVERIFY(m_fixture.startService());
    // A server that is not there: the pause is set before the plug-in fails.
    DEVICE_INFO info = m_fixture.record(2, SimVendor, PrinterPid);
    info.server.port = freePort();

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The call has to fail for this test. The deadline must be between the clock readings before
    // and after it, each increased by the pause, which allows for however long the connection
    // attempt takes.
    QVERIFY(m_fixture.service->pluginDevice(&info, PluginByDeviceKey, QString()) != ResultSuccess);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const int64_t deadline = m_fixture.service->serviceClient()->reconnectPauseDeadline();
    QVERIFY(deadline >= before + pauseMs);
    QVERIFY(deadline <= after + pauseMs);
}

void TestServiceObject::initMovesDisplayMode_data()
{
    QTest::addColumn<QVariant>("old");
    QTest::addColumn<QVariant>("current");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("misspelled key moves") << QVariant(2) << QVariant() << QVariant(2);
    // With both keys present, the old value 2 replaces the current 0. A migration that only filled
    // a missing key would fail this row.
    QTest::newRow("misspelled key wins over the current one") << QVariant(2) << QVariant(0) << QVariant(2);
    QTest::newRow("nothing to move") << QVariant() << QVariant(0) << QVariant(0);
}

void TestServiceObject::initMovesDisplayMode()
{
    QFETCH(QVariant, old);
    QFETCH(QVariant, current);
    QFETCH(QVariant, expected);
    // The misspelling is intended: it is the literal name of the old key, and correcting it would
    // leave the migration untested.
    const QString oldKey = QStringLiteral("options/usbPortDislayMode");
    const QString newKey = QStringLiteral("options/usbPortDisplayMode");
    if (old.isValid())
        writeManagerSetting(oldKey, old);
    if (current.isValid())
        writeManagerSetting(newKey, current);

    QVERIFY(m_fixture.startService());

    const std::unique_ptr<QSettings> settings = managerSettings();
    QVERIFY(!settings->contains(oldKey));
    // Both sides are compared as integers because QSettings can return a stored number as a
    // string, depending on the storage format.
    QCOMPARE(settings->value(newKey).toInt(), expected.toInt());
}

void TestServiceObject::initWithoutDriver()
{
    // The path points into the test's own empty directory, so connecting to the driver must fail.
    // Start-up then has to leave neither server object behind and neither port open.
    qputenv("RYX_VHCI_SOCKET", QFile::encodeName(m_dir.filePath(QStringLiteral("absent.sock"))));
    QVERIFY(!m_fixture.startService());
    QVERIFY(!m_fixture.service->requestServer());
    QVERIFY(!m_fixture.service->notificationServer());
    QVERIFY(!isListening(m_fixture.requestPort));
    QVERIFY(!isListening(m_fixture.notificationPort));
}

void TestServiceObject::initWithPortTaken_data()
{
    QTest::addColumn<bool>("requestTaken");

    QTest::newRow("request port taken") << true;
    QTest::newRow("notification port taken") << false;
}

void TestServiceObject::initWithPortTaken()
{
    QFETCH(bool, requestTaken);
    QTcpServer other;
    // This listener holds the port until the test returns, so the service cannot bind it.
    QVERIFY(other.listen(QHostAddress::LocalHost, requestTaken ? m_fixture.requestPort : m_fixture.notificationPort));

    QVERIFY(!m_fixture.startService());
    QVERIFY(!m_fixture.service->requestServer());
    QVERIFY(!m_fixture.service->notificationServer());
    // What start-up opened before the failure is closed again.
    QVERIFY(!isListening(requestTaken ? m_fixture.notificationPort : m_fixture.requestPort));
}

void TestServiceObject::sigTermEndsLoop()
{
    QVERIFY(startServer());
    QVERIFY(m_fixture.startService());
    DEVICE_INFO printer = m_fixture.record(2, SimVendor, PrinterPid);
    const int number = m_fixture.activate(printer);
    QVERIFY(number != 0);

    // Two in quick succession: the loop ends once, the shutdown runs once.
    const char bytes[2] = {1, 1};
    // The bytes are written before the event loop runs and wait in the descriptor until it starts.
    // This takes the same route as a termination signal without sending one to the test process.
    QCOMPARE(::write(CServiceObject::termSignalFd(), bytes, sizeof bytes), ssize_t(sizeof bytes));
    QTimer guard;
    guard.setSingleShot(true);
    // If the loop is not ended by the bytes, the guard ends it with 1 after ten seconds, so the
    // comparison with 0 fails instead of the test hanging.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(WaitMs);
    QCOMPARE(QCoreApplication::exec(), 0);
    guard.stop();

    delete m_fixture.service;
    // The service is deleted here because the device's release is checked afterwards. cleanup()
    // still calls the fixture's stop(), so the pointer must not be left dangling.
    m_fixture.service = nullptr;
    QVERIFY(m_fixture.vhci->waitForState(number, VaraStateReleased, WaitMs));
    // The history is counted because the final state would look the same after two releases.
    // Exactly one entry shows that the second byte did not repeat the plug-out.
    QCOMPARE(m_fixture.vhci->device(number)->stateHistory.count(VaraStateReleased), qsizetype(1));
    QCOMPARE(m_fixture.vhci->device(number)->problem, QStringLiteral("plugged out"));
}

// This main function creates a QCoreApplication, which is enough for the event loop and sockets
// used here. The moc output is included below because the Q_OBJECT class is defined in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestServiceObject)
#include "tst_serviceobject.moc"
