/*
 * Copies the stored options into the object that searchSettings() returns and replaces what it
 * held. Plain values are read key by key; the multicast interfaces are loaded and then matched to
 * the host's present addresses, and the IP ranges come last from an array. The refresh interval is
 * worked out from the loaded value on each call, so it follows a later load.
 */
#include "loadoptions.h"

#include "csearchsettings.h"
#include "localaddresses.h"
#include "manageroptions.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <algorithm>

void loadOptions(QSettings::Scope scope)
{
    CSearchSettings &options = searchSettings();
    QSettings settings(QSettings::NativeFormat, scope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QStringLiteral("options"));
    options.autoRefresh = settings.value(QStringLiteral("autoRefresh"), true).toBool();
    // The default stands in for a missing key only; text that is not a number converts to 0.
    options.autoRefreshValue = settings.value(QStringLiteral("autoRefreshValue"), 30).toInt();
    options.mcSearch = settings.value(QStringLiteral("mcSearch"), true).toBool();
    options.ipRangeSearch = settings.value(QStringLiteral("ipRangeSearch"), true).toBool();
    options.showFqdn = settings.value(QStringLiteral("showFqdn"), false).toBool();
    settings.beginGroup(QStringLiteral("trayicon messages"));
    settings.beginGroup(QStringLiteral("pluggedInPeriod"));
    options.pluggedInPeriodEnabled = settings.value(QStringLiteral("enabled"), false).toBool();
    options.pluggedInPeriodValue = settings.value(QStringLiteral("value"), 10).toInt();
    // One endGroup() for each of the two nested groups, so that the keys below are read from
    // options again.
    settings.endGroup();
    settings.endGroup();
    options.serviceReqTimeout = settings.value(QStringLiteral("serviceReqTimeout"), 2500u).toUInt();
    options.waitForServiceTimeout = settings.value(QStringLiteral("waitForServiceTimeout"), 5000u).toUInt();
    options.ipProtocolSupport = settings.value(QStringLiteral("ipProtocolSupport"), 1u).toUInt();
    options.dnsPreferIPv6 = settings.value(QStringLiteral("dnsPreferIPv6"), false).toBool();

    // The stored list must come first: the rebuild takes the enabled flags from it. It also needs
    // ipProtocolSupport, read above.
    loadMulticastAddresses(options);
    rebuildMulticastInterfaces(options, int(options.ipProtocolSupport));

    // Emptied so that a second load does not append the ranges twice; without a stored array count
    // is 0 and the list stays empty.
    options.ipRanges.clear();
    const int count = settings.beginReadArray(QStringLiteral("ipRanges"));
    for (int i = 0; i < count; ++i) {
        // Stored entries are numbered from 1, so i = 0 reads ipRanges/1/start.
        settings.setArrayIndex(i);
        CSearchSettings::IpRange range;
        range.start = QHostAddress(settings.value(QStringLiteral("start")).toString());
        range.end = QHostAddress(settings.value(QStringLiteral("end")).toString());
        range.enabled = settings.value(QStringLiteral("enabled"), false).toBool();
        options.ipRanges.append(range);
    }
    settings.endArray();
    settings.endGroup();
}

void loadGlobalOptions()
{
    loadOptions(QSettings::SystemScope);
}

int autoRefreshIntervalMs()
{
    // 30 gives 30000; 0 and -5 are raised to 1 and give 1000.
    return std::max(searchSettings().autoRefreshValue, 1) * 1000;
}
