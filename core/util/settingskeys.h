#pragma once

// Every settings key name of the system, shared unchanged by the manager, the
// service and the command-line tool, and the one definition of each default.
//
//   settings.beginGroup(SettingsKeys::options);
//   const unsigned port = readSetting(settings, SettingsDefaults::requestSrvPort);

#include <core/util/storedsecret.h>

#include <QSize>
#include <QString>
#include <QVariant>

#include <algorithm>

namespace SettingsKeys {

// Stores: every store uses the one organisation name.
inline constexpr char organization[] = "KVX Systems GmbH";
inline constexpr char managerApplication[] = "KVX RYX Manager";
inline constexpr char serviceApplication[] = "KVX RYX Service";
inline constexpr char cliApplication[] = "KVX RYX Manager CLI";

// Groups and arrays.
inline constexpr char options[] = "options";
inline constexpr char slots[] = "slots";
inline constexpr char gui[] = "gui";
inline constexpr char hotkeys[] = "hotkeys";
inline constexpr char mcAddresses[] = "mcAddresses";
inline constexpr char ipRanges[] = "ipRanges";
inline constexpr char trayiconMessages[] = "trayicon messages";
inline constexpr char pluggedInPeriod[] = "pluggedInPeriod";
inline constexpr char becomesAvailable[] = "becomesAvailable";
// Per-port subgroup of a server group: the prefix and the port in decimal.
inline constexpr char slotGroupPrefix[] = "slot ";

// options: local service and waiting.
inline constexpr char requestSrvPort[] = "requestSrvPort";
inline constexpr char notificationSrvPort[] = "notificationSrvPort";
inline constexpr char serviceReqTimeout[] = "serviceReqTimeout";
inline constexpr char waitForServiceTimeout[] = "waitForServiceTimeout";
inline constexpr char testClaimDevTimeout[] = "testClaimDevTimeout";
inline constexpr char waitForDescrTimeout[] = "waitForDescrTimeout";
inline constexpr char waitAfterPluginTimeout[] = "waitAfterPluginTimeout";
inline constexpr char waitAfterPlugoutTimeout[] = "waitAfterPlugoutTimeout";
inline constexpr char slotActivationTimeout[] = "slotActivationTimeout";
inline constexpr char slotDeactivationTimeout[] = "slotDeactivationTimeout";
inline constexpr char srvDelayRefreshTimeout[] = "srvDelayRefreshTimeout";
inline constexpr char slpReplyTimeout1[] = "slpReplyTimeout1";
inline constexpr char slpReplyTimeout2[] = "slpReplyTimeout2";
inline constexpr char transferRateInterval[] = "transferRateInterval";
inline constexpr char compressionRateInterval[] = "compressionRateInterval";
inline constexpr char disconnectPopupTimeout[] = "disconnectPopupTimeout";
// Also top-level keys of the service settings.
inline constexpr char logging[] = "logging";
inline constexpr char loggingLevel[] = "loggingLevel";

// options: discovery, addresses and display.
inline constexpr char autoRefresh[] = "autoRefresh";
inline constexpr char autoRefreshValue[] = "autoRefreshValue";
inline constexpr char saveOnRefresh[] = "saveOnRefresh";
inline constexpr char mcSearch[] = "mcSearch";
inline constexpr char addr[] = "addr";
inline constexpr char enabled[] = "enabled";
inline constexpr char ipRangeSearch[] = "ipRangeSearch";
inline constexpr char start[] = "start";
inline constexpr char end[] = "end";
inline constexpr char globalSelectionList[] = "globalSelectionList";
inline constexpr char ipProtocolSupport[] = "ipProtocolSupport";
inline constexpr char dnsPreferIPv6[] = "dnsPreferIPv6";
inline constexpr char dnsReverseLookup[] = "dnsReverseLookup";
inline constexpr char showFqdn[] = "showFqdn";
inline constexpr char usbPortDisplayMode[] = "usbPortDisplayMode";
inline constexpr char showConTimeoutWarning[] = "showConTimeoutWarning";
inline constexpr char value[] = "value";
inline constexpr char usbstorOptimizationMode[] = "usbstorOptimizationMode";
inline constexpr char allowIsocEP[] = "allowIsocEP";

// options: security, proxies and the auto-connect device list.
inline constexpr char certVerification[] = "certVerification";
inline constexpr char useSSL[] = "useSSL";
inline constexpr char RYXProxyType[] = "RYXProxyType";
inline constexpr char RYXProxyHost[] = "RYXProxyHost";
inline constexpr char RYXProxyPort[] = "RYXProxyPort";
inline constexpr char RYXProxyUser[] = "RYXProxyUser";
inline constexpr char RYXProxyPass[] = "RYXProxyPass";
inline constexpr char RYXProxyExceptions[] = "RYXProxyExceptions";
inline constexpr char proxy[] = "proxy";
inline constexpr char proxyAddr[] = "proxyAddr";
inline constexpr char proxyPort[] = "proxyPort";
inline constexpr char proxyUser[] = "proxyUser";
inline constexpr char proxyPass[] = "proxyPass";
inline constexpr char updateCheck[] = "updateCheck";
inline constexpr char updateEnabled[] = "updateEnabled";
// The device array in options, and the per-server port mask in slots.
inline constexpr char autoConnect[] = "autoConnect";
inline constexpr char vendorId[] = "vendorId";
inline constexpr char productId[] = "productId";
inline constexpr char serialNumber[] = "serialNumber";
inline constexpr char manufacturer[] = "manufacturer";
inline constexpr char product[] = "product";
inline constexpr char userScopeIniPath[] = "userScopeIniPath";

// Top level of the manager settings, system part.
inline constexpr char updateMode[] = "updateMode";
inline constexpr char updateHost[] = "updateHost";
inline constexpr char updatePath[] = "updatePath";
inline constexpr char updateFile[] = "updateFile";
inline constexpr char updateIgnoreSslError[] = "updateIgnoreSslError";

// gui.
inline constexpr char mwSize[] = "mwSize";
inline constexpr char mwPos[] = "mwPos";
inline constexpr char mwSplitSizes[] = "mwSplitSizes";
inline constexpr char mwShowStatus[] = "mwShowStatus";
inline constexpr char showProperties[] = "showProperties";
inline constexpr char devListHeaderState[] = "devListHeaderState";
inline constexpr char swSize[] = "swSize";
inline constexpr char swToolTips[] = "swToolTips";
inline constexpr char filter[] = "filter";

// hotkeys entries.
inline constexpr char host[] = "host";
inline constexpr char slot[] = "slot";
inline constexpr char action[] = "action";
inline constexpr char shortcut[] = "shortcut";

// slots/<server>.
inline constexpr char port[] = "port";
inline constexpr char sslPort[] = "sslPort";
inline constexpr char name[] = "name";
inline constexpr char hostname[] = "hostname";
inline constexpr char tesmoHostname[] = "tesmoHostname";
inline constexpr char swId[] = "swId";
inline constexpr char version[] = "version";
inline constexpr char numberOfPorts[] = "numberOfPorts";
inline constexpr char certSha256[] = "certSha256";
inline constexpr char favorites[] = "favorites";
inline constexpr char autoDisconnect[] = "autoDisconnect";
inline constexpr char autoDisconnectProlongation[] = "autoDisconnectProlongation";
// Per-port keys: the name followed by the port in decimal (perPort).
inline constexpr char autoDisconnectTimeout[] = "autoDisconnectTimeout";
inline constexpr char autoDisconnectAt[] = "autoDisconnectAt";
inline constexpr char usbPortKey[] = "usbPortKey";
inline constexpr char usbPortKeyExpiresAt[] = "usbPortKeyExpiresAt";

// slots/<server>/slot <n>.
inline constexpr char description[] = "description";
inline constexpr char pluginMode[] = "pluginMode";
inline constexpr char connectOnDemand[] = "connectOnDemand";
inline constexpr char portId[] = "portId";

// Top level of the service settings.
inline constexpr char loggingPath[] = "loggingPath";
inline constexpr char loggingMaximumFiles[] = "loggingMaximumFiles";
inline constexpr char loggingMaximumFileSize[] = "loggingMaximumFileSize";
inline constexpr char serviceSrvPort[] = "serviceSrvPort";
inline constexpr char reconnectInterval[] = "reconnectInterval";
inline constexpr char reconnectPauseAfterPlugin[] = "reconnectPauseAfterPlugin";
inline constexpr char reconnectSlotPluginDelay[] = "reconnectSlotPluginDelay";
inline constexpr char serverHeartbeatTimeout[] = "serverHeartbeatTimeout";
inline constexpr char driverHeartbeatTimeout[] = "driverHeartbeatTimeout";
inline constexpr char applicationInterval[] = "applicationInterval";
inline constexpr char printOnDemandInterval[] = "printOnDemandInterval";

// Key material of the stored secrets (group options of the manager settings,
// system part); its default is the value older versions compiled in.
inline constexpr char storedSecretKey[] = "storedSecretKey";

// Legacy layouts, read only to carry them over and then deleted.
inline constexpr char myDevices[] = "myDevices";
inline constexpr char application[] = "application";
inline constexpr char applicationEnabled[] = "applicationEnabled";
// The misspelling is what older versions wrote.
inline constexpr char usbPortDislayMode[] = "usbPortDislayMode";
inline constexpr char disconnectTime[] = "disconnectTime";
inline constexpr char prolongation[] = "prolongation";
inline constexpr char disconnectEnable[] = "disconnectEnable";
inline constexpr char disconnectpopTime[] = "disconnectpopTime";

// Names older versions used that no program reads or writes any more; kept so
// that nothing reuses them with another meaning.
inline constexpr char missingDriverInfoTimeout[] = "missingDriverInfoTimeout";
inline constexpr char vPort[] = "vPort";
inline constexpr char vPortsReserved[] = "vPortsReserved";
inline constexpr char RYXProxyDns[] = "RYXProxyDns";
inline constexpr char usbstorOptimization[] = "usbstorOptimization";
inline constexpr char usbstorMaximumTransferLength[] = "usbstorMaximumTransferLength";
inline constexpr char reconnectPause[] = "reconnectPause";
inline constexpr char reconnectAfterDeinstall[] = "reconnectAfterDeinstall";
inline constexpr char list[] = "list";
inline constexpr char useUserSettings[] = "useUserSettings";
inline constexpr char adminMode[] = "adminMode";
inline constexpr char allowUserPlugin[] = "allowUserPlugin";
inline constexpr char useIniFile[] = "useIniFile";
inline constexpr char filterToshiba[] = "filterToshiba";
inline constexpr char processMonitoringInterval[] = "processMonitoringInterval";
inline constexpr char printerMonitoringInterval[] = "printerMonitoringInterval";
inline constexpr char printerInstanceId[] = "printerInstanceId";
inline constexpr char printerPort[] = "printerPort";
inline constexpr char waitAfterQuitTimeout[] = "waitAfterQuitTimeout";
inline constexpr char turboMode[] = "turboMode";
inline constexpr char startApplicationDelay[] = "startApplicationDelay";
inline constexpr char startApplicationEnabled[] = "startApplicationEnabled";
inline constexpr char startApplicationFilename[] = "startApplicationFilename";
inline constexpr char showMenuBar[] = "showMenuBar";
inline constexpr char installerLanguage[] = "Installer Language";
// Secrets are always stored encrypted, so these two flags have no effect.
inline constexpr char RYXProxyCredentialsEnc[] = "RYXProxyCredentialsEnc";
inline constexpr char storePortKeysEnc[] = "storePortKeysEnc";

// "usbPortKey" and 3 give "usbPortKey3".
QString perPort(const char *key, int port);
// 3 gives "slot 3".
QString portGroup(int port);

} // namespace SettingsKeys

// A key with its type and the default a reader passes when it is absent.
template <class T>
struct SettingDef
{
    const char *key;
    T defaultValue;
};

// The defaults of every numeric, bool, size and text key that has one. Texts,
// byte arrays and stored secrets without one read as empty. Entries are named
// after their key; where one name has two defaults the entry says whose.
namespace SettingsDefaults {

namespace K = SettingsKeys;

// options, manager settings system part.
inline constexpr SettingDef<unsigned> requestSrvPort{K::requestSrvPort, 9301};
inline constexpr SettingDef<unsigned> notificationSrvPort{K::notificationSrvPort, 9300};
inline constexpr SettingDef<unsigned> serviceReqTimeout{K::serviceReqTimeout, 2500};
inline constexpr SettingDef<unsigned> waitForServiceTimeout{K::waitForServiceTimeout, 5000};
inline constexpr SettingDef<unsigned> testClaimDevTimeout{K::testClaimDevTimeout, 5000};
inline constexpr SettingDef<unsigned> waitForDescrTimeout{K::waitForDescrTimeout, 10000};
inline constexpr SettingDef<unsigned> waitAfterPluginTimeout{K::waitAfterPluginTimeout, 5000};
inline constexpr SettingDef<unsigned> waitAfterPlugoutTimeout{K::waitAfterPlugoutTimeout, 5000};
inline constexpr SettingDef<unsigned> slotActivationTimeout{K::slotActivationTimeout, 0};
inline constexpr SettingDef<unsigned> slotDeactivationTimeout{K::slotDeactivationTimeout, 1000};
inline constexpr SettingDef<unsigned> srvDelayRefreshTimeout{K::srvDelayRefreshTimeout, 2000};
inline constexpr SettingDef<unsigned> slpReplyTimeout1{K::slpReplyTimeout1, 10000};
inline constexpr SettingDef<unsigned> slpReplyTimeout2{K::slpReplyTimeout2, 1000};
inline constexpr SettingDef<unsigned> transferRateInterval{K::transferRateInterval, 5};
inline constexpr SettingDef<unsigned> compressionRateInterval{K::compressionRateInterval, 10};
inline constexpr SettingDef<int> disconnectPopupTimeout{K::disconnectPopupTimeout, 120};
// Also the service's own logging keys.
inline constexpr SettingDef<unsigned> logging{K::logging, 0};
inline constexpr SettingDef<unsigned> loggingLevel{K::loggingLevel, 0};

inline constexpr SettingDef<bool> autoRefresh{K::autoRefresh, true};
inline constexpr SettingDef<int> autoRefreshValue{K::autoRefreshValue, 30};
inline constexpr SettingDef<bool> saveOnRefresh{K::saveOnRefresh, true};
inline constexpr SettingDef<bool> mcSearch{K::mcSearch, true};
inline constexpr SettingDef<bool> ipRangeSearch{K::ipRangeSearch, true};
// Entries of mcAddresses and ipRanges, and the tray notices.
inline constexpr SettingDef<bool> enabled{K::enabled, false};
inline constexpr SettingDef<bool> globalSelectionList{K::globalSelectionList, true};
inline constexpr SettingDef<unsigned> ipProtocolSupport{K::ipProtocolSupport, 1};
inline constexpr SettingDef<bool> dnsPreferIPv6{K::dnsPreferIPv6, false};
inline constexpr SettingDef<bool> dnsReverseLookup{K::dnsReverseLookup, false};
inline constexpr SettingDef<bool> showFqdn{K::showFqdn, false};
inline constexpr SettingDef<unsigned> usbPortDisplayMode{K::usbPortDisplayMode, 1};
inline constexpr SettingDef<bool> showConTimeoutWarning{K::showConTimeoutWarning, true};
// trayicon messages/pluggedInPeriod/value, in minutes.
inline constexpr SettingDef<int> pluggedInPeriodValue{K::value, 10};
inline constexpr SettingDef<unsigned> usbstorOptimizationMode{K::usbstorOptimizationMode, 1};
inline constexpr SettingDef<bool> allowIsocEP{K::allowIsocEP, false};

inline constexpr SettingDef<bool> certVerification{K::certVerification, false};
inline constexpr SettingDef<bool> useSSL{K::useSSL, false};
inline constexpr SettingDef<unsigned> RYXProxyType{K::RYXProxyType, 0};
inline constexpr SettingDef<unsigned> RYXProxyPort{K::RYXProxyPort, 0};
inline constexpr SettingDef<bool> proxy{K::proxy, false};
inline constexpr SettingDef<unsigned> proxyPort{K::proxyPort, 0};
inline constexpr SettingDef<bool> updateCheck{K::updateCheck, true};
inline constexpr SettingDef<bool> updateEnabled{K::updateEnabled, true};
// Entries of the auto-connect device list and of a port's device entries.
inline constexpr SettingDef<unsigned> vendorId{K::vendorId, 0};
inline constexpr SettingDef<unsigned> productId{K::productId, 0};
inline constexpr SettingDef<unsigned> portId{K::portId, 0};
inline constexpr SettingDef<bool> storePortKeysEnc{K::storePortKeysEnc, false};

// Top level of the manager settings, system part.
inline constexpr SettingDef<const char *> updateMode{K::updateMode, "https"};
// A placeholder domain: deployments set their own update server.
inline constexpr SettingDef<const char *> updateHost{K::updateHost, "update.example.org"};
inline constexpr SettingDef<const char *> updatePath{K::updatePath, "/download/tools/"};
inline constexpr SettingDef<const char *> updateFile{K::updateFile, "kvxryxmanager-version2"};

// gui.
inline constexpr SettingDef<QSize> mwSize{K::mwSize, QSize(600, 300)};
inline constexpr SettingDef<bool> mwShowStatus{K::mwShowStatus, true};
inline constexpr SettingDef<bool> showProperties{K::showProperties, true};
inline constexpr SettingDef<QSize> swSize{K::swSize, QSize(600, 300)};
inline constexpr SettingDef<bool> swToolTips{K::swToolTips, true};
inline constexpr SettingDef<int> filter{K::filter, 0};

// slots/<server>.
inline constexpr SettingDef<unsigned> port{K::port, 9200};
inline constexpr SettingDef<unsigned> sslPort{K::sslPort, 9443};
inline constexpr SettingDef<unsigned> swId{K::swId, 0};
inline constexpr SettingDef<unsigned> numberOfPorts{K::numberOfPorts, 0};
// The service's reconnection examines every port a server can have.
inline constexpr SettingDef<unsigned> reconnectNumberOfPorts{K::numberOfPorts, 20};
inline constexpr SettingDef<unsigned> favorites{K::favorites, 0};
// Port bit masks: bit n-1 for port n.
inline constexpr SettingDef<unsigned> autoConnect{K::autoConnect, 0};
inline constexpr SettingDef<unsigned> autoDisconnect{K::autoDisconnect, 0};
inline constexpr SettingDef<unsigned> autoDisconnectProlongation{K::autoDisconnectProlongation, 0};
// Per-port keys, in minutes and in UTC seconds since the epoch.
inline constexpr SettingDef<unsigned> autoDisconnectTimeout{K::autoDisconnectTimeout, 60};
inline constexpr SettingDef<qint64> autoDisconnectAt{K::autoDisconnectAt, 0};
inline constexpr SettingDef<qint64> usbPortKeyExpiresAt{K::usbPortKeyExpiresAt, 0};

// slots/<server>/slot <n>; slot is also the port of a hotkeys entry.
inline constexpr SettingDef<unsigned> slot{K::slot, 0};
inline constexpr SettingDef<unsigned> pluginMode{K::pluginMode, 0};
inline constexpr SettingDef<bool> connectOnDemand{K::connectOnDemand, false};
// The bool older versions kept in a port group instead of the server's mask.
inline constexpr SettingDef<bool> legacyPortAutoConnect{K::autoConnect, false};

// Top level of the service settings; loggingPath: readLoggingPath.
// 0 leaves the protocol log's own limits in force.
inline constexpr SettingDef<unsigned> loggingMaximumFiles{K::loggingMaximumFiles, 0};
inline constexpr SettingDef<unsigned> loggingMaximumFileSize{K::loggingMaximumFileSize, 0};
inline constexpr SettingDef<unsigned> serviceSrvPort{K::serviceSrvPort, 9310};
inline constexpr SettingDef<unsigned> reconnectInterval{K::reconnectInterval, 10000};
inline constexpr SettingDef<unsigned> reconnectPauseAfterPlugin{K::reconnectPauseAfterPlugin, 3000};
inline constexpr SettingDef<unsigned> reconnectSlotPluginDelay{K::reconnectSlotPluginDelay, 2000};
inline constexpr SettingDef<unsigned> serverHeartbeatTimeout{K::serverHeartbeatTimeout, 30};
inline constexpr SettingDef<unsigned> driverHeartbeatTimeout{K::driverHeartbeatTimeout, 180};
inline constexpr SettingDef<unsigned> applicationInterval{K::applicationInterval, 10};
inline constexpr SettingDef<unsigned> printOnDemandInterval{K::printOnDemandInterval, 10};

// A watcher never polls more often than this, in seconds, whatever is stored.
inline constexpr unsigned minWatcherInterval = 3;
// A longer pause after a plug-in would stall reconnection; in ms.
inline constexpr unsigned maxReconnectPauseAfterPlugin = 60000;

} // namespace SettingsDefaults

namespace SettingsDetail {

inline QVariant toVariant(unsigned v) { return QVariant(v); }
inline QVariant toVariant(int v) { return QVariant(v); }
inline QVariant toVariant(bool v) { return QVariant(v); }
inline QVariant toVariant(qint64 v) { return QVariant(v); }
inline QVariant toVariant(QSize v) { return QVariant(v); }
inline QVariant toVariant(const char *v) { return QVariant(QString::fromUtf8(v)); }

inline unsigned fromVariant(const QVariant &v, unsigned) { return v.toUInt(); }
inline int fromVariant(const QVariant &v, int) { return v.toInt(); }
inline bool fromVariant(const QVariant &v, bool) { return v.toBool(); }
inline qint64 fromVariant(const QVariant &v, qint64) { return v.toLongLong(); }
inline QSize fromVariant(const QVariant &v, QSize) { return v.toSize(); }
inline QString fromVariant(const QVariant &v, const char *) { return v.toString(); }

} // namespace SettingsDetail

// The readers work on QSettings and on the manager's store, whose value() hides
// the QSettings one, so they are templates over the settings type. Keys are
// read relative to the settings object's current group; a stored value of
// another type is converted as QVariant does (a non-numeric text reads as 0).
template <class Settings, class T>
auto readSetting(Settings &settings, const SettingDef<T> &def)
{
    return SettingsDetail::fromVariant(
        settings.value(QString::fromLatin1(def.key), SettingsDetail::toVariant(def.defaultValue)),
        def.defaultValue);
}

// A per-port key: the definition's name followed by the port.
template <class Settings, class T>
auto readSetting(Settings &settings, const SettingDef<T> &def, int port)
{
    return SettingsDetail::fromVariant(
        settings.value(SettingsKeys::perPort(def.key, port), SettingsDetail::toVariant(def.defaultValue)),
        def.defaultValue);
}

// A stored secret, encrypted or in the clear; empty when absent.
template <class Settings>
QString readSecret(Settings &settings, const char *key)
{
    return readStoredSecret(settings.value(QString::fromLatin1(key)));
}

template <class Settings>
QString readSecret(Settings &settings, const char *key, int port)
{
    return readStoredSecret(settings.value(SettingsKeys::perPort(key, port)));
}

// applicationInterval or printOnDemandInterval, in seconds.
template <class Settings>
unsigned readWatcherInterval(Settings &settings, const SettingDef<unsigned> &def)
{
    return std::max(SettingsDefaults::minWatcherInterval, readSetting(settings, def));
}

// reconnectPauseAfterPlugin of the service settings, in ms.
template <class Settings>
unsigned readReconnectPauseAfterPlugin(Settings &settings)
{
    return std::min(SettingsDefaults::maxReconnectPauseAfterPlugin,
                    readSetting(settings, SettingsDefaults::reconnectPauseAfterPlugin));
}

// loggingPath of the service settings; the system's temporary folder by default.
QString defaultLoggingPath();

template <class Settings>
QString readLoggingPath(Settings &settings)
{
    return settings.value(QString::fromLatin1(SettingsKeys::loggingPath), defaultLoggingPath()).toString();
}
