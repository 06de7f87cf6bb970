/*
 * Runs a client session, VARADeviceServer, against a simulated device server on the loopback
 * address and compares what the session learned with what the server holds and has logged. A test
 * usually sets the version, device table or answer options on the server first, then makes a
 * session, then asks it for a listing or a single answer. The request log shows which commands
 * went out and in which order; the session's device list shows the outcome. init() starts a fresh
 * server before every row and cleanup() ends it, so no row sees the server settings of another.
 */
#include <core/protocol/varadeviceserver.h>

#include "sessionpeers.h"

#include <platform/devserver/simdeviceserver.h>

#include <core/protocol/varaclient.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/deviceinfo.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(SimAnswerOptions)

namespace {

constexpr uint64_t ListTimeoutMs = 5000;
constexpr uint64_t AnswerTimeoutMs = 3000;

// The built-in devices: hub (port 1), storage (1001) and HID (1002) behind
// it, printer (2), audio with an isochronous endpoint (3).
constexpr uint8_t StorageAddr = 1;
// For a device behind a hub the bus number is the hub's port: 1 * 1000 + 1 gives storage its port
// number 1001. The printer is plugged in directly and is looked up with bus number 0.
constexpr uint8_t StorageBusno = 1;
constexpr uint8_t HidAddr = 2;
constexpr uint8_t HidBusno = 1;
constexpr uint8_t PrinterAddr = 2;

// One descriptor request as seen in the setup fields of a logged URB: USB puts the descriptor type
// in the high byte of wValue and the index in the low byte, so 0x0201 is configuration 1. For
// strings wIndex is the language.
struct DescriptorRead {
    uint8_t type = 0;
    uint8_t index = 0;
    uint16_t length = 0;
    uint16_t languageId = 0;
};

// The descriptor reads of one device, in the order the server got them.
std::vector<DescriptorRead> descriptorReads(SimDeviceServer &server, uint8_t addr, uint8_t busno)
{
    std::vector<DescriptorRead> reads;
    for (const SimLoggedRequest &request : server.requestLog().entries()) {
        VaraUrbRecord urb;
        // Decoding comes before the key comparison, because the address and bus number can be
        // compared only once the payload has been read into urb. Requests of another kind and
        // payloads that do not decode are passed over.
        if (request.command != CmdSubmitUrb || VaraUrbCodec::decode(request.payload, urb) != ResultSuccess
            || urb.addr != addr
            || urb.busno != busno)
            continue;
        reads.push_back({uint8_t(urb.wValue >> 8), uint8_t(urb.wValue), urb.wLength, urb.wIndex});
    }
    return reads;
}

QList<int> readIndexes(const std::vector<DescriptorRead> &reads, uint8_t type)
{
    QList<int> indexes;
    for (const DescriptorRead &read : reads) {
        if (read.type == type)
            indexes.append(read.index);
    }
    return indexes;
}

// The commands given are a filter, not an order: the result follows the log and keeps repeats,
// which lets one comparison check the choice, the sequence and the number of requests.
QList<int> commandsSent(SimDeviceServer &server, std::initializer_list<uint32_t> commands)
{
    QList<int> sent;
    for (const SimLoggedRequest &request : server.requestLog().entries()) {
        if (std::find(commands.begin(), commands.end(), request.command) != commands.end())
            sent.append(int(request.command));
    }
    return sent;
}

// How a Test Claim case prepares the server and the session.
enum ClaimSetup { Free, OwnerV4, OwnerV6, EncryptedDevice, EncryptedConnection, CompressedDevice, ServerError, Unlisted };

// Returns a copy, so a test can change the device without touching the built-in table. A port that
// no built-in device has gives a default SimDevice.
SimDevice builtInDevice(uint32_t port)
{
    for (const SimDevice &device : SimDeviceTable::builtIn().devices) {
        if (device.port == port)
            return device;
    }
    return SimDevice();
}

// Keeps the three port fields in step: 3001 becomes address 1 on bus 3, and 4 becomes address 4 on
// bus 0. The device comes in by value, so the caller's own stays as it was.
SimDevice onPort(SimDevice device, uint32_t port)
{
    device.port = port;
    device.addr = uint8_t(port < 1000 ? port : port % 1000);
    device.busno = uint8_t(port < 1000 ? 0 : port / 1000);
    return device;
}

} // namespace

class TestVaraDeviceServer : public QObject
{
    Q_OBJECT

private:
    TestCertificate m_certificate;
    std::unique_ptr<SimDeviceServer> m_server;
    CallbackLog m_log;

    // The ports are read from the running server here, so startServer() must come first and a
    // later restart needs a new session. Nothing is connected yet: a test can still change TLS,
    // keys or names before its first request.
    std::unique_ptr<VARADeviceServer> session()
    {
        std::unique_ptr<VARADeviceServer> s = std::make_unique<VARADeviceServer>(m_log.certificateCallback());
        s->setServerAddress(loopbackInAddr(0));
        s->setPlainPort(m_server->plainPort());
        s->setTlsPort(m_server->tlsPort());
        s->setPin(m_certificate.pin());
        return s;
    }

    // Replaces a server that is already running. A failed QVERIFY2 leaves only this function, so a
    // caller that needs the server has to ask QTest::currentTestFailed() before it goes on.
    void startServer(bool ipv6 = false)
    {
        m_server = std::make_unique<SimDeviceServer>();
        SimServerConfig config;
        config.certFile = m_certificate.certFile();
        config.keyFile = m_certificate.keyFile();
        config.ipv6 = ipv6;
        QString error;
        QVERIFY2(m_server->start(config, &error), qPrintable(error));
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // First: the counter starts with this process.
    void firstInstanceIsOne();
    void versionMatrix_data();
    void versionMatrix();
    void descriptorReadOrder();
    void configurationReRead_data();
    void configurationReRead();
    void shortConfigurationAnswer();
    void abandonedListingTouchesNothing();
    void testClaimResults_data();
    void testClaimResults();
    void staleReplyIsNotTaken();
    void getDeviceInfo_data();
    void getDeviceInfo();
    void portMaskAndChoice_data();
    void portMaskAndChoice();
    void portMaskError();
    void isochronousRule_data();
    void isochronousRule();
    void hostName_data();
    void hostName();
    void portTags();
    void heartbeat();
    void portKeys_data();
    void portKeys();
    void connectWithoutPort_data();
    void connectWithoutPort();
};

void TestVaraDeviceServer::initTestCase()
{
    QVERIFY(m_certificate.create());
}

void TestVaraDeviceServer::init()
{
    m_log.lost = 0;
    m_log.certificateQuestions = 0;
    startServer();
}

// Sessions are local to the test functions and have ended by now, so the server outlives them.
void TestVaraDeviceServer::cleanup()
{
    m_server.reset();
}

// Qt Test runs the slots in the order of their declaration, and the numbers 1 and 2 hold only
// while nothing before this test creates a VARADeviceServer. init() has by then started a
// simulated server only.
void TestVaraDeviceServer::firstInstanceIsOne()
{
    VARADeviceServer first;
    VARADeviceServer second;
    QCOMPARE(first.instanceNumber(), uint32_t(1));
    QCOMPARE(second.instanceNumber(), uint32_t(2));
}

// In listCommand 0 means that no list request is expected, and then keyForm stays empty. keyForm
// is compared with the first three bytes of the list request, and portIds is the number of
// CmdGetPortId requests.
void TestVaraDeviceServer::versionMatrix_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("patch");
    QTest::addColumn<bool>("onlyExtended");
    QTest::addColumn<QList<int>>("versionCommands");
    QTest::addColumn<int>("listCommand");
    QTest::addColumn<QByteArray>("keyForm");
    QTest::addColumn<bool>("portTags");
    QTest::addColumn<int>("portIds");

    const QList<int> plain{CmdGetVersion};
    const int list = CmdGetDeviceDescriptorList;
    const int list2 = CmdGetDeviceDescriptorList2;
    QTest::newRow("major 0: no list") << 0 << 14 << false << plain << 0 << QByteArray() << false << 0;
    QTest::newRow("major 2: port tags, MD5 keys, port ids") << 2 << 90 << false << plain << list << QByteArray("MD5")
                                                            << true << 6;
    QTest::newRow("major 3: SHA-1 keys") << 3 << 0 << false << plain << list << QByteArray("KVx") << true << 6;
    QTest::newRow("major 4: last with port ids") << 4 << 0 << false << plain << list << QByteArray("KVx") << true << 6;
    QTest::newRow("major 5: port from the key") << 5 << 0 << false << plain << list << QByteArray("KVx") << true << 0;
    QTest::newRow("major 7: list with speeds") << 7 << 14 << false << plain << list2 << QByteArray("KVx") << true << 0;
    QTest::newRow("major 8") << 8 << 14 << false << plain << list2 << QByteArray("KVx") << true << 0;
    QTest::newRow("major 9: no list") << 9 << 14 << false << plain << 0 << QByteArray() << false << 0;
    QTest::newRow("major 101: lists as 1") << 101 << 14 << false << plain << list << QByteArray("KVx") << true << 0;
    // The server refuses the plain version request here, so the session has to ask a second time
    // with an extended one; the expected list holds both commands in that order.
    QTest::newRow("status 3 error 3: Ex") << 8 << 14 << true << QList<int>{CmdGetVersion, CmdGetVersionEx} << list2
                                          << QByteArray("KVx") << true << 0;
    QTest::newRow("status 3 error 3, patch above 0xFFF2: Ex2")
        << 8 << 0xFFF3 << true << QList<int>{CmdGetVersion, CmdGetVersionEx2} << list2 << QByteArray("KVx") << true
        << 0;
    // The same patch number as in the row before, but with major 7: the patch number alone must
    // not lead to CmdGetVersionEx2.
    QTest::newRow("status 3 error 3, major 7: Ex")
        << 7 << 0xFFF3 << true << QList<int>{CmdGetVersion, CmdGetVersionEx} << list2 << QByteArray("KVx") << true
        << 0;
}

void TestVaraDeviceServer::versionMatrix()
{
    QFETCH(int, major);
    QFETCH(int, patch);
    QFETCH(bool, onlyExtended);
    QFETCH(QList<int>, versionCommands);
    QFETCH(int, listCommand);
    QFETCH(QByteArray, keyForm);
    QFETCH(bool, portTags);
    QFETCH(int, portIds);

    SimVersion version;
    version.major = uint16_t(major);
    version.patch = uint16_t(patch);
    version.onlyExtended = onlyExtended;
    m_server->setVersion(version);
    // The printer's port has a key: the printer is listed only when the
    // digest in the chosen form is right.
    SimDeviceTable table = SimDeviceTable::builtIn();
    table.ports[2].key = "pr1nter";
    m_server->setTable(table);

    std::unique_ptr<VARADeviceServer> s = session();
    // Has to be set before the refresh, because the list request already carries the key digests.
    s->setPortKey(2, "pr1nter");
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);

    QCOMPARE(commandsSent(*m_server, {CmdGetVersion, CmdGetVersionEx, CmdGetVersionEx2}), versionCommands);
    const QList<int> lists = commandsSent(*m_server, {CmdGetDeviceDescriptorList, CmdGetDeviceDescriptorList2});
    QCOMPARE(lists, listCommand ? QList<int>{listCommand} : QList<int>());
    QCOMPARE(s->majorVersion(), uint16_t(major));
    QCOMPARE(s->patchVersion(), uint16_t(patch));
    QCOMPARE(s->serverName(), onlyExtended ? QByteArray("SIMSRV01") : QByteArray());
    if (listCommand) {
        const std::optional<SimLoggedRequest> request = m_server->requestLog().waitFor(uint32_t(listCommand), 0);
        QVERIFY(request);
        QCOMPARE(request->payload.left(3), keyForm);
        const QString difference = listDifference(*s, table, true);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        const VARADevice *printer = s->deviceList().find(0, PrinterAddr);
        QVERIFY(printer);
        QCOMPARE(printer->flags(), uint8_t(0));
    } else {
        QCOMPARE(s->getDeviceCount(), 0);
    }
    // The request for the port tags may reach the server after the listing has returned, hence up
    // to one second of waiting. The count compared next also catches a second request that has
    // come by then.
    QVERIFY(m_server->requestLog().waitForCount(CmdGetPortTags, portTags ? 1 : 0, 1000));
    QCOMPARE(m_server->requestLog().count(CmdGetPortTags), portTags ? 1 : 0);
    QCOMPARE(m_server->requestLog().count(CmdGetPortId), portIds);
}

void TestVaraDeviceServer::descriptorReadOrder()
{
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);

    QVERIFY(descriptorReads(*m_server, 1, 0).empty()); // the hub
    const std::vector<DescriptorRead> storage = descriptorReads(*m_server, StorageAddr, StorageBusno);
    // Language list, then serial number, manufacturer, product.
    QCOMPARE(readIndexes(storage, 3), (QList<int>{0, 3, 1, 2}));
    // String index 0 is the language list, which is asked for with language 0; the other strings
    // are asked for in the simulated device's language.
    for (const DescriptorRead &read : storage) {
        if (read.type == 3)
            QCOMPARE(read.languageId, uint16_t(read.index == 0 ? 0 : SimDevice::LanguageId));
    }
    // The interface association's name, then the configuration's.
    QCOMPARE(readIndexes(descriptorReads(*m_server, HidAddr, HidBusno), 3), (QList<int>{0, 3, 1, 2, 5, 4}));

    const SimDevice printer = builtInDevice(2);
    std::vector<uint16_t> lengths;
    QList<int> indexes;
    for (const DescriptorRead &read : descriptorReads(*m_server, PrinterAddr, 0)) {
        if (read.type == 2) {
            indexes.append(read.index);
            lengths.push_back(read.length);
        }
    }
    QCOMPARE(indexes, (QList<int>{0, 1, 0, 1}));
    // indexes and lengths grow together, so the comparison above also guarantees the four elements
    // read here. Both 9-byte headers are read before either configuration in full: 0, 1, 0, 1 and
    // not 0, 0, 1, 1.
    QCOMPARE(lengths[0], uint16_t(9));
    QCOMPARE(lengths[1], uint16_t(9));
    QCOMPARE(lengths[2], uint16_t(printer.configurations[0].size()));
    QCOMPARE(lengths[3], uint16_t(printer.configurations[1].size()));
}

void TestVaraDeviceServer::configurationReRead_data()
{
    QTest::addColumn<int>("statedTotal");
    QTest::addColumn<QList<int>>("readLengths");
    QTest::addColumn<int>("interfaces");

    const int actual = int(builtInDevice(1001).configurations[0].size());
    QTest::newRow("total as sent") << actual << QList<int>{9, actual} << 1;
    // With a stated total of 9 nothing follows the configuration descriptor, so a second read
    // would bring nothing new, and the configuration ends up with no interfaces.
    QTest::newRow("total of 9 is not read again") << 9 << QList<int>{9} << 0;
    QTest::newRow("total beyond the reply buffer") << 20000 << QList<int>{9, 8155} << 1;
    // 18 bytes are the 9-byte configuration and the 9-byte interface descriptor: the interface is
    // found, and what follows it is not asked for.
    QTest::newRow("total shorter than the data") << 18 << QList<int>{9, 18} << 1;
}

void TestVaraDeviceServer::configurationReRead()
{
    QFETCH(int, statedTotal);
    QFETCH(QList<int>, readLengths);
    QFETCH(int, interfaces);

    SimDevice odd = onPort(builtInDevice(1001), 4);
    // Offset 2 of a configuration descriptor is its total length, low byte first. Only the stated
    // number changes; the bytes the simulated device holds stay the same size.
    putU16Le(odd.configurations[0].data(), 2, uint16_t(statedTotal));
    SimDeviceTable table;
    table.devices = {odd, onPort(builtInDevice(1001), 5)};
    m_server->setTable(table);

    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QList<int> lengths;
    for (const DescriptorRead &read : descriptorReads(*m_server, 4, 0)) {
        if (read.type == 2)
            lengths.append(read.length);
    }
    QCOMPARE(lengths, readLengths);
    QCOMPARE(s->getDeviceCount(), 2);
    const VARADevice *device = s->deviceList().find(0, 4);
    QVERIFY(device);
    QCOMPARE(device->configurations().size(), size_t(1));
    QCOMPARE(int(device->configurations()[0].interfaces.size()), interfaces);
    // The other device is listed in full.
    const VARADevice *other = s->deviceList().find(0, 5);
    QVERIFY(other);
    QCOMPARE(other->configurations()[0].interfaces.size(), size_t(1));
    QCOMPARE(other->configurations()[0].interfaces[0].endpoints.size(), size_t(2));
}

// Two bytes of a configuration are a failed read: the device is dropped and
// nothing past the answer is read.
void TestVaraDeviceServer::shortConfigurationAnswer()
{
    SimDevice cut = onPort(builtInDevice(1001), 4);
    // Only the length byte 9 and the type byte 2 are sent; the total length at offset 2 is already
    // beyond the answer.
    cut.configurations[0] = QByteArray::fromHex("0902");
    SimDeviceTable table;
    table.devices = {cut, onPort(builtInDevice(1001), 5)};
    m_server->setTable(table);

    std::unique_ptr<VARADeviceServer> s = session();
    // One unreadable device does not make the listing fail.
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QCOMPARE(s->getDeviceCount(), 1);
    QVERIFY(!s->deviceList().find(0, 4));
    QVERIFY(s->deviceList().find(0, 5));
}

void TestVaraDeviceServer::abandonedListingTouchesNothing()
{
    SimDeviceTable table;
    table.devices = {builtInDevice(1001)};
    m_server->setTable(table);
    SimAnswerOptions slow;
    // Delays only the descriptor reads, which travel as submitted URBs; the device list itself is
    // not held back.
    slow.matchCommand = CmdSubmitUrb;
    slow.delayMs = 300;
    m_server->setAnswerOptions(slow);

    std::unique_ptr<VARADeviceServer> s = session();
    // 100 ms run out before the first read is answered after 300 ms, so this listing is given up
    // with requests still open. The same session is then used again right away.
    QCOMPARE(s->refreshDeviceList(100), ResultNoAnswer);
    // The first listing's descriptor answers arrive during the second one.
    m_server->setAnswerOptions(SimAnswerOptions());
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QString difference = listDifference(*s, table, true);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // Gives the answers of the abandoned listing more time to come in; the list must still match
    // afterwards, not only at the moment the second listing ended.
    QTest::qSleep(300);
    difference = listDifference(*s, table, true);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestVaraDeviceServer::testClaimResults_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("setup");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<uint32_t>("encrypted");
    QTest::addColumn<uint32_t>("compressed");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<int>("command");

    QTest::newRow("free") << 7 << int(Free) << ResultSuccess << 0u << 0u << QString() << int(CmdTestClaimDevice2);
    QTest::newRow("in use, IPv4 owner") << 7 << int(OwnerV4) << ResultDeviceInUse << 0u << 0u
                                        << QStringLiteral("127.0.0.1") << int(CmdTestClaimDevice2);
    QTest::newRow("in use, IPv6 owner") << 7 << int(OwnerV6) << ResultDeviceInUse << 0u << 0u << QStringLiteral("::1")
                                        << int(CmdTestClaimDevice2);
    QTest::newRow("encrypted device") << 7 << int(EncryptedDevice) << ResultSuccess << 1u << 0u << QString()
                                      << int(CmdTestClaimDevice2);
    QTest::newRow("encrypted connection") << 7 << int(EncryptedConnection) << ResultSuccess << 1u << 0u << QString()
                                          << int(CmdTestClaimDevice2);
    QTest::newRow("compressed device") << 7 << int(CompressedDevice) << ResultSuccess << 0u << 1u << QString()
                                       << int(CmdTestClaimDevice2);
    QTest::newRow("server error 5") << 7 << int(ServerError) << protocolErrorResult(5) << 0u << 0u << QString()
                                    << int(CmdTestClaimDevice2);
    QTest::newRow("device not listed") << 7 << int(Unlisted) << ResultDeviceNotFound << 0u << 0u << QString()
                                       << int(CmdTestClaimDevice2);
    QTest::newRow("major 3 asks the old way") << 3 << int(Free) << ResultSuccess << 0u << 0u << QString()
                                              << int(CmdTestClaimDevice);
    QTest::newRow("major 104 asks the new way") << 104 << int(Free) << ResultSuccess << 0u << 0u << QString()
                                                << int(CmdTestClaimDevice2);
}

void TestVaraDeviceServer::testClaimResults()
{
    QFETCH(int, major);
    QFETCH(int, setup);
    QFETCH(ServiceResult, result);
    QFETCH(uint32_t, encrypted);
    QFETCH(uint32_t, compressed);
    QFETCH(QString, owner);
    QFETCH(int, command);

    if (setup == OwnerV6) {
        startServer(true);
        if (QTest::currentTestFailed())
            return;
    }
    SimVersion version;
    version.major = uint16_t(major);
    m_server->setVersion(version);
    SimDeviceTable table = SimDeviceTable::builtIn();
    for (SimDevice &device : table.devices) {
        if (device.port == 1001) {
            device.encrypted = setup == EncryptedDevice;
            device.compressed = setup == CompressedDevice;
        }
    }
    m_server->setTable(table);
    Claimer claimer;
    if (setup == OwnerV4 || setup == OwnerV6) {
        const QHostAddress address(setup == OwnerV4 ? QHostAddress::LocalHost : QHostAddress::LocalHostIPv6);
        QVERIFY(claimer.claim(address, m_server->plainPort(), StorageAddr, StorageBusno, "alice"));
    }

    std::unique_ptr<VARADeviceServer> s = session();
    // Has to come before the listing, which opens the connection. Over TLS the device counts as
    // encrypted although its own setting is off.
    s->setTls(setup == EncryptedConnection);
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    if (setup == ServerError) {
        // Gone at the server since the listing: it answers No Such Device.
        table.devices.removeIf([](const SimDevice &device) { return device.port == 1001; });
        m_server->setTable(table);
    }
    // No listed device has address 77. The request still goes out, as the count of 1 below shows,
    // and there is no device record to look at afterwards.
    const uint8_t addr = setup == Unlisted ? 77 : StorageAddr;
    QCOMPARE(s->testClaimDevice(addr, StorageBusno, AnswerTimeoutMs), result);
    QCOMPARE(m_server->requestLog().count(uint32_t(command)), 1);
    if (setup == Unlisted)
        return;

    const VARADevice *device = s->deviceList().find(StorageBusno, StorageAddr);
    QVERIFY(device);
    // Only an answer without error says the device is free.
    QCOMPARE(device->inUse(), result == ResultSuccess ? 0u : 1u);
    QCOMPARE(device->encrypted(), encrypted);
    QCOMPARE(device->compressed(), compressed);
    // A result above 200 carries the server's error number as the part over 200: 205 would give
    // claim error 5.
    QCOMPARE(device->claimError(), result > 200 ? int32_t(result - 200) : 0);
    if (owner.isEmpty()) {
        QCOMPARE(device->ownerUserName(), QByteArray());
    } else {
        QCOMPARE(varaAddressText(device->ownerAddress()), owner);
        QCOMPARE(device->ownerUserName(), QByteArray("alice"));
    }
}

void TestVaraDeviceServer::staleReplyIsNotTaken()
{
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    // Nobody waits for this answer; its signal must not end the next wait.
    (void)s->sendTestClaimDevice(PrinterAddr, 0);
    QVERIFY(m_server->requestLog().waitFor(CmdTestClaimDevice2, 2000));
    // Time for the answer to arrive and leave its signal set before the next claim test begins.
    QTest::qSleep(100);

    SimAnswerOptions slow;
    slow.matchCommand = CmdTestClaimDevice2;
    slow.delayMs = 300;
    m_server->setAnswerOptions(slow);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(s->testClaimDevice(StorageAddr, StorageBusno, AnswerTimeoutMs), ResultSuccess);
    // Had the old signal been taken, the call would have returned almost at once instead of after
    // the 300 ms delay. The limit of 250 leaves some room for timer inaccuracy.
    QVERIFY(timer.elapsed() >= 250);
}

// -1 in the last two columns means that the field does not apply: no single interface was chosen,
// or the device has no interface association.
void TestVaraDeviceServer::getDeviceInfo_data()
{
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<uint16_t>("productId");
    QTest::addColumn<bool>("printerVariant");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<int>("deviceClass");
    QTest::addColumn<int>("numInterfaces");
    QTest::addColumn<int>("interfaceNumber");
    QTest::addColumn<int>("iadFirstInterface");

    // Class 0 and no single function: the first interface of the last
    // configuration (the unidirectional printer) names it.
    QTest::newRow("printer as a whole") << 2u << uint16_t(0x0400) << false << ResultSuccess << 7 << 2 << -1 << -1;
    // With the printer variant only the printer interface is described, so there is one interface,
    // and its number is 1 rather than -1.
    QTest::newRow("printer interface alone") << 2u << uint16_t(0x0400) << true << ResultSuccess << 7 << 1 << 1 << -1;
    QTest::newRow("printer variant of a non-printer") << 1001u << uint16_t(0x0200) << true << ResultSuccess << 8 << 1
                                                      << -1 << -1;
    QTest::newRow("composite with an association") << 1002u << uint16_t(0x0300) << false << ResultSuccess << 0 << 2
                                                   << -1 << 0;
    // 0x0200 is the product on port 1001, not on port 2; port and ids must match together. The
    // zeros are not compared, because the test ends after the result.
    QTest::newRow("wrong product on the port") << 2u << uint16_t(0x0200) << false << ResultDeviceNotFound << 0 << 0 << 0
                                               << 0;
}

void TestVaraDeviceServer::getDeviceInfo()
{
    QFETCH(uint32_t, port);
    QFETCH(uint16_t, productId);
    QFETCH(bool, printerVariant);
    QFETCH(ServiceResult, result);
    QFETCH(int, deviceClass);
    QFETCH(int, numInterfaces);
    QFETCH(int, interfaceNumber);
    QFETCH(int, iadFirstInterface);

    std::unique_ptr<VARADeviceServer> s = session();
    DEVICE_INFO info;
    info.portNumber = port;
    info.idVendor = builtInDevice(port).vendorId();
    info.idProduct = productId;
    // Port, vendor and product go in as the search key and the rest of info comes back filled. No
    // listing was made before, so the call has to get one itself and is given the listing's time
    // limit.
    QCOMPARE(s->getDeviceInfo(info, ListTimeoutMs, printerVariant), result);
    if (result != ResultSuccess)
        return;
    const SimDevice expected = builtInDevice(port);
    const UsbDeviceDescriptor fields = expected.descriptorFields();
    QCOMPARE(int(info.deviceClass), deviceClass);
    QCOMPARE(int(info.numInterfaces), numInterfaces);
    QCOMPARE(int(info.interfaceNumber), interfaceNumber);
    QCOMPARE(int(info.iadFirstInterface), iadFirstInterface);
    QCOMPARE(info.addr, expected.addr);
    QCOMPARE(info.busno, expected.busno);
    QCOMPARE(info.bcdDevice, fields.bcdDevice);
    QCOMPARE(info.bcdUSB, fields.bcdUSB);
    QCOMPARE(info.bNumConfigurations, fields.bNumConfigurations);
    QCOMPARE(info.bMaxPacketSize0, fields.bMaxPacketSize0);
    QCOMPARE(info.speed, expected.speed);
    QCOMPARE(info.serverVersion, uint16_t(7));
}

void TestVaraDeviceServer::portMaskAndChoice_data()
{
    QTest::addColumn<uint32_t>("mask");
    QTest::addColumn<int>("port");

    QTest::newRow("no mask: first port") << 0u << 1;
    // Bit 0 of the mask stands for port 1 and bit 1 for port 2, so mask 1 leaves port 2 and mask 3
    // leaves neither. Port 0 stands for no free device.
    QTest::newRow("port 1 masked: the next") << 1u << 2;
    QTest::newRow("both masked: a hub port never counts") << 3u << 0;
}

void TestVaraDeviceServer::portMaskAndChoice()
{
    QFETCH(uint32_t, mask);
    QFETCH(int, port);

    const SimDevice storage = builtInDevice(1001);
    SimDeviceTable table;
    // Listed in falling order, so that taking the first entry would give 3001: the choice must go
    // by port number. The device on 3001 sits behind a hub and is not chosen even with ports 1 and
    // 2 masked.
    table.devices = {onPort(storage, 3001), onPort(storage, 2), onPort(storage, 1)};
    table.portMask = mask;
    m_server->setTable(table);

    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QCOMPARE(s->requestPortMask(AnswerTimeoutMs), ResultSuccess);
    QCOMPARE(s->portMask(), mask);
    const VARADevice *device = s->findFirstFreeDevice(storage.vendorId(), storage.productId());
    QCOMPARE(device ? int(device->portNumber()) : 0, port);
    QVERIFY(!s->findFirstFreeDevice(storage.vendorId(), 0x9999));
}

void TestVaraDeviceServer::portMaskError()
{
    SimAnswerOptions options;
    options.matchCommand = CmdGetPortMask;
    options.failStatus = VaraStatusInternalError;
    options.failError = 6;
    m_server->setAnswerOptions(options);

    std::unique_ptr<VARADeviceServer> s = session();
    // No connect() before it: the request opens the connection itself, and the server's error 6
    // comes back as a result and not as a timeout.
    QCOMPARE(s->requestPortMask(AnswerTimeoutMs), protocolErrorResult(6));
}

void TestVaraDeviceServer::isochronousRule_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<bool>("hasIsochronous");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("audio port") << 7 << 3u << true << false;
    // No built-in device has number 3005; 3005 / 1000 = 3 leads to the port with the audio device,
    // and the rule holds for that whole port.
    QTest::newRow("a number behind port 3") << 7 << 3005u << true << false;
    QTest::newRow("printer port") << 7 << 2u << false << true;
    QTest::newRow("major above 100 allows it") << 101 << 3u << true << true;
}

void TestVaraDeviceServer::isochronousRule()
{
    QFETCH(int, major);
    QFETCH(uint32_t, port);
    QFETCH(bool, hasIsochronous);
    QFETCH(bool, allowed);

    SimVersion version;
    version.major = uint16_t(major);
    m_server->setVersion(version);
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QCOMPARE(s->portHasIsochronousDevice(port), hasIsochronous);
    QCOMPARE(s->isIsochronousAllowed(port), allowed);
}

void TestVaraDeviceServer::hostName_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("kept");

    QTest::newRow("short name") << QByteArray("lab-7") << QByteArray("lab-7");
    QTest::newRow("cut to 63 bytes") << QByteArray(70, 'h') << QByteArray(63, 'h');
    QTest::newRow("empty name") << QByteArray() << QByteArray();
}

void TestVaraDeviceServer::hostName()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, kept);

    SimDeviceTable table = SimDeviceTable::builtIn();
    table.hostName = served;
    m_server->setTable(table);
    std::unique_ptr<VARADeviceServer> s = session();
    // A value from before, so that the row with an empty name shows that the answer replaces it
    // and is not ignored.
    s->setHostName("earlier");
    QCOMPARE(s->connect(), ResultSuccess);
    s->sendGetHostName();
    // waitForEvent() gives 0 when the event was signalled in time and another value when the time
    // ran out.
    QCOMPARE(waitForEvent(s->getHostNameEvent(), AnswerTimeoutMs), 0);
    QCOMPARE(s->hostName(), kept);
}

void TestVaraDeviceServer::portTags()
{
    std::unique_ptr<VARADeviceServer> s = session();
    s->setPortDescription(5, "set before");
    s->setPortName(6, QByteArray(600, 'x'));
    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    QVERIFY(m_server->requestLog().waitFor(CmdGetPortTags, 1000));
    // The tags can come in after the listing has returned, so the first name is polled for. The
    // rest are compared directly, since one request brings them together.
    QTRY_COMPARE(s->getPortName(1), QStringLiteral("Hub"));
    QCOMPARE(s->getPortName(2), QStringLiteral("Printer"));
    QCOMPARE(s->getPortDescription(2), QStringLiteral("Office printer, second floor"));
    QCOMPARE(s->getPortName(3), QStringLiteral("Audio"));
    QCOMPARE(s->getPortDescription(3), QString());
    // The answer must not wipe a description set locally for port 5.
    QCOMPARE(s->getPortDescription(5), QStringLiteral("set before"));
    QCOMPARE(s->getPortName(6), QString());
    // Ports run from 1 to 20; a number on either side gives empty text.
    QCOMPARE(s->getPortName(0), QString());
    QCOMPARE(s->getPortName(21), QString());
}

void TestVaraDeviceServer::heartbeat()
{
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);
    s->setHeartbeatCounter(7);
    s->sendHeartbeat();
    QTRY_COMPARE_WITH_TIMEOUT(s->acknowledgedHeartbeatCounter(), uint32_t(7), 2000);
    // The counter travels as four bytes, high byte first. The explicit length 4 is needed because
    // the text begins with a zero byte and would otherwise count as empty.
    QCOMPARE(m_server->requestLog().waitFor(CmdHeartbeat, 0)->payload, QByteArray("\0\0\0\x07", 4));
}

void TestVaraDeviceServer::portKeys_data()
{
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<QList<int>>("keyed");

    QList<int> all;
    for (int n = 1; n <= 20; ++n)
        all.append(n);
    QTest::newRow("port 3") << 3u << QList<int>{3};
    QTest::newRow("0: every port") << 0u << all;
    QTest::newRow("3007: port 3") << 3007u << QList<int>{3};
    // Numbers from 1000 on are divided by 1000 first: 20999 gives the last port, 20, while 21000
    // gives 21 and is ignored. 999 is not divided and is itself beyond 20.
    QTest::newRow("20999: port 20") << 20999u << QList<int>{20};
    QTest::newRow("21: ignored") << 21u << QList<int>();
    QTest::newRow("21000: ignored") << 21000u << QList<int>();
    QTest::newRow("999: ignored") << 999u << QList<int>();
}

void TestVaraDeviceServer::portKeys()
{
    QFETCH(uint32_t, port);
    QFETCH(QList<int>, keyed);

    VARADeviceServer s;
    s.setPortKey(port, "key");
    for (uint32_t n = 1; n <= 20; ++n)
        QCOMPARE(s.getPortKey(n), keyed.contains(int(n)) ? QByteArray("key") : QByteArray());
    // A device behind a hub uses its port's key.
    QCOMPARE(s.getPortKey(2999), s.getPortKey(2));
    // 0 means every port only when a key is set; asking for the key of port 0 gives nothing, even
    // after such a call.
    QCOMPARE(s.getPortKey(0), QByteArray());
}

void TestVaraDeviceServer::connectWithoutPort_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<ServiceResult>("result");

    QTest::newRow("TLS port 0") << true << ResultNoTlsConnection;
    QTest::newRow("plain port 0") << false << ResultNoConnection;
}

void TestVaraDeviceServer::connectWithoutPort()
{
    QFETCH(bool, tls);
    QFETCH(ServiceResult, result);

    std::unique_ptr<VARADeviceServer> s = session();
    s->setTls(tls);
    // Both ports are cleared, so that a TLS session has no plain port to fall back on; session()
    // has filled in the live ones.
    s->setTlsPort(0);
    s->setPlainPort(0);
    QCOMPARE(s->connect(), result);
    QVERIFY(!s->connection());
    QCOMPARE(m_server->connectionIds().size(), 0);
    // Without a connection nothing can be sent: waits end without answer.
    QCOMPARE(s->testClaimDevice(1, 0, 50), result);
    s->sendGetHostName();
    QVERIFY(waitForEvent(s->getHostNameEvent(), 50) != 0);
}

QTEST_GUILESS_MAIN(TestVaraDeviceServer)
#include "tst_varadeviceserver.moc"
