#pragma once

// The service's list of mounted devices, in the order they were made. The
// list owns its devices: erase(), destroy() and the destructor delete them.
// Lookups take the list's lock; a caller that keeps a found device while
// other threads run holds a Locked view around the lookup and the use.
//
//   const USBMountedDeviceList::Locked locked = devices.locked();
//   for (USBMountedDevice *device : locked->devices()) ...may erase device...
//
// Lock order: the list's lock before a device's own lock. Both are
// recursive, so a holder of a view may append and erase devices.

#include <core/records/varadevicestate.h>
#include <core/util/cmutex.h>
#include <core/util/lockedview.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class USBMountedDevice;
struct VARA_ADDRESS;

class USBMountedDeviceList
{
public:
    // The list with its lock held, for as long as the view lives.
    using Locked = LockedView<USBMountedDeviceList>;

    USBMountedDeviceList() = default;
    ~USBMountedDeviceList();

    USBMountedDeviceList(const USBMountedDeviceList &) = delete;
    USBMountedDeviceList &operator=(const USBMountedDeviceList &) = delete;

    // Destroys every device: the list starts empty.
    void init();

    [[nodiscard]] Locked locked() { return Locked(*this, m_lock); }

    // Takes ownership and gives the device back for use (null for none).
    USBMountedDevice *append(std::unique_ptr<USBMountedDevice> device);
    // Unlinks and destroys the device; true when it was in the list.
    bool erase(USBMountedDevice *device);

    // The devices in order, for walking while devices are erased.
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
    // the list's lock; VaraStateUnknown when there is none.
    VaraDeviceState getStateByDevice(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server) const;
    VaraDeviceState getStateByPort(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                            uint32_t portNumber) const;

    // True while a device is VaraStateActivated.
    bool hasActivatedDevice() const;

    // Deletes every device.
    void destroy();

private:
    mutable CMutex m_lock;
    std::vector<std::unique_ptr<USBMountedDevice>> m_devices;
};
