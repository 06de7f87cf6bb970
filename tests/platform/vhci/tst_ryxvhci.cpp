/*
 * Starts the ryxvhci program as separate processes and judges it by its output and exit codes. One
 * instance serves on a socket in a temporary directory, and short control runs of the same binary
 * reach it there. Between the two, a test service links to the socket and plugs in a device for
 * the control runs to list and echo through.
 */
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>

#include <tests/platform/vhci/vhcitestservice.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString programPath()
{
    // The variable wins when it is set. Otherwise the build root is taken to lie three directories
    // above the test's own binary.
    const QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../../..") : dir)
        + QStringLiteral("/platform/vhci/ryxvhci");
}

// Runs the control command to its end; its exit code and output.
int control(const QStringList &arguments, QString &output)
{
    QProcess command;
    command.start(programPath(), arguments);
    // A run that fails to start or exceeds 20 s gives -1, which matches no expected code, and
    // leaves output as it was.
    if (!command.waitForFinished(20000))
        return -1;
    output = QString::fromUtf8(command.readAllStandardOutput() + command.readAllStandardError());
    return command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
}

} // namespace

class Tst_ryxvhci : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servesAndLists();
    void refusesBadArguments_data();
    void refusesBadArguments();
};

void Tst_ryxvhci::servesAndLists()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString socket = dir.filePath(QStringLiteral("vhci.sock"));
    QProcess program;
    program.start(programPath(), {QStringLiteral("--socket"), socket});
    QVERIFY2(program.waitForStarted(5000), qPrintable(program.errorString()));
    // The line read here is the ready signal: a control run started before the socket listens
    // would be refused.
    QVERIFY(program.waitForReadyRead(10000));
    QCOMPARE(QString::fromUtf8(program.readLine()).trimmed(), QStringLiteral("listening ") + socket);

    QString output;
    QCOMPARE(control({QStringLiteral("--socket"), socket, QStringLiteral("--list")}, output), 0);
    QVERIFY2(output.contains(QLatin1String("link: none")) && output.contains(QLatin1String("no devices")),
             qPrintable(output));

    {
        // The service lives in an inner scope so that it is gone before the program is told to
        // stop.
        VhciTestService service;
        QVERIFY(service.open(socket));
        const DEVICE_INFO device = VhciTestService::device();
        QCOMPARE(service.driver().plugin(device, 7), ResultSuccess);
        // Success from plugin() does not yet mean an activated device, so the state is polled.
        QTRY_COMPARE_WITH_TIMEOUT(service.driver().getDeviceState(device, 7), VaraStateActivated, 5000);

        QCOMPARE(control({QStringLiteral("--socket"), socket, QStringLiteral("--list")}, output), 0);
        QVERIFY2(output.contains(QLatin1String("device 1: bus 1 addr 2 session 7 state 1 (activated)"))
                     && output.contains(QLatin1String("device descriptor: 12 01 00 02")),
                 qPrintable(output));
        QCOMPARE(control({QStringLiteral("--socket"), socket, QStringLiteral("--echo"), QStringLiteral("--device"),
                          QStringLiteral("1"), QStringLiteral("--count"), QStringLiteral("5"), QStringLiteral("--size"),
                          QStringLiteral("64")},
                         output),
                 0);
        QVERIFY2(output.contains(QLatin1String("5 transfers of 64 bytes"))
                     && output.contains(QLatin1String("0 mismatches")),
                 qPrintable(output));
    }

    program.terminate();
    // A SIGTERM left to its default action would count as a crash exit, so NormalExit shows that
    // the program ends by itself.
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void Tst_ryxvhci::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("echo without a device") << QStringList{QStringLiteral("--echo")};
    QTest::newRow("two commands at once") << QStringList{QStringLiteral("--list"), QStringLiteral("--inject"),
                                                         QStringLiteral("size-zero")};
    // This command is well formed; it fails because nothing listens at the path in the fresh
    // directory.
    QTest::newRow("no stand-in at the socket") << QStringList{QStringLiteral("--list")};
}

void Tst_ryxvhci::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QString output;
    QCOMPARE(control(QStringList{QStringLiteral("--socket"), dir.filePath(QStringLiteral("none.sock"))} + arguments,
                     output),
             2);
    QVERIFY2(output.startsWith(QLatin1String("ryxvhci: ")), qPrintable(output));
}

QTEST_GUILESS_MAIN(Tst_ryxvhci)
#include "tst_ryxvhci.moc"
