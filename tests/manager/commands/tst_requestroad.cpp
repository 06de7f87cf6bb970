// A port request from the main window between two hosts' services. Each
// host is a network namespace with its own ryxvhci and ryxservice, joined
// by a veth pair; the simulated device server runs on B, whose service
// holds the port. The window on A requests it; a plain client of B's
// service stands for B's manager, lets the port go and says yes, or keeps
// it and says no. A then shows the accepted prompt and activates the port
// (its stand-in lists the device), or shows the refusal and leaves it.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/manager/ports/portsrig.h> // BoxDriver

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/managerseams.h>
#include <manager/src/ownername.h>

#include <core/local/localcodes.h>
#include <core/records/addressutils.h>
#include <core/records/varaaddress.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <tests/support/firststartanswer.h>
#include <tests/support/liverun.h>
#include <tests/support/networkscope.h>
#include <tests/support/requesthosts.h>
#include <tests/support/servicehost.h>
#include <tests/support/testsettings.h>

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int Port = 4;
constexpr int WaitMs = 20000;
// Processes of two hosts; more under the sanitizers.
constexpr int ChildTimeoutMs = 180000;

const QHostAddress HostA = RequestHosts::hostA();
const QHostAddress HostB = RequestHosts::hostB();
const QString UserB = QStringLiteral("olga@hostb");

} // namespace

class Tst_requestroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void betweenHosts_data();
    void betweenHosts();
};

void Tst_requestroad::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
    ManagerSeams::setSystemTrayAvailable(false);
}

void Tst_requestroad::betweenHosts_data()
{
    QTest::addColumn<int>("answer");     // B's command: 14 or 15
    QTest::addColumn<QString>("notice"); // the start of the text of A's one box
    QTest::addColumn<bool>("activated"); // A's stand-in lists the device afterwards

    QTest::newRow("B lets the port go")
        << int(RyxLocal::CmdRequestDeviceYes)
        << QStringLiteral("The user '%1' has accepted your request.").arg(UserB) << true;
    QTest::newRow("B keeps the port")
        << int(RyxLocal::CmdRequestDeviceNo)
        << QStringLiteral("The user '%1' has denied your request.").arg(UserB) << false;
}

void Tst_requestroad::betweenHosts()
{
    QFETCH(int, answer);
    QFETCH(QString, notice);
    QFETCH(bool, activated);
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces of its own", {"ip", "nsenter", "unshare"},
                                                  ServiceHost::isRoadLine, ChildTimeoutMs));

    TestSettingsSandbox sandbox;
    QString error;
    RequestHosts hosts;
    QVERIFY2(hosts.start(sandbox, QVariantMap(), &error), qPrintable(error));
    const OtherNetwork &other = hosts.other;
    NotificationRecorder &managerB = hosts.managerB;
    ServiceHost::step(QStringLiteral("hosts A and B run ryxservice and ryxvhci; the device server listens on %1:%2")
                          .arg(HostB.toString())
                          .arg(hosts.sim.plainPort()));

    // The window as a user starts it on A, after its service wait, with the
    // server probed into its tree.
    ManagerSeams::setAdministrator(true);
    FirstStartAnswer firstStart;
    auto window = std::make_unique<CVUsbManager>();
    const auto closeWindow = qScopeGuard([&window] {
        window->m_devSrvWidget->clear();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ManagerSeams::setAdministrator(std::nullopt);
    });
    window->show();
    QVERIFY(QTest::qWaitFor([&] { return window->initialSettingsLoads() > 0 && !QApplication::activeModalWidget(); },
                            WaitMs));
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), HostB, hosts.sim.plainPort());
    QSignalSpy probed(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(probed.wait(WaitMs));
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    QVERIFY(tree->addDeviceServer(server, true));
    tree->expandAll();
    // Rows are found again by key after every wait.
    const auto port = [tree] { return tree->findHubItem(HostB, Port); };
    QVERIFY(port() && !port()->deviceItems().isEmpty());
    const DEVICE_INFO record = port()->deviceItems().first()->deviceInfo();

    DEVICE_INFO held = record;
    held.ownerName = UserB;
    {
        NetworkScope inB(&other);
        QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdPlugin, held), ResultSuccess);
    }
    ServiceHost::step(QStringLiteral("B activated port %1 under %2").arg(Port).arg(UserB));
    // A user's refresh shows the port held by B.
    window->refresh(port()->serverItem(), false);
    QTRY_VERIFY_WITH_TIMEOUT(port() && port()->hasOccupiedDevice(), WaitMs);
    QCOMPARE(port()->ownerName(), UserB);

    BoxDriver boxes;
    QString picture;
    boxes.whileOpen = [&picture, answer] {
        picture = QCoreApplication::applicationDirPath() + QStringLiteral("/requestanswer%1.png").arg(answer);
        if (!QApplication::activeModalWidget()->grab().save(picture))
            picture.clear();
    };
    tree->clearSelection();
    tree->setCurrentItem(port());
    window->slotMenuAboutToShow();
    QVERIFY(window->m_requestAction->isEnabled());
    window->m_requestAction->trigger();

    QVERIFY2(QTest::qWaitFor([&] { return managerB.count() > 0; }, WaitMs),
             qPrintable(boxes.seen.value(0).text));
    QCOMPARE(managerB.types(), QList<int>{RyxLocal::NotifyDevRequest});
    const REQUEST_DEVICE_INFO asked = managerB.request(0);
    QCOMPARE(asked.device.ownerName, UserB);
    QCOMPARE(asked.device.portNumber, uint32_t(Port));
    QCOMPARE(asked.requesterName, ownerNameText(OwnerNameCapacity));
    QVERIFY2(isSameVaraAddress(asked.requesterHost, toVaraAddress(HostA, 0)),
             qPrintable(varaAddressText(asked.requesterHost)));
    ServiceHost::step(QStringLiteral("the window's request reached B: %1 at %2 asks for port %3")
                          .arg(asked.requesterName, varaAddressText(asked.requesterHost))
                          .arg(Port));
    {
        NetworkScope inB(&other);
        // B's user lets the port go before saying yes.
        if (answer == RyxLocal::CmdRequestDeviceYes)
            QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdDeactivate, held), ResultSuccess);
        QCOMPARE(RequestHosts::requestCommand(quint16(answer), asked), ResultSuccess);
    }

    QTRY_VERIFY_WITH_TIMEOUT(!boxes.seen.isEmpty(), WaitMs);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Port Request"));
    QVERIFY2(boxes.seen.first().text.startsWith(notice), qPrintable(boxes.seen.first().text));
    ServiceHost::step(QStringLiteral("B answered %1; A showed \"%2\" (%3)")
                          .arg(answer)
                          .arg(boxes.seen.first().text.section(QLatin1Char('\n'), 0, 0), picture));
    if (!activated) {
        // Long enough for an activation that should not come.
        QTest::qWait(2000);
        QCOMPARE(LiveRun::activatedStandInDevice(hosts.a, WaitMs), 0);
        QVERIFY(port() && port()->hasOccupiedDevice());
        QCOMPARE(boxes.seen.size(), 1);
        ServiceHost::step(QStringLiteral("nothing activated on A; the port stays B's"));
        return;
    }
    int device = 0;
    QVERIFY(QTest::qWaitFor([&] { return (device = LiveRun::activatedStandInDevice(hosts.a, WaitMs)) > 0; }, WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(port() && !port()->deviceItems().isEmpty() && port()->deviceItems().first()->state() == 1,
                             WaitMs);
    QVERIFY2(boxes.seen.size() == 1, qPrintable(boxes.seen.last().text));
    // The port is the window's now: once the wait after the plug-in ends it
    // can be released from here.
    tree->clearSelection();
    tree->setCurrentItem(port());
    QTRY_VERIFY_WITH_TIMEOUT(window->m_deactivateButton->isEnabled(), WaitMs);
    window->resize(900, 420);
    QTest::qWait(200);
    const QString shown = QCoreApplication::applicationDirPath() + QStringLiteral("/requestactivated.png");
    QVERIFY(window->grab().save(shown));
    ServiceHost::step(QStringLiteral("A activated port %1: stand-in device %2, row \"%3\" (%4)")
                          .arg(Port)
                          .arg(device)
                          .arg(port()->deviceItems().first()->text(1), shown));
}

QTEST_MAIN(Tst_requestroad)
#include "tst_requestroad.moc"
