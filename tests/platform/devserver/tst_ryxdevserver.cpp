/*
 * Starts the ryxdevserver program as a child process and checks it from outside: its start-up
 * line, one protocol exchange, its end on terminate() and its refusal of bad arguments. The good
 * run passes port 0 for both listeners and learns the real ports from standard output, so that
 * line is part of what the program promises. The refusal rows need no server; they look at the
 * exit code and at standard error.
 */
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/protocol/varaversioncodec.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// The environment variable names the root of the build tree. Without it the root is taken as three
// levels above the test binary, so /b/tests/platform/devserver leads to
// /b/platform/devserver/ryxdevserver.
static QString programPath()
{
    const QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../../..") : dir)
        + QStringLiteral("/platform/devserver/ryxdevserver");
}

class Tst_ryxdevserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servesUntilTerminated();
    void refusesBadArguments_data();
    void refusesBadArguments();
};

void Tst_ryxdevserver::servesUntilTerminated()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tableFile = dir.filePath(QStringLiteral("table.json"));
    QFile file(tableFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"hostName":"lab-7","devices":[{"kind":"storage","port":4}]})");
    file.close();

    QProcess program;
    program.start(programPath(), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tls-port"),
                                  QStringLiteral("0"), QStringLiteral("--table"), tableFile,
                                  QStringLiteral("--version"), QStringLiteral("3.0.5")});
    QVERIFY2(program.waitForStarted(5000), qPrintable(program.errorString()));
    // The line appears when the listeners are up, so waiting for it replaces any retrying of the
    // connection.
    QVERIFY(program.waitForReadyRead(10000));
    const QString line = QString::fromUtf8(program.readLine()).trimmed();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^listening plain 127\\.0\\.0\\.1:(\\d+) tls 127\\.0\\.0\\.1:(\\d+)$"))
            .match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(match.captured(1).toUInt()));
    QVERIFY(socket.waitForConnected(5000));
    VaraHeader header;
    header.command = CmdGetVersion;
    header.handle = 1;
    socket.write(VaraHeaderCodec::encode(header));
    // The version answer is a response header and a fixed-size body. TCP may deliver it in pieces,
    // hence the loop until both are in.
    const qsizetype expected = qsizetype(VaraResponseHeaderCodec::Size + VaraVersionCodec::Size);
    while (socket.bytesAvailable() < expected)
        QVERIFY(socket.waitForReadyRead(5000));
    const QByteArray answer = socket.readAll();
    VaraResponseHeader response;
    QCOMPARE(VaraResponseHeaderCodec::decode(answer, response), ResultSuccess);
    QCOMPARE(response.status, uint32_t(VaraStatusOk));
    VaraVersion version;
    QCOMPARE(VaraVersionCodec::decode(answer.mid(qsizetype(VaraResponseHeaderCodec::Size)), version), ResultSuccess);
    // 3 and 5 come from "--version 3.0.5", which shows that the argument reached the answers.
    QCOMPARE(version.major, uint16_t(3));
    QCOMPARE(version.patch, uint16_t(5));

    // terminate() sends SIGTERM on Unix. The program has to catch it and return 0, as dying from
    // the signal would give CrashExit.
    program.terminate();
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void Tst_ryxdevserver::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("table file missing") << QStringList{QStringLiteral("--table"), QStringLiteral("/nonexistent.json")};
    QTest::newRow("version without patch") << QStringList{QStringLiteral("--version"), QStringLiteral("3.0")};
    QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")};
    QTest::newRow("certificate without key") << QStringList{QStringLiteral("--cert"), QStringLiteral("c.pem")};
}

void Tst_ryxdevserver::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QProcess program;
    program.start(programPath(), arguments);
    QVERIFY(program.waitForFinished(10000));
    // Exit code 2 and the prefixed message set a refused argument apart from a crash or a normal
    // end.
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(program.readAllStandardError().startsWith("ryxdevserver: "));
}

QTEST_GUILESS_MAIN(Tst_ryxdevserver)
#include "tst_ryxdevserver.moc"
