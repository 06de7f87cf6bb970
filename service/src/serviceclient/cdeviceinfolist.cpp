/*
 * Keeps a list of device records that are told apart by server, vendor id, product id and port
 * number. Lookups and additions compare the exact port number, while removals go by the USB port,
 * so one removal can take out several entries.
 */
#include "cdeviceinfolist.h"

#include <core/protocol/varadevicekeycodec.h>
#include <core/records/varaaddress.h>

// The pointer leads into m_entries and is good only until the lock is released or the list
// changes.
const DEVICE_INFO *CDeviceInfoList::find(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId,
                                         uint32_t port) const
{
    for (const DEVICE_INFO &entry : m_entries) {
        if (isSameVaraAddress(entry.server, record.server) && entry.idVendor == vendorId
            && entry.idProduct == productId && entry.portNumber == port)
            return &entry;
    }
    return nullptr;
}

bool CDeviceInfoList::contains(const DEVICE_INFO &record, uint16_t vendorId, uint16_t productId,
                               uint32_t port) const
{
    std::lock_guard<std::mutex> locked(m_mutex);
    return find(record, vendorId, productId, port) != nullptr;
}

void CDeviceInfoList::addIfAbsent(const DEVICE_INFO &record)
{
    // One lock covers the test and the append, so two threads cannot both add the same record.
    std::lock_guard<std::mutex> locked(m_mutex);
    if (!find(record, record.idVendor, record.idProduct, record.portNumber))
        m_entries.append(record);
}

void CDeviceInfoList::removeByPort(const DEVICE_INFO &record, uint32_t port)
{
    // With port 3 the server's entries for 3, 3001 and 3002 all go, whatever their ids.
    const uint32_t wanted = varaUsbPort(port);
    std::lock_guard<std::mutex> locked(m_mutex);
    m_entries.removeIf([&](const DEVICE_INFO &entry) {
        return isSameVaraAddress(entry.server, record.server) && varaUsbPort(entry.portNumber) == wanted;
    });
}

void CDeviceInfoList::remove(const DEVICE_INFO &record)
{
    removeByPort(record, varaUsbPort(record.portNumber));
}

void CDeviceInfoList::clear()
{
    std::lock_guard<std::mutex> locked(m_mutex);
    m_entries.clear();
}

QList<DEVICE_INFO> CDeviceInfoList::entries() const
{
    std::lock_guard<std::mutex> locked(m_mutex);
    return m_entries;
}
