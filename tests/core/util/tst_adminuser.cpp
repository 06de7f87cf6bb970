/*
 * Checks the administrator test by running a separate probe program under other identities,
 * because the answer depends on the user and groups of the process that asks. initTestCase() needs
 * root: it makes the probe reachable for other users, takes a system-wide lock, and sets up the
 * group and two throw-away users. identity() then starts the probe through setpriv for each row
 * and compares the digit it prints. cleanupTestCase() removes the accounts and then gives up the
 * lock.
 */
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString AdminGroup = QStringLiteral("ryxusers");

// Outcome of one command. exitCode stays -1 if the program did not start, ran too long or crashed,
// so comparing it with an expected code fails in those cases too.
struct Run
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// The account tools live in sbin, which a test's PATH may lack.
QString tool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Waits up to 5 seconds for the start and 20 for the end; destroying the QProcess kills a command
// that is still running then. A tool that was not found gives an empty program name, which fails
// to start and is reported in errors.
Run run(const QString &name, const QStringList &arguments)
{
    const QString program = tool(name);
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(5000) || !process.waitForFinished(20000)
        || process.exitStatus() != QProcess::NormalExit) {
        result.errors = name.toUtf8() + " did not run: " + process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

// Another user can only start the probe when every folder above it lets
// others pass.
bool reachableByOthers(const QString &path)
{
    // Climbs from the file up to the root. For others, the execute bit means running on the file
    // itself but passing through on a folder, so S_IXOTH serves for both. A path that cannot be
    // examined counts as unreachable.
    QString current = QFileInfo(path).absoluteFilePath();
    while (true) {
        struct stat info {};
        if (stat(QFile::encodeName(current).constData(), &info) != 0 || !(info.st_mode & S_IXOTH))
            return false;
        if (current == QLatin1String("/"))
            return true;
        current = QFileInfo(current).absolutePath();
    }
}

} // namespace

class Tst_adminuser : public QObject
{
    Q_OBJECT
public:
    // Covers an end without cleanupTestCase(). After a normal cleanup the list is empty and the
    // flag is false, so this call does nothing.
    ~Tst_adminuser() override { removeAccounts(); }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void identity_data();
    void identity();

private:
    [[nodiscard]] bool addUser(const QString &name, const QStringList &options, uid_t *uid, gid_t *gid);
    void removeAccounts();

    QString m_probe;
    std::unique_ptr<QTemporaryDir> m_probeDir;
    QStringList m_createdUsers;
    bool m_createdGroup = false;
    int m_lockFd = -1;
    gid_t m_adminGid = 0;
    uid_t m_memberUid = 0;
    gid_t m_memberGid = 0;
    uid_t m_plainUid = 0;
    gid_t m_plainGid = 0;
};

void Tst_adminuser::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("creating throw-away users needs root");
    // The tools are looked up before anything is changed, so a missing one leaves no half-made
    // accounts behind.
    for (const char *name : {"setpriv", "useradd", "userdel", "groupadd", "groupdel"}) {
        if (tool(QString::fromLatin1(name)).isEmpty())
            QSKIP("setpriv or the account tools are not installed");
    }

    m_probe = QCoreApplication::applicationDirPath() + QStringLiteral("/adminuser_probe");
    QVERIFY2(QFileInfo::exists(m_probe), qPrintable(m_probe));
    if (!reachableByOthers(m_probe)) {
        // QTemporaryDir creates a folder for its owner alone, so both the folder and the copy need
        // the wider permissions, 0755. The member keeps the folder alive, as its destruction would
        // delete the probe.
        m_probeDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_probeDir->isValid());
        // This name hides the open() function up to the end of the block; the lock file is opened
        // after it.
        const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(m_probeDir->path(), open));
        const QString copy = m_probeDir->filePath(QStringLiteral("adminuser_probe"));
        QVERIFY(QFile::copy(m_probe, copy));
        QVERIFY(QFile::setPermissions(copy, open));
        m_probe = copy;
        // Fails if the temporary folder itself lies below a folder closed to others.
        QVERIFY2(reachableByOthers(m_probe), "no folder reachable by other users for the probe");
    }

    // Runs from other build trees share the system's group: one at a time, or
    // the one that made the group removes it under the other's feet.
    m_lockFd = open("/tmp/ryx-tst-adminuser.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(m_lockFd >= 0);
    // Blocks until the holder closes its descriptor. O_CLOEXEC keeps the account tools from
    // inheriting the descriptor and the lock with it.
    QVERIFY(flock(m_lockFd, LOCK_EX) == 0);

    // Another run may still have made the group (exit code 9), and then it is
    // not ours to remove.
    const Run group = run(QStringLiteral("groupadd"), {QStringLiteral("-r"), AdminGroup});
    QVERIFY2(group.exitCode == 0 || group.exitCode == 9, group.errors.constData());
    m_createdGroup = group.exitCode == 0;
    // getgrnam() returns storage that later lookups may overwrite, so the gid is copied at once.
    const struct group *entry = getgrnam(AdminGroup.toLatin1().constData());
    QVERIFY(entry);
    m_adminGid = entry->gr_gid;

    // The process id keeps the names of this run's users apart from those of other runs. The first
    // user joins the group as a supplementary member, the second stays outside it.
    const QString suffix = QString::number(QCoreApplication::applicationPid());
    QVERIFY(addUser(QStringLiteral("ryxtm") + suffix, {QStringLiteral("-G"), AdminGroup},
                    &m_memberUid, &m_memberGid));
    QVERIFY(addUser(QStringLiteral("ryxtp") + suffix, {}, &m_plainUid, &m_plainGid));
}

void Tst_adminuser::cleanupTestCase()
{
    // This happens under the lock: if it were released first, another run could find the group in
    // place, rely on it and then lose it.
    removeAccounts();
    if (m_lockFd >= 0)
        close(m_lockFd); // releases the lock
    m_lockFd = -1;
}

// Creates a system account without a home folder (-M) or a group of its own (-N), then looks up
// the ids it received. uid and gid are written only on success.
bool Tst_adminuser::addUser(const QString &name, const QStringList &options, uid_t *uid, gid_t *gid)
{
    const Run added = run(QStringLiteral("useradd"),
                          QStringList{QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-r")}
                              + options + QStringList{name});
    if (added.exitCode != 0) {
        qWarning() << "useradd" << name << "failed:" << added.errors;
        return false;
    }
    // Recorded before the lookup, so a user whose entry cannot be read is still removed later.
    m_createdUsers.append(name);
    const struct passwd *entry = getpwnam(name.toLatin1().constData());
    if (!entry)
        return false;
    *uid = entry->pw_uid;
    *gid = entry->pw_gid;
    return true;
}

// A failed removal only warns, so the remaining accounts are still tried.
void Tst_adminuser::removeAccounts()
{
    for (const QString &name : std::as_const(m_createdUsers)) {
        const Run removed = run(QStringLiteral("userdel"), {name});
        if (removed.exitCode != 0)
            qWarning() << "userdel" << name << "failed:" << removed.errors;
    }
    m_createdUsers.clear();
    if (m_createdGroup) {
        const Run removed = run(QStringLiteral("groupdel"), {AdminGroup});
        if (removed.exitCode != 0)
            qWarning() << "groupdel" << AdminGroup << "failed:" << removed.errors;
        m_createdGroup = false;
    }
}

void Tst_adminuser::identity_data()
{
    QTest::addColumn<QStringList>("identity");
    QTest::addColumn<QByteArray>("expected");

    // Builds the options for setpriv: --init-groups loads the supplementary groups listed for the
    // user, while --clear-groups drops them all. The ids are filled in by now, because QtTest runs
    // initTestCase() before the data functions.
    const auto as = [](uid_t uid, gid_t gid, const char *groups) {
        return QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                           QString::fromLatin1(groups)};
    };
    QTest::newRow("root without any group") << as(0, 0, "--clear-groups") << QByteArray("1");
    QTest::newRow("member of ryxusers") << as(m_memberUid, m_memberGid, "--init-groups") << QByteArray("1");
    // With the supplementary groups cleared, membership shows in the gid alone. A check that
    // looked just at the supplementary list would answer 0 here.
    QTest::newRow("ryxusers as primary group only")
        << as(m_plainUid, m_adminGid, "--clear-groups") << QByteArray("1");
    QTest::newRow("plain user") << as(m_plainUid, m_plainGid, "--init-groups") << QByteArray("0");
}

void Tst_adminuser::identity()
{
    QFETCH(QStringList, identity);
    QFETCH(QByteArray, expected);

    const Run probe = run(QStringLiteral("setpriv"), identity + QStringList{m_probe});
    // setpriv replaces itself with the probe, which exits with 0 for either answer. A failed start
    // gives another code and so cannot pass for a printed "0".
    QVERIFY2(probe.exitCode == 0, probe.errors.constData());
    QCOMPARE(probe.output, expected);
}

QTEST_GUILESS_MAIN(Tst_adminuser)
#include "tst_adminuser.moc"
