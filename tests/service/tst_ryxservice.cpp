// ryxservice as a process, with the simulated device server and the driver
// stand-in as processes beside it: the road of one activation, settings
// writes by uid, the kit's switches and the system-log messages.
//
// Every test function runs in a child of its own (as root): a private mount
// namespace, where the system log is captured and /etc may be a copy, and a
// private network, where the service's ports collide with nothing.

#include <tests/support/syslogcapture.h>
#include <tests/support/testsettings.h>

#include <platform/devserver/simdevicetable.h>
#include <platform/service-kit/qtservice.h>

#include <core/driver/varadevicestate.h>
#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/protocol/deviceinfo.h>
#include <core/protocol/deviceinfocodec.h>
#include <core/protocol/inaddr.h>
#include <core/protocol/varadeviceserver.h>
#include <core/util/addressutils.h>
#include <core/util/settingskeys.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 20000;
// A plug-in claims the device on the server before it answers; under the
// sanitizers that takes longer than the client's usual 10 s are meant for.
constexpr int PluginReplyTimeoutMs = 30000;
constexpr uint32_t StoragePort = 1001;
constexpr char PortKey[] = "s3cret";
constexpr uint32_t EchoTransfers = 200;
constexpr uint32_t EchoSize = 512;
constexpr uid_t NobodyUid = 65534;
constexpr char AdminGroup[] = "ryxusers";
constexpr char TestUser[] = "ryxtester";
constexpr char ServiceName[] = "KVX RYX Service";

QString toolPath(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Runs a command to its end; its exit code, -1 when it did not end normally.
int runCommand(const QStringList &command, QString *output = nullptr, int timeoutMs = StopTimeoutMs,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = command.first().contains(QLatin1Char('/')) ? command.first() : toolPath(command.first());
    process.start(program, command.mid(1));
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    if (output)
        *output = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString buildPath(const char *relative)
{
    QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../..");
    return QDir::cleanPath(dir + QLatin1Char('/') + QLatin1String(relative));
}

// The severity of a captured message ("<30>Dec ..." is LOG_DAEMON | LOG_INFO).
int severityOf(const QString &message)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^<(\\d+)>")).match(message);
    return match.hasMatch() ? match.captured(1).toInt() & 7 : -1;
}
constexpr int SeverityError = 3;
constexpr int SeverityWarning = 4;
constexpr int SeverityInfo = 6;

// Inside the test's child: a network of its own with only the loopback up.
bool enterPrivateNetwork(QString *error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        *error = QStringLiteral("unshare(CLONE_NEWNET): ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return runCommand({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                       QStringLiteral("up")},
                      error)
        == 0;
}

// A private copy of /etc, so that the users and groups a test adds never
// reach the host.
bool privateEtc(QTemporaryDir &copy, QString *error)
{
    if (!copy.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    return runCommand({QStringLiteral("cp"), QStringLiteral("-a"), QStringLiteral("/etc/."), copy.path()}, error) == 0
        && runCommand({QStringLiteral("mount"), QStringLiteral("--bind"), copy.path(), QStringLiteral("/etc")}, error)
        == 0;
}

// Prints what a step of the road did; the main job's output.
void step(const QString &text)
{
    std::printf("road: %s\n", qPrintable(text));
    std::fflush(stdout);
}

// The device record as the manager builds it before "CmdPlugin": a session
// of its own to the server, the port's device filled in from the list.
bool managerRecord(uint16_t serverPort, DEVICE_INFO &info, QString *error)
{
    SimDevice storage;
    for (const SimDevice &device : SimDeviceTable::builtIn().devices) {
        if (device.port == StoragePort)
            storage = device;
    }
    InAddr address;
    address.kind = InAddrIpv4;
    address.ipv4Address = {127, 0, 0, 1};
    address.ipv4Port = serverPort;
    VARADeviceServer session;
    session.setServerAddress(address);
    session.setPlainPort(serverPort);
    session.setPortKey(StoragePort, QByteArray(PortKey));

    info = DEVICE_INFO();
    info.server = toVaraAddress(QHostAddress(QHostAddress::LocalHost), serverPort);
    info.portNumber = StoragePort;
    info.idVendor = storage.vendorId();
    info.idProduct = storage.productId();
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("tester@ryxhost");
    info.portKey = QByteArray(PortKey);
    const uint32_t result = session.getDeviceInfo(info, 5000, false);
    if (result != 0)
        *error = QStringLiteral("getDeviceInfo of port %1: %2").arg(StoragePort).arg(result);
    return result == 0;
}

// "CmdState2" for the record; false without an answer.
bool deviceState2(const DEVICE_INFO &info, quint32 &state)
{
    CRyxServiceRequest request;
    QByteArray reply;
    if (request.sendFrame(CRyxServiceRequest::CmdState2, LocalPayloadCodec::encodeDevice(info), &reply) != 0)
        return false;
    DEVICE_INFO echoed;
    return LocalReplyCodec::decodeState2(reply, echoed, state) == 0;
}

// The stand-in's number of the device with this key in this state; 0 none.
int standInDevice(const QString &list, uint8_t busno, uint8_t addr, uint32_t state)
{
    const QRegularExpression line(QStringLiteral("^device (\\d+): bus %1 addr %2 session \\d+ state %3 ")
                                      .arg(busno)
                                      .arg(addr)
                                      .arg(state),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(list);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The lines of one device in the stand-in's list.
QString standInBlock(const QString &list, int number)
{
    const QString head = QStringLiteral("device %1:").arg(number);
    const qsizetype start = list.indexOf(head);
    if (start < 0)
        return QString();
    const qsizetype next = list.indexOf(QStringLiteral("\ndevice "), start + 1);
    return list.mid(start, next < 0 ? -1 : next - start);
}

// One run of the programs: the sandboxed settings with free ports, the
// simulated device server, the driver stand-in and ryxservice, each a
// process, stopped by the destructor.
class ServiceRig
{
public:
    ServiceRig()
    {
        // The kit's runtime directory decides who may reach the control
        // socket, not this folder.
        (void)QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                      | QFile::ExeOther);
    }

    ~ServiceRig()
    {
        stop(m_service);
        stop(m_vhci);
        stop(m_server);
    }

    ServiceRig(const ServiceRig &) = delete;
    ServiceRig &operator=(const ServiceRig &) = delete;

    // Free ports into both settings files, and further service keys.
    bool configure(QString *error, const QVariantMap &serviceKeys = {})
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        QTcpServer request, notification, host;
        for (QTcpServer *server : {&request, &notification, &host}) {
            if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
                *error = QStringLiteral("no free port: ") + server->errorString();
                return false;
            }
        }
        m_requestPort = request.serverPort();
        m_notificationPort = notification.serverPort();
        {
            QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                              QString::fromLatin1(SettingsKeys::organization),
                              QString::fromLatin1(SettingsKeys::managerApplication));
            manager.setValue(QStringLiteral("options/requestSrvPort"), unsigned(m_requestPort));
            manager.setValue(QStringLiteral("options/notificationSrvPort"), unsigned(m_notificationPort));
        }
        QSettings service(QSettings::NativeFormat, QSettings::SystemScope,
                          QString::fromLatin1(SettingsKeys::organization),
                          QString::fromLatin1(SettingsKeys::serviceApplication));
        service.setValue(QStringLiteral("serviceSrvPort"), unsigned(host.serverPort()));
        for (auto it = serviceKeys.begin(); it != serviceKeys.end(); ++it)
            service.setValue(it.key(), it.value());
        service.sync();
        return service.status() == QSettings::NoError;
    }

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString vhciSocket() const { return path("vhci.sock"); }
    quint16 requestPort() const { return m_requestPort; }
    quint16 serverPort() const { return m_serverPort; }
    QProcess &service() { return *m_service; }
    QProcess &server() { return *m_server; }
    QProcess &vhci() { return *m_vhci; }

    // What every program started here sees: the sandbox's settings, the
    // stand-in's socket, the kit's folders in the temporary folder.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_sandbox.systemDir());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_sandbox.userDir());
        environment.insert(QStringLiteral("RYX_VHCI_SOCKET"), m_driverSocket.isEmpty() ? vhciSocket() : m_driverSocket);
        environment.insert(QStringLiteral("RYX_SERVICE_RUNTIME_DIR"), path("run"));
        environment.insert(QStringLiteral("RYX_SERVICE_CONFIG_DIR"), path("config"));
        environment.insert(QStringLiteral("RYX_SYSTEMD_UNIT_DIR"), path("units"));
        return environment;
    }

    // Points the service at a driver socket that nobody serves.
    void setDeadDriver() { m_driverSocket = path("nobody.sock"); }

    // ryxdevserver on a free port; the device behind the hub of port 1 is
    // shown only to a client with the port's key.
    bool startServer(QString *error)
    {
        QFile table(path("table.json"));
        if (!table.open(QIODevice::WriteOnly)
            || table.write(QByteArray(R"({"ports": [{"port": 1, "name": "Hub", "key": ")") + PortKey + "\"}]}")
                < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        QString line;
        if (!startProgram(m_server, buildPath("platform/devserver/ryxdevserver"),
                          {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tls-port"),
                           QStringLiteral("0"), QStringLiteral("--table"), table.fileName()},
                          &line, error))
            return false;
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("listening plain 127\\.0\\.0\\.1:(\\d+) ")).match(line);
        m_serverPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
        if (m_serverPort == 0)
            *error = QStringLiteral("ryxdevserver said: ") + line;
        return m_serverPort != 0;
    }

    bool startVhci(QString *error)
    {
        QString line;
        if (!startProgram(m_vhci, buildPath("platform/vhci/ryxvhci"), {QStringLiteral("--socket"), vhciSocket()},
                          &line, error))
            return false;
        if (!line.startsWith(QLatin1String("listening"))) {
            *error = QStringLiteral("ryxvhci said: ") + line;
            return false;
        }
        return true;
    }

    // ryxservice -e, ready once its request port takes connections.
    bool startService(QString *error)
    {
        m_service = std::make_unique<QProcess>();
        m_service->setProcessEnvironment(environment());
        m_service->setProcessChannelMode(QProcess::MergedChannels);
        m_service->start(buildPath("service/ryxservice"), {QStringLiteral("-e")});
        if (!m_service->waitForStarted(5000)) {
            *error = QStringLiteral("ryxservice: ") + m_service->errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < StartTimeoutMs) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QHostAddress::LocalHost), m_requestPort);
            if (probe.waitForConnected(200))
                return true;
            if (m_service->waitForFinished(50)) {
                *error = QStringLiteral("ryxservice ended: ") + QString::fromLocal8Bit(m_service->readAll());
                return false;
            }
        }
        *error = QStringLiteral("ryxservice does not serve port %1").arg(m_requestPort);
        return false;
    }

    // The stand-in's control command; its exit code and output.
    int vhciControl(const QStringList &arguments, QString *output)
    {
        return runCommand(QStringList{buildPath("platform/vhci/ryxvhci"), QStringLiteral("--socket"), vhciSocket()}
                              + arguments,
                          output, StopTimeoutMs);
    }

    // ryxservice with these arguments, to its end, as root or run through
    // setpriv under uid (and gid) when uid is not 0.
    int runService(const QStringList &arguments, QString *output, uid_t uid = 0, gid_t gid = 0)
    {
        QStringList command;
        if (uid != 0)
            command << asUser(uid, gid);
        command << buildPath("service/ryxservice") << arguments;
        return runCommand(command, output, StopTimeoutMs, environment());
    }

    static QStringList asUser(uid_t uid, gid_t gid)
    {
        return {toolPath(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(uid),
                QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--clear-groups"), QStringLiteral("--")};
    }

    // Waits for the service's end; its exit code, -1 when it did not end
    // normally in time.
    int waitForServiceEnd()
    {
        if (!m_service->waitForFinished(StopTimeoutMs))
            return -1;
        return m_service->exitStatus() == QProcess::NormalExit ? m_service->exitCode() : -1;
    }

private:
    bool startProgram(std::unique_ptr<QProcess> &process, const QString &program, const QStringList &arguments,
                      QString *firstLine, QString *error)
    {
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(program, arguments);
        if (!process->waitForStarted(5000)) {
            *error = program + QStringLiteral(": ") + process->errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (!process->canReadLine() && timer.elapsed() < StartTimeoutMs && process->state() == QProcess::Running)
            process->waitForReadyRead(200);
        *firstLine = QString::fromLocal8Bit(process->readLine()).trimmed();
        if (firstLine->isEmpty()) {
            *error = program + QStringLiteral(" did not start: ")
                + QString::fromLocal8Bit(process->readAllStandardError());
            return false;
        }
        return true;
    }

    static void stop(std::unique_ptr<QProcess> &process)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        // A stopped process would never see SIGTERM.
        ::kill(pid_t(process->processId()), SIGCONT);
        process->terminate();
        if (!process->waitForFinished(StopTimeoutMs)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }

    // First: every settings object of the test comes after it.
    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_dir;
    QString m_driverSocket;
    quint16 m_requestPort = 0;
    quint16 m_notificationPort = 0;
    quint16 m_serverPort = 0;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_vhci;
    std::unique_ptr<QProcess> m_service;
};

// Outside: runs the current function and row in a child of its own and
// shows the child's log. Inside: the private network; /dev is prepared for
// the capture of the system log.
#define RYX_RUN_AS_SERVICE_HOST()                                                                                      \
    do {                                                                                                               \
        if (!SyslogCapture::isInside()) {                                                                              \
            runInChild();                                                                                              \
            return;                                                                                                    \
        }                                                                                                              \
        QString hostError;                                                                                             \
        QVERIFY2(SyslogCapture::prepareDevices(&hostError), qPrintable(hostError));                                    \
        QVERIFY2(enterPrivateNetwork(&hostError), qPrintable(hostError));                                              \
    } while (false)

void runInChild()
{
    if (::geteuid() != 0)
        QSKIP("needs root: namespaces of its own, setpriv and users of its own");
    const QString reason = SyslogCapture::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    for (const char *tool : {"ip", "setpriv", "mount", "cp", "groupadd", "useradd"}) {
        if (toolPath(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    QByteArray output;
    bool skipped = false;
    const bool passed = SyslogCapture::runChild(QTest::currentTestFunction(), QTest::currentDataTag(), output, skipped);
    // The road's steps are the main job's output; the child's whole log
    // only when it failed.
    for (const QByteArray &line : output.split('\n')) {
        const bool frame = line.isEmpty() || line.startsWith("********* ") || line.startsWith("Config: ")
            || line.startsWith("PASS   : ") || line.startsWith("Totals: ");
        if (!passed || !frame)
            std::printf("%s\n", line.constData());
    }
    std::fflush(stdout);
    QVERIFY2(passed, "the child failed; its log is above");
    if (skipped)
        QSKIP("the child skipped");
}

} // namespace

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
};

// One port activated on the simulated server, a bulk echo through the
// whole road, SIGTERM plugs the device out.
void Tst_ryxservice::road()
{
    RYX_RUN_AS_SERVICE_HOST();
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
    const QString started = log.waitForText(QStringLiteral("[104] The KVX RYX Service was started."));
    QVERIFY2(!started.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(started), SeverityInfo);
    step(QStringLiteral("service started: ryxservice -e, requests on 127.0.0.1:%1").arg(rig.requestPort()));

    CRyxServiceManager notifications;
    QSignalSpy hello(&notifications, &CRyxServiceManager::hello);
    QSignalSpy stateChanged(&notifications, &CRyxServiceManager::devStateChanged);
    QVERIFY(notifications.connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(hello.count() > 0, 10000);

    DEVICE_INFO info;
    QVERIFY2(managerRecord(rig.serverPort(), info, &error), qPrintable(error));
    CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
    QByteArray reply;
    QCOMPARE(request.sendFrame(CRyxServiceRequest::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply), 0);
    qint32 result = -1;
    DEVICE_INFO updated;
    QCOMPARE(LocalReplyCodec::decodeResult(reply, result, updated), 0u);
    QCOMPARE(result, 0);
    QCOMPARE(updated.portNumber, StoragePort);
    QCOMPARE(updated.addr, info.addr);
    QCOMPARE(updated.busno, info.busno);
    // The result, the record's length, the record.
    const QByteArray record = reply.mid(LocalReplyCodec::ResultSize + 4);
    QCOMPARE(record.size(), qsizetype(DeviceInfoCodec::Size));
    QCOMPARE(record.mid(DeviceInfoCodec::OffPortKey, DeviceInfoCodec::PortKeySize),
             QByteArray(DeviceInfoCodec::PortKeySize, '\0'));

    QTRY_VERIFY_WITH_TIMEOUT(stateChanged.count() > 0, 10000);
    quint32 state = VaraStateUnknown;
    QTRY_VERIFY_WITH_TIMEOUT(deviceState2(info, state) && state == VaraStateActivated, 15000);
    step(QStringLiteral("port activated: port %1 (bus %2 addr %3), CmdPlugin answered 0, notification 1 came, "
                        "CmdState2 reports state 1")
             .arg(StoragePort)
             .arg(info.busno)
             .arg(info.addr));

    QString list;
    QCOMPARE(rig.vhciControl({QStringLiteral("--list")}, &list), 0);
    const int device = standInDevice(list, info.busno, info.addr, VaraStateActivated);
    QVERIFY2(device > 0, qPrintable(list));
    QString echo;
    QCOMPARE(rig.vhciControl({QStringLiteral("--echo"), QStringLiteral("--device"), QString::number(device),
                              QStringLiteral("--count"), QString::number(EchoTransfers), QStringLiteral("--size"),
                              QString::number(EchoSize)},
                             &echo),
             0);
    QVERIFY2(echo.contains(QStringLiteral("%1 transfers of %2 bytes").arg(EchoTransfers).arg(EchoSize))
                 && echo.contains(QLatin1String(" 0 mismatches, 0 failed")),
             qPrintable(echo));
    step(QStringLiteral("bulk echo: %1 transfers of %2 bytes, no mismatch").arg(EchoTransfers).arg(EchoSize));

    rig.service().terminate();
    QCOMPARE(rig.waitForServiceEnd(), 0);
    QCOMPARE(rig.vhciControl({QStringLiteral("--list")}, &list), 0);
    const QString block = standInBlock(list, device);
    // Plugged out by the service, not dropped with its link.
    QVERIFY2(block.contains(QLatin1String("state 5 ")) && block.contains(QLatin1String("plugged out")),
             qPrintable(list));
    step(QStringLiteral("device plugged out: SIGTERM, ryxservice exited 0, the stand-in lists device %1 in state 5")
             .arg(device));

    rig.vhci().terminate();
    rig.server().terminate();
    QVERIFY(rig.vhci().waitForFinished(StopTimeoutMs) && rig.vhci().exitCode() == 0);
    QVERIFY(rig.server().waitForFinished(StopTimeoutMs) && rig.server().exitCode() == 0);
    step(QStringLiteral("everything stopped"));
}

// A server that stops answering is dropped with message 108.
void Tst_ryxservice::heartbeat()
{
    RYX_RUN_AS_SERVICE_HOST();
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.configure(&error, {{QStringLiteral("serverHeartbeatTimeout"), 2u}}), qPrintable(error));
    QVERIFY2(rig.startServer(&error), qPrintable(error));
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(&error), qPrintable(error));

    DEVICE_INFO info;
    QVERIFY2(managerRecord(rig.serverPort(), info, &error), qPrintable(error));
    CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
    QByteArray reply;
    QCOMPARE(request.sendFrame(CRyxServiceRequest::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply), 0);
    qint32 result = -1;
    QCOMPARE(LocalReplyCodec::decodeResult(reply, result), 0u);
    QCOMPARE(result, 0);
    quint32 state = VaraStateUnknown;
    QTRY_VERIFY_WITH_TIMEOUT(deviceState2(info, state) && state == VaraStateActivated, 15000);
    // Heartbeats still come back: the session stays.
    QTest::qWait(3000);
    QVERIFY(log.messages().filter(QLatin1String("[108]")).isEmpty());

    QCOMPARE(::kill(pid_t(rig.server().processId()), SIGSTOP), 0);
    const QString dropped = log.waitForText(QStringLiteral("[108] 127.0.0.1: Heartbeat error."), 15000);
    ::kill(pid_t(rig.server().processId()), SIGCONT);
    QVERIFY2(!dropped.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(dropped), SeverityWarning);
}

void Tst_ryxservice::storeProperties_data()
{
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
    RYX_RUN_AS_SERVICE_HOST();

    QTemporaryDir etc;
    QString error;
    QVERIFY2(privateEtc(etc, &error), qPrintable(error));
    // A group of that name from the host would decide the rows otherwise.
    (void)runCommand({QStringLiteral("groupdel"), QLatin1String(AdminGroup)});
    QVERIFY2(runCommand({QStringLiteral("groupadd"), QLatin1String(AdminGroup)}, &error) == 0, qPrintable(error));
    const bool asMember = peer == QLatin1String("member");
    uid_t memberUid = 0;
    gid_t memberGid = 0;
    if (asMember) {
        QVERIFY2(runCommand({QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"),
                             QStringLiteral("-l"), QStringLiteral("-d"), etc.filePath(QStringLiteral("home")),
                             QStringLiteral("-G"), QLatin1String(AdminGroup), QStringLiteral("-s"),
                             QStringLiteral("/usr/sbin/nologin"), QLatin1String(TestUser)},
                            &error)
                     == 0,
                 qPrintable(error));
        const passwd *member = ::getpwnam(TestUser);
        QVERIFY(member);
        memberUid = member->pw_uid;
        memberGid = member->pw_gid;
    }

    {
        ServiceRig rig;
        QVERIFY2(rig.configure(&error), qPrintable(error));
        const QString key = QStringLiteral("options/autoRefreshValue");
        {
            QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                              QString::fromLatin1(SettingsKeys::organization),
                              QString::fromLatin1(SettingsKeys::managerApplication));
            manager.setValue(key, QStringLiteral("7"));
        }
        QVERIFY2(rig.startVhci(&error), qPrintable(error));
        QVERIFY2(rig.startService(&error), qPrintable(error));

        QStringList command;
        if (asMember)
            command << ServiceRig::asUser(memberUid, memberGid);
        else if (peer == QLatin1String("nobody"))
            command << ServiceRig::asUser(NobodyUid, NobodyUid);
        command << buildPath("tests/service/ryxservice_storeclient") << QString::number(rig.requestPort()) << key
                << QStringLiteral("42");
        QString output;
        QCOMPARE(runCommand(command, &output), 0);
        QVERIFY2(output.trimmed().endsWith(QString::number(answer)), qPrintable(output));

        QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                          QString::fromLatin1(SettingsKeys::organization),
                          QString::fromLatin1(SettingsKeys::managerApplication));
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
    RYX_RUN_AS_SERVICE_HOST();
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.configure(&error), qPrintable(error));
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(&error), qPrintable(error));

    QString output;
    const int exitCode = rig.runService({QStringLiteral("-t")}, &output, uid_t(uid), gid_t(uid));
    QVERIFY2((exitCode == 0) == stops, qPrintable(output));
    const QString stopped = QStringLiteral("[105] The %1 was stopped.").arg(QLatin1String(ServiceName));
    if (stops) {
        QCOMPARE(rig.waitForServiceEnd(), 0);
        QVERIFY2(!log.waitForText(stopped).isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
        return;
    }
    // Still serving.
    CRyxServiceRequest request;
    QByteArray reply;
    QCOMPARE(request.sendFrame(CRyxServiceRequest::CmdMntDevices, QByteArray(), &reply), 0);
    QCOMPARE(reply, QByteArray("0"));
    QCOMPARE(rig.service().state(), QProcess::Running);
    QVERIFY(log.messages().filter(stopped).isEmpty());
}

// "-c" reaches the running copy, which stores the logging switches in its
// own file.
void Tst_ryxservice::loggingCommand()
{
    RYX_RUN_AS_SERVICE_HOST();
    ServiceRig rig;
    QString error;
    // The protocol log that the switch turns on stays in the test's folder.
    QVERIFY(QDir().mkpath(rig.path("log")));
    QVERIFY2(rig.configure(&error, {{QStringLiteral("loggingPath"), rig.path("log")}}), qPrintable(error));
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(&error), qPrintable(error));

    QString output;
    QVERIFY2(rig.runService({QStringLiteral("-c"), QStringLiteral("3")}, &output) == 0, qPrintable(output));
    QSettings service(QSettings::NativeFormat, QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                      QString::fromLatin1(SettingsKeys::serviceApplication));
    service.sync();
    QCOMPARE(service.value(QStringLiteral("logging")).toInt(), 1);
    QCOMPARE(service.value(QStringLiteral("loggingLevel")).toInt(), 1);
    QCOMPARE(rig.service().state(), QProcess::Running);
}

// Without the driver the process ends at once, non-zero, with one line.
void Tst_ryxservice::withoutDriver()
{
    RYX_RUN_AS_SERVICE_HOST();
    ServiceRig rig;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString error;
    QVERIFY2(rig.configure(&error), qPrintable(error));
    rig.setDeadDriver();

    QString output;
    const int exitCode = rig.runService({QStringLiteral("-e")}, &output);
    QVERIFY2(exitCode > 0, qPrintable(output));
    const QString failed = QStringLiteral("The %1 could not be started.").arg(QLatin1String(ServiceName));
    QVERIFY2(output.count(failed) == 1, qPrintable(output));
    const QString logged = log.waitForText(failed, 2000);
    QVERIFY2(!logged.isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QCOMPARE(severityOf(logged), SeverityError);
    QVERIFY(log.messages().filter(QLatin1String("[104]")).isEmpty());
}

void Tst_ryxservice::installSwitches_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Whether the service is installed before, and the kit's record cannot
    // be written.
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<bool>("blocked");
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
    RYX_RUN_AS_SERVICE_HOST();
    ServiceRig rig;
    QString output;
    if (installedBefore)
        QVERIFY2(rig.runService({QStringLiteral("-i")}, &output) == 0, qPrintable(output));
    if (blocked) {
        // A file where the kit's folder would be.
        QFile file(rig.path("config"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));

    (void)rig.runService(arguments, &output);
    if (message.isEmpty()) {
        QVERIFY2(log.waitForText(QLatin1String(ServiceName), 1000).isEmpty(),
                 qPrintable(log.messages().join(QLatin1Char('\n'))));
    } else {
        const QString logged = log.waitForText(message.arg(QLatin1String(ServiceName)), 5000);
        QVERIFY2(!logged.isEmpty(), qPrintable(output + log.messages().join(QLatin1Char('\n'))));
        QCOMPARE(severityOf(logged), severity);
    }
    qputenv("RYX_SERVICE_CONFIG_DIR", rig.path("config").toLocal8Bit());
    QCOMPARE(QtServiceController(QLatin1String(ServiceName)).isInstalled(), installedAfter);
}

QTEST_GUILESS_MAIN(Tst_ryxservice)
#include "tst_ryxservice.moc"
