#pragma once

// Payload of the long form of the device server's Owner Ousted message
// (8 bytes, layout: VaraOustedCodec).

#include <cstdint>

struct varaOusted {
    uint8_t addr = 0;
    // Also the number of the USB port whose port key expires.
    uint8_t busno = 0;
    // Negative (bit 7 set): the port key expires and the device stays
    // attached; otherwise the device was taken over.
    int8_t flags = 0;
    // Seconds until the port key expires; big-endian on the wire, meaningful
    // only when flags is negative.
    uint32_t expirySeconds = 0;
};
