/*
 * Checks what the settings readers return for an empty store and for values already stored in it.
 * A test row carries its reader as a function object, so that settings of different types and
 * readers with rules of their own all go through the same two test functions. Each test opens the
 * store anew under the manager's organization and application names, which initTestCase() has to
 * set first. The sandbox is cleared before each row, so that no row sees the values of another.
 */
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTest>

#include <functional>
#include <memory>

using Reader = std::function<QVariant(QSettings &)>;
// Lets a function object travel in a test data column, which QTest::addColumn() and QFETCH allow
// only for meta types.
Q_DECLARE_METATYPE(Reader)

namespace D = SettingsDefaults;

template <class T>
static Reader reader(const SettingDef<T> &def)
{
    // The definition is captured by value, so the reader does not depend on the lifetime of the
    // argument when the row runs later.
    return [def](QSettings &settings) { return QVariant::fromValue(readSetting(settings, def)); };
}

// Reads a setting that exists once per port. The port number is appended to the key, so port 3
// reads "autoDisconnectTimeout3".
template <class T>
static Reader perPortReader(const SettingDef<T> &def, int port)
{
    return [def, port](QSettings &settings) { return QVariant::fromValue(readSetting(settings, def, port)); };
}

// Goes through readWatcherInterval() and not readSetting(), because watcher intervals have a lower
// limit that a plain read would not show.
static Reader watcherReader(const SettingDef<unsigned> &def)
{
    return [def](QSettings &settings) { return QVariant::fromValue(readWatcherInterval(settings, def)); };
}

class TestSettingsKeys : public QObject
{
    Q_OBJECT

private:
    // As a member it exists before initTestCase() runs and until the last test has ended, so it
    // spans every use of the store.
    TestSettingsSandbox m_sandbox;

    // The caller owns the returned object; the tests hold it in a unique_ptr. The names are taken
    // from the application at the time of the call, so they must be set by then.
    static QSettings *openStore()
    {
        return new QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // Qt Test calls this before each data row, not just once per test function. Without it, a
    // value written by one row of storedValues() could still be there for the next.
    void init() { m_sandbox.clear(); }

    void defaultsOfEmptyStore_data()
    {
        QTest::addColumn<Reader>("read");
        QTest::addColumn<QVariant>("expected");

        // The expected values are written out as numbers and not taken from the definitions, so a
        // changed default fails here instead of going unnoticed.
        QTest::newRow("request server port") << reader(D::requestSrvPort) << QVariant(9301u);
        QTest::newRow("notification server port") << reader(D::notificationSrvPort) << QVariant(9300u);
        QTest::newRow("host-to-host port") << reader(D::serviceSrvPort) << QVariant(9310u);
        QTest::newRow("device-server port") << reader(D::port) << QVariant(9200u);
        QTest::newRow("device-server TLS port") << reader(D::sslPort) << QVariant(9443u);
        QTest::newRow("reconnect interval") << reader(D::reconnectInterval) << QVariant(10000u);
        // This setting has a read function of its own, which also applies an upper limit, so it
        // needs its own function object.
        QTest::newRow("pause after plug-in") << Reader([](QSettings &s) {
            return QVariant(readReconnectPauseAfterPlugin(s));
        }) << QVariant(3000u);
        QTest::newRow("staggered plug-in step") << reader(D::reconnectSlotPluginDelay) << QVariant(2000u);
        // The manager and the reconnection have separate definitions for the number of ports, with
        // different defaults: 0 here and 20 in the next row.
        QTest::newRow("ports of a server, manager") << reader(D::numberOfPorts) << QVariant(0u);
        QTest::newRow("ports of a server, reconnection") << reader(D::reconnectNumberOfPorts) << QVariant(20u);
        QTest::newRow("auto-disconnect time of port 3") << perPortReader(D::autoDisconnectTimeout, 3)
                                                        << QVariant(60u);
        // The moment is a 64-bit value, unlike the time-out above, and is 0 when nothing is
        // stored.
        QTest::newRow("auto-disconnect moment of port 3") << perPortReader(D::autoDisconnectAt, 3)
                                                          << QVariant(qint64(0));
        QTest::newRow("warning before disconnection") << reader(D::disconnectPopupTimeout) << QVariant(120);
        QTest::newRow("service reply time-out") << reader(D::serviceReqTimeout) << QVariant(2500u);
        QTest::newRow("first SLP wait") << reader(D::slpReplyTimeout1) << QVariant(10000u);
        QTest::newRow("descriptor wait") << reader(D::waitForDescrTimeout) << QVariant(10000u);
        QTest::newRow("server heartbeat") << reader(D::serverHeartbeatTimeout) << QVariant(30u);
        QTest::newRow("driver heartbeat") << reader(D::driverHeartbeatTimeout) << QVariant(180u);
        // The default of 10 lies above the lower limit of 3 for watchers, so it comes through
        // unchanged.
        QTest::newRow("application watcher") << watcherReader(D::applicationInterval) << QVariant(10u);
        QTest::newRow("print-queue watcher") << watcherReader(D::printOnDemandInterval) << QVariant(10u);
        QTest::newRow("IP protocols") << reader(D::ipProtocolSupport) << QVariant(1u);
        QTest::newRow("port display mode") << reader(D::usbPortDisplayMode) << QVariant(1u);
        QTest::newRow("global selection list") << reader(D::globalSelectionList) << QVariant(true);
        QTest::newRow("certificate verification") << reader(D::certVerification) << QVariant(false);
        QTest::newRow("tray notice period") << reader(D::pluggedInPeriodValue) << QVariant(10);
        QTest::newRow("main window size") << reader(D::mwSize) << QVariant(QSize(600, 300));
        QTest::newRow("update scheme") << reader(D::updateMode) << QVariant(QStringLiteral("https"));
        QTest::newRow("update host") << reader(D::updateHost) << QVariant(QStringLiteral("update.example.org"));
        QTest::newRow("update path") << reader(D::updatePath) << QVariant(QStringLiteral("/download/tools/"));
        QTest::newRow("wait for the service") << reader(D::waitForServiceTimeout) << QVariant(5000u);
        QTest::newRow("test-claim wait") << reader(D::testClaimDevTimeout) << QVariant(5000u);
        QTest::newRow("wait after plug-in") << reader(D::waitAfterPluginTimeout) << QVariant(5000u);
        QTest::newRow("wait after plug-out") << reader(D::waitAfterPlugoutTimeout) << QVariant(5000u);
        QTest::newRow("port activation step") << reader(D::slotActivationTimeout) << QVariant(0u);
        QTest::newRow("port deactivation step") << reader(D::slotDeactivationTimeout) << QVariant(1000u);
        QTest::newRow("delayed server refresh") << reader(D::srvDelayRefreshTimeout) << QVariant(2000u);
        QTest::newRow("further SLP wait") << reader(D::slpReplyTimeout2) << QVariant(1000u);
        QTest::newRow("transfer-rate period") << reader(D::transferRateInterval) << QVariant(5u);
        QTest::newRow("compression-rate period") << reader(D::compressionRateInterval) << QVariant(10u);
        QTest::newRow("auto refresh") << reader(D::autoRefresh) << QVariant(true);
        QTest::newRow("auto refresh interval") << reader(D::autoRefreshValue) << QVariant(30);
        QTest::newRow("save on refresh") << reader(D::saveOnRefresh) << QVariant(true);
        QTest::newRow("multicast search") << reader(D::mcSearch) << QVariant(true);
        QTest::newRow("range search") << reader(D::ipRangeSearch) << QVariant(true);
        QTest::newRow("prefer IPv6") << reader(D::dnsPreferIPv6) << QVariant(false);
        QTest::newRow("show host names") << reader(D::showFqdn) << QVariant(false);
        QTest::newRow("time-out warnings") << reader(D::showConTimeoutWarning) << QVariant(true);
        QTest::newRow("mass-storage optimisation") << reader(D::usbstorOptimizationMode) << QVariant(1u);
        QTest::newRow("isochronous endpoints") << reader(D::allowIsocEP) << QVariant(false);
        QTest::newRow("update check") << reader(D::updateCheck) << QVariant(true);
        QTest::newRow("update offered") << reader(D::updateEnabled) << QVariant(true);
        QTest::newRow("status bar") << reader(D::mwShowStatus) << QVariant(true);
        QTest::newRow("properties pane") << reader(D::showProperties) << QVariant(true);
        QTest::newRow("selection dialog size") << reader(D::swSize) << QVariant(QSize(600, 300));
        QTest::newRow("selection dialog tool tips") << reader(D::swToolTips) << QVariant(true);
        QTest::newRow("view filter") << reader(D::filter) << QVariant(0);
        QTest::newRow("favourites") << reader(D::favorites) << QVariant(0u);
        QTest::newRow("auto-connect mask") << reader(D::autoConnect) << QVariant(0u);
        QTest::newRow("auto-disconnect mask") << reader(D::autoDisconnect) << QVariant(0u);
        QTest::newRow("plug-in mode") << reader(D::pluginMode) << QVariant(0u);
        QTest::newRow("release list") << reader(D::updateFile) << QVariant(QStringLiteral("kvxryxmanager-version2"));
        // Without a stored folder the log path falls back to the system's temporary directory,
        // which is asked for here because it differs between machines.
        QTest::newRow("log folder") << Reader([](QSettings &s) {
            return QVariant(readLoggingPath(s));
        }) << QVariant(QDir::tempPath());
        // A secret that was never stored reads as an empty string, not as an error.
        QTest::newRow("proxy password") << Reader([](QSettings &s) {
            return QVariant(readSecret(s, SettingsKeys::RYXProxyPass));
        }) << QVariant(QString());
    }

    void defaultsOfEmptyStore()
    {
        QFETCH(Reader, read);
        QFETCH(QVariant, expected);

        // Nothing is written before this, so the result can only come from the default.
        std::unique_ptr<QSettings> settings(openStore());
        QCOMPARE(read(*settings), expected);
    }

    // Values as another program or an administrator left them in the file.
    void storedValues_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<Reader>("read");
        QTest::addColumn<QVariant>("expected");

        const QString appInterval = QLatin1String(SettingsKeys::applicationInterval);
        const QString pause = QLatin1String(SettingsKeys::reconnectPauseAfterPlugin);
        const Reader pauseReader = [](QSettings &s) { return QVariant(readReconnectPauseAfterPlugin(s)); };

        // Intervals below 3 are raised to 3 on reading: 1 gives 3, and so does 0 in the next row,
        // which therefore does not switch the watcher off. 4 is kept.
        QTest::newRow("watcher interval 1 runs every 3 s")
            << appInterval << QVariant(1) << watcherReader(D::applicationInterval) << QVariant(3u);
        QTest::newRow("watcher interval 0 runs every 3 s")
            << QString::fromLatin1(SettingsKeys::printOnDemandInterval) << QVariant(0)
            << watcherReader(D::printOnDemandInterval) << QVariant(3u);
        QTest::newRow("watcher interval 4 kept")
            << appInterval << QVariant(4) << watcherReader(D::applicationInterval) << QVariant(4u);
        // The pause is limited to 60000, so 120000 is cut to that. The next row shows that a small
        // value such as 500 is not raised to the default of 3000.
        QTest::newRow("pause above the cap") << pause << QVariant(120000) << pauseReader << QVariant(60000u);
        QTest::newRow("pause below the cap") << pause << QVariant(500) << pauseReader << QVariant(500u);
        // The default of 9301 applies only when the key is missing. Text that is not a number is
        // still a stored value, and it converts to 0.
        QTest::newRow("non-numeric text reads as 0")
            << QString::fromLatin1(SettingsKeys::requestSrvPort) << QVariant(QStringLiteral("abc"))
            << reader(D::requestSrvPort) << QVariant(0u);
        QTest::newRow("numeric text")
            << QString::fromLatin1(SettingsKeys::port) << QVariant(QStringLiteral("9500")) << reader(D::port)
            << QVariant(9500u);
        // The default is true, so false can only come from the stored text. Text is what an INI
        // file gives back for any simple value.
        QTest::newRow("bool stored as text")
            << QString::fromLatin1(SettingsKeys::autoRefresh) << QVariant(QStringLiteral("false"))
            << reader(D::autoRefresh) << QVariant(false);
        QTest::newRow("per-port key of that port")
            << QStringLiteral("autoDisconnectTimeout3") << QVariant(90)
            << perPortReader(D::autoDisconnectTimeout, 3) << QVariant(90u);
        // Port 13 also ends in 3, so a key matched by its last digit would wrongly give 90. Its
        // own key, "autoDisconnectTimeout13", is missing and the default of 60 applies.
        QTest::newRow("per-port key of another port")
            << QStringLiteral("autoDisconnectTimeout3") << QVariant(90)
            << perPortReader(D::autoDisconnectTimeout, 13) << QVariant(60u);
    }

    void storedValues()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(Reader, read);
        QFETCH(QVariant, expected);

        {
            // The inner block destroys the writer, and with that its changes are saved, before a
            // second object opens the store for reading.
            std::unique_ptr<QSettings> writer(openStore());
            writer->setValue(key, stored);
        }
        std::unique_ptr<QSettings> settings(openStore());
        QCOMPARE(read(*settings), expected);
    }

    void portKey_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expected");

        // A port key may be stored as plain text or encrypted, and both forms have to read back as
        // the same text.
        QTest::newRow("plain text") << QVariant(QStringLiteral("port-key-7")) << QStringLiteral("port-key-7");
        QTest::newRow("encrypted") << storedSecretValue(QStringLiteral("port-key-7"))
                                   << QStringLiteral("port-key-7");
        // An invalid QVariant tells the test to write nothing at all, which is not the same as
        // storing an empty key.
        QTest::newRow("absent") << QVariant() << QString();
    }

    void portKey()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, expected);

        const QString group = QStringLiteral("slots/10.0.0.5");
        if (stored.isValid()) {
            // Written with the full path, group included, whereas the reader below enters the
            // group first and then uses only the key name. Both ways have to lead to the same
            // entry.
            std::unique_ptr<QSettings> writer(openStore());
            writer->setValue(group + QStringLiteral("/usbPortKey3"), stored);
        }
        std::unique_ptr<QSettings> settings(openStore());
        settings->beginGroup(group);
        QCOMPARE(readSecret(*settings, SettingsKeys::usbPortKey, 3), expected);
        // Port 4 never has a key in this test. An empty result shows that the key of port 3 is not
        // handed out for another port.
        QCOMPARE(readSecret(*settings, SettingsKeys::usbPortKey, 4), QString());
    }
};

QTEST_GUILESS_MAIN(TestSettingsKeys)
#include "tst_settingskeys.moc"
