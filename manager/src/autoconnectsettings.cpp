/*
 * Reads and writes two kinds of system-scope settings: a port mask for each server under slots,
 * and one device list under options. Reading opens a plain QSettings, while storing goes through
 * QSettingsEx and returns what changesStored reports. The two array functions work in whatever
 * group the caller has open, so the load and store functions enter options before calling them.
 * Storing replaces the complete mask or list, so a caller changing one port or device has to start
 * from the loaded value.
 */
#include "autoconnectsettings.h"

#include <core/local/qsettingsex.h>
#include <core/local/serversettings.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QSettings>

#include <algorithm>

namespace {

QString latin(const char *key)
{
    return QString::fromLatin1(key);
}

} // namespace

unsigned readAutoConnectMask(const QHostAddress &server)
{
    if (server.isNull())
        return 0;
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::slots));
    // storeAutoConnectMask builds the group name with the same function; both must keep doing so
    // to reach the same key.
    settings.beginGroup(serverGroupName(server));
    return readSetting(settings, SettingsDefaults::autoConnect);
}

bool storeAutoConnectMask(const QHostAddress &server, unsigned mask)
{
    // Having nothing to store counts as success, so a caller that warns on false stays quiet.
    if (server.isNull())
        return true;
    QSettingsEx settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(server));
    settings.setValue(latin(SettingsKeys::autoConnect), QVariant(mask));
    settings.endGroup();
    settings.endGroup();
    return settings.changesStored(StoreAnswerWaitMs);
}

QList<DYNAMIC_ACTIVATE_ENTRY> readAutoConnectArray(QSettings &settings)
{
    QList<DYNAMIC_ACTIVATE_ENTRY> devices;
    // A missing array has size 0 and gives an empty list; entries beyond AutoConnectDeviceLimit
    // are ignored.
    const int size = std::min(settings.beginReadArray(latin(SettingsKeys::autoConnect)), AutoConnectDeviceLimit);
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        DYNAMIC_ACTIVATE_ENTRY entry;
        entry.vendorId = quint16(readSetting(settings, SettingsDefaults::vendorId));
        entry.productId = quint16(readSetting(settings, SettingsDefaults::productId));
        entry.serialNumber = settings.value(latin(SettingsKeys::serialNumber)).toString();
        entry.manufacturer = settings.value(latin(SettingsKeys::manufacturer)).toString();
        entry.product = settings.value(latin(SettingsKeys::product)).toString();
        devices.append(entry);
    }
    settings.endArray();
    return devices;
}

void writeAutoConnectArray(QSettingsEx &settings, const QList<DYNAMIC_ACTIVATE_ENTRY> &devices)
{
    // Removing first drops the leftover entries of a longer old list. For an empty list it is the
    // whole change.
    settings.remove(latin(SettingsKeys::autoConnect));
    if (devices.isEmpty())
        return;
    settings.beginWriteArray(latin(SettingsKeys::autoConnect));
    for (int i = 0; i < devices.size(); ++i) {
        const DYNAMIC_ACTIVATE_ENTRY &entry = devices.at(i);
        settings.setArrayIndex(i);
        // An id of 0x1234 goes in as the int 4660, and the quint16 cast in readAutoConnectArray
        // brings it back unchanged.
        settings.setValue(latin(SettingsKeys::vendorId), int(entry.vendorId));
        settings.setValue(latin(SettingsKeys::productId), int(entry.productId));
        settings.setValue(latin(SettingsKeys::serialNumber), entry.serialNumber);
        settings.setValue(latin(SettingsKeys::manufacturer), entry.manufacturer);
        settings.setValue(latin(SettingsKeys::product), entry.product);
    }
    settings.endArray();
}

QList<DYNAMIC_ACTIVATE_ENTRY> loadAutoConnectDevices()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::options));
    QList<DYNAMIC_ACTIVATE_ENTRY> devices;
    for (const DYNAMIC_ACTIVATE_ENTRY &entry : readAutoConnectArray(settings)) {
        // Each entry is compared with those already kept, so the stored order survives: A, B, A
        // loads as A, B.
        const bool known = std::any_of(devices.cbegin(), devices.cend(),
                                       [&](const DYNAMIC_ACTIVATE_ENTRY &e) { return isSameDevice(e, entry); });
        if (!known)
            devices.append(entry);
    }
    return devices;
}

bool storeAutoConnectDevices(const QList<DYNAMIC_ACTIVATE_ENTRY> &devices)
{
    QSettingsEx settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::options));
    writeAutoConnectArray(settings, devices);
    settings.endGroup();
    return settings.changesStored(StoreAnswerWaitMs);
}
