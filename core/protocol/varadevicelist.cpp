/*
 * Keeps the devices of one server in a vector of owning pointers, with each operation under the
 * list's recursive lock. append() and remove() also maintain the device's back pointer, so a
 * device names this list exactly while it is in it. erase() and clear() move devices out to a
 * local owner first and let that destroy them.
 */
#include "varadevicelist.h"

#include <core/protocol/varadevice.h>

#include <algorithm>

VARADeviceList::~VARADeviceList()
{
    clear();
}

VARADevice *VARADeviceList::append(std::unique_ptr<VARADevice> device)
{
    if (!device)
        return nullptr;
    CMutexLocker locker(m_lock);
    device->m_list = this;
    m_devices.push_back(std::move(device));
    return m_devices.back().get();
}

std::unique_ptr<VARADevice> VARADeviceList::remove(VARADevice *device)
{
    CMutexLocker locker(m_lock);
    // Compares addresses without reading through the pointer, so a null or unlisted one simply
    // yields null.
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [device](const std::unique_ptr<VARADevice> &listed) { return listed.get() == device; });
    if (it == m_devices.end())
        return nullptr;
    std::unique_ptr<VARADevice> removed = std::move(*it);
    // Later devices move down by one, so an index used with at() may then name another device.
    m_devices.erase(it);
    removed->m_list = nullptr;
    return removed;
}

bool VARADeviceList::erase(uint8_t busno, uint8_t addr)
{
    std::unique_ptr<VARADevice> erased;
    {
        CMutexLocker locker(m_lock);
        // find() and remove() take the lock again, which its recursion permits. Holding it around
        // both keeps another thread from removing the device between them.
        erased = remove(find(busno, addr));
    }
    // Destroyed here, unlisted and with this call's lock let go.
    return erased != nullptr;
}

VARADevice *VARADeviceList::find(uint8_t busno, uint8_t addr) const
{
    CMutexLocker locker(m_lock);
    for (const std::unique_ptr<VARADevice> &device : m_devices) {
        if (device->busno() == busno && device->addr() == addr)
            return device.get();
    }
    return nullptr;
}

VARADevice *VARADeviceList::findByPort(uint32_t portNumber, uint16_t vendorId, uint16_t productId) const
{
    CMutexLocker locker(m_lock);
    for (const std::unique_ptr<VARADevice> &device : m_devices) {
        if (device->portNumber() == portNumber && device->getProductId() == productId
            && device->getVendorId() == vendorId)
            return device.get();
    }
    return nullptr;
}

size_t VARADeviceList::clear()
{
    std::vector<std::unique_ptr<VARADevice>> devices;
    {
        CMutexLocker locker(m_lock);
        devices.swap(m_devices);
        for (const std::unique_ptr<VARADevice> &device : devices)
            device->m_list = nullptr;
    }
    // The swapped-out devices still exist while they are counted and are destroyed on return.
    return devices.size();
}

size_t VARADeviceList::count() const
{
    CMutexLocker locker(m_lock);
    return m_devices.size();
}

VARADevice *VARADeviceList::at(size_t index) const
{
    CMutexLocker locker(m_lock);
    return index < m_devices.size() ? m_devices[index].get() : nullptr;
}
