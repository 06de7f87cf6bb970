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

#include <tests/support/testprocess.h>

#include <QByteArray>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>
#include <QTest>

#include <unistd.h>

namespace PrivateNetwork {

inline constexpr char Marker[] = "RYX_TEST_PRIVATE_NETWORK";

inline bool isInside()
{
    return qEnvironmentVariableIsSet(Marker);
}

using TestProcess::toolPath;

// Runs a command to its end within 10 s; false with its output.
inline bool run(const QStringList &command, QString *output = nullptr)
{
    return TestProcess::runTool(command, output);
}

// Runs each command in turn; false at the first that fails, with its output.
inline bool runAll(const QList<QStringList> &commands, QString &output)
{
    for (const QStringList &command : commands) {
        if (!run(command, &output))
            return false;
    }
    return true;
}

// Waits up to timeoutMs until each interface has its carrier: the kernel
// passes a veth's carrier on with a delay, more on a busy machine, and
// sends through an interface without it fail.
inline bool waitForCarrier(const QStringList &names, int timeoutMs = 5000)
{
    return QTest::qWaitFor(
        [&] {
            for (const QString &name : names) {
                if (!(QNetworkInterface::interfaceFromName(name).flags() & QNetworkInterface::IsRunning))
                    return false;
            }
            return true;
        },
        timeoutMs);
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

// A veth pair, down, of the given indexes and hardware addresses: an
// interface sorts among the others by its index.
inline bool addVethPair(int index, const QString &address, const QString &peerAddress, QString *output = nullptr)
{
    return run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("ryx%1").arg(index),
                QStringLiteral("index"), QString::number(index), QStringLiteral("address"), address,
                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                QStringLiteral("ryx%1").arg(index + 1), QStringLiteral("index"), QString::number(index + 1),
                QStringLiteral("address"), peerAddress},
               output);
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
    return TestProcess::runInChild({QStringLiteral("-n")}, Marker, QStringLiteral("1"), function, tag, output,
                                   skipped);
}

} // namespace PrivateNetwork

// Outside: skips without the means, else runs the current test function and
// row in a child inside a new namespace and returns. Inside: checks that the
// namespace is fresh and goes on with the test.
#define RYX_RUN_IN_PRIVATE_NETWORK()                                                                                   \
    do {                                                                                                               \
        if (!PrivateNetwork::isInside()) {                                                                             \
            RYX_RERUN_IN_CHILD(PrivateNetwork::unavailableReason(), PrivateNetwork::runChild);                         \
            return;                                                                                                    \
        }                                                                                                              \
        QVERIFY2(PrivateNetwork::isFresh(), "not inside a fresh network namespace");                                   \
    } while (false)
