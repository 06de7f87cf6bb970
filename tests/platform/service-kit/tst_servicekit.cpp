/*
 * Tests the daemon kit from outside: it runs the sample service as a process of its own and looks
 * at exit codes, printed text, the events file, /proc, installed files and system log messages. A
 * SampleWorld gives the copies an environment whose directories lie in a temporary directory, so
 * tests do not meet each other's state. The usual course is to start a foreground copy, wait for
 * its start event, run the same program again with a switch that reaches the copy, and end it with
 * terminate(). Detached copies have no QProcess here, so the test process adopts and reaps them.
 */
#include <platform/service-kit/qtservice.h>

#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Must be the name that the sample gives to its constructor, since the controller in installs()
// looks the service up by it.
const QString SampleName = QStringLiteral("RYX Kit Sample");
constexpr int ProcessTimeoutMs = 20000;

QString samplePath()
{
    // The variable names the root of the build tree. Without it the root is taken to be three
    // levels above this test's own directory, as tests/platform/service-kit is three deep.
    const QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../../..") : dir)
        + QStringLiteral("/tests/platform/service-kit/servicekit_sample");
}

int fileMode(const QString &path)
{
    // lstat does not follow a symbolic link, so a link reports its own mode. The mask drops the
    // file type and keeps the permission, set-id and sticky bits; -1 can equal no mode.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A process that this test adopted (it is the subreaper) has ended.
bool adoptedProcessEnded(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        // An ended child stays a zombie until it is reaped, and kill(pid, 0) still succeeds on a
        // zombie, so waitpid comes first. The second half covers a process that is already gone;
        // an error other than ESRCH does not count as gone.
        if (::waitpid(pid, nullptr, WNOHANG) == pid || (::kill(pid, 0) != 0 && errno == ESRCH))
            return true;
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return false;
}

// One sample service's world in a temporary directory: runtime, install
// record and unit directories and the file its events go to.
class SampleWorld
{
public:
    SampleWorld()
    {
        // Starts from the real environment, so that PATH and the rest stay usable, and replaces
        // just the kit's and the sample's own variables. This process's environment is not
        // touched.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("RYX_SERVICE_RUNTIME_DIR"), runtimeDir());
        m_environment.insert(QStringLiteral("RYX_SERVICE_CONFIG_DIR"), m_dir.filePath(QStringLiteral("etc")));
        m_environment.insert(QStringLiteral("RYX_SYSTEMD_UNIT_DIR"), unitDir());
        m_environment.insert(QStringLiteral("RYX_SAMPLE_EVENTS"), m_dir.filePath(QStringLiteral("events")));
    }

    // A copy that a test left running must not outlive it.
    ~SampleWorld()
    {
        // Runs before the members are destroyed, so the events file can still be read. In these
        // tests the QProcess is declared after the world and is destroyed before it, ending its
        // own child; what is left here are detached copies.
        for (const QString &line : events()) {
            if (!line.startsWith(QLatin1String("start ")))
                continue;
            // Skips the six characters of "start ", so "start 4711" gives 4711. Text that is no
            // number gives 0, which must not reach kill(): pid 0 means the caller's whole process
            // group.
            const pid_t pid = pid_t(line.mid(6).toInt());
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                adoptedProcessEnded(pid, 5000);
        }
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString runtimeDir() const { return m_dir.filePath(QStringLiteral("run")); }
    QString socketPath() const { return runtimeDir() + QStringLiteral("/control"); }
    QString configDir() const { return m_dir.filePath(QStringLiteral("etc")); }
    QString unitDir() const { return m_dir.filePath(QStringLiteral("units")); }
    QProcessEnvironment environment() const { return m_environment; }

    // Runs the sample (after the command in front, if any) to its end; its
    // exit code, -1 when it crashed or hung.
    int run(const QStringList &arguments, QString *output = nullptr, const QStringList &front = {},
            const QString &program = samplePath()) const
    {
        // The words in front make the program an argument of another command, such as setpriv. The
        // channels are merged, so a test finds a message whether it went to standard output or to
        // standard error.
        const TestProcess::Run run = TestProcess::run(front + QStringList{program} + arguments, m_environment,
                                                      ProcessTimeoutMs, QProcess::MergedChannels);
        if (output)
            *output = run.output;
        return run.exitCode;
    }

    // Starts "-e" and waits until start() ran.
    bool startForeground(QProcess &process) const
    {
        process.setProcessEnvironment(m_environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(samplePath(), {QStringLiteral("-e")});
        // The sample notes its own pid, and with "-e" that is the process started here. Waiting
        // for that exact line cannot be satisfied by the start of another copy in the same world.
        return process.waitForStarted(5000) && waitForEvent(QStringLiteral("start %1").arg(process.processId()));
    }

    QStringList events() const
    {
        QFile file(m_dir.filePath(QStringLiteral("events")));
        // Before the first event there is no file, which reads as an empty list and not as a
        // failure.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Every event ends with a newline, so the split leaves an empty last part, which is
        // dropped.
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool waitForEvent(const QString &line, int timeoutMs = ProcessTimeoutMs) const
    {
        QDeadlineTimer deadline(timeoutMs);
        do {
            // Compares whole lines, so "command 7" is not found in "command 77". The loop looks at
            // least once, even with a timeout of 0.
            if (events().contains(line))
                return true;
            QThread::msleep(20);
        } while (!deadline.hasExpired());
        return false;
    }

    // The pid of the running copy by its own status answer; 0 when none.
    qint64 runningPid() const
    {
        QString output;
        // A status call that fails and an answer without a pid both give 0. "Running: yes (pid
        // 4711)" gives 4711.
        if (run({QStringLiteral("-v")}, &output) != 0)
            return 0;
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("Running: yes \\(pid (\\d+)\\)")).match(output);
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    }

private:
    // Removes the directory and what the copies wrote into it when the world is destroyed.
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
};

// Ends a foreground copy through the kit; false when it did not end cleanly.
bool terminate(const SampleWorld &world, QProcess &copy)
{
    // The command's own success comes first; when it fails, the result is false without waiting
    // for a copy that was never told to stop. An exit code other than 0 or a crash of the copy
    // counts as a failure too.
    return world.run({QStringLiteral("-t")}) == 0 && copy.waitForFinished(ProcessTimeoutMs)
        && copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0;
}

// A service object in this process, for its log calls only.
class LoggingService : public QtService<QCoreApplication>
{
public:
    LoggingService(int argc, char **argv) : QtService(argc, argv, SampleName) {}
    using QtServiceBase::logMessage;

protected:
    // Nothing calls exec() on this object, so start() does not run; the override just completes
    // the class.
    void start() override {}
};

// Goes in front of the program in run(). It drops uid, gid and the supplementary groups, so that
// the caller keeps no group rights of the user who runs the test.
const QStringList NonRoot = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups")};

// The states in which the runtime directory can be found before the sample starts. They pass
// through the data table as int, a type that QTest can store without a declaration.
enum RuntimeSetup { StaleSocket, OpenDirectory, ForeignDirectory, LinkedDirectory, FileAtSocket };

} // namespace

class Tst_servicekit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void commandsReachRunningCopy_data();
    void commandsReachRunningCopy();
    void endOfRunningCopy_data();
    void endOfRunningCopy();
    void refusesSecondCopy_data();
    void refusesSecondCopy();
    void runtimeDirectory_data();
    void runtimeDirectory();
    void detachedStart();
    void failedDetachedStart();
    void refusesNonRoot_data();
    void refusesNonRoot();
    void installs_data();
    void installs();
    void switches_data();
    void switches();
    void logsToSystemLog_data();
    void logsToSystemLog();
    void logsFromRunningCopy();
};

void Tst_servicekit::initTestCase()
{
    // Checked once here, so that a missing sample stops the run with its path instead of failing
    // every test by a timeout.
    QVERIFY2(QFileInfo(samplePath()).isExecutable(), qPrintable(samplePath()));
    // Detached copies are adopted by this process, which can then reap them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void Tst_servicekit::commandsReachRunningCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("event");
    QTest::newRow("command") << QStringList{QStringLiteral("-c"), QStringLiteral("7")} << QStringLiteral("command 7");
    // A leading minus after -command belongs to the number and is not taken for a switch.
    QTest::newRow("long command, negative code")
        << QStringList{QStringLiteral("-command"), QStringLiteral("-5")} << QStringLiteral("command -5");
    QTest::newRow("pause") << QStringList{QStringLiteral("-p")} << QStringLiteral("pause");
    QTest::newRow("long pause") << QStringList{QStringLiteral("-pause")} << QStringLiteral("pause");
    QTest::newRow("resume") << QStringList{QStringLiteral("-r")} << QStringLiteral("resume");
    QTest::newRow("long resume") << QStringList{QStringLiteral("-resume")} << QStringLiteral("resume");
}

void Tst_servicekit::commandsReachRunningCopy()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, event);
    SampleWorld world;
    QProcess copy;
    QVERIFY(world.startForeground(copy));

    QString output;
    // A second process of the same program delivers the command and ends with 0 when the running
    // copy has accepted it.
    QCOMPARE(world.run(arguments, &output), 0);
    // The answer comes after the service's call returned.
    QVERIFY2(world.events().contains(event), qPrintable(world.events().join(QLatin1Char(','))));
    QVERIFY(terminate(world, copy));
}

void Tst_servicekit::endOfRunningCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("terminate") << QStringList{QStringLiteral("-t")} << 0 << true;
    QTest::newRow("long terminate") << QStringList{QStringLiteral("-terminate")} << 0 << true;
    // The sample ends its loop with the code less 200, so 203 gives exit code 3. Nobody asked it
    // to stop, so stop() must not run.
    QTest::newRow("loop ends by itself")
        << QStringList{QStringLiteral("-c"), QStringLiteral("203")} << 3 << false;
}

void Tst_servicekit::endOfRunningCopy()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, stopped);
    SampleWorld world;
    QProcess copy;
    QVERIFY(world.startForeground(copy));

    QString output;
    QCOMPARE(world.run(arguments, &output), 0);
    // Looked at before the wait for the copy, which would hide an early return. The sample sleeps
    // 300 ms before it notes "stop", so a caller that did not wait would find neither the event
    // nor the socket gone. The row with 203 makes no such promise, so it is checked further down.
    if (stopped) {
        // The caller returns only once the copy has ended.
        QVERIFY(world.events().contains(QStringLiteral("stop")));
        QVERIFY(!QFile::exists(world.socketPath()));
    }
    QVERIFY(copy.waitForFinished(ProcessTimeoutMs));
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    QCOMPARE(copy.exitCode(), exitCode);
    QCOMPARE(world.events().contains(QStringLiteral("stop")), stopped);
    // The socket must be gone however the copy ended, by a command or by itself.
    QVERIFY(!QFile::exists(world.socketPath()));

    // With no copy left, the same switch must fail with 1 and say why.
    QCOMPARE(world.run({QStringLiteral("-t")}, &output), 1);
    QVERIFY2(output.contains(QLatin1String("RYX Kit Sample is not running")), qPrintable(output));
}

void Tst_servicekit::refusesSecondCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("foreground") << QStringList{QStringLiteral("-e")};
    QTest::newRow("detached") << QStringList{};
}

void Tst_servicekit::refusesSecondCopy()
{
    QFETCH(QStringList, arguments);
    SampleWorld world;
    QProcess copy;
    QVERIFY(world.startForeground(copy));

    QString output;
    QCOMPARE(world.run(arguments, &output), 1);
    QVERIFY2(output.contains(QLatin1String("RYX Kit Sample is already running")), qPrintable(output));
    // The first copy must still be the one that answers, so the refused one has not taken over its
    // socket.
    QCOMPARE(world.runningPid(), copy.processId());
    // A single start line shows that the second copy was turned away before its start() ran.
    QCOMPARE(world.events().filter(QStringLiteral("start ")).size(), 1);
    QVERIFY(terminate(world, copy));
}

void Tst_servicekit::runtimeDirectory_data()
{
    QTest::addColumn<int>("setup");
    // Empty where the sample must cope with what it finds and start; otherwise a part of the
    // message with which it must refuse.
    QTest::addColumn<QString>("failure");
    QTest::newRow("stale socket left behind") << int(StaleSocket) << QString();
    QTest::newRow("directory open to others") << int(OpenDirectory) << QString();
    QTest::newRow("directory of another user") << int(ForeignDirectory) << QStringLiteral("belongs to uid 65534");
    QTest::newRow("symbolic link for the directory") << int(LinkedDirectory) << QStringLiteral("is not a directory");
    QTest::newRow("plain file at the socket") << int(FileAtSocket) << QStringLiteral("is not a socket");
}

void Tst_servicekit::runtimeDirectory()
{
    QFETCH(int, setup);
    QFETCH(QString, failure);
    SampleWorld world;
    const QByteArray runtime = QFile::encodeName(world.runtimeDir());
    if (setup == LinkedDirectory) {
        QVERIFY(QDir().mkpath(world.path() + QStringLiteral("/elsewhere")));
        QVERIFY(QFile::link(world.path() + QStringLiteral("/elsewhere"), world.runtimeDir()));
    } else {
        QCOMPARE(::mkdir(runtime.constData(), setup == OpenDirectory ? 0755 : 0700), 0);
        // mkdir's mode is cut by the umask: under 077, 0755 would become 0700 and the row would
        // test nothing. chmod sets the mode exactly.
        QCOMPARE(::chmod(runtime.constData(), setup == OpenDirectory ? 0755 : 0700), 0);
    }
    // Only a privileged process can give a directory to another user, so this row presupposes that
    // the test runs as root.
    if (setup == ForeignDirectory)
        QCOMPARE(::chown(runtime.constData(), 65534, 65534), 0);
    if (setup == FileAtSocket) {
        QFile file(world.socketPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // bind() creates the socket file and close() does not remove it. What remains is a file on
    // which nobody listens, as a killed copy would leave it.
    if (setup == StaleSocket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path has a small fixed size and a longer path would be cut off, so the temporary
        // directory's path has to be short.
        qstrncpy(address.sun_path, QFile::encodeName(world.socketPath()).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    }

    QProcess copy;
    if (!failure.isEmpty()) {
        QString output;
        QCOMPARE(world.run({QStringLiteral("-e")}, &output), 1);
        QVERIFY2(output.contains(failure), qPrintable(output));
        // The refusal must come before start(), so not even the events file has an entry.
        QVERIFY(world.events().isEmpty());
        return;
    }
    QVERIFY(world.startForeground(copy));
    // Both modes are set by the kit: the directory that was opened with 0755 must be closed to
    // 0700 by now.
    QCOMPARE(fileMode(world.runtimeDir()), 0700);
    QCOMPARE(fileMode(world.socketPath()), 0600);
    QVERIFY(world.runningPid() == copy.processId());
    QVERIFY(terminate(world, copy));
}

void Tst_servicekit::detachedStart()
{
    SampleWorld world;
    QVERIFY(world.isValid());
    // Both differ from what the daemon must set for itself.
    const mode_t oldMask = ::umask(077);
    QProcess starter;
    starter.setWorkingDirectory(world.path());
    starter.setProcessEnvironment(world.environment());
    starter.setProcessChannelMode(QProcess::MergedChannels);
    starter.start(samplePath(), {});
    // Kept in a variable and checked after the umask is back. A QVERIFY that failed right here
    // would return and leave 077 in force for the tests that follow.
    const bool finished = starter.waitForFinished(ProcessTimeoutMs);
    ::umask(oldMask);
    QVERIFY(finished);
    QCOMPARE(starter.exitCode(), 0);

    // Once the starter has ended, the daemon's start() must already have run, so the events are
    // read without waiting.
    const QStringList started = world.events().filter(QStringLiteral("start "));
    QCOMPARE(started.size(), 1);
    const QString pid = started.first().mid(6);
    // The service must live on in a process other than the one started here, and that process must
    // be the one that answers the status call.
    QVERIFY(pid.toLongLong() != starter.processId());
    QCOMPARE(world.runningPid(), pid.toLongLong());

    const QString proc = QStringLiteral("/proc/") + pid;
    QFile stat(proc + QStringLiteral("/stat"));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    // The command name in parentheses may itself contain blanks or parentheses, so the line is
    // split after the last one. "4711 (name) S 1 4711 4711" leaves "S", "1", "4711", "4711", and
    // index 3 is the session.
    const QByteArray statLine = stat.readAll();
    // Fields after the command's closing parenthesis: state ppid pgrp session.
    const QList<QByteArray> fields = statLine.mid(statLine.lastIndexOf(')') + 2).split(' ');
    QVERIFY(fields.size() > 3);
    // A session that has the daemon's own pid means that it leads a session of its own and is cut
    // off from the starter's terminal.
    QCOMPARE(QString::fromLatin1(fields.at(3)), pid);
    // The starter ran in the temporary directory, so "/" shows that the daemon changed its
    // directory itself.
    QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("/cwd")), QStringLiteral("/"));
    QFile status(proc + QStringLiteral("/status"));
    QVERIFY(status.open(QIODevice::ReadOnly));
    // The starter inherited 077, so 0022 must have been set by the daemon.
    QVERIFY(status.readAll().contains("\nUmask:\t0022\n"));
    // The starter's output was a pipe to this test; the daemon must not keep it open.
    for (const char *fd : {"0", "1", "2"})
        QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("/fd/") + QLatin1String(fd)), QStringLiteral("/dev/null"));

    QCOMPARE(world.run({QStringLiteral("-t")}), 0);
    QVERIFY(world.events().contains(QStringLiteral("stop")));
    // The starter, its parent, has ended, so the daemon now belongs to this process and has to be
    // reaped here.
    QVERIFY(adoptedProcessEnded(pid_t(pid.toInt()), ProcessTimeoutMs));
}

void Tst_servicekit::failedDetachedStart()
{
    SampleWorld world;
    QVERIFY(world.isValid());
    QProcess starter;
    QProcessEnvironment environment = world.environment();
    // Set in a copy of the environment. The sample's start() then queues exit(1) and returns
    // normally, so the failure shows only when the event loop runs.
    environment.insert(QStringLiteral("RYX_SAMPLE_FAIL_START"), QStringLiteral("1"));
    starter.setProcessEnvironment(environment);
    starter.setProcessChannelMode(QProcess::MergedChannels);
    starter.start(samplePath(), {});
    QVERIFY(starter.waitForFinished(ProcessTimeoutMs));
    // The start-up failed after start() returned: not reported as started.
    QVERIFY(starter.exitCode() != 0);
    QVERIFY(starter.readAll().contains("ended during its start"));
    // start() was reached once: the kit neither gave up before it nor tried again.
    QCOMPARE(world.events().filter(QStringLiteral("start ")).size(), 1);
    // Polled, since the failed copy may still be on its way out when the starter returns.
    QTRY_COMPARE_WITH_TIMEOUT(world.runningPid(), qint64(0), ProcessTimeoutMs);
}

void Tst_servicekit::refusesNonRoot_data()
{
    QTest::addColumn<QStringList>("arguments");
    // False leaves the directories closed, so the caller cannot even reach the socket. True opens
    // the way to it and leaves the refusal to the running copy.
    QTest::addColumn<bool>("openDirectory");
    QTest::addColumn<QString>("event");
    QTest::newRow("terminate, closed directory") << QStringList{QStringLiteral("-t")} << false << QStringLiteral("stop");
    // Past the directory, the peer's credentials decide.
    QTest::newRow("terminate, open directory") << QStringList{QStringLiteral("-t")} << true << QStringLiteral("stop");
    QTest::newRow("command, open directory")
        << QStringList{QStringLiteral("-c"), QStringLiteral("5")} << true << QStringLiteral("command 5");
}

void Tst_servicekit::refusesNonRoot()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, openDirectory);
    QFETCH(QString, event);
    // Changing to another uid needs root, and setpriv is the tool that does it; without either the
    // test is skipped and not failed.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv");
    SampleWorld world;
    QProcess copy;
    QVERIFY(world.startForeground(copy));
    if (openDirectory) {
        // 0711 lets others pass through a directory without listing it, which is enough for a
        // known path. The temporary directory is private as well and must be opened too, and
        // connecting to a socket needs write permission on it, hence 0666.
        QCOMPARE(::chmod(QFile::encodeName(world.path()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(world.runtimeDir()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(world.socketPath()).constData(), 0666), 0);
    }

    QString output;
    QCOMPARE(world.run(arguments, &output, NonRoot), 1);
    // Both ways of being turned away must give the same message and exit code.
    QVERIFY2(output.contains(QLatin1String("refused the command")), qPrintable(output));
    QCOMPARE(world.runningPid(), copy.processId());
    // The refused command must not have reached the service, which is still running under its old
    // pid.
    QVERIFY(!world.events().contains(event));
    QVERIFY(terminate(world, copy));
}

void Tst_servicekit::installs_data()
{
    QTest::addColumn<QStringList>("install");
    QTest::addColumn<QStringList>("uninstall");
    QTest::addColumn<QString>("programDir");
    QTest::newRow("short switches") << QStringList{QStringLiteral("-i")} << QStringList{QStringLiteral("-u")}
                                    << QString();
    // The words after -install must not disturb the installation: the record and the unit are
    // expected to be the same as in the row above.
    QTest::newRow("long switches, account and password")
        << QStringList{QStringLiteral("-install"), QStringLiteral("someone"), QStringLiteral("secret")}
        << QStringList{QStringLiteral("-uninstall")} << QString();
    // systemd would split the path at the blank and expand %i.
    QTest::newRow("program path with blank and percent")
        << QStringList{QStringLiteral("-i")} << QStringList{QStringLiteral("-u")} << QStringLiteral("odd dir %i");
}

void Tst_servicekit::installs()
{
    QFETCH(QStringList, install);
    QFETCH(QStringList, uninstall);
    QFETCH(QString, programDir);
    SampleWorld world;
    // The path from samplePath() can contain "/../../..", while the record is expected to hold the
    // resolved one.
    QString program = QFileInfo(samplePath()).canonicalFilePath();
    QString execStart = program + QStringLiteral(" -e");
    if (!programDir.isEmpty()) {
        QVERIFY(QDir().mkpath(world.path() + QLatin1Char('/') + programDir));
        program = world.path() + QLatin1Char('/') + programDir + QStringLiteral("/servicekit_sample");
        // QFile::copy keeps the permissions, so the copy can be executed.
        QVERIFY(QFile::copy(samplePath(), program));
        // Quotes hold the blank together and %% stands for one percent sign: "odd dir %i" appears
        // as "odd dir %%i". The replacement works on a copy, so program keeps the plain path for
        // the record and the status text.
        execStart = QLatin1Char('"') + QString(program).replace(QLatin1Char('%'), QStringLiteral("%%"))
            + QStringLiteral("\" -e");
    }
    const QString record = world.configDir() + QStringLiteral("/service.conf");
    // The unit is named after the program's file, not after the service name, which contains
    // blanks.
    const QString unit = world.unitDir() + QStringLiteral("/servicekit_sample.service");

    QString output;
    QCOMPARE(world.run(install, &output, {}, program), 0);
    QFile recordFile(record);
    QVERIFY(recordFile.open(QIODevice::ReadOnly));
    const QStringList recordLines = QString::fromUtf8(recordFile.readAll()).split(QLatin1Char('\n'));
    // The record holds the path as it is, without the unit's quoting. The automatic start comes
    // from the sample, which sets it when its first argument is -i or -install.
    for (const QString &line :
         {QStringLiteral("Name=RYX Kit Sample"), QStringLiteral("Program=") + program,
          QStringLiteral("Description=Exercises the daemon kit."), QStringLiteral("StartupType=automatic"),
          QStringLiteral("Unit=servicekit_sample.service")})
        QVERIFY2(recordLines.contains(line), qPrintable(line));
    QFile unitFile(unit);
    QVERIFY(unitFile.open(QIODevice::ReadOnly));
    const QStringList unitLines = QString::fromUtf8(unitFile.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : {QStringLiteral("ExecStart=") + execStart, QStringLiteral("Type=simple"),
                                QStringLiteral("Restart=on-failure"), QStringLiteral("WantedBy=multi-user.target")})
        QVERIFY2(unitLines.contains(line), qPrintable(unitLines.join(QLatin1Char('\n'))));
    QCOMPARE(fileMode(record), 0644);
    QCOMPARE(fileMode(unit), 0644);

    QCOMPARE(world.run({QStringLiteral("-v")}, &output), 0);
    QVERIFY2(output.contains(QStringLiteral("Installed: yes (%1)").arg(program)), qPrintable(output));
    // The controller works in this process and does not see the world's environment, so the
    // variable is set here as well and removed again below.
    qputenv("RYX_SERVICE_CONFIG_DIR", QFile::encodeName(world.configDir()));
    QtServiceController controller(SampleName);
    QVERIFY(controller.isInstalled());
    QCOMPARE(controller.serviceFilePath(), program);

    QCOMPARE(world.run(uninstall, &output, {}, program), 0);
    QVERIFY(!QFile::exists(record));
    QVERIFY(!QFile::exists(unit));
    // The same controller object must notice the removal, so it may not rely on an answer it gave
    // earlier.
    QVERIFY(!controller.isInstalled());
    qunsetenv("RYX_SERVICE_CONFIG_DIR");
    // Uninstalling twice is an error with a message, not a silent success.
    QCOMPARE(world.run(uninstall, &output, {}, program), 1);
    QVERIFY2(output.contains(QLatin1String("RYX Kit Sample is not installed")), qPrintable(output));
}

void Tst_servicekit::switches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{QStringLiteral("-h")} << false << 0 << QStringLiteral("-c, -command num");
    QTest::newRow("long help") << QStringList{QStringLiteral("-help")} << false << 0 << QStringLiteral("Usage:");
    QTest::newRow("unknown switch") << QStringList{QStringLiteral("-x")} << false << 2
                                    << QStringLiteral("unknown switch -x");
    // The first argument is no switch, so the usage text is printed with code 2. A copy is running
    // to show that the -t behind it was not carried out.
    QTest::newRow("switch only as the first argument")
        << QStringList{QStringLiteral("x"), QStringLiteral("-t")} << true << 2 << QStringLiteral("Usage:");
    // Here the first switch is a good one; the running copy must survive the -t that follows it.
    QTest::newRow("later switches are not read")
        << QStringList{QStringLiteral("-v"), QStringLiteral("-t")} << true << 0 << QStringLiteral("Running: yes");
    QTest::newRow("command without a number") << QStringList{QStringLiteral("-c")} << false << 2
                                              << QStringLiteral("-c needs a number");
    // The whole text has to be a number: "7x" is refused and not read as 7.
    QTest::newRow("command with a text")
        << QStringList{QStringLiteral("-command"), QStringLiteral("7x")} << false << 2
        << QStringLiteral("-command needs a number");
    QTest::newRow("pause without a running copy") << QStringList{QStringLiteral("-p")} << false << 1
                                                  << QStringLiteral("RYX Kit Sample is not running");
    QTest::newRow("version without a running copy")
        << QStringList{QStringLiteral("-version")} << false << 0 << QStringLiteral("Installed: no\nRunning: no");
}

void Tst_servicekit::switches()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, running);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    SampleWorld world;
    QProcess copy;
    if (running)
        QVERIFY(world.startForeground(copy));

    QString printed;
    QCOMPARE(world.run(arguments, &printed), exitCode);
    // A part of the output is enough, so the rest of the help text can change freely.
    QVERIFY2(printed.contains(output), qPrintable(printed));
    if (running) {
        QCOMPARE(world.runningPid(), copy.processId());
        QVERIFY(terminate(world, copy));
    }
    // No row may start a service by itself: one start line comes from the copy started above, and
    // without it there must be none.
    QCOMPARE(world.events().filter(QStringLiteral("start ")).size(), running ? 1 : 0);
}

void Tst_servicekit::logsToSystemLog_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("priority");
    QTest::addColumn<QString>("text");
    // Facility daemon (3 << 3) plus the severity.
    QTest::newRow("success") << int(QtServiceBase::Success) << 104 << QStringLiteral("Started.") << QStringLiteral("<30>")
                             << QStringLiteral("[104] Started.");
    // Shares its priority with success: 24 for the facility plus 6 gives 30. A warning is 24 + 4 =
    // 28 and an error 24 + 3 = 27.
    QTest::newRow("information") << int(QtServiceBase::Information) << 100 << QStringLiteral("Installed.")
                                 << QStringLiteral("<30>") << QStringLiteral("[100] Installed.");
    QTest::newRow("warning") << int(QtServiceBase::Warning) << 108 << QStringLiteral("1.2.3.4: Heartbeat error.")
                             << QStringLiteral("<28>") << QStringLiteral("[108] 1.2.3.4: Heartbeat error.");
    QTest::newRow("error") << int(QtServiceBase::Error) << 101 << QStringLiteral("Not installed.")
                           << QStringLiteral("<27>") << QStringLiteral("[101] Not installed.");
    // An id of 0 means that there is none, so the message comes without brackets.
    QTest::newRow("no id") << int(QtServiceBase::Success) << 0 << QStringLiteral("Plain.") << QStringLiteral("<30>")
                           << QStringLiteral("Plain.");
    // The message must arrive letter for letter. Taken as a format string, %s and %n would make
    // the log call read or write through arguments that do not exist.
    QTest::newRow("format characters are text") << int(QtServiceBase::Warning) << 106 << QStringLiteral("%s %n %x")
                                                << QStringLiteral("<28>") << QStringLiteral("[106] %s %n %x");
}

void Tst_servicekit::logsToSystemLog()
{
    RYX_RUN_WITH_SYSLOG_CAPTURE();
    QFETCH(int, type);
    QFETCH(int, id);
    QFETCH(QString, message);
    QFETCH(QString, priority);
    QFETCH(QString, text);
    SyslogCapture capture;
    QVERIFY2(capture.isListening(), qPrintable(capture.errorString()));

    // A writable array, since argv holds char pointers that are not const. The name returns as the
    // sender in the log line.
    char name[] = "kitlogger";
    char *argv[] = {name, nullptr};
    LoggingService service(1, argv);
    QCOMPARE(QtServiceBase::instance(), &service);
    service.logMessage(message, QtServiceBase::MessageType(type), id);
    // The service object lives in this process, so the pid in the log line is the test's own: "
    // kitlogger[4711]: ".
    const QString ident = QStringLiteral(" kitlogger[%1]: ").arg(::getpid());
    const QString received = capture.waitForText(ident + text);
    // The start and the end are compared, which leaves room for a time stamp between them but
    // allows nothing after the text. On failure the captured messages are printed.
    QVERIFY2(received.startsWith(priority) && received.endsWith(ident + text),
             qPrintable(capture.messages().join(QLatin1Char('\n'))));
}

void Tst_servicekit::logsFromRunningCopy()
{
    RYX_RUN_WITH_SYSLOG_CAPTURE();
    SyslogCapture capture;
    QVERIFY2(capture.isListening(), qPrintable(capture.errorString()));
    SampleWorld world;
    QProcess copy;
    QVERIFY(world.startForeground(copy));
    // Here the sender is the sample's process, so its file name and its pid are expected.
    const QString ident = QStringLiteral(" servicekit_sample[%1]: ").arg(copy.processId());

    QVERIFY2(capture.waitForText(ident + QStringLiteral("[104] The RYX Kit Sample was started.")).startsWith(QLatin1String("<30>")),
             qPrintable(capture.messages().join(QLatin1Char('\n'))));
    // The message with id 105 is written in stop(), so the copy has to be ended before that
    // message can be waited for.
    QVERIFY(terminate(world, copy));
    QVERIFY2(capture.waitForText(ident + QStringLiteral("[105] The RYX Kit Sample was stopped.")).startsWith(QLatin1String("<30>")),
             qPrintable(capture.messages().join(QLatin1Char('\n'))));
}

// Makes a QCoreApplication, so these tests need no display; samplePath() relies on it for the
// application's directory.
QTEST_GUILESS_MAIN(Tst_servicekit)
#include "tst_servicekit.moc"
