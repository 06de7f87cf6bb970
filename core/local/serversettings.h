#pragma once

// Moves a server's settings group (slots/<address>) to the address its host
// name resolves to now, and reads the IP-protocol and auto-connect options.
//
//   QSettings settings(QSettings::SystemScope, organization, application);
//   refreshSlotHostAddresses(settings, preferIPv6());

#include <core/net/hostlookup.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The move functions are templates over the settings type: the manager's store
// hides value, setValue, remove and childGroups of QSettings without making
// them virtual, so a call through a QSettings reference would bypass its cache
// and its forwarding of system-wide writes to the service.

namespace ServerSettingsDetail {

// Reads every key below the group (port subgroups and arrays included) into
// values, each under target + "/" + its key; a later group overwrites.
template <class Settings>
void collectGroup(Settings &settings, const QString &group, const QString &target,
                  QMap<QString, QVariant> &values)
{
    settings.beginGroup(group);
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        const QVariant value = settings.value(key);
        // A key listed but not readable (a stale cache) must not be written
        // back as an invalid value.
        if (value.isValid())
            values.insert(target + QLatin1Char('/') + key, value);
    }
    settings.endGroup();
}

template <class Settings>
void writeValues(Settings &settings, const QMap<QString, QVariant> &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

} // namespace ServerSettingsDetail

// settings is already inside group slots. Every key of the group of
// oldAddress (port subgroups and arrays included) moves under newAddress,
// merged into what was there, and the old group is removed. Equal addresses
// or no group at oldAddress leave the store untouched.
template <class Settings>
void moveSlotGroup(Settings &settings, const QHostAddress &oldAddress, const QHostAddress &newAddress)
{
    if (oldAddress == newAddress)
        return;
    const QString oldGroup = oldAddress.toString();
    QMap<QString, QVariant> values;
    ServerSettingsDetail::collectGroup(settings, oldGroup, newAddress.toString(), values);
    // No group, no write: a system-wide store forwards each write to the service.
    if (values.isEmpty())
        return;
    settings.remove(oldGroup);
    ServerSettingsDetail::writeValues(settings, values);
}

// settings is already inside group slots. True when the group of oldAddress
// belongs to hostName; the group then lives under newAddress, merged into what
// was there.
template <class Settings>
bool renameSlotGroup(Settings &settings, const QString &hostName, const QHostAddress &oldAddress,
                     const QHostAddress &newAddress)
{
    const QString oldGroup = oldAddress.toString();
    const QString storedName =
        settings.value(oldGroup + QLatin1Char('/') + QLatin1String(SettingsKeys::hostname)).toString();
    if (storedName.isEmpty() || storedName != hostName)
        return false;
    moveSlotGroup(settings, oldAddress, newAddress);
    return true;
}

// settings is outside any group. Moves the first server group whose host name
// is hostName to newAddress.
template <class Settings>
void renameSlotGroupOfHost(Settings &settings, const QString &hostName, const QHostAddress &newAddress)
{
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        QHostAddress address;
        if (!address.setAddress(group))
            continue;
        if (renameSlotGroup(settings, hostName, address, newAddress))
            break;
    }
    settings.endGroup();
}

// settings is outside any group. Looks up the host name of every server group
// (side by side, the calling thread waiting at most HostLookupDeadlineMs for
// all of them) and moves each group whose name now resolves to another
// address of the preferred protocol. Groups that end up at one address are
// merged; the later group in child-group order wins
// a key both hold. A failed or late lookup leaves the group where it is.
template <class Settings>
void refreshSlotHostAddresses(Settings &settings, bool preferIPv6)
{
    const auto protocol = preferIPv6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
    const QString hostnameKey = QLatin1String(SettingsKeys::hostname);

    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const QStringList groups = settings.childGroups();

    QStringList names;
    for (const QString &group : groups) {
        QHostAddress address;
        if (address.setAddress(group))
            names.append(settings.value(group + QLatin1Char('/') + hostnameKey).toString());
    }
    // The callers are a program's main thread: a resolver that hangs must
    // not hold it longer than the one deadline.
    const QHash<QString, QList<QHostAddress>> found = lookUpHostsWithin(names, HostLookupDeadlineMs);

    QMap<QString, QHostAddress> moves;
    for (const QString &group : groups) {
        QHostAddress address;
        if (!address.setAddress(group))
            continue;
        const QString hostName = settings.value(group + QLatin1Char('/') + hostnameKey).toString();
        const auto lookup = found.constFind(hostName);
        if (hostName.isEmpty() || lookup == found.cend())
            continue;
        const QHostAddress resolved = firstAddressOfProtocol(*lookup, protocol);
        if (!resolved.isNull() && resolved != address)
            moves.insert(hostName, resolved);
    }
    if (moves.isEmpty()) {
        settings.endGroup();
        return;
    }

    QMap<QString, QVariant> values;
    QStringList moved;
    for (const QString &group : groups) {
        QHostAddress address;
        if (!address.setAddress(group))
            continue;
        const QString hostName = settings.value(group + QLatin1Char('/') + hostnameKey).toString();
        const auto move = hostName.isEmpty() ? moves.cend() : moves.constFind(hostName);
        const QHostAddress target = move != moves.cend() ? *move : address;
        ServerSettingsDetail::collectGroup(settings, group, target.toString(), values);
        moved.append(group);
    }
    for (const QString &group : moved)
        settings.remove(group);
    ServerSettingsDetail::writeValues(settings, values);
    settings.endGroup();
}

// Whether a program may use the protocol (QAbstractSocket::IPv4Protocol or
// IPv6Protocol). mode is the mask (bit 0 IPv4, bit 1 IPv6); 0 reads
// ipProtocolSupport of the running program's system-wide options.
bool isIpProtocolAllowed(int protocol, unsigned mode);

// Whether host lookups prefer IPv6 results, from the running program's
// system-wide options.
bool preferIPv6();

// Whether the device is in the auto-connect device list of the running
// program's system-wide options; ids are compared as 16-bit values.
// Entries of the Vuvurov-Odevezuv list read at most: its size is a setting
// that a user may have written, and the list is walked on the URB path.
inline constexpr int AutoConnectDeviceLimit = 1024;

bool isAutoConnectDevice(unsigned vendorId, unsigned productId, const QString &serialNumber);
