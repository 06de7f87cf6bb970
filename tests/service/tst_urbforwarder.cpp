// Driver requests on their whole road: the driver stand-in raises them, a
// small bridge hands them to a session's forwarder, the simulated device
// server answers, and the completion goes back through the driver link.
// Also the forwarder's claim count and transfer counters.

#include <service/src/serviceclient/urbforwarder.h>

#include <tests/core/protocol/sessionpeers.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/vhci/simvhci.h>

#include <core/driver/varadriver.h>
#include <core/driver/varanodetransport.h>
#include <core/protocol/varaclient.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/protocol/varaversioncodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

// addColumn() and QFETCH carry values in QVariant, which needs both types declared as metatypes.
Q_DECLARE_METATYPE(SimAnswerOptions)
Q_DECLARE_METATYPE(VaraUrbRecord)

namespace {

// The built-in table's bulk echo device (bulk 0x01 OUT, 0x81 IN) on port 4,
// and its audio device with isochronous IN 0x82.
constexpr uint8_t EchoBusno = 0;
constexpr uint8_t EchoAddr = 4;
constexpr uint8_t AudioBusno = 0;
constexpr uint8_t AudioAddr = 3;
// The mass-storage device behind the hub.
constexpr uint8_t StorageAddr = 1;
constexpr uint8_t StorageBusno = 1;
// Upper bound in milliseconds for one wait. The waits return as soon as their condition holds, so
// a large value slows only failing runs.
constexpr int WaitMs = 5000;

// What the service's bridge does, reduced to the forwarding: size the
// completion, hand both to the session, complete at once when nothing went;
// as the forwarders' host it writes their completions and plug-outs.
struct Bridge : UrbForwarderHost {
    VARADriver driver;
    // Declared after driver and therefore destroyed before it, so the forwarder's host still has a
    // driver to write to while the session goes down.
    std::unique_ptr<VARADeviceServer> session;

    // Guards requests, which onUrb() fills from the driver's callback while the test functions
    // read it.
    std::mutex mutex;
    QList<QByteArray> requests;

    // The driver's callbacks are plain functions without a context argument, so they find their
    // bridge here. It has to be set before the driver opens and stay set until it is closed, as
    // onUrb() uses it without a null check.
    static Bridge *instance;

    // Takes one driver request to the session. Either the session accepts it and the completion
    // comes later through writeCompletion(), or the completion is written here, so a request is
    // not answered twice. A request for which no completion can be sized gets no answer at all.
    static void onUrb(QByteArray request)
    {
        Bridge *bridge = instance;
        {
            const std::lock_guard<std::mutex> guard(bridge->mutex);
            // Stored before the hand-over, so a test that has seen the completion finds its
            // request through lastRequest().
            bridge->requests.append(request);
        }
        QByteArray reply;
        if (VaraSetUrb::createCompletion(request, reply) != ResultSuccess)
            return;
        const uint8_t kind = VaraGetUrb::kind(request);
        // 1 means the session has taken the request and will see to its completion; writing one
        // here as well would answer it twice.
        if (bridge->session->processURB(request, reply) == 1)
            return;
        // An unlink that was not forwarded already has its result in the reply: processURB() sets
        // status and error to 0 when the URB is no longer pending, as unlinkNotPending() checks.
        // The other kinds come back untouched and need an error filled in.
        if (kind != VaraKindUnlinkUrb) {
            VaraSetUrb::setStatus(reply, VaraStatusSystemError);
            VaraSetUrb::setError(reply, 71);
        }
        (void)bridge->driver.writeUrb(reply);
    }

    static void onState() {}

    bool writeCompletion(const QByteArray &completion) override { return driver.writeUrb(completion); }
    // The parameter hides the static member of the same name; here instance is the session's
    // number, not the bridge.
    bool plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance) override
    {
        return driver.plugoutByServer(addr, busno, instance);
    }
    // These notices need no action here: the tests read the session's own state, such as
    // claimCount() and isConnected().
    void deviceRemoved(uint8_t, uint8_t, const InAddr &) override {}
    void connectionLost(const InAddr &) override {}
    void ownerOusted(uint8_t, uint8_t, const InAddr &) override {}
    void ownerOustedEx(const varaOusted &, const InAddr &) override {}

    // A session for the server on 127.0.0.1:port that forwards through this bridge.
    std::unique_ptr<VARADeviceServer> forwardingSession(uint16_t port)
    {
        // The session is returned unconnected. initTestCase() connects it, release() goes straight
        // to refreshDeviceList(), and refused() uses it as it is for its row without a connection.
        // The bridge is passed as host and must outlive the session.
        auto forwarding = std::make_unique<VARADeviceServer>();
        forwarding->setServerAddress(loopbackInAddr(port));
        forwarding->setPlainPort(port);
        forwarding->setForwarding(std::make_unique<UrbForwarder>(*forwarding, *this));
        return forwarding;
    }

    QByteArray lastRequest()
    {
        // The returned array is a copy taken under the lock, so it stays valid while further
        // requests arrive. It is empty if none has come yet.
        const std::lock_guard<std::mutex> guard(mutex);
        return requests.isEmpty() ? QByteArray() : requests.last();
    }
    int requestCount()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return int(requests.size());
    }
};

Bridge *Bridge::instance = nullptr;

DEVICE_INFO deviceInfo(uint8_t busno, uint8_t addr)
{
    // Both plugged devices get the same record apart from busno and addr. The owner name reappears
    // in the claim payload that enumeration() checks, so the two have to change together.
    DEVICE_INFO info;
    info.server.address = {127, 0, 0, 1};
    info.idVendor = 0x1234;
    info.idProduct = 0x5678;
    info.busno = busno;
    info.addr = addr;
    info.portNumber = 1;
    info.bcdUSB = 0x0200;
    info.speed = 3;
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("tester@host");
    return info;
}

// A driver request as the driver builds it, for the checks on processURB
// alone; the payload of kinds other than 1 starts with the device key.
QByteArray driverRequest(uint8_t kind, const QByteArray &payload, uint32_t instance, uint32_t urbId = 0)
{
    VaraGetUrbHead head;
    // Differs by kind, for example 0x7006 for kind 6. The head names the echo device in every
    // request built here.
    head.noticeNumber = 0x7000 + kind;
    head.busno = EchoBusno;
    head.addr = EchoAddr;
    head.instance = instance;
    head.urbId = urbId;
    head.kind = kind;
    return VaraGetUrb::encode(head, payload);
}

QByteArray keyed(const QByteArray &extra)
{
    // The address comes before the bus number, the reverse of the parameter order used by most
    // helpers here. For the echo device keyed("x") gives the bytes 04 00 78.
    QByteArray payload;
    payload.append(char(EchoAddr));
    payload.append(char(EchoBusno));
    return payload + extra;
}

QByteArray u32Le(uint32_t value)
{
    // Lowest byte first: 0x7007 becomes 07 70 00 00. The driver side names the URB to unlink in
    // this order, while the wire uses big-endian.
    QByteArray bytes(4, '\0');
    putU32Le(bytes.data(), 0, value);
    return bytes;
}

// Finds the newest entry for a command by walking a copy of the log backwards. The log spans the
// whole run, so older entries of the same command are usual; callers first wait for the count to
// rise, or they could get the entry of an earlier test.
std::optional<SimLoggedRequest> lastLogged(SimRequestLog &log, uint32_t command)
{
    const QList<SimLoggedRequest> entries = log.entries();
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->command == command)
            return *it;
    }
    return std::nullopt;
}

// Builds the expected answer from the server's own configuration, so the version rows of
// otherKinds() follow it when it changes.
VaraVersion serverVersion(SimDeviceServer &server)
{
    const SimVersion configured = server.state().version();
    VaraVersion version;
    version.major = configured.major;
    version.minor = configured.minor;
    version.patch = configured.patch;
    version.build = configured.build;
    version.serverName = configured.serverName;
    return version;
}

// What a completion must echo of the request the stand-in raised.
void checkCompletionHead(const QByteArray &reply, uint8_t kind, uint32_t instance, uint32_t urbId)
{
    // The next two checks demand exactly the base size, so this suits only kinds whose answer fits
    // the fixed record, not transfers with added data room. A failing QCOMPARE leaves just this
    // helper: the test is marked as failed, but its caller carries on.
    QCOMPARE(VaraSetUrb::size(reply), uint32_t(reply.size()));
    QCOMPARE(uint32_t(reply.size()), VaraSetUrb::RecordSizeBase);
    QCOMPARE(VaraSetUrb::kind(reply), kind);
    QCOMPARE(VaraSetUrb::busno(reply), EchoBusno);
    QCOMPARE(VaraSetUrb::addr(reply), EchoAddr);
    QCOMPARE(VaraSetUrb::instance(reply), instance);
    QCOMPARE(VaraSetUrb::urbId(reply), urbId);
}

uint32_t bytesSent(VARADeviceServer &session)
{
    // Callers compare differences of this value. The counter restarts at 1,000,000,000, as
    // transferCounter() shows, and the few megabytes moved by these tests stay far below that, so
    // a plain subtraction is enough.
    return UrbForwarder::of(session)->transferCounters().sent.bytes;
}

uint32_t bytesReceived(VARADeviceServer &session)
{
    return UrbForwarder::of(session)->transferCounters().received.bytes;
}

// The standard USB GET_DESCRIPTOR request for the device descriptor: request 6, type 1 in the high
// byte of wValue, 18 bytes long. A control IN sends only its setup bytes, hence length, while
// maxLength is the room for the answer. The device address is not set, as transfer() is told the
// device by its number.
VaraUrbRecord deviceDescriptorRead()
{
    VaraUrbRecord control;
    control.transferType = VaraUrbCodec::TransferControl;
    control.endpoint = VaraUrbCodec::EndpointIn;
    control.maxLength = 18;
    control.length = uint32_t(VaraUrbCodec::SetupSize);
    control.bmRequestType = 0x80;
    control.bRequest = 6;
    control.wValue = 0x0100;
    control.wLength = 18;
    return control;
}

} // namespace

class TestUrbForwarder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void enumeration();
    void urbTransfer_data();
    void urbTransfer();
    void answerShapes_data();
    void answerShapes();
    void otherKinds_data();
    void otherKinds();
    void unlinkPending();
    void unlinkNotPending_data();
    void unlinkNotPending();
    void refused_data();
    void refused();
    void release_data();
    void release();
    void transferCounter_data();
    void transferCounter();

private:
    SimDeviceServer m_server;
    QTemporaryDir m_dir;
    SimVhci m_vhci;
    Bridge m_bridge;
    int m_echo = 0;
    int m_audio = 0;
};

void TestUrbForwarder::initTestCase()
{
    m_server.setTable(SimDeviceTable::builtIn());
    QString error;
    QVERIFY2(m_server.start(SimServerConfig(), &error), qPrintable(error));
    QVERIFY(m_dir.isValid());
    const QString socketPath = m_dir.filePath(QStringLiteral("vhci.sock"));
    QVERIFY2(m_vhci.start(socketPath, &error), qPrintable(error));
    qputenv(VaraNodeTransport::SocketVariable, socketPath.toLocal8Bit());

    m_bridge.session = m_bridge.forwardingSession(m_server.plainPort());
    QCOMPARE(m_bridge.session->connect(), ResultSuccess);
    // Requests may arrive once the driver is open, and onUrb() needs both this pointer and a
    // connected session by then.
    Bridge::instance = &m_bridge;
    m_bridge.driver.init(&Bridge::onUrb, &Bridge::onState);
    QVERIFY(m_bridge.driver.open());
    QVERIFY(m_vhci.waitForLink(true, WaitMs));

    // Ties the plugged devices to this session; requests and completions carry the same number.
    const uint32_t instance = m_bridge.session->instanceNumber();
    // The echo device goes first and the audio device last, which decides whose claim
    // enumeration() finds as the newest.
    for (const auto &[busno, addr, number] :
         {std::make_tuple(EchoBusno, EchoAddr, &m_echo), std::make_tuple(AudioBusno, AudioAddr, &m_audio)}) {
        QCOMPARE(m_bridge.driver.plugin(deviceInfo(busno, addr), instance), ResultSuccess);
        *number = m_vhci.waitForDevice(busno, addr, instance, WaitMs);
        QVERIFY(*number != 0);
        // A device becomes active only after its claim and SetConfiguration were answered, and
        // these already travel through the bridge, the session and the server.
        QVERIFY2(m_vhci.waitForState(*number, VaraStateActivated, WaitMs), qPrintable(m_vhci.device(*number)->problem));
    }
}

void TestUrbForwarder::cleanupTestCase()
{
    (void)m_bridge.driver.close();
    m_bridge.session.reset();
    Bridge::instance = nullptr;
    m_vhci.stop();
    m_server.stop();
}

// The stand-in's enumeration sends a claim (kind 9) and SetConfiguration
// (kind 10); both arrive keyed and unflagged, and every completion passed
// the stand-in's checks or the devices would not be active.
void TestUrbForwarder::enumeration()
{
    const std::optional<SimLoggedRequest> claim = lastLogged(m_server.requestLog(), CmdClaimDevice);
    QVERIFY(claim);
    QCOMPARE(claim->flags, 0u);
    // Address 3 on bus 0, the audio device, since it was plugged last. The owner name follows this
    // key.
    QCOMPARE(claim->payload.left(2), QByteArray::fromHex("0300"));
    QVERIFY(claim->payload.mid(2).startsWith("tester@host"));

    const std::optional<SimLoggedRequest> configuration = lastLogged(m_server.requestLog(), CmdSetConfiguration);
    QVERIFY(configuration);
    QCOMPARE(configuration->flags, 0u);
    // Two bytes of device key and one byte for the configuration.
    QCOMPARE(configuration->payload.size(), 3);
    QCOMPARE(configuration->payload.left(2), QByteArray::fromHex("0300"));

    // Covers everything since the start of the run, both devices' enumeration included.
    QCOMPARE(m_vhci.counters().badCompletions, uint64_t(0));
}

void TestUrbForwarder::urbTransfer_data()
{
    QTest::addColumn<bool>("audio");
    QTest::addColumn<VaraUrbRecord>("urb");
    QTest::addColumn<uint32_t>("packets");
    QTest::addColumn<uint32_t>("completionSize");
    QTest::addColumn<QByteArray>("data");

    // The completion is the 164-byte base record plus the room the request asks for, here 164 + 18
    // = 182 bytes. The expected data comes from the device table, not from a copy in the test.
    QTest::newRow("control IN") << false << deviceDescriptorRead() << 0u << 164u + 18u
                                << m_server.table().find(EchoAddr, EchoBusno)->deviceDescriptor;

    // 203 bytes, well short of the 512 the IN row offers. That row so also covers a short answer:
    // the data length is 203, yet the record keeps its full 676 bytes.
    const QByteArray pattern = QByteArray(200, 'x') + "end";
    VaraUrbRecord bulkOut;
    bulkOut.transferType = VaraUrbCodec::TransferBulk;
    bulkOut.endpoint = 0x01;
    bulkOut.length = uint32_t(pattern.size());
    bulkOut.data = pattern;
    QTest::newRow("bulk OUT") << false << bulkOut << 0u << 164u << QByteArray();

    // Takes back what the OUT row left on the device.
    VaraUrbRecord bulkIn;
    // Depends on the OUT row before it. With nothing on the device the server holds a bulk IN
    // back, as unlinkPending() uses, and the wait would run out.
    bulkIn.transferType = VaraUrbCodec::TransferBulk;
    bulkIn.endpoint = 0x81;
    bulkIn.maxLength = 512;
    QTest::newRow("bulk IN") << false << bulkIn << 0u << 164u + 512u << pattern;

    VaraUrbRecord iso;
    iso.transferType = VaraUrbCodec::TransferIsochronous;
    iso.endpoint = 0x82;
    // Eight packets of 96 bytes, 768 in all. Each packet also has a 16-byte descriptor in the
    // completion, which adds 128 and gives 164 + 768 + 128 = 1060 bytes.
    iso.maxLength = 8 * 96;
    QTest::newRow("isochronous IN") << true << iso << 8u << 164u + 768u + 128u << QByteArray();
}

void TestUrbForwarder::urbTransfer()
{
    QFETCH(bool, audio);
    QFETCH(VaraUrbRecord, urb);
    QFETCH(uint32_t, packets);
    QFETCH(uint32_t, completionSize);
    QFETCH(QByteArray, data);

    VARADeviceServer &session = *m_bridge.session;
    // Taken before the transfer, as the session's counters and the server's log carry on from
    // earlier tests.
    const uint32_t sentBefore = bytesSent(session);
    const uint32_t receivedBefore = bytesReceived(session);
    const int submits = m_server.requestLog().count(CmdSubmitUrb);

    const SimVhciOutcome outcome = m_vhci.transfer(audio ? m_audio : m_echo, urb, packets, WaitMs);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    QCOMPARE(uint32_t(outcome.reply.size()), completionSize);
    QCOMPARE(VaraSetUrb::status(outcome.reply), 0);
    QCOMPARE(VaraSetUrb::error(outcome.reply), 0);
    QCOMPARE(VaraSetUrb::isoPacketCount(outcome.reply), packets);
    const uint32_t dataLength = VaraSetUrb::dataLength(outcome.reply);
    if (packets == 0) {
        // Cut to the reported length, because the record may be longer than its data.
        QCOMPARE(outcome.reply.mid(VaraSetUrb::OffPayload, qsizetype(dataLength)), data);
    } else {
        // Descriptors and data of every packet.
        QCOMPARE(dataLength, urb.maxLength + packets * VaraSetUrb::IsoPacketSize);
    }

    QVERIFY(m_server.requestLog().waitForCount(CmdSubmitUrb, submits + 1, WaitMs));
    const std::optional<SimLoggedRequest> logged = lastLogged(m_server.requestLog(), CmdSubmitUrb);
    // The flags field of a submit carries the number of isochronous packets, 0 for the other
    // transfer types.
    QCOMPARE(logged->flags, packets);
    // The server must receive the driver's URB record byte for byte, so the payload of the
    // recorded request is compared with the logged one.
    const QByteArray record = m_bridge.lastRequest();
    QByteArrayView urbRecord;
    QCOMPARE(VaraGetUrb::payload(record, urbRecord), ResultSuccess);
    QCOMPARE(logged->payload, urbRecord.toByteArray());
    QCOMPARE(uint8_t(logged->payload.at(0)), audio ? AudioAddr : EchoAddr);

    // Only the URB record counts as sent; the protocol's own header is not part of the figure.
    QCOMPARE(bytesSent(session) - sentBefore, uint32_t(urbRecord.size()));
    // The session counts after the write, which the stand-in may see first.
    QTRY_COMPARE_WITH_TIMEOUT(bytesReceived(session) - receivedBefore, dataLength, WaitMs);
}

// Every other kind on the whole road; kind 6 is checked on processURB
// alone, as the bridge's own error is not the session's doing.
// Bulk echoes whose answers come in the shapes a server may choose: each
// IN must bring back exactly its OUT's bytes, however the answer's bytes
// were cut and whichever buffer they were read into.
void TestUrbForwarder::answerShapes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("window");
    QTest::addColumn<SimAnswerOptions>("options");

    const SimAnswerOptions whole;
    SimAnswerOptions pieces;
    pieces.writeMode = SimAnswerOptions::WriteMode::Chunks;
    pieces.chunkSize = 5000;
    SimAnswerOptions smallPieces;
    smallPieces.writeMode = SimAnswerOptions::WriteMode::Chunks;
    smallPieces.chunkSize = 7;
    // Eight answers to a gathering, the same number as the rows using it keep in flight; the 20 ms
    // window limits how long the server holds answers back.
    SimAnswerOptions gathered;
    gathered.coalesceCount = 8;
    gathered.coalesceWindowMs = 20;
    SimAnswerOptions compressed;
    compressed.compress = true;
    SimAnswerOptions pendingFirst;
    pendingFirst.pendingFirst = true;

    QTest::newRow("64 KiB, whole") << 65536 << 1 << whole;
    QTest::newRow("64 KiB in 5000-byte pieces") << 65536 << 1 << pieces;
    QTest::newRow("64 KiB, eight in flight, answers gathered") << 65536 << 8 << gathered;
    QTest::newRow("64 KiB, compressed") << 65536 << 1 << compressed;
    QTest::newRow("64 KiB, a Pending response first") << 65536 << 2 << pendingFirst;
    QTest::newRow("4 KiB, eight in flight, answers gathered") << 4096 << 8 << gathered;
    QTest::newRow("4 KiB in 7-byte pieces") << 4096 << 2 << smallPieces;
    // One byte less than 4096, to set beside the 4 KiB rows.
    QTest::newRow("just below 4 KiB, whole") << 4095 << 2 << whole;
    QTest::newRow("512 B, eight in flight, answers gathered") << 512 << 8 << gathered;
    QTest::newRow("100 KiB, beyond the spare") << 102400 << 2 << whole;
}

void TestUrbForwarder::answerShapes()
{
    QFETCH(int, size);
    QFETCH(int, window);
    QFETCH(SimAnswerOptions, options);

    m_server.setAnswerOptions(options);
    // Runs on every way out, including the early return of a failed check. The server is shared,
    // so a leftover answer shape would carry over to later rows and tests.
    const auto reset = qScopeGuard([this] { m_server.setAnswerOptions(SimAnswerOptions()); });
    VaraUrbRecord out;
    out.transferType = VaraUrbCodec::TransferBulk;
    out.endpoint = 0x01;
    VaraUrbRecord in;
    in.transferType = VaraUrbCodec::TransferBulk;
    in.endpoint = 0x81;
    // Exactly the size of one OUT, so that each IN has room for one whole pattern and no more.
    in.maxLength = uint32_t(size);
    // Twice round, so that buffers handed on in the first meet answers in the second.
    for (int round = 0; round < 2; ++round) {
        std::vector<QByteArray> patterns;
        std::vector<uint32_t> outs;
        for (int i = 0; i < window; ++i) {
            QByteArray pattern(size, Qt::Uninitialized);
            // The start value depends on the transfer and the round, and no two patterns of a row
            // are alike, so swapped or stale data is noticed. Byte 0 of transfer 2 in round 1 is 0
            // + 62 + 13 = 75.
            for (int b = 0; b < size; ++b)
                pattern[b] = char((b * 7 + i * 31 + round * 13) & 0xFF);
            out.length = uint32_t(size);
            out.data = pattern;
            QString problem;
            // Returns without waiting, which lets a whole window of transfers be in flight at
            // once. A notice number of 0 means the submit failed.
            outs.push_back(m_vhci.submitTransfer(m_echo, out, 0, &problem));
            QVERIFY2(outs.back() != 0, qPrintable(problem));
            patterns.push_back(pattern);
        }
        // All OUTs must be complete before the first IN is sent; the device then holds the
        // patterns in a known order.
        for (uint32_t notice : outs) {
            const SimVhciOutcome outcome = m_vhci.awaitTransfer(notice, WaitMs);
            QVERIFY2(outcome.completed, qPrintable(outcome.problem));
            QCOMPARE(VaraSetUrb::status(outcome.reply), 0);
        }
        std::vector<uint32_t> ins;
        for (int i = 0; i < window; ++i) {
            QString problem;
            ins.push_back(m_vhci.submitTransfer(m_echo, in, 0, &problem));
            QVERIFY2(ins.back() != 0, qPrintable(problem));
        }
        // Results are collected in the order the INs were sent, and the echo device returns its
        // data first in, first out: answer i has to hold pattern i.
        for (int i = 0; i < window; ++i) {
            const SimVhciOutcome outcome = m_vhci.awaitTransfer(ins[size_t(i)], WaitMs);
            QVERIFY2(outcome.completed, qPrintable(outcome.problem));
            QCOMPARE(VaraSetUrb::status(outcome.reply), 0);
            QCOMPARE(uint32_t(outcome.reply.size()), VaraSetUrb::RecordSizeBase + uint32_t(size));
            QCOMPARE(VaraSetUrb::dataLength(outcome.reply), uint32_t(size));
            QVERIFY2(outcome.reply.mid(VaraSetUrb::OffPayload, size) == patterns[size_t(i)],
                     qPrintable(QStringLiteral("round %1, answer %2 differs").arg(round).arg(i)));
        }
    }
}

void TestUrbForwarder::otherKinds_data()
{
    // The command and flags columns hold what the server must log for each driver kind. Command 0
    // marks a kind that must not be forwarded at all.
    QTest::addColumn<uint8_t>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<QByteArray>("data");

    // The terminating zero byte is part of the claim payload.
    const QByteArray owner = "tester@host" + QByteArray(1, '\0');
    const VaraVersion version = serverVersion(m_server);
    QTest::newRow("2 obsolete claim") << uint8_t(2) << keyed(owner) << uint32_t(CmdClaimDeviceObsolete) << 0u
                                      << QByteArray();
    QTest::newRow("3 abort pipe") << uint8_t(3) << keyed(QByteArray(1, char(0x81))) << uint32_t(CmdAbortPipe) << 0u
                                  << QByteArray();
    QTest::newRow("4 reset pipe") << uint8_t(4) << keyed(QByteArray(1, char(0x01))) << uint32_t(CmdResetPipe) << 0u
                                  << QByteArray();
    QTest::newRow("5") << uint8_t(5) << keyed({}) << uint32_t(CmdDriverKind5) << 0u << QByteArray();
    QTest::newRow("8 get version") << uint8_t(8) << keyed({}) << uint32_t(CmdGetVersion) << 0u
                                   << VaraVersionCodec::encode(version);
    QTest::newRow("9 claim") << uint8_t(9) << keyed(owner) << uint32_t(CmdClaimDevice) << 0u << QByteArray();
    QTest::newRow("10 set configuration") << uint8_t(10) << keyed(QByteArray(1, '\1'))
                                          << uint32_t(CmdSetConfiguration) << 0u << QByteArray();
    // This kind and kind 12 go out with flags 1, the other forwarded kinds with 0.
    QTest::newRow("11 claim 2") << uint8_t(11) << keyed(owner) << uint32_t(CmdClaimDevice2) << 1u << QByteArray();
    QTest::newRow("12") << uint8_t(12) << keyed({}) << uint32_t(CmdDriverKind12) << 1u << QByteArray();
    QTest::newRow("13 get version ex") << uint8_t(13) << keyed({}) << uint32_t(CmdGetVersionEx) << 0u
                                       << VaraVersionExCodec::encode(version);
    QTest::newRow("6 not forwarded") << uint8_t(6) << keyed({}) << 0u << 0u << QByteArray();
}

void TestUrbForwarder::otherKinds()
{
    QFETCH(uint8_t, kind);
    QFETCH(QByteArray, payload);
    QFETCH(uint32_t, command);
    QFETCH(uint32_t, flags);
    QFETCH(QByteArray, data);

    VARADeviceServer &session = *m_bridge.session;
    const uint32_t instance = session.instanceNumber();
    const int logged = m_server.requestLog().count(0);

    // Calls processURB() directly, since the bridge would add its own error to the reply. A
    // refusal returns 0 and leaves request and reply exactly as they were.
    if (command == 0) {
        QByteArray request = driverRequest(kind, payload, instance);
        QByteArray reply;
        QCOMPARE(VaraSetUrb::createCompletion(request, reply), ResultSuccess);
        // QByteArray shares its data until one side is written to. A write by processURB() would
        // detach the original and leave the old bytes in this copy.
        const QByteArray requestCopy = request;
        const QByteArray replyCopy = reply;
        QCOMPARE(session.processURB(request, reply), 0);
        QCOMPARE(request, requestCopy);
        QCOMPARE(reply, replyCopy);
        // Leaves a request sent by mistake time to reach the server's log before the count is
        // compared.
        QTest::qWait(100);
        QCOMPARE(m_server.requestLog().count(0), logged);
        return;
    }

    const SimVhciCounters before = m_vhci.counters();
    const int commands = m_server.requestLog().count(command);
    const uint32_t sentBefore = bytesSent(session);
    const uint32_t receivedBefore = bytesReceived(session);
    // Unique for each kind, such as 0x5009 for kind 9, so a completion that echoes another
    // request's id fails the head check.
    const uint32_t urbId = 0x5000u + kind;

    const SimVhciOutcome outcome =
        m_vhci.raiseRequest(kind, payload, instance, EchoBusno, EchoAddr, urbId, WaitMs);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));

    QVERIFY(m_server.requestLog().waitForCount(command, commands + 1, WaitMs));
    const std::optional<SimLoggedRequest> entry = lastLogged(m_server.requestLog(), command);
    QCOMPARE(entry->flags, flags);
    QCOMPARE(entry->payload, payload);
    // The device key counts as sent data here, as it is part of the payload.
    QCOMPARE(bytesSent(session) - sentBefore, uint32_t(payload.size()));

    const QByteArray &reply = outcome.reply;
    checkCompletionHead(reply, kind, instance, urbId);
    QCOMPARE(VaraSetUrb::status(reply), 0);
    QCOMPARE(VaraSetUrb::error(reply), 0);
    QCOMPARE(VaraSetUrb::dataLength(reply), uint32_t(data.size()));
    QCOMPARE(reply.mid(VaraSetUrb::OffPayload, data.size()), data);
    // The driver takes a version request's handle from this field; the
    // others carry the request's flags, 0 here.
    const bool version = command == CmdGetVersion || command == CmdGetVersionEx;
    // With a handle of 0 the next check could not tell a version answer from one that leaves the
    // field at 0.
    QVERIFY(!version || entry->handle != 0);
    QCOMPARE(VaraSetUrb::isoPacketCount(reply), version ? entry->handle : 0u);

    const SimVhciCounters after = m_vhci.counters();
    QCOMPARE(after.completions, before.completions + 1);
    QCOMPARE(after.strays, before.strays);
    QCOMPARE(after.badCompletions, before.badCompletions);
    // The session counts after the write, which the stand-in may see first.
    QTRY_COMPARE_WITH_TIMEOUT(bytesReceived(session) - receivedBefore, uint32_t(data.size()), WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(session.connection()->pendingCount(), size_t(0), WaitMs);
}

// Unlinks a bulk IN that the server is holding back. The driver names the URB by its own id, the
// session translates that into the handle the server knows, and only the unlink is completed; the
// transfer itself never is.
void TestUrbForwarder::unlinkPending()
{
    VARADeviceServer &session = *m_bridge.session;
    const int requests = m_bridge.requestCount();
    const int submits = m_server.requestLog().count(CmdSubmitUrb);
    const int unlinks = m_server.requestLog().count(CmdUnlinkUrb);

    // Nothing is on the device: the bulk IN waits at the server.
    VaraUrbRecord bulkIn;
    bulkIn.transferType = VaraUrbCodec::TransferBulk;
    bulkIn.endpoint = 0x81;
    bulkIn.maxLength = 512;
    SimVhciOutcome held;
    // transfer() blocks until completion or time-out, so it needs a thread of its own. Its 1500 ms
    // have to outlast the unlink below. held is written by that thread and read only after join().
    std::thread waiter([&] { held = m_vhci.transfer(m_echo, bulkIn, 0, 1500); });
    QVERIFY(m_server.requestLog().waitForCount(CmdSubmitUrb, submits + 1, WaitMs));
    // The log shows that the server has the request; this shows that the session lists it as
    // pending, without which an unlink would not be forwarded.
    QTRY_COMPARE_WITH_TIMEOUT(session.connection()->pendingCount(), size_t(1), WaitMs);
    QCOMPARE(m_bridge.requestCount(), requests + 1);
    const uint32_t urbId = VaraGetUrb::urbId(m_bridge.lastRequest());
    QVERIFY(urbId != 0);
    // The number the session gave the request on the wire, unrelated to the driver's urbId.
    const uint32_t handle = lastLogged(m_server.requestLog(), CmdSubmitUrb)->handle;

    const SimVhciCounters before = m_vhci.counters();
    // The unlink request's own id, to be echoed in its completion; the id of its target travels in
    // the payload.
    const uint32_t unlinkId = 0x7007;
    const SimVhciOutcome outcome = m_vhci.raiseRequest(VaraKindUnlinkUrb, u32Le(urbId), session.instanceNumber(),
                                                       EchoBusno, EchoAddr, unlinkId, WaitMs);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    checkCompletionHead(outcome.reply, VaraKindUnlinkUrb, session.instanceNumber(), unlinkId);
    QCOMPARE(VaraSetUrb::status(outcome.reply), 0);
    QCOMPARE(VaraSetUrb::error(outcome.reply), 0);
    QCOMPARE(VaraSetUrb::dataLength(outcome.reply), 0u);
    QCOMPARE(VaraSetUrb::isoPacketCount(outcome.reply), 0u);

    QVERIFY(m_server.requestLog().waitForCount(CmdUnlinkUrb, unlinks + 1, WaitMs));
    const std::optional<SimLoggedRequest> entry = lastLogged(m_server.requestLog(), CmdUnlinkUrb);
    QCOMPARE(entry->flags, 0u);
    // The wire carries the handle highest byte first: handle 5 would be 00 00 00 05.
    QByteArray wire(4, '\0');
    putU32Be(wire.data(), 0, handle);
    QCOMPARE(entry->payload, wire);
    // The unlinked request is gone with the unlink's answer.
    QTRY_COMPARE_WITH_TIMEOUT(session.connection()->pendingCount(), size_t(0), WaitMs);

    // The unlinked transfer is never completed: its wait runs out.
    waiter.join();
    // The driver did pick the transfer up, so the missing completion comes from the unlink and not
    // from a request that was never read.
    QVERIFY(held.fetched);
    QVERIFY(!held.completed);
    QVERIFY(held.reply.isEmpty());
    const SimVhciCounters after = m_vhci.counters();
    // Just the unlink's completion was added; a late one for the transfer would raise this count
    // or strays.
    QCOMPARE(after.completions, before.completions + 1);
    QCOMPARE(after.strays, before.strays);
    QCOMPARE(after.badCompletions, uint64_t(0));
}

void TestUrbForwarder::unlinkNotPending_data()
{
    QTest::addColumn<bool>("answeredId");

    QTest::newRow("URB already answered") << true;
    QTest::newRow("id 0") << false;
}

void TestUrbForwarder::unlinkNotPending()
{
    QFETCH(bool, answeredId);

    VARADeviceServer &session = *m_bridge.session;
    // Supplies an id that is real but already answered. The row with id 0 runs the transfer too
    // and ignores its id.
    const SimVhciOutcome outcome = m_vhci.transfer(m_echo, deviceDescriptorRead(), 0, WaitMs);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    const uint32_t urbId = answeredId ? VaraGetUrb::urbId(m_bridge.lastRequest()) : 0;
    QVERIFY(!answeredId || urbId != 0);
    const int logged = m_server.requestLog().count(0);

    QByteArray unlink = driverRequest(VaraKindUnlinkUrb, u32Le(urbId), session.instanceNumber());
    QByteArray reply;
    QCOMPARE(VaraSetUrb::createCompletion(unlink, reply), ResultSuccess);
    // Filled with an error beforehand, so the zeros checked below must have been written by
    // processURB() and cannot be the buffer's initial content.
    VaraSetUrb::setStatus(reply, VaraStatusSystemError);
    VaraSetUrb::setError(reply, 19);
    const QByteArray unlinkCopy = unlink;

    // 0 leaves the reply to the caller, which would write it. Unlike in refused(), the reply is
    // changed here: the unlink counts as done because nothing is pending.
    QCOMPARE(session.processURB(unlink, reply), 0);
    QCOMPARE(unlink, unlinkCopy);
    QCOMPARE(VaraSetUrb::status(reply), 0);
    QCOMPARE(VaraSetUrb::error(reply), 0);
    QCOMPARE(uint32_t(reply.size()), VaraSetUrb::size(reply));
    QTest::qWait(100);
    QCOMPARE(m_server.requestLog().count(0), logged);
}

// Sizes from the driver that do not hold together, and a session without
// connection: nothing goes out and both records stay with the caller.
void TestUrbForwarder::refused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("replyShortBy");
    QTest::addColumn<bool>("connected");

    VaraUrbRecord bulkIn;
    bulkIn.addr = EchoAddr;
    bulkIn.busno = EchoBusno;
    bulkIn.transferType = VaraUrbCodec::TransferBulk;
    bulkIn.endpoint = 0x81;
    bulkIn.maxLength = 512;
    // The base request of several rows. Instance 1 need not match a live session, as none of these
    // requests may reach the server.
    const QByteArray urb = driverRequest(VaraKindUrb, VaraUrbCodec::encode(bulkIn), 1);

    QByteArray pastRecord = driverRequest(VaraKindClaimDevice, keyed("x"), 1);
    // The payload really has 3 bytes, the device key and one more.
    putU32Le(pastRecord.data(), VaraGetUrb::OffPayloadLength, 200);
    QTest::newRow("payload length past the record") << pastRecord << 0 << true;

    QByteArray pastUrb = urb;
    // The length of the whole record is claimed for the payload alone, which starts behind the
    // head and so would run past the end.
    putU32Le(pastUrb.data(), VaraGetUrb::OffPayloadLength, uint32_t(pastUrb.size()));
    QTest::newRow("URB length past the record") << pastUrb << 0 << true;

    QByteArray shortUrb = urb;
    putU32Le(shortUrb.data(), VaraGetUrb::OffPayloadLength, uint32_t(VaraUrbCodec::HeadSize - 1));
    QTest::newRow("URB record shorter than its head") << shortUrb << 0 << true;

    // The record's spare bytes beyond the head, and one more.
    QTest::newRow("maximum length beyond the reply buffer")
        << urb << int(VaraSetUrb::RecordSizeBase - VaraSetUrb::HeadSize + 1) << true;
    QTest::newRow("no connection") << urb << 0 << false;
}

void TestUrbForwarder::refused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, replyShortBy);
    QFETCH(bool, connected);

    // Keeps the extra session alive for as long as the reference below is used.
    std::unique_ptr<VARADeviceServer> unconnected;
    if (!connected)
        unconnected = m_bridge.forwardingSession(m_server.plainPort());
    VARADeviceServer &session = connected ? *m_bridge.session : *unconnected;
    const int logged = m_server.requestLog().count(0);

    QByteArray reply;
    if (VaraSetUrb::createCompletion(request, reply) != ResultSuccess) {
        // The request's own sizes are bad: any sane buffer will do.
        reply = VaraSetUrb::internalReplyBuffer();
    }
    if (replyShortBy != 0) {
        reply.chop(replyShortBy);
        // The size field is brought into line with the shortened buffer, so the record is
        // consistent in itself and only the room for the data is too small.
        putU32Le(reply.data(), VaraSetUrb::OffSize, uint32_t(reply.size()));
    }
    const QByteArray requestCopy = request;
    const QByteArray replyCopy = reply;
    const uint32_t sentBefore = bytesSent(session);

    // The same outcome is demanded of each bad input: 0, both buffers unchanged, nothing counted
    // as sent and nothing in the server's log.
    QCOMPARE(session.processURB(request, reply), 0);
    QCOMPARE(request, requestCopy);
    QCOMPARE(reply, replyCopy);
    QCOMPARE(bytesSent(session), sentBefore);
    QTest::qWait(100);
    QCOMPARE(m_server.requestLog().count(0), logged);
}

void TestUrbForwarder::release_data()
{
    QTest::addColumn<int>("claims");
    QTest::addColumn<bool>("heldByOther");
    QTest::addColumn<int>("claimsAfter");
    QTest::addColumn<bool>("connectedAfter");
    QTest::addColumn<bool>("listedAfter");

    // While a claim remains the session stays connected. Unless another client holds the device,
    // the release takes it off the list in each row.
    QTest::newRow("one of two claims") << 2 << false << 1 << true << false;
    QTest::newRow("last claim disconnects") << 1 << false << 0 << false << false;
    // The count is unsigned and must not wrap below 0. Without a last claim to give up, the
    // connection stays as well.
    QTest::newRow("no claim stays at zero") << 0 << false << 0 << true << false;
    // Neither the claim count nor the list changes, since the device belongs to someone else.
    QTest::newRow("held by another client") << 1 << true << 1 << true << true;
}

void TestUrbForwarder::release()
{
    QFETCH(int, claims);
    QFETCH(bool, heldByOther);
    QFETCH(int, claimsAfter);
    QFETCH(bool, connectedAfter);
    QFETCH(bool, listedAfter);

    // A server of its own: the built-in table as listed, no claims of the road.
    SimDeviceServer server;
    QString error;
    QVERIFY2(server.start(SimServerConfig(), &error), qPrintable(error));
    // Claims before the session reads the device list, so that the list already shows the device
    // as held.
    Claimer other;
    if (heldByOther)
        QVERIFY(other.claim(QHostAddress::LocalHost, server.plainPort(), StorageAddr, StorageBusno, "bob"));
    std::unique_ptr<VARADeviceServer> s = m_bridge.forwardingSession(server.plainPort());
    // Fills the list that the release is to change; the checks below need the device to be on it
    // beforehand.
    QCOMPARE(s->refreshDeviceList(WaitMs), ResultSuccess);
    for (int i = 0; i < claims; ++i)
        s->addClaim();

    s->sendReleaseDevice(StorageAddr, StorageBusno);
    QVERIFY(server.requestLog().waitFor(CmdReleaseDevice, 2000));
    // The last release disconnects from the receive thread itself.
    QTRY_COMPARE_WITH_TIMEOUT(s->claimCount(), uint32_t(claimsAfter), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(s->isConnected(), connectedAfter, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(s->deviceList().find(StorageBusno, StorageAddr) != nullptr, listedAfter, 2000);
    // The list starts with six devices, and a successful release removes one entry.
    QCOMPARE(s->getDeviceCount(), listedAfter ? 6 : 5);
}

void TestUrbForwarder::transferCounter_data()
{
    QTest::addColumn<uint32_t>("bytes");
    QTest::addColumn<uint32_t>("passes");
    QTest::addColumn<uint32_t>("count");
    QTest::addColumn<uint32_t>("expectedBytes");
    QTest::addColumn<uint32_t>("expectedPasses");

    // Passes counted before stay.
    QTest::newRow("below the mark") << 100u << 7u << 200u << 300u << 0u;
    QTest::newRow("passes the mark") << 999999900u << 7u << 200u << 100u << 1u;
    // The sum is exactly 1,000,000,000, which already counts as a pass and leaves 0 bytes.
    QTest::newRow("reaches the mark") << 999999800u << 7u << 200u << 0u << 1u;
    // 999999999 + 4294967295 = 5294967294, five passes and 294967294 left. The sum does not fit in
    // 32 bits, so adding in uint32_t would give a wrong result.
    QTest::newRow("largest count") << 999999999u << 7u << 0xFFFFFFFFu << 294967294u << 5u;
    QTest::newRow("below the mark, no passes yet") << 100u << 0u << 200u << 300u << 0u;
    QTest::newRow("passes the mark, no passes yet") << 999999900u << 0u << 200u << 100u << 1u;
    QTest::newRow("reaches the mark by one byte") << 999999999u << 0u << 1u << 0u << 1u;
    // 4999999999 in all: four passes, with the remainder one byte short of a fifth.
    QTest::newRow("passes it four times") << 999999999u << 0u << 4000000000u << 999999999u << 4u;
}

void TestUrbForwarder::transferCounter()
{
    QFETCH(uint32_t, bytes);
    QFETCH(uint32_t, passes);
    QFETCH(uint32_t, count);
    QFETCH(uint32_t, expectedBytes);
    QFETCH(uint32_t, expectedPasses);

    VaraTransferCounter counter;
    counter.bytes = bytes;
    counter.passes = passes;
    counter.add(count);
    QCOMPARE(counter.bytes, expectedBytes);
    // expectedPasses is the increase, not the total: the row with the largest count starts at 7
    // and must end at 12.
    QCOMPARE(counter.passes, passes + expectedPasses);
}

QTEST_GUILESS_MAIN(TestUrbForwarder)
#include "tst_urbforwarder.moc"
