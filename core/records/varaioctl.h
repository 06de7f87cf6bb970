#pragma once

// The nine requests of the virtual host-controller driver: read/write ioctls
// of type 'k' (0x6B) with a 40-byte argument block, numbers 0 to 8. Every
// request but VARA_IOCTL_GET_URB takes a VARA_IOCTL_PARAMS block; GET_URB
// takes the request buffer itself.

#include <cstdint>

// Name of the device node under /dev.
inline constexpr const char *VaraDeviceNodeName = "kvx_vhci_dev";

enum VaraIoctl : uint32_t {
    VARA_IOCTL_EJECT = 0xC0286B00,         // in: VARA_DEVICE_ID
    VARA_IOCTL_PLUGIN = 0xC0286B01,        // in: VARA_PLUGIN_INFO
    VARA_IOCTL_PLUGOUT = 0xC0286B02,       // in: VARA_DEVICE_ID; out: the same 12 bytes
    VARA_IOCTL_QUERY_DEVICE = 0xC0286B03,  // in: VARA_DEVICE_ID; out: 4 bytes
    VARA_IOCTL_GET_STATE = 0xC0286B04,     // in: VARA_DEVICE_ID; out: u32 VaraDeviceState
    VARA_IOCTL_KEEPALIVE = 0xC0286B05,     // no data
    VARA_IOCTL_SET_HEARTBEAT = 0xC0286B06, // in: u32 seconds
    VARA_IOCTL_GET_URB = 0xC0286B07,       // argument: the _VARA_GET_URB buffer
    VARA_IOCTL_GET_INFO = 0xC0286B08,      // out: 1 byte
};

inline constexpr uint32_t VaraIoctlFirst = VARA_IOCTL_EJECT;
inline constexpr uint32_t VaraIoctlLast = VARA_IOCTL_GET_INFO;

inline bool isVaraIoctl(uint32_t number)
{
    return number >= VaraIoctlFirst && number <= VaraIoctlLast;
}
