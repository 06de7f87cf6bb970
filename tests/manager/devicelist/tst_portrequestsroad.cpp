// The port-key notice on one host: ryxm activates a port through the real
// service, the simulated device server says that the port key expires, the
// service stores the expiry and notifies, and the widget counts down and
// asks for the box.

#include "devicerig.h"
#include "scriptedprompter.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <core/local/cryxservicemanager.h>
#include <core/records/addressutils.h>
#include <core/records/varadevicestate.h>
#include <core/util/settingskeys.h>

#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>

#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr quint16 RequestPort = 9301; // the network is the child's own
constexpr int Port = 4;
constexpr int WaitMs = 15000;

} // namespace

class Tst_portrequestsroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void portKeyExpiry();
};

void Tst_portrequestsroad::portKeyExpiry()
{
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine));

    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    ProgramRig rig(ProgramRig::Settings::Sandbox);
    QString error;
    SimServerConfig config;
    config.plainPort = 9200;
    SimDeviceServer sim;
    QVERIFY2(sim.start(config, &error), qPrintable(error));
    sim.setTable(SimDeviceTable::builtIn());
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(RequestPort, &error), qPrintable(error));
    const TestProcess::Run activate = TestProcess::run(
        {TestProcess::buildPath("cli/ryxm"), QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 %1").arg(Port)},
        rig.environment(), WaitMs);
    QVERIFY2(activate.exitCode == 0, qPrintable(activate.output));
    ServiceHost::step(QStringLiteral("ryxm activated port %1").arg(Port));

    setUpDeviceList();
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress(QHostAddress::LocalHost), 9200);
    QSignalSpy described(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(described.wait(WaitMs));
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    widget.addColumn(QStringLiteral("Connection timeout"));
    widget.setColumnHidden(2, true);
    ScriptedPrompter prompter;
    widget.setPrompter(&prompter);
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    QVERIFY(row && row->hubItem(Port) && !row->hubItem(Port)->deviceItems().isEmpty());
    CUsbDeviceItem *device = row->hubItem(Port)->deviceItems().first();
    // The state cycle's part: the service's own answer.
    device->setCachedState(device->queryState(false));
    QCOMPARE(device->cachedState(), int(VaraStateActivated));

    CRyxServiceManager notifications;
    QSignalSpy greeted(&notifications, &CRyxServiceManager::hello);
    QObject::connect(&notifications, &CRyxServiceManager::ownerOustedReceived, &widget,
                     &CUsbDevSrvWidget::onOwnerOustedReceived);
    QVERIFY(notifications.connectToService());
    QVERIFY(greeted.wait(WaitMs));

    varaOusted ousted;
    ousted.addr = device->usbAddress();
    ousted.busno = Port;
    ousted.flags = -128;
    ousted.expirySeconds = 900;
    const qint64 sent = QDateTime::currentSecsSinceEpoch();
    QVERIFY(sim.sendOwnerOustedEx(SimDeviceServer::AllConnections, ousted));
    QVERIFY(QTest::qWaitFor([&] { return !prompter.calls.isEmpty(); }, WaitMs));

    const QString key = QStringLiteral("slots/%1/usbPortKeyExpiresAt%2").arg(serverGroupName(row->address())).arg(Port);
    const qint64 stored = QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                                    QCoreApplication::applicationName())
                              .value(key)
                              .toLongLong();
    QVERIFY2(stored >= sent + 899 && stored <= QDateTime::currentSecsSinceEpoch() + 900, qPrintable(key));
    ServiceHost::step(QStringLiteral("the service stored %1 and sent notification 9").arg(key));
    CUsbHubItem *port = row->hubItem(Port);
    QCOMPARE(port->text(2), QStringLiteral("15m"));
    QVERIFY(port->countdownTimer()->isActive());
    QVERIFY(!widget.isColumnHidden(2));
    QCOMPARE(prompter.prompts(), QStringList{QStringLiteral("showPortKeyTimeout")});
    QCOMPARE(prompter.calls.first().texts, (QStringList{port->text(0), row->text(0)}));
    ServiceHost::step(QStringLiteral("the widget counts down %1 and asked for the port-key box").arg(port->text(2)));
}

QTEST_MAIN(Tst_portrequestsroad)
#include "tst_portrequestsroad.moc"
