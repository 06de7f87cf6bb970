#pragma once

// Byte layout of InAddr: 68 bytes, little-endian, both addresses in network
// order. Bytes that belong to the unused address kinds 2 and 3 stay zero.

#include <core/records/inaddr.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace InAddrCodec {

inline constexpr size_t OffKind = 0;         // u32
inline constexpr size_t OffIpv4Address = 12; // 4 bytes
inline constexpr size_t OffIpv4Port = 16;    // u16
inline constexpr size_t OffIpv6Address = 20; // 16 bytes
inline constexpr size_t OffIpv6Port = 36;    // u16
inline constexpr size_t OffIpv6ScopeId = 40; // u32, bytes 44-67 zero
inline constexpr size_t Size = 68;

static_assert(OffIpv6Address + 16 == OffIpv6Port, "IPv6 port follows the address");
static_assert(OffIpv6ScopeId == 40 && Size == 68, "InAddr is 68 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, InAddr &out);
// Exactly Size bytes.
QByteArray encode(const InAddr &address);

} // namespace InAddrCodec
