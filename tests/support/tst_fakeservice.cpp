// The fake service as the manager's tests use it: each reply shape and each
// pushed notification seen by a plain socket, byte for byte and in time, and
// a dropped notification channel that comes back on its port.

#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/records/deviceinfo.h>
#include <core/util/settingskeys.h>

#include <QElapsedTimer>
#include <QSettings>
#include <QTcpSocket>
#include <QtTest>

namespace {

using Reply = FakeService::Reply;

// What one readyRead delivered, with its time since the first command. Joining the bytes at once
// would lose the boundaries and times that replyShapes checks.
struct Chunk
{
    qint64 atMs = 0;
    QByteArray bytes;
};

// The port tells the test devices apart, while vendor and product stay fixed. Port 3 has to agree
// with script.states[3] in replyShapes, or the expected state would not match.
DEVICE_INFO deviceOnPort(quint32 port)
{
    DEVICE_INFO info;
    info.portNumber = port;
    info.idVendor = 0x3A5E;
    info.idProduct = 0x0102;
    return info;
}

// A reply that keeps its normal bytes and changes only their timing: shaped(300) delays it, and
// shaped(0, 1, 100) sends it byte by byte with 100 ms between the bytes.
Reply shaped(int delayMs, int pieceSize = 0, int gapMs = 0)
{
    Reply reply;
    reply.delayMs = delayMs;
    reply.pieceSize = pieceSize;
    reply.gapMs = gapMs;
    return reply;
}

} // namespace

// Has to stand at global scope and before the first addColumn or QFETCH of QList<Reply>, which
// need the element type registered.
Q_DECLARE_METATYPE(FakeService::Reply)

class Tst_fakeservice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replyShapes_data();
    void replyShapes();
    void notifications_data();
    void notifications();
    void notificationChannelDropsAndReturns();
    void portsInSystemFile();

private:
    // Constructed with the test object, so the settings paths are redirected before any test
    // function runs and writePorts() cannot reach the real system file.
    TestSettingsSandbox m_sandbox;
};

// The expected bytes come from the same codec as the product's, so a row checks which reply is
// sent, when and in how many parts, not the encoding itself.
void Tst_fakeservice::replyShapes_data()
{
    QTest::addColumn<QList<quint16>>("commands"); // sent one after the other, 200 ms apart
    QTest::addColumn<QList<Reply>>("replies");    // scripted for the first command
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("earliestMs");   // no byte before this
    QTest::addColumn<int>("firstChunk");   // size of the first read, -1: any
    QTest::addColumn<bool>("dropped");

    const DEVICE_INFO info = deviceOnPort(3);
    const QByteArray state = LocalReplyCodec::encodeState(VaraStateActivated);
    // These counters are repeated by hand in replyShapes' script (7 and 2 here, 4096 and 1000
    // below). A change in one place must be made in the other.
    LocalReplyCodec::TransferCounters transfer;
    transfer.sentBytes = 7;
    transfer.receivedGiga = 2;
    LocalReplyCodec::CompressionCounters compression;
    compression.uncompressed = 4096;
    compression.compressed = 1000;
    const QByteArray one = LocalReplyCodec::encodeAcknowledge();

    QTest::newRow("state by port") << QList<quint16>{RyxLocal::CmdState} << QList<Reply>() << state << 0 << -1
                                   << false;
    QTest::newRow("state2 echoes the record")
        << QList<quint16>{RyxLocal::CmdState2} << QList<Reply>()
        << LocalReplyCodec::encodeState2(info, VaraStateActivated) << 0 << -1 << false;
    QTest::newRow("transfer counters") << QList<quint16>{RyxLocal::CmdMntServerInfo} << QList<Reply>()
                                       << LocalReplyCodec::encodeTransferCounters(transfer) << 0 << -1 << false;
    QTest::newRow("compression counters") << QList<quint16>{RyxLocal::CmdCompressionInfo} << QList<Reply>()
                                          << LocalReplyCodec::encodeCompressionCounters(compression) << 0 << -1
                                          << false;
    QTest::newRow("reactivate list set") << QList<quint16>{RyxLocal::CmdReactivateList} << QList<Reply>()
                                         << LocalReplyCodec::encodeFlag(true) << 0 << -1 << false;
    // Five different commands share the one acknowledge reply, so each gets a row of its own,
    // named by its number.
    for (quint16 command : {RyxLocal::CmdRestartTimeout, RyxLocal::CmdRequestDevice, RyxLocal::CmdRequestDeviceYes,
                            RyxLocal::CmdRequestDeviceNo, RyxLocal::CmdRequestDeviceTimeout}) {
        QTest::addRow("acknowledge %d", command) << QList<quint16>{command} << QList<Reply>() << one << 0 << -1
                                                 << false;
    }
    // The limit is 250 ms for a delay of 300, which leaves 50 ms for coarse timers.
    QTest::newRow("delayed 300 ms") << QList<quint16>{RyxLocal::CmdState} << QList<Reply>{shaped(300)} << state
                                    << 250 << -1 << false;
    // With 100 ms between the pieces, the first read must hold exactly one byte. A reply sent
    // whole would fail the firstChunk check although its bytes are right.
    QTest::newRow("pieces of 1 byte 100 ms apart")
        << QList<quint16>{RyxLocal::CmdState} << QList<Reply>{shaped(0, 1, 100)} << state << 0 << 1 << false;
    // Scripted bytes replace the encoded state entirely, so the expected value is these four
    // bytes.
    Reply bytes;
    bytes.bytes = QByteArray::fromHex("00000006");
    QTest::newRow("scripted bytes") << QList<quint16>{RyxLocal::CmdState} << QList<Reply>{bytes} << bytes.bytes << 0
                                    << -1 << false;
    // Only the first three bytes of the state arrive and then the connection closes, hence dropped
    // is true.
    Reply cut;
    cut.keep = 3;
    QTest::newRow("cut short") << QList<quint16>{RyxLocal::CmdState} << QList<Reply>{cut} << state.left(3) << 0 << -1
                               << true;
    // The first command stays unanswered. The second goes out 200 ms later, so a state that
    // arrives before 150 ms would be a wrong answer to the first.
    Reply none;
    none.none = true;
    QTest::newRow("none, then the own answer")
        << QList<quint16>{RyxLocal::CmdState, RyxLocal::CmdState} << QList<Reply>{none} << state << 150 << -1
        << false;
    // The first reply waits for the second command and leaves together with its reply. The first
    // read must therefore hold both states, and not before 150 ms.
    Reply held;
    held.withNext = true;
    QTest::newRow("two in one write") << QList<quint16>{RyxLocal::CmdState, RyxLocal::CmdState}
                                      << QList<Reply>{held} << state + state << 150 << int(state.size() * 2)
                                      << false;
    // The second command arrives at about 200 ms, while the first reply is held back until 500.
    // The counters must still come after the state, and nothing before 450 ms.
    QTest::newRow("order kept behind a delay")
        << QList<quint16>{RyxLocal::CmdState, RyxLocal::CmdMntServerInfo} << QList<Reply>{shaped(500)}
        << state + LocalReplyCodec::encodeTransferCounters(transfer) << 450 << -1 << false;
    QTest::newRow("unknown command drops") << QList<quint16>{RyxLocal::CmdPluginEx} << QList<Reply>() << QByteArray()
                                           << 0 << -1 << true;
}

// Sends the row's commands over a real socket, records each read with its time, and compares the
// joined bytes first and the timing and piece size afterwards.
void Tst_fakeservice::replyShapes()
{
    QFETCH(QList<quint16>, commands);
    QFETCH(QList<Reply>, replies);
    QFETCH(QByteArray, expected);
    QFETCH(int, earliestMs);
    QFETCH(int, firstChunk);
    QFETCH(bool, dropped);

    FakeService::Script script;
    script.states[3] = VaraStateActivated;
    script.transferCounters.sentBytes = 7;
    script.transferCounters.receivedGiga = 2;
    script.compressionCounters.uncompressed = 4096;
    script.compressionCounters.compressed = 1000;
    script.reactivateList = true;
    // Keyed by the first command only. When the second command is the same one, it finds the
    // single scripted reply used up and gets the normal answer.
    script.replies[commands.first()] = replies;
    FakeService service;
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));

    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), service.requestPort());
    QVERIFY(client.waitForConnected(5000));
    QElapsedTimer clock;
    QList<Chunk> chunks;
    bool closed = false;
    // Connected before the first command is written, so that no reply goes unrecorded.
    connect(&client, &QTcpSocket::readyRead, this, [&] { chunks.append({clock.elapsed(), client.readAll()}); });
    connect(&client, &QTcpSocket::disconnected, this, [&] { closed = true; });

    const QByteArray payload = LocalPayloadCodec::encodeDevice(deviceOnPort(3));
    // Started just before the first write, so earliestMs counts from the first command and
    // includes the 200 ms pause before a second.
    clock.start();
    for (qsizetype i = 0; i < commands.size(); ++i) {
        // qWait keeps the event loop running, so replies to the earlier command are still read and
        // timed during the pause.
        if (i > 0)
            QTest::qWait(200);
        client.write(RyxFrame::encode(commands[i], payload));
        client.flush();
    }
    auto received = [&] {
        QByteArray all;
        for (const Chunk &chunk : std::as_const(chunks))
            all += chunk.bytes;
        return all;
    };
    // Polls while the event loop runs, since the reads above happen only there. A reply in many
    // pieces is complete once the joined bytes match.
    QTRY_COMPARE_WITH_TIMEOUT(received(), expected, 5000);
    if (dropped)
        QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
    QTest::qWait(300); // nothing more follows
    QCOMPARE(received(), expected);
    // Catches a close that the row does not expect as well as a missing one.
    QCOMPARE(closed, dropped);
    // Rows without expected bytes leave chunks empty, and first() must not be called on an empty
    // list.
    if (!expected.isEmpty()) {
        QVERIFY2(chunks.first().atMs >= earliestMs, qPrintable(QString::number(chunks.first().atMs)));
        if (firstChunk >= 0)
            QCOMPARE(chunks.first().bytes.size(), firstChunk);
    }
    // Unanswered and unknown commands must be recorded by the service too.
    QCOMPARE(service.frames().size(), commands.size());
}

// A row with NotifyHello pushes nothing: with greet the frame to read is the service's own
// greeting, without it the test expects silence.
void Tst_fakeservice::notifications_data()
{
    QTest::addColumn<bool>("greet");
    QTest::addColumn<quint16>("type"); // pushed; 0 with greet: only the client's "Hello"
    QTest::addColumn<QByteArray>("payload");

    // The size is passed explicitly, so the array holds exactly HelloSize bytes whatever they
    // contain.
    const QByteArray hello(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
    REQUEST_DEVICE_INFO request;
    request.device = deviceOnPort(5);
    request.requesterName = QStringLiteral("user@host");
    InAddr server;
    varaOusted ousted;

    QTest::newRow("hello answered") << true << quint16(RyxLocal::NotifyHello) << hello;
    QTest::newRow("silent without greet") << false << quint16(RyxLocal::NotifyHello) << QByteArray();
    QTest::newRow("state changed") << false << quint16(RyxLocal::NotifyDevStateChanged) << QByteArray();
    QTest::newRow("time-out with its record")
        << false << quint16(RyxLocal::NotifyDevTimeOut) << LocalPayloadCodec::encodeDevice(deviceOnPort(4));
    // Runs through every code between the two constants, so the request notifications have to stay
    // numbered without gaps.
    for (quint16 type = RyxLocal::NotifyDevRequest; type <= RyxLocal::NotifyDevRequestNoCon; ++type)
        QTest::addRow("request notification %d", type) << false << type << LocalPayloadCodec::encodeRequest(request);
    QTest::newRow("owner ousted") << false << quint16(RyxLocal::NotifyOwnerOusted)
                                  << LocalPayloadCodec::encodeOwnerOusted(server, ousted);
    QTest::newRow("config changed") << false << quint16(RyxLocal::NotifyConfigChanged) << QByteArray();
}

void Tst_fakeservice::notifications()
{
    QFETCH(bool, greet);
    QFETCH(quint16, type);
    QFETCH(QByteArray, payload);

    FakeService::Script script;
    script.greet = greet;
    FakeService service;
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), service.notificationPort());
    QVERIFY(client.waitForConnected(5000));
    client.write(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
    client.flush();
    // The client's own connected state does not show that the service has accepted it. A notify()
    // before that could find nobody to send to.
    QTRY_COMPARE(service.notificationClients(), 1);

    const bool pushed = type != RyxLocal::NotifyHello;
    if (pushed) {
        QCOMPARE(service.notify(type, payload), 1);
    } else if (!greet) {
        // Silence can only be shown by waiting: after 300 ms there must be neither bytes nor a
        // counted greeting.
        QTest::qWait(300);
        QCOMPARE(client.bytesAvailable(), 0);
        QCOMPARE(service.greetings(), 0);
        return;
    }
    RyxFrame::Frame frame;
    // Tries readFrame again as bytes come in, so a frame that arrives in parts is accepted. Only
    // five seconds without a complete one fail the test.
    QVERIFY(QTest::qWaitFor(
        [&] { return RyxFrame::readFrame(client, RyxFrame::EmptyPayload::Absent, frame) == RyxFrame::CutResult::Complete; },
        5000));
    QCOMPARE(frame.type, type);
    QCOMPARE(frame.payload, payload);
    QCOMPARE(service.greetings(), greet ? 1 : 0);
    QTest::qWait(100);
    // Bytes left after the one frame would mean a second notification or a payload longer than its
    // header says.
    QCOMPARE(client.bytesAvailable(), 0);
}

void Tst_fakeservice::notificationChannelDropsAndReturns()
{
    FakeService::Script script;
    script.greet = true;
    FakeService service;
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), service.notificationPort());
    QVERIFY(client.waitForConnected(5000));
    // This first connection sends no Hello on purpose: the one greeting counted at the end can
    // then only belong to the connection made after resume().
    QTRY_COMPARE(service.notificationClients(), 1);

    service.stop(FakeService::Channel::Notification);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(service.notificationClients(), 0);
    // The port number is still reported while the channel is stopped, but nothing may accept a
    // connection on it.
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), service.notificationPort());
    QVERIFY(!client.waitForConnected(1000));

    QVERIFY(service.resume(FakeService::Channel::Notification));
    // Brings the socket back to the unconnected state after the failed attempt, which
    // connectToHost needs for a new one.
    client.abort();
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), service.notificationPort());
    QVERIFY(client.waitForConnected(5000));
    client.write(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
    client.flush();
    QTRY_COMPARE(service.greetings(), 1);
    // The request channel was left alone.
    QTcpSocket request;
    request.connectToHost(QHostAddress(QHostAddress::LocalHost), service.requestPort());
    QVERIFY(request.waitForConnected(5000));
}

void Tst_fakeservice::portsInSystemFile()
{
    FakeService service;
    QString error;
    QVERIFY2(service.start(FakeService::Script(), &error), qPrintable(error));
    QVERIFY(service.writePorts());
    // Reads through a separate settings object under the manager's organization and application
    // names, so the test covers the file's location as well as its keys.
    const QSettings system(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                           QLatin1String(SettingsKeys::managerApplication));
    QCOMPARE(system.value(QStringLiteral("options/requestSrvPort")).toUInt(), service.requestPort());
    QCOMPARE(system.value(QStringLiteral("options/notificationSrvPort")).toUInt(), service.notificationPort());
}

// Runs on a QCoreApplication, which gives the sockets their event loop without needing a display.
QTEST_GUILESS_MAIN(Tst_fakeservice)
#include "tst_fakeservice.moc"
