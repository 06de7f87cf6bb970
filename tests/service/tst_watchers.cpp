/*
 * Runs the watchers that turn periodic checks into plug-in and plug-out requests, first alone and
 * then inside a running service. The tests write settings, build a watcher and call watch() or
 * doWork() directly, so that only timerRepeats() waits for real periods. Process lists come from a
 * hash in the test which the watcher reads through a replaceable enumeration, and a recording
 * subclass keeps the resulting device records in place of requests. The last test sends the same
 * input through the service to a simulated device.
 */
#include "servicefixture.h"

#include <service/src/cprintqueuewatcher.h>
#include <service/src/cprocesswatcher.h>
#include <service/src/cwatcherbase.h>
#include <service/src/processenumeration.h>
#include <service/src/servicesettings.h>

#include <core/records/addressutils.h>
#include <core/records/varadevicestate.h>

#include <QHash>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QVariantMap>

#include <climits>
#include <memory>

namespace {

constexpr char Server[] = "192.0.2.10";

// The processes a test hands to the watcher, changed between checks.
class FedProcesses : public ProcessEnumeration
{
public:
    // The hash is borrowed: it must outlive every check made through this object.
    explicit FedProcesses(const QHash<int, QString> *processes)
        : m_processes(processes)
    {
    }
    // Reads the hash anew at each call, so a test changes what runs by assigning to its own
    // variable, without installing another enumeration.
    QHash<int, QString> runningProcesses() override { return *m_processes; }

private:
    const QHash<int, QString> *m_processes;
};

// Keeps the records of the jobs it would have asked the service for.
class RecordingWatcher : public CProcessWatcher
{
public:
    // Both lists grow from check to check until the test clears them; checks() does so to tie each
    // record to one check.
    QList<DEVICE_INFO> plugins;
    QList<DEVICE_INFO> plugouts;

protected:
    void requestPlugin(DEVICE_INFO &info) override { plugins.append(info); }
    void requestPlugout(DEVICE_INFO &info) override { plugouts.append(info); }
};

// Counts its checks; its period is whatever the test sets.
class CountingWatcher : public CWatcherBase
{
public:
    // Zero is a case of its own: doWork() then makes no check but still arms the timer.
    unsigned seconds = 0;
    int checks = 0;
    unsigned interval() override { return seconds; }
    void watch() override { ++checks; }
};

// "7=word,8=excel": process ids and names.
QHash<int, QString> parseProcesses(const QString &text)
{
    QHash<int, QString> processes;
    // Without SkipEmptyParts an empty text would give one empty item, and so a process 0 with an
    // empty name, where the tests mean that nothing runs.
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &item : items)
        processes.insert(item.section(QLatin1Char('='), 0, 0).toInt(), item.section(QLatin1Char('='), 1));
    return processes;
}

// Keys below myDevices; "<server>/<n>/<key>" is entry n of the server's array.
void writeMyDevices(const QVariantMap &values)
{
    const auto settings = managerSettings();
    settings->beginGroup(QStringLiteral("myDevices"));
    // A slash in a key separates groups for QSettings, so "<server>/1/portId" lands in the layout
    // of a settings array: a size beside groups numbered from 1.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    settings->endGroup();
}

// One entry of an array with its size, for Server unless given.
QVariantMap entry(int index, uint portId, const QString &application, const QString &server = QLatin1String(Server))
{
    // The index doubles as the array's size, so it counts from 1 and the entry made last has to be
    // the highest.
    const QString prefix = server + QLatin1Char('/') + QString::number(index) + QLatin1Char('/');
    return {
        {server + QStringLiteral("/size"), index},
        {prefix + QStringLiteral("vendorId"), 0x1111},
        {prefix + QStringLiteral("productId"), 0x2222},
        {prefix + QStringLiteral("portId"), portId},
        {prefix + QStringLiteral("application"), application},
    };
}

QVariantMap merged(QVariantMap first, const QVariantMap &second)
{
    // Keys of second win. For entries 1 and 2 of one server this matters: size 1 is replaced by
    // size 2, so that the array covers both.
    first.insert(second);
    return first;
}

// Reaches the watcher's internal timer through the object tree. This relies on the timer being a
// child of the watcher, and on it being the only QTimer there; the result is null when there is
// none.
QTimer *timerOf(QObject &watcher)
{
    return watcher.findChild<QTimer *>();
}

} // namespace

// Qt Test runs each private slot as a test; where a slot of the same name with _data exists, it
// fills a table first and the test runs once for each row.
class TestWatchers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void interval_data();
    void interval();
    void doWork_data();
    void doWork();
    void timerRepeats();
    void checks_data();
    void checks();
    void records_data();
    void records();
    void defaultEnumeration();
    void throughService();
};

// Both watchers have to follow the same rules: 10 s without a value, at least 3 s with one, and
// text that is no number ends at that minimum too. An invalid QVariant stands for a key that is
// not written.
void TestWatchers::interval_data()
{
    QTest::addColumn<bool>("printQueue");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<uint>("seconds");
    QTest::addColumn<int>("timerMs");

    const QString service = QStringLiteral("service");
    for (const bool printQueue : {false, true}) {
        const QByteArray watcher = printQueue ? "print queue: " : "application: ";
        QTest::newRow(watcher + "absent") << printQueue << service << QVariant() << 10u << 10000;
        QTest::newRow(watcher + "0") << printQueue << service << QVariant(0) << 3u << 3000;
        QTest::newRow(watcher + "2") << printQueue << service << QVariant(2) << 3u << 3000;
        QTest::newRow(watcher + "3") << printQueue << service << QVariant(3) << 3u << 3000;
        QTest::newRow(watcher + "25") << printQueue << service << QVariant(25) << 25u << 25000;
        QTest::newRow(watcher + "not a number") << printQueue << service << QVariant(QStringLiteral("soon")) << 3u
                                                << 3000;
        // 4294967295 s are far more milliseconds than an int holds, so the timer is expected to
        // stop at INT_MAX (about 24.8 days) and not wrap round, while interval() still reports the
        // full seconds.
        QTest::newRow(watcher + "beyond the timer's range")
            << printQueue << service << QVariant(4294967295u) << 4294967295u << INT_MAX;
        // The default of 10 s is expected although 25 is stored: the period must come from the
        // service's file alone.
        QTest::newRow(watcher + "in the manager file only")
            << printQueue << QStringLiteral("manager") << QVariant(25) << 10u << 10000;
    }
}

void TestWatchers::interval()
{
    QFETCH(bool, printQueue);
    QFETCH(QString, file);
    QFETCH(QVariant, stored);
    QFETCH(uint, seconds);
    QFETCH(int, timerMs);

    // Declared first, so it is destroyed last and still stands while the watcher is taken down.
    TestSettingsSandbox sandbox;
    const char *key = printQueue ? "printOnDemandInterval" : "applicationInterval";
    if (stored.isValid()) {
        const auto settings = file == QLatin1String("service") ? serviceSettings() : managerSettings();
        settings->setValue(QLatin1String(key), stored);
    }

    std::unique_ptr<CWatcherBase> watcher;
    if (printQueue)
        watcher = std::make_unique<CPrintQueueWatcher>();
    else
        watcher = std::make_unique<CProcessWatcher>();
    QCOMPARE(watcher->interval(), seconds);
    watcher->start();
    QVERIFY(timerOf(*watcher)->isActive());
    // A single-shot timer does not repeat by itself; the period goes on only because doWork() arms
    // it again, which is also the moment a new setting is picked up.
    QVERIFY(timerOf(*watcher)->isSingleShot());
    QCOMPARE(timerOf(*watcher)->interval(), timerMs);

    // A changed value counts from the next expiry on.
    serviceSettings()->setValue(QLatin1String(key), 7);
    QCOMPARE(timerOf(*watcher)->interval(), timerMs);
    // Takes the place of an expiry: it reads the interval again and restarts the timer, now with 7
    // s as 7000 ms.
    watcher->doWork();
    QCOMPARE(timerOf(*watcher)->interval(), 7000);
}

void TestWatchers::doWork_data()
{
    QTest::addColumn<uint>("seconds");
    QTest::addColumn<int>("checks");
    QTest::addColumn<int>("timerMs");

    QTest::newRow("a period: one check, then a full period") << 5u << 1 << 5000;
    // A period of zero pauses the checks but not the timer, which comes back after 60 s and can
    // then find another period.
    QTest::newRow("no period: a minute without a check") << 0u << 0 << 60000;
}

// start() is left out on purpose of the case: doWork() alone must leave the timer armed.
void TestWatchers::doWork()
{
    QFETCH(uint, seconds);
    QFETCH(int, checks);
    QFETCH(int, timerMs);

    CountingWatcher watcher;
    watcher.seconds = seconds;
    watcher.doWork();
    QCOMPARE(watcher.checks, checks);
    QVERIFY(timerOf(watcher)->isActive());
    QCOMPARE(timerOf(watcher)->interval(), timerMs);
}

// The one test on real time. With a period of 1 s nothing may have run after 500 ms, so start()
// itself makes no check; a count of 2 then needs a second expiry, which proves the re-arming. The
// 5 s limit leaves room for a slow machine.
void TestWatchers::timerRepeats()
{
    CountingWatcher watcher;
    watcher.seconds = 1;
    watcher.start();
    QTest::qWait(500);
    QCOMPARE(watcher.checks, 0);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.checks, 2, 5000);
}

// Each snapshot is the process list of one check, and each expected text names the check, the
// direction and the port: "2: out 3" means that check 2 asked for port 3 to be unplugged.
void TestWatchers::checks_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QStringList>("snapshots");
    QTest::addColumn<QStringList>("expected");

    const QVariantMap word = entry(1, 2, QStringLiteral("Word"));
    // The two spellings, "Word" and "word", must count as one application with two ports.
    const QVariantMap twoPorts = merged(word, entry(2, 3, QStringLiteral("word")));
    // entry() writes no applicationEnabled, and the rows using it plain expect plug-ins, so a
    // missing key counts as enabled and only an explicit false turns the entry off.
    const QVariantMap disabled
        = merged(word, {{QString::fromLatin1(Server) + QStringLiteral("/1/applicationEnabled"), false}});

    QTest::newRow("running at the first check counts as started")
        << word << QStringList{QStringLiteral("7=word")} << QStringList{QStringLiteral("1: in 2")};
    // Check 1 sees nothing, check 2 the start, check 3 no change and check 4 the end; only the two
    // changes give events.
    QTest::newRow("start between checks, then the end")
        << word << QStringList{QString(), QStringLiteral("7=word"), QStringLiteral("7=word"), QString()}
        << QStringList{QStringLiteral("2: in 2"), QStringLiteral("4: out 2")};
    QTest::newRow("names compare without case")
        << word << QStringList{QStringLiteral("7=WORD"), QString()}
        << QStringList{QStringLiteral("1: in 2"), QStringLiteral("2: out 2")};
    QTest::newRow("every port of the application, once for two processes")
        << twoPorts << QStringList{QStringLiteral("7=word,8=word"), QString()}
        << QStringList{QStringLiteral("1: in 2"), QStringLiteral("1: in 3"), QStringLiteral("2: out 2"),
                       QStringLiteral("2: out 3")};
    // Check 2 has lost process 7 but still has 8 under the same name, so it stays without an
    // event; the port goes at check 3, when the last one has ended.
    QTest::newRow("the ports stay while another process of it runs")
        << word << QStringList{QStringLiteral("7=word,8=word"), QStringLiteral("8=word"), QString()}
        << QStringList{QStringLiteral("1: in 2"), QStringLiteral("3: out 2")};
    QTest::newRow("another application") << word << QStringList{QStringLiteral("7=excel"), QString()}
                                         << QStringList();
    QTest::newRow("entry disabled") << disabled << QStringList{QStringLiteral("7=word"), QString()}
                                    << QStringList();
    QTest::newRow("empty application") << entry(1, 2, QString()) << QStringList{QStringLiteral("7=word")}
                                       << QStringList();
    QTest::newRow("no myDevices") << QVariantMap() << QStringList{QStringLiteral("7=word")} << QStringList();
    QTest::newRow("server group that is no address")
        << entry(1, 2, QStringLiteral("word"), QStringLiteral("printserver")) << QStringList{QStringLiteral("7=word")}
        << QStringList();
}

void TestWatchers::checks()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QStringList, snapshots);
    QFETCH(QStringList, expected);

    TestSettingsSandbox sandbox;
    writeMyDevices(settings);
    // Declared before the watcher, whose enumeration points at it, and therefore destroyed after
    // it.
    QHash<int, QString> processes;
    RecordingWatcher watcher;
    watcher.setProcessEnumeration(std::make_unique<FedProcesses>(&processes));

    QStringList events;
    for (int check = 1; check <= snapshots.size(); ++check) {
        // Checks are numbered from 1 to match the expected texts, the list from 0.
        processes = parseProcesses(snapshots.at(check - 1));
        watcher.plugins.clear();
        watcher.plugouts.clear();
        watcher.watch();
        for (const DEVICE_INFO &info : std::as_const(watcher.plugouts))
            events << QStringLiteral("%1: out %2").arg(check).arg(info.portNumber);
        for (const DEVICE_INFO &info : std::as_const(watcher.plugins))
            events << QStringLiteral("%1: in %2").arg(check).arg(info.portNumber);
    }
    // The order of ports within one check is not part of the test, so both lists are sorted before
    // they are compared; the check number in front still ties each event to its check.
    events.sort();
    expected.sort();
    QCOMPARE(events, expected);
}

// groupKeys go directly below the server's group, beside the array entries, because the port
// belongs to the server and not to one device.
void TestWatchers::records_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QVariantMap>("groupKeys");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<uint>("serverPort");

    QTest::newRow("plain, default port") << QString::fromLatin1(Server) << QVariantMap() << false << 9200u;
    QTest::newRow("plain, the group's port")
        << QString::fromLatin1(Server) << QVariantMap{{QStringLiteral("port"), 9201}, {QStringLiteral("sslPort"), 9555}}
        << false << 9201u;
    QTest::newRow("TLS, the group's sslPort")
        << QString::fromLatin1(Server) << QVariantMap{{QStringLiteral("port"), 9201}, {QStringLiteral("sslPort"), 9555}}
        << true << 9555u;
    QTest::newRow("TLS, default sslPort") << QString::fromLatin1(Server) << QVariantMap() << true << 9443u;
    // Not the zero address: that would reach this host.
    QTest::newRow("IPv6 server keeps its address") << QStringLiteral("2001:db8::5") << QVariantMap() << false << 9200u;
}

// One start and one end must give one record each, and both must name the same server and device,
// since the plug-out has to find what the plug-in attached.
void TestWatchers::records()
{
    QFETCH(QString, server);
    QFETCH(QVariantMap, groupKeys);
    QFETCH(bool, tls);
    QFETCH(uint, serverPort);

    TestSettingsSandbox sandbox;
    QVariantMap settings = entry(1, 1002, QStringLiteral("word"), server);
    settings.insert(server + QStringLiteral("/1/useSSL"), tls);
    for (auto it = groupKeys.cbegin(); it != groupKeys.cend(); ++it)
        settings.insert(server + QLatin1Char('/') + it.key(), it.value());
    writeMyDevices(settings);

    QHash<int, QString> processes{{7, QStringLiteral("word")}};
    RecordingWatcher watcher;
    watcher.setProcessEnumeration(std::make_unique<FedProcesses>(&processes));
    watcher.watch();
    // The empty list makes the next check see the application's end, which yields the plug-out
    // record.
    processes.clear();
    watcher.watch();
    // The sizes are checked first because first() needs a list that is not empty; a failed
    // QCOMPARE leaves the function.
    QCOMPARE(watcher.plugins.size(), 1);
    QCOMPARE(watcher.plugouts.size(), 1);

    const VARA_ADDRESS address = toVaraAddress(QHostAddress(server), uint16_t(serverPort));
    for (const bool plugin : {true, false}) {
        const DEVICE_INFO &info = plugin ? watcher.plugins.first() : watcher.plugouts.first();
        QVERIFY(isSameVaraAddress(info.server, address));
        QCOMPARE(info.server.port, uint16_t(serverPort));
        QCOMPARE(info.idVendor, uint16_t(0x1111));
        QCOMPARE(info.idProduct, uint16_t(0x2222));
        QCOMPARE(info.portNumber, 1002u);
        QCOMPARE(info.tlsFlag, uint8_t(tls ? 1 : 0));
        // Only a plug-in over TLS carries the port here as well. With sslPort 9555 the plug-in has
        // 9555 in server.port and in tlsPort, while the plug-out has 9555 in server.port, tlsFlag
        // 1 and tlsPort 0.
        QCOMPARE(info.tlsPort, uint16_t(plugin && tls ? serverPort : 0));
        QCOMPARE(info.addr, uint8_t(0));
        QCOMPARE(info.busno, uint8_t(0));
        QVERIFY(info.ownerName.isEmpty());
    }
}

// No enumeration is set here, so the watcher uses the one it comes with; repeated checks must work
// with it and ask for nothing, although an entry for "word" exists.
void TestWatchers::defaultEnumeration()
{
    TestSettingsSandbox sandbox;
    writeMyDevices(entry(1, 2, QStringLiteral("word")));
    RecordingWatcher watcher;
    for (int check = 0; check < 3; ++check)
        watcher.watch();
    QVERIFY(watcher.plugins.isEmpty());
    QVERIFY(watcher.plugouts.isEmpty());
}

// Follows a check all the way: settings and process list in, a device at the simulated controller
// and a state at the service out, then the same way back when the process ends.
void TestWatchers::throughService()
{
    ServiceFixture fixture;
    QVERIFY(fixture.start());
    CServiceObject *service = fixture.service;
    CProcessWatcher *watcher = service->processWatcher();
    QVERIFY(watcher);
    QVERIFY(service->printQueueWatcher());
    QVERIFY(timerOf(*watcher)->isActive());
    QVERIFY(timerOf(*service->printQueueWatcher())->isActive());

    const QString server = QStringLiteral("127.0.0.1");
    QVariantMap settings = entry(1, 2, QStringLiteral("Word"), server);
    settings.insert(server + QStringLiteral("/1/vendorId"), uint(ServiceFixture::SimVendor));
    settings.insert(server + QStringLiteral("/1/productId"), uint(ServiceFixture::PrinterPid));
    // The group's port leads the watcher's record to the fixture's own server and not to the
    // default port.
    settings.insert(server + QStringLiteral("/port"), uint(fixture.server->plainPort()));
    writeMyDevices(settings);
    const DEVICE_INFO printer = fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
    // Asks the service again at every call, which the QTRY macros below need, as they repeat the
    // expression until it holds.
    const auto state = [&] {
        return service->getDeviceState(&printer, printer.idVendor, printer.idProduct, printer.portNumber);
    };

    // The platform's enumeration: the settings are read, nothing is plugged.
    for (int check = 0; check < 2; ++check)
        watcher->watch();
    // Runs the event loop for a while, so that a plug-in wrongly started by the checks would have
    // time to show.
    QTest::qWait(200);
    QVERIFY(fixture.vhci->devices().isEmpty());
    QCOMPARE(state(), VaraStateUnknown);

    QHash<int, QString> processes{{4711, QStringLiteral("WORD")}};
    watcher->setProcessEnumeration(std::make_unique<FedProcesses>(&processes));
    watcher->watch();
    QTRY_COMPARE_WITH_TIMEOUT(state(), VaraStateActivated, ServiceTest::WaitMs);
    // Kept as a copy: the device's number is needed below to wait for its release.
    const QList<SimVhciDevice> devices = fixture.vhci->devices();
    QCOMPARE(devices.size(), 1);

    // Still running: no second plug-in.
    watcher->watch();
    QTest::qWait(100);
    QCOMPARE(fixture.vhci->devices().size(), 1);

    processes.clear();
    watcher->watch();
    QVERIFY(fixture.vhci->waitForState(devices.first().number, VaraStateReleased, ServiceTest::WaitMs));
    // Polled separately, as the controller's release and the state the service reports need not
    // change at the same moment.
    QTRY_VERIFY_WITH_TIMEOUT(state() != VaraStateActivated, ServiceTest::WaitMs);
    // Stops the service while processes still exists. That hash is declared after the fixture and
    // so is destroyed before it, yet the watcher's enumeration points at it.
    fixture.stop();
}

// Supplies a main() with a QCoreApplication: timers and sockets get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestWatchers)
#include "tst_watchers.moc"
