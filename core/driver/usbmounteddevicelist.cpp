#include "usbmounteddevicelist.h"

#include <core/driver/usbmounteddevice.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>

USBMountedDeviceList::~USBMountedDeviceList()
{
    destroy();
}

void USBMountedDeviceList::init()
{
    destroy();
}

void USBMountedDeviceList::lock()
{
    (void)m_lock.lock();
}

int USBMountedDeviceList::unlock()
{
    return m_lock.unlock();
}

QList<USBMountedDevice *> USBMountedDeviceList::devices() const
{
    CMutexLocker locked(m_lock);
    return m_devices;
}

int USBMountedDeviceList::count() const
{
    CMutexLocker locked(m_lock);
    return int(m_devices.size());
}

USBMountedDevice *USBMountedDeviceList::findByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const
{
    CMutexLocker locked(m_lock);
    for (USBMountedDevice *device : m_devices) {
        CMutexLocker deviceLocked(device->m_lock);
        if (device->m_device.busno == busno && device->m_device.addr == addr
            && isSameVaraAddress(device->m_device.server, server))
            return device;
    }
    return nullptr;
}

USBMountedDevice *USBMountedDeviceList::findByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                                   uint32_t portNumber) const
{
    CMutexLocker locked(m_lock);
    for (USBMountedDevice *device : m_devices) {
        CMutexLocker deviceLocked(device->m_lock);
        const DEVICE_INFO &info = device->m_device;
        if (isSameVaraAddress(info.server, server) && info.idVendor == vendorId && info.idProduct == productId
            && info.portNumber == portNumber)
            return device;
    }
    return nullptr;
}

USBMountedDevice *USBMountedDeviceList::findByUser(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                                   const QString &userName) const
{
    if (userName.isEmpty())
        return nullptr;
    CMutexLocker locked(m_lock);
    for (USBMountedDevice *device : m_devices) {
        CMutexLocker deviceLocked(device->m_lock);
        const DEVICE_INFO &info = device->m_device;
        if (isSameVaraAddress(info.server, server) && info.idVendor == vendorId && info.idProduct == productId
            && device->m_userName == userName)
            return device;
    }
    return nullptr;
}

uint32_t USBMountedDeviceList::getStateByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const
{
    CMutexLocker locked(m_lock);
    const USBMountedDevice *device = findByDevice(busno, addr, server);
    return device ? device->getState() : uint32_t(VaraStateUnknown);
}

uint32_t USBMountedDeviceList::getStateByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                              uint32_t portNumber) const
{
    CMutexLocker locked(m_lock);
    const USBMountedDevice *device = findByPort(server, vendorId, productId, portNumber);
    return device ? device->getState() : uint32_t(VaraStateUnknown);
}

bool USBMountedDeviceList::hasActivatedDevice() const
{
    CMutexLocker locked(m_lock);
    for (const USBMountedDevice *device : m_devices) {
        if (device->getState() == VaraStateActivated)
            return true;
    }
    return false;
}

void USBMountedDeviceList::destroy()
{
    CMutexLocker locked(m_lock);
    // Each device leaves the list as it goes.
    while (!m_devices.isEmpty())
        delete m_devices.last();
}

void USBMountedDeviceList::attach(USBMountedDevice *device)
{
    CMutexLocker locked(m_lock);
    m_devices.append(device);
}

void USBMountedDeviceList::detach(USBMountedDevice *device)
{
    CMutexLocker locked(m_lock);
    m_devices.removeOne(device);
}
