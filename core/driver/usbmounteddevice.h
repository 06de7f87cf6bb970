#pragma once

// A device that the service has plugged into the virtual host controller: a
// copy of its DEVICE_INFO, the state the driver last reported, the session
// that serves it, why it was plugged in and for whom. It joins its list when
// made and leaves it when destroyed; the list owns it.
//
//   CMutexLocker locked(devices.mutex());
//   USBMountedDevice *device = devices.findByPort(server, vendorId, productId, port);
//   if (!device)
//       device = new USBMountedDevice(&devices, info, session.instanceNumber());
//
// Lock order: the list's lock before the device's own lock. m_lock guards
// every field; it is taken for one read or write only.

#include <core/records/deviceinfo.h>
#include <core/util/cmutex.h>

#include <QByteArrayView>
#include <QString>

#include <cstdint>

class USBMountedDeviceList;

class USBMountedDevice
{
public:
    // Appends itself to list (none: stands alone) under the list's lock.
    USBMountedDevice(USBMountedDeviceList *list, const DEVICE_INFO &device, uint32_t instance);
    // Leaves its list under the list's lock.
    ~USBMountedDevice();

    USBMountedDevice(const USBMountedDevice &) = delete;
    USBMountedDevice &operator=(const USBMountedDevice &) = delete;

    USBMountedDeviceList *list() const { return m_list; }

    // Replaces the copy; the state becomes 7 until the driver is asked again.
    void setDeviceInfo(const DEVICE_INFO &device);
    void getDeviceInfo(DEVICE_INFO &out) const;
    DEVICE_INFO deviceInfo() const;

    // What the driver answered for the device: at most 512 bytes go into the
    // record's driver data, their count into its length.
    void setDriverData(QByteArrayView bytes);

    void setUserName(const QString &userName);
    QString userName() const;

    // A VaraDeviceState.
    void setState(uint32_t state);
    uint32_t getState() const;

    uint32_t instance() const;
    // A device plugged in again may be served by a new session.
    void setInstance(uint32_t instance);
    void setPluginReason(uint32_t reason);
    uint32_t pluginReason() const;
    // 1 once a plug-out was asked for the device, else 0.
    void setPlugoutOrigin(uint32_t origin);
    uint32_t plugoutOrigin() const;

    // The fields the list compares, read under the device's lock.
    uint8_t busno() const;
    uint8_t addr() const;

private:
    friend class USBMountedDeviceList;

    USBMountedDeviceList *m_list;
    uint32_t m_state;
    DEVICE_INFO m_device;
    uint32_t m_instance;
    uint32_t m_pluginReason = 0;
    uint32_t m_plugoutOrigin = 0;
    QString m_userName;
    mutable CMutex m_lock;
};
