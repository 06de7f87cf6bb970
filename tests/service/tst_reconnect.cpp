/*
 * Drives the service's reconnect logic against a simulated device server, an openssl TLS server or
 * a mute listener, and checks which devices it would plug in and when. The tests write settings
 * first, then build either a bare worker whose passes they start by hand or a whole service that
 * runs its own. Hand-overs arrive through the pluginDevice signal and are collected with their
 * times in one shared list, which is turned into short text such as "1001@0 1002@1" and compared
 * with the expected row. init() empties settings and list before a test, and cleanup() tears down
 * whatever the test built.
 */
#include "servicefixture.h"

#include <service/src/cserviceobject.h>
#include <service/src/reconnectctrl.h>
#include <service/src/reconnectworker.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/vhci/simvhci.h>

#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <algorithm>
#include <memory>
#include <tuple>

namespace {

// Upper bound for a wait, not a sleep: the QTRY macros and the polling loop leave as soon as their
// condition holds, so a generous value costs time only on failure.
constexpr int WaitMs = 10000;
// Has to agree with the vendor id the simulated devices report, since a device list row and the
// reactivation records select devices by it.
constexpr uint16_t SimVendor = 0x3A5E;
// Two sticks behind a hub on port 1 (the hub itself unlisted) and a printer
// on port 2: the hub port shows the stagger, port 2 that other ports do not wait.
const QByteArray HubAndPrinter = R"({"devices": [{"kind": "storage", "port": 1001},
    {"kind": "storage", "port": 1002, "productId": "0x0201"}, {"kind": "printer", "port": 2}]})";

using ServiceTest::freePort;

// Merges the values into the store: keys not named here keep what an earlier call wrote, so a test
// may write its settings in several steps. init() is what empties the store between tests.
void writeSettings(QSettings &settings, const QVariantMap &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    // Flushes now, so that another QSettings object opened later by the code under test finds the
    // values in the file.
    settings.sync();
}

// Server groups ("slots/...") and "options/..." keys go to this store. The timing keys of the
// reconnect worker go through writeServiceSettings() instead, and a key in the wrong store would
// leave the default in force.
void writeManagerSettings(const QVariantMap &values)
{
    writeSettings(*managerSettings(), values);
}

void writeServiceSettings(const QVariantMap &values)
{
    writeSettings(*serviceSettings(), values);
}

QString slotKey(const QString &server, const QString &key)
{
    return QStringLiteral("slots/") + server + QLatin1Char('/') + key;
}

// "port:plug" for every target, in list order.
QString targetText(const ReconnectTargetList &targets)
{
    // Three ports of which the second is to be plugged give "1:0 2:1 3:0". An empty list gives an
    // empty text, which compares equal to the QString() in the rows that expect no target.
    QStringList parts;
    for (const ReconnectTarget &target : targets.targets())
        parts << QStringLiteral("%1:%2").arg(target.info.portNumber).arg(target.plug ? 1 : 0);
    return parts.join(QLatin1Char(' '));
}

// Builds the record of a device that was plugged in before, on the IPv4 loopback. Fields not set
// here keep what DEVICE_INFO starts with; a caller that needs the TLS port or an owner name fills
// them in afterwards.
DEVICE_INFO reactivationRecord(uint16_t serverPort, uint32_t port, uint16_t vendorId, uint16_t productId)
{
    DEVICE_INFO info;
    info.server = toVaraAddress(QHostAddress::LocalHost, serverPort);
    info.idVendor = vendorId;
    info.idProduct = productId;
    info.portNumber = port;
    // The same value the default targets carry; a printer-only port is the case that yields a
    // number from 0 up.
    info.interfaceNumber = -1;
    return info;
}

// One hand-over: a copy of the record and its arrival in milliseconds since init() started the
// clock.
struct Handed {
    qint64 atMs = 0;
    DEVICE_INFO info;
};

// "port@step" per record, the step counted in plug-in delays from the first
// record; ordered by step, then main port, then port.
QString staggerText(const QList<Handed> &records, int delayMs)
{
    // Without records min_element would return the end iterator, which must not be dereferenced
    // below.
    if (records.isEmpty())
        return QString();
    // Times count from the earliest record rather than from the start of the test, so the time
    // spent on probing and listing drops out.
    const qint64 first = std::min_element(records.cbegin(), records.cend(), [](const Handed &a, const Handed &b) {
                             return a.atMs < b.atMs;
                         })->atMs;
    struct Entry {
        int step;
        uint32_t mainPort;
        uint32_t port;
    };
    QList<Entry> entries;
    for (const Handed &record : records) {
        const uint32_t port = record.info.portNumber;
        // Rounding absorbs jitter below half a delay: with a delay of 400 ms, a record 420 ms
        // after the first gives 1.05 and thus step 1. Ports from 1000 up are devices behind a hub,
        // so 1002 has main port 1, while a port below 1000 is its own main port.
        entries.append({int(qRound(double(record.atMs - first) / delayMs)), port < 1000 ? port : port / 1000, port});
    }
    // Records of one step may arrive in either order, so sorting is what makes the text
    // comparable. The main port goes before the port: 1001 (main port 1) precedes 2 within step 0.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.step, a.mainPort, a.port) < std::tie(b.step, b.mainPort, b.port);
    });
    QStringList parts;
    for (const Entry &entry : entries)
        parts << QStringLiteral("%1@%2").arg(entry.port).arg(entry.step);
    return parts.join(QLatin1Char(' '));
}

// A device claimed by a client other than the one under test.
[[nodiscard]] bool claimElsewhere(SimDeviceServer &server, uint8_t addr, uint8_t busno)
{
    // Must differ from the id of the connection under test, or the device would count as claimed
    // by that client and not be skipped. The claim goes straight into the server's state, so no
    // socket stands behind this id.
    constexpr int OtherConnection = 4242;
    server.state().addConnection(OtherConnection, QHostAddress::LocalHost);
    VaraHeader header;
    header.command = CmdClaimDevice;
    header.handle = 1;
    QByteArray key;
    // The payload is two bytes, device address first and bus number second, and payloadLength must
    // match it. Port 1001 gives address 1 on bus 1.
    key.append(char(addr)).append(char(busno));
    header.payloadLength = uint32_t(key.size());
    (void)server.state().handle(OtherConnection, header, key);
    // The reply of the command is dropped; the owner recorded in the state tells whether the claim
    // took effect.
    return server.state().owner(addr, busno) == OtherConnection;
}

} // namespace

// Holds the servers, the client and the worker or service of the running test as members, so that
// cleanup() can take them down even when a failed check leaves the test early. A test uses either
// makeWorker(), which gives it control over the passes, or a component that runs them by itself.
class TestReconnect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void targets_data();
    void targets();
    void targetRecord_data();
    void targetRecord();
    void probes_data();
    void probes();
    void pluginPass_data();
    void pluginPass();
    void stopDuringPass();
    void serverComesBack();
    void pauseHoldsPass();

private:
    // An empty table selects the built-in devices. With the ports left at 0 the caller asks the
    // started server for plainPort() and tlsPort(); to bring a server back at the same place, pass
    // the former ports.
    [[nodiscard]] bool startSimServer(const QByteArray &tableJson, uint16_t plainPort = 0, uint16_t tlsPort = 0);
    [[nodiscard]] bool startOpensslServer(quint16 port);
    // A worker in this thread, with passes only when the test runs them.
    void makeWorker();
    // Takes a worker or a controller; an object of another type is left unconnected without a
    // message.
    void recordHandOvers(QObject *sender);
    [[nodiscard]] bool startService();

    TestSettingsSandbox m_sandbox;
    // Lives for the whole run, not for one test: the certificate made by the first openssl test is
    // reused, and the VHCI sockets are created here.
    QTemporaryDir m_dir;
    // Counts service starts to give every socket file a name of its own.
    int m_run = 0;
    std::unique_ptr<SimDeviceServer> m_server;
    std::unique_ptr<QProcess> m_openssl;
    std::unique_ptr<ServiceClient> m_client;
    // Works on the raw pointer of m_client, so it is declared after it and is reset before it.
    std::unique_ptr<ReconnectWorker> m_worker;
    std::unique_ptr<SimVhci> m_vhci;
    // Owned by this class through a plain pointer; cleanup() deletes it and sets it back to null.
    CServiceObject *m_service = nullptr;
    QElapsedTimer m_clock;
    QList<Handed> m_handed;
};

// Sets organisation and application name before a test opens any settings, as QSettings derives
// its default location from them.
void TestReconnect::initTestCase()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QString::fromLatin1(SettingsKeys::managerApplication));
    // A signal that crosses threads is queued, and Qt can queue an argument only when its type is
    // registered.
    qRegisterMetaType<DEVICE_INFO>("DEVICE_INFO");
    QVERIFY(m_dir.isValid());
}

void TestReconnect::init()
{
    m_sandbox.clear();
    m_handed.clear();
    m_clock.start();
}

// Runs after failed and skipped tests too, so each member may still be null. Users go before what
// they use: the service and the worker first, then the client, and the servers they talk to last.
void TestReconnect::cleanup()
{
    delete m_service;
    m_service = nullptr;
    m_worker.reset();
    m_client.reset();
    if (m_server)
        m_server->stop();
    m_server.reset();
    if (m_openssl) {
        m_openssl->kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // child still runs.
        m_openssl->waitForFinished(WaitMs);
    }
    m_openssl.reset();
    if (m_vhci)
        m_vhci->stop();
    m_vhci.reset();
    // Otherwise a later test would inherit the path of a socket that has been stopped.
    qunsetenv("RYX_VHCI_SOCKET");
}

// Returns false with the reason logged when the table does not parse or the server does not start.
// The table is set before start(), so the first client already sees the right devices.
bool TestReconnect::startSimServer(const QByteArray &tableJson, uint16_t plainPort, uint16_t tlsPort)
{
    if (!m_server)
        m_server = std::make_unique<SimDeviceServer>();
    SimDeviceTable table = SimDeviceTable::builtIn();
    QString error;
    if (!tableJson.isEmpty() && !SimDeviceTable::fromJson(tableJson, table, error)) {
        qWarning() << error;
        return false;
    }
    m_server->setTable(table);
    SimServerConfig config;
    config.plainPort = plainPort;
    config.tlsPort = tlsPort;
    config.selfSigned = true;
    if (!m_server->start(config, &error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

// Makes a key and a self-signed certificate once, starts s_server with them, and returns when the
// port accepts a connection. Returns false when a step fails or the port stays closed for WaitMs.
bool TestReconnect::startOpensslServer(quint16 port)
{
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    if (!QFile::exists(cert)) {
        QProcess request;
        request.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                       QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"),
                       QStringLiteral("-subj"), QStringLiteral("/CN=reconnect-test"), QStringLiteral("-keyout"), key,
                       QStringLiteral("-out"), cert});
        // Also catches a machine without openssl: waitForFinished() returns false for a process
        // that could not start.
        if (!request.waitForFinished(WaitMs) || request.exitCode() != 0) {
            qWarning() << "openssl req failed:" << request.readAllStandardError();
            return false;
        }
    }
    m_openssl = std::make_unique<QProcess>();
    m_openssl->setProcessChannelMode(QProcess::MergedChannels);
    m_openssl->start(QStringLiteral("openssl"),
                     {QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-accept"),
                      QString::number(port), QStringLiteral("-cert"), cert, QStringLiteral("-key"), key});
    if (!m_openssl->waitForStarted(WaitMs))
        return false;
    // waitForStarted() only says that the process exists, not that it listens yet. Connecting
    // until it succeeds closes that gap, with at most 200 ms per attempt and 50 ms between
    // attempts; the trial socket closes when it leaves scope.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < WaitMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Manager settings belong in the store before the pass or rebuildTargets() that the test runs
// afterwards. The ten-minute interval exceeds every wait in these tests, so a timer cannot add a
// pass of its own.
void TestReconnect::makeWorker()
{
    // Passes come from the test only.
    writeServiceSettings({{QLatin1String(SettingsKeys::reconnectInterval), 600000}});
    m_client = std::make_unique<ServiceClient>();
    m_worker = std::make_unique<ReconnectWorker>(m_client.get());
    recordHandOvers(m_worker.get());
}

void TestReconnect::recordHandOvers(QObject *sender)
{
    // Both connections name this object as context, so the lambda runs in the test's thread even
    // when the signal comes from another one. The list therefore needs no lock, but it grows only
    // while the test's event loop runs.
    const auto note = [this](const DEVICE_INFO &info) { m_handed.append(Handed{m_clock.elapsed(), info}); };
    if (auto *worker = qobject_cast<ReconnectWorker *>(sender))
        connect(worker, &ReconnectWorker::pluginDevice, this, note);
    else if (auto *ctrl = qobject_cast<ReconnectCtrl *>(sender))
        connect(ctrl, &ReconnectCtrl::pluginDevice, this, note);
}

// Starts the simulated VHCI and then a service that finds it through the environment. Ports,
// socket and variable have to be in place before init(). Interval and delays are the caller's to
// write beforehand.
bool TestReconnect::startService()
{
    const quint16 requestPort = freePort();
    const quint16 notificationPort = freePort();
    // Two separate searches for a free port can return the same number, and the two listeners
    // cannot share it.
    if (requestPort == 0 || notificationPort == 0 || requestPort == notificationPort)
        return false;
    writeManagerSettings({{QStringLiteral("options/requestSrvPort"), requestPort},
                          {QStringLiteral("options/notificationSrvPort"), notificationPort}});
    m_vhci = std::make_unique<SimVhci>();
    const QString socket = m_dir.filePath(QStringLiteral("vhci%1.sock").arg(++m_run));
    QString error;
    if (!m_vhci->start(socket, &error)) {
        qWarning() << error;
        return false;
    }
    qputenv("RYX_VHCI_SOCKET", QFile::encodeName(socket));
    m_service = new CServiceObject;
    // Without a reconnect controller there would be no signal to record, so that counts as a
    // failed start.
    if (!m_service->init() || !m_service->reconnectCtrl())
        return false;
    recordHandOvers(m_service->reconnectCtrl());
    return true;
}

// Expected texts use "port:plug", where plug 1 means that the port's mask bit or a reactivation
// record asks for a plug-in, and 0 that the port is only examined for devices of the list.
void TestReconnect::targets_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<bool>("reactivated");
    QTest::addColumn<QString>("expected");

    const QString server = QStringLiteral("127.0.0.1");
    // A list of one entry. Building targets needs only its presence; no device is compared with it
    // here.
    const QVariantMap deviceList{{QStringLiteral("options/autoConnect/size"), 1},
                                 {QStringLiteral("options/autoConnect/1/vendorId"), 0x1234},
                                 {QStringLiteral("options/autoConnect/1/productId"), 0x5678}};
    QStringList twentyPorts;
    for (int n = 1; n <= 20; ++n)
        twentyPorts << QStringLiteral("%1:0").arg(n);

    // The mask counts ports from the lowest bit: port n has the value 1 << (n - 1), so 4 selects
    // port 3.
    QTest::newRow("mask bit 3 gives port 3 to plug")
        << QVariantMap{{slotKey(server, QStringLiteral("autoConnect")), 4},
                       {slotKey(server, QStringLiteral("numberOfPorts")), 4}}
        << false << QStringLiteral("3:1");
    QTest::newRow("mask 0 without device list gives none")
        << QVariantMap{{slotKey(server, QStringLiteral("numberOfPorts")), 4}} << false << QString();
    // Mask 2 marks port 2 for plugging, while ports 1 and 3 are targets only because a listed
    // device might sit there.
    QVariantMap everyPort = deviceList;
    everyPort.insert(slotKey(server, QStringLiteral("autoConnect")), 2);
    everyPort.insert(slotKey(server, QStringLiteral("numberOfPorts")), 3);
    QTest::newRow("device list makes every port a target") << everyPort << false << QStringLiteral("1:0 2:1 3:0");
    QVariantMap noCount = deviceList;
    // Stores some key in the group so that the server exists in the settings, with neither mask
    // nor port count.
    noCount.insert(slotKey(server, QStringLiteral("port")), 9200);
    QTest::newRow("no numberOfPorts examines 20 ports") << noCount << false << twentyPorts.join(QLatin1Char(' '));
    // Port 3 would yield "3:1" by its mask; the record for 3002, a device behind a hub on that
    // same port, takes its place instead of adding a second target.
    QTest::newRow("reactivated hub port keeps its record")
        << QVariantMap{{slotKey(server, QStringLiteral("autoConnect")), 4},
                       {slotKey(server, QStringLiteral("numberOfPorts")), 4}}
        << true << QStringLiteral("3002:1");
    QTest::newRow("group that names no address is left out")
        << QVariantMap{{slotKey(QStringLiteral("ds.example"), QStringLiteral("autoConnect")), 1}} << false
        << QString();
}

void TestReconnect::targets()
{
    QFETCH(QVariantMap, settings);
    QFETCH(bool, reactivated);
    QFETCH(QString, expected);

    writeManagerSettings(settings);
    makeWorker();
    // Added before the rebuild, which merges it. Port 9200 is also what a group without a port key
    // falls back to, so record and group name the same server.
    if (reactivated)
        m_client->reactivationList().addIfAbsent(reactivationRecord(9200, 3002, 0x1111, 0x2222));
    m_worker->rebuildTargets();
    QCOMPARE(targetText(m_worker->targets()), expected);
}

// Keys in a row are relative to the server's group; targetRecord() adds the prefix. Each row
// states every checked field, so a setting that spills over into another field shows up.
void TestReconnect::targetRecord_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<int>("interfaceNumber");
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<bool>("pinSet");
    QTest::addColumn<uint>("port");
    QTest::addColumn<uint>("tlsPort");

    // No byte is zero, so a pin that was taken over can be told from an empty one by any non-zero
    // byte.
    const QByteArray pin(32, '\x5A');
    QTest::newRow("defaults") << QVariantMap() << QStringLiteral("127.0.0.2") << -1 << 0 << false << 9200u << 9443u;
    QTest::newRow("host name and ports of the group")
        << QVariantMap{{QStringLiteral("hostname"), QStringLiteral("ds.example")},
                       {QStringLiteral("port"), 9300},
                       {QStringLiteral("sslPort"), 9500}}
        << QStringLiteral("ds.example") << -1 << 0 << false << 9300u << 9500u;
    QTest::newRow("printer-only port") << QVariantMap{{QStringLiteral("slot 2/pluginMode"), 1}}
                                       << QStringLiteral("127.0.0.2") << 0 << 0 << false << 9200u << 9443u;
    // The expected length 6 is that of the plain text "s3cret", so the stored form has to be
    // decoded on the way into the record.
    QTest::newRow("stored port key")
        << QVariantMap{{QStringLiteral("usbPortKey2"), storedSecretValue(QStringLiteral("s3cret"))}}
        << QStringLiteral("127.0.0.2") << -1 << 6 << false << 9200u << 9443u;
    // A key stored as plain text is accepted as well; 70 characters are cut to 64.
    QTest::newRow("port key above 64 bytes is cut")
        << QVariantMap{{QStringLiteral("usbPortKey2"), QString(70, QLatin1Char('k'))}} << QStringLiteral("127.0.0.2")
        << -1 << 64 << false << 9200u << 9443u;
    QTest::newRow("pin of 32 bytes") << QVariantMap{{QStringLiteral("certSha256"), QString::fromLatin1(pin.toBase64())}}
                                     << QStringLiteral("127.0.0.2") << -1 << 0 << true << 9200u << 9443u;
    // One byte short, the pin is dropped as a whole rather than padded with a zero byte.
    QTest::newRow("pin of 31 bytes stays empty")
        << QVariantMap{{QStringLiteral("certSha256"), QString::fromLatin1(pin.left(31).toBase64())}}
        << QStringLiteral("127.0.0.2") << -1 << 0 << false << 9200u << 9443u;
}

void TestReconnect::targetRecord()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, hostName);
    QFETCH(int, interfaceNumber);
    QFETCH(int, keyLength);
    QFETCH(bool, pinSet);
    QFETCH(uint, port);
    QFETCH(uint, tlsPort);

    const QString server = QStringLiteral("127.0.0.2");
    // Mask 2 with two ports and no device list leaves port 2 as the one target, which the size
    // check below relies on. The row's keys are inserted afterwards and would replace these on a
    // clash.
    QVariantMap stored{{slotKey(server, QStringLiteral("autoConnect")), 2},
                       {slotKey(server, QStringLiteral("numberOfPorts")), 2}};
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        stored.insert(slotKey(server, it.key()), it.value());
    writeManagerSettings(stored);
    makeWorker();
    m_worker->rebuildTargets();

    QCOMPARE(m_worker->targets().targets().size(), 1);
    const ReconnectTarget &target = m_worker->targets().targets().first();
    QCOMPARE(target.hostName, hostName);
    QCOMPARE(target.address, QHostAddress(server));
    QCOMPARE(int(target.info.interfaceNumber), interfaceNumber);
    QCOMPARE(int(target.info.portKey.size()), keyLength);
    const bool anyPinByte = std::any_of(target.info.certPin.cbegin(), target.info.certPin.cend(),
                                        [](uint8_t byte) { return byte != 0; });
    QCOMPARE(anyPinByte, pinSet);
    QCOMPARE(uint(target.info.server.port), port);
    QCOMPARE(uint(target.info.tlsPort), tlsPort);
    QCOMPARE(target.info.portNumber, 2u);
}

// What answers at the probed port: nothing, a listener that accepts but sends no byte, openssl's
// TLS server, or the mute listener on the IPv6 loopback.
enum class Peer { Closed, Silent, Openssl, SilentIPv6 };
// Lets the enum be a column type in the test table.
Q_DECLARE_METATYPE(Peer)

void TestReconnect::probes_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<bool>("tls");
    // -1: the refusal may come back before the pass ends.
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("boundMs");

    // A silent plain peer holds the pass for its device-list wait, a silent
    // TLS peer the probe for its time-out.
    const int listWait = int(ReconnectWorker::DeviceListTimeoutMs);
    // Nothing listens on the TLS port either, so both attempts are refused and the probe ends long
    // before its time-out.
    QTest::newRow("closed port, then TLS") << Peer::Closed << false << -1 << 2000;
    QTest::newRow("closed TLS port") << Peer::Closed << true << -1 << 2000;
    QTest::newRow("silent peer") << Peer::Silent << false << 1 << listWait + 2000;
    QTest::newRow("silent TLS peer") << Peer::Silent << true << 1 << ReconnectWorker::ProbeTimeoutMs + 1500;
    QTest::newRow("openssl s_server by TLS") << Peer::Openssl << true << 1 << listWait + 3000;
    // Expects 0 probes right after the pass: the server is passed over before any connection is
    // tried.
    QTest::newRow("IPv6 server while only IPv4 is allowed") << Peer::SilentIPv6 << false << 0 << 1000;
}

// Runs a pass against one kind of peer and checks that it leaves at most one probe, that the probe
// ends within the row's bound and that no device is handed over, since none of the peers supplies
// a device list.
void TestReconnect::probes()
{
    QFETCH(Peer, peer);
    QFETCH(bool, tls);
    QFETCH(int, pending);
    QFETCH(int, boundMs);

    const quint16 port = freePort();
    const quint16 otherPort = freePort();
    QVERIFY(port != 0 && otherPort != 0 && port != otherPort);
    // The system completes the connection for a listening socket, so a client sees an open
    // connection on which no answer arrives.
    QTcpServer silent;
    QString server = QStringLiteral("127.0.0.1");
    switch (peer) {
    case Peer::Closed:
        break;
    case Peer::Silent:
        QVERIFY(silent.listen(QHostAddress::LocalHost, port));
        break;
    case Peer::SilentIPv6:
        if (!silent.listen(QHostAddress::LocalHostIPv6, port))
            QSKIP("no IPv6 loopback here");
        server = QStringLiteral("::1");
        // Restricts the service to IPv4. The later call adds the group's keys and leaves this one
        // in place.
        writeManagerSettings({{QStringLiteral("options/ipProtocolSupport"), 1}});
        break;
    case Peer::Openssl:
        QVERIFY(startOpensslServer(port));
        break;
    }
    // Port 0 in the group: the server is reached by TLS only.
    writeManagerSettings({{slotKey(server, QStringLiteral("autoConnect")), 1},
                          {slotKey(server, QStringLiteral("numberOfPorts")), 1},
                          {slotKey(server, QStringLiteral("port")), tls ? 0 : port},
                          {slotKey(server, QStringLiteral("sslPort")), tls ? port : otherPort}});
    makeWorker();

    QElapsedTimer clock;
    clock.start();
    m_worker->work();
    // A pass while the probe runs makes no second one.
    m_worker->work();
    if (pending >= 0)
        QCOMPARE(m_worker->probeCount(), pending);
    QVERIFY(m_worker->probeCount() <= 1);

    QTRY_COMPARE_WITH_TIMEOUT(m_worker->probeCount(), 0, boundMs);
    // The clock started before the first pass, so time spent inside work() counts too; the macro
    // above measures only the wait after it.
    QVERIFY2(clock.elapsed() < boundMs, qPrintable(QString::number(clock.elapsed())));
    // Leaves time for a hand-over that comes late, which the next check would otherwise miss.
    QTest::qWait(200);
    QCOMPARE(m_handed.size(), 0);
    // No connection waiting on the listener proves that the address was not even tried.
    if (peer == Peer::SilentIPv6)
        QVERIFY(!silent.hasPendingConnections());
}

void TestReconnect::pluginPass_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<QVariantMap>("extra");
    QTest::addColumn<uint>("claimedPort");
    QTest::addColumn<bool>("tlsOnly");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("interfaceNumber");

    const QByteArray audioAndPrinter = R"({"devices": [{"kind": "printer", "port": 2}, {"kind": "audio", "port": 3}]})";
    const QVariantMap none;

    // Mask 0b11 selects ports 1 and 2. The devices 1001 and 1002 share port 1 and go one delay
    // apart, whereas the printer on port 2 goes together with the first.
    QTest::newRow("hub port staggered, port 2 at once")
        << HubAndPrinter << 0b11u << none << 0u << false << QStringLiteral("1001@0 2@0 1002@1") << -1;
    // The delay counts hand-overs, not devices looked at: as 1001 is taken, 1002 is the first on
    // its port and gets step 0.
    QTest::newRow("device in use skipped, the next takes its step")
        << HubAndPrinter << 0b01u << none << 1001u << false << QStringLiteral("1002@0") << -1;
    // The mask is 0, so only the match of vendor, product and serial number can cause this
    // plug-in.
    QTest::newRow("Vuvurov-Odevezuv device plugs a port without mask bit")
        << HubAndPrinter << 0u
        << QVariantMap{{QStringLiteral("options/autoConnect/size"), 1},
                       {QStringLiteral("options/autoConnect/1/vendorId"), SimVendor},
                       {QStringLiteral("options/autoConnect/1/productId"), 0x0400},
                       {QStringLiteral("options/autoConnect/1/serialNumber"), QStringLiteral("SIM-PR-0003")}}
        << 0u << false << QStringLiteral("2@0") << -1;
    // The target starts with interface 0 for such a port; the record handed over carries 1, the
    // printer interface found on the device.
    QTest::newRow("printer-only port plugs the printer interface")
        << HubAndPrinter << 0b10u << QVariantMap{{QStringLiteral("slot 2/pluginMode"), 1}} << 0u << false
        << QStringLiteral("2@0") << 1;
    // Mask 0b110 selects ports 2 and 3, so the audio device is left out for its kind and not for
    // lack of a mask bit.
    QTest::newRow("isochronous device left out") << audioAndPrinter << 0b110u << none << 0u << false
                                                 << QStringLiteral("2@0") << -1;
    QTest::newRow("isochronous device with allowIsocEP")
        << audioAndPrinter << 0b110u << QVariantMap{{QStringLiteral("options/allowIsocEP"), true}} << 0u << false
        << QStringLiteral("2@0 3@0") << -1;
    QTest::newRow("refused plain port gives a TLS pass")
        << HubAndPrinter << 0b10u << none << 0u << true << QStringLiteral("2@0") << -1;
}

// Runs one pass by hand against a simulated server and compares ports and steps of the hand-overs,
// then the connection data in each record.
void TestReconnect::pluginPass()
{
    QFETCH(QByteArray, table);
    QFETCH(uint, mask);
    QFETCH(QVariantMap, extra);
    QFETCH(uint, claimedPort);
    QFETCH(bool, tlsOnly);
    QFETCH(QString, expected);
    QFETCH(int, interfaceNumber);

    constexpr int DelayMs = 400;
    QVERIFY(startSimServer(table));
    // Splits the port number into bus and address: 1001 / 1000 is bus 1 and 1001 % 1000 is address
    // 1. The claim has to exist before the pass asks for the device.
    if (claimedPort != 0)
        QVERIFY(claimElsewhere(*m_server, uint8_t(claimedPort % 1000), uint8_t(claimedPort / 1000)));
    const quint16 closedPort = freePort();
    QVERIFY(closedPort != 0);
    const QString server = QStringLiteral("127.0.0.1");
    QVariantMap settings{{slotKey(server, QStringLiteral("autoConnect")), mask},
                         {slotKey(server, QStringLiteral("numberOfPorts")), 3},
                         {slotKey(server, QStringLiteral("port")), tlsOnly ? closedPort : m_server->plainPort()},
                         {slotKey(server, QStringLiteral("sslPort")), m_server->tlsPort()}};
    // Extra keys starting with "options/" are global and stay as they are; the others belong to
    // the server's group.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        settings.insert(it.key().startsWith(QLatin1String("options/")) ? it.key() : slotKey(server, it.key()),
                        it.value());
    writeManagerSettings(settings);
    makeWorker();
    writeServiceSettings({{QLatin1String(SettingsKeys::reconnectSlotPluginDelay), DelayMs}});

    m_worker->work();
    QTRY_COMPARE_WITH_TIMEOUT(m_worker->probeCount(), 0, WaitMs);
    // Counts the entries of the expected text, so "1001@0 2@0 1002@1" waits for 3. A row must
    // expect at least one, because splitting an empty text also yields one part.
    const int records = int(expected.split(QLatin1Char(' ')).size());
    QTRY_COMPARE_WITH_TIMEOUT(int(m_handed.size()), records, WaitMs);
    // Room for a record that should not come.
    QTest::qWait(DelayMs + 200);
    QCOMPARE(staggerText(m_handed, DelayMs), expected);

    for (const Handed &record : std::as_const(m_handed)) {
        QCOMPARE(int(record.info.interfaceNumber), interfaceNumber);
        QCOMPARE(fromVaraAddress(record.info.server), QHostAddress(QHostAddress::LocalHost));
        // A record from a TLS pass carries plain port 0 and the TLS flag, which tells the plug-in
        // to use the TLS port. Otherwise the plain port is set and the flag is clear.
        QCOMPARE(uint(record.info.server.port), tlsOnly ? 0u : uint(m_server->plainPort()));
        QCOMPARE(uint(record.info.tlsFlag), tlsOnly ? 1u : 0u);
        QCOMPARE(uint(record.info.tlsPort), uint(m_server->tlsPort()));
        QVERIFY(!record.info.ownerName.isEmpty());
        QVERIFY(!record.info.ownerName.contains(QLatin1Char('.')));
        if (interfaceNumber >= 0) {
            // Class 7 is the USB printer class. The record describes the single interface to be
            // plugged, not the whole device.
            QCOMPARE(record.info.deviceClass, uint8_t(7));
            QCOMPARE(record.info.numInterfaces, uint8_t(1));
        }
    }
}

// The shutdown does not wait for a pass that waits on a silent server.
void TestReconnect::stopDuringPass()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, freePort()));
    const QString server = QStringLiteral("127.0.0.1");
    writeManagerSettings({{slotKey(server, QStringLiteral("autoConnect")), 1},
                          {slotKey(server, QStringLiteral("numberOfPorts")), 1},
                          {slotKey(server, QStringLiteral("port")), silent.serverPort()}});
    // With this interval the pass under way is the one that startWorker sets off, not a later one.
    writeServiceSettings({{QLatin1String(SettingsKeys::reconnectInterval), 600000}});
    m_client = std::make_unique<ServiceClient>();
    // Local, so it is destroyed before cleanup() resets the client it uses, also when a check
    // fails early.
    auto ctrl = std::make_unique<ReconnectCtrl>(m_client.get());
    Q_EMIT ctrl->startWorker();

    // The pass has sent its version request and waits for the device list.
    QList<QTcpSocket *> accepted;
    // Collects the accepted sockets across calls, since the probe and the pass may come on
    // different connections and the request may arrive after the accept. The sockets are children
    // of the listener and go with it.
    const auto passWaits = [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.append(socket);
        return std::any_of(accepted.cbegin(), accepted.cend(),
                           [](QTcpSocket *socket) { return socket->bytesAvailable() > 0; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(passWaits(), WaitMs);

    QElapsedTimer clock;
    clock.start();
    ctrl.reset();
    // The bound tells something only as long as it is shorter than the worker's wait for the
    // device list.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

// The server goes away and comes back: the devices it took along are
// plugged in again, staggered on their port.
void TestReconnect::serverComesBack()
{
    constexpr int DelayMs = 800;
    constexpr int PauseMs = 1600;
    writeServiceSettings({{QLatin1String(SettingsKeys::reconnectInterval), 200},
                          {QLatin1String(SettingsKeys::reconnectSlotPluginDelay), DelayMs},
                          {QLatin1String(SettingsKeys::reconnectPauseAfterPlugin), PauseMs}});
    QVERIFY(startSimServer(HubAndPrinter));
    // Read while the server exists; the second one must listen on the same ports to be the server
    // named in the records.
    const uint16_t plainPort = m_server->plainPort();
    const uint16_t tlsPort = m_server->tlsPort();
    QVERIFY(startService());

    // Plugs the three devices by request, one after the other. Product ids have to match the
    // simulated table.
    for (const auto &[port, productId] : {std::pair{1001u, 0x0200}, std::pair{1002u, 0x0201}, std::pair{2u, 0x0400}}) {
        DEVICE_INFO info = reactivationRecord(plainPort, port, SimVendor, uint16_t(productId));
        info.tlsPort = tlsPort;
        info.ownerName = QStringLiteral("alice@pc");
        QCOMPARE(m_service->pluginDeviceRequested(&info, PluginByPort, QStringLiteral("alice")), ResultSuccess);
        // A successful request only starts the plug-in; bus and address in info then identify the
        // device whose activation is awaited.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->getDeviceState(&info, info.busno, info.addr), VaraStateActivated, WaitMs);
    }

    m_server->stop();
    m_server.reset();
    ServiceClient *client = m_service->serviceClient();
    // The lost devices move to the reactivation list. No server group is stored in this test, so
    // these three records are the only source of targets for the passes.
    QTRY_COMPARE_WITH_TIMEOUT(int(client->reactivationList().entries().size()), 3, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(client->mountedDevices().count(), 0, WaitMs);
    // Passes probe the absent server meanwhile and find nothing.
    QTest::qWait(300);
    // Also shows that the requested plug-ins above did not go through the signal, so the list
    // holds nothing but reconnects from here on.
    QCOMPARE(m_handed.size(), 0);

    QVERIFY(startSimServer(HubAndPrinter, plainPort, tlsPort));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_handed.size()), 3, WaitMs);
    // Port 1 carries two devices, so the second follows after one delay of 800 ms, as in a pass
    // driven by a mask.
    QCOMPARE(staggerText(m_handed, DelayMs), QStringLiteral("1001@0 2@0 1002@1"));
    for (const Handed &record : std::as_const(m_handed)) {
        DEVICE_INFO info = record.info;
        QTRY_COMPARE_WITH_TIMEOUT(m_service->getDeviceState(&info, info.busno, info.addr), VaraStateActivated, WaitMs);
    }
    // A device that is active again must leave the list, or later passes would try to plug it once
    // more.
    QTRY_COMPARE_WITH_TIMEOUT(int(client->reactivationList().entries().size()), 0, WaitMs);
}

// After a plug-in the next pass waits for the reconnect pause and 1000 ms
// more; only the passes test-claim, so the server's log shows when one ran.
void TestReconnect::pauseHoldsPass()
{
    constexpr int PauseMs = 1200;
    // The extra time after the pause before a pass may run, added to the deadline in the checks
    // below.
    constexpr qint64 MarginMs = 1000;
    // The interval is longer than a plug-in takes under load, so no pass
    // is under way while the plug-in sets the pause.
    writeServiceSettings({{QLatin1String(SettingsKeys::reconnectInterval), 1000},
                          {QLatin1String(SettingsKeys::reconnectPauseAfterPlugin), PauseMs}});
    QVERIFY(startSimServer(HubAndPrinter));
    const QString server = QStringLiteral("127.0.0.1");
    // Mask 2 selects port 2 alone, the printer, so one pass makes one test-claim and one
    // hand-over.
    writeManagerSettings({{slotKey(server, QStringLiteral("autoConnect")), 2},
                          {slotKey(server, QStringLiteral("numberOfPorts")), 2},
                          {slotKey(server, QStringLiteral("port")), m_server->plainPort()},
                          {slotKey(server, QStringLiteral("sslPort")), m_server->tlsPort()}});
    QVERIFY(startService());
    const SimRequestLog &log = m_server->requestLog();

    QTRY_COMPARE_WITH_TIMEOUT(int(m_handed.size()), 1, WaitMs);
    // An absolute time in milliseconds since the epoch, hence the comparison with the wall clock
    // below.
    const int64_t pauseEnd = m_service->serviceClient()->reconnectPauseDeadline();
    QVERIFY(pauseEnd > 0);
    QCOMPARE(log.count(CmdTestClaimDevice2), 1);
    int64_t resumedAt = 0;
    // Polls for the second test-claim and gives up 2000 ms after the earliest expected moment.
    // resumedAt stays 0 then, which fails the check after the loop.
    while (resumedAt == 0 && QDateTime::currentMSecsSinceEpoch() < pauseEnd + MarginMs + 2000) {
        if (log.count(CmdTestClaimDevice2) > 1)
            resumedAt = QDateTime::currentMSecsSinceEpoch();
        // Keeps the event loop running, which the server and service objects of this thread need
        // to go on; it also limits the error of resumedAt to about 10 ms.
        QTest::qWait(10);
    }
    QVERIFY(resumedAt != 0);
    // The timer may fire up to 5 % early.
    QVERIFY2(resumedAt >= pauseEnd + MarginMs - (PauseMs + MarginMs) / 20,
             qPrintable(QString::number(resumedAt - pauseEnd)));
    // That pass found the device in use by this host.
    QTest::qWait(200);
    // Still one record: the second pass asked for the device but did not hand it over again, and
    // the first plug-in is undisturbed.
    QCOMPARE(m_handed.size(), 1);
    DEVICE_INFO info = m_handed.first().info;
    QCOMPARE(m_service->getDeviceState(&info, info.busno, info.addr), VaraStateActivated);
}

QTEST_GUILESS_MAIN(TestReconnect)
#include "tst_reconnect.moc"
