/*
 * Manages a server's port entries and announces removals through CServerCacheNotifier. Within
 * these methods vendor, product and port number together identify an entry, so adding a known one
 * updates it.
 */
#include "mydeviceserver.h"

#include <manager/src/cservercachenotifier.h>

MyDeviceServer::~MyDeviceServer()
{
    // Sent before anything is freed, so directly connected receivers can still read the server and
    // its ports. The entries deleted next get no portRemoving of their own.
    Q_EMIT CServerCacheNotifier::instance()->serverRemoving(this);
    qDeleteAll(ports);
}

PORT_CACHE_ENTRY *MyDeviceServer::findPort(ushort vendorId, ushort productId, int portNumber) const
{
    for (PORT_CACHE_ENTRY *entry : ports) {
        if (entry->vendorId == vendorId && entry->productId == productId && entry->portNumber == portNumber)
            return entry;
    }
    return nullptr;
}

PORT_CACHE_ENTRY *MyDeviceServer::addOrUpdatePort(ushort vendorId, ushort productId, int portNumber, bool inUse)
{
    if (PORT_CACHE_ENTRY *entry = findPort(vendorId, productId, portNumber)) {
        entry->inUse = inUse;
        return entry;
    }
    auto *entry = new PORT_CACHE_ENTRY(this, vendorId, productId, portNumber, inUse);
    ports.append(entry);
    return entry;
}

void MyDeviceServer::removePort(PORT_CACHE_ENTRY *entry)
{
    // An entry that is not in this list is neither announced nor deleted.
    if (ports.removeAll(entry) > 0) {
        // The entry has left the list but is still valid while receivers run.
        Q_EMIT CServerCacheNotifier::instance()->portRemoving(entry);
        delete entry;
    }
}
