#pragma once

// Byte layout of REQUEST_DEVICE_INFO: 2016 bytes, little-endian, a
// DEVICE_INFO at byte 0 and two VARA_ADDRESS records in their own layouts.

#include <core/protocol/requestdeviceinfo.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace RequestDeviceInfoCodec {

inline constexpr size_t OffDevice = 0;            // DEVICE_INFO, 1444 bytes
inline constexpr size_t OffOwnerHost = 1444;      // VARA_ADDRESS, 28 bytes
inline constexpr size_t OffRequesterName = 1472;  // RequesterNameUnits UTF-16 units
inline constexpr size_t RequesterNameUnits = 257; // including the NUL
inline constexpr size_t OffUnused = 1986;         // 2 bytes, zero; no reader looks at them
inline constexpr size_t OffRequesterHost = 1988;  // VARA_ADDRESS, 28 bytes
inline constexpr size_t Size = 2016;

static_assert(OffRequesterName + 2 * RequesterNameUnits == OffUnused, "requester name is 514 bytes");
static_assert(OffUnused + 2 == OffRequesterHost, "two unused bytes before the requester host");
static_assert(OffRequesterHost + 28 == Size, "REQUEST_DEVICE_INFO is 2016 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, REQUEST_DEVICE_INFO &out);
// Exactly Size bytes.
QByteArray encode(const REQUEST_DEVICE_INFO &request);

} // namespace RequestDeviceInfoCodec
