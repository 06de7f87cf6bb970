#pragma once

// Byte layout of VARA_ADDRESS: 28 bytes, little-endian, the IPv4 address in
// network order. Nested records (DEVICE_INFO, the port-request and driver
// records) use encodeInto and decodeFrom at their own offsets.

#include <core/records/varaaddress.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace VaraAddressCodec {

inline constexpr size_t OffAddress = 0;         // 16 bytes
inline constexpr size_t OffFamily = 16;         // u32
inline constexpr size_t OffPort = 20;           // u16, bytes 22-23 zero
inline constexpr size_t OffInterfaceIndex = 24; // u32
inline constexpr size_t Size = 28;

static_assert(OffFamily == OffAddress + 16, "family follows the 16 address bytes");
static_assert(OffInterfaceIndex + 4 == Size, "VARA_ADDRESS is 28 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VARA_ADDRESS &out);
// Exactly Size bytes.
QByteArray encode(const VARA_ADDRESS &address);

// dst and src hold at least Size bytes; encodeInto zero-fills them first.
void encodeInto(const VARA_ADDRESS &address, void *dst);
void decodeFrom(const void *src, VARA_ADDRESS &out);

} // namespace VaraAddressCodec
