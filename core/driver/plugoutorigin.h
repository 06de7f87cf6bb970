#pragma once

// Whether a plug-out was asked for a mounted device: one that leaves the
// driver without it was lost, and the reconnection brings it back.

#include <cstdint>

enum PlugoutOrigin : uint32_t {
    PlugoutNotRequested = 0,
    // By a user, or by another host that took the port over.
    PlugoutRequested = 1,
};
