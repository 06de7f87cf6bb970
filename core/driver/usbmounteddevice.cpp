/*
 * Keeps the record of one plugged-in device behind its own lock, so that threads which share it
 * read whole values. Most setters replace one field; setDeviceInfo() also resets the state, and
 * setDriverData() writes both the driver data and its length inside the record. Two getter calls
 * in a row may straddle a change by another thread, while snapshot() copies the fields under one
 * lock.
 */
#include "usbmounteddevice.h"

#include <core/records/deviceinfocodec.h>
#include <core/records/varadevicestate.h>
#include <core/util/logcategories.h>

#include <algorithm>

USBMountedDevice::USBMountedDevice(const DEVICE_INFO &device, uint32_t instance)
    : m_state(VaraStateUnknown)
    , m_device(device)
    , m_instance(instance)
{
}

USBMountedDevice::Snapshot USBMountedDevice::snapshot() const
{
    CMutexLocker locked(m_lock);
    Snapshot now;
    now.info = m_device;
    now.state = m_state;
    now.instance = m_instance;
    now.pluginReason = m_pluginReason;
    now.plugoutOrigin = m_plugoutOrigin;
    now.userName = m_userName;
    return now;
}

void USBMountedDevice::setDeviceInfo(const DEVICE_INFO &device)
{
    CMutexLocker locked(m_lock);
    m_device = device;
    // The last reported state belonged to the old record. Instance, user name, plug-in reason and
    // plug-out origin stay as they were, so a device plugged in again needs them set separately.
    m_state = VaraStateUnknown;
}

void USBMountedDevice::getDeviceInfo(DEVICE_INFO &out) const
{
    CMutexLocker locked(m_lock);
    out = m_device;
}

DEVICE_INFO USBMountedDevice::deviceInfo() const
{
    CMutexLocker locked(m_lock);
    return m_device;
}

void USBMountedDevice::setDriverData(QByteArrayView bytes)
{
    // A 600-byte answer gives a count of 512 and a warning; an empty one gives 0, which leaves the
    // data all zero with length 0.
    const size_t count = std::min<size_t>(size_t(bytes.size()), DeviceInfoCodec::DriverDataSize);
    if (count < size_t(bytes.size()))
        qCWarning(lcDriver, "driver data of %lld bytes cut to %zu", static_cast<long long>(bytes.size()), count);
    CMutexLocker locked(m_lock);
    // A shorter answer must not leave the tail of a longer earlier one behind its own bytes.
    m_device.driverData.fill(0);
    std::copy_n(reinterpret_cast<const uint8_t *>(bytes.data()), count, m_device.driverData.begin());
    m_device.driverDataLength = uint16_t(count);
}

void USBMountedDevice::setUserName(const QString &userName)
{
    CMutexLocker locked(m_lock);
    m_userName = userName;
}

QString USBMountedDevice::userName() const
{
    CMutexLocker locked(m_lock);
    return m_userName;
}

void USBMountedDevice::setState(VaraDeviceState state)
{
    CMutexLocker locked(m_lock);
    m_state = state;
}

VaraDeviceState USBMountedDevice::getState() const
{
    CMutexLocker locked(m_lock);
    return m_state;
}

uint32_t USBMountedDevice::instance() const
{
    CMutexLocker locked(m_lock);
    return m_instance;
}

void USBMountedDevice::setInstance(uint32_t instance)
{
    CMutexLocker locked(m_lock);
    m_instance = instance;
}

void USBMountedDevice::setPluginReason(PluginReason reason)
{
    CMutexLocker locked(m_lock);
    m_pluginReason = reason;
}

PluginReason USBMountedDevice::pluginReason() const
{
    CMutexLocker locked(m_lock);
    return m_pluginReason;
}

void USBMountedDevice::setPlugoutOrigin(PlugoutOrigin origin)
{
    CMutexLocker locked(m_lock);
    m_plugoutOrigin = origin;
}

PlugoutOrigin USBMountedDevice::plugoutOrigin() const
{
    CMutexLocker locked(m_lock);
    return m_plugoutOrigin;
}

uint8_t USBMountedDevice::busno() const
{
    CMutexLocker locked(m_lock);
    return m_device.busno;
}

uint8_t USBMountedDevice::addr() const
{
    CMutexLocker locked(m_lock);
    return m_device.addr;
}
