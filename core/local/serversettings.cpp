#include "serversettings.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QSettings>

#include <memory>

// The running program's own system-wide store, inside group options: the
// manager settings in the manager and the service (which runs under the
// manager's name), the tool's own store, which nothing writes, in the tool.
static std::unique_ptr<QSettings> openProgramOptions()
{
    auto settings = std::make_unique<QSettings>(QSettings::SystemScope, QCoreApplication::organizationName(),
                                                QCoreApplication::applicationName());
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    return settings;
}

bool isIpProtocolAllowed(int protocol, unsigned mode)
{
    const unsigned mask = mode != 0 ? mode : readSetting(*openProgramOptions(), SettingsDefaults::ipProtocolSupport);
    switch (protocol) {
    case QAbstractSocket::IPv4Protocol:
        return (mask & 1u) != 0;
    case QAbstractSocket::IPv6Protocol:
        return (mask & 2u) != 0;
    default:
        return false;
    }
}

bool preferIPv6()
{
    const auto settings = openProgramOptions();
    switch (readSetting(*settings, SettingsDefaults::ipProtocolSupport)) {
    case 1:
        return false;
    case 2:
        return true;
    default:
        // Both protocols (or an odd value): the user's preference decides.
        return readSetting(*settings, SettingsDefaults::dnsPreferIPv6);
    }
}

bool isAutoConnectDevice(unsigned vendorId, unsigned productId, const QString &serialNumber)
{
    const auto settings = openProgramOptions();
    const int count = qMin(settings->beginReadArray(QLatin1String(SettingsKeys::autoConnect)),
                           AutoConnectDeviceLimit);
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        settings->setArrayIndex(i);
        // USB ids are 16 bits; callers may hand over wider values.
        found = quint16(readSetting(*settings, SettingsDefaults::vendorId)) == quint16(vendorId)
            && quint16(readSetting(*settings, SettingsDefaults::productId)) == quint16(productId)
            && settings->value(QLatin1String(SettingsKeys::serialNumber)).toString() == serialNumber;
    }
    settings->endArray();
    return found;
}
