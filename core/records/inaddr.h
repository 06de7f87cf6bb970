#pragma once

// The 68-byte address of a device-server session, handed to the session's
// callbacks and relayed in notification 9 (layout: InAddrCodec).

#include <array>
#include <cstdint>

// Values of InAddr::kind; 2 and 3 are reserved and never used.
enum InAddrKind : uint32_t {
    InAddrNone = 0,
    InAddrIpv4 = 1,
    InAddrIpv6 = 4,
};

struct InAddr {
    uint32_t kind = InAddrNone;
    // Network order.
    std::array<uint8_t, 4> ipv4Address{};
    uint16_t ipv4Port = 0;
    std::array<uint8_t, 16> ipv6Address{};
    uint16_t ipv6Port = 0;
    // Interface index of the IPv6 scope; 0 none.
    uint32_t ipv6ScopeId = 0;
};
