// Port requests through the real services. On one host: ryxm activates a
// port, the simulated device server says that the port key expires, the
// service stores the expiry and notifies, and the widget counts down and
// asks for the box. Between two hosts: one asks the other for a port, and
// the owner's answer comes back through both services.

#include "devicerig.h"
#include "scriptedprompter.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/ownername.h>
#include <manager/src/userprompt.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/records/addressutils.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <tests/support/networkscope.h>
#include <tests/support/programrig.h>
#include <tests/support/requesthosts.h>
#include <tests/support/servicehost.h>
#include <tests/support/testsettings.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr quint16 RequestPort = 9301; // the network is the child's own
// Both tests work on this one port. The simulated server's table must have a device on it, since
// the tests check for one before they go on.
constexpr int Port = 4;
// Limits one wait or one ryxm run, not a whole row. A row between two hosts waits several times in
// turn, which is why its child process gets the larger TwoHostChildTimeoutMs.
constexpr int WaitMs = 15000;

// Two hosts joined by a veth pair: A is this test's network, B another one.
const QHostAddress HostA = RequestHosts::hostA();
const QHostAddress HostB = RequestHosts::hostB();
const QString UserB = QStringLiteral("olga@hostb");
// The services' request timer runs this + 1 s; long enough for a state
// cycle between the owner's prompt and its answer. Nobody waits for it.
constexpr int OwnerPopupSeconds = 30;
// Processes of two hosts per row; more under the sanitizers.
constexpr int TwoHostChildTimeoutMs = 150000;

// Host A's main window as far as ports go: activates and deactivates a
// port's first device through the service, sends every deviceRequest, and
// keeps what it was asked to do.
struct HostMainWindow
{
    // The handlers capture this, so the object must stay at its address while the widget can still
    // emit. Emitter and context are the same widget, so the handlers run inside the emitting call,
    // and a test can read the lists as soon as an emit returns.
    explicit HostMainWindow(CUsbDevSrvWidget &widget)
    {
        // Gives null for a null port and for a port without devices. The callers then send no
        // command and add nothing to results, so a missing device shows up as a list that is too
        // short.
        const auto firstDevice = [](CUsbHubItem *port) -> CUsbDeviceItem * {
            return port && !port->deviceItems().isEmpty() ? port->deviceItems().first() : nullptr;
        };
        QObject::connect(&widget, &CUsbDevSrvWidget::activateDeviceSignal, &widget,
                         [this, firstDevice](CUsbHubItem *port, ushort) {
                             if (CUsbDeviceItem *device = firstDevice(port))
                                 results.append(
                                     int(RequestHosts::portCommand(RyxLocal::CmdPlugin, device->deviceInfo())));
                         });
        // The signal is overloaded, hence qOverload. The port number is recorded before the device
        // is looked up, with -1 for a null port, so deactivations counts what the widget asked for
        // even when no command could be sent.
        QObject::connect(&widget, qOverload<CUsbHubItem *, ushort>(&CUsbDevSrvWidget::deactivateDeviceSignal),
                         &widget, [this, firstDevice](CUsbHubItem *port, ushort) {
                             deactivations.append(port ? port->portNumber() : -1);
                             if (CUsbDeviceItem *device = firstDevice(port))
                                 results.append(
                                     int(RequestHosts::portCommand(RyxLocal::CmdDeactivate, device->deviceInfo())));
                         });
        // Keeps a copy of the record, because the pointer is only relied on during the signal,
        // while the test compares the fields after further waits.
        QObject::connect(&widget, &CUsbDevSrvWidget::pluginDevice, &widget, [this](DEVICE_INFO *pinfo) {
            plugins.append(*pinfo);
            results.append(int(RequestHosts::portCommand(RyxLocal::CmdPlugin, *pinfo)));
        });
        // The result of the request is dropped on purpose: what counts is the notification that
        // reaches the other host, and the test waits for that.
        QObject::connect(&widget, &CUsbDevSrvWidget::deviceRequest, &widget,
                         [this](REQUEST_DEVICE_INFO *pinfo, CRyxServiceRequest::ServiceCommand command) {
                             commands.append(int(command));
                             (void)RequestHosts::requestCommand(command, *pinfo);
                         });
    }

    QList<int> commands;
    QList<int> deactivations;
    QList<DEVICE_INFO> plugins;
    // One entry for each activate, deactivate or plugin command really sent, in order; requests
    // add none. When A owns the port and says yes, it ends as two ResultSuccess: the activation,
    // then the release.
    QList<int> results; // ServiceResult
};

// What the owner's user answers, as A's prompter gives it.
int promptAnswer(int command)
{
    // Turns the command a row expects into the button that makes the widget send it.
    // CmdRequestDeviceTimeout has no button, so it takes the default branch and becomes
    // Userprompt::TimedOut.
    switch (command) {
    case RyxLocal::CmdRequestDeviceYes:
        return QMessageBox::Yes;
    case RyxLocal::CmdRequestDeviceNo:
        return QMessageBox::No;
    default:
        return Userprompt::TimedOut;
    }
}

} // namespace

class Tst_portrequestsroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void portKeyExpiry();
    void betweenHosts_data();
    void betweenHosts();
};

void Tst_portrequestsroad::initTestCase()
{
    // portKeyExpiry reads the stored expiry through a QSettings built from these two names. With
    // other names it would look in another settings file and find 0.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
}

void Tst_portrequestsroad::portKeyExpiry()
{
    // Stands before anything is started: the fixed ports 9200 and 9301 below count on the network
    // of the child process.
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine));

    // Declared before the simulated server, so it is destroyed after it. The start order matters
    // too: the device server, ryxvhci and the service must be up before ryxm can activate a port.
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
    // Same address and TCP port as the simulated server ryxm used, so the widget's row stands for
    // the server on which the port is already active.
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress(QHostAddress::LocalHost), 9200);
    // The spy exists before the request starts, and the reply is handled in the event loop that
    // wait() runs, so the signal cannot slip past between the two lines.
    QSignalSpy described(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(described.wait(WaitMs));
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    widget.addColumn(QStringLiteral("Connection timeout"));
    // Hidden beforehand so that the later check means something: the column can only be visible
    // then if the countdown made the widget show it.
    widget.setColumnHidden(2, true);
    ScriptedPrompter prompter;
    widget.setPrompter(&prompter);
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    QVERIFY(row && row->hubItem(Port) && !row->hubItem(Port)->deviceItems().isEmpty());
    CUsbDeviceItem *device = row->hubItem(Port)->deviceItems().first();
    // The state cycle's part: the service's own answer.
    device->setCachedState(device->queryState(false));
    QCOMPARE(device->cachedState(), int(VaraStateActivated));

    // The spy and the slot are connected before connectToService, and the test waits for hello
    // before the server sends anything. Otherwise the notification could go out before this client
    // is listening.
    CRyxServiceManager notifications;
    QSignalSpy greeted(&notifications, &CRyxServiceManager::hello);
    QObject::connect(&notifications, &CRyxServiceManager::ownerOustedReceived, &widget,
                     &CUsbDevSrvWidget::onOwnerOustedReceived);
    QVERIFY(notifications.connectToService());
    QVERIFY(greeted.wait(WaitMs));

    varaOusted ousted;
    ousted.addr = device->usbAddress();
    // busno carries the port number here, 4, and not the number of a bus.
    ousted.busno = Port;
    ousted.flags = -128;
    ousted.expirySeconds = 900;
    // Taken before the message goes out, so it is a lower bound for the moment from which the
    // service counts the 900 seconds.
    const qint64 sent = QDateTime::currentSecsSinceEpoch();
    QVERIFY(sim.sendOwnerOustedEx(SimDeviceServer::AllConnections, ousted));
    // The prompt comes at the end of the chain, and the settings are read right after it with no
    // further wait. The test therefore also requires that the service stores the expiry before it
    // notifies.
    QVERIFY(QTest::qWaitFor([&] { return !prompter.calls.isEmpty(); }, WaitMs));

    const QString key = QStringLiteral("slots/%1/usbPortKeyExpiresAt%2").arg(serverGroupName(row->address())).arg(Port);
    const qint64 stored = QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                                    QCoreApplication::applicationName())
                              .value(key)
                              .toLongLong();
    // The stored value is an absolute time in seconds. If the message is sent at 1000 and the
    // value is read at 1003, anything from 1899 to 1903 passes: one second of slack below, and
    // above it the time the service may have taken to act.
    QVERIFY2(stored >= sent + 899 && stored <= QDateTime::currentSecsSinceEpoch() + 900, qPrintable(key));
    ServiceHost::step(QStringLiteral("the service stored %1 and sent notification 9").arg(key));
    CUsbHubItem *port = row->hubItem(Port);
    // 900 seconds are 15 minutes, so the text also shows that the expiry came through in seconds.
    QCOMPARE(port->text(2), QStringLiteral("15m"));
    QVERIFY(port->countdownTimer()->isActive());
    QVERIFY(!widget.isColumnHidden(2));
    // Compares the whole list, so a second box or one of another kind fails the test as well.
    QCOMPARE(prompter.prompts(), QStringList{QStringLiteral("showPortKeyTimeout")});
    QCOMPARE(prompter.calls.first().texts, (QStringList{port->text(0), row->text(0)}));
    ServiceHost::step(QStringLiteral("the widget counts down %1 and asked for the port-key box").arg(port->text(2)));
}

void Tst_portrequestsroad::betweenHosts_data()
{
    QTest::addColumn<bool>("aOwns");          // A holds the port and B asks; else the reverse
    QTest::addColumn<int>("answer");          // the owner's command: 14, 15 or 16
    QTest::addColumn<QStringList>("prompts"); // what A's prompter was asked

    const QStringList asked{QStringLiteral("askReleasePort")};
    // In the rows where A owns the port, its prompter is asked the same question whatever the
    // answer. The answer shows in the command A sends and in what B is told.
    QTest::newRow("B asks, A's user says yes") << true << int(RyxLocal::CmdRequestDeviceYes) << asked;
    QTest::newRow("B asks, A's user says no") << true << int(RyxLocal::CmdRequestDeviceNo) << asked;
    QTest::newRow("B asks, A's prompt times out") << true << int(RyxLocal::CmdRequestDeviceTimeout) << asked;
    QTest::newRow("A asks, B says yes")
        << false << int(RyxLocal::CmdRequestDeviceYes) << QStringList{QStringLiteral("showRequestAccepted")};
    QTest::newRow("A asks, B says no")
        << false << int(RyxLocal::CmdRequestDeviceNo) << QStringList{QStringLiteral("showRequestDenied")};
    // A's user sends the request again, and B refuses that one.
    QTest::newRow("A asks, B's prompt timed out")
        << false << int(RyxLocal::CmdRequestDeviceTimeout)
        << QStringList{QStringLiteral("askResendRequest"), QStringLiteral("showRequestDenied")};
}

// Each host a network namespace with its own ryxvhci and ryxservice: A
// (10.77.0.1) runs the widget, B (10.77.0.2) a plain local client and the
// simulated device server, which both services reach at B's address.
void Tst_portrequestsroad::betweenHosts()
{
    QFETCH(bool, aOwns);
    QFETCH(int, answer);
    QFETCH(QStringList, prompts);
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces of its own", {"ip", "nsenter", "unshare"},
                                                  ServiceHost::isRoadLine, TwoHostChildTimeoutMs));

    // Declared before the hosts, so it outlives them: their services are gone before the settings
    // they were started with.
    TestSettingsSandbox sandbox;
    QString error;
    RequestHosts hosts;
    const QVariantMap managerKeys{{QStringLiteral("options/disconnectPopupTimeout"), OwnerPopupSeconds}};
    QVERIFY2(hosts.start(sandbox, managerKeys, &error), qPrintable(error));
    const OtherNetwork &other = hosts.other;
    const SimDeviceServer &sim = hosts.sim;
    NotificationRecorder &notificationsB = hosts.managerB;
    ServiceHost::step(QStringLiteral("hosts A and B run ryxservice and ryxvhci; the device server listens on %1:%2")
                          .arg(HostB.toString())
                          .arg(sim.plainPort()));

    setUpDeviceList();
    // The device server is on B in both directions, so rows and ports are looked up under B's
    // address even when A holds the port.
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), HostB, sim.plainPort());
    QSignalSpy described(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(described.wait(WaitMs));
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    ScriptedPrompter prompter;
    // The answer has two uses. When A owns the port it is the owner's reply to the request; when A
    // asks, Yes is the reply to askResendRequest and makes the widget send the request a second
    // time.
    prompter.answer = aOwns ? promptAnswer(answer) : int(QMessageBox::Yes);
    widget.setPrompter(&prompter);
    HostMainWindow mainWindow(widget);
    QVERIFY(widget.addDeviceServer(server, true));
    // Rows are found again by key after every wait.
    const auto device = [&widget]() -> CUsbDeviceItem * {
        CUsbHubItem *port = widget.findHubItem(HostB, Port);
        return port && !port->deviceItems().isEmpty() ? port->deviceItems().first() : nullptr;
    };
    QVERIFY(device());
    // A copy taken before anyone activates the port. The requests and claims below start from it,
    // so they do not depend on a row that may be replaced during a wait.
    const DEVICE_INFO record = device()->deviceInfo();
    const QString userA = ownerNameText(OwnerNameCapacity);

    CRyxServiceManager notificationsA;
    // Queued, so the widget handles a state change from the event loop and not inside the emitting
    // call. The tests therefore wait for cachedState with QTRY instead of reading it once.
    QObject::connect(&notificationsA, &CRyxServiceManager::devStateChanged, &widget,
                     &CUsbDevSrvWidget::onDevStateChangeEvent, Qt::QueuedConnection);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRequest, &widget,
                     &CUsbDevSrvWidget::devRequestEventOccured);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRequestYes, &widget,
                     &CUsbDevSrvWidget::devRequestYesEventOccured);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRequestNo, &widget,
                     &CUsbDevSrvWidget::devRequestNoEventOccured);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRequestTimeout, &widget,
                     &CUsbDevSrvWidget::devRequestTimeoutEventOccured);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRYXTimeout, &widget,
                     &CUsbDevSrvWidget::devRYXTimeoutEventOccured);
    QObject::connect(&notificationsA, &CRyxServiceManager::devRequestNoCon, &widget,
                     &CUsbDevSrvWidget::devRequestNoConEventOccured);
    QSignalSpy greetedA(&notificationsA, &CRyxServiceManager::hello);
    QVERIFY(notificationsA.connectToService());
    QVERIFY(greetedA.wait(WaitMs));

    // Maps the owner's command to the notification the requester gets, by its distance from Yes:
    // 14 gives NotifyDevRequestYes, 15 the next value and 16 the one after. This holds only while
    // yes, no and timeout follow each other in the same order in both sets of codes.
    const int told = answer - RyxLocal::CmdRequestDeviceYes + RyxLocal::NotifyDevRequestYes;
    if (aOwns) {
        // The main window sends the command inside this call, so its result is compared at once.
        // The device's state arrives later as a notification and needs a wait.
        widget.emitActivateDeviceSignal(widget.findHubItem(HostB, Port), 0);
        QCOMPARE(mainWindow.results, QList<int>{ResultSuccess});
        QTRY_VERIFY_WITH_TIMEOUT(device() && device()->cachedState() == VaraStateActivated, WaitMs);
        ServiceHost::step(QStringLiteral("A activated port %1 under %2").arg(Port).arg(userA));

        REQUEST_DEVICE_INFO request;
        request.device = record;
        // A's service names the owner and the requester's address itself.
        request.device.ownerName = UserB;
        request.ownerHost = toVaraAddress(HostA, 0);
        request.requesterName = UserB;
        // An address that belongs to neither host. B's real address is expected in the prompt
        // below, so the test fails if the one given here is passed on.
        request.requesterHost = toVaraAddress(QHostAddress(QStringLiteral("10.0.0.2")), 0);
        {
            // The braces end B's network before the wait. During the wait the widget handles the
            // prompt and sends its answer, and that has to happen in A's network.
            NetworkScope inB(&other);
            QCOMPARE(RequestHosts::requestCommand(RyxLocal::CmdRequestDevice, request), ResultSuccess);
        }
        // On failure the message lists A's prompts, which tells whether the request got as far as
        // A or only the answer was lost.
        QVERIFY2(QTest::qWaitFor([&] { return notificationsB.count() > 0; }, WaitMs),
                 qPrintable(prompter.prompts().join(QLatin1Char(' '))));
        QCOMPARE(notificationsB.types(), QList<int>{told});
        const REQUEST_DEVICE_INFO answered = notificationsB.request(0);
        // The request named olga@hostb as the owner. A's own name here shows that the service
        // replaced it, while the requester's name came back unchanged.
        QCOMPARE(answered.device.ownerName, userA);
        QCOMPARE(answered.requesterName, UserB);
        QCOMPARE(answered.device.portNumber, uint32_t(Port));
        QCOMPARE(prompter.prompts(), prompts);
        const QStringList texts = prompter.calls.first().texts;
        QCOMPARE(texts.size(), 5);
        QCOMPARE(texts.at(0), UserB);
        QCOMPARE(texts.at(1), HostB.toString());
        QCOMPARE(texts.at(2), QString::number(Port));
        QCOMPARE(texts.at(4), HostB.toString());
        QCOMPARE(mainWindow.commands, QList<int>{answer});
        ServiceHost::step(QStringLiteral("%1 asked; A answered %2 and B was told %3").arg(UserB).arg(answer).arg(told));
        if (answer == RyxLocal::CmdRequestDeviceYes) {
            // A yes makes the widget release the port by itself. The second result is that
            // deactivation, and it has to succeed before B can claim the port.
            QCOMPARE(mainWindow.deactivations, QList<int>{Port});
            QCOMPARE(mainWindow.results, (QList<int>{ResultSuccess, ResultSuccess}));
            // B claims the port with the record from the answer, which still names A as the owner,
            // so the name is replaced before the activation.
            DEVICE_INFO claim = answered.device;
            claim.ownerName = UserB;
            NetworkScope inB(&other);
            QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdPlugin, claim), ResultSuccess);
            ServiceHost::step(QStringLiteral("B activated port %1").arg(Port));
        } else {
            // After a no or a timeout, A must still hold the port: nothing was released and the
            // device stays activated.
            QVERIFY(mainWindow.deactivations.isEmpty());
            QCOMPARE(device()->cachedState(), int(VaraStateActivated));
        }
        return;
    }

    // B has no widget, so it activates the port with a plain command. The same record serves again
    // for the release, so both carry the same owner name.
    DEVICE_INFO held = record;
    held.ownerName = UserB;
    {
        NetworkScope inB(&other);
        QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdPlugin, held), ResultSuccess);
    }
    ServiceHost::step(QStringLiteral("B activated port %1 under %2").arg(Port).arg(UserB));
    REQUEST_DEVICE_INFO request;
    // The record dates from before B's activation and no requester address is set. The checks in
    // the loop expect B as the owner and A's address, so both must be filled in on the way.
    request.device = record;
    request.ownerHost = toVaraAddress(HostB, 0);
    request.requesterName = userA;
    widget.emitDeviceRequest(&request, RyxLocal::CmdRequestDevice);
    const bool resent = answer == RyxLocal::CmdRequestDeviceTimeout;
    // What B answers, in order. In the timeout row this becomes {16, 15}: the first request times
    // out, A's user sends it again, and B refuses the second one.
    QList<int> answers{answer};
    if (resent)
        answers.append(RyxLocal::CmdRequestDeviceNo);
    // The i-th request gets the i-th answer. On the second pass this wait also lets A's prompter
    // agree to resend, which is what brings the second request, so B's network must have been left
    // by then.
    for (qsizetype i = 0; i < answers.size(); ++i) {
        QVERIFY2(QTest::qWaitFor([&] { return notificationsB.count() > i; }, WaitMs),
                 qPrintable(prompter.prompts().join(QLatin1Char(' '))));
        QCOMPARE(notificationsB.type(i), int(RyxLocal::NotifyDevRequest));
        const REQUEST_DEVICE_INFO asked = notificationsB.request(i);
        QCOMPARE(asked.device.ownerName, UserB);
        QCOMPARE(asked.requesterName, userA);
        QVERIFY2(isSameVaraAddress(asked.requesterHost, toVaraAddress(HostA, 0)),
                 qPrintable(varaAddressText(asked.requesterHost)));
        NetworkScope inB(&other);
        // B's user lets the port go before saying yes.
        if (answers.at(i) == RyxLocal::CmdRequestDeviceYes)
            QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdDeactivate, held), ResultSuccess);
        // Answers with the record as it was delivered, not with the one A sent, so the reply
        // carries the owner and the requester's address that were checked above.
        QCOMPARE(RequestHosts::requestCommand(quint16(answers.at(i)), asked), ResultSuccess);
    }
    // The command returns before the answer has travelled back to A, so the prompts are awaited.
    // In the timeout row both must appear, in order.
    QTRY_COMPARE_WITH_TIMEOUT(prompter.prompts(), prompts, WaitMs);
    for (const ScriptedPrompter::Call &call : prompter.calls)
        QCOMPARE(call.texts, QStringList{UserB});
    // Parentheses, not braces: this builds a list of one or two equal entries. With braces it
    // would be a list holding the count and the command.
    QCOMPARE(mainWindow.commands, QList<int>(resent ? 2 : 1, RyxLocal::CmdRequestDevice));
    ServiceHost::step(QStringLiteral("A asked; B answered %1 and A showed %2")
                          .arg(answer)
                          .arg(prompter.prompts().join(QLatin1String(", "))));
    if (answer != RyxLocal::CmdRequestDeviceYes) {
        QVERIFY(mainWindow.plugins.isEmpty());
        return;
    }
    // Nobody clicks here: the accepted answer alone must make the widget emit pluginDevice, after
    // the prompt or along with it, hence another wait.
    QTRY_COMPARE_WITH_TIMEOUT(mainWindow.plugins.size(), 1, WaitMs);
    const DEVICE_INFO &plugged = mainWindow.plugins.first();
    // The record to activate comes from the widget's handling of the answer. Server, port and USB
    // ids must match the device first read, or A would activate something it did not ask for.
    QVERIFY2(isSameVaraAddress(plugged.server, record.server), qPrintable(varaAddressText(plugged.server)));
    QCOMPARE(plugged.portNumber, uint32_t(Port));
    QCOMPARE(plugged.idVendor, record.idVendor);
    QCOMPARE(plugged.idProduct, record.idProduct);
    // Just one entry: in this direction A has sent no port command before the one that follows B's
    // yes.
    QCOMPARE(mainWindow.results, QList<int>{ResultSuccess});
    QTRY_VERIFY_WITH_TIMEOUT(device() && device()->cachedState() == VaraStateActivated, WaitMs);
    ServiceHost::step(QStringLiteral("A activated port %1 from the accepted record").arg(Port));
}

// The test builds widgets, so it needs the application object this macro creates. The class is
// declared in a source file, which is why its moc output is included below.
QTEST_MAIN(Tst_portrequestsroad)
#include "tst_portrequestsroad.moc"
