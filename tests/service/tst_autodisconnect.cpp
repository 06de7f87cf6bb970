/*
 * Drives a service's auto-disconnect schedule and checks the stored deadline, the warning sent to
 * the managers and the final plug-out. Each test starts the fixture, writes the settings, sets the
 * popup time if it matters, attaches a Recorder and only then arms the schedule, so that no event
 * is missed. Two clocks are at work: stored deadlines follow m_now, which stands still until a
 * test moves it, while the timers run in real time at ScaleMs per second. A test that lets time
 * pass therefore has to advance m_now itself to keep the two in step.
 */
#include "servicefixture.h"

#include <service/src/servicesettings.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <optional>

namespace {

using Cmd = CRyxServiceRequest::ServiceCommand;
namespace K = SettingsKeys;

// One second of the schedule lasts this many milliseconds here.
constexpr int ScaleMs = 10;
// Ahead of the real clock: the service's cleaner removes deadlines that
// have passed, on its own thread.
constexpr qint64 AheadSeconds = 10LL * 365 * 86400;
// Qt's coarse timers may fire up to 5 % early.
constexpr double Early = 0.9;

// A stick behind a hub: port 2003 divided by 1000 gives 2, the port whose settings and deadline
// apply to it.
const QByteArray HubOnPort2 = R"({"devices": [{"kind": "hub", "port": 2}, {"kind": "storage", "port": 2003}]})";
const QString V4 = QStringLiteral("127.0.0.1");
// Its first four bytes are those of 127.0.0.1.
const QString V6 = QStringLiteral("7f00:1::2");

QString slotKey(const QString &server, const char *key, int port)
{
    return QStringLiteral("slots/") + server + QLatin1Char('/') + K::perPort(key, port);
}

// Auto-Disconnect on for the ports of mask; minutes for port n unless invalid.
void configure(const QString &server, unsigned mask, int port, const QVariant &minutes)
{
    // Bit n - 1 of mask stands for port n, so 2u turns on port 2 and 4u port 3. An invalid minutes
    // writes no timeout key, which is how the default of 60 minutes gets tested.
    const auto settings = managerSettings();
    settings->setValue(QStringLiteral("slots/") + server + QStringLiteral("/autoDisconnect"), mask);
    if (minutes.isValid())
        settings->setValue(slotKey(server, K::autoDisconnectTimeout, port), minutes);
}

void setPopup(int seconds)
{
    // The length of the final phase, in schedule seconds: the warning comes this long before the
    // deactivation. The tests set it before they arm a schedule.
    managerSettings()->setValue(QStringLiteral("options/disconnectPopupTimeout"), seconds);
}

std::optional<qint64> deadline(const QString &server, int port)
{
    // Checking for the key first keeps "no deadline" apart from a stored 0, which toLongLong would
    // also return for a missing key.
    const auto settings = managerSettings();
    const QString key = slotKey(server, K::autoDisconnectAt, port);
    if (!settings->contains(key))
        return std::nullopt;
    return settings->value(key).toLongLong();
}

QStringList deadlineKeys()
{
    // Searches every server's group, so a deadline stored under the wrong server or port shows up
    // as well. Sorted to make the comparison independent of the order of the keys.
    QStringList keys = managerSettings()->allKeys().filter(QLatin1String(K::autoDisconnectAt));
    keys.sort();
    return keys;
}

DEVICE_INFO ipv6Record(const DEVICE_INFO &like)
{
    // Only the address changes. Server port, device address, bus and port number stay those of the
    // IPv4 record, so nothing but the full server address can tell the two devices apart.
    DEVICE_INFO info = like;
    info.server = toVaraAddress(QHostAddress(V6), like.server.port);
    return info;
}

bool sameDevice(const DEVICE_INFO &first, const DEVICE_INFO &second)
{
    // The prolonged mark is left out on purpose: a warning sent after a prolongation must still
    // match the record the test armed.
    return isSameVaraAddress(first.server, second.server) && first.addr == second.addr
        && first.busno == second.busno && first.portNumber == second.portNumber;
}

qint64 scaled(double seconds)
{
    // Converts schedule seconds to real milliseconds, cutting off fractions: 90 seconds with the
    // Early margin are 81, hence 810 ms.
    return qint64(seconds * ScaleMs);
}

// What the service tells the managers and when, from the moment it was attached.
struct Recorder
{
    // Connects to both signals of the service. The clock starts before the test arms anything, so
    // a measured time covers at least the timer's whole delay and the lower bounds in the tests
    // hold.
    void attach(CServiceObject *service, QObject *context)
    {
        clock.start();
        QObject::connect(service, &CServiceObject::sig_SendNotification, context,
                         [this](CRyxServiceManager::ServiceNotification type, const QByteArray &data, uint) {
                             if (type == RyxLocal::NotifyConfigChanged) {
                                 ++configChanged;
                             } else if (type == RyxLocal::NotifyDevTimeOut) {
                                 DEVICE_INFO info;
                                 // A payload that does not decode adds to neither list, which
                                 // keeps warnings and warningTimes at the same length.
                                 if (LocalPayloadCodec::decodeDevice(data, info) == ResultSuccess) {
                                     warnings.append(info);
                                     warningTimes.append(clock.elapsed());
                                 }
                             }
                         });
        QObject::connect(service, &CServiceObject::sig_devicePlugOut, context, [this](DEVICE_INFO *info) {
            // Copies the record, as the signal passes only a pointer and the tests look at it
            // later.
            plugouts.append(*info);
            plugoutTimes.append(clock.elapsed());
        });
    }

    int warningsFor(const DEVICE_INFO &device) const
    {
        // Counts by device, because two servers' warnings can arrive in either order.
        return int(std::count_if(warnings.cbegin(), warnings.cend(),
                                 [&](const DEVICE_INFO &info) { return sameDevice(info, device); }));
    }

    QElapsedTimer clock;
    int configChanged = 0;
    QList<DEVICE_INFO> warnings;
    // Entry i is the time of warnings[i], in milliseconds since attach; plugoutTimes goes with
    // plugouts in the same way.
    QList<qint64> warningTimes;
    QList<DEVICE_INFO> plugouts;
    QList<qint64> plugoutTimes;
};

} // namespace

class TestAutoDisconnect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void deadlines_data();
    void deadlines();
    void schedule_data();
    void schedule();
    void prolongation();
    void secondActivationReplacesSchedule();
    void ipv6BesideIpv4_data();
    void ipv6BesideIpv4();
    void refusedDeactivationKeepsDeadline();
    void reconnectionArmsNothing();

private:
    [[nodiscard]] bool start(const QByteArray &table = QByteArray());
    QByteArray restart(DEVICE_INFO info, quint16 extraSeconds);

    ServiceFixture m_fixture;
    // The clock of the stored deadlines: m_start when the schedule begins.
    qint64 m_start = 0;
    // What the service takes for the current time, in seconds since the epoch. Tests add to it
    // when schedule time has passed.
    qint64 m_now = 0;
};

void TestAutoDisconnect::initTestCase()
{
    // A queued signal can carry this type only once it is registered, which matters if a
    // notification is emitted on another thread than the recorder's.
    qRegisterMetaType<CRyxServiceManager::ServiceNotification>();
}

void TestAutoDisconnect::cleanup()
{
    // Runs after every data row, also after a failed check, so each row begins with a service of
    // its own and no timers left from the row before.
    m_fixture.stop();
}

bool TestAutoDisconnect::start(const QByteArray &table)
{
    // Returns false when the fixture does not come up; the service pointer is used only after that
    // check.
    if (!m_fixture.start(table))
        return false;
    m_start = QDateTime::currentSecsSinceEpoch() + AheadSeconds;
    m_now = m_start;
    // The callback reads m_now at each call, so a later change counts for the next deadline
    // computed. It has to be in place before a schedule is armed, or that deadline would follow
    // the real clock.
    m_fixture.service->setAutoDisconnectTimeBase([this] { return m_now; }, ScaleMs);
    return true;
}

// "CmdRestartTimeout" as the manager sends it: its warning's record, marked prolonged.
QByteArray TestAutoDisconnect::restart(DEVICE_INFO info, quint16 extraSeconds)
{
    // The record is taken by value, so the mark does not reach the caller's copy, which may be an
    // entry of the recorder.
    info.prolonged = 1;
    return m_fixture.exchange(
        RyxFrame::encode(Cmd::CmdRestartTimeout, LocalPayloadCodec::encodeRestartTimeout(info, extraSeconds)), 1);
}

void TestAutoDisconnect::deadlines_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<int>("minutesPort");
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<QString>("server");
    QTest::addColumn<uint>("port");
    // Empty: nothing stored and nothing sent.
    QTest::addColumn<QString>("key");
    // Distance of the deadline from m_start; minutes times 60 after clamping, so 9999 minutes give
    // 599940.
    QTest::addColumn<qint64>("seconds");

    const QString none;
    QTest::newRow("no group for the server") << none << 0u << 2 << QVariant() << V4 << 2u << none << qint64(0);
    // Mask 1 is port 1's bit; port 2 would need 2.
    QTest::newRow("the port's bit is clear") << V4 << 1u << 2 << QVariant(1) << V4 << 2u << none << qint64(0);
    QTest::newRow("no timeout stored: 60 minutes")
        << V4 << 2u << 2 << QVariant() << V4 << 2u << slotKey(V4, K::autoDisconnectAt, 2) << qint64(3600);
    QTest::newRow("0 minutes is clamped to 1")
        << V4 << 2u << 2 << QVariant(0) << V4 << 2u << slotKey(V4, K::autoDisconnectAt, 2) << qint64(60);
    QTest::newRow("above 9999 minutes is clamped to 9999")
        << V4 << 2u << 2 << QVariant(20000) << V4 << 2u << slotKey(V4, K::autoDisconnectAt, 2) << qint64(599940);
    // Five minutes of port 2 make 300 seconds. Taking the timeout from the decoy key of port 2003
    // would make 60.
    QTest::newRow("hub port 2003 counts as port 2")
        << V4 << 2u << 2 << QVariant(5) << V4 << 2003u << slotKey(V4, K::autoDisconnectAt, 2) << qint64(300);
    QTest::newRow("bit 31 for port 32") << V4 << 0x80000000u << 32 << QVariant(3) << V4 << 32u
                                        << slotKey(V4, K::autoDisconnectAt, 32) << qint64(180);
    QTest::newRow("an IPv6 server's own group")
        << V6 << 2u << 2 << QVariant(3) << V6 << 2u << slotKey(V6, K::autoDisconnectAt, 2) << qint64(180);
    QTest::newRow("the IPv6 server with 127.0.0.1's first bytes is another server")
        << V6 << 2u << 2 << QVariant(3) << V4 << 2u << none << qint64(0);
    // Both addresses begin with 2001:db8 and differ only in the last group, so the whole address
    // must be compared.
    QTest::newRow("another IPv6 server of the same network")
        << QStringLiteral("2001:db8::11") << 2u << 2 << QVariant(3) << QStringLiteral("2001:db8::10") << 2u << none
        << qint64(0);
}

// Settings decide whether a device gets a deadline, and which.
void TestAutoDisconnect::deadlines()
{
    QFETCH(QString, group);
    QFETCH(uint, mask);
    QFETCH(int, minutesPort);
    QFETCH(QVariant, minutes);
    QFETCH(QString, server);
    QFETCH(uint, port);
    QFETCH(QString, key);
    QFETCH(qint64, seconds);

    QVERIFY(start());
    if (!group.isEmpty()) {
        configure(group, mask, minutesPort, minutes);
        // A decoy: the key of a hub port's own number is not port 2's.
        managerSettings()->setValue(slotKey(group, K::autoDisconnectTimeout, 2003), 1);
    }
    DEVICE_INFO info = m_fixture.record(port, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    // The row's server replaces the fixture's. No device is activated here: setupAutoDisconnect
    // needs only the record and the settings.
    info.server = toVaraAddress(QHostAddress(server), 9200);
    info.addr = 2;
    Recorder events;
    events.attach(m_fixture.service, this);

    m_fixture.service->setupAutoDisconnect(&info);

    // Checked without running the event loop: the notification and the stored deadline must both
    // be there when the call returns.
    QCOMPARE(events.configChanged, key.isEmpty() ? 0 : 1);
    QCOMPARE(deadlineKeys(), key.isEmpty() ? QStringList() : QStringList{key});
    if (!key.isEmpty())
        QCOMPARE(managerSettings()->value(key).toLongLong(), m_start + seconds);
}

void TestAutoDisconnect::schedule_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<uint>("port");
    QTest::addColumn<uint>("productId");
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<int>("popup");
    // Seconds after the activation; -1: no warning.
    QTest::addColumn<int>("warnAt");
    // Also the stored deadline's distance from m_start, as m_now does not move in this test.
    QTest::addColumn<int>("deactivateAt");

    const QByteArray builtIn;
    const uint printer = ServiceFixture::PrinterPid;
    QTest::newRow("warning at T - P, deactivation P later")
        << builtIn << 2u << printer << QVariant(2) << 30 << 90 << 120;
    // The boundary: T = 120 equals P + 60, so the warning comes at 120 - 60 = 60.
    QTest::newRow("T = P + 60 still warns") << builtIn << 2u << printer << QVariant(2) << 60 << 60 << 120;
    // T = 60 is less than 30 + 60 = 90, so the device goes without a warning.
    QTest::newRow("T below P + 60: deactivation at T, no warning")
        << builtIn << 2u << printer << QVariant(1) << 30 << -1 << 60;
    QTest::newRow("0 minutes: after one minute, not at once")
        << builtIn << 2u << printer << QVariant(0) << 30 << -1 << 60;
    QTest::newRow("hub port 2003 on port 2's settings: the stick is ejected")
        << HubOnPort2 << 2003u << uint(ServiceFixture::StoragePid) << QVariant(1) << 30 << -1 << 60;
}

// A real device on the simulated server and the driver stand-in.
void TestAutoDisconnect::schedule()
{
    QFETCH(QByteArray, table);
    QFETCH(uint, port);
    QFETCH(uint, productId);
    QFETCH(QVariant, minutes);
    QFETCH(int, popup);
    QFETCH(int, warnAt);
    QFETCH(int, deactivateAt);

    QVERIFY(start(table));
    // Port 2003 gives 2, and thus mask 1 << 1 = 2; a port below 1000 is its own settings port.
    const int settingsPort = int(port >= 1000 ? port / 1000 : port);
    configure(V4, 1u << (settingsPort - 1), settingsPort, minutes);
    setPopup(popup);
    DEVICE_INFO info = m_fixture.record(port, ServiceFixture::SimVendor, uint16_t(productId));
    const int number = m_fixture.activate(info);
    QVERIFY(number != 0);
    Recorder events;
    events.attach(m_fixture.service, this);

    m_fixture.service->setupAutoDisconnect(&info);

    QCOMPARE(events.configChanged, 1);
    QCOMPARE(deadline(V4, settingsPort), std::optional<qint64>(m_start + deactivateAt));
    // The limit is generous, 3600 + 5000 ms for a deactivation at 120, because a loaded machine
    // may be late. Only being too early fails, in the checks that follow.
    QVERIFY(QTest::qWaitFor([&] { return !events.plugouts.isEmpty(); }, int(scaled(deactivateAt * 3)) + 5000));
    QVERIFY(events.plugoutTimes[0] >= scaled(deactivateAt * Early));
    QVERIFY(sameDevice(events.plugouts[0], info));
    QVERIFY(QTest::qWaitFor([&] { return m_fixture.vhciState(number) == VaraStateReleased; }, ServiceTest::WaitMs));
    QCOMPARE(deadline(V4, settingsPort), std::nullopt);

    // Counted only after the plug-out, when no warning can be due any more.
    QCOMPARE(events.warnings.size(), warnAt < 0 ? 0 : 1);
    if (warnAt >= 0) {
        QVERIFY(sameDevice(events.warnings[0], info));
        QCOMPARE(events.warnings[0].prolonged, uint16_t(0));
        QVERIFY(events.warningTimes[0] >= scaled(warnAt * Early));
        // Measured from the warning itself: with a popup of 30 the final phase must last at least
        // 270 ms.
        QVERIFY(events.plugoutTimes[0] - events.warningTimes[0] >= scaled(popup * Early));
    }
}

// The manager's answer to the warning: the final phase stops, the deadline
// moves and the next warning carries the prolonged mark.
void TestAutoDisconnect::prolongation()
{
    constexpr int Minutes = 2;
    constexpr int Popup = 30;
    constexpr quint16 Extra = 60;
    QVERIFY(start());
    configure(V4, 2u, 2, Minutes);
    setPopup(Popup);
    DEVICE_INFO info = m_fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    const int number = m_fixture.activate(info);
    QVERIFY(number != 0);
    Recorder events;
    events.attach(m_fixture.service, this);
    m_fixture.service->setupAutoDisconnect(&info);

    QVERIFY(QTest::qWaitFor([&] { return !events.warnings.isEmpty(); }, int(scaled(300)) + 5000));
    // The warning came at 120 - 30 = 90 seconds, but m_now still stands at the start; without this
    // step the new deadline would be computed from the wrong moment.
    m_now += Minutes * 60 - Popup;
    const qint64 restartedAt = events.clock.elapsed();
    QCOMPARE(restart(events.warnings[0], Extra), QByteArray("1"));
    QCOMPARE(events.configChanged, 2);
    // The prolongation counts from now, not from the old deadline: 90 + 120 + 60 puts it at
    // m_start + 270.
    QCOMPARE(deadline(V4, 2), std::optional<qint64>(m_now + Minutes * 60 + Extra));

    QVERIFY(QTest::qWaitFor([&] { return events.warnings.size() == 2; }, int(scaled(600)) + 5000));
    // The first warning's final phase would have ended long before.
    QVERIFY(events.plugouts.isEmpty());
    // The new run lasts 180 seconds and warns 30 before its end, so 150 after the restart, at
    // least 1350 ms with the margin.
    QVERIFY(events.warningTimes[1] - restartedAt >= scaled((Extra + Minutes * 60 - Popup) * Early));
    QVERIFY(sameDevice(events.warnings[1], info));
    QCOMPARE(events.warnings[1].prolonged, uint16_t(1));
    QCOMPARE(m_fixture.vhciState(number), VaraStateActivated);

    QVERIFY(QTest::qWaitFor([&] { return !events.plugouts.isEmpty(); }, int(scaled(300)) + 5000));
    QVERIFY(events.plugoutTimes[0] - events.warningTimes[1] >= scaled(Popup * Early));
    QVERIFY(QTest::qWaitFor([&] { return m_fixture.vhciState(number) == VaraStateReleased; }, ServiceTest::WaitMs));
}

// A plug-in of a device already on its way in arms it again: the newer
// schedule is the one that counts, as the stored deadline says.
void TestAutoDisconnect::secondActivationReplacesSchedule()
{
    constexpr int Minutes = 2;
    constexpr int Popup = 30;
    constexpr int Later = 40;
    QVERIFY(start());
    configure(V4, 2u, 2, Minutes);
    setPopup(Popup);
    DEVICE_INFO info = m_fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    QVERIFY(m_fixture.activate(info) != 0);
    Recorder events;
    events.attach(m_fixture.service, this);

    m_fixture.service->setupAutoDisconnect(&info);
    // Lets 400 ms pass, well before the first schedule's warning at 900 ms, so the second arming
    // meets timers that are still running.
    QTest::qWait(int(scaled(Later)));
    m_now += Later;
    const qint64 againAt = events.clock.elapsed();
    m_fixture.service->setupAutoDisconnect(&info);
    QCOMPARE(deadline(V4, 2), std::optional<qint64>(m_now + Minutes * 60));

    QVERIFY(QTest::qWaitFor([&] { return !events.plugouts.isEmpty(); }, int(scaled(600)) + 5000));
    QCOMPARE(events.warnings.size(), 1);
    // A leftover timer of the first schedule would warn 50 seconds after the second arming; the
    // new one warns after 90, and 81 is the least accepted.
    QVERIFY(events.warningTimes[0] - againAt >= scaled((Minutes * 60 - Popup) * Early));
    QVERIFY(events.plugoutTimes[0] - againAt >= scaled(Minutes * 60 * Early));
}

void TestAutoDisconnect::ipv6BesideIpv4_data()
{
    QTest::addColumn<bool>("plugOutIpv4");

    QTest::newRow("plug-out of the IPv4 device leaves the IPv6 schedule") << true;
    QTest::newRow("prolongation of the IPv6 device leaves the IPv4 final phase") << false;
}

// Two servers whose records share the first four bytes and the device key:
// each keeps its own timers and its own deadline.
void TestAutoDisconnect::ipv6BesideIpv4()
{
    QFETCH(bool, plugOutIpv4);
    // A long final phase: the checks between the warnings and the IPv4
    // plug-out must fit in it on a loaded machine too.
    constexpr int Minutes = 3;
    // With T = 180 the warning comes at 90 and leaves 900 ms of real time for the final phase.
    constexpr int Popup = 90;
    constexpr quint16 Extra = 60;
    QVERIFY(start());
    configure(V4, 2u, 2, Minutes);
    configure(V6, 2u, 2, Minutes);
    setPopup(Popup);
    DEVICE_INFO v4 = m_fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    const int number = m_fixture.activate(v4);
    QVERIFY(number != 0);
    // Not on this host: the timers and the settings are all it has.
    DEVICE_INFO v6 = ipv6Record(v4);
    Recorder events;
    events.attach(m_fixture.service, this);
    m_fixture.service->setupAutoDisconnect(&v4);
    m_fixture.service->setupAutoDisconnect(&v6);
    QCOMPARE(deadline(V4, 2), std::optional<qint64>(m_start + Minutes * 60));
    QCOMPARE(deadline(V6, 2), std::optional<qint64>(m_start + Minutes * 60));

    if (plugOutIpv4) {
        // A copy, as the call takes a non-const pointer and v4 is still compared below.
        DEVICE_INFO request = v4;
        QCOMPARE(m_fixture.service->plugoutDevice(&request, false, QStringLiteral("alice")), ResultSuccess);
        QCOMPARE(deadline(V4, 2), std::nullopt);
        QCOMPARE(deadline(V6, 2), std::optional<qint64>(m_start + Minutes * 60));
        QVERIFY(QTest::qWaitFor([&] { return !events.warnings.isEmpty(); }, int(scaled(300)) + 5000));
        // Both warnings would have been due at almost the same moment, so a short wait gives a
        // wrongly surviving IPv4 timer the chance to show itself.
        QTest::qWait(int(scaled(10)));
        QCOMPARE(events.warningsFor(v6), 1);
        QCOMPARE(events.warningsFor(v4), 0);
        return;
    }

    QVERIFY(QTest::qWaitFor([&] { return events.warnings.size() == 2; }, int(scaled(300)) + 5000));
    QCOMPARE(events.warningsFor(v4), 1);
    QCOMPARE(events.warningsFor(v6), 1);
    m_now += Minutes * 60 - Popup;
    QCOMPARE(restart(v6, Extra), QByteArray("1"));
    QCOMPARE(deadline(V6, 2), std::optional<qint64>(m_now + Minutes * 60 + Extra));
    // The IPv4 deadline stays at m_start + 180, while the IPv6 one has moved to 90 + 180 + 60 =
    // 330.
    QCOMPARE(deadline(V4, 2), std::optional<qint64>(m_start + Minutes * 60));

    QVERIFY(QTest::qWaitFor([&] { return !events.plugouts.isEmpty(); }, int(scaled(300)) + 5000));
    // The first plug-out must be the IPv4 device: its final phase ran on although the other device
    // was prolonged.
    QVERIFY(sameDevice(events.plugouts[0], v4));
    QVERIFY(QTest::qWaitFor([&] { return m_fixture.vhciState(number) == VaraStateReleased; }, ServiceTest::WaitMs));
    QCOMPARE(deadline(V4, 2), std::nullopt);
    QCOMPARE(deadline(V6, 2), std::optional<qint64>(m_now + Minutes * 60 + Extra));
}

// The final plug-out finds no device (it left by another way): the deadline
// the managers show stays.
void TestAutoDisconnect::refusedDeactivationKeepsDeadline()
{
    QVERIFY(start());
    configure(V4, 4u, 3, 1);
    DEVICE_INFO info = m_fixture.record(3, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    // The device is never activated, so the plug-out below has nothing to remove.
    info.addr = 3;
    Recorder events;
    events.attach(m_fixture.service, this);
    m_fixture.service->setupAutoDisconnect(&info);
    QCOMPARE(deadline(V4, 3), std::optional<qint64>(m_start + 60));

    // Called directly instead of waiting for the timer. No event loop runs before the checks, so
    // the armed timer cannot interfere with them.
    m_fixture.service->slot_PlugoutNoRes(&info);

    QCOMPARE(deadline(V4, 3), std::optional<qint64>(m_start + 60));
    QVERIFY(events.plugouts.isEmpty());
    // Still the one notification from arming; the refused plug-out announces no change.
    QCOMPARE(events.configChanged, 1);
}

// Auto-Connect would plug a device straight back in that the schedule took
// out: the reconnection's plug-in stores no deadline and starts no timer.
void TestAutoDisconnect::reconnectionArmsNothing()
{
    QVERIFY(start());
    configure(V4, 2u, 2, 1);
    setPopup(10);
    // The record as the device list completes it, the device out again.
    DEVICE_INFO info = m_fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    QVERIFY(m_fixture.activate(info) != 0);
    DEVICE_INFO out = info;
    QCOMPARE(m_fixture.service->plugoutDevice(&out, true, QString()), ResultSuccess);
    // The port must be empty first, or the wait after the reconnection would be satisfied by the
    // old attachment.
    QVERIFY(QTest::qWaitFor([&] { return m_fixture.vhciNumber(info) == 0; }, ServiceTest::WaitMs));
    QCOMPARE(deadline(V4, 2), std::optional<qint64>());
    // Attached only now, so that the plug-out above is not counted.
    Recorder events;
    events.attach(m_fixture.service, this);

    m_fixture.service->onPluginDevice(info);

    QVERIFY(QTest::qWaitFor([&] { return m_fixture.vhciNumber(info) != 0; }, ServiceTest::WaitMs));
    // Waits 1200 ms, twice the one-minute timeout, so a schedule armed by mistake would have taken
    // the device out by then.
    QTest::qWait(int(scaled(60 * 2)));
    QCOMPARE(deadline(V4, 2), std::optional<qint64>());
    QVERIFY(events.plugouts.isEmpty());
    QVERIFY(events.warnings.isEmpty());
    QVERIFY(m_fixture.vhciNumber(info) != 0);
}

// Provides a QCoreApplication, whose event loop the waits need, without requiring a display.
QTEST_GUILESS_MAIN(TestAutoDisconnect)
#include "tst_autodisconnect.moc"
