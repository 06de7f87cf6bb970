#pragma once

// Byte layout of VARA_DEVICE_ID, the 12-byte device record of the driver's
// eject, plug-out, query and state requests. Host byte order
// (little-endian). The device key is stored busno first, the other way round
// from DEVICE_INFO.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VARA_DEVICE_ID {
    // Number of the device-server session that serves the device.
    uint32_t instance = 0;
    uint8_t busno = 0;
    uint8_t addr = 0;
};

namespace VaraDeviceIdCodec {

inline constexpr size_t OffLength = 0;   // u32, always Size
inline constexpr size_t OffInstance = 4; // u32
inline constexpr size_t OffBusno = 8;    // u8 (DEVICE_INFO byte 35)
inline constexpr size_t OffAddr = 9;     // u8 (DEVICE_INFO byte 34)
inline constexpr size_t Size = 12;       // bytes 10-11 not used

static_assert(OffAddr + 3 == Size, "two unused bytes end the record");

// ResultSuccess, or ResultInvalidParameter (out unchanged) for fewer than Size bytes or a
// length field other than Size.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VARA_DEVICE_ID &out);
// Exactly Size bytes.
QByteArray encode(const VARA_DEVICE_ID &device);

} // namespace VaraDeviceIdCodec
