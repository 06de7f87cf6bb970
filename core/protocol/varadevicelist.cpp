#include "varadevicelist.h"

#include <core/protocol/varadevice.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <algorithm>

VARADeviceList::~VARADeviceList()
{
    clear();
}

void VARADeviceList::lock()
{
    m_lock.lock();
}

void VARADeviceList::unlock()
{
    const int result = m_lock.unlock();
    RYX_CHECK(result == 0, lcProtocol, (void)0, "device list unlocked by a thread that does not hold it: %s",
              qUtf8Printable(qt_error_string(result)));
}

void VARADeviceList::append(VARADevice *device)
{
    if (!device)
        return;
    // Taken before our own lock: two lists never hold each other's lock.
    VARADeviceList *previous = device->m_list;
    if (previous && previous != this)
        previous->remove(device);

    CMutexLocker locker(m_lock);
    if (device->m_list == this)
        return;
    m_devices.push_back(device);
    device->m_list = this;
}

bool VARADeviceList::remove(VARADevice *device)
{
    CMutexLocker locker(m_lock);
    const auto it = std::find(m_devices.begin(), m_devices.end(), device);
    if (it == m_devices.end())
        return false;
    m_devices.erase(it);
    device->m_list = nullptr;
    return true;
}

VARADevice *VARADeviceList::find(uint8_t busno, uint8_t addr) const
{
    CMutexLocker locker(m_lock);
    for (VARADevice *device : m_devices) {
        if (device->busno() == busno && device->addr() == addr)
            return device;
    }
    return nullptr;
}

VARADevice *VARADeviceList::findByPort(uint32_t portNumber, uint16_t vendorId, uint16_t productId) const
{
    CMutexLocker locker(m_lock);
    for (VARADevice *device : m_devices) {
        if (device->portNumber() == portNumber && device->getProductId() == productId
            && device->getVendorId() == vendorId)
            return device;
    }
    return nullptr;
}

size_t VARADeviceList::clear()
{
    std::vector<VARADevice *> devices;
    {
        CMutexLocker locker(m_lock);
        devices.swap(m_devices);
        for (VARADevice *device : devices)
            device->m_list = nullptr;
    }
    for (VARADevice *device : devices)
        delete device;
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
    return index < m_devices.size() ? m_devices[index] : nullptr;
}
