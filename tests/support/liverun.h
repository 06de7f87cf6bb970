#pragma once

// Runs a program to its end while this thread's event loop runs, so that
// widgets take the service's notifications as they come; and the driver
// stand-in's first activated device, asked that way.
//
//   const TestProcess::Run run = LiveRun::run({ryxm, "-c", "state 127.0.0.1 4"}, rig.environment(), 90000);

#include <tests/support/programrig.h>
#include <tests/support/testprocess.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace LiveRun {

inline TestProcess::Run run(const QStringList &command, const QProcessEnvironment &environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(command.first(), command.mid(1));
    TestProcess::Run result;
    if (!process.waitForStarted(5000)) {
        result.errors = process.errorString();
        return result;
    }
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    const bool finished = process.state() == QProcess::NotRunning;
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    if (finished && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

// ryxvhci with these arguments on the rig's stand-in socket.
inline TestProcess::Run vhciControl(const ProgramRig &rig, const QStringList &arguments, int timeoutMs)
{
    return run(QStringList{TestProcess::buildPath("platform/vhci/ryxvhci"), QStringLiteral("--socket"),
                           rig.vhciSocket()}
                   + arguments,
               rig.environment(), timeoutMs);
}

// The stand-in's number of its first activated device; 0 none.
inline int activatedStandInDevice(const ProgramRig &rig, int timeoutMs)
{
    const TestProcess::Run list = vhciControl(rig, {QStringLiteral("--list")}, timeoutMs);
    const QRegularExpression line(QStringLiteral("^device (\\d+): bus \\d+ addr \\d+ session \\d+ state 1 "),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(list.output);
    return list.exitCode == 0 && match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace LiveRun
