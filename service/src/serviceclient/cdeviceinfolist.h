#pragma once

// The reactivation list: devices this host lost without a plug-out request,
// which the reconnection plugs in again. Read by the reconnection thread,
// changed by the driver's reader thread and the main thread. Every call
// takes the mutex once and lets go before it returns; readers get a copy.
// The mutex is a leaf: taken after the mounted-device list's lock, never
// before it.

#include <core/records/deviceinfo.h>

#include <QList>

#include <cstdint>
#include <mutex>

class CDeviceInfoList
{
public:
    // Whether an entry of the record's server has these ids and this port.
    bool contains(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId, uint32_t port) const;
    void addIfAbsent(const DEVICE_INFO &record);
    // Every entry of the record's server on USB port n; n * 1000 + x counts
    // as n, for the entries and for port.
    void removeByPort(const DEVICE_INFO &record, uint32_t port);
    // Every entry of the record's server on the USB port of its port number.
    void remove(const DEVICE_INFO &record);
    void clear();

    QList<DEVICE_INFO> entries() const;

private:
    // First entry of the record's server with these ids and port; under m_mutex.
    const DEVICE_INFO *find(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId,
                            uint32_t port) const;

    mutable std::mutex m_mutex;
    QList<DEVICE_INFO> m_entries;
};
