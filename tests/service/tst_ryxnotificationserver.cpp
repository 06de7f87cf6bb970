/*
 * Runs a CRyxNotificationServer on a loopback port and checks, byte for byte, what its clients
 * receive and which request timers it keeps. Each test starts from a fresh server inside a fresh
 * settings sandbox. Clients connect through connectClient(), the test then calls a server slot,
 * sendNotification() or a signal directly, and readBytes() or drain() collects the result. Server
 * and clients share one thread, so nothing moves between them unless the event loop runs, which is
 * why the waits spin it. Timers are observed from outside, as CNotificationTimer children of the
 * server.
 */
#include <service/src/cryxnotificationserver.h>

#include <service/src/cnotificationtimer.h>
#include <service/src/servicesettings.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicesocket.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/settingskeys.h>

#include <tests/support/samplerecords.h>
#include <tests/support/testsettings.h>

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Notification = CRyxServiceManager::ServiceNotification;

// 38 hex digits once the space is gone, so 19 bytes, the count the tests read for a greeting
// reply. Being literal, this and the next constant pin the wire layout independently of RyxFrame.
constexpr char HelloFrame[] = "7847ab1f000000000005000000054865 6c6c6f";
constexpr char StateChangedFrame[] = "7847ab1f000100000000";

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Returns a connected client that the server has already accepted, or null if the connection
// fails. The kernel completes a loopback connection before the server accepts it, so a
// notification sent right after waitForConnected() could miss this client; waiting for the list to
// grow closes that gap. If the growth never comes, the client is still returned and the caller's
// comparisons fail.
std::unique_ptr<QTcpSocket> connectClient(CRyxNotificationServer &server)
{
    auto client = std::make_unique<QTcpSocket>();
    const int before = int(server.clientSockets().size());
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    if (!client->waitForConnected(5000))
        return nullptr;
    // Accepted only once the server's loop has run.
    (void)QTest::qWaitFor([&] { return server.clientSockets().size() > before; }, 5000);
    return client;
}

// Everything that arrives within a short while, for checking that nothing does.
QByteArray drain(QTcpSocket &client, int waitMs = 100)
{
    QTest::qWait(waitMs);
    return client.readAll();
}

// Reads until size bytes have come.
QByteArray readBytes(QTcpSocket &client, qsizetype size)
{
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += client.readAll();
            return received.size() >= size;
        },
        5000);
    return received;
}

// A non-empty port key makes the record differ from its recordWithoutKey() form, so a server that
// forwarded the key would fail the frame comparison.
REQUEST_DEVICE_INFO keyedRequest()
{
    REQUEST_DEVICE_INFO request = sampleRequest();
    request.device.portKey = "secret-of-ana";
    return request;
}

QByteArray recordWithoutKey(const REQUEST_DEVICE_INFO &request)
{
    REQUEST_DEVICE_INFO copy = request;
    copy.device.portKey.clear();
    return RequestDeviceInfoCodec::encode(copy);
}

// Built with the same library encoder whose layout the hex constants pin, so comparisons against
// it test which type and record were sent rather than the framing itself.
QByteArray notificationFrame(quint16 type, const QByteArray &record)
{
    return RyxFrame::encode(type, RyxFrame::wrapRecord(record));
}

} // namespace

// QtTest runs init() and cleanup() around every test row, so rows share neither clients nor timers
// nor settings. A slot ending in _data supplies the rows of the slot it is named after.
class Tst_ryxnotificationserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void greeting_data();
    void greeting();
    void everyClientGetsEveryNotification();
    void notificationFrames_data();
    void notificationFrames();
    void clientThatDoesNotReadIsDropped();
    void portRequests_data();
    void portRequests();
    void requestTimerRunsForThePrompt();
    void promptsPerRequesterHostAreCapped();
    void answerStopsTheTimer_data();
    void answerStopsTheTimer();

private:
    // Declared before the server so that, even without cleanup(), the server is destroyed first
    // and the sandbox outlives it.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
    std::unique_ptr<CRyxNotificationServer> m_server;
};

// The sandbox comes first so that the server is constructed with the test settings already in
// place. Port 0 lets the system choose a free port, which clients then learn from serverPort().
void Tst_ryxnotificationserver::init()
{
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    m_server = std::make_unique<CRyxNotificationServer>();
    QVERIFY(m_server->listen(QHostAddress(QHostAddress::LocalHost), 0));
}

// Reverse order of init(): the server goes while its settings sandbox still exists.
void Tst_ryxnotificationserver::cleanup()
{
    m_server.reset();
    m_sandbox.reset();
}

// An empty answer means that the server stays silent. Only a single read holding exactly "Hello"
// is answered: "Hel" and "lo" are not joined, and case and a trailing newline count. Such near
// misses keep the connection, while 6000 bytes of garbage end it.
void Tst_ryxnotificationserver::greeting_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closed");

    QTest::newRow("Hello") << QByteArrayList{"Hello"} << hex(HelloFrame) << false;
    QTest::newRow("Hello split over two reads") << QByteArrayList{"Hel", "lo"} << QByteArray() << false;
    QTest::newRow("lower case hello") << QByteArrayList{"hello"} << QByteArray() << false;
    QTest::newRow("Hello with a line end") << QByteArrayList{"Hello\n"} << QByteArray() << false;
    QTest::newRow("endless garbage") << QByteArrayList{QByteArray(3000, 'x'), QByteArray(3000, 'y')} << QByteArray()
                                     << true;
}

void Tst_ryxnotificationserver::greeting()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, answer);
    QFETCH(bool, closed);

    const auto client = connectClient(*m_server);
    QVERIFY(client);
    // init() made a new server, so the only client is the first in the list.
    CRyxServiceSocket *accepted = m_server->clientSockets().constFirst();
    for (const QByteArray &piece : pieces) {
        const qint64 before = accepted->property("ryxReceivedBytes").toLongLong();
        // Waiting for the server's byte counter between pieces keeps the split real; otherwise
        // "Hel" and "lo" could merge in the stream and be read as one "Hello".
        client->write(piece);
        QVERIFY(client->waitForBytesWritten(5000));
        // Each piece is read on its own before the next is sent.
        if (!closed)
            QTRY_COMPARE(accepted->property("ryxReceivedBytes").toLongLong(), before + piece.size());
        else
            QTest::qWait(50);
    }
    if (closed) {
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(m_server->clientSockets().isEmpty());
        return;
    }
    // Silence has no size to wait for, so an empty answer is checked by listening for a fixed
    // time. The second drain then catches a duplicate or trailing reply.
    QCOMPARE(answer.isEmpty() ? drain(*client) : readBytes(*client, answer.size()), answer);
    QCOMPARE(drain(*client, 20), QByteArray());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void Tst_ryxnotificationserver::everyClientGetsEveryNotification()
{
    const auto first = connectClient(*m_server);
    const auto second = connectClient(*m_server);
    QVERIFY(first && second);
    first->write("Hello");
    QCOMPARE(readBytes(*first, 19), hex(HelloFrame));

    // The second manager never greeted: it gets the notifications all the same.
    m_server->slotDeviceStateHasChanged();
    QCOMPARE(readBytes(*first, 10), hex(StateChangedFrame));
    QCOMPARE(readBytes(*second, 10), hex(StateChangedFrame));

    // A late greeting is still answered after a notification has gone out, and the reply goes to
    // the greeter alone: the first client's drain stays empty.
    second->write("Hello");
    QCOMPARE(readBytes(*second, 19), hex(HelloFrame));
    QCOMPARE(drain(*first), QByteArray());
}

// Each row gives the record handed to sendNotification() and the exact frame expected on the wire.
// Where a record carries a port key, the two differ only in that field.
void Tst_ryxnotificationserver::notificationFrames_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("frame");

    const REQUEST_DEVICE_INFO request = keyedRequest();
    DEVICE_INFO device = sampleDevice();
    device.portKey = "secret-of-ana";
    DEVICE_INFO deviceWithoutKey = device;
    deviceWithoutKey.portKey.clear();
    // encodeOwnerOusted() yields a wrapped payload, but sendNotification() takes the bare record
    // and wraps it itself, so the wrapper is removed here first.
    const QByteArray ousted = LocalPayloadCodec::encodeOwnerOusted(sampleServer(), sampleOusted());
    QByteArray oustedRecord;
    QCOMPARE(LocalPayloadCodec::unwrapRecord(ousted, oustedRecord), ResultSuccess);

    QTest::newRow("configuration changed: header only") << int(RyxLocal::NotifyConfigChanged)
                                                          << QByteArray() << hex("7847ab1f000a00000000");
    QTest::newRow("auto-disconnect warning: port key zeroed")
        << int(RyxLocal::NotifyDevTimeOut) << DeviceInfoCodec::encode(device)
        << notificationFrame(RyxLocal::NotifyDevTimeOut, DeviceInfoCodec::encode(deviceWithoutKey));
    QTest::newRow("request answered yes: port key zeroed")
        << int(RyxLocal::NotifyDevRequestYes) << RequestDeviceInfoCodec::encode(request)
        << notificationFrame(RyxLocal::NotifyDevRequestYes, recordWithoutKey(request));
    QTest::newRow("owner ousted: 102 bytes as they are")
        << int(RyxLocal::NotifyOwnerOusted) << oustedRecord
        << notificationFrame(RyxLocal::NotifyOwnerOusted, oustedRecord);
    // The key field of a device record starts at byte 1080, so a record of 1100 bytes holds only
    // its first 20 bytes. Those become zero, bytes 0 to 1079 stay as they are, and the length
    // remains 1100.
    QByteArray cut(1100, '\x5a');
    QByteArray cutWithoutKey = cut;
    cutWithoutKey.replace(1080, 20, QByteArray(20, '\0'));
    QTest::newRow("record cut inside the port key: the part there zeroed")
        << int(RyxLocal::NotifyDevTimeOut) << cut
        << notificationFrame(RyxLocal::NotifyDevTimeOut, cutWithoutKey);
}

void Tst_ryxnotificationserver::notificationFrames()
{
    QFETCH(int, type);
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, frame);

    const auto client = connectClient(*m_server);
    QVERIFY(client);
    // An empty record is passed as a null pointer with size 0, which must give a frame of just the
    // 10 header bytes.
    m_server->sendNotification(Notification(type), record.isEmpty() ? nullptr : record.constData(),
                               uint(record.size()));
    QCOMPARE(readBytes(*client, frame.size()), frame);
    QCOMPARE(drain(*client, 20), QByteArray());
}

// A manager that hangs must not make the service buffer without end.
void Tst_ryxnotificationserver::clientThatDoesNotReadIsDropped()
{
    const auto reader = connectClient(*m_server);
    QVERIFY(reader);
    // A raw socket that never reads, with the smallest buffers the kernel gives.
    const int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(stuck >= 0);
    // A failing check returns from the function at once, so the guard is what closes the
    // descriptor on every path.
    const auto closeStuck = qScopeGuard([stuck] { ::close(stuck); });
    const int small = 1;
    // Set before connect() because the receive buffer influences the window offered during the
    // handshake. The kernel raises the 1 to its own minimum.
    QCOMPARE(::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(m_server->serverPort());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocking call does not deadlock with the server in the same thread: the kernel
    // completes the handshake from the listen queue. The server sees the client only when the next
    // line runs the event loop.
    QCOMPARE(::connect(stuck, reinterpret_cast<sockaddr *>(&target), sizeof target), 0);
    QTRY_COMPARE(m_server->clientSockets().size(), 2);

    const REQUEST_DEVICE_INFO request = keyedRequest();
    const QByteArray record = RequestDeviceInfoCodec::encode(request);
    const qsizetype frameSize = notificationFrame(RyxLocal::NotifyDevRequestNo, record).size();
    qint64 sent = 0;
    qint64 received = 0;
    // The kernel's buffers take a few MiB before anything stays with us.
    while (m_server->clientSockets().size() == 2 && sent < 64 * 1024 * 1024) {
        for (int i = 0; i < 64; ++i)
            m_server->sendNotification(RyxLocal::NotifyDevRequestNo, record.constData(),
                                       uint(record.size()));
        sent += 64 * frameSize;
        QCoreApplication::processEvents();
        received += reader->readAll().size();
    }
    QCOMPARE(m_server->clientSockets().size(), 1);
    QCOMPARE(reader->state(), QAbstractSocket::ConnectedState);
    // The client that reads lost nothing.
    QTRY_COMPARE((received += reader->readAll().size()), sent);
}

// Only ComRequest looks up the current owner among the mounted devices; the answer codes keep
// "ana@pc" even for port 2, which is mounted. A notification of -1 means that nothing may be sent.
void Tst_ryxnotificationserver::portRequests_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("requestedPort");
    QTest::addColumn<int>("notification");
    QTest::addColumn<QString>("owner");

    // The mounted device holds port 2 for "carl@desk"; the request names
    // "ana@pc" as the owner the requester saw last.
    QTest::newRow("request for port 2001 completed from port 2")
        << int(RyxLocal::ComRequest) << 2001u << int(RyxLocal::NotifyDevRequest) << QStringLiteral("carl@desk");
    QTest::newRow("request for port 2 completed") << int(RyxLocal::ComRequest) << 2u << int(RyxLocal::NotifyDevRequest)
                                                  << QStringLiteral("carl@desk");
    QTest::newRow("request for a port not held here")
        << int(RyxLocal::ComRequest) << 3u << int(RyxLocal::NotifyDevRequest) << QStringLiteral("ana@pc");
    QTest::newRow("yes") << int(RyxLocal::ComRequestYes) << 2u << int(RyxLocal::NotifyDevRequestYes)
                         << QStringLiteral("ana@pc");
    QTest::newRow("no") << int(RyxLocal::ComRequestNo) << 2u << int(RyxLocal::NotifyDevRequestNo)
                        << QStringLiteral("ana@pc");
    QTest::newRow("prompt timed out") << int(RyxLocal::ComRequestTimeout) << 2u
                                      << int(RyxLocal::NotifyDevRequestTimeout) << QStringLiteral("ana@pc");
    QTest::newRow("owner's manager silent") << int(RyxLocal::ComRYXTimeout) << 2u << int(RyxLocal::NotifyDevRYXTimeout)
                                            << QStringLiteral("ana@pc");
    QTest::newRow("owner's service unreachable")
        << int(RyxLocal::ComRequestNoCon) << 2u << int(RyxLocal::NotifyDevRequestNoCon) << QStringLiteral("ana@pc");
    QTest::newRow("unknown code 7: nothing") << 7 << 2u << -1 << QString();
}

void Tst_ryxnotificationserver::portRequests()
{
    QFETCH(int, code);
    QFETCH(uint, requestedPort);
    QFETCH(int, notification);
    QFETCH(QString, owner);

    USBMountedDeviceList devices;
    // Placed first in the list and differing from the real match in server address and owner, so a
    // lookup that ignored the server would report "dora@far".
    DEVICE_INFO elsewhere = sampleDevice();
    elsewhere.server.address = {192, 0, 2, 99};
    elsewhere.ownerName = QStringLiteral("dora@far");
    devices.append(std::make_unique<USBMountedDevice>(elsewhere, 1));
    DEVICE_INFO mounted = sampleDevice();
    mounted.ownerName = QStringLiteral("carl@desk");
    devices.append(std::make_unique<USBMountedDevice>(mounted, 1));
    m_server->setMountedDevices(&devices);

    const auto client = connectClient(*m_server);
    QVERIFY(client);
    REQUEST_DEVICE_INFO request = keyedRequest();
    request.device.portNumber = requestedPort;
    m_server->slotdevRequest(&request, RyxLocal::ServiceCommunication(code));

    // An unknown code must leave no trace at all: no frame and no timer.
    if (notification < 0) {
        QCOMPARE(drain(*client), QByteArray());
        QVERIFY(m_server->findChildren<CNotificationTimer *>().isEmpty());
        return;
    }
    REQUEST_DEVICE_INFO expected = request;
    expected.device.ownerName = owner;
    const QByteArray frame = notificationFrame(quint16(notification), recordWithoutKey(expected));
    QCOMPARE(readBytes(*client, frame.size()), frame);
    // The record passed in stays as it came.
    QCOMPARE(request.device.ownerName, QStringLiteral("ana@pc"));
    // Only a request from another host waits for the local user's answer.
    const QList<CNotificationTimer *> timers = m_server->findChildren<CNotificationTimer *>();
    QCOMPARE(timers.size(), code == RyxLocal::ComRequest ? 1 : 0);
    // The timer keeps the request as it came, port key and original owner included, unlike the
    // frame sent to clients.
    if (code == RyxLocal::ComRequest)
        QCOMPARE(RequestDeviceInfoCodec::encode(timers.first()->request()), RequestDeviceInfoCodec::encode(request));
    m_server->setMountedDevices(nullptr);
}

// The timer runs one second longer than the prompt: a timeout of 0 gives 1000 ms and the default
// 120 gives 121000 ms. The setting is read per request, since the same server follows both changes
// without a restart.
void Tst_ryxnotificationserver::requestTimerRunsForThePrompt()
{
    {
        const auto settings = managerSettings();
        settings->setValue(QStringLiteral("options/disconnectPopupTimeout"), 0);
    }
    REQUEST_DEVICE_INFO request = sampleRequest();
    m_server->slotdevRequest(&request, RyxLocal::ComRequest);
    QCOMPARE(m_server->findChildren<CNotificationTimer *>().size(), 1);
    CNotificationTimer *timer = m_server->findChildren<CNotificationTimer *>().first();
    QSignalSpy fired(timer, &CNotificationTimer::timeoutTimer);
    QCOMPARE(timer->findChild<QTimer *>()->interval(), 1000);
    QVERIFY(fired.wait(3000));
    QCOMPARE(fired.size(), 1);
    // Done with, it goes.
    QTRY_VERIFY(m_server->findChildren<CNotificationTimer *>().isEmpty());

    // The default prompt is 120 s: one more for the timer.
    {
        const auto settings = managerSettings();
        settings->remove(QStringLiteral("options/disconnectPopupTimeout"));
    }
    m_server->slotdevRequest(&request, RyxLocal::ComRequest);
    QCOMPARE(m_server->findChildren<CNotificationTimer *>().first()->findChild<QTimer *>()->interval(), 121000);
}

// Six requests under different names from one host leave four timers, so changing the name does
// not get round the cap. A fifth timer appears once the host differs, which shows that the cap is
// per host and not overall.
void Tst_ryxnotificationserver::promptsPerRequesterHostAreCapped()
{
    for (int i = 0; i < 6; ++i) {
        REQUEST_DEVICE_INFO request = sampleRequest(QStringLiteral("user%1@flood").arg(i));
        m_server->slotdevRequest(&request, RyxLocal::ComRequest);
    }
    QCOMPARE(m_server->findChildren<CNotificationTimer *>().size(), 4);
    // Another host still gets its prompt.
    REQUEST_DEVICE_INFO other = sampleRequest();
    other.requesterHost.address = {10, 0, 0, 3};
    m_server->slotdevRequest(&other, RyxLocal::ComRequest);
    QCOMPARE(m_server->findChildren<CNotificationTimer *>().size(), 5);
}

// An answer belongs to a pending request when server address, vendor id, product id and addr all
// agree. Port number and server port may differ, and the requester name, changed in every row, is
// ignored too.
void Tst_ryxnotificationserver::answerStopsTheTimer_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("stops");

    QTest::newRow("same device") << QByteArray() << true;
    QTest::newRow("same device on another port number") << QByteArray("port") << true;
    QTest::newRow("same device, another server port") << QByteArray("serverPort") << true;
    QTest::newRow("another server") << QByteArray("server") << false;
    QTest::newRow("another vendor id") << QByteArray("vendor") << false;
    QTest::newRow("another product id") << QByteArray("product") << false;
    QTest::newRow("another addr") << QByteArray("addr") << false;
}

void Tst_ryxnotificationserver::answerStopsTheTimer()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, stops);

    REQUEST_DEVICE_INFO request = sampleRequest();
    m_server->slotdevRequest(&request, RyxLocal::ComRequest);
    QCOMPARE(m_server->findChildren<CNotificationTimer *>().size(), 1);
    // QPointer turns null when the timer is destroyed, so the test can detect its removal without
    // touching a dead object.
    QPointer<CNotificationTimer> timer = m_server->findChildren<CNotificationTimer *>().first();
    QSignalSpy fired(timer.data(), &CNotificationTimer::timeoutTimer);

    REQUEST_DEVICE_INFO answer = request;
    answer.requesterName = QStringLiteral("someone else");
    if (field == "port")
        answer.device.portNumber = 7;
    else if (field == "serverPort")
        answer.device.server.port = 9443;
    else if (field == "server")
        answer.device.server.address[3] = 11;
    else if (field == "vendor")
        ++answer.device.idVendor;
    else if (field == "product")
        ++answer.device.idProduct;
    else if (field == "addr")
        ++answer.device.addr;
    // Emitting the server's own signal delivers the answer without a client connection, so only
    // the matching of answer to timer is under test.
    Q_EMIT m_server->requestsend(&answer);

    if (stops)
        QTRY_VERIFY(timer.isNull());
    else {
        // Survival alone is not enough: after the event loop has had time to act, the inner timer
        // must also still be counting.
        QTest::qWait(50);
        QVERIFY(!timer.isNull());
        QVERIFY(timer->findChild<QTimer *>()->isActive());
    }
    // Holds for both outcomes: a stopped timer must vanish without reporting a timeout, and a
    // surviving one is not due yet.
    QCOMPARE(fired.size(), 0);
}

QTEST_GUILESS_MAIN(Tst_ryxnotificationserver)
#include "tst_ryxnotificationserver.moc"
