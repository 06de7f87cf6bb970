#pragma once

// Runs a network test inside a network namespace of its own: the test
// function starts this binary again for itself under `unshare -n` (as root),
// so multicast and range traffic never leaves that namespace. Inside, only
// a loopback interface exists until the test adds its own.
//
//   void discovery()
//   {
//       RYX_RUN_IN_PRIVATE_NETWORK();
//       QVERIFY(PrivateNetwork::run({"ip", "link", "set", "lo", "up"}));
//       ...
//   }

#include <QByteArray>
#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

#include <unistd.h>

namespace PrivateNetwork {

inline constexpr char Marker[] = "RYX_TEST_PRIVATE_NETWORK";
// A child that hangs must not hold up the suite.
inline constexpr int ChildTimeoutMs = 60000;

inline bool isInside()
{
    return qEnvironmentVariableIsSet(Marker);
}

// The tool's full path, also where root's PATH lacks the sbin folders; empty
// when it is not installed.
inline QString toolPath(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           : found;
}

// Runs a command to its end within 10 s; false with its output.
inline bool run(const QStringList &command, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(toolPath(command.first()), command.mid(1));
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(10000);
    if (!finished)
        process.kill();
    process.waitForFinished(1000);
    if (output)
        *output = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Empty when a namespace can be had; else why not.
inline QString unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for a network namespace");
    for (const char *tool : {"unshare", "ip"}) {
        if (toolPath(QLatin1String(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    QString output;
    if (!run({QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("true")}, &output))
        return QStringLiteral("no network namespace: ") + output;
    return QString();
}

// A fresh namespace holds only the loopback and, with some kernel modules
// loaded, tunnel devices that are down; an interface that is up means this
// is somebody else's network.
inline bool isFresh()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!(interface.flags() & QNetworkInterface::IsLoopBack) && (interface.flags() & QNetworkInterface::IsUp))
            return false;
    }
    return true;
}

// Runs function:tag of this binary in a new namespace; false with the output
// when it failed. skipped tells that the child skipped.
inline bool runChild(const char *function, const char *tag, QByteArray &output, bool &skipped)
{
    QString selector = QLatin1String(function);
    if (tag && *tag)
        selector += QLatin1Char(':') + QLatin1String(tag);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(Marker), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(toolPath(QStringLiteral("unshare")),
                {QStringLiteral("-n"), QStringLiteral("--"), QCoreApplication::applicationFilePath(), selector});
    const bool finished = child.waitForStarted(5000) && child.waitForFinished(ChildTimeoutMs);
    if (!finished) {
        child.kill();
        child.waitForFinished(1000);
    }
    output = child.readAll();
    skipped = output.contains("SKIP   :");
    // A child that ran nothing of the function must not count as a pass.
    const QRegularExpression ran(QStringLiteral("(PASS|SKIP)   : \\S+::%1\\(").arg(QLatin1String(function)));
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && ran.match(QString::fromLocal8Bit(output)).hasMatch();
}

} // namespace PrivateNetwork

// Outside: skips without the means, else runs the current test function and
// row in a child inside a new namespace and returns. Inside: checks that the
// namespace is fresh and goes on with the test.
#define RYX_RUN_IN_PRIVATE_NETWORK()                                                                                   \
    do {                                                                                                               \
        if (!PrivateNetwork::isInside()) {                                                                             \
            const QString reason = PrivateNetwork::unavailableReason();                                                \
            if (!reason.isEmpty())                                                                                     \
                QSKIP(qPrintable(reason));                                                                             \
            QByteArray childOutput;                                                                                    \
            bool childSkipped = false;                                                                                 \
            const bool childPassed = PrivateNetwork::runChild(QTest::currentTestFunction(), QTest::currentDataTag(),   \
                                                              childOutput, childSkipped);                              \
            QVERIFY2(childPassed, childOutput.constData());                                                            \
            if (childSkipped)                                                                                          \
                QSKIP(childOutput.constData());                                                                        \
            return;                                                                                                    \
        }                                                                                                              \
        QVERIFY2(PrivateNetwork::isFresh(), "not inside a fresh network namespace");                                   \
    } while (false)
