#pragma once

// Byte layout of the 2-byte device key that names one device on a device
// server: the payload of Release, Test Claim, Get Port ID, Device Removed
// and the short Owner Ousted.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraDeviceKey {
    uint8_t addr = 0;
    uint8_t busno = 0;
};

namespace VaraDeviceKeyCodec {

inline constexpr size_t OffAddr = 0;  // u8
inline constexpr size_t OffBusno = 1; // u8
inline constexpr size_t Size = 2;

static_assert(OffBusno + 1 == Size, "the device key is 2 bytes");

// ResultSuccess, or ResultInvalidParameter unless bytes holds exactly Size bytes (out
// unchanged): the unsolicited messages tell their forms apart by length.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraDeviceKey &out);
// Exactly Size bytes.
QByteArray encode(const VaraDeviceKey &key);

} // namespace VaraDeviceKeyCodec

// Port number of a device of a server with major version above 4: addr +
// 1000 × busno (n × 1000 + x behind a hub on port n).
uint32_t varaPortNumber(const VaraDeviceKey &key);
// The USB port 1-20 that a port number stands for: n ÷ 1000 from 1000 on.
uint32_t varaUsbPort(uint32_t portNumber);
