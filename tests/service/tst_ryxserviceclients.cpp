// ryxservice as a process among many local clients: connections of another
// user that hold every place of the request or the notification port do not
// keep ryxm from being served, a burst of well-formed clients from two users
// gets one answer each, and a command whose client gave up waiting while the
// service was busy is not carried out.
//
// Every test function runs in a child of its own (as root, see servicerig.h);
// the other user lives in a copy of /etc.

#include <tests/service/servicerig.h>
#include <tests/support/servicehost.h>
#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <core/local/cryxtcpserver.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using ServiceRun::PortKey;
using ServiceRun::deviceState2;
using ServiceRun::managerRecord;
using TestProcess::buildPath;

constexpr char OtherUser[] = "ryxholder";
// Past the service's first-frame time-out, with room for a busy machine.
constexpr int HoldSeconds = 40;
constexpr int BurstClients = 250;
constexpr int BurstTimeoutMs = 120000;

// The other user, in a copy of /etc that the test's mount namespace keeps.
struct OtherUserAccount
{
    QTemporaryDir etc;
    uid_t uid = 0;
    gid_t gid = 0;

    bool add(QString *error)
    {
        return TestProcess::privateEtc(etc, error) && ServiceRun::addUser(OtherUser, uid, gid, error);
    }
};

// The other user, then the simulated server, the stand-in and the service.
bool startWithOtherUser(OtherUserAccount &user, ServiceRig &rig, QString *error)
{
    return user.add(error) && rig.start(error, true);
}

// ryxservice_localclients as the other user (or root), its lines read as
// they come.
class LocalClients
{
public:
    bool start(const ServiceRig &rig, const QStringList &arguments, uid_t uid, gid_t gid)
    {
        QStringList command;
        if (uid != 0)
            command << ServiceRig::asUser(uid, gid);
        command << buildPath("tests/service/ryxservice_localclients") << arguments;
        m_process.setProcessEnvironment(rig.environment());
        m_process.start(command.first(), command.mid(1));
        return m_process.waitForStarted(5000);
    }

    // The next line, empty when none came in time or the program ended.
    QString nextLine(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && clock.elapsed() < timeoutMs) {
            if (!m_process.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - clock.elapsed())))
                && m_process.state() != QProcess::Running)
                break;
        }
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }

    ~LocalClients()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

QString describe(const TestProcess::Run &run)
{
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3").arg(run.exitCode).arg(run.output, run.errors);
}

QStringList activateEcho(const ServiceRig &rig)
{
    return {QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 %1").arg(ServiceRun::EchoPort),
            QStringLiteral("-k"), QLatin1String(PortKey), QStringLiteral("-p"), QString::number(rig.serverPort()),
            QStringLiteral("--no-slp")};
}

} // namespace

class Tst_ryxserviceclients : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placesHeldByAnotherUser_data();
    void placesHeldByAnotherUser();
    void burstFromTwoUsers();
    void noCommandBehindAClientThatGaveUp();
};

void Tst_ryxserviceclients::placesHeldByAnotherUser_data()
{
    QTest::addColumn<bool>("notificationPort");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("timedOut"); // the held connections are closed after the first-frame time-out

    QTest::newRow("request port, connections that send nothing") << false << QStringLiteral("nothing") << true;
    QTest::newRow("request port, connections stopped inside a frame") << false << QStringLiteral("partial") << true;
    // Greeted managers stay, whatever they hold; ryxm's wait is not one.
    QTest::newRow("notification port, greeted connections") << true << QStringLiteral("hello") << false;
}

// Every place of a local port held by another user's connections: ryxm's
// activation as root still succeeds at once, and what sent no whole frame
// is closed after the time-out.
void Tst_ryxserviceclients::placesHeldByAnotherUser()
{
    QFETCH(bool, notificationPort);
    QFETCH(QString, mode);
    QFETCH(bool, timedOut);
    RYX_RUN_AS_SERVICE_HOST(ServiceRun::runInChild());
    OtherUserAccount user;
    ServiceRig rig;
    QString error;
    QVERIFY2(startWithOtherUser(user, rig, &error), qPrintable(error));

    LocalClients holder;
    const quint16 port = notificationPort ? rig.notificationPort() : rig.requestPort();
    QVERIFY(holder.start(rig,
                         {QStringLiteral("hold"), QString::number(port), QString::number(CRyxTcpServer::MaxClients),
                          mode, QString::number(HoldSeconds)},
                         user.uid, user.gid));
    QString line = holder.nextLine(20000);
    QVERIFY2(line == QStringLiteral("open %1").arg(CRyxTcpServer::MaxClients), qPrintable(line + holder.errors()));
    QElapsedTimer held;
    held.start();
    // Kept: past the second in which a connection still counts as a client
    // that is about to send.
    QTest::qWait(1100);

    QElapsedTimer took;
    took.start();
    const TestProcess::Run run = rig.ryxm(activateEcho(rig));
    const qint64 tookMs = took.elapsed();
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(ResultSuccess), qPrintable(describe(run)));
    QVERIFY2(tookMs < 2000, qPrintable(QStringLiteral("ryxm took %1 ms").arg(tookMs)));

    // Each of ryxm's connections took the place of one held connection.
    int closedEarly = 0;
    int closedLate = 0;
    const qint64 deadlineMs = CRyxTcpServer::FirstFrameTimeoutMs + 5000;
    while (held.elapsed() < deadlineMs) {
        line = holder.nextLine(int(deadlineMs - held.elapsed()));
        const QRegularExpressionMatch closed =
            QRegularExpression(QStringLiteral("^closed \\d+ (\\d+)$")).match(line);
        if (!closed.hasMatch())
            break;
        if (closed.captured(1).toLongLong() < CRyxTcpServer::FirstFrameTimeoutMs - 1000)
            ++closedEarly;
        else
            ++closedLate;
    }
    QVERIFY2(closedEarly >= 1 && closedEarly <= 8, qPrintable(QString::number(closedEarly)));
    if (timedOut)
        QCOMPARE(closedEarly + closedLate, CRyxTcpServer::MaxClients);
    else
        QCOMPARE(closedLate, 0);
}

// Hundreds of clients at once from two users, each sending "CmdState" as
// soon as it is connected: every one gets exactly one answer.
void Tst_ryxserviceclients::burstFromTwoUsers()
{
    RYX_RUN_AS_SERVICE_HOST(ServiceRun::runInChild());
    OtherUserAccount user;
    ServiceRig rig;
    QString error;
    QVERIFY2(startWithOtherUser(user, rig, &error), qPrintable(error));

    const QStringList burst = {QStringLiteral("burst"), QString::number(rig.requestPort()),
                               QString::number(BurstClients)};
    LocalClients root;
    LocalClients other;
    QVERIFY(root.start(rig, burst, 0, 0));
    QVERIFY(other.start(rig, burst, user.uid, user.gid));
    const QString expected = QStringLiteral("replies %1 none 0 extra 0").arg(BurstClients);
    QString line = root.nextLine(BurstTimeoutMs);
    QVERIFY2(line == expected, qPrintable(QStringLiteral("root: ") + line + root.errors()));
    line = other.nextLine(BurstTimeoutMs);
    QVERIFY2(line == expected, qPrintable(QStringLiteral("other user: ") + line + other.errors()));
}

// Two plug-ins to a server that never answers hold the service; an
// activation queued behind them whose ryxm gives up (49) is not carried
// out, not then and not later; one that is answered in time (0) is done.
void Tst_ryxserviceclients::noCommandBehindAClientThatGaveUp()
{
    // Twice the two plug-ins' 10 s, ryxm's wait and the minute after it.
    RYX_RUN_AS_SERVICE_HOST(ServiceRun::runInChild(150000));
    ServiceRig rig;
    QString error;
    QVERIFY2(rig.start(&error, true), qPrintable(error));
    DEVICE_INFO echo;
    QVERIFY2(managerRecord(rig.serverPort(), echo, &error), qPrintable(error));

    // Takes connections, never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
    DEVICE_INFO nowhere;
    nowhere.server = toVaraAddress(QHostAddress(QHostAddress::LocalHost), silent.serverPort());
    nowhere.portNumber = 1;
    nowhere.interfaceNumber = -1;
    nowhere.ownerName = QStringLiteral("tester@ryxhost");
    const QByteArray plugin = RyxFrame::encode(RyxLocal::CmdPlugin, LocalPayloadCodec::encodeDevice(nowhere));
    // Both connected before the first plug-in holds the service, so that
    // the second comes before ryxm's.
    QTcpSocket first;
    QTcpSocket second;
    for (QTcpSocket *socket : {&first, &second}) {
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), rig.requestPort());
        QVERIFY(socket->waitForConnected(5000));
    }
    QTest::qWait(300);
    for (QTcpSocket *socket : {&first, &second}) {
        socket->write(plugin);
        QVERIFY(socket->waitForBytesWritten(5000));
        QTest::qWait(300);
    }

    const TestProcess::Run run = rig.ryxm(activateEcho(rig), 0, 0, 90000);
    QVERIFY2(run.exitCode == 0 || run.exitCode == int(ResultServiceNoReply), qPrintable(describe(run)));
    VaraDeviceState state = VaraStateUnknown;
    if (run.exitCode == 0) {
        QTRY_VERIFY_WITH_TIMEOUT(deviceState2(echo, state) && state == VaraStateActivated, 15000);
        return;
    }

    // Watched for a minute, by which time both plug-ins have long been
    // answered and the queue behind them is empty.
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 60000) {
        if (deviceState2(echo, state))
            QVERIFY2(state != VaraStateActivated && state != VaraStateActivating, qPrintable(QString::number(state)));
        QString list;
        QCOMPARE(rig.vhciControl({QStringLiteral("--list")}, &list), 0);
        QVERIFY2(!list.contains(QLatin1String("device ")), qPrintable(list));
        QTest::qWait(1000);
    }
    QVERIFY2(first.bytesAvailable() > 0 && second.bytesAvailable() > 0, "the plug-ins were not answered");
    const QString log = QString::fromLocal8Bit(rig.service().readAll());
    QVERIFY2(log.contains(QLatin1String("not carried out: the client has gone")), qPrintable(log.right(4000)));
}

QTEST_GUILESS_MAIN(Tst_ryxserviceclients)
#include "tst_ryxserviceclients.moc"
