#pragma once

// The device state that the kernel driver reports for a plugged-in device
// (the answer of VARA_IOCTL_GET_STATE) and that the service passes on to the
// manager and the command-line tool. The texts belong to those programs.
// The underlying type is fixed: a value that names no state (a newer
// driver's) is kept as it came.

#include <cstdint>

enum VaraDeviceState : uint32_t {
    VaraStateActivating = 0,
    VaraStateActivated = 1,
    // Activated, stopped; the driver uses both values.
    VaraStateStopped = 2,
    VaraStateStopped3 = 3,
    // Deactivated, still held by this host.
    VaraStateDeactivated = 4,
    // Deactivated and gone from the driver: no longer held by this host.
    VaraStateReleased = 5,
    VaraStateAvailable = 6,
    // Available, or not known to the driver: also the value when the driver
    // cannot be asked.
    VaraStateUnknown = 7,
};

// Below 5 the device is in use by this host.
inline bool isDeviceInUseByThisHost(VaraDeviceState state)
{
    return state < VaraStateReleased;
}
