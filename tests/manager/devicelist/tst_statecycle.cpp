/*
 * Runs a device list against a scripted service and checks how its rows follow state changes:
 * reading state answers from the byte stream, the side effects of setState, delayed refreshes and
 * the rules for the activate, deactivate and request actions. StateCycleRig supplies the widget,
 * the service and the collected tray notices. Adding a server sends a state request for its
 * devices, so tests call settle before they script new answers. The state numbers used are 0
 * activating, 1 activated, 4 deactivated and 7 unknown. Options are set to short delays before
 * each test and cleared after it.
 */
#include "statecyclerig.h"

#include <manager/src/managerseams.h>
#include <manager/src/portcacheentry.h>

#include <core/local/localreplycodec.h>
#include <core/local/serversettings.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress ServerA(QStringLiteral("192.0.2.20"));
const QHostAddress ServerB(QStringLiteral("192.0.2.21"));

// A "CmdState2" answer with an array length of its own and padding to 1454.
QByteArray brokenState2(quint32 arrayLength, int arrayBytes)
{
    QByteArray bytes(2 + 4, '\0');
    putU16Be(bytes.data(), 0, RyxLocal::CmdState2);
    // The length is written as given and need not match the bytes that follow. 1443 with 1443
    // bytes makes 6 + 1443 + 4 = 1453, so one byte of padding; 0xFFFFFFFF with none makes 10, so
    // 1444. The frame size is right in both cases and the length field alone is wrong.
    putU32Be(bytes.data(), 2, arrayLength);
    bytes += QByteArray(arrayBytes, '\0');
    bytes += QByteArray(4, '\0');
    if (bytes.size() < LocalReplyCodec::State2Size)
        bytes += QByteArray(LocalReplyCodec::State2Size - bytes.size(), '\0');
    return bytes;
}

// withNext sends the answer in one write with the following one. A piece size cuts it up, and the
// 100 ms gap keeps the pieces from arriving as one read.
FakeService::Reply reply(const QByteArray &bytes, bool withNext = false, int pieceSize = 0)
{
    FakeService::Reply r;
    r.bytes = bytes;
    r.withNext = withNext;
    r.pieceSize = pieceSize;
    r.gapMs = pieceSize > 0 ? 100 : 0;
    return r;
}

struct Recorder
{
    QList<bool> compression;
    QList<QPair<QByteArray, int>> requests;
    QList<QPair<CUsbDevSrvItem *, bool>> refreshes;
};

void record(CUsbDevSrvWidget &widget, Recorder &recorder)
{
    QObject::connect(&widget, &CUsbDevSrvWidget::compressionStateChanged, &widget,
                     [&recorder](CUsbDeviceItem *, bool on) { recorder.compression.append(on); });
    QObject::connect(&widget, &CUsbDevSrvWidget::deviceRequest, &widget,
                     [&recorder](REQUEST_DEVICE_INFO *request, CRyxServiceRequest::ServiceCommand command) {
                         // Stored as encoded bytes, which can be compared as a whole and do not
                         // rely on the pointer after the signal.
                         recorder.requests.append({LocalPayloadCodec::encodeRequest(*request), int(command)});
                     });
    QObject::connect(&widget, &CUsbDevSrvWidget::refresh, &widget,
                     [&recorder](CUsbDevSrvItem *row, bool fromCache) { recorder.refreshes.append({row, fromCache}); });
}

} // namespace

class Tst_statecycle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void stateReader_data();
    void stateReader();
    void transitions_data();
    void transitions();
    void silentReactivationList();
    void delayRefresh();
    void actionRules_data();
    void actionRules();

private:
    TestSettingsSandbox m_sandbox;
};

void Tst_statecycle::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

void Tst_statecycle::init()
{
    // Administrator rights are the starting point, and the short delays keep the tests quick. For
    // themselves, transitions raises the plug-out wait to 60000 and delayRefresh the refresh delay
    // to 300.
    ManagerSeams::setAdministrator(true);
    setOption(QStringLiteral("srvDelayRefreshTimeout"), 100);
    setOption(QStringLiteral("waitAfterPlugoutTimeout"), 100);
    setOption(QStringLiteral("transferRateInterval"), 1);
}

void Tst_statecycle::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.clear();
}

void Tst_statecycle::stateReader_data()
{
    // The answers to the two rows' requests, by shape; the states the rows
    // hold afterwards (7 when nothing was taken).
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("state1");
    QTest::addColumn<int>("state2");

    QTest::newRow("two answers in one write") << "coalesced" << 1 << 4;
    QTest::newRow("an answer split at byte 700") << "split" << 1 << 4;
    // The bad lead shares one write with both valid answers. The reader drops what it has buffered
    // rather than look for a next frame, so the second row stays at 7 although its own answer was
    // well formed.
    QTest::newRow("lead 5 before a valid answer: both discarded") << "lead5" << 7 << 7;
    // Well formed, but for port 3, where no row exists. Its bytes are taken off the stream, so the
    // answer behind it still reaches the second row and sets 4.
    QTest::newRow("an answer for a row that is gone is consumed") << "gone" << 7 << 4;
    QTest::newRow("array length 1443: discarded") << "short" << 7 << 7;
    // 0xFFFFFFFF is how QDataStream marks a null byte array, so no array bytes follow it; the
    // frame is dropped like the one with a short length.
    QTest::newRow("array length 0xFFFFFFFF: discarded") << "null" << 7 << 7;
}

void Tst_statecycle::stateReader()
{
    QFETCH(QString, shape);
    QFETCH(int, state1);
    QFETCH(int, state2);

    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    // Nothing answers until the answers are scripted below.
    FakeService::Reply none;
    none.none = true;
    // One silent reply for the request of each row added below, so both rows stay at 7 and a 7 at
    // the end shows that nothing was taken.
    script.replies[RyxLocal::CmdState2] = {none, none};
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(1, 0x1111, 1), handDevice(2, 0x2222, 2)});
    CUsbDeviceItem *first = server->findDeviceItem(0x1111, 0x5678, 1);
    CUsbDeviceItem *second = server->findDeviceItem(0x2222, 0x5678, 2);
    QVERIFY(first && second);
    rig.settle(2);

    const QByteArray a = LocalReplyCodec::encodeState2(first->deviceInfo(), VaraStateActivated);
    const QByteArray b = LocalReplyCodec::encodeState2(second->deviceInfo(), VaraStateDeactivated);
    DEVICE_INFO gone = first->deviceInfo();
    gone.portNumber = 3;
    QList<FakeService::Reply> replies;
    if (shape == "coalesced")
        replies = {reply(a, true), reply(b)};
    else if (shape == "split")
        replies = {reply(a, false, 700), reply(b)};
    else if (shape == "lead5")
        replies = {reply(LocalReplyCodec::encodeState(VaraStateActivated) + QByteArray(1450, '\0') + a, true),
                   reply(b)};
    else if (shape == "gone")
        replies = {reply(LocalReplyCodec::encodeState2(gone, VaraStateActivated), true), reply(b)};
    else if (shape == "short")
        replies = {reply(brokenState2(1443, 1443) + a, true), reply(b)};
    else if (shape == "null")
        replies = {reply(brokenState2(0xFFFFFFFFu, 0) + a, true), reply(b)};
    rig.service.setReplies(RyxLocal::CmdState2, replies);

    rig.widget->onDevStateChangeEvent();
    // Two requests came from adding the rows and two from the state change event, which makes 4.
    QTRY_COMPARE_WITH_TIMEOUT(rig.service.frames(RyxLocal::CmdState2).size(), 4, 5000);
    // The fourth request arriving says nothing about its answer. The wait covers the gaps in the
    // split answer and the handling of what was read.
    QTest::qWait(400);
    QCOMPARE(first->cachedState(), state1);
    QCOMPARE(second->cachedState(), state2);
    QCOMPARE(first->state(), state1);
    QCOMPARE(second->state(), state2);
    // Leftover bytes would be taken as the start of the next answer.
    QCOMPARE(rig.widget->asyncRequest()->bytesAvailable(), 0);
}

void Tst_statecycle::transitions_data()
{
    QTest::addColumn<int>("oldState");
    QTest::addColumn<int>("newState");
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<bool>("previousInUse");
    QTest::addColumn<QString>("reactivation"); // "0", "1", "fail"
    QTest::addColumn<bool>("availableNotice");
    QTest::addColumn<bool>("plugoutWait");
    QTest::addColumn<bool>("pendingRequest");
    QTest::addColumn<bool>("otherActivated");
    QTest::addColumn<bool>("compressed");
    // Outcomes.
    QTest::addColumn<QString>("notice"); // "", "disconnected", "available"
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QList<bool>>("compression");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("green");
    QTest::addColumn<bool>("plugoutTimer");
    QTest::addColumn<bool>("pluggedInTimer");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("rateThread");

    // The flags column holds what is left of these two bits. An old state of 4 or below, or a
    // previous use, starts with both; otherwise DisconnectExpected stands alone. So 7 to 1 ends as
    // it began, while 1 to 7 loses ActivatedHere.
    const int expected = PORT_CACHE_ENTRY::DisconnectExpected;
    const int here = PORT_CACHE_ENTRY::ActivatedHere;
    //                                                old new inUse prev  react avail wait  pend  other comp
    QTest::newRow("activated here")
        << 7 << 1 << false << false << "0" << false << false << false << false << false
        << "" << false << QList<bool>() << "Activated" << true << false << true << expected << true;
    // The list answer "1" plays no part here, as it matters when an activated device goes; both
    // bits come through unchanged.
    QTest::newRow("activating to activated: display only")
        << 0 << 1 << false << false << "1" << false << false << false << false << false
        << "" << false << QList<bool>() << "Activated" << true << false << true << (here | expected) << true;
    QTest::newRow("plugged out by the user: no notice")
        << 1 << 7 << false << false << "0" << false << false << false << false << false
        << "" << false << QList<bool>() << "Available" << false << true << false << expected << false;
    // Answer "1" from the reactivation list means that nobody gave the device up on purpose, so
    // DisconnectExpected is cleared and the warning shown. With "0" or a failed query the bit
    // stays and no notice appears.
    QTest::newRow("lost while in use: the warning")
        << 1 << 7 << false << false << "1" << false << false << false << false << false
        << "disconnected" << false << QList<bool>() << "Available" << false << true << false << 0 << false;
    QTest::newRow("reactivation list fails: expected")
        << 1 << 7 << false << false << "fail" << false << false << false << false << false
        << "" << false << QList<bool>() << "Available" << false << true << false << expected << false;
    // The record says in use while the state is 7: another host holds the device, so the status
    // text is Deactivated rather than Available.
    QTest::newRow("claimed elsewhere at once: shown as deactivated")
        << 1 << 7 << true << false << "0" << false << false << false << false << false
        << "" << false << QList<bool>() << "Deactivated" << false << true << false << expected << false;
    // The state stays at 7; the change lies in prevInUse being true while the device is now free.
    // The notice also needs the port's option and no running plug-out timer, as the next two cases
    // show.
    QTest::newRow("released by another host, notice on")
        << 7 << 7 << false << true << "0" << true << false << false << false << false
        << "available" << false << QList<bool>() << "Available" << false << false << false << (here | expected)
        << false;
    QTest::newRow("released by another host, notice off")
        << 7 << 7 << false << true << "0" << false << false << false << false << false
        << "" << false << QList<bool>() << "Available" << false << false << false << (here | expected) << false;
    // The plug-out timer is still running because the test started it, not because of setState.
    QTest::newRow("released during the plug-out wait: no notice")
        << 7 << 7 << false << true << "0" << true << true << false << false << false
        << "" << false << QList<bool>() << "Available" << false << true << false << (here | expected) << false;
    QTest::newRow("last device left: the waiting request is granted")
        << 1 << 7 << false << false << "0" << false << false << true << false << false
        << "" << true << QList<bool>() << "Available" << false << true << false << expected << false;
    // The neighbour is on the same port and at state 1, so the port is not free yet. It also keeps
    // the server's rate thread going.
    QTest::newRow("another device still activated: the request waits")
        << 1 << 7 << false << false << "0" << false << false << true << true << false
        << "" << false << QList<bool>() << "Available" << false << true << false << expected << true;
    QTest::newRow("compressed device activated")
        << 7 << 1 << false << false << "0" << false << false << false << false << true
        << "" << false << QList<bool>{true} << "Activated" << true << false << true << expected << true;
}

// The order of setState's steps, seen from outside: notices, the granted
// request, the compression signal, the status column, the timers, the
// entry's flag bits and the rate thread.
void Tst_statecycle::transitions()
{
    QFETCH(int, oldState);
    QFETCH(int, newState);
    QFETCH(bool, inUse);
    QFETCH(bool, previousInUse);
    QFETCH(QString, reactivation);
    QFETCH(bool, availableNotice);
    QFETCH(bool, plugoutWait);
    QFETCH(bool, pendingRequest);
    QFETCH(bool, otherActivated);
    QFETCH(bool, compressed);
    QFETCH(QString, notice);
    QFETCH(bool, granted);
    QFETCH(QList<bool>, compression);
    QFETCH(QString, status);
    QFETCH(bool, green);
    QFETCH(bool, plugoutTimer);
    QFETCH(bool, pluggedInTimer);
    QFETCH(int, flags);
    QFETCH(bool, rateThread);

    // Long enough for the plug-out timer to be still running when it is checked at the end.
    setOption(QStringLiteral("waitAfterPlugoutTimeout"), 60000);
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    script.defaultState = VaraStateUnknown;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    // Both devices sit on port 2 and so share a port row, which is what a waiting request depends
    // on.
    HandDevice hand = handDevice(2, 0x3333, 1);
    HandDevice other = handDevice(2, 0x4444, 2);
    CUsbDevSrvItem *server = rig.addServer(ServerA, {hand, other});
    CUsbDeviceItem *row = server->findDeviceItem(0x3333, 0x5678, 2);
    CUsbDeviceItem *neighbour = server->findDeviceItem(0x4444, 0x5678, 2);
    QVERIFY(row && neighbour);
    rig.settle(2);
    CUsbHubItem *port = row->hubItem();

    PORT_CACHE_ENTRY entry(nullptr, 0x3333, 0x5678, 2, false);
    entry.prevInUse = previousInUse;
    entry.flags = PORT_CACHE_ENTRY::DisconnectExpected | (oldState <= 4 || previousInUse ? PORT_CACHE_ENTRY::ActivatedHere : 0);
    row->setPortEntry(&entry);
    row->deviceRecord()->setCompressed(compressed ? 1 : 0);
    // Set in the cache without setState, so the neighbour counts as activated but causes no
    // notices, timers or signals of its own.
    if (otherActivated)
        neighbour->setCachedState(1);

    // The row reaches its old state first, as the service reported it.
    if (oldState != 7) {
        row->setCachedState(oldState);
        row->setState(oldState);
        // setState may have changed the flags on the way to the old state; the bit is put back so
        // that the tested step starts from a known value.
        entry.flags |= PORT_CACHE_ENTRY::ActivatedHere;
    }
    if (!compressed)
        QVERIFY(!row->compressionThread());
    // Written again because setState updates prevInUse itself. The record's in-use mark follows
    // here, after the old state was reached with the device free.
    entry.prevInUse = previousInUse;
    row->deviceRecord()->setInUse(inUse ? 1 : 0);
    port->setBecomesAvailableNotice(availableNotice);
    if (plugoutWait) {
        row->waitAfterPlugoutTimer()->setSingleShot(true);
        row->waitAfterPlugoutTimer()->start(60000);
    }
    REQUEST_DEVICE_INFO request;
    request.requesterName = QStringLiteral("bob@other");
    request.device.portNumber = 2;
    if (pendingRequest)
        port->setPendingRequest(request);
    FakeService::Reply answer;
    if (reactivation == "fail")
        answer.keep = 0;
    else
        answer.bytes = reactivation.toLatin1();
    rig.service.setReplies(RyxLocal::CmdReactivateList, {answer});
    Recorder recorder;
    record(*rig.widget, recorder);
    // Reaching the old state may have raised notices; from here on just the tested step counts.
    rig.notices.clear();

    row->setCachedState(newState);
    row->setState(newState);

    QStringList texts;
    for (const TrayNotice &shown : std::as_const(rig.notices))
        texts.append(shown.text);
    if (notice.isEmpty()) {
        QVERIFY2(rig.notices.isEmpty(), qPrintable(texts.join('|')));
    } else {
        QCOMPARE(rig.notices.size(), 1);
        const TrayNotice &shown = rig.notices.first();
        QCOMPARE(shown.title, QCoreApplication::applicationName());
        QCOMPARE(shown.timeoutMs, 10000);
        const QString where = server->text(0);
        if (notice == "disconnected") {
            QCOMPARE(shown.text, QStringLiteral("\"%1\" on %2 has been disconnected.").arg(row->name(), where));
            QCOMPARE(shown.icon, int(QSystemTrayIcon::Warning));
        } else {
            QCOMPARE(shown.text, QStringLiteral("\"%1\" on %2 is now available.").arg(row->name(), where));
            QCOMPARE(shown.icon, int(QSystemTrayIcon::Information));
        }
    }
    QCOMPARE(recorder.requests.size(), granted ? 1 : 0);
    if (granted) {
        // The grant must carry the very request that was waiting, compared as encoded bytes, and
        // leave the port's request timer stopped.
        QCOMPARE(recorder.requests.first().second, int(RyxLocal::CmdRequestDeviceYes));
        QCOMPARE(recorder.requests.first().first, LocalPayloadCodec::encodeRequest(request));
        QVERIFY(!port->pendingRequestTimer()->isActive());
    }
    QCOMPARE(recorder.compression, compression);
    QCOMPARE(row->text(1), status);
    QCOMPARE(row->foreground(1).color() == QColor(Qt::darkGreen) || row->foreground(1).color() == QColor("green"),
             green);
    QCOMPARE(entry.statusText, status);
    QCOMPARE(row->waitAfterPlugoutTimer()->isActive(), plugoutTimer);
    QCOMPARE(row->pluggedInPeriodTimer()->isActive(), pluggedInTimer);
    QCOMPARE(int(entry.flags) & (PORT_CACHE_ENTRY::ActivatedHere | PORT_CACHE_ENTRY::DisconnectExpected), flags);
    QCOMPARE(server->isTransferRateThreadRunning(), rateThread);
    // A compressed row at state 1 has its thread; at 7, or without compression, there is none.
    QCOMPARE(bool(row->compressionThread()), compressed && newState <= 4);
    QCOMPARE(row->state(), newState);
    // setState stores the current use for the next comparison. In the table the "claimed
    // elsewhere" case alone ends with true.
    QCOMPARE(entry.prevInUse, inUse && !plugoutWait);
    // The entry is a local declared after the rig, so it goes first; without this the row would be
    // left with a dangling pointer.
    row->setPortEntry(nullptr);
}

// A service that takes the connection and never answers holds the GUI
// thread for the connect and answer time-outs at most.
void Tst_statecycle::silentReactivationList()
{
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CUsbDevSrvItem *server = rig.addServer(ServerA, {handDevice(2, 0x3333, 1)});
    CUsbDeviceItem *row = server->findDeviceItem(0x3333, 0x5678, 2);
    QVERIFY(row);
    rig.settle(1);
    PORT_CACHE_ENTRY entry(nullptr, 0x3333, 0x5678, 2, false);
    entry.flags = 0;
    row->setPortEntry(&entry);
    row->setCachedState(1);
    row->setState(1);
    FakeService::Reply silent;
    silent.none = true;
    rig.service.setReplies(RyxLocal::CmdReactivateList, {silent});
    // Cleared again after setState(1), so the expectation found below can come from the time-out
    // alone.
    entry.flags = 0;
    rig.notices.clear();

    QElapsedTimer clock;
    clock.start();
    row->setCachedState(7);
    // The call queries the list synchronously, which is why the clock around it measures the whole
    // wait; 13000 ms is the upper limit.
    row->setState(7);
    QVERIFY2(clock.elapsed() < 13000, qPrintable(QString::number(clock.elapsed())));
    // No answer is treated like a failed query: the loss counts as expected and no warning is
    // shown.
    QVERIFY(row->isDisconnectExpected());
    QVERIFY(rig.notices.isEmpty());
    row->setPortEntry(nullptr);
}

void Tst_statecycle::delayRefresh()
{
    StateCycleRig rig;
    QString error;
    FakeService::Script script;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    setOption(QStringLiteral("srvDelayRefreshTimeout"), 300);
    HandDevice busy = handDevice(2, 0x5555, 1);
    busy.inUse = true;
    HandDevice free = handDevice(3, 0x6666, 2);
    // Both servers carry "Hub-7" at different addresses, so the list treats the second as another
    // way to the same server.
    CUsbDevSrvItem *home = rig.addServer(ServerA, {busy, free}, QStringLiteral("Hub-7"));
    CUsbDevSrvItem *alias = rig.addServer(ServerB, {busy, free}, QStringLiteral("Hub-7"));
    // Two servers with two devices make four requests, the base for the count of 7 below.
    rig.settle(4);
    Recorder recorder;
    record(*rig.widget, recorder);
    CUsbDeviceItem *occupied = home->findDeviceItem(0x5555, 0x5678, 2);
    CUsbDeviceItem *released = home->findDeviceItem(0x6666, 0x5678, 3);
    QVERIFY(occupied && released);

    // Three answers for the occupied device within the delay: one refresh.
    const QByteArray answer = LocalReplyCodec::encodeState2(occupied->deviceInfo(), VaraStateUnknown);
    rig.service.setReplies(RyxLocal::CmdState2, {reply(answer), reply(answer), reply(answer)});
    for (int i = 0; i < 3; ++i)
        rig.widget->onRequestPnpStateAsync(occupied->deviceInfo());
    QTRY_COMPARE_WITH_TIMEOUT(rig.service.frames(RyxLocal::CmdState2).size(), 7, 5000);
    QTest::qWait(700);
    QCOMPARE(recorder.refreshes.count({home, true}), 1);
    // The alias's port 2 follows too, once.
    QCOMPARE(recorder.refreshes.count({alias, true}), 1);

    // Rows rebuilt from the cache ask the service nothing.
    const int before = rig.service.frames(RyxLocal::CmdState2).size();
    occupied->update(true);
    released->update(true);
    QTest::qWait(200);
    QCOMPARE(rig.service.frames(RyxLocal::CmdState2).size(), before);

    // A free device: no refresh of its own server, one of the alias.
    recorder.refreshes.clear();
    rig.service.setReplies(RyxLocal::CmdState2,
                           {reply(LocalReplyCodec::encodeState2(released->deviceInfo(), VaraStateUnknown))});
    rig.widget->onRequestPnpStateAsync(released->deviceInfo());
    QTest::qWait(700);
    QCOMPARE(recorder.refreshes.count({home, true}), 0);
    QCOMPARE(recorder.refreshes.count({alias, true}), 1);
}

void Tst_statecycle::actionRules_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<QString>("port"); // "", "autoconnect", "devautocon"
    QTest::addColumn<QString>("device"); // "free", "activated", "occupied", "owner-no-at", "ipv4-owner-on-ipv6", "cached"
    QTest::addColumn<bool>("ipv6Server");
    QTest::addColumn<bool>("canActivate");
    QTest::addColumn<bool>("canDeactivate");
    QTest::addColumn<bool>("canRequest");

    QTest::newRow("a free device") << true << "" << "free" << false << true << false << false;
    QTest::newRow("an activated device") << true << "" << "activated" << false << false << true << false;
    // Auto-Connect leaves deactivation to administrators; this case and the next differ in role
    // alone.
    QTest::newRow("Auto-Connect port, administrator") << true << "autoconnect" << "activated" << false << false
                                                      << true << false;
    QTest::newRow("Auto-Connect port, user") << false << "autoconnect" << "activated" << false << false << false
                                             << false;
    QTest::newRow("Vuvurov-Odevezuv device, user") << false << "devautocon" << "activated" << false << false
                                                   << false << false;
    QTest::newRow("Vuvurov-Odevezuv device, administrator") << true << "devautocon" << "activated" << false
                                                            << false << true << false;
    QTest::newRow("occupied by a user of another host") << true << "" << "occupied" << false << false << false
                                                        << true;
    QTest::newRow("owner text without an at sign") << true << "" << "owner-no-at" << false << false << false
                                                   << false;
    QTest::newRow("IPv4 owner of a device on an IPv6 server") << true << "" << "occupied" << true << false
                                                              << false << false;
    // Built from a cache entry, so there is no device record to consult; the cached state 1 still
    // has to allow deactivation.
    QTest::newRow("a row without record") << true << "" << "cached" << false << false << true << false;
}

void Tst_statecycle::actionRules()
{
    QFETCH(bool, administrator);
    QFETCH(QString, port);
    QFETCH(QString, device);
    QFETCH(bool, ipv6Server);
    QFETCH(bool, canActivate);
    QFETCH(bool, canDeactivate);
    QFETCH(bool, canRequest);

    // Setup runs as administrator; the role under test is set after the settings are written.
    ManagerSeams::setAdministrator(true);
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    const QHostAddress address = ipv6Server ? QHostAddress(QStringLiteral("2001:db8::20")) : ServerA;
    HandDevice hand = handDevice(2, 0x7777, 1);
    hand.inUse = device == "occupied" || device == "owner-no-at";
    CUsbHubItem *hub = nullptr;
    CUsbDeviceItem *row = nullptr;
    std::unique_ptr<PORT_CACHE_ENTRY> entry;
    CUsbDevSrvItem *server = rig.addServer(address, {hand});
    rig.settle(1);
    row = server->findDeviceItem(0x7777, 0x5678, 2);
    QVERIFY(row);
    hub = row->hubItem();
    if (device == "cached") {
        entry = std::make_unique<PORT_CACHE_ENTRY>(nullptr, 0x7777, 0x5678, 2, false);
        // The new row goes under the same port and the old one is deleted, so the port answers for
        // the cached row alone. The row works from the entry, hence the pointer kept at function
        // level.
        auto *cachedRow = new CUsbDeviceItem(entry.get(), hub);
        delete row;
        row = cachedRow;
    }
    // The owner text needs an at sign for a request to be possible. This block is skipped for the
    // cached row, which has no record to write to.
    if (hand.inUse) {
        const QByteArray owner = device == "owner-no-at" ? QByteArray("carol") : QByteArray("carol@desk");
        row->deviceRecord()->setOwnerUserName(owner);
        row->deviceRecord()->setOwnerAddress(toVaraAddress(QHostAddress(QStringLiteral("192.0.2.77")), 0));
    }
    row->setCachedState(device == "activated" || device == "cached" ? 1 : 7);
    QSettings settings = systemSettings();
    if (port == "autoconnect")
        settings.setValue(QStringLiteral("slots/%1/%2").arg(serverGroupName(address), QLatin1String(SettingsKeys::autoConnect)),
                          0xFFFFFFFFu);
    if (port == "devautocon") {
        settings.beginGroup(QLatin1String(SettingsKeys::options));
        // One array element with the vendor, product and serial number of the device under test,
        // so the rule applies to this device and not to its port.
        settings.beginWriteArray(QLatin1String(SettingsKeys::autoConnect));
        settings.setArrayIndex(0);
        settings.setValue(QLatin1String(SettingsKeys::vendorId), 0x7777);
        settings.setValue(QLatin1String(SettingsKeys::productId), 0x5678);
        settings.setValue(QLatin1String(SettingsKeys::serialNumber), hand.serial);
        settings.endArray();
        settings.endGroup();
    }
    settings.sync();
    ManagerSeams::setAdministrator(administrator);

    // Started as true so that an expected false has to be written by the call.
    bool activate = true;
    bool deactivate = true;
    bool request = true;
    hub->actionStates(&activate, &deactivate, &request);
    QCOMPARE(activate, canActivate);
    QCOMPARE(deactivate, canDeactivate);
    QCOMPARE(request, canRequest);
    QCOMPARE(hub->canDeactivate(), canDeactivate);
    // Null is allowed for results the caller does not want; the call must simply return.
    hub->actionStates(nullptr, nullptr, nullptr);
    if (device == "cached") {
        QVERIFY(row->canDeactivate());
        QVERIFY(!row->canActivate(7));
    }
}

QTEST_MAIN(Tst_statecycle)
#include "tst_statecycle.moc"
