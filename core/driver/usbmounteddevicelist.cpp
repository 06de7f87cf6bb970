/*
 * Owns the mounted devices and finds them by bus and address, by port or by user, with a linear
 * walk that returns the first match in append order. Lookups and changes take the recursive
 * m_lock, so a caller may hold a view from locked() across several of them. A pointer from a
 * lookup or from devices() is good only until the device is erased, which such a view keeps other
 * threads from doing.
 */
#include "usbmounteddevicelist.h"

#include <core/driver/usbmounteddevice.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>

#include <algorithm>

USBMountedDeviceList::~USBMountedDeviceList()
{
    destroy();
}

void USBMountedDeviceList::init()
{
    destroy();
}

USBMountedDevice *USBMountedDeviceList::append(std::unique_ptr<USBMountedDevice> device)
{
    if (!device)
        return nullptr;
    CMutexLocker locked(m_lock);
    device->m_list = this;
    m_devices.push_back(std::move(device));
    return m_devices.back().get();
}

bool USBMountedDeviceList::erase(USBMountedDevice *device)
{
    // Declared outside the locked block, so the device is deleted at return, after this method has
    // let go of the list's lock.
    std::unique_ptr<USBMountedDevice> erased;
    {
        CMutexLocker locked(m_lock);
        const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                     [device](const std::unique_ptr<USBMountedDevice> &listed) {
                                         // Only pointer values are compared; the argument itself
                                         // is not read, and a null one matches nothing.
                                         return listed.get() == device;
                                     });
        if (it == m_devices.end())
            return false;
        erased = std::move(*it);
        m_devices.erase(it);
        erased->m_list = nullptr;
    }
    return true;
}

QList<USBMountedDevice *> USBMountedDeviceList::devices() const
{
    CMutexLocker locked(m_lock);
    // A copy of the pointers, so that erasing a device during a walk does not upset the iteration.
    // The copy still holds the erased device's pointer, which must not be used again.
    QList<USBMountedDevice *> devices;
    devices.reserve(qsizetype(m_devices.size()));
    for (const std::unique_ptr<USBMountedDevice> &device : m_devices)
        devices.append(device.get());
    return devices;
}

int USBMountedDeviceList::count() const
{
    CMutexLocker locked(m_lock);
    return int(m_devices.size());
}

USBMountedDevice *USBMountedDeviceList::findByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const
{
    CMutexLocker locked(m_lock);
    for (const std::unique_ptr<USBMountedDevice> &device : m_devices) {
        // The fields are read directly under the device's lock, taken after the list's, so that
        // bus, address and server come from one record.
        CMutexLocker deviceLocked(device->m_lock);
        if (device->m_device.busno == busno && device->m_device.addr == addr
            && isSameVaraAddress(device->m_device.server, server))
            return device.get();
    }
    return nullptr;
}

USBMountedDevice *USBMountedDeviceList::findByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                                   uint32_t portNumber) const
{
    CMutexLocker locked(m_lock);
    for (const std::unique_ptr<USBMountedDevice> &device : m_devices) {
        CMutexLocker deviceLocked(device->m_lock);
        const DEVICE_INFO &info = device->m_device;
        if (isSameVaraAddress(info.server, server) && info.idVendor == vendorId && info.idProduct == productId
            && info.portNumber == portNumber)
            return device.get();
    }
    return nullptr;
}

USBMountedDevice *USBMountedDeviceList::findByUser(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                                   const QString &userName) const
{
    // A device without a user has an empty name too, and would otherwise match.
    if (userName.isEmpty())
        return nullptr;
    CMutexLocker locked(m_lock);
    for (const std::unique_ptr<USBMountedDevice> &device : m_devices) {
        CMutexLocker deviceLocked(device->m_lock);
        const DEVICE_INFO &info = device->m_device;
        if (isSameVaraAddress(info.server, server) && info.idVendor == vendorId && info.idProduct == productId
            && device->m_userName == userName)
            return device.get();
    }
    return nullptr;
}

VaraDeviceState USBMountedDeviceList::getStateByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const
{
    // Taken here as well as in findByDevice(), so that no other thread can erase the device
    // between finding it and reading its state. This relies on the lock being recursive.
    CMutexLocker locked(m_lock);
    const USBMountedDevice *device = findByDevice(busno, addr, server);
    return device ? device->getState() : VaraStateUnknown;
}

VaraDeviceState USBMountedDeviceList::getStateByPort(const VARA_ADDRESS &server, uint16_t vendorId,
                                                     uint16_t productId, uint32_t portNumber) const
{
    CMutexLocker locked(m_lock);
    const USBMountedDevice *device = findByPort(server, vendorId, productId, portNumber);
    return device ? device->getState() : VaraStateUnknown;
}

bool USBMountedDeviceList::hasActivatedDevice() const
{
    CMutexLocker locked(m_lock);
    for (const std::unique_ptr<USBMountedDevice> &device : m_devices) {
        if (device->getState() == VaraStateActivated)
            return true;
    }
    return false;
}

void USBMountedDeviceList::destroy()
{
    std::vector<std::unique_ptr<USBMountedDevice>> devices;
    {
        CMutexLocker locked(m_lock);
        // After the swap other threads find an empty list, and a second destroy() has nothing left
        // to do.
        devices.swap(m_devices);
        for (const std::unique_ptr<USBMountedDevice> &device : devices)
            device->m_list = nullptr;
    }
    // Destroyed here, after the lock: no walker meets one dying.
}
