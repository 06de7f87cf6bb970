// Port requests between hosts: the host-to-host server against hostile and
// confused peers in process, and two services in two network namespaces
// that ask each other for a port.

#include "servicefixture.h"

#include <service/src/cnotificationtimer.h>
#include <service/src/cryxnotificationserver.h>
#include <service/src/cservicecomrequest.h>
#include <service/src/cservicereqserver.h>
#include <service/src/cserviceobject.h>
#include <service/src/hostrequestrelay.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <platform/devserver/simdevicetable.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/addressutils.h>
#include <core/records/varadevicestate.h>
#include <core/util/bytes.h>
#include <core/util/cmutex.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/support/hostrig.h>
#include <tests/support/networkscope.h>
#include <tests/support/notificationrecorder.h>
#include <tests/support/othernetwork.h>
#include <tests/support/samplerecords.h>
#include <tests/support/testsettings.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <iterator>
#include <memory>

namespace {

using Cmd = CRyxServiceRequest::ServiceCommand;
using Notification = CRyxServiceManager::ServiceNotification;

// Upper bound for the waits that poll. They return as soon as their condition holds, so a passing
// run does not spend this time, and a larger value slows down only failures.
constexpr int WaitMs = 10000;
// A plug-in claims the device on the server before it answers; under the
// sanitizers that can take longer than the usual 10 s.
constexpr int PluginReplyTimeoutMs = 30000;
// Port of the storage device in the built-in simulator table. betweenHosts looks up the vendor and
// product ids by it, so the table must keep a device on this port.
constexpr uint32_t StoragePort = 1001;
// The owner's prompt: short, so that the time-out case is quick.
constexpr int OwnerPopupSeconds = 2;

using ServiceTest::readReply;
// Long enough after the last byte awaited for one too many to show.
constexpr int GraceMs = 50;

// Turns hex digits into bytes and drops the spaces first, so that a frame can be written in its
// groups: "7847ab1f 0006" gives six bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Packs a record twice: wrapRecord puts a length of its own in front of it, then encode adds the
// frame header. A record of 2016 bytes thus makes a payload of 2020. The record is not checked, so
// the rows of frames_data can pass one that is too short or too long.
QByteArray hostFrame(quint16 code, const QByteArray &record)
{
    return RyxFrame::encode(code, RyxFrame::wrapRecord(record));
}

QByteArray hostFrame(quint16 code, const REQUEST_DEVICE_INFO &request)
{
    return hostFrame(code, RequestDeviceInfoCodec::encode(request));
}

// The local request channel carries the same structure in another encoding than the host-to-host
// port, so a frame from here must not go to hostPort, nor one from hostFrame to the local client.
QByteArray localFrame(quint16 command, const REQUEST_DEVICE_INFO &request)
{
    return RyxFrame::encode(command, LocalPayloadCodec::encodeRequest(request));
}

// The text must be a literal address, for no name is looked up. The port stays 0, which is also
// what the service is expected to put into the records it passes on.
VARA_ADDRESS hostAddress(const char *text)
{
    return toVaraAddress(QHostAddress(QLatin1String(text)), 0);
}

// The port that the tests' service holds: port 2 of 192.0.2.10.
REQUEST_DEVICE_INFO heldPortRequest(const QString &requester = QStringLiteral("bob@laptop"))
{
    // The port key is set on purpose: the tests check that it is gone from what managers and other
    // hosts get to see.
    REQUEST_DEVICE_INFO request = sampleRequest(requester);
    request.device.portKey = "key-of-ana";
    return request;
}

// A client from this source address (any of 127/8) to the host-to-host port.
std::unique_ptr<QTcpSocket> connectPeer(const char *source, quint16 port)
{
    // Binding the source first makes the server see a different host for each 127.x address, all
    // on one machine. The connect succeeds as soon as the kernel has put the connection into the
    // listener's queue, before the server code has run. A returned socket therefore does not mean
    // that the server kept the connection; the tests await a reply to learn that.
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(QLatin1String(source)), 0))
        return nullptr;
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// A manager on the notification channel that keeps every notification
// after the greeting, with its record.
class NotificationLog : public QObject
{
public:
    // The signal is connected before the socket, so that no early bytes are missed. The wait for
    // the greeting runs the event loop, which the service in this process needs to answer at all.
    // A true result means that later notifications will reach this log.
    bool connectTo(quint16 port)
    {
        connect(&m_socket, &QIODevice::readyRead, this, &NotificationLog::read);
        m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!m_socket.waitForConnected(5000))
            return false;
        m_socket.write(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
        return QTest::qWaitFor([this] { return m_greeted; }, WaitMs);
    }

    // Codes in order of arrival. Tests compare the whole list, so a notification too many, too few
    // or in the wrong order fails.
    QList<int> types() const
    {
        QList<int> types;
        for (const auto &entry : m_received)
            types.append(entry.first);
        return types;
    }

    // The reference points into the list, which the next notification may move. Use it before the
    // event loop runs again, or copy the record.
    const REQUEST_DEVICE_INFO &request(qsizetype index) const { return m_received.at(index).second; }
    qsizetype count() const { return m_received.size(); }

private:
    void read()
    {
        // One readyRead can bring several frames or a part of one, so frames are cut until no
        // complete one is left. The rest stays in the socket for the next signal.
        RyxFrame::Frame frame;
        while (RyxFrame::readFrame(m_socket, RyxFrame::EmptyPayload::Absent, frame) == RyxFrame::CutResult::Complete) {
            // The greeting is not logged, so index 0 is the first real notification.
            if (frame.type == RyxLocal::NotifyHello) {
                m_greeted = true;
                continue;
            }
            // The decoding result is ignored on purpose: a notification whose payload does not
            // decode still appears in types() and makes the comparison there count it.
            REQUEST_DEVICE_INFO request;
            (void)LocalPayloadCodec::decodeRequest(frame.payload, request);
            m_received.append({int(frame.type), request});
        }
    }

    QTcpSocket m_socket;
    bool m_greeted = false;
    QList<QPair<int, REQUEST_DEVICE_INFO>> m_received;
};

// Carl's port 2 of 192.0.2.10, held by this host without the driver
// knowing it; it leaves the list with the guard.
DEVICE_INFO heldDevice()
{
    // The owner text differs from the names of the requesters, bob@laptop and eve@desk, so a test
    // can tell that a notification took it from the held device.
    DEVICE_INFO info = sampleDevice();
    info.ownerName = QStringLiteral("carl@desk");
    return info;
}

// Puts the port into the mounted list of the running service. The guard keeps using that list, so
// it has to live in the test function, which ends before cleanup() stops the service.
struct HeldPort : ServiceTest::FakeMountedDevice {
    explicit HeldPort(USBMountedDeviceList &list)
        : FakeMountedDevice(list, heldDevice(), VaraStateActivated)
    {
    }
};

} // namespace

// Qt Test calls init() and cleanup() around each data row, so each row of the in-process tests
// gets a new service and an empty notification log. No pending request, prompt or connection count
// carries over from one row to the next.
class Tst_hostrequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void frames_data();
    void frames();
    void answers_data();
    void answers();
    void promptOverLoopback_data();
    void promptOverLoopback();
    void ownerUnreachable_data();
    void ownerUnreachable();
    void silentOwnerBlocksNothing();
    void idleConnections_data();
    void idleConnections();
    void droppedRecordsDoNotKeepAConnection();
    void sendsUnderWayAreCapped();
    void recordsLeaveWithoutSecrets();
    void connectionsPerPeer();
    void floodThenLocalClient();

    void betweenHosts();

private:
    // Sets the seconds that a prompt waits for the user. Call it before the request that raises
    // the prompt. With 0 the timer still runs for about a second.
    void setPopupTimeout(int seconds);
    // Writes a local command and waits for its "1".
    [[nodiscard]] bool localCommand(quint16 command, const REQUEST_DEVICE_INFO &request);

    // The process test's: its hosts' settings files take their names from it.
    TestSettingsSandbox m_sandbox;
    // Declared before the log, so it is also destroyed after it, the same order that cleanup()
    // keeps.
    ServiceFixture m_fixture;
    std::unique_ptr<NotificationLog> m_notifications;
};

// Order matters: prepare() comes before the start, the host port must be listening before a peer
// connects, and the log must be greeted before a test causes a notification. The client is opened
// here too, so that a failure shows in init() and not in the middle of a test.
void Tst_hostrequests::init()
{
    // The process test runs its own programs.
    if (QByteArray(QTest::currentTestFunction()) == "betweenHosts")
        return;
    QVERIFY(m_fixture.prepare());
    QVERIFY(m_fixture.startService());
    CServiceObject *service = m_fixture.service;
    QVERIFY(service->hostServer() && service->hostServer()->isListening());
    m_notifications = std::make_unique<NotificationLog>();
    QVERIFY(m_notifications->connectTo(m_fixture.notificationPort));
    QVERIFY(m_fixture.client());
}

void Tst_hostrequests::cleanup()
{
    // The log is a client of the service, so it goes first, while the service still runs.
    m_notifications.reset();
    m_fixture.stop();
}

void Tst_hostrequests::setPopupTimeout(int seconds)
{
    managerSettings()->setValue(QStringLiteral("options/disconnectPopupTimeout"), seconds);
}

// The "1" says that the service took the command, not that the other host was reached. That
// outcome arrives later as a notification, which the tests await separately.
bool Tst_hostrequests::localCommand(quint16 command, const REQUEST_DEVICE_INFO &request)
{
    m_fixture.client()->write(localFrame(command, request));
    return readReply(*m_fixture.client(), 1, 0) == "1";
}

void Tst_hostrequests::frames_data()
{
    // Each piece is written on its own, with a pause between them. "reply" is all that the peer
    // may read back, and "closed" tells whether the server must end the connection afterwards.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<int>>("notifications");
    QTest::addColumn<bool>("closed");

    const REQUEST_DEVICE_INFO held = heldPortRequest();
    const QByteArray request = hostFrame(RyxLocal::ComRequest, held);
    const QByteArray record = RequestDeviceInfoCodec::encode(held);
    REQUEST_DEVICE_INFO notHeld = held;
    notHeld.device.portNumber = 3;
    REQUEST_DEVICE_INFO otherServer = held;
    otherServer.device.server.address[3] = 11;
    // The magic is 7847ab1f; changing its last byte leaves a frame that is correct in all other
    // respects.
    QByteArray wrongMagic = request;
    wrongMagic[3] = '\x1e';
    // The frame's array holds 2020 bytes, but the record inside says 2015.
    QByteArray innerShort = request;
    // Only the inner length changes. The lengths in the frame header stay as they were, so the
    // frame arrives complete and the contradiction lies inside its payload.
    putU32Be(innerShort.data(), RyxFrame::OffPayload, 2015);

    const QList<int> prompt{Notification::NotifyDevRequest};
    QTest::newRow("request for a held port") << QByteArrayList{request} << QByteArray("1") << prompt << false;
    QTest::newRow("request in two pieces: handled after the second")
        << QByteArrayList{request.left(1000), request.mid(1000)} << QByteArray("1") << prompt << false;
    // The "1" confirms the frame and says nothing about the port, so the asking host cannot tell
    // from it whether the port is held here.
    QTest::newRow("request for a port not held here: answered, no prompt")
        << QByteArrayList{hostFrame(RyxLocal::ComRequest, notHeld)} << QByteArray("1") << QList<int>() << false;
    QTest::newRow("request for the port of another server")
        << QByteArrayList{hostFrame(RyxLocal::ComRequest, otherServer)} << QByteArray("1") << QList<int>() << false;
    // Both frames go out in one write and both are confirmed. The second asks for the same port on
    // behalf of the same user, so the open prompt covers it.
    QTest::newRow("the same request twice: one prompt") << QByteArrayList{request + request} << QByteArray("11")
                                                        << prompt << false;
    // Same port and same source address, but bob@laptop and eve@desk: the user's name is part of
    // what makes a request a repeat.
    QTest::newRow("two users ask: two prompts")
        << QByteArrayList{request + hostFrame(RyxLocal::ComRequest, heldPortRequest(QStringLiteral("eve@desk")))}
        << QByteArray("11") << QList<int>{Notification::NotifyDevRequest, Notification::NotifyDevRequest} << false;
    // Code 6 is how a host tells its own managers that a peer was not reached, so a peer must not
    // be able to raise it here.
    QTest::newRow("code 6 from the network: answered, nothing raised")
        << QByteArrayList{hostFrame(RyxLocal::ComRequestNoCon, held)} << QByteArray("1") << QList<int>() << false;
    // A code 6 without a record is passed over and the connection stays, whereas a request (code
    // 1) without one ends it, as a later row shows.
    QTest::newRow("code 6 without a record: no answer") << QByteArrayList{RyxFrame::encodeHeader(RyxLocal::ComRequestNoCon)}
                                                        << QByteArray() << QList<int>() << false;
    // The three bytes are no valid record, yet the connection stays: the record's form matters
    // only for codes that the server knows.
    QTest::newRow("unknown code with a short payload") << QByteArrayList{RyxFrame::encode(9, "abc")} << QByteArray("1")
                                                       << QList<int>() << false;
    // This host asked nobody, so there is no open request that the answer could match. It is
    // confirmed like other frames and goes no further.
    QTest::newRow("unsolicited yes: dropped") << QByteArrayList{hostFrame(RyxLocal::ComRequestYes, held)} << QByteArray("1")
                                              << QList<int>() << false;
    QTest::newRow("unsolicited no, prompt timed out, no answer: dropped")
        << QByteArrayList{hostFrame(RyxLocal::ComRequestNo, held) + hostFrame(RyxLocal::ComRequestTimeout, held)
                          + hostFrame(RyxLocal::ComRYXTimeout, held)}
        << QByteArray("111") << QList<int>() << false;
    QTest::newRow("request without a record: closed")
        << QByteArrayList{RyxFrame::encodeHeader(RyxLocal::ComRequest)} << QByteArray() << QList<int>() << true;
    // A record is exactly 2016 bytes. This row sends 2015 and the next one 2017, with lengths in
    // the frame that match what is sent, so the record's own size is what is refused.
    QTest::newRow("record one byte short: closed") << QByteArrayList{hostFrame(RyxLocal::ComRequest, record.left(2015))}
                                                   << QByteArray() << QList<int>() << true;
    // The character is appended as one more byte; it does not end a string here.
    QTest::newRow("record one byte long: closed") << QByteArrayList{hostFrame(RyxLocal::ComRequest, record + '\0')}
                                                  << QByteArray() << QList<int>() << true;
    QTest::newRow("wrapped record shorter than its array: closed")
        << QByteArrayList{innerShort} << QByteArray() << QList<int>() << true;
    QTest::newRow("wrong magic: closed") << QByteArrayList{wrongMagic} << QByteArray() << QList<int>() << true;
    // Fourteen bytes that announce about 2 GB. The server must judge the length when it reads it:
    // waiting for the rest would keep the connection open past the 2 s that frames() allows.
    QTest::newRow("length far above a record: closed at once")
        << QByteArrayList{hex("7847ab1f 0006 7fffffff 7fffffff")} << QByteArray() << QList<int>() << true;
    // Frames are handled in order, so the good one is confirmed and prompts before the bad one
    // ends the connection. The "1" must still reach the peer.
    QTest::newRow("request, then wrong magic: answered, then closed")
        << QByteArrayList{request + wrongMagic} << QByteArray("1") << prompt << true;
}

void Tst_hostrequests::frames()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, notifications);
    QFETCH(bool, closed);

    // The port must be in the list before the first frame arrives, or the rows that expect a
    // prompt would get none.
    HeldPort held(m_fixture.service->serviceClient()->mountedDevices());
    const auto peer = connectPeer("127.0.0.1", m_fixture.hostPort);
    QVERIFY(peer);
    // Sends all pieces but the last, which follows after the loop. With one piece the loop does
    // nothing; the list must not be empty.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        peer->write(pieces.at(i));
        QTest::qWait(50);
        // A piece of a frame consumes nothing.
        QCOMPARE(peer->readAll(), QByteArray());
    }
    peer->write(pieces.last());

    QCOMPARE(readReply(*peer, reply.size(), GraceMs), reply);
    // For a row that expects no notification this passes at once, since the list starts empty. The
    // second comparison at the end of the test is the one that catches an unwanted notification.
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), notifications, WaitMs);
    for (qsizetype i = 0; i < m_notifications->count(); ++i) {
        const REQUEST_DEVICE_INFO &told = m_notifications->request(i);
        // The owner text of the held device; the answer goes to the sender,
        // whatever the record said; no port key reaches a manager.
        QCOMPARE(told.device.ownerName, QStringLiteral("carl@desk"));
        QVERIFY(isSameVaraAddress(told.requesterHost, hostAddress("127.0.0.1")));
        // The peer's TCP source port is not passed on; an answer goes to the host's known port
        // instead.
        QCOMPARE(told.requesterHost.port, uint16_t(0));
        QVERIFY(told.device.portKey.isEmpty());
    }
    if (closed) {
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 2000);
    } else {
        // A short wait, so that a close by the server would have reached this socket before its
        // state is read.
        QTest::qWait(50);
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    }
    // Gives a late or doubled notification time to arrive before the list is compared again.
    QTest::qWait(100);
    QCOMPARE(m_notifications->types(), notifications);
}

void Tst_hostrequests::answers_data()
{
    // "requested" tells whether this host asks first, "source" is the address the answer comes
    // from, "field" names the one part of the answer that is changed, "sends" is how often it is
    // sent, and a "notification" of -1 means that managers must hear nothing.
    QTest::addColumn<bool>("requested");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("notification");

    QTest::newRow("yes from the owner") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes) << QByteArray() << 1
                                        << int(Notification::NotifyDevRequestYes);
    QTest::newRow("no from the owner") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestNo) << QByteArray() << 1
                                       << int(Notification::NotifyDevRequestNo);
    QTest::newRow("owner's prompt timed out") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestTimeout)
                                              << QByteArray() << 1 << int(Notification::NotifyDevRequestTimeout);
    QTest::newRow("owner's manager silent") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRYXTimeout) << QByteArray()
                                            << 1 << int(Notification::NotifyDevRYXTimeout);
    // Both copies are confirmed with "1", but the first uses up the open request, so the second
    // matches nothing and raises no notification.
    QTest::newRow("an answer is taken once") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes) << QByteArray()
                                             << 2 << int(Notification::NotifyDevRequestYes);
    // The request went to 127.0.0.2. The address the connection comes from decides here, so a
    // record that is right in all its fields does not help 127.0.0.3.
    QTest::newRow("yes from another host") << true << QByteArray("127.0.0.3") << int(RyxLocal::ComRequestYes) << QByteArray()
                                           << 1 << -1;
    // In this row and the next two the right host answers, but about a port, server or user that
    // was not asked for. Each of the three must match by itself.
    QTest::newRow("yes for another port") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes)
                                          << QByteArray("port") << 1 << -1;
    QTest::newRow("yes for another server") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes)
                                            << QByteArray("server") << 1 << -1;
    QTest::newRow("yes for another user") << true << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes)
                                          << QByteArray("user") << 1 << -1;
    QTest::newRow("yes without a request") << false << QByteArray("127.0.0.2") << int(RyxLocal::ComRequestYes) << QByteArray()
                                           << 1 << -1;
}

// This host asked 127.0.0.2 for port 2 (its code 1 reaches this service's
// own port, where the port is not held, and is answered "1"); then a peer
// answers.
void Tst_hostrequests::answers()
{
    QFETCH(bool, requested);
    QFETCH(QByteArray, source);
    QFETCH(int, code);
    QFETCH(QByteArray, field);
    QFETCH(int, sends);
    QFETCH(int, notification);

    REQUEST_DEVICE_INFO request = heldPortRequest();
    request.ownerHost = hostAddress("127.0.0.2");
    if (requested)
        QVERIFY(localCommand(Cmd::CmdRequestDevice, request));

    // Starts as an exact copy of the request, so a row without a "field" matches and the others
    // differ in just the part they name. The owner text is set in all rows, for the manager is to
    // be told the one in the answer.
    REQUEST_DEVICE_INFO answer = request;
    answer.device.ownerName = QStringLiteral("carl@desk");
    if (field == "port")
        answer.device.portNumber = 3;
    else if (field == "server")
        answer.device.server.address[3] = 11;
    else if (field == "user")
        answer.requesterName = QStringLiteral("eve@desk");
    const auto peer = connectPeer(source.constData(), m_fixture.hostPort);
    QVERIFY(peer);
    // All copies go out in one write, so a second one is already waiting when the first is
    // handled.
    QByteArray frames;
    for (int i = 0; i < sends; ++i)
        frames += hostFrame(quint16(code), answer);
    peer->write(frames);
    QCOMPARE(readReply(*peer, sends, GraceMs), QByteArray(sends, '1'));

    const QList<int> expected = notification < 0 ? QList<int>() : QList<int>{notification};
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), expected, WaitMs);
    QTest::qWait(100);
    QCOMPARE(m_notifications->types(), expected);
    if (notification >= 0) {
        const REQUEST_DEVICE_INFO &told = m_notifications->request(0);
        QCOMPARE(told.device.ownerName, QStringLiteral("carl@desk"));
        // In a notification about an answer this field holds the host that was asked, not the one
        // that asked.
        QVERIFY(isSameVaraAddress(told.requesterHost, hostAddress("127.0.0.2")));
    }
}

void Tst_hostrequests::promptOverLoopback_data()
{
    // An answer of 0 means that the test sends no command at all and leaves the prompt to its
    // timer.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("notification");

    QTest::newRow("the owner says yes") << int(Cmd::CmdRequestDeviceYes) << int(Notification::NotifyDevRequestYes);
    QTest::newRow("the owner says no") << int(Cmd::CmdRequestDeviceNo) << int(Notification::NotifyDevRequestNo);
    QTest::newRow("nobody answers the prompt") << 0 << int(Notification::NotifyDevRYXTimeout);
}

// This host asks itself for a port that it holds: its own requests and
// answers travel the whole road over the loopback.
void Tst_hostrequests::promptOverLoopback()
{
    QFETCH(int, answer);
    QFETCH(int, notification);

    // Shortens the prompt to about 1 s. The rows with an answer must send it within that time, or
    // the timer would answer first.
    setPopupTimeout(0);
    HeldPort held(m_fixture.service->serviceClient()->mountedDevices());
    // One log sees both ends, because this host is asker and owner at once: first the prompt that
    // the owner's manager gets, then the answer that the asker's manager gets.
    REQUEST_DEVICE_INFO request = heldPortRequest();
    request.ownerHost = hostAddress("127.0.0.1");
    QVERIFY(localCommand(Cmd::CmdRequestDevice, request));
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), QList<int>{Notification::NotifyDevRequest}, WaitMs);
    CRyxNotificationServer *server = m_fixture.service->notificationServer();
    // The prompt has started exactly one timer, which is a child of the notification server. The
    // checks below rely on that parent to find what is left over.
    QCOMPARE(server->findChildren<CNotificationTimer *>().size(), 1);

    // The record from the prompt goes back unchanged, as a manager would send it. Its
    // requesterHost, filled in from the connection, tells the service where the answer must go.
    if (answer != 0)
        QVERIFY(localCommand(quint16(answer), m_notifications->request(0)));
    const QList<int> expected{Notification::NotifyDevRequest, notification};
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), expected, WaitMs);
    // The timer goes once it has fired or been answered, and so do the sends.
    QTRY_VERIFY(server->findChildren<CNotificationTimer *>().isEmpty());
    // Sends are children of the notification server or of the relay, depending on who started
    // them, so both are searched. The checks poll because a send ends only after its peer has
    // confirmed it, which needs the event loop.
    QTRY_VERIFY(server->findChildren<CServiceComRequest *>().isEmpty());
    QTRY_VERIFY(m_fixture.service->hostRequestRelay()->findChildren<CServiceComRequest *>().isEmpty());
    // After an answer the prompt's timer sends no code 5 as well (it would
    // come after 1 s).
    QTest::qWait(answer != 0 ? 1500 : 100);
    QCOMPARE(m_notifications->types(), expected);
}

void Tst_hostrequests::ownerUnreachable_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("portClosed");

    QTest::newRow("request without an owner address") << int(Cmd::CmdRequestDevice) << QByteArray("0.0.0.0")
                                                      << false;
    QTest::newRow("request to a closed port") << int(Cmd::CmdRequestDevice) << QByteArray("127.0.0.2") << true;
    QTest::newRow("yes to a closed port") << int(Cmd::CmdRequestDeviceYes) << QByteArray("127.0.0.2") << true;
    QTest::newRow("no to a multicast address") << int(Cmd::CmdRequestDeviceNo) << QByteArray("224.0.0.1") << false;
}

void Tst_hostrequests::ownerUnreachable()
{
    QFETCH(int, command);
    QFETCH(QByteArray, address);
    QFETCH(bool, portClosed);

    if (portClosed)
        m_fixture.service->hostServer()->close();
    REQUEST_DEVICE_INFO request = heldPortRequest();
    // A request goes to ownerHost, a yes or no to requesterHost. Setting both lets one test body
    // serve all commands.
    request.ownerHost = hostAddress(address.constData());
    request.requesterHost = hostAddress(address.constData());
    QVERIFY(localCommand(quint16(command), request));
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), QList<int>{Notification::NotifyDevRequestNoCon}, WaitMs);
    // The manager gets back its own record so that it can tell which request failed, with the port
    // key removed.
    REQUEST_DEVICE_INFO told = request;
    told.device.portKey.clear();
    // Comparing the encoded bytes covers each field that the codec writes, without naming them
    // here.
    QCOMPARE(RequestDeviceInfoCodec::encode(m_notifications->request(0)), RequestDeviceInfoCodec::encode(told));

    // A late answer of an owner that was never reached is not taken.
    if (portClosed && command == Cmd::CmdRequestDevice) {
        // The server listens again on the same port, so the answer does arrive, and from the
        // address that was asked. It is confirmed but raises nothing, because the failed send has
        // already ended the request.
        QVERIFY(m_fixture.service->hostServer()->listen(QHostAddress::Any, m_fixture.hostPort));
        const auto peer = connectPeer("127.0.0.2", m_fixture.hostPort);
        QVERIFY(peer);
        peer->write(hostFrame(RyxLocal::ComRequestYes, request));
        QCOMPARE(readReply(*peer, 1, GraceMs), QByteArray("1"));
        QTest::qWait(100);
        QCOMPARE(m_notifications->count(), 1);
    }
}

// Requests to an owner that never answers: beyond the cap they fail at
// once (notification 8) instead of holding more sockets.
void Tst_hostrequests::sendsUnderWayAreCapped()
{
    // Makes room on the port for a listener that accepts and stays silent. Each send then connects
    // and keeps waiting for its "1", so the sends pile up instead of finishing.
    m_fixture.service->hostServer()->close();
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::Any, m_fixture.hostPort));
    // Must equal the limit in the service. With 35 requests, 32 stay under way and 3 fail.
    constexpr int Cap = 32;
    for (int i = 0; i < Cap + 3; ++i) {
        // A different user for each turn makes each request one of its own and not a repeat of an
        // earlier one.
        REQUEST_DEVICE_INFO request = heldPortRequest(QStringLiteral("user%1@host").arg(i));
        request.ownerHost = hostAddress("127.0.0.2");
        QVERIFY(localCommand(Cmd::CmdRequestDevice, request));
    }
    // The three refusals must come well before the waiting sends reach their reply time-out of
    // about 10 s, which would add notifications of the same kind.
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->count(), 3, WaitMs);
    QTest::qWait(200);
    QCOMPARE(m_notifications->types(), QList<int>(3, Notification::NotifyDevRequestNoCon));
    // Users are numbered from 0, so user32 is the first one past the cap. The older sends keep
    // their places and the new one is turned away.
    QCOMPARE(m_notifications->request(0).requesterName, QStringLiteral("user%1@host").arg(Cap));
}

void Tst_hostrequests::recordsLeaveWithoutSecrets()
{
    REQUEST_DEVICE_INFO request = heldPortRequest();
    // Any value but zero will do: a pin that was removed can then be told from one that was not
    // set.
    request.device.certPin.fill(0x5a);
    REQUEST_DEVICE_INFO sent;
    QCOMPARE(RequestDeviceInfoCodec::decode(CServiceComRequest::encodeForPeer(request), sent), ResultSuccess);
    QVERIFY(sent.device.portKey.isEmpty());
    QCOMPARE(sent.device.certPin, (std::array<uint8_t, 32>{}));
    // Taking the same two fields out of the original must give the same bytes, which shows that
    // encodeForPeer changes nothing else.
    request.device.portKey.clear();
    request.device.certPin.fill(0);
    QCOMPARE(RequestDeviceInfoCodec::encode(sent), RequestDeviceInfoCodec::encode(request));
}

// An owner that takes the connection and never answers: the local clients
// are served meanwhile, and notification 8 comes after the reply time-out.
void Tst_hostrequests::silentOwnerBlocksNothing()
{
    m_fixture.service->hostServer()->close();
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::Any, m_fixture.hostPort));
    REQUEST_DEVICE_INFO request = heldPortRequest();
    request.ownerHost = hostAddress("127.0.0.2");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(localCommand(Cmd::CmdRequestDevice, request));
    // Waits until the send has really connected. Otherwise the local command below might be served
    // before there is anything that could block it.
    QVERIFY(QTest::qWaitFor([&silent] { return silent.hasPendingConnections(); }, WaitMs));
    m_fixture.client()->write(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()));
    // No port is held in this test, so the count is "0". What matters is that it comes while the
    // send is still waiting.
    QCOMPARE(readReply(*m_fixture.client(), 1, 0), QByteArray("0"));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_notifications->count(), 0);

    // Longer than WaitMs, because the reply time-out itself takes about as long as that.
    QTRY_COMPARE_WITH_TIMEOUT(m_notifications->types(), QList<int>{Notification::NotifyDevRequestNoCon}, 15000);
    // The lower bound proves that the notification came from the time-out and not from an early
    // failure to connect.
    QVERIFY2(clock.elapsed() >= 9500, qPrintable(QString::number(clock.elapsed())));
}

void Tst_hostrequests::idleConnections_data()
{
    // "sent" is written once and followed by silence; "reply" is what the peer must have received
    // by the time the server closes.
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("nothing sent") << QByteArray() << QByteArray();
    QTest::newRow("half a header") << hex("7847ab") << QByteArray();
    // The frame is confirmed, but a peer that sends just this is closed like one that sends
    // nothing.
    QTest::newRow("code 6 only") << hostFrame(RyxLocal::ComRequestNoCon, heldPortRequest()) << QByteArray("1");
}

void Tst_hostrequests::idleConnections()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);

    // Set before the peer connects, so that the short limit holds for its connection from the
    // start.
    m_fixture.service->hostServer()->setIdleTimeout(300);
    const auto peer = connectPeer("127.0.0.1", m_fixture.hostPort);
    QVERIFY(peer);
    peer->write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 3000);
    // What arrived before the close can still be read from the socket afterwards, so the reply is
    // compared here.
    QCOMPARE(peer->readAll(), reply);
}

void Tst_hostrequests::droppedRecordsDoNotKeepAConnection()
{
    m_fixture.service->hostServer()->setIdleTimeout(300);
    REQUEST_DEVICE_INFO notHeld = heldPortRequest();
    // A port that is not held here, so the server confirms the request and has nothing more to do
    // with it.
    notHeld.device.portNumber = 17;
    const QByteArray frame = hostFrame(RyxLocal::ComRequest, notHeld);
    const auto peer = connectPeer("127.0.0.1", m_fixture.hostPort);
    QVERIFY(peer);
    QElapsedTimer clock;
    clock.start();
    // Each record is answered and dropped; none of them buys more time.
    while (peer->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 3000) {
        // Written about every 100 ms against an idle limit of 300 ms. If a record restarted the
        // limit, the connection would outlive the 3000 ms of the loop and the state check below
        // would fail.
        peer->write(frame);
        QTest::qWait(100);
    }
    QCOMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
}

void Tst_hostrequests::connectionsPerPeer()
{
    // Code 6 with a record is confirmed and raises nothing, so it serves as a plain test of
    // whether the server handles a connection.
    const QByteArray ping = hostFrame(RyxLocal::ComRequestNoCon, heldPortRequest());
    std::vector<std::unique_ptr<QTcpSocket>> open;
    // Eight is the number of connections that one address may hold. Awaiting each "1" makes sure
    // that the server has taken and counted a connection before the next one comes.
    for (int i = 0; i < 8; ++i) {
        open.push_back(connectPeer("127.0.0.4", m_fixture.hostPort));
        QVERIFY(open.back());
        open.back()->write(ping);
        QCOMPARE(readReply(*open.back(), 1, 0), QByteArray("1"));
    }
    // This connect still succeeds, since the kernel completes it. The refusal shows afterwards:
    // the connection closes and the ping gets no "1".
    const auto oneTooMany = connectPeer("127.0.0.4", m_fixture.hostPort);
    QVERIFY(oneTooMany);
    oneTooMany->write(ping);
    QTRY_COMPARE_WITH_TIMEOUT(oneTooMany->state(), QAbstractSocket::UnconnectedState, 3000);
    QCOMPARE(oneTooMany->readAll(), QByteArray());

    const auto otherPeer = connectPeer("127.0.0.5", m_fixture.hostPort);
    QVERIFY(otherPeer);
    otherPeer->write(ping);
    QCOMPARE(readReply(*otherPeer, 1, 0), QByteArray("1"));

    // One that went makes room for the next.
    open.front()->disconnectFromHost();
    // The socket is destroyed at once, and the pause gives the server time to see the close and
    // lower its count.
    open.front().reset();
    QTest::qWait(100);
    const auto next = connectPeer("127.0.0.4", m_fixture.hostPort);
    QVERIFY(next);
    next->write(ping);
    QCOMPARE(readReply(*next, 1, 0), QByteArray("1"));
}

// Thousands of requests for a held port: one prompt, and the local request
// channel is answered while they are read.
void Tst_hostrequests::floodThenLocalClient()
{
    HeldPort held(m_fixture.service->serviceClient()->mountedDevices());
    // Four connections stay below the limit of eight for one address. Together they send 2000
    // requests, about 1 MB on each connection.
    constexpr int Connections = 4;
    constexpr int FramesEach = 500;
    QByteArray flood;
    for (int i = 0; i < FramesEach; ++i)
        flood += hostFrame(RyxLocal::ComRequest, heldPortRequest());
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < Connections; ++i) {
        peers.push_back(connectPeer("127.0.0.6", m_fixture.hostPort));
        QVERIFY(peers.back());
        peers.back()->write(flood);
    }
    // Started after the flood has been written, so it times just the local request. Waiting for
    // that reply also lets the server work on the flood, so the two compete.
    QElapsedTimer clock;
    clock.start();
    m_fixture.client()->write(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()));
    const QByteArray reply = readReply(*m_fixture.client(), 1, 0);
    const qint64 elapsed = clock.elapsed();
    // One port is held, so the count of mounted devices is "1".
    QCOMPARE(reply, QByteArray("1"));
    QVERIFY2(elapsed < 1000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));

    for (const auto &peer : peers) {
        // Answers arrive in several reads and are added up. The comparison afterwards is exact, so
        // an answer too many fails as well as a wrong one.
        QByteArray answers;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answers += peer->readAll();
                return answers.size() >= FramesEach;
            },
            30000));
        QCOMPARE(answers, QByteArray(FramesEach, '1'));
    }
    // All 2000 requests name the same user and port and come from one address, so they count as
    // one request.
    QCOMPARE(m_notifications->types(), QList<int>{Notification::NotifyDevRequest});
}

// Two hosts, each a network namespace with its own driver stand-in and
// ryxservice, joined by a veth pair: A (this test's namespace, 10.77.0.1)
// asks B (10.77.0.2) for a port that B holds, and B's user answers or not.
void Tst_hostrequests::betweenHosts()
{
    // Comes first because all that follows changes interfaces and opens ports, which must happen
    // in a namespace of the test's own.
    RYX_RUN_IN_PRIVATE_NETWORK();
    if (PrivateNetwork::toolPath(QStringLiteral("nsenter")).isEmpty())
        QSKIP("nsenter is not installed");
    QString error;
    // In a new network namespace the loopback is down, and both the service and its local clients
    // use it.
    QVERIFY2(PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                  QStringLiteral("lo"), QStringLiteral("up")},
                                 &error),
             qPrintable(error));
    OtherNetwork other;
    QVERIFY2(other.create(&error), qPrintable(error));
    QVERIFY2(other.linkTo(QStringLiteral("hra"), QStringLiteral("10.77.0.1/24"), QStringLiteral("hrb"),
                                 QStringLiteral("10.77.0.2/24"), &error),
             qPrintable(error));

    // The same ports on both hosts; this process's clients read them too.
    const quint16 requestPort = ServiceTest::freePort(QHostAddress::Any);
    // Each namespace has its own port space, so the numbers found here can be used on B as well.
    const quint16 notificationPort = ServiceTest::freePort(QHostAddress::Any);
    const quint16 hostPort = ServiceTest::freePort(QHostAddress::Any);
    QVERIFY(requestPort != 0 && notificationPort != 0 && hostPort != 0);
    // Each port is looked up on its own, so the same number could come back twice. Two servers of
    // one host would then collide.
    QVERIFY(requestPort != notificationPort && hostPort != requestPort && hostPort != notificationPort);
    {
        const auto manager = managerSettings();
        manager->setValue(QStringLiteral("options/requestSrvPort"), requestPort);
        manager->setValue(QStringLiteral("options/notificationSrvPort"), notificationPort);
    }
    // Both hosts get the same settings. The short prompt time matters on B, where the prompts
    // appear.
    const QVariantMap managerKeys{{QStringLiteral("options/requestSrvPort"), unsigned(requestPort)},
                                  {QStringLiteral("options/notificationSrvPort"), unsigned(notificationPort)},
                                  {QStringLiteral("options/disconnectPopupTimeout"), OwnerPopupSeconds}};
    const QVariantMap serviceKeys{{QStringLiteral("serviceSrvPort"), unsigned(hostPort)}};

    // A null network means the test's own namespace. The rigs are declared after "other", so they
    // are taken down before the namespace that host B lives in.
    HostRig hostA(nullptr);
    HostRig hostB(&other);
    for (HostRig *host : {&hostA, &hostB}) {
        QVERIFY2(host->configure(m_sandbox, managerKeys, serviceKeys, &error), qPrintable(error));
        QVERIFY2(host->startVhci(&error), qPrintable(error));
    }
    // Only B needs a device server, for it is the host that holds a port.
    QVERIFY2(hostB.startServer(&error), qPrintable(error));
    for (HostRig *host : {&hostA, &hostB})
        QVERIFY2(host->startService(requestPort, &error), qPrintable(error));

    NotificationRecorder notificationsA;
    QVERIFY(notificationsA.connectToService());
    NotificationRecorder notificationsB;
    {
        NetworkScope inB(&other);
        // A socket belongs to the namespace it was created in and stays there, so this recorder
        // keeps talking to B after the scope has ended.
        QVERIFY(inB.isEntered());
        QVERIFY(notificationsB.connectToService());
    }
    QTRY_VERIFY_WITH_TIMEOUT(notificationsA.greeted() && notificationsB.greeted(), WaitMs);

    // B's user activates the storage stick behind port 1.
    DEVICE_INFO stick;
    // The server's address is the one that B uses, its own loopback. The request from A must carry
    // the same address, since B compares it with the port it holds.
    stick.server = toVaraAddress(QHostAddress(QHostAddress::LocalHost), hostB.serverPort());
    stick.portNumber = StoragePort;
    for (const SimDevice &device : SimDeviceTable::builtIn().devices) {
        if (device.port == StoragePort) {
            stick.idVendor = device.vendorId();
            stick.idProduct = device.productId();
        }
    }
    stick.interfaceNumber = -1;
    stick.ownerName = QStringLiteral("olga@hostb");
    {
        NetworkScope inB(&other);
        CRyxServiceRequest plugin(3000, PluginReplyTimeoutMs);
        QByteArray reply;
        // The reply is awaited and checked, so B holds the port before A asks for it.
        QCOMPARE(plugin.sendFrame(Cmd::CmdPlugin, LocalPayloadCodec::encodeDevice(stick, QStringLiteral("olga")),
                                  &reply),
                 ResultSuccess);
        ServiceResult result = ResultUnknownError;
        QCOMPARE(LocalReplyCodec::decodeResult(reply, result), ResultSuccess);
        QCOMPARE(result, ResultSuccess);
    }

    REQUEST_DEVICE_INFO request;
    request.device = stick;
    // Deliberately not the owner that B knows. The prompt on B must show olga@hostb, which proves
    // that B fills in the text from its own device.
    request.device.ownerName = QStringLiteral("someone@hostb");
    request.ownerHost = hostAddress("10.77.0.2");
    request.requesterName = QStringLiteral("ana@hosta");
    // B must answer where the request came from, not here.
    request.requesterHost = hostAddress("10.0.0.2");

    struct Case {
        const char *name;
        quint16 answer; // B's command; 0: B's user does not answer
        Notification expected;
    };
    // The unanswered case has to stay last: once its timer has fired, a timer left running from an
    // earlier case would have fired too, and the check after the loop relies on that.
    const Case cases[] = {
        {"yes", Cmd::CmdRequestDeviceYes, Notification::NotifyDevRequestYes},
        {"no", Cmd::CmdRequestDeviceNo, Notification::NotifyDevRequestNo},
        {"B's prompt timed out", Cmd::CmdRequestDeviceTimeout, Notification::NotifyDevRequestTimeout},
        {"nobody answers on B", 0, Notification::NotifyDevRYXTimeout},
    };
    // Grows by one entry for each case and is compared as a whole, so a stray notification from an
    // earlier case fails the next one.
    QList<int> expectedA;
    for (const Case &step : cases) {
        // Index of the notification that this case will cause on B.
        const qsizetype seenB = notificationsB.count();
        CRyxServiceRequest ask;
        QByteArray reply;
        QCOMPARE(ask.sendFrame(Cmd::CmdRequestDevice, LocalPayloadCodec::encodeRequest(request), &reply),
                 ResultSuccess);
        QVERIFY2(QTest::qWaitFor([&] { return notificationsB.count() > seenB; }, WaitMs), step.name);
        QCOMPARE(notificationsB.type(seenB), int(Notification::NotifyDevRequest));
        // A copy, because the recorder can take in more notifications while the answer is on its
        // way.
        const REQUEST_DEVICE_INFO prompt = notificationsB.request(seenB);
        QCOMPARE(prompt.device.ownerName, QStringLiteral("olga@hostb"));
        QCOMPARE(prompt.requesterName, QStringLiteral("ana@hosta"));
        QVERIFY2(isSameVaraAddress(prompt.requesterHost, hostAddress("10.77.0.1")),
                 qPrintable(varaAddressText(prompt.requesterHost)));

        if (step.answer != 0) {
            NetworkScope inB(&other);
            CRyxServiceRequest answer;
            // The prompt's record goes back as it came. Its requesterHost leads B to A.
            QCOMPARE(answer.sendFrame(step.answer, LocalPayloadCodec::encodeRequest(prompt), &reply), ResultSuccess);
        }
        expectedA.append(step.expected);
        // Allows for the prompt time of 2 s, one second that the timer adds, and the usual 10 s:
        // 13 s in all, needed just for the unanswered case.
        QVERIFY2(QTest::qWaitFor([&] { return notificationsA.count() >= expectedA.size(); },
                                 (OwnerPopupSeconds + 1) * 1000 + WaitMs),
                 step.name);
        QCOMPARE(notificationsA.types(), expectedA);
        const REQUEST_DEVICE_INFO told = notificationsA.request(expectedA.size() - 1);
        // B's timer answers with the record as it came from A.
        QCOMPARE(told.device.ownerName, step.answer != 0 ? QStringLiteral("olga@hostb") : request.device.ownerName);
        QCOMPARE(told.requesterName, QStringLiteral("ana@hosta"));
    }
    // An answer stopped B's timer: no code 5 after it. The last timer has
    // fired, so any other would have too.
    QTest::qWait(300);
    QCOMPARE(notificationsA.types(), expectedA);
    // One prompt for each case. The request is the same each time, so this also shows that a
    // finished request does not count as a repeat when it is made again.
    QCOMPARE(notificationsB.count(), qsizetype(std::size(cases)));

    // A host with no service on the link: notification 8 once the connect
    // time-out of 3 s has run out, and A serves its local clients meanwhile.
    request.ownerHost = hostAddress("10.77.0.9");
    // The address lies inside the /24 of the link but belongs to nobody, so the attempt to connect
    // gets no reply, unlike a closed port, which refuses at once.
    QElapsedTimer clock;
    clock.start();
    {
        CRyxServiceRequest ask;
        QByteArray reply;
        QCOMPARE(ask.sendFrame(Cmd::CmdRequestDevice, LocalPayloadCodec::encodeRequest(request), &reply),
                 ResultSuccess);
        CRyxServiceRequest mounted;
        QCOMPARE(mounted.sendFrame(Cmd::CmdMntDevices, QByteArray(), &reply), ResultSuccess);
        // A holds no port of its own; the stick is mounted on B.
        QCOMPARE(reply, QByteArray("0"));
    }
    // Both local commands must be done before the connect time-out of 3 s, which shows that they
    // did not wait for it.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    expectedA.append(Notification::NotifyDevRequestNoCon);
    QVERIFY(QTest::qWaitFor([&] { return notificationsA.count() >= expectedA.size(); }, WaitMs));
    QCOMPARE(notificationsA.types(), expectedA);
    // Upper bound of 5 s: the 3 s of the connect time-out and 2 s to spare.
    QVERIFY2(clock.elapsed() < 3000 + 2000, qPrintable(QString::number(clock.elapsed())));
}

// Runs the tests with an event loop but without a display, which the sockets and timers here need
// no more than.
QTEST_GUILESS_MAIN(Tst_hostrequests)
#include "tst_hostrequests.moc"
