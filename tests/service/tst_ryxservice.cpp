// ryxservice as a process, with the simulated device server and the driver
// stand-in as processes beside it: the road of one activation, settings
// writes by uid, the kit's switches and the system-log messages.
//
// Every test function runs in a child of its own (as root): a private mount
// namespace, where the system log is captured and /etc may be a copy, and a
// private network, where the service's ports collide with nothing.

#include <tests/core/net/privatenetwork.h>
#include <tests/service/servicerig.h>
#include <tests/support/servicehost.h>
#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <platform/devserver/simdevicetable.h>
#include <platform/service-kit/qtservice.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddr.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {

using ServiceRun::EchoPort;
using ServiceRun::PortKey;
using ServiceRun::StopTimeoutMs;
using ServiceRun::deviceState2;
using ServiceRun::managerRecord;
using ServiceRun::runCommand;
using ServiceRun::runInChild;

// A plug-in claims the device on the server before it answers; under the
// sanitizers that takes longer than the client's usual 10 s are meant for.
constexpr int PluginReplyTimeoutMs = 30000;
// Both numbers go to the echo's command line and into the text road() expects back, so a change
// here keeps the two in step: 200 transfers of 512 bytes are 102400 bytes.
constexpr uint32_t EchoTransfers = 200;
constexpr uint32_t EchoSize = 512;
// Passed as the uid and as the gid by the rows that run without root's rights.
constexpr uid_t NobodyUid = 65534;
// The rows of storeProperties() turn on membership in this group, which the test creates afresh
// inside its own copy of /etc.
constexpr char AdminGroup[] = "ryxusers";
constexpr char TestUser[] = "ryxtester";
// Fills the %1 of the expected messages and names the service for QtServiceController. road()
// spells the name out in its literal, so a change here has to be made there too.
constexpr char ServiceName[] = "KVX RYX Service";

using ServiceHost::step;
using TestProcess::buildPath;
using TestProcess::toolPath;

// The severity of a captured message ("<30>Dec ..." is LOG_DAEMON | LOG_INFO).
int severityOf(const QString &message)
{
    // A syslog priority is the facility times 8 plus the severity, so the low three bits are the
    // severity: 30 = 3 * 8 + 6 gives 6. Text without the prefix gives -1, which equals none of the
    // constants below and so fails a comparison with them.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^<(\\d+)>")).match(message);
    return match.hasMatch() ? match.captured(1).toInt() & 7 : -1;
}
// The severities are syslog's own numbers, where a lower number is more serious.
constexpr int SeverityError = 3;
constexpr int SeverityWarning = 4;
constexpr int SeverityInfo = 6;

// The stand-in's number of the device with this key in this state; 0 none.
int standInDevice(const QString &list, uint8_t busno, uint8_t addr, VaraDeviceState state)
{
    // MultilineOption lets ^ match at each line of the list, not just at its start. The space
    // after the state ends the number, so state 1 does not match a line with state 10.
    const QRegularExpression line(QStringLiteral("^device (\\d+): bus %1 addr %2 session \\d+ state %3 ")
                                      .arg(busno)
                                      .arg(addr)
                                      .arg(state),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(list);
    // 0 stands for "not found", so callers test for a number greater than 0. With several matching
    // lines the first one counts.
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The stand-in's bulk echo through its device of this number; its exit code.
int bulkEcho(ServiceRig &rig, int device, QString *output)
{
    return rig.vhciControl({QStringLiteral("--echo"), QStringLiteral("--device"), QString::number(device),
                            QStringLiteral("--count"), QString::number(EchoTransfers), QStringLiteral("--size"),
                            QString::number(EchoSize)},
                           output);
}

// The lines of one device in the stand-in's list.
QString standInBlock(const QString &list, int number)
{
    // The colon ends the number: a search for device 1 does not stop at "device 12:".
    const QString head = QStringLiteral("device %1:").arg(number);
    const qsizetype start = list.indexOf(head);
    if (start < 0)
        return QString();
    // The search starts one character on, so it finds the head of the next device and not this
    // one's. The block ends before that line break; for the last device a length of -1 takes the
    // rest of the list.
    const qsizetype next = list.indexOf(QStringLiteral("\ndevice "), start + 1);
    return list.mid(start, next < 0 ? -1 : next - start);
}

} // namespace

// Qt Test calls the private slots in the order of their declaration and finds a function's rows by
// the _data suffix, so both names have to change together or QFETCH finds no data. Functions that
// look for messages open the SyslogCapture before the process that writes them starts; otherwise a
// message could be gone before anyone listens.
class Tst_ryxservice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void road();
    void heartbeat();
    void storeProperties_data();
    void storeProperties();
    void terminate_data();
    void terminate();
    void loggingCommand();
    void withoutDriver();
    void installSwitches_data();
    void installSwitches();
    void storedKeyAfterANewInterface();
    void driverRestarted();
};

// One port activated on the simulated server, a bulk echo through the
// whole road, SIGTERM plugs the device out.
void Tst_ryxservice::road()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    // The parts are started one by one here, where other functions use rig.start(), so that each
    // gets its own step line and its own failure.
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.configure(&error), qPrintable(error));

    QVERIFY2(rig.startServer(&error), qPrintable(error));
    step(QStringLiteral("server started: ryxdevserver on 127.0.0.1:%1").arg(rig.serverPort()));
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    step(QStringLiteral("stand-in started: ryxvhci on %1").arg(rig.vhciSocket()));
    QVERIFY2(rig.startService(&error), qPrintable(error));
    // waitForText gives back the message with its priority prefix, or an empty string when none
    // came in time, so the severity checked next belongs to this very message.
    const QString started = log.waitForText(QStringLiteral("[104] The KVX RYX Service was started."));
    QVERIFY2(!started.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(started), SeverityInfo);
    step(QStringLiteral("service started: ryxservice -e, requests on 127.0.0.1:%1").arg(rig.requestPort()));

    CRyxServiceManager notifications;
    // The spies exist before the connection is made, so a signal that comes right after connecting
    // is counted.
    QSignalSpy hello(&notifications, &CRyxServiceManager::hello);
    QSignalSpy stateChanged(&notifications, &CRyxServiceManager::devStateChanged);
    QVERIFY(notifications.connectToService());
    // The plug-in is sent only after the greeting: by then the notification connection is up, and
    // the state change cannot pass before it.
    QTRY_VERIFY_WITH_TIMEOUT(hello.count() > 0, 10000);

    DEVICE_INFO info;
    QVERIFY2(managerRecord(rig.serverPort(), info, &error), qPrintable(error));
    CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
    QByteArray reply;
    // A successful sendFrame says only that a reply came. The outcome of the plug-in itself is
    // inside the reply and is decoded below; starting from ResultUnknownError keeps an unwritten
    // result from passing as success.
    QCOMPARE(request.sendFrame(RyxLocal::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply), ResultSuccess);
    ServiceResult result = ResultUnknownError;
    DEVICE_INFO updated;
    QCOMPARE(LocalReplyCodec::decodeResult(reply, result, updated), ResultSuccess);
    QCOMPARE(result, ResultSuccess);
    QCOMPARE(updated.portNumber, EchoPort);
    QCOMPARE(updated.addr, info.addr);
    QCOMPARE(updated.busno, info.busno);
    // The result, the record's length, the record.
    const QByteArray record = reply.mid(LocalReplyCodec::ResultSize + 4);
    // The size is compared before the slice below, so a short or overlong answer fails here and
    // not as a wrong key field.
    QCOMPARE(record.size(), qsizetype(DeviceInfoCodec::Size));
    // Read from the raw bytes, so the check does not depend on what the decoder does with the
    // field: the record in the answer has to carry it blanked.
    QCOMPARE(record.mid(DeviceInfoCodec::OffPortKey, DeviceInfoCodec::PortKeySize),
             QByteArray(DeviceInfoCodec::PortKeySize, '\0'));

    QTRY_VERIFY_WITH_TIMEOUT(stateChanged.count() > 0, 10000);
    VaraDeviceState state = VaraStateUnknown;
    // The macro evaluates the whole condition again at each try, so the service is asked anew. The
    // state counts only when the query itself succeeded.
    QTRY_VERIFY_WITH_TIMEOUT(deviceState2(info, state) && state == VaraStateActivated, 15000);
    step(QStringLiteral("port activated: port %1 (bus %2 addr %3), CmdPlugin answered 0, notification 1 came, "
                        "CmdState2 reports state 1")
             .arg(EchoPort)
             .arg(info.busno)
             .arg(info.addr));

    QString list;
    QCOMPARE(rig.vhciControl({QStringLiteral("--list")}, &list), 0);
    const int device = standInDevice(list, info.busno, info.addr, VaraStateActivated);
    QVERIFY2(device > 0, qPrintable(list));
    QString echo;
    QCOMPARE(bulkEcho(rig, device, &echo), 0);
    // The exit code alone would not show that the full amount was sent, so the totals are compared
    // too. The space before the 0 keeps "10 mismatches" from passing as "0 mismatches".
    QVERIFY2(echo.contains(QStringLiteral("%1 transfers of %2 bytes").arg(EchoTransfers).arg(EchoSize))
                 && echo.contains(QLatin1String(" 0 mismatches, 0 failed")),
             qPrintable(echo));
    step(QStringLiteral("bulk echo: %1 transfers of %2 bytes, no mismatch").arg(EchoTransfers).arg(EchoSize));

    rig.service().terminate();
    // The list is read after the process has ended, so a plug-out still under way is not mistaken
    // for a missing one.
    QCOMPARE(rig.waitForServiceEnd(), 0);
    QCOMPARE(rig.vhciControl({QStringLiteral("--list")}, &list), 0);
    const QString block = standInBlock(list, device);
    // Plugged out by the service, not dropped with its link.
    QVERIFY2(block.contains(QLatin1String("state 5 ")) && block.contains(QLatin1String("plugged out")),
             qPrintable(list));
    step(QStringLiteral("device plugged out: SIGTERM, ryxservice exited 0, the stand-in lists device %1 in state 5")
             .arg(device));

    // Both are signalled before either is waited for. The exit code is read only once
    // waitForFinished has succeeded, since it means nothing for a running process.
    rig.vhci().terminate();
    rig.server().terminate();
    QVERIFY(rig.vhci().waitForFinished(StopTimeoutMs) && rig.vhci().exitCode() == 0);
    QVERIFY(rig.server().waitForFinished(StopTimeoutMs) && rig.server().exitCode() == 0);
    step(QStringLiteral("everything stopped"));
}

// A server that stops answering is dropped with message 108.
void Tst_ryxservice::heartbeat()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    // The short heartbeat time-out sets the scale for the waits below: the quiet period of 3000 ms
    // and the 15000 ms allowed for message 108. Whoever raises it has to look at both again.
    QVERIFY2(rig.start(&error, true, {{QStringLiteral("serverHeartbeatTimeout"), 2u}}), qPrintable(error));

    DEVICE_INFO info;
    QVERIFY2(managerRecord(rig.serverPort(), info, &error), qPrintable(error));
    CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
    QByteArray reply;
    QCOMPARE(request.sendFrame(RyxLocal::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply), ResultSuccess);
    ServiceResult result = ResultUnknownError;
    QCOMPARE(LocalReplyCodec::decodeResult(reply, result), ResultSuccess);
    QCOMPARE(result, ResultSuccess);
    VaraDeviceState state = VaraStateUnknown;
    // The session has to stand before the quiet period starts; without one, the absence of message
    // 108 would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(deviceState2(info, state) && state == VaraStateActivated, 15000);
    // Heartbeats still come back: the session stays.
    QTest::qWait(3000);
    // No message 108 up to here means that the one awaited below is the result of the stopped
    // server.
    QVERIFY(log.messages().filter(QLatin1String("[108]")).isEmpty());

    // SIGSTOP freezes the process while the kernel keeps its connections open. The service
    // therefore meets silence, not a closed connection, which is the case the heartbeat is there
    // for.
    QCOMPARE(::kill(pid_t(rig.server().processId()), SIGSTOP), 0);
    const QString dropped = log.waitForText(QStringLiteral("[108] 127.0.0.1: Heartbeat error."), 15000);
    ::kill(pid_t(rig.server().processId()), SIGCONT);
    // Checked only after SIGCONT, because a failing QVERIFY2 returns from the function: the server
    // would stay frozen, and a SIGTERM sent to it would stay pending.
    QVERIFY2(!dropped.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(dropped), SeverityWarning);
}

void Tst_ryxservice::storeProperties_data()
{
    // "answer" is the number at the end of the store client's output; "stored" tells whether the
    // file then holds the new value 42 or still the old 7.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("stored");

    QTest::newRow("root") << QStringLiteral("root") << 0 << true;
    QTest::newRow("member of ryxusers") << QStringLiteral("member") << 0 << true;
    QTest::newRow("other uid") << QStringLiteral("nobody") << 44 << false;
}

// "CmdStoreProperties" is stored only for an administrator peer; the
// service learns the peer's uid from the kernel.
void Tst_ryxservice::storeProperties()
{
    QFETCH(QString, peer);
    QFETCH(int, answer);
    QFETCH(bool, stored);
    RYX_RUN_AS_SERVICE_HOST(runInChild());

    QTemporaryDir etc;
    QString error;
    // Has to come before the group and user commands and before the system-wide settings are
    // written, since they change files below /etc.
    QVERIFY2(TestProcess::privateEtc(etc, &error), qPrintable(error));
    // A group of that name from the host would decide the rows otherwise.
    (void)runCommand({QStringLiteral("groupdel"), QLatin1String(AdminGroup)});
    QVERIFY2(runCommand({QStringLiteral("groupadd"), QLatin1String(AdminGroup)}, &error) == 0, qPrintable(error));
    const bool asMember = peer == QLatin1String("member");
    uid_t memberUid = 0;
    gid_t memberGid = 0;
    if (asMember) {
        // -N makes no group of the user's own name and -G adds the administrator group as a
        // supplementary one, so the membership stands in the group's member list and not in the
        // user's primary gid. -M makes no home folder, and -l leaves out the lastlog and faillog
        // entries, which lie outside the copied /etc.
        QVERIFY2(runCommand({QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"),
                             QStringLiteral("-l"), QStringLiteral("-d"), etc.filePath(QStringLiteral("home")),
                             QStringLiteral("-G"), QLatin1String(AdminGroup), QStringLiteral("-s"),
                             QStringLiteral("/usr/sbin/nologin"), QLatin1String(TestUser)},
                            &error)
                     == 0,
                 qPrintable(error));
        // getpwnam returns storage that a later lookup may overwrite, so the two ids are copied at
        // once. Null means the account was not found.
        const passwd *member = ::getpwnam(TestUser);
        QVERIFY(member);
        memberUid = member->pw_uid;
        memberGid = member->pw_gid;
    }

    {
        // This scope ends the rig, and with it the processes under test, before the user and the
        // group are removed.
        ServiceRig rig;
        const QString key = QStringLiteral("options/autoRefreshValue");
        {
            // The inner scope matters: the destructor of QSettings writes the value out, so 7 is
            // in the file before the service starts.
            QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                              QString::fromLatin1(SettingsKeys::organization),
                              QString::fromLatin1(SettingsKeys::managerApplication));
            manager.setValue(key, QStringLiteral("7"));
        }
        QVERIFY2(rig.start(&error), qPrintable(error));

        // For the root row nothing is put in front, and the client runs with the test's own uid.
        QStringList command;
        if (asMember)
            command << ServiceRig::asUser(memberUid, memberGid);
        else if (peer == QLatin1String("nobody"))
            command << ServiceRig::asUser(NobodyUid, NobodyUid);
        // The client is a process of its own because the uid belongs to the process that connects;
        // a request from the test itself would come from root in each row.
        command << buildPath("tests/service/ryxservice_storeclient") << QString::number(rig.requestPort()) << key
                << QStringLiteral("42");
        QString output;
        // The client exits with 0 for a refused write too: the "other uid" row expects 0 here and
        // 44 in the output.
        QCOMPARE(runCommand(command, &output), 0);
        QVERIFY2(output.trimmed().endsWith(QString::number(answer)), qPrintable(output));

        QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                          QString::fromLatin1(SettingsKeys::organization),
                          QString::fromLatin1(SettingsKeys::managerApplication));
        // Qt may still hold the file's earlier content from the first object, so sync() reads in
        // what another process has changed since.
        manager.sync();
        QCOMPARE(manager.value(key).toString(), stored ? QStringLiteral("42") : QStringLiteral("7"));
    }
    // Forced: a test beside this one may run a process under the same uid.
    if (asMember)
        QVERIFY2(runCommand({QStringLiteral("userdel"), QStringLiteral("-f"), QLatin1String(TestUser)}, &error) == 0,
                 qPrintable(error));
    QVERIFY2(runCommand({QStringLiteral("groupdel"), QLatin1String(AdminGroup)}, &error) == 0, qPrintable(error));
}

void Tst_ryxservice::terminate_data()
{
    // The number serves as the gid as well when the second copy is started.
    QTest::addColumn<uint>("uid");
    QTest::addColumn<bool>("stops");

    QTest::newRow("root") << 0u << true;
    QTest::newRow("non-root uid") << uint(NobodyUid) << false;
}

// "-t" stops the running copy, which writes message 105; only root may.
void Tst_ryxservice::terminate()
{
    QFETCH(uint, uid);
    QFETCH(bool, stops);
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.start(&error), qPrintable(error));

    QString output;
    // This is a second copy of the program, whose exit code says whether the request to stop was
    // accepted. A refusal may be any non-zero code, so the rows compare only zero against
    // non-zero.
    const int exitCode = rig.runService({QStringLiteral("-t")}, &output, uid_t(uid), gid_t(uid));
    QVERIFY2((exitCode == 0) == stops, qPrintable(output));
    // One text serves both rows: it has to appear when root asks and has to be absent when another
    // uid does.
    const QString stopped = QStringLiteral("[105] The %1 was stopped.").arg(QLatin1String(ServiceName));
    if (stops) {
        QCOMPARE(rig.waitForServiceEnd(), 0);
        QVERIFY2(!log.waitForText(stopped).isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
        return;
    }
    // Still serving.
    CRyxServiceRequest request;
    QByteArray reply;
    QCOMPARE(request.sendFrame(RyxLocal::CmdMntDevices, QByteArray(), &reply), ResultSuccess);
    QCOMPARE(reply, QByteArray("0"));
    QCOMPARE(rig.service().state(), QProcess::Running);
    QVERIFY(log.messages().filter(stopped).isEmpty());
}

// "-c" reaches the running copy, which stores the logging switches in its
// own file.
void Tst_ryxservice::loggingCommand()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    QString error;
    // The protocol log that the switch turns on stays in the test's folder.
    QVERIFY(QDir().mkpath(rig.path("log")));
    QVERIFY2(rig.start(&error, false, {{QStringLiteral("loggingPath"), rig.path("log")}}), qPrintable(error));

    QString output;
    // The copy started here only delivers the command; the argument 3 has to end up as logging 1
    // and loggingLevel 1 in the service's settings.
    QVERIFY2(rig.runService({QStringLiteral("-c"), QStringLiteral("3")}, &output) == 0, qPrintable(output));
    QSettings service(QSettings::NativeFormat, QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                      QString::fromLatin1(SettingsKeys::serviceApplication));
    // The values were written by another process, so they are read from the file again before the
    // comparison.
    service.sync();
    QCOMPARE(service.value(QStringLiteral("logging")).toInt(), 1);
    QCOMPARE(service.value(QStringLiteral("loggingLevel")).toInt(), 1);
    QCOMPARE(rig.service().state(), QProcess::Running);
}

// Without the driver the process ends at once, non-zero, with one line.
void Tst_ryxservice::withoutDriver()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.configure(&error), qPrintable(error));
    rig.setDeadDriver();

    QString output;
    const int exitCode = rig.runService({QStringLiteral("-e")}, &output);
    // Strictly greater than 0, so a negative value from runService does not pass as the orderly
    // failure looked for here.
    QVERIFY2(exitCode > 0, qPrintable(output));
    const QString failed = QStringLiteral("The %1 could not be started.").arg(QLatin1String(ServiceName));
    // Exactly one: a repeated line fails just as a missing one does. The same text is then looked
    // for in the system log.
    QVERIFY2(output.count(failed) == 1, qPrintable(output));
    const QString logged = log.waitForText(failed, 2000);
    QVERIFY2(!logged.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(logged), SeverityError);
    // Looked at once the failure has been logged, so the list already covers the attempt: a start
    // that failed must not have announced itself as started.
    QVERIFY(log.messages().filter(QLatin1String("[104]")).isEmpty());
}

void Tst_ryxservice::installSwitches_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Whether the service is installed before, and the kit's record cannot
    // be written.
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<bool>("blocked");
    // The text keeps its %1 until installSwitches() puts the service's name in. An empty text
    // means that no message with that name may come, and the severity of such a row is not used.
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("severity");
    QTest::addColumn<bool>("installedAfter");

    const QString installed = QStringLiteral("[100] The %1 was installed.");
    const QString removed = QStringLiteral("[102] The %1 was removed.");
    QTest::newRow("-i") << QStringList{QStringLiteral("-i")} << false << false << installed << SeverityInfo << true;
    QTest::newRow("-install") << QStringList{QStringLiteral("-install")} << false << false << installed << SeverityInfo
                              << true;
    QTest::newRow("-i that fails") << QStringList{QStringLiteral("-i")} << false << true
                                   << QStringLiteral("[101] The %1 could not be installed.") << SeverityError << false;
    // The rows that remove the service need it installed first, so that the outcome is a real
    // change from installed to not installed.
    QTest::newRow("-u") << QStringList{QStringLiteral("-u")} << true << false << removed << SeverityInfo << false;
    QTest::newRow("-uninstall") << QStringList{QStringLiteral("-uninstall")} << true << false << removed
                                << SeverityInfo << false;
    // Only whole switches count, and only as the first argument.
    QTest::newRow("a word that begins with -install")
        << QStringList{QStringLiteral("-installed")} << false << false << QString() << 0 << false;
    QTest::newRow("-i as a later argument")
        << QStringList{QStringLiteral("-v"), QStringLiteral("-i")} << false << false << QString() << 0 << false;
}

// main adds the outcome of install and uninstall to the system log.
void Tst_ryxservice::installSwitches()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, installedBefore);
    QFETCH(bool, blocked);
    QFETCH(QString, message);
    QFETCH(int, severity);
    QFETCH(bool, installedAfter);
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    QString output;
    // This first install runs before the capture below is opened, so its own message 100 is not
    // mixed up with the message of the switch under test.
    if (installedBefore)
        QVERIFY2(rig.runService({QStringLiteral("-i")}, &output) == 0, qPrintable(output));
    // The test runs as root, whom file permissions would not hold back. A plain file in the
    // folder's place stops root as well, since no folder can be made there.
    if (blocked) {
        // A file where the kit's folder would be.
        QFile file(rig.path("config"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));

    (void)rig.runService(arguments, &output);
    if (message.isEmpty()) {
        // Searches for the bare service name, so any of the install and remove messages would be
        // caught, not just one of them. The second of waiting is spent in full when the test
        // passes.
        QVERIFY2(log.waitForText(QLatin1String(ServiceName), 1000).isEmpty(),
                 qPrintable(log.messages().join(QLatin1Char('\n'))));
    } else {
        const QString logged = log.waitForText(message.arg(QLatin1String(ServiceName)), 5000);
        QVERIFY2(!logged.isEmpty(), qPrintable(output + log.messages().join(QLatin1Char('\n'))));
        QCOMPARE(severityOf(logged), severity);
    }
    // The controller below runs in the test's own process, which needs the same folder in its
    // environment as the rig gives the service; it has to be set before the controller asks.
    qputenv("RYX_SERVICE_CONFIG_DIR", rig.path("config").toLocal8Bit());
    QCOMPARE(QtServiceController(QLatin1String(ServiceName)).isInstalled(), installedAfter);
}

// A port key stored with ryxm still opens its port after an interface that
// sorts before the first one has come; a key written on another host (a
// network of its own with another hardware address) opens nothing here.
void Tst_ryxservice::storedKeyAfterANewInterface()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    QString output;
    // Gives this network a first interface with a known hardware address before any key is stored.
    // The number 40 leaves room for the pair 10 that is added later and sorts before it.
    QVERIFY2(PrivateNetwork::addVethPair(40, QStringLiteral("02:00:00:00:00:40"), QStringLiteral("02:00:00:00:00:41"),
                                         &output),
             qPrintable(output));
    ServiceRig rig;
    QString error;
    QVERIFY2(rig.start(&error, true), qPrintable(error));
    // Added to the commands that ask the server, but not to the one that stores a key. No key is
    // passed along in either case, so a port can open only through the stored one.
    const QStringList server = {QStringLiteral("-p"), QString::number(rig.serverPort()), QStringLiteral("--no-slp")};
    const QString storeKey =
        QStringLiteral("set userportkey='%1' 127.0.0.1 %2").arg(QLatin1String(PortKey)).arg(EchoPort);
    const QString state = QStringLiteral("state 127.0.0.1 %1").arg(EchoPort);
    // The last arg() takes both texts at once, so a percent sign followed by a digit in the
    // program's output is not taken for a placeholder.
    const auto describe = [](const TestProcess::Run &run) {
        return QStringLiteral("exit %1: %2%3").arg(run.exitCode).arg(run.output, run.errors);
    };

    // unshare -n starts the shell in a new network that has just the interface made here, ending
    // in 99. The path of ryxm and the command travel as $0 and $1, so the quotes inside the
    // command reach ryxm untouched by the shell. The rig's environment is the one handed to the
    // other runs.
    const TestProcess::Run foreign = TestProcess::run(
        {QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("ip link add ryx0 address 02:00:00:00:00:99 type veth peer name ryx1 && exec \"$0\" -c \"$1\""),
         buildPath("cli/ryxm"), storeKey},
        rig.environment(), StopTimeoutMs);
    QVERIFY2(foreign.exitCode == 0, qPrintable(describe(foreign)));
    TestProcess::Run run = rig.ryxm(QStringList{QStringLiteral("-c"), state} + server);
    // The command itself succeeds with 0, and the bad key shows only in the text. That gives the
    // check after the new interface something to differ from.
    QVERIFY2(run.exitCode == 0 && run.output.contains(QLatin1String("Invalid key")), qPrintable(describe(run)));

    // Stores the same key for the same address and port once more, this time from this network, in
    // place of the foreign entry.
    run = rig.ryxm({QStringLiteral("-c"), storeKey});
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    // Taken on both sides of the change to prove that the new pair does alter the password. If it
    // stayed the same, the checks that follow would pass without testing anything.
    const QString before = encryptionPassword();
    QVERIFY2(PrivateNetwork::addVethPair(10, QStringLiteral("02:00:00:00:00:10"), QStringLiteral("02:00:00:00:00:11"),
                                         &output),
             qPrintable(output));
    QVERIFY(encryptionPassword() != before);

    run = rig.ryxm(QStringList{QStringLiteral("-c"), state} + server);
    QVERIFY2(run.exitCode == 0 && !run.output.contains(QLatin1String("Invalid key")), qPrintable(describe(run)));
    // Opening the port is the stronger proof: a state without "Invalid key" shows only that no
    // complaint was made.
    run = rig.ryxm(QStringList{QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 %1").arg(EchoPort)} + server);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
}

// The stand-in killed under an activated device and started again: while it
// is gone the device is "Not activated" (with a state notification) and an
// activation is refused with 31 at once; message 109 comes once however many
// attempts it takes; once the stand-in is back the device is plugged in
// again by itself and the bulk echo through it is equal.
void Tst_ryxservice::driverRestarted()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.start(&error, true), qPrintable(error));
    // The key is passed with -k on each call, so nothing here depends on a stored one.
    const QStringList server = {QStringLiteral("-k"), QLatin1String(PortKey), QStringLiteral("-p"),
                                QString::number(rig.serverPort()), QStringLiteral("--no-slp")};
    const QStringList activate =
        QStringList{QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 %1").arg(EchoPort)} + server;
    const QStringList state =
        QStringList{QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 %1").arg(EchoPort)} + server;
    const auto describe = [](const TestProcess::Run &run) {
        return QStringLiteral("exit %1: %2%3").arg(run.exitCode).arg(run.output, run.errors);
    };
    // Each call starts a ryxm of its own, so the polling macros see the current state. The quotes
    // around the name make it match as a whole: "Activated" is not found in a longer state name.
    const auto stateSays = [&](const char *name) {
        const TestProcess::Run run = rig.ryxm(state);
        return run.exitCode == 0 && run.output.contains(QStringLiteral("\"%1\"").arg(QLatin1String(name)));
    };

    CRyxServiceManager notifications;
    QSignalSpy hello(&notifications, &CRyxServiceManager::hello);
    QSignalSpy stateChanged(&notifications, &CRyxServiceManager::devStateChanged);
    QVERIFY(notifications.connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(hello.count() > 0, 10000);

    TestProcess::Run run = rig.ryxm(activate);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    DEVICE_INFO info;
    QVERIFY2(managerRecord(rig.serverPort(), info, &error), qPrintable(error));
    VaraDeviceState deviceState = VaraStateUnknown;
    QTRY_VERIFY_WITH_TIMEOUT(deviceState2(info, deviceState) && deviceState == VaraStateActivated, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(stateChanged.count() > 0, 10000);

    rig.vhci().kill();
    QVERIFY(rig.vhci().waitForFinished(StopTimeoutMs));
    // Counted before the polling below, so the notification about the loss has to come on top of
    // those from the activation.
    const qsizetype notifiedBefore = stateChanged.count();
    QTRY_VERIFY_WITH_TIMEOUT(stateSays("Not activated"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(stateChanged.count() > notifiedBefore, 10000);
    const QString lost = log.waitForText(QStringLiteral("[109] "), 10000);
    QVERIFY2(!lost.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(lost), SeverityError);
    // Measures that the service refuses by itself: an answer that arrived only because some long
    // wait ran out would break the limit of 10 s.
    QElapsedTimer refused;
    refused.start();
    run = rig.ryxm(activate);
    QVERIFY2(run.exitCode == int(ResultDriverError), qPrintable(describe(run)));
    QVERIFY2(refused.elapsed() < 10000, qPrintable(QString::number(refused.elapsed())));
    // Past the attempts 1 s and 3 s after the failure.
    QTest::qWait(3500);

    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QString list;
    int device = 0;
    QTRY_VERIFY_WITH_TIMEOUT(rig.vhciControl({QStringLiteral("--list")}, &list) == 0
                                 && (device = standInDevice(list, info.busno, info.addr, VaraStateActivated)) > 0,
                             40000);
    QTRY_VERIFY_WITH_TIMEOUT(stateSays("Activated"), 10000);
    QString echo;
    QCOMPARE(bulkEcho(rig, device, &echo), 0);
    QVERIFY2(echo.contains(QLatin1String(" 0 mismatches, 0 failed")), qPrintable(echo));
    QVERIFY(!log.waitForText(QStringLiteral("[110] "), 5000).isEmpty());
    // Counted at the very end, after the failed attempts and the recovery, so a repetition at any
    // of them would show.
    QCOMPARE(log.messages().filter(QLatin1String("[109] ")).size(), 1);
    run = rig.ryxm(activate);
    // Asking again is refused as already active, which shows that the service itself regards the
    // recovered device as its own activation.
    QVERIFY2(run.exitCode == int(ResultAlreadyActivated), qPrintable(describe(run)));
}

// Supplies a main with a QCoreApplication: the signals and polling macros need an event loop, but
// no display.
QTEST_GUILESS_MAIN(Tst_ryxservice)
#include "tst_ryxservice.moc"
