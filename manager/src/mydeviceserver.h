#pragma once

// A server of the selection list as the manager remembers it while it is
// not live: description, address, names, session ports and the ports (USB
// devices) it had. Owns its port entries. GUI thread only.

#include <manager/src/portcacheentry.h>

#include <core/net/kvxdeviceinfo.h>

#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

class MyDeviceServer
{
public:
    MyDeviceServer() = default;
    ~MyDeviceServer();

    MyDeviceServer(const MyDeviceServer &) = delete;
    MyDeviceServer &operator=(const MyDeviceServer &) = delete;

    // Null when none has that key.
    PORT_CACHE_ENTRY *findPort(ushort vendorId, ushort productId, int portNumber) const;
    // An existing entry only takes the in-use flag.
    PORT_CACHE_ENTRY *addOrUpdatePort(ushort vendorId, ushort productId, int portNumber, bool inUse);
    void removePort(PORT_CACHE_ENTRY *entry);

    QList<PORT_CACHE_ENTRY *> ports;
    KvxDeviceInfo info;
    // The key of the cache.
    QHostAddress address;
    // Shown as "DNS name"; the selection list stores it as hostname.
    QString dnsName;
    // What the server reports about itself, shown as "Host name".
    QString hostName;
    // The ports of the manager's session; SLP's stay in info.
    uint16_t port = 0;
    uint16_t sslPort = 0;
};
