#pragma once

// Programs and tools that the tests run as child processes, and the rerun of
// a test function in a child of its own inside new namespaces.
//
//   QString output;
//   QVERIFY2(TestProcess::runTool({"ip", "link", "set", "lo", "up"}, &output), qPrintable(output));
//   const TestProcess::Run run = TestProcess::run({TestProcess::buildPath("cli/ryxm"), "-v"});

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <pwd.h>

namespace TestProcess {

// A tool that hangs must not hold up the suite.
inline constexpr int ToolTimeoutMs = 10000;
inline constexpr int ChildTimeoutMs = 60000;

struct Run
{
    int exitCode = -1; // -1 when it did not end normally in time
    QString output;    // standard output; both channels when merged
    QString errors;    // standard error
};

// The tool's full path, also where root's PATH lacks the sbin folders; empty
// when it is not installed.
inline QString toolPath(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

// A program of this build, by its path below the top of the build tree.
inline QString buildPath(const char *relative)
{
    QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../..");
    return QDir::cleanPath(dir + QLatin1Char('/') + QLatin1String(relative));
}

// Runs command (a bare name is looked up as a tool) to its end or kills it
// after timeoutMs.
inline Run run(const QStringList &command,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = ToolTimeoutMs, QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(mode);
    const QString program = command.first().contains(QLatin1Char('/')) ? command.first() : toolPath(command.first());
    process.start(program, command.mid(1));
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    Run result;
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (mode == QProcess::SeparateChannels || mode == QProcess::ForwardedOutputChannel)
        result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    if (finished && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

// Runs command with both channels merged; its exit code, and in output the
// command and what it printed.
inline int runCommand(const QStringList &command, QString *output = nullptr, int timeoutMs = ToolTimeoutMs,
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    const Run result = run(command, environment, timeoutMs, QProcess::MergedChannels);
    if (output)
        *output = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + result.output;
    return result.exitCode;
}

// True when command ended with 0; else output tells why.
inline bool runTool(const QStringList &command, QString *output = nullptr)
{
    return runCommand(command, output) == 0;
}

// Inside a private mount namespace: a copy of /etc over /etc, so that the
// users and groups a test adds never reach the host.
inline bool privateEtc(const QTemporaryDir &copy, QString *error)
{
    constexpr int CopyTimeoutMs = 20000;
    if (!copy.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // tst_adminuser adds users to the real /etc meanwhile: a lock file that
    // vanishes under cp fails the copy, and a second copy gets past it.
    constexpr int CopyAttempts = 5;
    bool copied = false;
    for (int attempt = 0; attempt < CopyAttempts && !copied; ++attempt) {
        if (attempt > 0)
            QThread::msleep(200);
        copied = runCommand({QStringLiteral("cp"), QStringLiteral("-a"), QStringLiteral("/etc/."), copy.path()}, error,
                            CopyTimeoutMs)
            == 0;
    }
    return copied
        && runCommand({QStringLiteral("mount"), QStringLiteral("--bind"), copy.path(), QStringLiteral("/etc")}, error,
                      CopyTimeoutMs)
        == 0;
}

// Inside privateEtc's copy: group made afresh and user added without a home
// or a login, in group when member; false with the tools' output.
inline bool addUserWithGroup(const QTemporaryDir &etc, const char *user, const char *group, bool member, uid_t &uid,
                             gid_t &gid, QString *error)
{
    (void)runCommand({QStringLiteral("groupdel"), QLatin1String(group)});
    if (runCommand({QStringLiteral("groupadd"), QLatin1String(group)}, error) != 0)
        return false;
    QStringList useradd{QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-l"),
                        QStringLiteral("-d"), etc.filePath(QStringLiteral("home")), QStringLiteral("-s"),
                        QStringLiteral("/usr/sbin/nologin")};
    if (member)
        useradd << QStringLiteral("-G") << QLatin1String(group);
    if (runCommand(useradd << QLatin1String(user), error) != 0)
        return false;
    const passwd *account = ::getpwnam(user);
    if (!account) {
        *error = QStringLiteral("useradd made no %1").arg(QLatin1String(user));
        return false;
    }
    uid = account->pw_uid;
    gid = account->pw_gid;
    return true;
}

// Runs function:tag of this binary again as `unshare unshareArguments --
// binary function:tag`, with marker=markerValue in its environment; false
// with the output when the child failed or ran nothing of the function.
// skipped tells that the child skipped.
inline bool runInChild(const QStringList &unshareArguments, const char *marker, const QString &markerValue,
                       const char *function, const char *tag, QByteArray &output, bool &skipped,
                       int timeoutMs = ChildTimeoutMs)
{
    QString selector = QLatin1String(function);
    if (tag && *tag)
        selector += QLatin1Char(':') + QLatin1String(tag);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(marker), markerValue);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList arguments{QStringLiteral("--"), QCoreApplication::applicationFilePath(), selector};
    child.start(toolPath(QStringLiteral("unshare")), unshareArguments + arguments);
    const bool finished = child.waitForStarted(5000) && child.waitForFinished(timeoutMs);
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

} // namespace TestProcess

// Outside the child: skips with reason unless it is empty, else runs the
// current test function and row again through runChild (called as
// runInChild is, without its first three arguments) and passes, fails or
// skips as the child did. The caller returns after it.
#define RYX_RERUN_IN_CHILD(reason, runChild)                                                                           \
    do {                                                                                                               \
        const QString childReason = (reason);                                                                          \
        if (!childReason.isEmpty())                                                                                    \
            QSKIP(qPrintable(childReason));                                                                            \
        QByteArray childOutput;                                                                                        \
        bool childSkipped = false;                                                                                     \
        const bool childPassed = runChild(QTest::currentTestFunction(), QTest::currentDataTag(), childOutput,         \
                                          childSkipped);                                                               \
        QVERIFY2(childPassed, childOutput.constData());                                                                \
        if (childSkipped)                                                                                              \
            QSKIP(childOutput.constData());                                                                            \
    } while (false)
