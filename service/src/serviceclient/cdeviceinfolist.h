#pragma once

// The reactivation list: devices this host lost without a plug-out request,
// which the reconnection plugs in again. Read by the reconnection thread,
// changed by the driver's reader thread and the main thread. The mutex is a
// leaf: taken after the mounted-device list's lock, never before it.

#include <core/records/deviceinfo.h>

#include <QList>

#include <cstdint>
#include <mutex>

class CDeviceInfoList
{
public:
    // First entry of the record's server with these ids and port; the caller
    // holds the lock.
    const DEVICE_INFO *find(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId,
                            uint32_t port) const;
    bool contains(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId, uint32_t port) const;
    void addIfAbsent(const DEVICE_INFO &record);
    // Every entry of the record's server on USB port n; n * 1000 + x counts
    // as n, for the entries and for port.
    void removeByPort(const DEVICE_INFO &record, uint32_t port);
    // Every entry of the record's server on the USB port of its port number.
    void remove(const DEVICE_INFO &record);
    void clear();

    QList<DEVICE_INFO> entries() const;
    std::recursive_mutex &mutex() const { return m_mutex; }

private:
    mutable std::recursive_mutex m_mutex;
    QList<DEVICE_INFO> m_entries;
};
