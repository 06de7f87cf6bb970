#pragma once

// Byte layout of one isochronous packet descriptor, 16 bytes, little-endian
// both on the device-server wire and in the kernel driver's records: the
// client hands the server's descriptors to the driver unchanged. In a reply
// buffer D descriptors precede the data of an isochronous URB.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraIsoPacket {
    // Words 0, 2 and 3 are shared by the server and the driver; the client
    // passes them through.
    uint32_t word0 = 0;
    // Offset of the packet's data from the start of the data behind all
    // descriptors; VaraIsoPacketCodec::UnfilledDataOffset until answered.
    int32_t dataOffset = 0;
    uint32_t word2 = 0;
    uint32_t word3 = 0;
};

namespace VaraIsoPacketCodec {

inline constexpr size_t OffWord0Le = 0;      // u32 little-endian
inline constexpr size_t OffDataOffsetLe = 4; // i32 little-endian
inline constexpr size_t OffWord2Le = 8;      // u32 little-endian
inline constexpr size_t OffWord3Le = 12;     // u32 little-endian
inline constexpr size_t Size = 16;
// Marks a slot of a reply buffer that no answer has filled yet.
inline constexpr int32_t UnfilledDataOffset = -13;

static_assert(OffWord3Le + 4 == Size, "a packet descriptor is 16 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraIsoPacket &out);
// Exactly Size bytes.
QByteArray encode(const VaraIsoPacket &packet);

} // namespace VaraIsoPacketCodec
