// The road from a command line to a working USB device: ryxm against the
// real ryxservice, the driver stand-in and the simulated device server, each
// a process. The test runs in a child of its own (as root) with a private
// mount namespace, where the system log is captured, and a private network,
// where the programs keep their usual ports and collide with nothing.

#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <core/util/serviceresult.h>

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A command waits at most its -t for the state, plus the session and the
// service's own claim; the sanitizers slow all of it down.
constexpr int CommandTimeoutMs = 90000;
constexpr quint16 RequestPort = 9301;
constexpr uint32_t EchoTransfers = 200;
constexpr uint32_t EchoSize = 512;
// A bulk echo device on port 4, a printer on port 3.
constexpr char Table[] = R"({"devices": [{"kind": "echo", "port": 4}, {"kind": "printer", "port": 3}]})";

using ServiceHost::step;
using TestProcess::buildPath;
using TestProcess::Run;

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
class Road : public ProgramRig
{
public:
    Road()
        : ProgramRig(Settings::Sandbox)
    {
    }

    // ryxdevserver on its usual port 9200: the network is the test's own.
    bool startServer(QString *line, QString *error)
    {
        QFile table(path("table.json"));
        if (!isValid() || !table.open(QIODevice::WriteOnly) || table.write(Table) < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        if (!ProgramRig::startServer({QStringLiteral("--table"), table.fileName()}, error, line))
            return false;
        if (!line->startsWith(QLatin1String("listening plain 127.0.0.1:9200 "))) {
            *error = QStringLiteral("ryxdevserver said: ") + *line;
            return false;
        }
        return true;
    }

    bool startVhci(QString *line, QString *error) { return ProgramRig::startVhci(error, line); }

    // ryxservice -e, ready once its request port takes connections.
    bool startService(QString *error) { return ProgramRig::startService(RequestPort, error); }

    // ryxm with these arguments, to its end.
    Run ryxm(const QStringList &arguments, QStringList *command = nullptr)
    {
        if (command)
            *command = QStringList{QStringLiteral("ryxm")} + arguments;
        return TestProcess::run(QStringList{buildPath("cli/ryxm")} + arguments, environment(), CommandTimeoutMs);
    }

    Run vhciControl(const QStringList &arguments)
    {
        return TestProcess::run(QStringList{buildPath("platform/vhci/ryxvhci"), QStringLiteral("--socket"),
                                            vhciSocket()}
                                    + arguments,
                                environment(), StopTimeoutMs);
    }

    static bool ended(QProcess &process)
    {
        return process.waitForFinished(StopTimeoutMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
};

// Outside: runs the current function in a child of its own and shows the
// child's road lines (its whole log when it failed).
void runInChild()
{
    ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine);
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
    RYX_RUN_AS_SERVICE_HOST(runInChild());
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
    QVERIFY2(run.exitCode == 0 && run.output.contains(QLatin1String("Sim Bulk Echo")),
             qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0").arg(shellText(command)));
    for (const QString &row : run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        step(QStringLiteral("  ") + row.trimmed());

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 4")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(ResultSuccess),
             qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0, \"%2\"").arg(shellText(command), run.output.trimmed()));

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 4")}, &command);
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

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("deactivate 127.0.0.1 4")}, &command);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(ResultSuccess),
             qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit 0, \"%2\"").arg(shellText(command), run.output.trimmed()));

    run = road.ryxm({QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 4")}, &command);
    const int state = printedState(run.output);
    // Below 5 the device would still be this host's.
    QVERIFY2(run.exitCode == 0 && state >= 5, qPrintable(describe(command, run)));
    step(QStringLiteral("%1: %2").arg(shellText(command), run.output.trimmed()));
    run = road.ryxm({QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 4")}, &command);
    QVERIFY2(run.exitCode == state && run.output.isEmpty() && run.errors.isEmpty(), qPrintable(describe(command, run)));
    step(QStringLiteral("%1: exit %2, nothing printed").arg(shellText(command)).arg(run.exitCode));

    road.service().terminate();
    QVERIFY2(Road::ended(road.service()),
             qPrintable(QStringLiteral("exit %1: ").arg(road.service().exitCode())
                        + QString::fromLocal8Bit(road.service().readAll().right(6000))));
    road.vhci().terminate();
    road.server().terminate();
    QVERIFY(Road::ended(road.vhci()));
    QVERIFY(Road::ended(road.server()));
    step(QStringLiteral("everything stopped"));
}

QTEST_GUILESS_MAIN(Tst_ryxmroad)
#include "tst_ryxmroad.moc"
