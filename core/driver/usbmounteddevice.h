#pragma once

// A device that the service has plugged into the virtual host controller: a
// copy of its DEVICE_INFO, the state the driver last reported, the session
// that serves it, why it was plugged in and for whom. Its list owns it.
//
//   const USBMountedDeviceList::Locked locked = devices.locked();
//   USBMountedDevice *device = locked->findByPort(server, vendorId, productId, port);
//   if (!device)
//       device = locked->append(std::make_unique<USBMountedDevice>(info, session.instanceNumber()));
//   const USBMountedDevice::Snapshot now = device->snapshot();  // state and instance of one moment
//
// Lock order: the list's lock before the device's own lock. m_lock guards
// every field; it is taken for one read or write, or for one snapshot.

#include <core/driver/pluginreason.h>
#include <core/driver/plugoutorigin.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/cmutex.h>

#include <QByteArrayView>
#include <QString>

#include <cstdint>

class USBMountedDeviceList;

class USBMountedDevice
{
public:
    // Every field at one moment.
    struct Snapshot {
        DEVICE_INFO info;
        VaraDeviceState state = VaraStateActivating;
        uint32_t instance = 0;
        PluginReason pluginReason = PluginReconnection;
        PlugoutOrigin plugoutOrigin = PlugoutNotRequested;
        QString userName;
    };

    // VaraStateUnknown until the driver is asked.
    USBMountedDevice(const DEVICE_INFO &device, uint32_t instance);

    USBMountedDevice(const USBMountedDevice &) = delete;
    USBMountedDevice &operator=(const USBMountedDevice &) = delete;

    // The list that holds (and owns) the device, or null.
    USBMountedDeviceList *list() const { return m_list; }

    // Read under one lock: a caller that needs more than one field takes them from here.
    Snapshot snapshot() const;

    // Replaces the copy; the state becomes VaraStateUnknown until the driver
    // is asked again.
    void setDeviceInfo(const DEVICE_INFO &device);
    void getDeviceInfo(DEVICE_INFO &out) const;
    DEVICE_INFO deviceInfo() const;

    // What the driver answered for the device: at most 512 bytes go into the
    // record's driver data, their count into its length.
    void setDriverData(QByteArrayView bytes);

    void setUserName(const QString &userName);
    QString userName() const;

    void setState(VaraDeviceState state);
    VaraDeviceState getState() const;

    uint32_t instance() const;
    // A device plugged in again may be served by a new session.
    void setInstance(uint32_t instance);
    void setPluginReason(PluginReason reason);
    PluginReason pluginReason() const;
    // PlugoutRequested once a plug-out was asked for the device.
    void setPlugoutOrigin(PlugoutOrigin origin);
    PlugoutOrigin plugoutOrigin() const;

    // The fields the list compares, read under the device's lock.
    uint8_t busno() const;
    uint8_t addr() const;

private:
    friend class USBMountedDeviceList;

    // Written only under the list's lock.
    USBMountedDeviceList *m_list = nullptr;
    VaraDeviceState m_state;
    DEVICE_INFO m_device;
    uint32_t m_instance;
    PluginReason m_pluginReason = PluginReconnection;
    PlugoutOrigin m_plugoutOrigin = PlugoutNotRequested;
    QString m_userName;
    mutable CMutex m_lock;
};
