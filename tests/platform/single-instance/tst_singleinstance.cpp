// One instance per user, seen from processes of a sample program: a second
// start reaches the first and ends with 0 before it has a window, a killed
// first leaves its lock to the next, two users each run their own, and a
// folder or a connection of another user is refused.

#include <platform/single-instance/instancelocation.h>

#include <core/util/uniquefd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Upper bound for a start to print a line or to end. It is generous so that a slow machine does
// not fail a case; speed is checked separately through minMs and maxMs.
constexpr int ProcessTimeoutMs = 20000;
// Users without a passwd entry: setpriv needs none, and nothing else of
// the host is theirs.
constexpr uid_t FirstUser = 4201;
// Has to differ from FirstUser: one case runs both side by side and expects two primaries, another
// gives FirstUser's folder to this uid.
constexpr uid_t SecondUser = 4202;
constexpr uid_t Root = 0;

// Has to equal the three strings the sample passes to SingleApplication. The lock and socket names
// are built from it here, so a mismatch would have the tests lock or connect to a name the sample
// does not use.
const InstanceIdentity SampleIdentity{QStringLiteral("RYX Tests"), QStringLiteral("tests.ryx.invalid"),
                                      QStringLiteral("Single Instance Sample")};

QString samplePath()
{
    // The variable names the root of the build tree. Without it the root is taken to be three
    // levels above the test binary, which fits a binary in <root>/tests/platform/single-instance.
    // Needs a running QCoreApplication, so it can't be used in a static initializer.
    const QString dir = qEnvironmentVariable("RYX_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../../..") : dir)
        + QStringLiteral("/tests/platform/single-instance/singleinstance_sample");
}

// One start of the sample as uid (through setpriv unless it is ours).
class Instance
{
public:
    Instance(uid_t uid, const QProcessEnvironment &environment)
    {
        // For uid 4201 this becomes "setpriv --reuid=4201 --regid=4201 --clear-groups --
        // <sample>", for our own uid just the sample. setpriv replaces itself with the sample, so
        // killing m_process hits the sample and the exit code is the sample's.
        QStringList command;
        if (uid != ::getuid())
            command << QStringLiteral("setpriv") << QStringLiteral("--reuid=%1").arg(uid)
                    << QStringLiteral("--regid=%1").arg(uid) << QStringLiteral("--clear-groups")
                    << QStringLiteral("--");
        command << samplePath();
        m_process.setProcessEnvironment(environment);
        // The list is passed by reference, so takeFirst has already removed the program by the
        // time start reads the arguments.
        m_process.start(command.takeFirst(), command);
        m_clock.start();
    }

    // A failed QVERIFY returns from the test at once; this keeps a sample that is still running
    // from outliving its case.
    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // True once prefix occurs anywhere in the output so far, not just at the start of a line.
    // Gives up at the deadline or when the process has ended.
    bool waitForLine(const QByteArray &prefix, int timeoutMs = ProcessTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!output().contains(prefix)) {
            // Reads once more, since the text may have arrived between the loop's check and the
            // end of the process.
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return output().contains(prefix);
            // Short slices, so that the deadline and the process state are looked at again even
            // when nothing is printed.
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    // Exit code, or -1 when it did not end in time; the time it took.
    int waitForExit(qint64 *elapsedMs = nullptr)
    {
        // waitForFinished also returns false for a process already known to have ended, so call
        // this once and before any other wait can notice the exit.
        if (!m_process.waitForFinished(ProcessTimeoutMs))
            return -1;
        // Counted from the constructor, so it includes setpriv's own start. Left untouched when
        // the process did not end in time.
        if (elapsedMs)
            *elapsedMs = m_clock.elapsed();
        // A crash also gives -1, so it can't pass for an exit code of 0 or 1.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // SIGKILL leaves the sample no chance to clean up. Waiting for the end matters: by then the
    // kernel has closed its descriptors, so the next start does not race with the dying one.
    void kill9()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // All output so far, not just the new part, because reading empties QProcess's buffer. It does
    // not wait: a wait function or the event loop has to run first for new text to arrive.
    QByteArray output()
    {
        m_stdout += m_process.readAllStandardOutput();
        return m_stdout;
    }

    QByteArray errors()
    {
        m_stderr += m_process.readAllStandardError();
        return m_stderr;
    }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

} // namespace

// The directories cases call InstanceLocation in this process; the others start samples and judge
// them by output, exit code and time. init() runs before each data row, so rows share no folder.
class Tst_singleinstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void directories_data();
    void directories();
    void secondStart_data();
    void secondStart();
    void setupFailures_data();
    void setupFailures();
    void otherUsersConnectionRefused();

private:
    QProcessEnvironment environment() const;
    // Where an instance of uid keeps its files when XDG_RUNTIME_DIR is unset, as environment()
    // leaves it.
    QString tempFolder(uid_t uid) const { return m_temp->path() + QLatin1Char('/') + InstanceLocation::temporaryDirectoryName(uid); }

    std::unique_ptr<QTemporaryDir> m_temp;
    // TMPDIR as it was before the first case changed it.
    QByteArray m_tmpdir;
    // Whether samples can be started under other uids; cases that need this are skipped otherwise.
    bool m_asRoot = false;
};

void Tst_singleinstance::initTestCase()
{
    // A failure here stops the whole run, instead of each case timing out on a missing program.
    QVERIFY2(QFile::exists(samplePath()), qPrintable(samplePath()));
    m_tmpdir = qgetenv("TMPDIR");
    m_asRoot = ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

void Tst_singleinstance::init()
{
    // Each case in a temporary folder of its own that every uid may use,
    // as /tmp is.
    // The cases point TMPDIR at their folder for the code they call in process.
    m_temp.reset();
    // Has to come before the new QTemporaryDir: TMPDIR may still name the previous case's folder,
    // which the reset has just deleted.
    qputenv("TMPDIR", m_tmpdir);
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    // QTemporaryDir makes its folder for the owner alone, so uid 4201 could not even enter it. The
    // sticky bit keeps users from removing each other's entries.
    QVERIFY(::chmod(QFile::encodeName(m_temp->path()).constData(), 01777) == 0);
}

QProcessEnvironment Tst_singleinstance::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Sends the sample to the temporary folder, where the tests can work out its path for any uid.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("TMPDIR"), m_temp->path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

void Tst_singleinstance::directories_data()
{
    QTest::addColumn<QString>("runtime"); // relative to the case's folder; empty: unset
    QTest::addColumn<QString>("planted"); // "": nothing, "mine", "foreign", "file", "wide"
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expected"); // the folder, relative

    const QString own = InstanceLocation::temporaryDirectoryName(::getuid());
    QTest::newRow("runtime folder") << QStringLiteral("run") << QStringLiteral("mine") << true
                                    << QStringLiteral("run");
    QTest::newRow("temporary folder made") << QString() << QString() << true << own;
    QTest::newRow("temporary folder of ours") << QString() << QStringLiteral("mine") << true << own;
    // Accepted, but the folder has to come back narrowed from 0777 to 0700.
    QTest::newRow("temporary folder opened too wide") << QString() << QStringLiteral("wide") << true << own;
    QTest::newRow("temporary folder of another user") << QString() << QStringLiteral("foreign") << false
                                                      << QString();
    QTest::newRow("temporary name taken by a file") << QString() << QStringLiteral("file") << false << QString();
    QTest::newRow("runtime folder of another user") << QStringLiteral("run") << QStringLiteral("foreign") << false
                                                    << QString();
}

void Tst_singleinstance::directories()
{
    QFETCH(QString, runtime);
    QFETCH(QString, planted);
    QFETCH(bool, ok);
    QFETCH(QString, expected);
    if (planted == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("needs root to give a folder away");

    const QString folder = m_temp->path() + QLatin1Char('/')
        + (runtime.isEmpty() ? InstanceLocation::temporaryDirectoryName(::getuid()) : runtime);
    const QByteArray path = QFile::encodeName(folder);
    if (planted == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (!planted.isEmpty()) {
        QVERIFY(::mkdir(path.constData(), planted == QLatin1String("wide") ? 0777 : 0700) == 0);
        // mkdir's mode is cut by the umask, 0777 to 0755 under 022, so chmod sets the exact one.
        QVERIFY(::chmod(path.constData(), planted == QLatin1String("wide") ? 0777 : 0700) == 0);
        if (planted == QLatin1String("foreign"))
            QVERIFY(::chown(path.constData(), FirstUser, FirstUser) == 0);
    }
    qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", path);

    QString directory;
    QString error;
    const bool made = InstanceLocation::instanceDirectory(::getuid(), directory, error);
    // Done before the first check, which may return early and leave the variable set for later
    // cases.
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(made, ok);
    if (!ok) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(directory, m_temp->path() + QLatin1Char('/') + expected);
    struct stat info {};
    // lstat does not follow links, so a link put in the folder's place would not pass with its
    // target's mode.
    QVERIFY(::lstat(path.constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 07777), 0700);
}

void Tst_singleinstance::secondStart_data()
{
    QTest::addColumn<int>("firstUid");    // -1: no first instance
    QTest::addColumn<QString>("first");   // "running", "killed": kill -9, "lock only": a lock with nobody listening
    QTest::addColumn<int>("secondUid");
    QTest::addColumn<bool>("secondPrimary");
    // Read when the second start is expected to end; rows where it becomes primary carry 0 and 0.
    QTest::addColumn<int>("minMs"); // of the second's run when it ends
    QTest::addColumn<int>("maxMs");

    const int me = int(::getuid());
    QTest::newRow("first running") << me << QStringLiteral("running") << me << false << 0 << 1500;
    QTest::newRow("first killed with -9") << me << QStringLiteral("killed") << me << true << 0 << 0;
    // The lower bound shows that the second start waits for an answer before it gives up: ending
    // after 300 ms would fail, after 1200 ms pass.
    QTest::newRow("lock held, nobody answers") << me << QStringLiteral("lock only") << me << false << 900 << 2500;
    QTest::newRow("first of another uid") << int(FirstUser) << QStringLiteral("running") << int(SecondUser) << true
                                          << 0 << 0;
    QTest::newRow("first running as another uid")
        << int(FirstUser) << QStringLiteral("running") << int(FirstUser) << false << 0 << 1500;
    QTest::newRow("root beside a user") << int(FirstUser) << QStringLiteral("running") << int(Root) << true << 0 << 0;
}

void Tst_singleinstance::secondStart()
{
    QFETCH(int, firstUid);
    QFETCH(QString, first);
    QFETCH(int, secondUid);
    QFETCH(bool, secondPrimary);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    if ((uid_t(firstUid) != ::getuid() || uid_t(secondUid) != ::getuid()) && !m_asRoot)
        QSKIP("needs root and setpriv for other uids");

    // Both live until the end of the test, so the second start meets a running first or a held
    // lock.
    std::unique_ptr<Instance> primary;
    UniqueFd heldLock;
    if (first == QLatin1String("lock only")) {
        QString directory;
        QString error;
        // The same settings environment() gives the sample, so both arrive at the same folder.
        qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
        qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY2(InstanceLocation::instanceDirectory(::getuid(), directory, error), qPrintable(error));
        const QString lock = directory + QLatin1Char('/') + InstanceLocation::instanceKey(SampleIdentity, ::getuid())
            + QStringLiteral(".lock");
        // O_CLOEXEC keeps the second start from inheriting the descriptor, and with it the lock.
        heldLock.reset(::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        QVERIFY(heldLock.isValid());
        QVERIFY(::flock(heldLock.get(), LOCK_EX | LOCK_NB) == 0);
    } else {
        primary = std::make_unique<Instance>(uid_t(firstUid), environment());
        // The sample prints this after it has connected instanceStarted, so a second start from
        // here on can be reported.
        QVERIFY2(primary->waitForLine("window"), primary->errors().constData());
        if (first == QLatin1String("killed"))
            primary->kill9();
    }

    Instance second(uid_t(secondUid), environment());
    if (secondPrimary) {
        QVERIFY2(second.waitForLine("window"), second.errors().constData());
        if (primary && first == QLatin1String("running")) {
            // Time for a wrongly sent greeting to show up; qWait also runs the event loop that
            // collects the output.
            QTest::qWait(300);
            QVERIFY(!primary->output().contains("instance started"));
        }
    } else {
        qint64 elapsed = 0;
        QCOMPARE(second.waitForExit(&elapsed), 0);
        QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
        QCOMPARE(second.output(), QByteArray()); // it never had a window
        // With "lock only" there is no first process that could report the start.
        if (primary)
            QVERIFY(primary->waitForLine("instance started", 5000));
    }
}

void Tst_singleinstance::setupFailures_data()
{
    QTest::addColumn<QString>("planted"); // "foreign": the uid's folder owned by another; "file": a file in its place
    QTest::newRow("lock folder of another uid") << QStringLiteral("foreign");
    QTest::newRow("a file where the folder goes") << QStringLiteral("file");
}

void Tst_singleinstance::setupFailures()
{
    QFETCH(QString, planted);
    if (!m_asRoot)
        QSKIP("needs root and setpriv for another uid");

    const QString folder = tempFolder(FirstUser);
    if (planted == QLatin1String("foreign")) {
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chown(QFile::encodeName(folder).constData(), SecondUser, SecondUser) == 0);
    } else {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    Instance instance(FirstUser, environment());
    QCOMPARE(instance.waitForExit(), 1);
    // Not even the "primary" line, so it gave up before it counted as the running instance.
    QCOMPARE(instance.output(), QByteArray());
    const QByteArray errors = instance.errors();
    QVERIFY2(errors.endsWith('\n'), errors.constData());
    // Qt's own start-up notes aside (a uid without a runtime folder gets
    // one from QStandardPaths), the layer says one line.
    QByteArrayList lines = errors.trimmed().split('\n');
    lines.removeIf([](const QByteArray &line) { return line.startsWith("QStandardPaths: "); });
    QCOMPARE(lines.size(), 1);
    // The message has to name the folder, so that a user can tell what is in the way.
    QVERIFY2(lines.first().startsWith("singleinstance_sample: ") && lines.first().contains(QFile::encodeName(folder)),
             errors.constData());
}

void Tst_singleinstance::otherUsersConnectionRefused()
{
    if (!m_asRoot)
        QSKIP("needs root and setpriv for another uid");
    Instance primary(FirstUser, environment());
    QVERIFY2(primary.waitForLine("window"), primary.errors().constData());

    // Root reaches into the user's folder; the greeting is right, the user is not.
    const QString key = InstanceLocation::instanceKey(SampleIdentity, FirstUser);
    QLocalSocket socket;
    // Folder permissions do not stop root, so the connection succeeds and the refusal has to come
    // from the instance itself.
    socket.connectToServer(tempFolder(FirstUser) + QLatin1Char('/') + key + QStringLiteral(".socket"));
    QVERIFY(socket.waitForConnected(5000));
    socket.write(key.toLatin1() + '\n');
    QVERIFY(socket.waitForBytesWritten(5000));
    // Passes once the instance has closed its end; nothing here disconnects.
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 5000);
    QCOMPARE(socket.readAll(), QByteArray());
    QTest::qWait(200);
    QVERIFY(!primary.output().contains("instance started"));
}

// No GUI application in the test itself; the windows belong to the sample processes.
QTEST_GUILESS_MAIN(Tst_singleinstance)
#include "tst_singleinstance.moc"
