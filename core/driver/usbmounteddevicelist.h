#pragma once

// The service's list of mounted devices, in the order they were made. The
// list owns its devices: destroy() and the destructor delete them all.
// Lookups take the list's lock; a caller that keeps a found device while
// other threads run holds the lock itself (lock() or mutex()) around the
// lookup and the use.
//
//   devices.lock();
//   for (USBMountedDevice *device : devices.devices()) ...may destroy device...
//   (void)devices.unlock();
//
// Lock order: the list's lock before a device's own lock. Both are
// recursive, so a holder of the list's lock may create and destroy devices.

#include <core/util/cmutex.h>

#include <QList>
#include <QString>

#include <cstdint>

class USBMountedDevice;
struct VARA_ADDRESS;

class USBMountedDeviceList
{
public:
    USBMountedDeviceList() = default;
    ~USBMountedDeviceList();

    USBMountedDeviceList(const USBMountedDeviceList &) = delete;
    USBMountedDeviceList &operator=(const USBMountedDeviceList &) = delete;

    // Destroys every device: the list starts empty.
    void init();

    void lock();
    [[nodiscard]] int unlock();
    CMutex &mutex() { return m_lock; }

    // A copy of the list for walking while devices are destroyed.
    QList<USBMountedDevice *> devices() const;
    int count() const;

    // The first device with this key whose server has the same address
    // (isSameVaraAddress: family, address bytes, IPv6 scope); null when none.
    USBMountedDevice *findByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const;
    // The first device of this server with these ids on this port number.
    USBMountedDevice *findByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                 uint32_t portNumber) const;
    // The first device of this server with these ids held for this user;
    // null for an empty name.
    USBMountedDevice *findByUser(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                 const QString &userName) const;

    // The state of the device findByDevice or findByPort finds, read under
    // the list's lock; 7 when there is none.
    uint32_t getStateByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const;
    uint32_t getStateByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                            uint32_t portNumber) const;

    // True while a device has state 1 (activated).
    bool hasActivatedDevice() const;

    // Deletes every device.
    void destroy();

private:
    friend class USBMountedDevice;
    void attach(USBMountedDevice *device);
    void detach(USBMountedDevice *device);

    mutable CMutex m_lock;
    QList<USBMountedDevice *> m_devices;
};
