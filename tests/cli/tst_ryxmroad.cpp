// The road from a command line to a working USB device: ryxm against the
// real ryxservice, the driver stand-in and the simulated device server, each
// a process. The test runs in a child of its own (as root) with a private
// mount namespace, where the system log is captured, and a private network,
// where the programs keep their usual ports and collide with nothing.

#include <tests/support/syslogcapture.h>
#include <tests/support/testsettings.h>

#include <core/local/serviceresult.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sched.h>
#include <unistd.h>

namespace {

constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 20000;
// A command waits at most its -t for the state, plus the session and the
// service's own claim; the sanitizers slow all of it down.
constexpr int CommandTimeoutMs = 90000;
constexpr quint16 RequestPort = 9301;
constexpr uint32_t EchoTransfers = 200;
constexpr uint32_t EchoSize = 512;
// A mass-storage device (bulk echo) on port 2, a printer on port 3.
constexpr char Table[] = R"({"devices": [{"kind": "storage", "port": 2}, {"kind": "printer", "port": 3}]})";

QString toolPath(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

QString buildPath(const char *relative)
{
    QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../..");
    return QDir::cleanPath(dir + QLatin1Char('/') + QLatin1String(relative));
}

struct Run
{
    int exitCode = -1; // -1 when it did not end normally in time
    QString output;    // standard output
    QString errors;    // standard error
};

Run runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               int timeoutMs = StopTimeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    if (finished && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

// As a shell would take it: a word with blanks in double quotes.
QString shellText(const QStringList &command)
{
    QStringList words;
    for (const QString &word : command)
        words.append(word.contains(QLatin1Char(' ')) ? QLatin1Char('"') + word + QLatin1Char('"') : word);
    return words.join(QLatin1Char(' '));
}

QString describe(const QStringList &command, const Run &run)
{
    return shellText(command) + QStringLiteral(" exited %1\nstdout: %2\nstderr: %3")
                                               .arg(run.exitCode)
                                               .arg(run.output, run.errors);
}

// Inside the test's child: a network of its own with only the loopback up.
bool enterPrivateNetwork(QString *error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        *error = QStringLiteral("unshare(CLONE_NEWNET): ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const Run up =
        runProgram(toolPath(QStringLiteral("ip")),
                   {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
                   QProcessEnvironment::systemEnvironment());
    if (up.exitCode != 0)
        *error = QStringLiteral("ip link set lo up: ") + up.errors;
    return up.exitCode == 0;
}

// Prints what a step of the road did; the main job's output.
void step(const QString &text)
{
    std::printf("road: %s\n", qPrintable(text));
    std::fflush(stdout);
}

// The stand-in's number of the first device in this state; 0 none.
int standInDevice(const QString &list, uint32_t state)
{
    const QRegularExpression line(
        QStringLiteral("^device (\\d+): bus \\d+ addr \\d+ session \\d+ state %1 ").arg(state),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(list);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The number in "Device state = "..." (n)"; -1 without such a line.
int printedState(const QString &output)
{
    const QRegularExpression line(QStringLiteral("^Device state = \"[^\"]*\" \\((\\d+)\\)$"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(output);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The three programs as processes, with the sandbox's settings and the
// stand-in's socket; the destructor stops what still runs.
class Road
{
public:
    ~Road()
    {
        stop(m_service);
        stop(m_vhci);
        stop(m_server);
    }

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString vhciSocket() const { return path("vhci.sock"); }
    QProcess &service() { return *m_service; }
    QProcess &server() { return *m_server; }
    QProcess &vhci() { return *m_vhci; }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_sandbox.systemDir());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_sandbox.userDir());
        environment.insert(QStringLiteral("RYX_VHCI_SOCKET"), vhciSocket());
        environment.insert(QStringLiteral("RYX_SERVICE_RUNTIME_DIR"), path("run"));
        environment.insert(QStringLiteral("RYX_SERVICE_CONFIG_DIR"), path("config"));
        environment.insert(QStringLiteral("RYX_SYSTEMD_UNIT_DIR"), path("units"));
        return environment;
    }

    // ryxdevserver on its usual port 9200: the network is the test's own.
    bool startServer(QString *line, QString *error)
    {
        QFile table(path("table.json"));
        if (!m_dir.isValid() || !table.open(QIODevice::WriteOnly) || table.write(Table) < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        return startProgram(m_server, buildPath("platform/devserver/ryxdevserver"),
                            {QStringLiteral("--table"), table.fileName()}, line, error)
            && line->startsWith(QLatin1String("listening plain 127.0.0.1:9200 "));
    }

    bool startVhci(QString *line, QString *error)
    {
        return startProgram(m_vhci, buildPath("platform/vhci/ryxvhci"), {QStringLiteral("--socket"), vhciSocket()},
                            line, error)
            && line->startsWith(QLatin1String("listening"));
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
            probe.connectToHost(QHostAddress(QHostAddress::LocalHost), RequestPort);
            if (probe.waitForConnected(200))
                return true;
            if (m_service->waitForFinished(50)) {
                *error = QStringLiteral("ryxservice ended: ") + QString::fromLocal8Bit(m_service->readAll());
                return false;
            }
        }
        *error = QStringLiteral("ryxservice does not serve port %1").arg(RequestPort);
        return false;
    }

    // ryxm with these arguments, to its end.
    Run ryxm(const QStringList &arguments, QStringList *command = nullptr)
    {
        if (command)
            *command = QStringList{QStringLiteral("ryxm")} + arguments;
        return runProgram(buildPath("cli/ryxm"), arguments, environment(), CommandTimeoutMs);
    }

    Run vhciControl(const QStringList &arguments)
    {
        return runProgram(buildPath("platform/vhci/ryxvhci"), QStringList{QStringLiteral("--socket"), vhciSocket()}
                                                                  + arguments,
                          environment());
    }

    static bool ended(QProcess &process)
    {
        return process.waitForFinished(StopTimeoutMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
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
        *error = program + QStringLiteral(" said: ") + *firstLine + QLatin1Char(' ')
            + QString::fromLocal8Bit(process->readAllStandardError());
        return !firstLine->isEmpty();
    }

    static void stop(std::unique_ptr<QProcess> &process)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        process->terminate();
        if (!process->waitForFinished(StopTimeoutMs)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }

    // First: every settings object of the test comes after it.
    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_vhci;
    std::unique_ptr<QProcess> m_service;
};

// Outside: runs the current function in a child of its own and shows the
// child's road lines (its whole log when it failed). Inside: the private
// network; /dev is prepared for the capture of the system log.
#define RYX_RUN_AS_ROAD_HOST()                                                                                         \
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
        QSKIP("needs root: namespaces of its own");
    const QString reason = SyslogCapture::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    if (toolPath(QStringLiteral("ip")).isEmpty())
        QSKIP("ip is not installed");
    QByteArray output;
    bool skipped = false;
    const bool passed = SyslogCapture::runChild(QTest::currentTestFunction(), QTest::currentDataTag(), output, skipped);
    for (const QByteArray &line : output.split('\n')) {
        if (!passed || line.startsWith("road: "))
            std::printf("%s\n", line.constData());
    }
    std::fflush(stdout);
    QVERIFY2(passed, "the child failed; its log is above");
    if (skipped)
        QSKIP("the child skipped");
}

} // namespace

class Tst_ryxmroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void road();
};

// getlist, activate, state, a bulk echo through the activated device,
// deactivate and state again, each a run of ryxm as a script would make it.
void Tst_ryxmroad::road()
{
    RYX_RUN_AS_ROAD_HOST();
    Road road;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    QString line;
    QString error;
    QVERIFY2(road.startServer(&line, &error), qPrintable(error));
    step(QStringLiteral("server started: ryxdevserver, %1").arg(line));
    QVERIFY2(road.startVhci(&line, &error), qPrintable(error));
    step(QStringLiteral("stand-in started: ryxvhci, %1").arg(line));
    QVERIFY2(road.startService(&error), qPrintable(error));
    step(QStringLiteral("service started: ryxservice -e, requests on 127.0.0.1:%1").arg(RequestPort));

    QStringList command;
    Run run = road.ryxm({QStringLiteral("-c"), QStringLiteral("getlist 127.0.0.1")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.contains(QLatin1String("Sim Mass Storage")),
             qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0").arg(shellText(command)));
    for (const QString &row : run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        step(QStringLiteral("  ") + row.trimmed());

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 2")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(0), qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0, \"%2\"").arg(shellText(command), run.output.trimmed()));

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 2")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == QLatin1String("Device state = \"Activated\" (1)"),
             qPrintable(describe(command, run)));
    step(QStringLiteral("%1: %2").arg(shellText(command), run.output.trimmed()));

    Run list = road.vhciControl({QStringLiteral("--list")});
    QCOMPARE(list.exitCode, 0);
    const int device = standInDevice(list.output, 1);
    QVERIFY2(device > 0, qPrintable(list.output));
    const Run echo = road.vhciControl({QStringLiteral("--echo"), QStringLiteral("--device"), QString::number(device),
                                       QStringLiteral("--count"), QString::number(EchoTransfers),
                                       QStringLiteral("--size"), QString::number(EchoSize)});
    QVERIFY2(echo.exitCode == 0
                 && echo.output.contains(QStringLiteral("%1 transfers of %2 bytes").arg(EchoTransfers).arg(EchoSize))
                 && echo.output.contains(QLatin1String(" 0 mismatches, 0 failed")),
             qPrintable(echo.output + echo.errors));
    step(QStringLiteral("bulk echo through the stand-in's device %1: %2 transfers of %3 bytes, no mismatch")
             .arg(device)
             .arg(EchoTransfers)
             .arg(EchoSize));

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("deactivate 127.0.0.1 2")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(0), qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0, \"%2\"").arg(shellText(command), run.output.trimmed()));

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 2")}, &command);
    const int state = printedState(run.output);
    // Below 5 the device would still be this host's.
    QVERIFY2(run.exitCode == 0 && state >= 5, qPrintable(describe(command, run)));
    step(QStringLiteral("%1: %2").arg(shellText(command), run.output.trimmed()));
    run = road.ryxm({QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 2")}, &command);
    QVERIFY2(run.exitCode == state && run.output.isEmpty() && run.errors.isEmpty(), qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit %2, nothing printed").arg(shellText(command)).arg(run.exitCode));

    road.service().terminate();
    QVERIFY(Road::ended(road.service()));
    road.vhci().terminate();
    road.server().terminate();
    QVERIFY(Road::ended(road.vhci()));
    QVERIFY(Road::ended(road.server()));
    step(QStringLiteral("everything stopped"));
}

QTEST_GUILESS_MAIN(Tst_ryxmroad)
#include "tst_ryxmroad.moc"
