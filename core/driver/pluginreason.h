#pragma once

// Why the service plugged a device in; a mounted device keeps it for as
// long as it stays plugged in. The gaps are reasons this service never gives.

#include <cstdint>

enum PluginReason : uint32_t {
    // The reconnection brought back a device that was lost without a plug-out.
    PluginReconnection = 0,
    // A local request that named the device by its key (bus and address).
    PluginByDeviceKey = 1,
    // A local request by port or by vendor and product id, for a user.
    PluginByPort = 6,
    // The application watcher saw a watched program start.
    PluginByApplication = 7,
};
