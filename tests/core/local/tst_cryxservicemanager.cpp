/*
 * Runs a real CRyxServiceManager against a small notification server in the same thread and event
 * loop. The server's port reaches the client through the settings, which initTestCase() writes
 * before the first connection. For each row the client connects and is greeted, the row's bytes
 * are written piece by piece, and every signal the client emits is appended to a list of strings.
 * That list must equal the row's log in content and order. Records are logged as short digests, so
 * a wrong or damaged record shows up as a different string.
 */
#include <core/local/cryxservicemanager.h>

#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddrcodec.h>
#include <core/util/settingskeys.h>

#include <tests/support/samplerecords.h>
#include <tests/support/testsettings.h>

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Short enough for a readable log, long enough that another record differs.
QString digest(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(12));
}

// Each type its own record, so a record handed to the wrong signal shows.
REQUEST_DEVICE_INFO requestOfType(int type)
{
    return sampleRequest(QStringLiteral("bob@laptop-%1").arg(type));
}

// With no payload given, the frame carries an empty one, as the types without a record need.
QByteArray notification(int type, const QByteArray &payload = QByteArray())
{
    return RyxFrame::encodeNotification(quint16(type), payload);
}

// The service's notification port: answers an exact "Hello" with the hello
// frame and then writes what the test gives it.
class FakeNotificationServer : public QObject
{
public:
    FakeNotificationServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several queued connections, so the queue is
            // emptied.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Each row connects a new client; send() then writes to the latest one, and the
                // greeting starts afresh for it.
                m_client = socket;
                greeting.clear();
                connect(socket, &QIODevice::readyRead, this, [this, socket] {
                    // The greeting may arrive in parts, so it is collected. The answer goes out
                    // when the collected bytes are exactly the expected ones; a framed greeting
                    // would get no answer and the test would stop at its wait for "hello".
                    greeting += socket->readAll();
                    if (greeting == LocalPayloadCodec::Hello)
                        socket->write(notification(0, QByteArray(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize)));
                });
            }
        });
    }

    // Port 0 lets the system pick a free port, which port() then reports.
    bool listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 port() const { return m_server.serverPort(); }

    // Each piece goes out on its own, so the client sees it in a read of its own.
    void send(const QByteArrayList &pieces)
    {
        for (const QByteArray &piece : pieces) {
            m_client->write(piece);
            // Pushes the piece out now; otherwise the next write could join it in the same buffer.
            // The wait that follows runs the event loop, which the client needs to read at all, as
            // it shares this thread.
            m_client->flush();
            QTest::qWait(2);
        }
    }

    QByteArray greeting;

private:
    QTcpServer m_server;
    // Becomes null when the socket is deleted. It is also null before the first client, so send()
    // needs an accepted connection.
    QPointer<QTcpSocket> m_client;
};

} // namespace

class Tst_cryxservicemanager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void notifications_data();
    void notifications();

private:
    TestSettingsSandbox m_sandbox;
    FakeNotificationServer m_service;
};

void Tst_cryxservicemanager::initTestCase()
{
    QVERIFY(m_service.listen());
    // connectToService() takes no port, so the number is passed through the manager's settings.
    // sync() writes it out before another QSettings object looks for it.
    QSettings manager(QSettings::NativeFormat, QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                      QString::fromLatin1(SettingsKeys::managerApplication));
    manager.setValue(QStringLiteral("options/notificationSrvPort"), uint(m_service.port()));
    manager.sync();
    QCOMPARE(manager.status(), QSettings::NoError);
}

void Tst_cryxservicemanager::notifications_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QStringList>("log");

    // The bare record gives the expected digest, while the frame carries the same record in its
    // local payload form. Comparing the two shows that unpacking restores the record.
    const QByteArray device = DeviceInfoCodec::encode(sampleDevice());
    const QByteArray deviceFrame = notification(2, LocalPayloadCodec::encodeDevice(sampleDevice()));

    QTest::newRow("0 hello") << QByteArrayList{notification(0, "Hello")} << QStringList{"hello"};
    QTest::newRow("1 device state changed") << QByteArrayList{notification(1)} << QStringList{"devStateChanged"};
    QTest::newRow("2 auto-disconnect warning")
        << QByteArrayList{deviceFrame} << QStringList{"devTimeOut " + digest(device)};

    const char *requestSignals[] = {"devRequest", "devRequestYes", "devRequestNo",
                                    "devRequestTimeout", "devRYXTimeout", "devRequestNoCon"};
    // Types 3 to 8 map to array entries 0 to 5: type 5, for instance, takes index 2 and expects
    // "devRequestNo". The order of the array therefore has to follow the type numbers.
    for (int type = 3; type <= 8; ++type) {
        const REQUEST_DEVICE_INFO request = requestOfType(type);
        QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(type).arg(QLatin1String(requestSignals[type - 3]))))
            << QByteArrayList{notification(type, LocalPayloadCodec::encodeRequest(request))}
            << QStringList{QLatin1String(requestSignals[type - 3]) + QLatin1Char(' ')
                           + digest(RequestDeviceInfoCodec::encode(request))};
    }

    // One frame leads to two signals, and the log fixes their order.
    QTest::newRow("9 owner ousted, configuration first")
        << QByteArrayList{notification(9, LocalPayloadCodec::encodeOwnerOusted(sampleServer(), sampleOusted()))}
        << QStringList{"configHasChanged", "ownerOustedReceived " + digest(InAddrCodec::encode(sampleServer())) + ' '
                                               + digest(VaraOustedCodec::encode(sampleOusted()))};
    QTest::newRow("10 configuration changed") << QByteArrayList{notification(10)} << QStringList{"configHasChanged"};

    QTest::newRow("two frames in one read, in order")
        << QByteArrayList{notification(10) + notification(1)} << QStringList{"configHasChanged", "devStateChanged"};
    // Cuts the frame into pieces of 100 bytes, the last one holding what remains. The signal must
    // come once, after the final piece, and not once per read.
    QByteArrayList pieces;
    for (qsizetype at = 0; at < deviceFrame.size(); at += 100)
        pieces << deviceFrame.mid(at, 100);
    QTest::newRow("record frame in many reads, handled once") << pieces << QStringList{"devTimeOut " + digest(device)};

    // The three payload bytes have to be skipped along with the header, or the frame behind them
    // would not be recognised.
    QTest::newRow("unknown type is skipped")
        << QByteArrayList{notification(11, "xyz") + notification(1)} << QStringList{"devStateChanged"};
    // Only the record inside is too short; the frame around it is well formed, so the reader stays
    // in step and still finds the next frame.
    QTest::newRow("short record dropped, channel kept")
        << QByteArrayList{notification(2, RyxFrame::wrapRecord(device.left(1443))) + notification(1)}
        << QStringList{"devStateChanged"};
    // The payload holds the server address but no ousted record. The log has no "configHasChanged"
    // either, so the payload must be found complete before the first of the two signals is
    // emitted.
    QTest::newRow("short ousted record dropped")
        << QByteArrayList{notification(9, RyxFrame::wrapRecord(RyxFrame::wrapRecord(InAddrCodec::encode(sampleServer()))))
                          + notification(1)}
        << QStringList{"devStateChanged"};
    // The first four bytes differ from those of the next row in the last digit alone. The valid
    // frame behind them must not be reported once the channel is closed.
    QTest::newRow("wrong magic closes the channel")
        << QByteArrayList{hex("7847AB1E" "0001" "00000000") + notification(1)} << QStringList{"closed"};
    // 0x00100001 is 1048577 bytes, far more than the row sends. The refusal must come from the
    // length itself: a client that waited for the payload would log nothing and the row would
    // fail.
    QTest::newRow("length above the cap closes the channel")
        << QByteArrayList{hex("7847AB1F" "0002" "00100001" "00100001") + notification(1)} << QStringList{"closed"};
}

void Tst_cryxservicemanager::notifications()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QStringList, log);

    QStringList received;
    // Declared after the list, so it is destroyed first; a signal emitted during its destruction
    // still finds the list alive.
    CRyxServiceManager manager;
    // The records live only while their signal is delivered: copy at once.
    connect(&manager, &CRyxServiceManager::hello, this, [&] { received << "hello"; });
    connect(&manager, &CRyxServiceManager::devStateChanged, this, [&] { received << "devStateChanged"; });
    connect(&manager, &CRyxServiceManager::devTimeOut, this,
            [&](DEVICE_INFO *info) { received << "devTimeOut " + digest(DeviceInfoCodec::encode(*info)); });
    // Makes one slot per signal name. The name is captured by value because the returned lambda
    // outlives this call, whereas the list is captured by reference so that all slots write to the
    // same log.
    const auto logRequest = [&](const char *name) {
        return [&received, name](REQUEST_DEVICE_INFO *request) {
            received << QLatin1String(name) + QLatin1Char(' ') + digest(RequestDeviceInfoCodec::encode(*request));
        };
    };
    connect(&manager, &CRyxServiceManager::devRequest, this, logRequest("devRequest"));
    connect(&manager, &CRyxServiceManager::devRequestYes, this, logRequest("devRequestYes"));
    connect(&manager, &CRyxServiceManager::devRequestNo, this, logRequest("devRequestNo"));
    connect(&manager, &CRyxServiceManager::devRequestTimeout, this, logRequest("devRequestTimeout"));
    connect(&manager, &CRyxServiceManager::devRYXTimeout, this, logRequest("devRYXTimeout"));
    connect(&manager, &CRyxServiceManager::devRequestNoCon, this, logRequest("devRequestNoCon"));
    connect(&manager, &CRyxServiceManager::ownerOustedReceived, this,
            [&](const InAddr *server, const varaOusted *ousted) {
                received << "ownerOustedReceived " + digest(InAddrCodec::encode(*server)) + ' '
                                + digest(VaraOustedCodec::encode(*ousted));
            });
    connect(&manager, &CRyxServiceManager::configHasChanged, this, [&] { received << "configHasChanged"; });
    connect(&manager, &QAbstractSocket::disconnected, this, [&] { received << "closed"; });

    QVERIFY(manager.connectToService());
    // Waiting for the hello also makes sure that the server has accepted the client, which send()
    // relies on.
    QTRY_COMPARE(received, QStringList{"hello"});
    // The greeting is the five bytes alone, without a frame.
    QCOMPARE(m_service.greeting, QByteArray("Hello"));

    // Drops the hello of the handshake, so the "0 hello" row counts only the one it sends itself.
    received.clear();
    m_service.send(pieces);
    // Compares with "at least", since one pass of the event loop can deliver more signals than
    // expected; the exact comparison below then reports the surplus.
    QVERIFY(QTest::qWaitFor([&] { return received.size() >= log.size(); }, 5000));
    QTest::qWait(20); // nothing more may follow
    QCOMPARE(received, log);
}

QTEST_GUILESS_MAIN(Tst_cryxservicemanager)
#include "tst_cryxservicemanager.moc"
