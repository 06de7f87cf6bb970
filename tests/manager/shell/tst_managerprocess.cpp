// ryxmanager as processes on an X server of their own with a tray host and a
// fake service that greets: one instance per user, the second start that
// brings the first window up, the start switches (also on a display without
// a tray), the lock folder of another user, two users side by side.

#include <tests/support/fakeservice.h>
#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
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

    // The same start as an ordinary user, whose folders (runtime, user
    // settings) are made below home and the system file readable to it.
    std::unique_ptr<QProcess> startAs(uid_t uid, const QString &home, const QStringList &arguments = {}) const
    {
        QProcessEnvironment environment = this->environment();
        for (const char *name : {"runtime", "config"}) {
            const QString dir = home + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(dir);
            (void)::chown(QFile::encodeName(dir).constData(), uid, uid);
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        (void)::chown(QFile::encodeName(home).constData(), uid, uid);
        openToOthers(m_sandbox.systemDir());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("HOME"), home);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                   QStringLiteral("--clear-groups"), TestProcess::buildPath("manager/ryxmanager")}
                           + arguments);
        process->waitForStarted(5000);
        return process;
    }

    QString runtime() const { return m_runtime.path(); }

    // Both channels refuse and drop, as a stopped service does.
    void stopService()
    {
        m_service.stop(FakeService::Channel::Notification);
        m_service.stop(FakeService::Channel::Request);
    }

    static FakeService::Script greeting()
    {
        FakeService::Script script;
        script.greet = true;
        return script;
    }

private:
    // Every folder from the root down to dir, and all below it, may be
    // entered and read by others.
    static void openToOthers(const QString &dir)
    {
        const auto open = [](const QString &path) {
            QFile::setPermissions(path, QFile::permissions(path) | QFile::ReadOther | QFile::ExeOther);
        };
        for (QDir step(dir); !step.isRoot(); step.cdUp())
            open(step.absolutePath());
        QDirIterator below(dir, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (below.hasNext())
            open(below.next());
    }

    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_runtime;
    FakeService m_service;
    QString m_error;
};

// What an X tool says on a display (empty: the test's own).
QString xTool(const QString &program, const QStringList &arguments, const QString &display = QString())
{
    QProcess tool;
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        tool.setProcessEnvironment(environment);
    }
    tool.start(program, arguments);
    tool.waitForFinished(5000);
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

// The manager's windows that are mapped, by xdotool.
QStringList visibleWindowIds(const QString &display = QString())
{
    return xTool(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                  QStringLiteral("KVX RYX Manager")},
                 display)
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int visibleWindows(const QString &display = QString())
{
    return int(visibleWindowIds(display).size());
}

bool waitForVisible(int count, int ms = StartMs, const QString &display = QString())
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (visibleWindows(display) == count)
            return true;
        QTest::qWait(200);
    }
    return false;
}

// An X server without a tray host, stopped with the object.
class BareDisplay
{
public:
    BareDisplay()
    {
        // -displayfd 1: the server picks a free number and says it on stdout.
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                                QStringLiteral("tcp")});
        QElapsedTimer timer;
        timer.start();
        while (!m_server.canReadLine() && timer.elapsed() < 30000 && m_server.state() != QProcess::NotRunning)
            m_server.waitForReadyRead(200);
        const QString number = QString::fromLocal8Bit(m_server.readLine()).trimmed();
        if (!number.isEmpty())
            m_display = QLatin1Char(':') + number;
    }
    ~BareDisplay()
    {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }
    BareDisplay(const BareDisplay &) = delete;
    BareDisplay &operator=(const BareDisplay &) = delete;

    QString display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

// The manager's tray icon as the tray host embedded it: its small mapped
// window; empty while there is none.
QString trayIconId()
{
    const QStringList ids = xTool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--classname"),
                                                            QStringLiteral("ryxmanager")})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &id : ids) {
        const QString info = xTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        const QRegularExpression size(QStringLiteral("Width: (\\d+)\\s+Height: (\\d+)"));
        const QRegularExpressionMatch match = size.match(info);
        if (match.hasMatch() && match.captured(1).toInt() <= 32 && match.captured(2).toInt() <= 32
            && info.contains(QLatin1String("IsViewable")))
            return id;
    }
    return QString();
}

// Apart from the one before it by more than a double-click's interval: a
// double click is no Trigger.
void clickWindow(const QString &id, int button)
{
    QTest::qWait(1000);
    (void)xTool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                                            QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"),
                                            QString::number(button)});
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
    void hiddenStartWithoutTray();
    void twoUsersEachRunOne();
    void userScopeIniFolder();
    void trayIconToggles();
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
    // Asked again while a loaded machine still maps the window.
    QString title;
    (void)QTest::qWaitFor(
        [&title] {
            title = xTool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                      QStringLiteral("--name"), QStringLiteral("KVX RYX Manager"),
                                                      QStringLiteral("getwindowname")})
                        .trimmed();
            return !title.isEmpty();
        },
        5000);
    QCOMPARE(title, QStringLiteral("Administrator: KVX RYX Manager 4.0.7"));
    endManager(*manager);
}

void Tst_managerprocess::hiddenStartWithoutTray()
{
    BareDisplay bare;
    QVERIFY2(!bare.display().isEmpty(), "Xvfb did not start");
    ManagerRig rig;
    QProcessEnvironment environment = rig.environment();
    environment.insert(QStringLiteral("DISPLAY"), bare.display());
    std::unique_ptr<QProcess> manager = rig.start({QStringLiteral("/i")}, environment);
    // Hidden it could not be reached: it is mapped and minimised.
    QVERIFY(waitForVisible(1, StartMs, bare.display()));
    const QString id = visibleWindowIds(bare.display()).value(0);
    const QString state = xTool(QStringLiteral("xprop"),
                                {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_STATE")}, bare.display());
    QVERIFY2(state.contains(QLatin1String("_NET_WM_STATE_HIDDEN")), qPrintable(state));
    QCOMPARE(manager->state(), QProcess::Running);
    endManager(*manager);
}

void Tst_managerprocess::twoUsersEachRunOne()
{
    if (::geteuid() != 0)
        QSKIP("needs root to start as another user");
    ManagerRig rig;
    QTemporaryDir home;
    std::unique_ptr<QProcess> root = rig.start();
    QVERIFY(waitForVisible(1));
    std::unique_ptr<QProcess> other = rig.startAs(65534, home.path());
    // Neither instance answers the other: the second user's start stays.
    QVERIFY2(waitForVisible(2), qPrintable(QString::fromLocal8Bit(other->readAll())));
    QCOMPARE(root->state(), QProcess::Running);
    QCOMPARE(other->state(), QProcess::Running);
    endManager(*other);
    endManager(*root);
}

// userScopeIniPath of the system file moves an ordinary user's INI files:
// his selection list is read from there (a server found only in that file
// has its row), and stored there at the end, which the service's absence
// brings about; the default place stays empty.
void Tst_managerprocess::userScopeIniFolder()
{
    if (::geteuid() != 0)
        QSKIP("needs root to start as another user");
    const uid_t nobody = 65534;
    ManagerRig rig;
    QTemporaryDir home;
    const QString moved = home.path() + QStringLiteral("/inis");
    const QString company = moved + QStringLiteral("/KVX Systems GmbH");
    const QString movedFile = company + QStringLiteral("/KVX RYX Manager.ini");
    QVERIFY(QDir().mkpath(company));
    {
        QSettings seed(movedFile, QSettings::IniFormat);
        seed.setValue(QStringLiteral("slots/127.0.0.253/port"), 1);
        seed.sync();
        QCOMPARE(seed.status(), QSettings::NoError);
    }
    for (const QString &path : {moved, company, movedFile})
        QVERIFY(::chown(QFile::encodeName(path).constData(), nobody, nobody) == 0);
    {
        QSettings system(QSettings::SystemScope, QStringLiteral("KVX Systems GmbH"), QStringLiteral("KVX RYX Manager"));
        system.beginGroup(QStringLiteral("options"));
        system.setValue(QStringLiteral("userScopeIniPath"), moved);
        system.setValue(QStringLiteral("globalSelectionList"), false);
        // The list is stored when the program ends, not at each refresh.
        system.setValue(QStringLiteral("saveOnRefresh"), false);
        system.endGroup();
        system.sync();
    }

    std::unique_ptr<QProcess> manager = rig.startAs(nobody, home.path());
    // One window: with the list read no first-start question opens beside it.
    QVERIFY2(waitForVisible(1), qPrintable(QString::fromLocal8Bit(manager->readAll())));
    rig.stopService();
    // The wait after the drop, then the closing box's countdown.
    QVERIFY2(manager->waitForFinished(45000), "the manager did not close itself without its service");
    QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
    QCOMPARE(manager->exitCode(), 0);

    QSettings stored(movedFile, QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("slots/127.0.0.253/port")).toInt(), 1);
    // Only a row loaded from this file writes the rest of its entry here.
    QVERIFY2(stored.contains(QStringLiteral("slots/127.0.0.253/sslPort")), qPrintable(stored.allKeys().join(' ')));
    QVERIFY(!QFile::exists(home.path() + QStringLiteral("/config/KVX Systems GmbH/KVX RYX Manager.ini")));
}

// A click on the tray icon hides the window and the next shows it; Quit from
// the tray menu while the window is hidden ends the program with its window
// state stored.
void Tst_managerprocess::trayIconToggles()
{
    ManagerRig rig;
    std::unique_ptr<QProcess> manager = rig.start();
    QVERIFY(waitForVisible(1));
    QString icon;
    QVERIFY(QTest::qWaitFor([&icon] { return !(icon = trayIconId()).isEmpty(); }, StartMs));
    clickWindow(icon, 1);
    QVERIFY(waitForVisible(0, 5000));
    clickWindow(icon, 1);
    QVERIFY(waitForVisible(1, 5000));
    clickWindow(icon, 1);
    QVERIFY(waitForVisible(0, 5000));

    // The menu takes the keyboard: its last entry is Quit.
    clickWindow(icon, 3);
    QTest::qWait(1000);
    // For the reviewer: the screen with the tray menu open.
    (void)xTool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                           QCoreApplication::applicationDirPath() + QStringLiteral("/traymenu.png")});
    (void)xTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
    QVERIFY2(manager->waitForFinished(10000), qPrintable(QString::fromLocal8Bit(manager->readAll())));
    QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
    QCOMPARE(manager->exitCode(), 0);
    QSettings user(QSettings::UserScope, QStringLiteral("KVX Systems GmbH"), QStringLiteral("KVX RYX Manager"));
    QVERIFY(user.contains(QStringLiteral("gui/mwSize")));
    QVERIFY(user.contains(QStringLiteral("gui/devListHeaderState")));
}

QTEST_GUILESS_MAIN(Tst_managerprocess)
#include "tst_managerprocess.moc"
