#pragma once

// A test function that runs the service's programs as processes runs in a
// child of its own (as root): a private mount namespace, where the system
// log is captured, and a private network, where the service's ports
// collide with nothing. The child's road lines are the main job's output.
//
//   void runInChild() { ServiceHost::runChild("needs root", {"ip"}, ServiceHost::isRoadLine); }
//
//   void Tst_x::road()
//   {
//       RYX_RUN_AS_SERVICE_HOST(runInChild());
//       ServiceHost::step(QStringLiteral("service started"));
//   }

#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <sched.h>
#include <unistd.h>

namespace ServiceHost {

// Inside the test's child: a network of its own with only the loopback up.
inline bool enterPrivateNetwork(QString *error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        *error = QStringLiteral("unshare(CLONE_NEWNET): ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return TestProcess::runCommand({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                    QStringLiteral("lo"), QStringLiteral("up")},
                                   error)
        == 0;
}

// Prints what a step of the road did; the main job's output.
inline void step(const QString &text)
{
    std::printf("road: %s\n", qPrintable(text));
    std::fflush(stdout);
}

inline bool isRoadLine(const QByteArray &line)
{
    return line.startsWith("road: ");
}

// Outside: skips without root (saying rootReason), the mount namespace or
// one of tools, else runs the current function and row in a child of its
// own, for at most timeoutMs, and prints the child's lines that shown
// picks, all of them when the child failed.
inline void runChild(const char *rootReason, std::initializer_list<const char *> tools,
                     bool (*shown)(const QByteArray &line), int timeoutMs = TestProcess::ChildTimeoutMs)
{
    if (::geteuid() != 0)
        QSKIP(rootReason);
    const QString reason = SyslogCapture::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    for (const char *tool : tools) {
        if (TestProcess::toolPath(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    QByteArray output;
    bool skipped = false;
    const bool passed =
        SyslogCapture::runChild(QTest::currentTestFunction(), QTest::currentDataTag(), output, skipped, timeoutMs);
    for (const QByteArray &line : output.split('\n')) {
        if (!passed || shown(line))
            std::printf("%s\n", line.constData());
    }
    std::fflush(stdout);
    QVERIFY2(passed, "the child failed; its log is above");
    if (skipped)
        QSKIP("the child skipped");
}

} // namespace ServiceHost

// Outside: runs outside (a call that runs the current function in a child,
// as ServiceHost::runChild does) and returns. Inside: the private network;
// /dev is prepared for the capture of the system log.
#define RYX_RUN_AS_SERVICE_HOST(outside)                                                                               \
    do {                                                                                                               \
        if (!SyslogCapture::isInside()) {                                                                              \
            outside;                                                                                                   \
            return;                                                                                                    \
        }                                                                                                              \
        QString hostError;                                                                                             \
        QVERIFY2(SyslogCapture::prepareDevices(&hostError), qPrintable(hostError));                                    \
        QVERIFY2(ServiceHost::enterPrivateNetwork(&hostError), qPrintable(hostError));                                 \
    } while (false)
