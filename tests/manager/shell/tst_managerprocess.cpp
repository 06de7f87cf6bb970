// ryxmanager as processes on an X server of their own with a tray host and a
// fake service that greets: one instance per user, the second start that
// brings the first window up, the start switches, the lock folder of
// another user.

#include <tests/support/fakeservice.h>
#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int StartMs = 20000;

class ManagerRig
{
public:
    ManagerRig()
    {
        m_runtime.setAutoRemove(true);
        QVERIFY2(m_service.start(greeting(), &m_error), qPrintable(m_error));
        QVERIFY(m_service.writePorts());
        // A selection list that is not empty: without one the first-start
        // question opens a window of its own. Nobody listens on that port.
        QSettings system(QSettings::SystemScope, QStringLiteral("KVX Systems GmbH"), QStringLiteral("KVX RYX Manager"));
        system.setValue(QStringLiteral("slots/127.0.0.254/port"), 1);
        system.sync();
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Every start shares the sandbox's settings and a runtime folder of the
    // test's own, so tests running side by side never meet.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_sandbox.systemDir());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_sandbox.userDir());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        environment.insert(QStringLiteral("TMPDIR"), m_runtime.path());
        return environment;
    }

    std::unique_ptr<QProcess> start(const QStringList &arguments, const QProcessEnvironment &environment) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(TestProcess::buildPath("manager/ryxmanager"), arguments);
        process->waitForStarted(5000);
        return process;
    }
    std::unique_ptr<QProcess> start(const QStringList &arguments = {}) const
    {
        return start(arguments, environment());
    }

    QString runtime() const { return m_runtime.path(); }

    static FakeService::Script greeting()
    {
        FakeService::Script script;
        script.greet = true;
        return script;
    }

private:
    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_runtime;
    FakeService m_service;
    QString m_error;
};

// The manager's windows that are mapped, by xdotool.
int visibleWindows()
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                  QStringLiteral("KVX RYX Manager")});
    search.waitForFinished(5000);
    return QString::fromLocal8Bit(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size();
}

bool waitForVisible(int count, int ms = StartMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (visibleWindows() == count)
            return true;
        QTest::qWait(200);
    }
    return false;
}

void endManager(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

class Tst_managerprocess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startSwitch_data();
    void startSwitch();
    void secondStartShowsTheFirst();
    void killedFirstLeavesNoLock();
    void foreignLockFolder();
    void administratorTitle();
};

void Tst_managerprocess::startSwitch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no switch") << QStringList() << true;
    QTest::newRow("/i hides") << QStringList{QStringLiteral("/i")} << false;
    QTest::newRow("/i after another argument") << QStringList{QStringLiteral("x"), QStringLiteral("/i")} << false;
    QTest::newRow("/I is no switch") << QStringList{QStringLiteral("/I")} << true;
    QTest::newRow("-i is no switch") << QStringList{QStringLiteral("-i")} << true;
}

void Tst_managerprocess::startSwitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, shown);
    ManagerRig rig;
    std::unique_ptr<QProcess> manager = rig.start(arguments);
    if (shown) {
        QVERIFY(waitForVisible(1));
    } else {
        // Long enough for the window to have been mapped had it been shown.
        QTest::qWait(3000);
        QCOMPARE(visibleWindows(), 0);
    }
    QCOMPARE(manager->state(), QProcess::Running);
    endManager(*manager);
}

void Tst_managerprocess::secondStartShowsTheFirst()
{
    ManagerRig rig;
    std::unique_ptr<QProcess> first = rig.start({QStringLiteral("/i")});
    QTest::qWait(3000);
    QCOMPARE(visibleWindows(), 0);

    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QProcess> second = rig.start();
    QVERIFY(second->waitForFinished(5000));
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QStringLiteral("second start took %1 ms").arg(timer.elapsed())));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(waitForVisible(1, 5000));
    QCOMPARE(first->state(), QProcess::Running);
    endManager(*first);
}

void Tst_managerprocess::killedFirstLeavesNoLock()
{
    ManagerRig rig;
    std::unique_ptr<QProcess> first = rig.start();
    QVERIFY(waitForVisible(1));
    first->kill();
    QVERIFY(first->waitForFinished(5000));

    std::unique_ptr<QProcess> next = rig.start();
    QVERIFY(waitForVisible(1));
    QCOMPARE(next->state(), QProcess::Running);
    endManager(*next);
}

void Tst_managerprocess::foreignLockFolder()
{
    if (::geteuid() != 0)
        QSKIP("needs root to plant a folder of another user");
    ManagerRig rig;
    // No runtime folder: the instance folder goes below the temporary
    // folder, where another user already made it.
    QProcessEnvironment environment = rig.environment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString planted = rig.runtime() + QStringLiteral("/ryx-instance-%1").arg(::getuid());
    QVERIFY(QDir().mkdir(planted));
    QVERIFY(::chown(QFile::encodeName(planted).constData(), 65534, 65534) == 0);

    std::unique_ptr<QProcess> manager = rig.start({}, environment);
    QVERIFY(manager->waitForFinished(10000));
    QCOMPARE(manager->exitCode(), 1);
    const QStringList lines =
        QString::fromLocal8Bit(manager->readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(
            QRegularExpression(QStringLiteral("^(?!QStandardPaths)")));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(visibleWindows(), 0);
}

void Tst_managerprocess::administratorTitle()
{
    if (::geteuid() != 0)
        QSKIP("the administrator is root here");
    ManagerRig rig;
    std::unique_ptr<QProcess> manager = rig.start();
    QVERIFY(waitForVisible(1));
    QProcess name;
    name.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                          QStringLiteral("--name"), QStringLiteral("KVX RYX Manager"),
                                          QStringLiteral("getwindowname")});
    QVERIFY(name.waitForFinished(5000));
    QCOMPARE(QString::fromLocal8Bit(name.readAllStandardOutput()).trimmed(),
             QStringLiteral("Administrator: KVX RYX Manager 4.0.7"));
    endManager(*manager);
}

QTEST_GUILESS_MAIN(Tst_managerprocess)
#include "tst_managerprocess.moc"
