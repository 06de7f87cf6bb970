/*
 * Runs the VARA client against a simulated device server, a scripted peer or bytes in memory, and
 * checks how it handles answers, failures and shutdown. Before each data row init() clears the
 * shared callback log and starts a fresh server, and cleanup() stops it. A typical test sets the
 * server's answer options, opens a recording session, sends a request and then checks the result,
 * the number of pending requests and the callbacks recorded in the log. Answer options and session
 * settings have to be in place before the step that uses them. Several tests end with a host name
 * request, which succeeds only if the message stream is still readable.
 */
#include <core/protocol/varaclient.h>

#include "sessionpeers.h"

#include <platform/devserver/simdeviceserver.h>

#include <core/net/proxyinfo.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararequestheader.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>

#include <QElapsedTimer>
#include <QTest>

#include <cerrno>
#include <memory>
#include <thread>

// Qt Test stores data columns as variants, so the options type has to be known to the metatype
// system before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(SimAnswerOptions)

namespace {

constexpr uint64_t ListTimeoutMs = 5000;
constexpr uint64_t AnswerTimeoutMs = 3000;

// The simulator's audio input on port 3, isochronous IN 0x82.
constexpr uint8_t AudioAddr = 3;
constexpr uint8_t AudioEndpoint = 0x82;
// The mass-storage device behind the hub, bulk IN 0x81.
constexpr uint8_t StorageAddr = 1;
constexpr uint8_t StorageBusno = 1;

// Builds the encoded record that starts a forwarded URB request. Fields not given here keep the
// defaults of VaraUrbRecord.
QByteArray urbRecord(uint8_t addr, uint8_t busno, uint8_t endpoint, uint8_t transferType, uint32_t maxLength)
{
    VaraUrbRecord urb;
    urb.addr = addr;
    urb.busno = busno;
    urb.endpoint = endpoint;
    urb.transferType = transferType;
    urb.maxLength = maxLength;
    return VaraUrbCodec::encode(urb);
}

// A request of the kernel driver as the bridge hands it on: the driver's
// record and the completion prefilled from it.
std::unique_ptr<VARARequest> forwardedRequest(VARADeviceServer &session, uint32_t command, uint8_t kind,
                                              const QByteArray &payload, uint32_t flags, uint32_t urbId)
{
    // The head describes the request to the driver side. A payload shorter than two bytes leaves
    // address and bus number at their defaults; otherwise the first byte is the address and the
    // second the bus number.
    VaraGetUrbHead head;
    head.kind = kind;
    head.urbId = urbId;
    head.requestFlags = flags;
    if (payload.size() >= 2) {
        head.addr = uint8_t(payload[0]);
        head.busno = uint8_t(payload[1]);
    }
    std::unique_ptr<VARARequest> request = session.createRequest(VaraOriginDriver, command, flags, payload);
    if (!request)
        return nullptr;
    // The driver record must exist before the completion, because createCompletion derives the
    // reply buffer from it. A null return tells the caller that either step failed.
    request->driverRequest = VaraGetUrb::encode(head, payload);
    if (VaraSetUrb::createCompletion(request->driverRequest, request->replyBuffer) != ResultSuccess)
        return nullptr;
    return request;
}

// Polls every 10 ms until the condition holds. The condition is tested before the clock, so one
// that already holds returns true without any sleep, and one that becomes true during the last
// sleep still counts even if the time is up.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qSleep(10);
    }
    return true;
}

} // namespace

class TestVaraClient : public QObject
{
    Q_OBJECT

private:
    TestCertificate m_certificate;
    // Replaced for each data row, so answer options, request log and connections never carry over
    // from one row to the next.
    std::unique_ptr<SimDeviceServer> m_server;
    // Sessions report into this log by reference, so it has to outlive them; init() resets it
    // instead of replacing it.
    CallbackLog m_log;

    // Gives a session that is not yet connected and is set to the plain port. TLS, the TLS port
    // and the pin can therefore still be changed before the first connect or listing.
    std::unique_ptr<VARADeviceServer> session()
    {
        return recordingSession(m_server->plainPort(), m_log, true);
    }

    // The host name request is a small round trip that every server answers.
    static QByteArray askHostName(VARADeviceServer &session, bool *answered = nullptr)
    {
        session.sendGetHostName();
        // A wait result of 0 means the event was signalled. That alone is no success: a failed
        // request signals too and leaves the name empty, so callers that must tell failure from
        // timeout pass the answered flag.
        const bool signalled = waitForEvent(session.getHostNameEvent(), AnswerTimeoutMs) == 0;
        if (answered)
            *answered = signalled;
        return session.hostName();
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void listingSurvivesAnswerShapes_data();
    void listingSurvivesAnswerShapes();
    void pendingThenFinal();
    void wrongHandleIsDiscarded();
    void connectionEnds_data();
    void connectionEnds();
    void scriptedAnswers_data();
    void scriptedAnswers();
    void unsolicitedMessages_data();
    void unsolicitedMessages();
    void isochronousParts_data();
    void isochronousParts();
    void placement_data();
    void placement();
    void forwardedDeviceGone_data();
    void forwardedDeviceGone();
    void unlinkPendingUrb();
    void certificatePins_data();
    void certificatePins();
    void connectFailures_data();
    void connectFailures();
    void destroyRightAfterConnect();
    void destroyWhileRepliesArrive();
};

// The certificate is made once for the whole run. If this fails, Qt Test runs none of the test
// functions.
void TestVaraClient::initTestCase()
{
    QVERIFY(m_certificate.create());
}

// Qt Test calls this before every data row, not just every function, so the exact counts in the
// tests start from zero each time.
void TestVaraClient::init()
{
    m_log.removed.clear();
    m_log.ousted.clear();
    m_log.oustedEx.clear();
    m_log.lost = 0;
    m_log.certificateQuestions = 0;
    m_log.acceptCertificates = false;
    m_server = std::make_unique<SimDeviceServer>();
    SimServerConfig config;
    config.certFile = m_certificate.certFile();
    config.keyFile = m_certificate.keyFile();
    config.connection.handshakeTimeoutMs = 2000;
    QString error;
    QVERIFY2(m_server->start(config, &error), qPrintable(error));
}

void TestVaraClient::cleanup()
{
    // connectFailures() has already stopped the server by itself; resetting an empty pointer does
    // nothing.
    m_server.reset();
}

// The same listing has to come out of every way of cutting, joining or coding the byte stream, so
// the rows vary only the transport and the expected result stays fixed in the test.
void TestVaraClient::listingSurvivesAnswerShapes_data()
{
    QTest::addColumn<SimAnswerOptions>("options");
    QTest::addColumn<bool>("tls");

    SimAnswerOptions whole;
    QTest::newRow("whole messages") << whole << false;
    SimAnswerOptions bytes;
    bytes.writeMode = SimAnswerOptions::WriteMode::ByteByByte;
    QTest::newRow("split into single bytes") << bytes << false;
    SimAnswerOptions chunks;
    chunks.writeMode = SimAnswerOptions::WriteMode::Chunks;
    chunks.chunkSize = 5;
    QTest::newRow("split into 5-byte pieces") << chunks << false;
    SimAnswerOptions coalesced;
    coalesced.coalesceCount = 6;
    QTest::newRow("several answers in one write") << coalesced << false;
    SimAnswerOptions pending;
    pending.pendingFirst = true;
    QTest::newRow("pending before every answer") << pending << false;
    SimAnswerOptions compressed;
    compressed.compress = true;
    QTest::newRow("compressed answers") << compressed << false;
    // Starts from the compressed options, so compression and splitting apply together and piece
    // borders fall inside coded data as well.
    SimAnswerOptions compressedChunks = compressed;
    compressedChunks.writeMode = SimAnswerOptions::WriteMode::Chunks;
    compressedChunks.chunkSize = 7;
    QTest::newRow("compressed answers in pieces") << compressedChunks << false;
    QTest::newRow("TLS, whole messages") << whole << true;
    // Every byte its own TLS record: a header spans many records.
    QTest::newRow("TLS, single-byte records") << bytes << true;
    QTest::newRow("TLS, several answers in one write") << coalesced << true;
}

void TestVaraClient::listingSurvivesAnswerShapes()
{
    QFETCH(SimAnswerOptions, options);
    QFETCH(bool, tls);
    m_server->setAnswerOptions(options);
    std::unique_ptr<VARADeviceServer> s = session();
    // There is no explicit connect in this test: refreshDeviceList() below opens the connection,
    // so the TLS settings have to be made first.
    s->setTls(tls);
    s->setTlsPort(m_server->tlsPort());
    s->setPin(m_certificate.pin());

    QCOMPARE(s->refreshDeviceList(ListTimeoutMs), ResultSuccess);
    // The server's own table is the reference. An empty string means no difference; otherwise the
    // text becomes the failure message.
    const QString difference = listDifference(*s, m_server->table(), true);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // A second exchange after the listing shows that the parser stopped exactly at a message
    // border. A byte too many or too few would spoil this answer.
    QCOMPARE(askHostName(*s), QByteArray("ryxsim"));
    QVERIFY(s->isConnected());
    QCOMPARE(s->connection()->pendingCount(), size_t(0));
    QCOMPARE(m_log.lost.load(), 0);
}

// An intermediate Pending status must neither complete the request nor signal its event; only the
// final answer may do that.
void TestVaraClient::pendingThenFinal()
{
    SimAnswerOptions options;
    options.matchCommand = CmdGetHostName;
    options.pendingFirst = true;
    options.delayMs = 400;
    m_server->setAnswerOptions(options);
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);

    s->sendGetHostName();
    // 150 ms lies well inside the 400 ms delay, so the checks that follow run between the Pending
    // answer and the final one.
    QTest::qSleep(150);
    // The Pending answer is in; the request waits for its final one.
    QCOMPARE(s->connection()->pendingCount(), size_t(1));
    // A timeout of 0 only samples the event; a result other than 0 means it is not signalled yet.
    QVERIFY(waitForEvent(s->getHostNameEvent(), 0) != 0);
    QCOMPARE(waitForEvent(s->getHostNameEvent(), AnswerTimeoutMs), 0);
    QCOMPARE(s->hostName(), QByteArray("ryxsim"));
    QCOMPARE(s->connection()->pendingCount(), size_t(0));
}

// An answer whose handle matches no request must be dropped without completing the waiting request
// and without ending the connection.
void TestVaraClient::wrongHandleIsDiscarded()
{
    SimAnswerOptions options;
    options.matchCommand = CmdGetHostName;
    options.wrongHandle = true;
    m_server->setAnswerOptions(options);
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);

    // The stray answer names the handle after ours: keep the next requests
    // well away from it.
    const uint32_t handle = VARARequestHeader::nextHandle();
    // Puts the number back so that the host name request gets it. If it is 40, the stray answer
    // names 41, and after the jump below new requests start at 140 and cannot be matched by it.
    VARARequestHeader::setNextHandle(handle);
    s->sendGetHostName();
    QVERIFY(m_server->requestLog().waitFor(CmdGetHostName, 2000));
    // The log entry proves only that the request arrived. The pause gives the stray answer time to
    // reach the client before its effect is checked.
    QTest::qSleep(200);
    VARARequestHeader::setNextHandle(handle + 100);
    QVERIFY(waitForEvent(s->getHostNameEvent(), 0) != 0);
    QCOMPARE(s->connection()->pendingCount(), size_t(1));

    m_server->setAnswerOptions(SimAnswerOptions());
    // A correct answer to another request still gets through. The host name request stays
    // unanswered, which is why one request is still pending at the end.
    QCOMPARE(s->requestPortMask(AnswerTimeoutMs), ResultSuccess);
    QVERIFY(s->isConnected());
    QCOMPARE(s->connection()->pendingCount(), size_t(1));
}

// Each row makes the connection unusable at a different point of the host name exchange, and the
// outcome must be the same in all of them.
void TestVaraClient::connectionEnds_data()
{
    QTest::addColumn<SimAnswerOptions>("options");

    SimAnswerOptions oversized;
    oversized.matchCommand = CmdGetHostName;
    // More than an internal reply buffer holds.
    oversized.oversizeBy = VaraSetUrb::InternalReplySize;
    QTest::newRow("answer larger than the reply buffer") << oversized;
    SimAnswerOptions finMid;
    finMid.matchCommand = CmdGetHostName;
    finMid.close = SimAnswerOptions::Close::Fin;
    finMid.closePoint = SimAnswerOptions::ClosePoint::MidAnswer;
    QTest::newRow("close in mid-message") << finMid;
    // Differs from the row before only in the kind of close, so the two show that FIN and RST are
    // handled alike.
    SimAnswerOptions rstMid = finMid;
    rstMid.close = SimAnswerOptions::Close::Rst;
    QTest::newRow("reset in mid-message") << rstMid;
    // Copied from the FIN row, not the reset row: an orderly close, but before a single byte of
    // the answer.
    SimAnswerOptions finBefore = finMid;
    finBefore.closePoint = SimAnswerOptions::ClosePoint::BeforeAnswer;
    QTest::newRow("close with the request pending") << finBefore;
}

// Losing the connection has to wake the waiting caller, clear the pending request, and report the
// loss exactly once. The same session must then be able to connect again.
void TestVaraClient::connectionEnds()
{
    QFETCH(SimAnswerOptions, options);
    m_server->setAnswerOptions(options);
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);

    bool answered = false;
    QCOMPARE(askHostName(*s, &answered), QByteArray());
    // The failed or cancelled request still ends the caller's wait.
    QVERIFY(answered);
    QVERIFY(waitUntil([&] { return !s->isConnected(); }, 2000));
    // Leaves time for a second, unwanted loss callback to show up; without the pause the count of
    // 1 could be checked too early.
    QTest::qSleep(100);
    QCOMPARE(m_log.lost.load(), 1);
    QCOMPARE(s->connection()->pendingCount(), size_t(0));

    // The next connect replaces the dead connection.
    m_server->setAnswerOptions(SimAnswerOptions());
    QCOMPARE(s->connect(), ResultSuccess);
    QCOMPARE(askHostName(*s), QByteArray("ryxsim"));
}

// The scripted peer writes the bytes in "before", then either closes or sends the regular answer
// "sim". An expected name of "ryxsim" therefore means that the first part was kept and the answer
// added to it.
void TestVaraClient::scriptedAnswers_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("split");
    QTest::addColumn<QByteArray>("hostName");
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("removed");

    // Handle 0 in "before" is replaced by the request's handle.
    QTest::newRow("intermediate response appends")
        << ScriptedPeer::response(CmdIntermediateResponse | VaraResponseBit, 0, "ryx") << false
        << QByteArray("ryxsim") << 0 << 0;
    QTest::newRow("unknown unsolicited command skipped")
        << ScriptedPeer::unsolicited(5, QByteArray(10, 'x')) << false << QByteArray("sim") << 0 << 0;
    // A valid removal carries two bytes, as in the row further down. With three, the message must
    // be passed over in full and no removal reported, or the answer behind it would be read from
    // the wrong place.
    QTest::newRow("device removed of a wrong length skipped")
        << ScriptedPeer::unsolicited(CmdDeviceRemoved, QByteArray(3, '\1')) << false << QByteArray("sim") << 0 << 0;
    // The handle is not 0, so the script leaves it as it is. All 100 payload bytes have to be read
    // and thrown away before the real answer can be found.
    QTest::newRow("answer for an unknown handle consumed")
        << ScriptedPeer::response(CmdGetHostName | VaraResponseBit, 0x7FFFFFF0, QByteArray(100, 'z')) << false
        << QByteArray("sim") << 0 << 0;
    QTest::newRow("device removed before the answer")
        << ScriptedPeer::unsolicited(CmdDeviceRemoved, QByteArray("\x05\x01", 2)) << false << QByteArray("sim") << 0
        << 1;
    // Only the first 20 bytes of the header are sent and then the peer closes, so no answer can be
    // assembled: the name stays empty and one loss is reported.
    QTest::newRow("header cut short by a close")
        << ScriptedPeer::response(CmdGetHostName | VaraResponseBit, 0, QByteArray()).left(20) << true << QByteArray()
        << 1 << 0;
}

void TestVaraClient::scriptedAnswers()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, split);
    QFETCH(QByteArray, hostName);
    QFETCH(int, lost);
    QFETCH(int, removed);

    ScriptedPeer peer;
    QVERIFY(peer.listen());
    // The script uses this function's variables by reference, so the peer has to be joined before
    // they go out of scope.
    peer.run([&](ScriptedPeer &p) {
        VaraHeader request;
        QByteArray payload;
        if (!p.readRequest(request, payload))
            return;
        QByteArray first = before;
        // The request's handle is known only now. It goes in at offset 8 if the message has at
        // least 12 bytes, its command at offset 4 has the response bit, and its handle is still 0.
        // Unsolicited messages and the unknown handle stay unchanged.
        if (first.size() >= 12 && getU32Be(first.constData(), 8) == 0 && getU32Be(first.constData(), 4) != 0
            && (getU32Be(first.constData(), 4) & VaraResponseBit) != 0)
            putU32Be(first.data(), 8, request.handle);
        (void)p.write(first);
        if (split) {
            p.closeClient();
            return;
        }
        (void)p.write(ScriptedPeer::response(CmdGetHostName | VaraResponseBit, request.handle, "sim"));
        // Keeps the connection open until the client closes it. Returning earlier could look like
        // a lost connection in rows that expect none.
        p.waitForClose();
    });

    std::unique_ptr<VARADeviceServer> s = recordingSession(peer.port(), m_log, true);
    QCOMPARE(s->connect(), ResultSuccess);
    QCOMPARE(askHostName(*s), hostName);
    QTest::qSleep(100);
    QCOMPARE(m_log.lost.load(), lost);
    QCOMPARE(m_log.removedCount(), removed);
    QCOMPARE(s->isConnected(), lost == 0);
    // The order matters: the peer may be waiting for the client to close, so joining it while the
    // session is alive would block.
    s.reset();
    peer.join();
}

// Kind 0 sends a removal, kind 1 the short ousted message, and kinds 2 and 3 the extended one with
// different flags. The last row repeats kind 0 on a session with forwarding off and expects no
// callback.
void TestVaraClient::unsolicitedMessages_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("service");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("ousted");

    QTest::newRow("device removed") << 0 << true << 1 << 0;
    QTest::newRow("owner ousted, device key") << 1 << true << 0 << 1;
    QTest::newRow("owner ousted, key expires") << 2 << true << 0 << 1;
    QTest::newRow("owner ousted, taken over") << 3 << true << 0 << 1;
    QTest::newRow("ignored without forwarding") << 0 << false << 0 << 0;
}

void TestVaraClient::unsolicitedMessages()
{
    QFETCH(int, kind);
    QFETCH(bool, service);
    QFETCH(int, removed);
    QFETCH(int, ousted);

    std::unique_ptr<VARADeviceServer> s = recordingSession(m_server->plainPort(), m_log, service);
    QCOMPARE(s->connect(), ResultSuccess);
    // The client can finish connecting before the server has registered the connection, and
    // first() on an empty list is not allowed.
    QVERIFY(m_server->waitForConnections(1, 2000));
    const int id = m_server->connectionIds().first();
    varaOusted record;
    record.addr = 7;
    record.busno = 2;
    // Only the key-expiry row uses a negative value, so the comparison below also checks that the
    // sign survives the transfer.
    record.flags = kind == 2 ? int8_t(-1) : 0;
    record.expirySeconds = 90;
    switch (kind) {
    case 0:
        QVERIFY(m_server->sendDeviceRemoved(id, 7, 2));
        break;
    case 1:
        QVERIFY(m_server->sendOwnerOusted(id, 7, 2));
        break;
    default:
        QVERIFY(m_server->sendOwnerOustedEx(id, record));
        break;
    }
    // Answers still parse after it.
    QCOMPARE(askHostName(*s), QByteArray("ryxsim"));
    // The unsolicited message was sent earlier on the same connection, so it was read before the
    // host name answer. The counts need no extra wait.
    QCOMPARE(m_log.removedCount(), removed);
    QCOMPARE(m_log.oustedCount(), ousted);

    const std::lock_guard<std::mutex> guard(m_log.mutex);
    // At most one of the two lists is expected to have an entry. In the row without forwarding
    // both are empty and the device checks are skipped.
    const std::vector<CallbackLog::Device> &devices = removed ? m_log.removed : m_log.ousted;
    if (!devices.empty()) {
        QCOMPARE(devices.front().busno, uint8_t(2));
        QCOMPARE(devices.front().addr, uint8_t(7));
        QCOMPARE(devices.front().server.kind, uint32_t(InAddrIpv4));
        QCOMPARE(devices.front().server.ipv4Port, m_server->plainPort());
    }
    if (!m_log.oustedEx.empty()) {
        QCOMPARE(m_log.oustedEx.front().addr, uint8_t(7));
        QCOMPARE(m_log.oustedEx.front().busno, uint8_t(2));
        QCOMPARE(m_log.oustedEx.front().flags, record.flags);
        QCOMPARE(m_log.oustedEx.front().expirySeconds, uint32_t(90));
    }
}

// All rows ask for eight packets. The parts are how many answers carry them, and the slots are how
// many packet descriptors the completion can take.
void TestVaraClient::isochronousParts_data()
{
    QTest::addColumn<int>("parts");
    QTest::addColumn<uint32_t>("slots");
    QTest::addColumn<bool>("fits");

    QTest::newRow("one answer") << 1 << uint32_t(8) << true;
    QTest::newRow("three parts") << 3 << uint32_t(8) << true;
    QTest::newRow("a packet per part") << 8 << uint32_t(8) << true;
    // Eight packets arrive for four slots. The surplus must not be written into the reply, so the
    // connection is expected to end.
    QTest::newRow("parts beyond the slots") << 3 << uint32_t(4) << false;
}

void TestVaraClient::isochronousParts()
{
    QFETCH(int, parts);
    QFETCH(uint32_t, slots);
    QFETCH(bool, fits);

    SimAnswerOptions options;
    options.isoParts = parts;
    m_server->setAnswerOptions(options);
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);

    // Sent as the request's flags, which carry the packet count of an isochronous URB. At 96 bytes
    // each, the record asks for 8 * 96 = 768 bytes.
    constexpr uint32_t Packets = 8;
    std::unique_ptr<VARARequest> request =
        forwardedRequest(*s, CmdSubmitUrb, VaraKindUrb,
                         urbRecord(AudioAddr, 0, AudioEndpoint, VaraUrbCodec::TransferIsochronous, 8 * 96), Packets, 1);
    QVERIFY(request);
    // Overrides the slot count that createCompletion() chose. This has to happen before sending,
    // because answers are placed into this buffer as they arrive.
    VaraSetUrb::setIsoPacketCount(request->replyBuffer, slots);
    QVERIFY(s->sendRequest(request));

    QVERIFY(m_server->requestLog().waitFor(CmdSubmitUrb, 2000));
    // The request leaves the pending set in both outcomes, by completion or by the loss of the
    // connection, so only the checks after the pause tell them apart.
    QVERIFY(waitUntil([&] { return s->connection()->pendingCount() == 0; }, 2000));
    QTest::qSleep(100);
    QCOMPARE(s->isConnected(), fits);
    QCOMPARE(m_log.lost.load(), fits ? 0 : 1);
}

// The values travel through the data table as int, which spares the enum a metatype registration;
// the test converts them back for its switch.
enum PlacementCase {
    PlainAnswer,
    ShorterThanAnnounced,
    BeyondTheRoom,
    StoredChunk,
    ChunkBeyondTheRoom,
    IsochronousWhole,
    PartBeyondTheSlots,
};

// The data length is what the completion must report afterwards. It is 0 in each row where
// placement is refused, so a rejected payload leaves no length behind.
void TestVaraClient::placement_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("placed");
    QTest::addColumn<int>("dataLength");

    QTest::newRow("plain answer") << int(PlainAnswer) << true << 64;
    QTest::newRow("payload shorter than announced") << int(ShorterThanAnnounced) << false << 0;
    QTest::newRow("payload beyond the reply's room") << int(BeyondTheRoom) << false << 0;
    // The payload has 60 bytes, a 12-byte chunk header and 48 bytes of data, but only the data
    // counts towards the length.
    QTest::newRow("compressed, one stored chunk") << int(StoredChunk) << true << 48;
    QTest::newRow("compressed chunk beyond the room") << int(ChunkBeyondTheRoom) << false << 0;
    // Four slots of 16 bytes before the 32 data bytes.
    QTest::newRow("isochronous answer whole") << int(IsochronousWhole) << true << 96;
    QTest::newRow("isochronous part beyond the slots") << int(PartBeyondTheSlots) << false << 0;
}

// The placement alone, over bytes in memory, as the receive thread calls it.
void TestVaraClient::placement()
{
    QFETCH(int, kind);
    QFETCH(bool, placed);
    QFETCH(int, dataLength);

    const bool isochronous = kind == IsochronousWhole || kind == PartBeyondTheSlots;
    constexpr uint32_t Slots = 4;
    VaraUrbRecord urb;
    urb.endpoint = VaraUrbCodec::EndpointIn | 1;
    urb.transferType = isochronous ? VaraUrbCodec::TransferIsochronous : VaraUrbCodec::TransferBulk;
    // The isochronous rows use four packets of 8 bytes, which gives 32 bytes of data.
    urb.maxLength = isochronous ? 32 : 64;
    urb.length = uint32_t(VaraUrbCodec::SetupSize);
    VaraGetUrbHead head;
    head.kind = VaraKindUrb;
    // For isochronous requests the flags give the packet count, so the completion is created with
    // four slots.
    head.requestFlags = isochronous ? Slots : 0;
    VARARequest request;
    request.origin = VaraOriginDriver;
    request.driverRequest = VaraGetUrb::encode(head, VaraUrbCodec::encode(urb));
    QCOMPARE(VaraSetUrb::createCompletion(request.driverRequest, request.replyBuffer), ResultSuccess);
    // Taken from the completion itself, so the cases that go beyond the room stay right if the
    // buffer layout changes.
    const qsizetype room = qsizetype(VaraSetUrb::payloadCapacity(request.replyBuffer));

    VaraResponseHeader header;
    header.command = CmdSubmitUrb | VaraResponseBit;
    QByteArray payload;
    QByteArray expected;
    // Builds a chunk that is stored without coding: the raw size as a big-endian word at offset 0,
    // eight zero bytes, then the raw data.
    const auto storedChunk = [](const QByteArray &raw) {
        QByteArray chunk(12, '\0');
        putU32Be(chunk.data(), 0, uint32_t(raw.size()));
        return chunk + raw;
    };
    switch (PlacementCase(kind)) {
    case PlainAnswer:
    case ShorterThanAnnounced:
        payload = QByteArray(64, '\x5a');
        expected = payload;
        break;
    case BeyondTheRoom:
        // One byte more than fits, the smallest payload that has to be refused.
        payload = QByteArray(room + 1, '\x5a');
        break;
    case StoredChunk:
        expected = QByteArray("forty-eight bytes that a server chose not to code");
        // The text has 49 characters; the cut brings it to the 48 bytes that the data row expects.
        expected.truncate(48);
        payload = storedChunk(expected);
        header.status = VaraStatusCompressed;
        break;
    case ChunkBeyondTheRoom:
        payload = storedChunk(QByteArray(room, '\x5a'));
        // Header and data together would be room + 12 bytes. After the cut the payload itself
        // fits, but its chunk header still announces room bytes while only room - 12 follow.
        payload.truncate(qMin(payload.size(), room));
        header.status = VaraStatusCompressed;
        break;
    case IsochronousWhole:
    case PartBeyondTheSlots: {
        // Five descriptors for four slots: 5 * 16 + 32 = 112 bytes of payload, against 4 * 16 + 32
        // = 96 in the case that fits.
        const uint32_t carried = kind == IsochronousWhole ? Slots : Slots + 1;
        for (uint32_t i = 0; i < carried; ++i) {
            QByteArray descriptor(16, '\0');
            putU32Le(descriptor.data(), 0, 8);
            // The offsets are 0, 8, 16 and 24, so the first four packets lie end to end over the
            // 32 data bytes. These fields are little-endian, unlike the chunk header.
            putU32Le(descriptor.data(), 4, i * 8);
            putU32Le(descriptor.data(), 8, 8);
            payload += descriptor;
        }
        payload += QByteArray(32, '\x33');
        // In the answer the flags tell how many descriptors come before the data.
        header.flags = carried;
        break;
    }
    }
    // In the short case the header announces 65 bytes while 64 are present.
    header.payloadLength = uint32_t(payload.size()) + (kind == ShorterThanAnnounced ? 1 : 0);

    VaraPlacement placement;
    QCOMPARE(VARAClient::placePayload(request, header, payload, placement), placed);
    QCOMPARE(VaraSetUrb::dataLength(request.replyBuffer), uint32_t(dataLength));
    // Isochronous answers are checked by length only. For the others the data must lie at the
    // payload offset exactly as it was before chunking.
    if (placed && !isochronous) {
        QCOMPARE(request.replyBuffer.mid(qsizetype(VaraSetUrb::OffPayload), expected.size()), expected);
        QCOMPARE(placement.uncompressed, uint32_t(expected.size()));
        // Counts the bytes as received, chunk header included: 60 against 48 uncompressed for the
        // stored chunk, and 64 for both in the plain answer.
        QCOMPARE(placement.compressed, uint32_t(payload.size()));
    }
}

// An answer saying that the device is gone is reported as a removal for URBs and pipe resets, but
// not for a claim, and in no case does it end the connection.
void TestVaraClient::forwardedDeviceGone_data()
{
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<uint8_t>("kind");
    QTest::addColumn<int>("removed");

    // The simulator answers 3/19 for a device it does not have.
    QTest::newRow("URB of a vanished device") << uint32_t(CmdSubmitUrb) << uint8_t(VaraKindUrb) << 1;
    QTest::newRow("reset pipe of a vanished device") << uint32_t(CmdResetPipe) << uint8_t(VaraKindResetPipe) << 1;
    QTest::newRow("claim of a vanished device") << uint32_t(CmdClaimDevice) << uint8_t(VaraKindClaimDevice) << 0;
}

void TestVaraClient::forwardedDeviceGone()
{
    QFETCH(uint32_t, command);
    QFETCH(uint8_t, kind);
    QFETCH(int, removed);

    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);
    // Both forms name device 99 on bus 4 with endpoint 0x81: the URB as a full record, the other
    // commands as three bytes, where 0x63 is 99.
    const QByteArray payload = command == CmdSubmitUrb
        ? urbRecord(99, 4, 0x81, VaraUrbCodec::TransferBulk, 64)
        : QByteArray("\x63\x04\x81", 3);
    std::unique_ptr<VARARequest> request = forwardedRequest(*s, command, kind, payload, 0, 1);
    QVERIFY(request);
    QVERIFY(s->sendRequest(request));
    QVERIFY(waitUntil([&] { return s->connection()->pendingCount() == 0; }, 2000));
    QCOMPARE(m_log.removedCount(), removed);
    if (removed) {
        const std::lock_guard<std::mutex> guard(m_log.mutex);
        QCOMPARE(m_log.removed.front().addr, uint8_t(99));
        QCOMPARE(m_log.removed.front().busno, uint8_t(4));
    }
    QVERIFY(s->isConnected());
}

// Unlinking finds a pending request by its URB id, takes it out of the pending set and hands back
// the handle under which the server knows it.
void TestVaraClient::unlinkPendingUrb()
{
    std::unique_ptr<VARADeviceServer> s = session();
    QCOMPARE(s->connect(), ResultSuccess);
    // Bulk IN without data waits at the server until it is unlinked.
    std::unique_ptr<VARARequest> request = forwardedRequest(
        *s, CmdSubmitUrb, VaraKindUrb, urbRecord(StorageAddr, StorageBusno, 0x81, VaraUrbCodec::TransferBulk, 512), 0,
        4711);
    QVERIFY(request);
    // Copied before sending, since sendRequest() takes the pointer by reference and the request
    // may no longer be reachable through it afterwards.
    const QByteArray wireHandle = request->header.handleBytes();
    QVERIFY(s->sendRequest(request));
    QVERIFY(m_server->requestLog().waitFor(CmdSubmitUrb, 2000));

    QByteArray handle;
    // An id that was never sent must be refused and must leave the real request pending, or the
    // next unlink would fail.
    QVERIFY(!s->connection()->unlinkRequest(4712, handle));
    QVERIFY(s->connection()->unlinkRequest(4711, handle));
    QCOMPARE(handle, wireHandle);
    QCOMPARE(s->connection()->pendingCount(), size_t(0));
    // The first unlink removed the request, so the same id is not found a second time.
    QVERIFY(!s->connection()->unlinkRequest(4711, handle));
}

// The number of questions shows who decided: 0 means the pin settled it, 1 means the host's
// callback was asked once and its answer became the result.
void TestVaraClient::certificatePins_data()
{
    QTest::addColumn<QByteArray>("pin");
    QTest::addColumn<bool>("callbackAccepts");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<int>("questions");

    const std::array<uint8_t, 32> good = m_certificate.pin();
    const QByteArray matching(reinterpret_cast<const char *>(good.data()), 32);
    QByteArray other = matching;
    // XOR with a value other than 0 always changes the byte, so this pin differs from the real one
    // whatever the certificate is.
    other[0] = char(other[0] ^ 0x55);
    QByteArray insecure("INSECURE");
    // Eight characters and 24 zero bytes fill the 32 bytes of a pin.
    insecure.append(QByteArray(24, '\0'));

    QTest::newRow("pin matches") << matching << false << ResultSuccess << 0;
    QTest::newRow("pin differs, host refuses") << other << false << ResultNoTlsConnection << 1;
    QTest::newRow("pin differs, host accepts") << other << true << ResultSuccess << 1;
    QTest::newRow("no pin, host refuses") << QByteArray(32, '\0') << false << ResultNoTlsConnection << 1;
    QTest::newRow("insecure marker accepts any") << insecure << false << ResultSuccess << 0;
}

void TestVaraClient::certificatePins()
{
    QFETCH(QByteArray, pin);
    QFETCH(bool, callbackAccepts);
    QFETCH(ServiceResult, result);
    QFETCH(int, questions);

    // The question is asked during connect(), so the answer has to be chosen beforehand.
    m_log.acceptCertificates = callbackAccepts;
    std::unique_ptr<VARADeviceServer> s = session();
    s->setTls(true);
    s->setTlsPort(m_server->tlsPort());
    std::array<uint8_t, 32> sessionPin{};
    // Each row supplies exactly 32 bytes. The copy has no bounds check, so a longer pin in a new
    // row would write past the array.
    std::copy(pin.begin(), pin.end(), sessionPin.begin());
    s->setPin(sessionPin);

    QCOMPARE(s->connect(), result);
    QCOMPARE(m_log.certificateQuestions.load(), questions);
    QCOMPARE(s->isConnected(), result == ResultSuccess);
    // Kept for the user also when it was refused.
    QCOMPARE(s->peerCertificate().digest(QCryptographicHash::Sha256),
             QByteArray(reinterpret_cast<const char *>(m_certificate.pin().data()), 32));
    if (result == ResultSuccess)
        QCOMPARE(askHostName(*s), QByteArray("ryxsim"));
}

// A proxy type of 0 means that no proxy is passed at all; the other rows hand one to connect().
void TestVaraClient::connectFailures_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<QByteArray>("proxyHost");
    QTest::addColumn<bool>("ipv6Target");

    QTest::newRow("nobody listens") << 0 << QByteArray() << false;
    QTest::newRow("proxy without host") << int(PROXY_INFO::Socks5) << QByteArray() << false;
    QTest::newRow("proxy to an IPv6 target") << int(PROXY_INFO::Socks5) << QByteArray("127.0.0.1") << true;
}

void TestVaraClient::connectFailures()
{
    QFETCH(int, proxyType);
    QFETCH(QByteArray, proxyHost);
    QFETCH(bool, ipv6Target);

    // Read while the server still runs. Once it has stopped, the number is a loopback port that
    // nobody listens on.
    const uint16_t deadPort = m_server->plainPort();
    m_server.reset();
    InAddr target = loopbackInAddr(deadPort);
    if (ipv6Target) {
        target.kind = InAddrIpv6;
        target.ipv6Address[15] = 1;
        target.ipv6Port = deadPort;
    }
    PROXY_INFO proxy;
    proxy.type = proxyType;
    proxy.host = proxyHost;
    proxy.port = deadPort;

    // Declared before the client, which keeps a pointer to it; locals are destroyed in reverse
    // order, so the owner outlives the client.
    VARADeviceServer owner;
    VARAClient client(&owner);
    QCOMPARE(client.connect(target, proxyType ? &proxy : nullptr), -1);
    QVERIFY(client.lastError() != 0);
    QVERIFY(!client.isConnected());
    QVERIFY(!client.isOpen());

    std::unique_ptr<VARARequest> request =
        std::make_unique<VARARequest>(VaraOriginSession, VARARequestHeader::build(CmdGetHostName, 0, QByteArray()));
    // A refused send leaves the request with the caller, marked as failed. Callers can therefore
    // still read it and finish it themselves.
    QVERIFY(!client.sendRequest(request));
    QVERIFY(request);
    QCOMPARE(request->state, uint32_t(VaraRequestSendFailed));
}

// Destroys the session at the end of each round while its version request may still be unanswered.
// Repeating this 20 times varies the moment at which the receiving side is stopped.
void TestVaraClient::destroyRightAfterConnect()
{
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<VARADeviceServer> s = session();
        QCOMPARE(s->connect(), ResultSuccess);
        s->sendGetVersion(CmdGetVersion);
    }
    // Closing a connection by destroying its session is no loss and must not be reported as one.
    QCOMPARE(m_log.lost.load(), 0);
}

// Nothing is compared after the requests are sent: the test passes when each session can be torn
// down with up to 20 host name answers on their way, without a crash or a hang.
void TestVaraClient::destroyWhileRepliesArrive()
{
    SimAnswerOptions options;
    options.writeMode = SimAnswerOptions::WriteMode::Chunks;
    options.chunkSize = 64;
    m_server->setAnswerOptions(options);
    for (int round = 0; round < 10; ++round) {
        std::unique_ptr<VARADeviceServer> s = session();
        QCOMPARE(s->connect(), ResultSuccess);
        s->sendGetVersion(CmdGetVersion);
        for (int i = 0; i < 20; ++i)
            s->sendGetHostName();
        // Waits 0 to 9 ms depending on the round, so the destruction meets different stages of the
        // incoming 64-byte pieces.
        QTest::qSleep(round);
    }
}

QTEST_GUILESS_MAIN(TestVaraClient)
#include "tst_varaclient.moc"
