#include "devicerig.h"
#include "scriptedprompter.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/managerseams.h>
#include <manager/src/ownername.h>
#include <manager/src/userprompt.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/records/addressutils.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/util/settingskeys.h>

#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <QtTest>

#include <memory>

namespace {

const QHostAddress ServerAddress(QStringLiteral("192.0.2.10"));
const QHostAddress RequesterHost(QStringLiteral("192.0.2.99"));
// Markup from another host stays text all the way to the prompt.
const QString Requester = QStringLiteral("<b>x</b>");
// The domain prefix matters: the disconnect notice is expected to drop it, while the answers to a
// request keep it.
const QString OtherUser = QStringLiteral("DOMAIN\\bob@elsewhere");
constexpr int Port = 3;
// The service reports a state for this port too, but PortList builds no row for it.
constexpr int UnknownPort = 9;

// Whom and what a delivered record names. UnknownPort still carries this user's own name, so the
// port number is the one thing that sets it apart from Mine.
enum class Who { Mine, OtherUser, UnknownPort };

// Needs the organization and application names set in initTestCase, since they select the settings
// file. QSettings cannot be copied; the return works because the object is built directly in the
// caller.
QSettings systemSettings()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// Gives "slots/<server group>/<key>". Keys that belong to one port carry its number at the end, as
// in usbPortKeyExpiresAt3, while the bit masks hold one bit per port.
QString slotKey(const char *key)
{
    return QStringLiteral("slots/%1/%2").arg(serverGroupName(ServerAddress), QLatin1String(key));
}

// The main window's part: every deviceRequest goes to the service on a
// connection of its own, and the other signals are counted.
struct MainWindowStandIn
{
    explicit MainWindowStandIn(CUsbDevSrvWidget &widget)
    {
        QObject::connect(&widget, &CUsbDevSrvWidget::deviceRequest, &widget,
                         [](REQUEST_DEVICE_INFO *pinfo, CRyxServiceRequest::ServiceCommand cmd) {
                             // The reply and the result are dropped, as the tests judge a request
                             // by the frame that the fake service recorded.
                             CRyxServiceRequest request(3000, 10000);
                             QByteArray reply;
                             (void)request.sendFrame(cmd, LocalPayloadCodec::encodeRequest(*pinfo), &reply);
                         });
        QObject::connect(&widget, &CUsbDevSrvWidget::pluginDevice, &widget,
                         [this](DEVICE_INFO *pinfo) { plugins.append(int(pinfo->portNumber)); });
        QObject::connect(&widget, qOverload<CUsbHubItem *, ushort>(&CUsbDevSrvWidget::deactivateDeviceSignal),
                         &widget, [this](CUsbHubItem *row, ushort index) {
                             // A null row is recorded as -1, so it still counts as a deactivation
                             // instead of crashing the test.
                             deactivations.append(row ? row->portNumber() : -1);
                             Q_UNUSED(index)
                         });
    }

    QList<int> plugins;
    QList<int> deactivations;
};

// A main list with one live server, its port 3 and the activated device on it.
struct PortList
{
    PortList()
    {
        addMainColumns(widget);
        widget.addColumn(QStringLiteral("Connection timeout"));
        // Hidden at the start, so that a test can tell whether a running countdown brought the
        // column up.
        widget.setColumnHidden(2, true);
        widget.setPrompter(&prompter);
        CUsbDeviceServer *server = makeServer(ServerAddress);
        server->setVersionWords(104, 0, 0, 0);
        addDevice(*server, HandDevice());
        serverRow = widget.addDeviceServer(server, true);
        // The rows exist from addDeviceServer on, so state and status are set after it. State 1
        // makes the device count as activated, and the status text is the device name expected in
        // the prompts.
        port()->deviceItems().first()->setCachedState(1);
        port()->deviceItems().first()->setCachedStatus(0, QStringLiteral("Maker Gadget"));
    }

    // Looks the row up on each call. Some tests delete and rebuild rows, and a stored pointer
    // would then dangle.
    CUsbHubItem *port() const { return widget.findHubItem(ServerAddress, Port); }

    CUsbDevSrvWidget widget;
    ScriptedPrompter prompter;
    // Takes a reference to the widget and connects to it at once, so it must stay declared after
    // it.
    MainWindowStandIn mainWindow{widget};
    CUsbDevSrvItem *serverRow = nullptr;
};

// Starts from the record of the port row and overwrites the port number, so a request for port 9
// still describes the device on port 3. The port row must exist when this is called.
REQUEST_DEVICE_INFO requestRecord(const PortList &list, const QString &owner, const QString &requester, int port)
{
    REQUEST_DEVICE_INFO request;
    request.device = list.port()->deviceInfo();
    request.device.portNumber = uint32_t(port);
    request.device.ownerName = owner;
    request.requesterName = requester;
    request.requesterHost = toVaraAddress(RequesterHost, 0);
    return request;
}

// Built like a request record, from the existing port row. The prolonged value is what a warning
// uses to tell whether the connection was already extended.
DEVICE_INFO warningRecord(const PortList &list, const QString &owner, int port, uint16_t prolonged)
{
    DEVICE_INFO info = list.port()->deviceInfo();
    info.portNumber = uint32_t(port);
    info.ownerName = owner;
    info.prolonged = prolonged;
    return info;
}

// A notification as the channel delivers it: the record is gone once the
// slot returns.
void deliver(PortList &list, int notification, Who who)
{
    // The notification must be from 2 to 9: 2 is the disconnect warning, 9 the port key expiry,
    // and 3 to 8 index the slot table below. Another value would read outside that table.
    const QString me = ownerNameText(OwnerNameCapacity);
    const int port = who == Who::UnknownPort ? UnknownPort : Port;
    const QString user = who == Who::OtherUser ? OtherUser : me;
    if (notification == 2) {
        auto info = std::make_unique<DEVICE_INFO>(warningRecord(list, user, port, 0));
        list.widget.devTimeOutEventOccured(info.get());
        return;
    }
    // This record names a port but no user, so Mine and OtherUser would deliver the same thing
    // here.
    if (notification == 9) {
        const InAddr server = inAddrFromVaraAddress(toVaraAddress(ServerAddress, 9200));
        varaOusted ousted;
        ousted.busno = uint8_t(port);
        // A negative flag announces an expiring key; zero and positive values are expected to show
        // no notice.
        ousted.flags = -1;
        ousted.expirySeconds = 300;
        list.widget.onOwnerOustedReceived(&server, &ousted);
        return;
    }
    // 3: the owner is asked; 4 to 8: the requester hears back.
    auto request = std::make_unique<REQUEST_DEVICE_INFO>(notification == 3 ? requestRecord(list, user, Requester, port)
                                                                           : requestRecord(list, OtherUser, user, port));
    if (notification == 3)
        request->requesterName = Requester;
    using Slot = void (CUsbDevSrvWidget::*)(REQUEST_DEVICE_INFO *);
    // Indexed by notification minus 3, so the order is fixed: notification 6, for example, takes
    // slots[3], the request timeout.
    const Slot slots[] = {&CUsbDevSrvWidget::devRequestEventOccured,     &CUsbDevSrvWidget::devRequestYesEventOccured,
                          &CUsbDevSrvWidget::devRequestNoEventOccured,   &CUsbDevSrvWidget::devRequestTimeoutEventOccured,
                          &CUsbDevSrvWidget::devRYXTimeoutEventOccured, &CUsbDevSrvWidget::devRequestNoConEventOccured};
    (list.widget.*slots[notification - 3])(request.get());
}

// The prompts run from a later turn of the loop.
void settle()
{
    // Spins the event loop for 30 ms instead of sleeping, so that prompts queued by a slot can
    // open and be answered.
    QTest::qWait(30);
}

} // namespace

class Tst_portrequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void flow_data();
    void flow();
    void prolongation();
    void warningsOff();
    void countdown_data();
    void countdown();
    void countdownStops_data();
    void countdownStops();
    void portKeyNotice_data();
    void portKeyNotice();
    void reentrancy_data();
    void reentrancy();

private:
    // The service's port-request commands (12 to 16) from mark on; the state
    // cycle's queries beside them do not count.
    QList<FakeService::Frame> framesSince(qsizetype mark) const
    {
        // The mark is a frame count taken earlier in the same test. It keeps out frames left by
        // previous tests, and the command range keeps out state queries.
        QList<FakeService::Frame> found;
        for (const FakeService::Frame &frame : m_service.frames().mid(mark)) {
            if (frame.command >= RyxLocal::CmdRestartTimeout && frame.command <= RyxLocal::CmdRequestDeviceTimeout)
                found.append(frame);
        }
        return found;
    }

    // Not referenced again: it works by its lifetime. Being declared before the service, it is
    // constructed first and destroyed last.
    TestSettingsSandbox m_sandbox;
    FakeService m_service;
};

void Tst_portrequests::initTestCase()
{
    // Comes before the rest, because systemSettings() derives its location from these two names.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    // The state cycle asks for the states of the rows: the port's device
    // stays activated.
    FakeService::Script script;
    // No channel is needed, since deliver() calls the widget's slots directly.
    script.notificationChannel = false;
    script.states = {{Port, VaraStateActivated}, {UnknownPort, VaraStateActivated}};
    QString error;
    QVERIFY2(m_service.start(script, &error), qPrintable(error));
    QVERIFY(m_service.writePorts());
    setUpDeviceList();
}

// Runs after each data row as well as after each plain test. It returns to the real clock and
// removes the settings written, so that no bit mask, expiry time or switched-off warning reaches
// the next row.
void Tst_portrequests::cleanup()
{
    ManagerSeams::setCurrentDateTimeUtc(std::nullopt);
    QSettings system = systemSettings();
    system.remove(QStringLiteral("slots"));
    system.remove(QStringLiteral("options/showConTimeoutWarning"));
    system.remove(QStringLiteral("options/disconnectPopupTimeout"));
    // Objects given to deleteLater() would otherwise wait for an event loop to come round; naming
    // the event type destroys them now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Crosses three recipients with three answers but leaves out combinations that cannot differ. This
// user and the unknown port get 12 rows each and another user 11, which makes 35.
void Tst_portrequests::flow_data()
{
    QTest::addColumn<int>("notification");
    QTest::addColumn<int>("who");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<int>("deactivations");
    QTest::addColumn<int>("plugins");

    const char *answerNames[] = {"Yes", "No", "timed out"};
    const int answers[] = {QMessageBox::Yes, QMessageBox::No, Userprompt::TimedOut};
    const struct {
        Who who;
        const char *name;
    } whos[] = {{Who::Mine, "this user"}, {Who::OtherUser, "another user"}, {Who::UnknownPort, "port not shown"}};
    const char *answerPrompts[] = {"showRequestAccepted", "showRequestDenied", "askResendRequest",
                                   "showManagerNotRunning", "showNoConnection"};

    for (const auto &who : whos) {
        for (int a = 0; a < 3; ++a) {
            const int answer = answers[a];
            // Notification 3: the owner's manager asks.
            {
                QStringList prompts;
                QList<int> commands;
                int deactivations = 0;
                // The owner is asked if the port is in the list and belongs to this user. Yes goes
                // through the main window as a deactivation and sends no request command; No sends
                // 15 and an unanswered prompt 16.
                if (who.who == Who::Mine) {
                    prompts << QStringLiteral("askReleasePort");
                    if (answer == QMessageBox::Yes)
                        deactivations = 1;
                    else
                        commands << (answer == Userprompt::TimedOut ? 16 : 15);
                }
                QTest::addRow("request, %s, %s", who.name, answerNames[a])
                    << 3 << int(who.who) << answer << prompts << commands << deactivations << 0;
            }
            // Notifications 4 to 8 do not need the port in the list.
            for (int n = 4; n <= 8; ++n) {
                // Notification 6 is the one among these that asks a question, so it runs with all
                // three answers and the others with the first.
                if (n != 6 && a > 0)
                    continue;
                QStringList prompts;
                QList<int> commands;
                // The recipient is found by the requester's name, so an answer for a port without
                // a row is still shown, and one meant for another user is not.
                if (who.who != Who::OtherUser) {
                    prompts << QLatin1String(answerPrompts[n - 4]);
                    if (n == 6 && answer == QMessageBox::Yes)
                        commands << 13;
                }
                // An accepted request makes the widget ask for the device to be plugged in, once.
                const int plugins = n == 4 && who.who != Who::OtherUser ? 1 : 0;
                QTest::addRow("notification %d, %s, %s", n, who.name, answerNames[a])
                    << n << int(who.who) << answer << prompts << commands << 0 << plugins;
            }
            // The remaining rows show notices without a choice, so one answer is enough.
            if (a > 0)
                continue;
            QStringList warning;
            if (who.who == Who::Mine)
                warning << QStringLiteral("showAutoDisconnectWarning");
            else if (who.who == Who::OtherUser)
                warning << QStringLiteral("showOtherUserAutoDisconnect");
            QTest::addRow("disconnect warning, %s", who.name)
                << 2 << int(who.who) << answer << warning << QList<int>() << 0 << 0;
            // Another user is skipped because the expiry record carries no user name and would
            // repeat the first row.
            if (who.who != Who::OtherUser) {
                QTest::addRow("port key expiry, %s", who.name)
                    << 9 << int(who.who) << answer
                    << (who.who == Who::Mine ? QStringList{QStringLiteral("showPortKeyTimeout")} : QStringList())
                    << QList<int>() << 0 << 0;
            }
        }
    }
}

void Tst_portrequests::flow()
{
    QFETCH(int, notification);
    QFETCH(int, who);
    QFETCH(int, answer);
    QFETCH(QStringList, prompts);
    QFETCH(QList<int>, commands);
    QFETCH(int, deactivations);
    QFETCH(int, plugins);

    // The 45 seconds must come back as the display time of the prompts, while the 300 seconds
    // below belong to the key expiry.
    systemSettings().setValue(QStringLiteral("options/disconnectPopupTimeout"), 45);
    systemSettings().setValue(slotKey("usbPortKeyExpiresAt3"), QDateTime::currentSecsSinceEpoch() + 300);
    PortList list;
    list.prompter.answer = answer;
    // Taken after the list is built, so that frames sent during the setup do not count.
    const qsizetype mark = m_service.frames().size();

    deliver(list, notification, Who(who));
    settle();
    const int port = Who(who) == Who::UnknownPort ? UnknownPort : Port;

    QCOMPARE(list.prompter.prompts(), prompts);
    QList<int> sent;
    for (const FakeService::Frame &frame : framesSince(mark)) {
        sent.append(frame.command);
        REQUEST_DEVICE_INFO request;
        QCOMPARE(LocalPayloadCodec::decodeRequest(frame.payload, request), ResultSuccess);
        QCOMPARE(request.device.portNumber, uint32_t(port));
        // For notification 3 the reply keeps the asking user's name. A repeated request after
        // notification 6 carries this user's name, as this user is then the requester.
        QCOMPARE(request.requesterName, notification == 3 ? Requester : ownerNameText(OwnerNameCapacity));
        QCOMPARE(fromVaraAddress(request.requesterHost), RequesterHost);
    }
    QCOMPARE(sent, commands);
    QCOMPARE(list.mainWindow.deactivations.size(), deactivations);
    // Expects as many copies of the port number as there are plug-ins: {3} or {9} for one, an
    // empty list for none.
    QCOMPARE(list.mainWindow.plugins, QList<int>(plugins, port));
    // After a Yes the port row must keep its pending request timer running, beside the
    // deactivation it asked for.
    if (deactivations)
        QVERIFY(list.port()->pendingRequestTimer()->isActive());

    // Without a prompt there is no recorded call, and first() below needs one.
    if (prompts.isEmpty())
        return;
    const ScriptedPrompter::Call &call = list.prompter.calls.first();
    if (notification == 9) {
        QCOMPARE(call.texts, (QStringList{list.port()->text(0), list.serverRow->text(0)}));
        // The real clock runs here, so a second may tick over between writing the expiry and
        // reading it.
        QVERIFY2(qAbs(call.seconds - 300) <= 1, qPrintable(QString::number(call.seconds)));
        QCOMPARE(list.port()->text(2), QStringLiteral("5m:00s"));
        return;
    }
    QCOMPARE(call.seconds, 45);
    const QString server = ServerAddress.toString();
    if (notification == 3) {
        QCOMPARE(call.texts, (QStringList{Requester, RequesterHost.toString(), QStringLiteral("3"),
                                          QStringLiteral("Maker Gadget"), server}));
    } else if (notification == 2 && Who(who) == Who::OtherUser) {
        // The domain part of another user's name is left out.
        QCOMPARE(call.texts, (QStringList{QStringLiteral("bob@elsewhere"), QStringLiteral("3"),
                                          QStringLiteral("Maker Gadget"), server}));
    } else if (notification == 2) {
        QCOMPARE(call.texts, (QStringList{QStringLiteral("3"), QStringLiteral("Maker Gadget"), server}));
    } else {
        // The answers name the owner in full, with the domain part that the disconnect notice
        // leaves out.
        QCOMPARE(call.texts, QStringList{OtherUser});
    }
}

// Follows one port through several warnings: the first asks and stores the answer, one marked as
// prolonged is just announced, and an odd flag value prolongs again without asking. No answer is
// set, so the prompter's default has to be Yes.
void Tst_portrequests::prolongation()
{
    systemSettings().setValue(QStringLiteral("options/disconnectPopupTimeout"), 30);
    // One bit per port, with port 1 in bit 0: for port 3 the mask is 1 << 2, which is 4.
    systemSettings().setValue(slotKey("autoDisconnectProlongation"), 1u << (Port - 1));
    PortList list;
    const QString me = ownerNameText(OwnerNameCapacity);
    const qsizetype mark = m_service.frames().size();

    DEVICE_INFO first = warningRecord(list, me, Port, 0);
    list.widget.devTimeOutEventOccured(&first);
    settle();
    QCOMPARE(list.prompter.prompts(), QStringList{QStringLiteral("askProlongAutoDisconnect")});
    const QList<FakeService::Frame> frames = framesSince(mark);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().command, quint16(RyxLocal::CmdRestartTimeout));
    // A serialised byte array: its length, then the record.
    const QByteArray record = frames.first().payload.mid(4);
    QCOMPARE(record.size(), 1448);
    // The warning came in with prolonged 0, yet these two bytes must read 1, low byte first.
    QCOMPARE(record.mid(564, 2), QByteArray::fromHex("0100"));
    // Puts the 16-bit number together from its low and high byte: 1E 00 gives 30. The casts stop a
    // byte above 127 from turning negative where char is signed. The 30 seconds set above are
    // expected, or one less.
    const int extra = quint8(record.at(1444)) | (quint8(record.at(1445)) << 8);
    QVERIFY2(extra == 29 || extra == 30, qPrintable(QString::number(extra)));
    QCOMPARE(record.mid(1446, 2), QByteArray(2, '\0'));
    DEVICE_INFO decoded;
    quint16 decodedExtra = 0;
    QCOMPARE(LocalPayloadCodec::decodeRestartTimeout(frames.first().payload, decoded, decodedExtra), ResultSuccess);
    QCOMPARE(decoded.portNumber, uint32_t(Port));
    QCOMPARE(list.port()->prolongAnswer, int(QMessageBox::Yes));

    // The service passes the flag on into its next warning.
    DEVICE_INFO second = warningRecord(list, me, Port, 1);
    // The same warning is delivered twice, but the notice must appear once and no further restart
    // command may go out.
    list.widget.devTimeOutEventOccured(&second);
    settle();
    list.widget.devTimeOutEventOccured(&second);
    settle();
    QCOMPARE(list.prompter.prompts(), (QStringList{QStringLiteral("askProlongAutoDisconnect"),
                                                   QStringLiteral("showAutoDisconnectWarning")}));
    QCOMPARE(framesSince(mark).size(), 1);
    QCOMPARE(list.port()->disconnectWarningShown, 1024);

    // A flag above 1 counts as not prolonged: the stored Yes prolongs again.
    DEVICE_INFO odd = warningRecord(list, me, Port, 7);
    list.widget.devTimeOutEventOccured(&odd);
    settle();
    QCOMPARE(framesSince(mark).size(), 2);
    QCOMPARE(list.prompter.calls.size(), 2);

    // No device activated: the next activation is asked again.
    list.port()->deviceItems().first()->setCachedState(7);
    list.port()->updateStatus();
    QCOMPARE(list.port()->prolongAnswer, 0);
    QCOMPARE(list.port()->disconnectWarningShown, 0);
    QCOMPARE(list.port()->otherUserNoticeShown, 0);
}

// Switching the warnings off silences both prompts and nothing else: the warning is still marked
// as shown, and the countdown still starts and unhides its column.
void Tst_portrequests::warningsOff()
{
    systemSettings().setValue(QStringLiteral("options/showConTimeoutWarning"), false);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    systemSettings().setValue(slotKey("autoDisconnect"), 1u << (Port - 1));
    systemSettings().setValue(slotKey("autoDisconnectAt3"), now + 100);
    systemSettings().setValue(slotKey("usbPortKeyExpiresAt3"), now + 300);
    PortList list;
    const QString me = ownerNameText(OwnerNameCapacity);

    DEVICE_INFO warning = warningRecord(list, me, Port, 0);
    list.widget.devTimeOutEventOccured(&warning);
    const InAddr server = inAddrFromVaraAddress(toVaraAddress(ServerAddress, 9200));
    varaOusted ousted;
    ousted.busno = Port;
    ousted.flags = -1;
    ousted.expirySeconds = 300;
    list.widget.onOwnerOustedReceived(&server, &ousted);
    settle();

    QCOMPARE(list.prompter.prompts(), QStringList());
    QCOMPARE(list.port()->disconnectWarningShown, 1024);
    QVERIFY(list.port()->countdownTimer()->isActive());
    QVERIFY(!list.widget.isColumnHidden(2));
    // Just the ending is compared, as the clock is real. The disconnect in 100 seconds comes
    // before the key expiry in 300, so the text is about 1m:40s.
    QVERIFY(list.port()->text(2).endsWith(QLatin1Char('s')));
}

// Both times are offsets in seconds from a frozen clock. Where seconds are not shown, the minutes
// are rounded up: 3725 s is 1 h 2 min 5 s and reads 1h:03m, and 611 s reads 11m. Hours do not roll
// over into days, so 90000 s reads 25h:00m.
void Tst_portrequests::countdown_data()
{
    QTest::addColumn<qint64>("keyExpiry");
    QTest::addColumn<qint64>("disconnect");
    QTest::addColumn<bool>("autoDisconnect");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("red");
    QTest::addColumn<int>("interval");

    QTest::newRow("key 3725 s, disconnect 300 s: the earlier counts") << 3725LL << 300LL << true << "5m:00s" << false
                                                                       << 1000;
    QTest::newRow("disconnect without its bit is left out") << 3725LL << 300LL << false << "1h:03m" << false << 10000;
    QTest::newRow("key alone, 125 s") << 125LL << 0LL << false << "2m:05s" << false << 1000;
    QTest::newRow("120 s turns red") << 120LL << 0LL << false << "2m:00s" << true << 1000;
    QTest::newRow("42 s") << 0LL << 42LL << true << "42s" << true << 1000;
    // Marks the edge between the two tick lengths: above 610 s a slow tick is enough, since from
    // 611 s it lands on 601 s, before the seconds come into view.
    QTest::newRow("611 s ticks every 10 s") << 611LL << 0LL << false << "11m" << false << 10000;
    QTest::newRow("610 s ticks every second") << 610LL << 0LL << false << "11m" << false << 1000;
    QTest::newRow("599 s shows its seconds") << 599LL << 0LL << false << "9m:59s" << false << 1000;
    QTest::newRow("a day and more shows every hour") << 90000LL << 0LL << false << "25h:00m" << false << 10000;
    // A time already past must be left out before the earlier one is picked, or the expired key
    // would hide the 200 s still to run.
    QTest::newRow("key expired, disconnect ahead") << -5LL << 200LL << true << "3m:20s" << false << 1000;
    QTest::newRow("both past") << -5LL << -1LL << true << "" << false << 0;
}

void Tst_portrequests::countdown()
{
    QFETCH(qint64, keyExpiry);
    QFETCH(qint64, disconnect);
    QFETCH(bool, autoDisconnect);
    QFETCH(QString, text);
    QFETCH(bool, red);
    QFETCH(int, interval);

    // A fixed moment makes the remaining time exact, so text and interval can be compared without
    // tolerance.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    ManagerSeams::setCurrentDateTimeUtc(now);
    QSettings system = systemSettings();
    system.setValue(slotKey("autoDisconnect"), autoDisconnect ? 1u << (Port - 1) : 0u);
    system.setValue(slotKey("usbPortKeyExpiresAt3"), now.toSecsSinceEpoch() + keyExpiry);
    system.setValue(slotKey("autoDisconnectAt3"), now.toSecsSinceEpoch() + disconnect);
    system.sync();
    PortList list;
    // The countdown is expected to take over the colour of column 1 until it turns red, so that
    // column gets a distinct one.
    const QBrush status(QColor(QStringLiteral("#208020")));
    list.port()->setForeground(1, status);

    list.port()->updateConnectionTimeout();

    QCOMPARE(list.port()->text(2), text);
    // Text, timer, the widget's count of running countdowns and the visible column must agree:
    // either the countdown is there in all four or in none.
    QCOMPARE(list.port()->countdownTimer()->isActive(), !text.isEmpty());
    QCOMPARE(list.widget.runningCountdowns, text.isEmpty() ? 0 : 1);
    QCOMPARE(list.widget.isColumnHidden(2), text.isEmpty());
    if (text.isEmpty())
        return;
    QCOMPARE(list.port()->countdownTimer()->interval(), interval);
    QCOMPARE(list.port()->foreground(2).color(), red ? QColor(Qt::red) : status.color());
}

void Tst_portrequests::countdownStops_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("time passes") << "time";
    QTest::newRow("device deactivated") << "state";
    QTest::newRow("rebuild deletes the port row") << "delete port";
    QTest::newRow("server row deleted") << "delete server";
}

// Whichever way a countdown ends, the widget's count must return to zero and the column must hide.
// A row deleted while counting has to sign itself off, or the column would stay visible.
void Tst_portrequests::countdownStops()
{
    QFETCH(QString, how);

    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    ManagerSeams::setCurrentDateTimeUtc(now);
    systemSettings().setValue(slotKey("usbPortKeyExpiresAt3"), now.toSecsSinceEpoch() + 611);
    PortList list;
    list.port()->updateConnectionTimeout();
    QCOMPARE(list.port()->countdownTimer()->interval(), 10000);
    QCOMPARE(list.widget.runningCountdowns, 1);
    // Every tick reads everything again.
    ManagerSeams::setCurrentDateTimeUtc(now.addSecs(1));
    // Fires the tick without waiting for it. Going by name is needed, because QTimer keeps its
    // timeout signal private to itself. With 610 s left the interval must drop from 10 s to 1 s.
    QMetaObject::invokeMethod(list.port()->countdownTimer(), "timeout");
    QCOMPARE(list.port()->countdownTimer()->interval(), 1000);

    if (how == QLatin1String("time")) {
        // Counted from the unchanged start time, this is the very second of expiry: nothing is
        // left and the text is cleared.
        ManagerSeams::setCurrentDateTimeUtc(now.addSecs(611));
        QMetaObject::invokeMethod(list.port()->countdownTimer(), "timeout");
        QCOMPARE(list.port()->text(2), QString());
    } else if (how == QLatin1String("state")) {
        list.port()->deviceItems().first()->setCachedState(7);
        list.port()->updateStatus();
        QCOMPARE(list.port()->text(2), QString());
    } else if (how == QLatin1String("delete port")) {
        delete list.port();
    } else {
        // The port row goes along as a child of the server row, and the pointer must not be used
        // afterwards.
        delete list.serverRow;
    }
    QCOMPARE(list.widget.runningCountdowns, 0);
    QVERIFY(list.widget.isColumnHidden(2));
}

void Tst_portrequests::portKeyNotice_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("shown");
    // The lowest value a signed byte can hold, to check that the whole negative range counts as an
    // expiring key.
    QTest::newRow("key expires") << -128 << true;
    QTest::newRow("device taken over") << 0 << false;
    QTest::newRow("positive flag") << 1 << false;
}

void Tst_portrequests::portKeyNotice()
{
    QFETCH(int, flags);
    QFETCH(bool, shown);

    systemSettings().setValue(slotKey("usbPortKeyExpiresAt3"), QDateTime::currentSecsSinceEpoch() + 300);
    PortList list;
    // Markup and a placeholder in the row's name must reach the prompter unchanged. Were the name
    // put into a chain of arg() calls, its %1 would swallow the next argument.
    list.port()->setText(0, QStringLiteral("<img src=file:///etc/hostname>%1"));
    const InAddr server = inAddrFromVaraAddress(toVaraAddress(ServerAddress, 9200));
    varaOusted ousted;
    ousted.busno = Port;
    ousted.flags = int8_t(flags);
    ousted.expirySeconds = 300;
    list.widget.onOwnerOustedReceived(&server, &ousted);
    settle();

    QCOMPARE(list.prompter.calls.size(), shown ? 1 : 0);
    if (!shown)
        return;
    QVERIFY(list.port()->countdownTimer()->isActive());
    QCOMPARE(list.prompter.calls.first().texts.first(), QStringLiteral("<img src=file:///etc/hostname>%1"));
}

// Lists what may happen to the rows while a prompt is still open. A rebuilt row must still receive
// the answer; after a deletion the answer has no effect and no command goes out.
void Tst_portrequests::reentrancy_data()
{
    QTest::addColumn<int>("notification");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<int>("prompts");

    for (const int n : {3, 2}) {
        const char *name = n == 3 ? "request" : "warning";
        // Yes to a request deactivates, to a warning it prolongs (12).
        const QList<int> yes = n == 3 ? QList<int>() : QList<int>{12};
        QTest::addRow("%s, rows rebuilt", name) << n << "rebuild" << yes << 1;
        QTest::addRow("%s, port row deleted", name) << n << "delete port" << QList<int>() << 1;
        QTest::addRow("%s, server row deleted", name) << n << "delete server" << QList<int>() << 1;
    }
    // The second request is refused at once, the second warning dropped.
    QTest::newRow("request, second request for the port") << 3 << "again" << QList<int>{15} << 1;
    QTest::newRow("warning, second warning for the port") << 2 << "again" << QList<int>{12} << 1;
}

void Tst_portrequests::reentrancy()
{
    QFETCH(int, notification);
    QFETCH(QString, meanwhile);
    QFETCH(QList<int>, commands);
    QFETCH(int, prompts);

    // With this bit set the warning asks whether to prolong, which gives it an answer to act on,
    // as the request has.
    systemSettings().setValue(slotKey("autoDisconnectProlongation"), 1u << (Port - 1));
    PortList list;
    const qsizetype mark = m_service.frames().size();
    list.prompter.answer = QMessageBox::Yes;
    // Runs while the first prompt is open, so the code waiting for the answer comes back to rows
    // that have changed.
    list.prompter.whileOpen = [&] {
        if (meanwhile == QLatin1String("rebuild")) {
            delete list.port();
            list.serverRow->updateChildren();
            // The rebuilt row has a new device item, which must be marked as activated again.
            list.port()->deviceItems().first()->setCachedState(1);
        } else if (meanwhile == QLatin1String("delete port")) {
            delete list.port();
        } else if (meanwhile == QLatin1String("delete server")) {
            delete list.serverRow;
            list.serverRow = nullptr;
        } else {
            deliver(list, notification, Who::Mine);
            // Lets the second notification be handled in full before the first prompt gets its
            // answer.
            settle();
        }
    };

    deliver(list, notification, Who::Mine);
    settle();

    QCOMPARE(list.prompter.calls.size(), prompts);
    QList<int> sent;
    for (const FakeService::Frame &frame : framesSince(mark))
        sent.append(frame.command);
    QCOMPARE(sent, commands);
    const bool rowKept = meanwhile == QLatin1String("rebuild") || meanwhile == QLatin1String("again");
    // A Yes to a request deactivates once if a row for the port exists in the end, whether it is
    // the old one or a rebuilt one. The refused second request adds none, and warnings never
    // deactivate here.
    QCOMPARE(list.mainWindow.deactivations.size(), notification == 3 && rowKept ? 1 : 0);
}

QTEST_MAIN(Tst_portrequests)
#include "tst_portrequests.moc"
