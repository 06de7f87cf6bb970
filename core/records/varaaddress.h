#pragma once

// The 28-byte address of a device server as the records of the system carry
// it (layout and byte order: VaraAddressCodec). Plain typed fields; the
// default record is the all-zero one.

#include <QString>

#include <array>
#include <cstdint>

struct InAddr;

struct VARA_ADDRESS {
    // IPv4: bytes 0-3 in network order, bytes 4-15 zero; IPv6: all 16 bytes.
    std::array<uint8_t, 16> address{};
    // 0 IPv4, 1 IPv6; readers take every value but 0 as IPv6.
    uint32_t family = 0;
    // The server's plain TCP port.
    uint16_t port = 0;
    // Scope of an IPv6 address; 0 none (always 0 for IPv4).
    uint32_t interfaceIndex = 0;
};

// Dotted IPv4 text for family 0, else the IPv6 text of all 16 bytes.
QString varaAddressText(const VARA_ADDRESS &address);

// Same family and same address bytes (4 for IPv4; for IPv6 all 16 and the
// interface index of the scope); the port does not count.
bool isSameVaraAddress(const VARA_ADDRESS &first, const VARA_ADDRESS &second);

void copyVaraAddress(VARA_ADDRESS &destination, const VARA_ADDRESS &source);

// Kind 1 and kind 4 give the matching address; any other kind the zero record.
VARA_ADDRESS varaAddressFromInAddr(const InAddr &source);

// Family 0 gives kind 1 with the first four address bytes, any other family
// kind 4 with all 16 and the interface index as scope; the port goes with
// either.
InAddr inAddrFromVaraAddress(const VARA_ADDRESS &source);
