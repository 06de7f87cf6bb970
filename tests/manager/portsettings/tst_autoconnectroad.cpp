// Port automation end to end: Auto-Connect for port 2, its Auto-Connect key
// and an Auto-Disconnect of one minute, set through the main window's
// dialogs against the real ryxservice -e, the driver stand-in and a
// ryxdevserver whose port 2 wants that key. The restarted service plugs the
// device in on its own with the key and arms no Auto-Disconnect for it; an
// activation on request is plugged out a minute later. As root
// in a child with a private network, where the programs keep their usual
// ports.

#include "portsettingsrig.h"

#include <tests/manager/ports/portsrig.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/liverun.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testprocess.h>

#include <manager/src/cservercache.h>
#include <manager/src/managerseams.h>

#include <core/local/cryxservicemanager.h>
#include <core/util/settingskeys.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSpinBox>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr quint16 RequestPort = 9301; // the default: the network is the child's own
constexpr int StepTimeoutMs = 20000;
constexpr int CommandTimeoutMs = 30000;
constexpr int KeyedPort = 2;
constexpr int PopupSeconds = 10;
constexpr char PortKey[] = "s3cret";
// The server lists port 2's device only to a session that gives its key.
constexpr char Table[] = R"({"ports": [{"port": 2, "key": "s3cret"}], "devices": [{"kind": "echo", "port": 2}]})";

// The window after its wait for the service.
bool waitForWindow(const CVUsbManager &window)
{
    return QTest::qWaitFor([&window] { return window.initialSettingsLoads() > 0 && !QApplication::activeModalWidget(); },
                           StepTimeoutMs);
}

void selectPort(CVUsbManager &window, const QHostAddress &server, int number)
{
    window.m_devSrvWidget->clearSelection();
    if (CUsbHubItem *port = window.m_devSrvWidget->findHubItem(server, number))
        port->setSelected(true);
}

void runInChild()
{
    ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine, 200000);
}

} // namespace

class Tst_autoconnectroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pluggedInAndOutOnItsOwn();
};

void Tst_autoconnectroad::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

// One minute is shorter than the warning phase and the minute before it,
// so the service gives no warning (no notification 2) and plugs the device
// out at the deadline.
void Tst_autoconnectroad::pluggedInAndOutOnItsOwn()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ManagerSeams::setAdministrator(true);
    ProgramRig road(ProgramRig::Settings::Sandbox);
    QFile table(road.path("table.json"));
    QVERIFY(road.isValid() && table.open(QIODevice::WriteOnly) && table.write(Table) > 0);
    table.close();
    // The service that takes the settings makes no pass meanwhile.
    QSettings serviceFile(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::serviceApplication));
    serviceFile.setValue(QLatin1String(SettingsKeys::reconnectInterval), 600000);
    serviceFile.sync();
    QString error;
    QVERIFY2(road.startServer({QStringLiteral("--table"), table.fileName()}, &error), qPrintable(error));
    QVERIFY2(road.startVhci(&error), qPrintable(error));
    QVERIFY2(road.startService(RequestPort, &error), qPrintable(error));
    setSystemOption(QStringLiteral("disconnectPopupTimeout"), PopupSeconds);
    QSettings user;
    user.setValue(QStringLiteral("options/waitForDescrTimeout"), 3000);
    user.sync();
    const QHostAddress local(QHostAddress::LocalHost);

    auto firstStart = std::make_unique<FirstStartAnswer>();
    auto window = std::make_unique<CVUsbManager>();
    QVERIFY2(waitForWindow(*window), "the service wait did not end");
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), local, road.serverPort());
    QSignalSpy probed(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(probed.wait(StepTimeoutMs));
    CServerCache cache;
    CUsbDevSrvItem *row = window->m_devSrvWidget->addDeviceServer(server, true);
    QVERIFY(row);
    QCOMPARE(window->m_devSrvWidget->addMyDeviceServer(cache.updateFromServer(server, QString())), row);
    window->m_devSrvWidget->expandAll();
    QVERIFY(window->m_devSrvWidget->findHubItem(local, KeyedPort));
    ServiceHost::step(QStringLiteral("programs started, the window lists port %1 of 127.0.0.1").arg(KeyedPort));

    QStringList dialogs;
    const auto run = [&](const std::function<void(QDialog *)> &fill, void (CVUsbManager::*slot)()) {
        selectPort(*window, local, KeyedPort);
        onNextModal([&](QDialog *dialog) {
            dialogs.append(dialog->objectName());
            fill(dialog);
            dialog->accept();
        });
        (window.get()->*slot)();
    };
    run([](QDialog *dialog) { dialog->findChild<QCheckBox *>(QStringLiteral("portAutoConCB"))->setChecked(true); },
        &CVUsbManager::onPortAutoConTriggered);
    run([](QDialog *dialog) { dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QLatin1String(PortKey)); },
        &CVUsbManager::setSystemPortKey);
    run(
        [](QDialog *dialog) {
            dialog->findChild<QCheckBox *>(QStringLiteral("portCB"))->setChecked(true);
            dialog->findChild<QSpinBox *>(QStringLiteral("timeoutSB"))->setValue(1);
        },
        &CVUsbManager::onPortAutoDisconTriggered);
    QCOMPARE(dialogs, (QStringList{QStringLiteral("PortAutoConDlg"), QStringLiteral("SetPortKeyDlg"),
                                   QStringLiteral("PortAutoDisconDlg")}));
    // The service's file: what the reconnection and the schedule read.
    const QString group = QStringLiteral("slots/127.0.0.1/");
    QSettings file = systemFile();
    QCOMPARE(file.value(group + QStringLiteral("autoConnect")).toUInt(), 1u << (KeyedPort - 1));
    QCOMPARE(file.value(group + QStringLiteral("autoDisconnectTimeout2")).toInt(), 1);
    QVERIFY(file.value(group + QStringLiteral("autoDisconnect")).toUInt() & (1u << (KeyedPort - 1)));
    const QString storedKey = file.value(group + QStringLiteral("usbPortKey2")).toString();
    // The stored-secret form, never the key itself.
    QVERIFY(!storedKey.isEmpty() && storedKey != QLatin1String(PortKey));
    ServiceHost::step(QStringLiteral("stored: autoConnect=%1, autoDisconnect=%2, autoDisconnectTimeout2=%3, a key")
                          .arg(file.value(group + QStringLiteral("autoConnect")).toString(),
                               file.value(group + QStringLiteral("autoDisconnect")).toString(),
                               file.value(group + QStringLiteral("autoDisconnectTimeout2")).toString()));
    // The window goes within the second after the last edit, before its
    // refresh timer fires: the timer goes with it.
    // The window goes before the restart: the device is the service's alone.
    window->m_devSrvWidget->clear();
    window.reset();
    firstStart.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    road.service().terminate();
    QVERIFY(road.service().waitForFinished(ProgramRig::StopTimeoutMs));
    QCOMPARE(LiveRun::activatedStandInDevice(road, CommandTimeoutMs), 0);
    // Still no second pass: only the one at the start plugs in.
    QVERIFY2(road.startService(RequestPort, &error), qPrintable(error));
    CRyxServiceManager notifications;
    QSignalSpy hello(&notifications, &CRyxServiceManager::hello);
    int warnings = 0;
    QObject::connect(&notifications, &CRyxServiceManager::devTimeOut, &notifications, [&warnings](DEVICE_INFO *info) {
        if (info && info->portNumber == uint32_t(KeyedPort))
            ++warnings;
    });
    QVERIFY(notifications.connectToService());
    QVERIFY(hello.wait(10000));
    int device = 0;
    QVERIFY(QTest::qWaitFor([&] { return (device = LiveRun::activatedStandInDevice(road, CommandTimeoutMs)) > 0; },
                            25000));
    ServiceHost::step(QStringLiteral("restarted service plugged port %1 in on its own with its key: stand-in device %2")
                          .arg(KeyedPort)
                          .arg(device));
    // Auto-Connect would bring back at once what the schedule took out: a
    // reconnected device gets no deadline.
    QTest::qWait(3000);
    QVERIFY(!systemFile().contains(group + QStringLiteral("autoDisconnectAt2")));
    QCOMPARE(LiveRun::activatedStandInDevice(road, CommandTimeoutMs), device);

    // Released and activated on request, the port's minute counts.
    const auto ryxm = [&road](const QString &command) {
        return LiveRun::run({TestProcess::buildPath("cli/ryxm"), QStringLiteral("-c"), command}, road.environment(),
                            CommandTimeoutMs);
    };
    TestProcess::Run command = ryxm(QStringLiteral("deactivate 127.0.0.1 %1").arg(KeyedPort));
    QVERIFY2(command.exitCode == 0, qPrintable(command.output + command.errors));
    QVERIFY(QTest::qWaitFor([&] { return LiveRun::activatedStandInDevice(road, CommandTimeoutMs) == 0; },
                            StepTimeoutMs));
    command = ryxm(QStringLiteral("activate 127.0.0.1 %1").arg(KeyedPort));
    QVERIFY2(command.exitCode == 0, qPrintable(command.output + command.errors));
    QElapsedTimer sinceActivation;
    sinceActivation.start();
    QVERIFY(QTest::qWaitFor([&] { return (device = LiveRun::activatedStandInDevice(road, CommandTimeoutMs)) > 0; },
                            StepTimeoutMs));
    QVERIFY(systemFile().contains(group + QStringLiteral("autoDisconnectAt2")));
    ServiceHost::step(QStringLiteral("activated on request: stand-in device %1, a deadline stored").arg(device));

    QVERIFY(QTest::qWaitFor([&] { return LiveRun::activatedStandInDevice(road, CommandTimeoutMs) == 0; }, 90000));
    const qint64 outAt = sinceActivation.elapsed();
    ServiceHost::step(QStringLiteral("plugged out at the stand-in %1 s after the activation; %2 warnings")
                          .arg(outAt / 1000)
                          .arg(warnings));
    QVERIFY2(outAt > 50000 && outAt < 75000, qPrintable(QString::number(outAt)));
    // One minute is shorter than the warning and the minute before it.
    QCOMPARE(warnings, 0);
    ManagerSeams::setAdministrator(std::nullopt);
}

QTEST_MAIN(Tst_autoconnectroad)
#include "tst_autoconnectroad.moc"
