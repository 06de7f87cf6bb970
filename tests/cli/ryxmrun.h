/*
 * Puts together the child's command line and environment, waits for it within two time limits and
 * returns its exit code with both outputs. For a run under another uid, openSandbox() has to come
 * after the settings files are written, because it changes the rights of entries that exist at
 * that moment.
 */
#pragma once

// Runs the ryxm program of this build as a child, optionally under another
// uid through setpriv, with the test's settings sandbox opened to it.
//
//   TestSettingsSandbox sandbox;
//   openSandbox(sandbox);
//   const RyxmRun run = runRyxm(sandbox, {"-c", "state 127.0.0.1 2"}, NobodyUid);
//   QCOMPARE(run.exitCode, 44);

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/types.h>

inline constexpr uid_t NobodyUid = 65534;

struct RyxmRun
{
    int exitCode = -1; // -1 when it did not end normally in time
    QString standardOutput;
    QString standardError;
};

inline QString buildPath(const char *relative)
{
    // The environment variable wins; otherwise the build's top is taken as two levels above the
    // test program, so /b/tests/cli leads to /b/cli/ryxm.
    QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../..");
    return QDir::cleanPath(dir + QLatin1Char('/') + QLatin1String(relative));
}

inline QString setprivPath()
{
    // Looks along PATH first, then in the two usual folders in case PATH lacks them. The result is
    // empty when setpriv is in neither.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("setpriv"),
                                                            {QStringLiteral("/usr/bin"), QStringLiteral("/bin")})
                           : found;
}

// A temporary folder is only its owner's: another uid would read no
// settings and fall back to the fixed service ports.
inline bool openSandbox(const TestSettingsSandbox &sandbox)
{
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // Another uid must pass through the parent folder to reach the settings, so that one is opened
    // as well.
    bool ok = QFile::setPermissions(QFileInfo(sandbox.systemDir()).absolutePath(), everyone);
    for (const QString &top : {sandbox.systemDir(), sandbox.userDir()}) {
        // The call stands before "&& ok" so that the remaining entries are still opened after one
        // has failed.
        ok = QFile::setPermissions(top, everyone) && ok;
        QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const bool dir = it.fileInfo().isDir();
            // Folders need the execute right to be entered; files get read alone, and writing
            // stays with the owner.
            ok = QFile::setPermissions(path, dir ? everyone
                                                 : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                       | QFile::ReadOther)
                && ok;
        }
    }
    return ok;
}

inline RyxmRun runRyxm(const TestSettingsSandbox &sandbox, const QStringList &arguments, uid_t uid = 0,
                       int timeoutMs = 60000)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt looks for system-scope settings under XDG_CONFIG_DIRS and for user-scope ones under
    // XDG_CONFIG_HOME, so the child reads the sandbox instead of the machine's settings.
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), sandbox.systemDir());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), sandbox.userDir());
    QStringList command;
    // A uid of 0 means no switch: the child keeps the test's own uid. The "--" ends setpriv's
    // options, so that ryxm's own dashes reach ryxm.
    if (uid != 0)
        command << setprivPath() << QStringLiteral("--reuid=%1").arg(uid) << QStringLiteral("--regid=%1").arg(uid)
                << QStringLiteral("--clear-groups") << QStringLiteral("--");
    command << buildPath("cli/ryxm") << arguments;

    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(command.first(), command.mid(1));
    RyxmRun run;
    // Starting has a limit of its own, 5 s; timeoutMs counts from then on.
    const bool finished = process.waitForStarted(5000) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    // Read after a kill too, so a test that timed out can still show what the child had printed.
    run.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    // A crash also counts as finished, hence the second test; exitCode then stays -1.
    if (finished && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}
