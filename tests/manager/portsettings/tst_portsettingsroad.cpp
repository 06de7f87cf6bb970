// The port-setting slots of the main window against the real programs:
// ryxservice -e on the driver stand-in and ryxdevserver. A member of
// "ryxusers" who is not root gets a change on disk through the service and
// sees it when the dialog opens again; an ordinary user whom the window lets
// try is refused by the service, warned, and sees the old value. Each runs
// in a child of its own (as root) with a private network, where the
// programs keep their usual ports.

#include "portsettingsrig.h"

#include <tests/manager/ports/portsrig.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testprocess.h>

#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portautocondlg.h>

#include <core/util/settingskeys.h>

#include "ui_portautocondlg.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>

#include <pwd.h>
#include <unistd.h>

namespace {

constexpr char AdminGroup[] = "ryxusers";
constexpr char TestUser[] = "ryxportsetuser";
// Set in the environment of the window half of refusedWrites: "member" or
// "ordinary".
constexpr char HalfMarker[] = "RYX_PORTSETTINGS_HALF";
constexpr quint16 RequestPort = 9301; // the default: the network is the child's own
constexpr int StepTimeoutMs = 20000;
const QString ListedServer = QStringLiteral("192.0.2.10");
constexpr int KeyedPort = 2;
bool isWindowHalf()
{
    return qEnvironmentVariableIsSet(HalfMarker);
}

QString managerFile(const QString &systemFolder)
{
    return systemFolder
        + QStringLiteral("/%1/%2.conf")
              .arg(QLatin1String(SettingsKeys::organization), QLatin1String(SettingsKeys::managerApplication));
}

// The window after its wait for the service.
bool waitForWindow(const CVUsbManager &window)
{
    return QTest::qWaitFor([&window] { return window.initialSettingsLoads() > 0 && !QApplication::activeModalWidget(); },
                           StepTimeoutMs);
}

// What the port Auto-Connect dialog shows for the selected port, closed
// with Cancel.
bool autoConnectShown(CVUsbManager &window)
{
    bool ticked = false;
    bool opened = false;
    onNextModal([&](QDialog *dialog) {
        if (auto *port = qobject_cast<PortAutoConDlg *>(dialog)) {
            opened = true;
            ticked = port->ui()->portAutoConCB->isChecked();
        }
        dialog->reject();
    });
    window.onPortAutoConTriggered();
    if (!opened)
        qWarning("the port Auto-Connect dialog did not open");
    return ticked;
}

void selectPort(CVUsbManager &window, const QHostAddress &server, int number)
{
    window.m_devSrvWidget->clearSelection();
    if (CUsbHubItem *port = window.m_devSrvWidget->findHubItem(server, number))
        port->setSelected(true);
}

void runInChild(std::initializer_list<const char *> tools, int timeoutMs)
{
    ServiceHost::runChild("needs root: namespaces and users of its own", tools, ServiceHost::isRoadLine, timeoutMs);
}

} // namespace

class Tst_portsettingsroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void refusedWrites_data();
    void refusedWrites();
    void windowHalf();
};

void Tst_portsettingsroad::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    if (isWindowHalf()) {
        // The files that the service of the parent writes, no sandbox.
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::SystemScope, qEnvironmentVariable("XDG_CONFIG_DIRS"));
            QSettings::setPath(format, QSettings::UserScope, qEnvironmentVariable("XDG_CONFIG_HOME"));
        }
    }
    setUpDeviceList();
}

void Tst_portsettingsroad::refusedWrites_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("stored");
    QTest::newRow("member of ryxusers: on disk through the service") << "member" << true;
    QTest::newRow("ordinary user: the service refuses") << "ordinary" << false;
}

// Port 2's Auto-Connect ticked in the window by a user who is not root,
// with the system settings folder closed to him: only the service can
// write the file.
void Tst_portsettingsroad::refusedWrites()
{
    if (isWindowHalf())
        QSKIP("the window half runs windowHalf only");
    RYX_RUN_AS_SERVICE_HOST(runInChild({"ip", "setpriv", "useradd", "groupadd", "cp", "mount"}, 120000));
    QFETCH(QString, user);
    QFETCH(bool, stored);

    QTemporaryDir etc;
    QString error;
    QVERIFY2(TestProcess::privateEtc(etc, &error), qPrintable(error));
    uid_t uid = 0;
    gid_t gid = 0;
    QVERIFY2(TestProcess::addUserWithGroup(etc, TestUser, AdminGroup, user == QLatin1String("member"), uid, gid, &error),
             qPrintable(error));

    ProgramRig rig(ProgramRig::Settings::Folder);
    QVERIFY(rig.isValid());
    QVERIFY(rig.openToUser(uid, gid, QLatin1String(SettingsKeys::organization)));
    const QString system = rig.path("system");
    const QString userFolder = rig.path("user");
    {
        QSettings file(managerFile(system), QSettings::IniFormat);
        file.setValue(QStringLiteral("slots/%1/numberOfPorts").arg(ListedServer), 4);
    }
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(RequestPort, &error), qPrintable(error));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), system);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), userFolder);
    environment.insert(QStringLiteral("HOME"), userFolder);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QLatin1String(HalfMarker), user);
    QStringList command{TestProcess::toolPath(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(gid)};
    command << (user == QLatin1String("member") ? QStringLiteral("--init-groups") : QStringLiteral("--clear-groups"));
    command << QStringLiteral("--") << QCoreApplication::applicationFilePath() << QStringLiteral("windowHalf");
    const TestProcess::Run half = TestProcess::run(command, environment, 90000);
    QVERIFY2(half.exitCode == 0, qPrintable(half.output + half.errors));
    ServiceHost::step(QStringLiteral("the window, as %1 user %2: %3")
                          .arg(user)
                          .arg(uid)
                          .arg(half.output.split(QLatin1Char('\n')).filter(QStringLiteral("window:")).join(QLatin1Char(' '))));

    QSettings file(managerFile(system), QSettings::IniFormat);
    const QVariant mask = file.value(QStringLiteral("slots/%1/autoConnect").arg(ListedServer));
    ServiceHost::step(QStringLiteral("on disk: autoConnect=%1").arg(mask.toString()));
    if (stored)
        QCOMPARE(mask.toUInt(), 1u << (KeyedPort - 1));
    else
        QVERIFY2(!mask.isValid(), qPrintable(mask.toString()));
    rig.service().terminate();
    QVERIFY(rig.service().waitForFinished(ProgramRig::StopTimeoutMs));
    (void)TestProcess::runCommand({QStringLiteral("userdel"), QStringLiteral("-f"), QLatin1String(TestUser)});
    (void)TestProcess::runCommand({QStringLiteral("groupdel"), QLatin1String(AdminGroup)});
}

// The window's side of refusedWrites, started by it as the user under test.
void Tst_portsettingsroad::windowHalf()
{
    if (!isWindowHalf())
        QSKIP("runs only as the window half of refusedWrites");
    const bool member = qgetenv(HalfMarker) == "member";
    QVERIFY(::geteuid() != 0);
    QVERIFY(!QFileInfo(QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                                 QCoreApplication::applicationName())
                           .fileName())
                 .isWritable());
    // The ordinary user gets the menu entry from the seam: the service's
    // check is what this half shows.
    if (!member)
        ManagerSeams::setAdministrator(true);

    FirstStartAnswer firstStart;
    CVUsbManager window;
    QVERIFY2(waitForWindow(window), "the service wait did not end");
    MyDeviceServer entry;
    entry.address = QHostAddress(ListedServer);
    entry.port = 9200;
    entry.info.product = QStringLiteral("KVX RYX Hub 4");
    entry.info.numberOfPorts = 4;
    for (int port = 1; port <= 4; ++port)
        entry.addOrUpdatePort(0, 0, port, false);
    QVERIFY(window.m_devSrvWidget->addMyDeviceServer(&entry));
    window.m_devSrvWidget->expandAll();
    selectPort(window, entry.address, KeyedPort);
    QVERIFY(!autoConnectShown(window));

    BoxDriver boxes;
    bool opened = false;
    onNextModal([&](QDialog *dialog) {
        auto *port = qobject_cast<PortAutoConDlg *>(dialog);
        opened = port != nullptr;
        if (port)
            port->ui()->portAutoConCB->setChecked(true);
        dialog->accept();
    });
    window.onPortAutoConTriggered();
    QVERIFY(opened);
    QTest::qWait(100);
    const QString warning = QStringLiteral("The change could not be saved for all users. The RYX service is not "
                                           "reachable or refused the change.");
    if (member) {
        QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.value(0).text));
    } else {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QCoreApplication::applicationName());
        QCOMPARE(boxes.seen.first().text, warning);
    }
    // Opened again, the dialog shows what is stored.
    const bool shown = autoConnectShown(window);
    QCOMPARE(shown, member);
    std::printf("window: warned %d, shown again %s\n", int(boxes.seen.size()), shown ? "ticked" : "unticked");
    std::fflush(stdout);
    window.m_devSrvWidget->clear();
}

QTEST_MAIN(Tst_portsettingsroad)
#include "tst_portsettingsroad.moc"
