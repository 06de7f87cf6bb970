/*
 * Tests the blocking calls of CRyxServiceRequest against a scripted service that runs on another
 * thread. The port is passed through the settings, and each test sets a script before it sends,
 * except where no service is to be reached. The service records every frame it reads and answers
 * by position in the script, with delays that let a reply come whole, in pieces, late or not at
 * all. The tests then compare the returned result, the caller's reply buffer and, where it
 * matters, the recorded frames and the time taken.
 */
#include <core/local/cryxservicerequest.h>

#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <tests/support/samplerecords.h>
#include <tests/support/testsettings.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {

struct ReceivedFrame
{
    int connection = 0;
    quint16 type = 0;
    QByteArray payload;
};

// The service's request port on a thread of its own: the client under test
// blocks its thread while it waits. Cuts frames with the product's cutter and
// answers the n-th frame with the n-th scripted reply, piece by piece, one
// gap apart after a first delay.
class FakeService : public QObject
{
public:
    struct Reply
    {
        QByteArrayList pieces; // none: the frame gets no reply
        // Counted from the moment the frame is read. With a delay of 0 and a gap of 50, three
        // pieces are due at 0, 50 and 100 ms.
        int delayMs = 0;
        int gapMs = 0;
    };

    FakeService()
    {
        // From here on, lambdas and slots with this object as context run on m_thread, which
        // leaves the test thread free to block.
        moveToThread(&m_thread);
        m_thread.start();
    }

    ~FakeService() override
    {
        // The server and its sockets belong to m_thread, so they are deleted there. The blocking
        // call finishes this before quit() ends the event loop that has to run it.
        QMetaObject::invokeMethod(this, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    quint16 start()
    {
        quint16 port = 0;
        // The server is created inside the call so that it lives on m_thread. Because the call
        // blocks, writing to the local port by reference is sound; port stays 0 when listening
        // fails, which initTestCase() checks.
        QMetaObject::invokeMethod(
            this,
            [this, &port] {
                m_server = new QTcpServer;
                connect(m_server, &QTcpServer::newConnection, this, &FakeService::accept);
                if (m_server->listen(QHostAddress(QHostAddress::LocalHost), 0))
                    port = m_server->serverPort();
            },
            Qt::BlockingQueuedConnection);
        return port;
    }

    // Script and frames are reset together under one lock, because the number of recorded frames
    // is the index of the next reply.
    void setScript(const QList<Reply> &replies)
    {
        QMutexLocker lock(&m_mutex);
        m_script = replies;
        m_frames.clear();
    }

    QList<ReceivedFrame> frames() const
    {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            const int connection = ++m_connections;
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QIODevice::readyRead, this, [this, socket, connection] { read(socket, connection); });
        }
    }

    void read(QTcpSocket *socket, int connection)
    {
        RyxFrame::Frame frame;
        // One readyRead can bring several frames, so the loop goes on until no complete one is
        // left; the rest waits for the next signal.
        while (RyxFrame::readFrame(*socket, RyxFrame::EmptyPayload::Prefixed, frame) == RyxFrame::CutResult::Complete) {
            Reply reply;
            {
                QMutexLocker lock(&m_mutex);
                // The count is read before the frame is appended, so the first frame takes reply
                // 0. Past the end of the script the default reply without pieces applies, and
                // nothing is sent.
                if (m_frames.size() < m_script.size())
                    reply = m_script[m_frames.size()];
                m_frames.append({connection, frame.type, frame.payload});
            }
            int at = reply.delayMs;
            for (const QByteArray &piece : std::as_const(reply.pieces)) {
                // The socket is the context object, so a piece still due when the socket is
                // deleted is dropped. Timers rather than sleeps keep the thread able to read the
                // next frame meanwhile.
                QTimer::singleShot(at, socket, [socket, piece] {
                    socket->write(piece);
                    socket->flush();
                });
                at += reply.gapMs;
            }
        }
    }

    QThread m_thread;
    QTcpServer *m_server = nullptr; // lives on m_thread
    int m_connections = 0;
    mutable QMutex m_mutex;
    QList<Reply> m_script;         // under m_mutex
    QList<ReceivedFrame> m_frames; // under m_mutex
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

constexpr int ReplyTimeoutMs = 600;

} // namespace

class Tst_cryxservicerequest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void replyForms_data();
    void replyForms();
    void noReplyWithinTimeout();
    void lateReplyOfTimedOutRequestDiscarded();
    void noReplyBufferSendsNothing();
    void noServiceWithinConnectTimeout();

private:
    void setRequestPort(quint16 port);

    TestSettingsSandbox m_sandbox;
    FakeService m_service;
    quint16 m_port = 0;
};

void Tst_cryxservicerequest::initTestCase()
{
    // The command-line tool's own name: the port must still come from the
    // manager's file.
    QCoreApplication::setOrganizationName(QString::fromLatin1(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QString::fromLatin1(SettingsKeys::cliApplication));
    m_port = m_service.start();
    QVERIFY(m_port != 0);
    setRequestPort(m_port);
}

// Call this before constructing a request; sync() makes the new port visible to other QSettings
// objects.
void Tst_cryxservicerequest::setRequestPort(quint16 port)
{
    QSettings manager(QSettings::NativeFormat, QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                      QString::fromLatin1(SettingsKeys::managerApplication));
    manager.setValue(QStringLiteral("options/requestSrvPort"), uint(port));
    manager.sync();
    QCOMPARE(manager.status(), QSettings::NoError);
}

void Tst_cryxservicerequest::replyForms_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray success = LocalReplyCodec::encodeResult(ResultSuccess, sampleDevice());
    const QByteArray state2 = LocalReplyCodec::encodeState2(sampleDevice(), VaraStateActivated);
    const QByteArray transfer = LocalReplyCodec::encodeTransferCounters({1, 2, 3, 4});
    const QByteArray compression = LocalReplyCodec::encodeCompressionCounters({10, 5});

    QTest::newRow("CmdPlugin success and record") << 1 << QByteArrayList{success} << ResultSuccess << success;
    // The first four bytes arrive alone, 50 ms ahead of the record. They must not be taken for the
    // whole reply, as they are for a failure.
    QTest::newRow("CmdPlugin success, record in a later piece")
        << 1 << QByteArrayList{success.left(4), success.mid(4)} << ResultSuccess << success;
    // The result tells whether a reply was received, not what the service decided: a failure code
    // in the reply still gives ResultSuccess.
    QTest::newRow("CmdEject failure is four bytes") << 3 << QByteArrayList{hex("00000018")} << ResultSuccess
                                                    << hex("00000018");
    QTest::newRow("CmdState") << 5 << QByteArrayList{hex("00000001")} << ResultSuccess << hex("00000001");
    QTest::newRow("CmdMntDevices one character") << 6 << QByteArrayList{"1"} << ResultSuccess << QByteArray("1");
    QTest::newRow("CmdMntServerInfo in two pieces")
        << 7 << QByteArrayList{transfer.left(6), transfer.mid(6)} << ResultSuccess << transfer;
    QTest::newRow("CmdReactivateList") << 8 << QByteArrayList{"0"} << ResultSuccess << QByteArray("0");
    QTest::newRow("CmdSetParameter refused") << 10 << QByteArrayList{hex("0000002C")} << ResultSuccess
                                             << hex("0000002C");
    QTest::newRow("CmdCompressionInfo") << 11 << QByteArrayList{compression} << ResultSuccess << compression;
    QTest::newRow("CmdRequestDeviceYes") << 14 << QByteArrayList{"1"} << ResultSuccess << QByteArray("1");
    QTest::newRow("CmdStoreProperties") << 17 << QByteArrayList{hex("00000000")} << ResultSuccess << hex("00000000");
    QTest::newRow("CmdState2 in three pieces")
        << 18 << QByteArrayList{state2.left(3), state2.mid(3, 700), state2.mid(703)} << ResultSuccess << state2;
    // Eight bytes are sent, but the caller gets the first four.
    QTest::newRow("bytes behind the reply are not part of it")
        << 5 << QByteArrayList{hex("00000001" "00000006")} << ResultSuccess << hex("00000001");
    // The failing rows leave the reply column empty because the test checks there that the buffer
    // was not changed.
    QTest::newRow("reply that stays cut short") << 18 << QByteArrayList{state2.left(100)} << ResultServiceNoReply
                                                << QByteArray();
    QTest::newRow("success whose record never comes") << 1 << QByteArrayList{success.left(4)} << ResultServiceNoReply
                                                      << QByteArray();
    QTest::newRow("reply of another form") << 18 << QByteArrayList{hex("00000001")} << ResultServiceNoReply
                                           << QByteArray();
}

void Tst_cryxservicerequest::replyForms()
{
    QFETCH(int, command);
    QFETCH(QByteArrayList, pieces);
    QFETCH(ServiceResult, result);
    QFETCH(QByteArray, reply);

    m_service.setScript({{pieces, 0, 50}});
    // The service does not interpret the payload; it is recorded and compared with what was sent.
    const QByteArray payload = command == RyxLocal::CmdStoreProperties
                                   ? LocalPayloadCodec::encodeStoreProperties({{false, QStringLiteral("k"), QVariant(1)}})
                                   : LocalPayloadCodec::encodeDevice(sampleDevice());
    CRyxServiceRequest request(3000, ReplyTimeoutMs);
    // A marker text, so the test can tell a buffer left alone from one that was cleared.
    QByteArray received("untouched");
    QCOMPARE(request.sendFrame(quint16(command), payload, &received), result);
    QCOMPARE(received.toHex(), (result == ResultSuccess ? reply : QByteArray("untouched")).toHex());

    QTRY_COMPARE(m_service.frames().size(), 1);
    QCOMPARE(m_service.frames()[0].type, quint16(command));
    QCOMPARE(m_service.frames()[0].payload.toHex(), payload.toHex());
}

void Tst_cryxservicerequest::noReplyWithinTimeout()
{
    // An empty script means that the frame is read and recorded but never answered.
    m_service.setScript({});
    CRyxServiceRequest request(3000, ReplyTimeoutMs);
    QByteArray reply("untouched");
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(request.sendFrame(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(sampleDevice()), &reply),
             ResultServiceNoReply);
    // Allows 10 ms for timer rounding. The upper limit of 3000 ms is loose, so a slow machine does
    // not fail the test.
    QVERIFY(clock.elapsed() >= ReplyTimeoutMs - 10);
    QVERIFY2(clock.elapsed() < 5 * ReplyTimeoutMs, "the wait is bounded by the reply time-out");
    QCOMPARE(reply, QByteArray("untouched"));
}

// With a time-out of 600 ms, the first reply is due at 800 ms. The second request starts at about
// 600 ms and its reply is due 400 ms later, near 1000 ms. The old reply thus falls into the second
// wait, and the result must be 6, not 1.
void Tst_cryxservicerequest::lateReplyOfTimedOutRequestDiscarded()
{
    // The first reply comes after the client gave up, while it waits for the
    // second one, which comes later still.
    m_service.setScript({{{hex("00000001")}, ReplyTimeoutMs + 200, 0}, {{hex("00000006")}, ReplyTimeoutMs - 200, 0}});
    CRyxServiceRequest request(3000, ReplyTimeoutMs);
    const QByteArray payload = LocalPayloadCodec::encodeDevice(sampleDevice());
    QByteArray reply;
    QCOMPARE(request.sendFrame(RyxLocal::CmdState, payload, &reply), ResultServiceNoReply);
    QCOMPARE(request.sendFrame(RyxLocal::CmdState, payload, &reply), ResultSuccess);
    QCOMPARE(reply.toHex(), hex("00000006").toHex());
    QCOMPARE(m_service.frames().size(), 2);
}

void Tst_cryxservicerequest::noReplyBufferSendsNothing()
{
    m_service.setScript({});
    CRyxServiceRequest request(3000, ReplyTimeoutMs);
    // The missing reply buffer must be refused before any connection is made, hence the check for
    // the unconnected state.
    QCOMPARE(request.sendRequest(RyxLocal::CmdMntDevices, nullptr, 0, nullptr), ResultInvalidParameter);
    QCOMPARE(request.state(), QAbstractSocket::UnconnectedState);
    // Gives a wrongly sent frame time to reach the other thread before the list is checked.
    QTest::qWait(50);
    QVERIFY(m_service.frames().isEmpty());
}

void Tst_cryxservicerequest::noServiceWithinConnectTimeout()
{
    // Binding a probe to a free port and releasing it gives a port on which nobody listens.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
        closedPort = probe.serverPort();
    }
    // The closed port is set just while the request is constructed, and the real one is restored
    // before sending. The expected failure therefore also shows that the port is read in the
    // constructor; read later, the request would reach the running service.
    setRequestPort(closedPort);
    const int connectTimeoutMs = 2000;
    CRyxServiceRequest request(connectTimeoutMs, ReplyTimeoutMs);
    setRequestPort(m_port);

    QByteArray reply("untouched");
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(request.sendFrame(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(sampleDevice()), &reply),
             ResultNoServiceConnection);
    // There is no lower limit, since a refused connection may fail well before the time-out; 200
    // ms are allowed on top of it.
    QVERIFY(clock.elapsed() <= connectTimeoutMs + 200);
    QCOMPARE(reply, QByteArray("untouched"));
}

QTEST_GUILESS_MAIN(Tst_cryxservicerequest)
#include "tst_cryxservicerequest.moc"
