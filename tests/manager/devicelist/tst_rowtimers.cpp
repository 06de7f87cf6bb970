/*
 * Drives the timers of port, device and server rows against a fake service and checks when they
 * fire, which signal comes out and that stored values cannot push an interval out of range. Most
 * tests take the same path: store an option, start a StateCycleRig, build a port row through
 * threeDevicePort, then start a timer on that row or on one of its devices. The option is stored
 * before the rig starts. The administrator flag, the period override, the search settings and the
 * sandbox are shared by the whole process, so cleanup puts them back after each test.
 */
#include "statecyclerig.h"

#include <manager/src/csearchsettings.h>
#include <manager/src/managerseams.h>
#include <manager/src/rowintervals.h>
#include <manager/src/rowtexts.h>

#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QtTest>

#include <climits>

namespace {

const QHostAddress ServerA(QStringLiteral("192.0.2.30"));

} // namespace

class Tst_rowtimers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void activationChain();
    void deactivation_data();
    void deactivation();
    void rowGoneBeforeTimer();
    void bounds_data();
    void bounds();
    void pluggedInNotice();

private:
    // A server row with three devices on port 2, its requests answered.
    CUsbHubItem *threeDevicePort(StateCycleRig &rig);

    // Emptied after each test; the rows of bounds_data that expect a default rely on finding no
    // stored option.
    TestSettingsSandbox m_sandbox;
};

void Tst_rowtimers::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

void Tst_rowtimers::init()
{
    ManagerSeams::setAdministrator(true);
}

void Tst_rowtimers::cleanup()
{
    // QtTest calls cleanup after a failed test too, so a test that returns early from a QVERIFY
    // leaves no override behind for the next one.
    ManagerSeams::setAdministrator(std::nullopt);
    RowIntervals::setPluggedInPeriodMsOverride(std::nullopt);
    searchSettings() = CSearchSettings();
    m_sandbox.clear();
}

CUsbHubItem *Tst_rowtimers::threeDevicePort(StateCycleRig &rig)
{
    // The three product ids differ but the port is the same, which gives one hub row with device
    // indices 0 to 2. The tests count on 2 being the last valid index.
    CUsbDevSrvItem *server =
        rig.addServer(ServerA, {handDevice(2, 0x1001, 1), handDevice(2, 0x1002, 2), handDevice(2, 0x1003, 3)});
    rig.settle(3);
    return server->hubItem(2);
}

// The main window handles device i and then arms the timer for i + 1.
void Tst_rowtimers::activationChain()
{
    // With 0 ms the timer fires on the next pass of the event loop, so the whole chain runs inside
    // the QTRY_COMPARE below.
    setOption(QLatin1String(SettingsKeys::slotActivationTimeout), 0);
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbHubItem *port = threeDevicePort(rig);
    QVERIFY(port);
    QCOMPARE(port->deviceItems().size(), 3);
    QList<int> indices;
    // The lambda plays the main window. Starting at 1, the signal brings 1 and arms 2, then brings
    // 2 and arms 3. Index 3 lies beyond the last device, so the chain ends there with {1, 2}.
    connect(rig.widget.get(), &CUsbDevSrvWidget::activateDeviceSignal, this,
            [&indices](CUsbHubItem *row, ushort index) {
                indices.append(index);
                row->startActivationTimer(index + 1);
            });
    port->startActivationTimer(1);
    QVERIFY(port->activationTimer()->isActive());
    QCOMPARE(port->activationTimer()->interval(), 0);
    QTRY_COMPARE(indices, (QList<int>{1, 2}));
    // QTRY_COMPARE returns as soon as the list matches. The extra wait gives a surplus shot time
    // to show before the second comparison.
    QTest::qWait(100);
    QCOMPARE(indices, (QList<int>{1, 2}));
    QVERIFY(!port->activationTimer()->isActive());
}

void Tst_rowtimers::deactivation_data()
{
    QTest::addColumn<bool>("plugout");
    QTest::newRow("plug-out flag: plugoutDeviceSignal") << true;
    QTest::newRow("no flag: deactivateDeviceSignal") << false;
}

void Tst_rowtimers::deactivation()
{
    QFETCH(bool, plugout);
    setOption(QLatin1String(SettingsKeys::slotDeactivationTimeout), 20);
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbHubItem *port = threeDevicePort(rig);
    QList<QPair<CUsbHubItem *, int>> plugouts;
    QList<QPair<CUsbHubItem *, int>> deactivations;
    // The signal is overloaded, so qOverload picks the variant that carries the row and the index.
    connect(rig.widget.get(), qOverload<CUsbHubItem *, ushort>(&CUsbDevSrvWidget::plugoutDeviceSignal), this,
            [&plugouts](CUsbHubItem *row, ushort index) { plugouts.append({row, index}); });
    connect(rig.widget.get(), &CUsbDevSrvWidget::deactivateDeviceSignal, this,
            [&deactivations](CUsbHubItem *row, ushort index) { deactivations.append({row, index}); });
    port->startDeactivationTimer(2, plugout);
    QCOMPARE(port->deactivationTimer()->interval(), 20);
    // Over seven times the 20 ms interval: a timer that repeated would leave more than one entry
    // in the list.
    QTest::qWait(150);
    using Shots = QList<QPair<CUsbHubItem *, int>>;
    // Both lists are compared in both data rows, so a shot on the wrong signal fails the test just
    // as a missing one does.
    const Shots expected{{port, 2}};
    QCOMPARE(plugouts, plugout ? expected : Shots());
    QCOMPARE(deactivations, plugout ? Shots() : expected);
    // An index beyond the last device arms nothing.
    port->startDeactivationTimer(3, plugout);
    QVERIFY(!port->deactivationTimer()->isActive());
}

// The timers die with their rows; under AddressSanitizer a late shot
// would show.
void Tst_rowtimers::rowGoneBeforeTimer()
{
    setOption(QLatin1String(SettingsKeys::slotActivationTimeout), 30);
    setOption(QLatin1String(SettingsKeys::waitAfterPluginTimeout), 30);
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbHubItem *port = threeDevicePort(rig);
    int shots = 0;
    // One counter serves both signals, so either an activation or any change to an item of the
    // tree after this point breaks the final comparison with 0.
    connect(rig.widget.get(), &CUsbDevSrvWidget::activateDeviceSignal, this, [&shots] { ++shots; });
    connect(rig.widget.get(), &QTreeWidget::itemChanged, this, [&shots] { ++shots; });
    port->startActivationTimer(0);
    CUsbDeviceItem *device = port->deviceItems().first();
    device->startWaitAfterPluginTimer(ServerA, device->vendorId(), device->productId(), device->portNumber());
    // Both timers are pending with 30 ms here. Neither port nor device may be used after this
    // line; the wait below is five intervals long.
    delete port;
    QTest::qWait(150);
    QCOMPARE(shots, 0);
}

void Tst_rowtimers::bounds_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("intervalMs");

    // An invalid QVariant stands for an option that is not stored; bounds then skips setOption.
    const QVariant none;
    const QStringList timerKeys{QLatin1String(SettingsKeys::slotActivationTimeout),
                                QLatin1String(SettingsKeys::slotDeactivationTimeout),
                                QLatin1String(SettingsKeys::waitAfterPluginTimeout),
                                QLatin1String(SettingsKeys::srvDelayRefreshTimeout)};
    // Runs parallel to timerKeys: defaults[i] belongs to timerKeys[i], so a new key needs its
    // default at the same place.
    const QList<int> defaults{0, 1000, 5000, 2000};
    for (int i = 0; i < timerKeys.size(); ++i) {
        const QByteArray key = timerKeys[i].toLatin1();
        QTest::addRow("%s absent: its default", key.constData()) << timerKeys[i] << none << defaults[i];
        QTest::addRow("%s 0", key.constData()) << timerKeys[i] << QVariant(0) << 0;
        QTest::addRow("%s negative", key.constData()) << timerKeys[i] << QVariant(-5) << 0;
        // Stored as text because the number has too many digits for a 64-bit integer. A failed
        // conversion must not fall back to 0 or to the default; the cap of 600000 ms, ten minutes,
        // is expected.
        QTest::addRow("%s huge", key.constData()) << timerKeys[i] << QVariant(QStringLiteral("99999999999999999999999"))
                                                  << 600000;
        QTest::addRow("%s above the cap", key.constData()) << timerKeys[i] << QVariant(700000) << 600000;
    }
    // These intervals drive repeating timers, so the lower bound is 1000 ms and not 0. The huge
    // value, 1 shifted left by 40, has only zeros in its low 32 bits: cut to 32 bits it would read
    // as 0 and give 1000, not the upper bound of 3600000.
    for (const char *key : {SettingsKeys::transferRateInterval, SettingsKeys::compressionRateInterval}) {
        QTest::addRow("%s 0: one second", key) << QString::fromLatin1(key) << QVariant(0) << 1000;
        QTest::addRow("%s negative", key) << QString::fromLatin1(key) << QVariant(-1) << 1000;
        QTest::addRow("%s huge", key) << QString::fromLatin1(key) << QVariant(qint64(1) << 40) << 3600000;
    }
    // The name in the key column is a marker for bounds, not an option. The period counts in
    // minutes with a minimum of one. INT_MAX / 60000 is 35791.39, so 35791 whole minutes,
    // 2147460000 ms, is the longest period that fits an int.
    QTest::newRow("plugged-in period 0") << "pluggedInPeriod" << QVariant(0) << 60000;
    QTest::newRow("plugged-in period negative") << "pluggedInPeriod" << QVariant(-7) << 60000;
    QTest::newRow("plugged-in period huge") << "pluggedInPeriod" << QVariant(INT_MAX) << 35791 * 60000;
}

// Whatever is stored: no repeating 0 ms timer, no overflow, no negative interval.
void Tst_rowtimers::bounds()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(int, intervalMs);

    // This value lives in the search settings and not among the options, so it is set there
    // directly and needs no rig.
    if (key == "pluggedInPeriod") {
        searchSettings().pluggedInPeriodValue = stored.toInt();
        QCOMPARE(RowIntervals::pluggedInPeriodMs(), intervalMs);
        return;
    }
    if (stored.isValid())
        setOption(key, stored);
    if (key == QLatin1String(SettingsKeys::transferRateInterval)
        || key == QLatin1String(SettingsKeys::compressionRateInterval)) {
        // The function under test gets a settings object that already stands in the options group.
        // It finds the right file through the organization and application names set in
        // initTestCase.
        QSettings settings;
        settings.beginGroup(QLatin1String(SettingsKeys::options));
        const SettingDef<unsigned> def{key == QLatin1String(SettingsKeys::transferRateInterval)
                                           ? SettingsKeys::transferRateInterval
                                           : SettingsKeys::compressionRateInterval,
                                       5};
        QCOMPARE(RowIntervals::readRateIntervalMs(settings, def), intervalMs);
        return;
    }
    // The other keys are checked on the timer of a real row, so the whole way from the stored
    // option to QTimer::interval is covered.
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbHubItem *port = threeDevicePort(rig);
    QTimer *timer = nullptr;
    if (key == QLatin1String(SettingsKeys::slotActivationTimeout)) {
        port->startActivationTimer(0);
        timer = port->activationTimer();
    } else if (key == QLatin1String(SettingsKeys::slotDeactivationTimeout)) {
        port->startDeactivationTimer(0, false);
        timer = port->deactivationTimer();
    } else if (key == QLatin1String(SettingsKeys::waitAfterPluginTimeout)) {
        CUsbDeviceItem *device = port->deviceItems().first();
        device->startWaitAfterPluginTimer(ServerA, device->vendorId(), device->productId(), device->portNumber());
        timer = device->waitAfterPluginTimer();
    } else {
        // Takes every key not named above, at present only srvDelayRefreshTimeout. A timer key
        // added to bounds_data needs its own branch or it would be checked against the wrong
        // timer.
        port->serverItem()->startDelayRefreshTimer();
        timer = port->serverItem()->delayRefreshTimer();
    }
    // An interval of 0 is acceptable only for a single shot; a repeating 0 ms timer would fire on
    // each pass of the event loop.
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), intervalMs);
    timer->stop();
}

void Tst_rowtimers::pluggedInNotice()
{
    // Replaces the minimum of one minute with 100 ms. It must be set before the device changes
    // state, because that change starts the timer.
    RowIntervals::setPluggedInPeriodMsOverride(100);
    searchSettings().pluggedInPeriodEnabled = true;
    StateCycleRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CUsbHubItem *port = threeDevicePort(rig);
    CUsbDeviceItem *device = port->deviceItems().first();
    device->setCachedState(1);
    device->setState(1);
    QVERIFY(device->pluggedInPeriodTimer()->isActive());
    QVERIFY(!device->pluggedInPeriodTimer()->isSingleShot());
    // Drops what the state change itself may have reported, so that the counts below start from
    // zero.
    rig.notices.clear();

    const QString where = port->serverItem()->text(0);
    QTRY_COMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices[0].text,
             QStringLiteral("\"%1\" on %2 is connected for more than %3.").arg(device->name(), where, durationText(0)));
    QCOMPARE(rig.notices[0].icon, int(QSystemTrayIcon::Information));
    QCOMPARE(rig.notices[0].timeoutMs, 10000);
    // The notice comes again, with the longer duration.
    device->pluginTime = QDateTime::currentDateTime().addSecs(-125);
    QTRY_COMPARE(rig.notices.size(), 2);
    QVERIFY2(rig.notices[1].text.endsWith(durationText(125) + QLatin1Char('.'))
                 || rig.notices[1].text.endsWith(durationText(126) + QLatin1Char('.')),
             qPrintable(rig.notices[1].text));

    // Switched off: no notice, the timer runs on.
    searchSettings().pluggedInPeriodEnabled = false;
    rig.notices.clear();
    // Three periods of 100 ms go by, enough for a notice to appear if the switch were ignored.
    QTest::qWait(350);
    QVERIFY(rig.notices.isEmpty());
    QVERIFY(device->pluggedInPeriodTimer()->isActive());

    // Leaving this host stops it.
    device->setCachedState(7);
    device->setState(7);
    QVERIFY(!device->pluggedInPeriodTimer()->isActive());
}

QTEST_MAIN(Tst_rowtimers)
#include "tst_rowtimers.moc"
