/*
 * Gathers the host's usable addresses and merges them with the stored interface list. The system
 * decides which addresses appear, while the old list contributes only the enabled flags.
 */
#include "localaddresses.h"

#include "csearchsettings.h"
#include "managerseams.h"

#include <core/local/serversettings.h>

#include <QNetworkInterface>

void localAddresses(QList<QHostAddress> &addresses)
{
    addresses.clear();
    // An injected list is taken as it is, without the interface checks below; an empty one counts
    // too and means no addresses.
    if (const auto injected = ManagerSeams::localAddressesOverride()) {
        addresses = *injected;
        return;
    }
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = networkInterface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::CanMulticast)
            || (flags & QNetworkInterface::IsLoopBack) || networkInterface.type() == QNetworkInterface::Virtual)
            continue;
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            addresses.append(entry.ip());
    }
}

// With old entries A (off) and B (on) and local addresses A and C, the result is A (off) and C
// (on).
void rebuildMulticastInterfaces(CSearchSettings &settings, int ipProtocolSupport)
{
    QList<QHostAddress> addresses;
    localAddresses(addresses);
    // Copied before the clear, as the flags are looked up in it below.
    const QList<CSearchSettings::MulticastInterface> old = settings.mcAddresses;
    settings.mcAddresses.clear();
    for (const QHostAddress &address : std::as_const(addresses)) {
        bool enabled = true;
        for (const CSearchSettings::MulticastInterface &entry : old) {
            // No break here, so the last of several equal entries decides.
            if (entry.address == address)
                enabled = entry.enabled;
        }
        if (isIpProtocolAllowed(address.protocol(), unsigned(ipProtocolSupport)))
            settings.mcAddresses.append({address, enabled});
    }
}
