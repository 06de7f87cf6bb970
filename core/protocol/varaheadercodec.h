#pragma once

// Byte layout of the 16-byte request header, which unsolicited messages of
// the server share (handle 0, plain command code). Big-endian throughout.
//
//   VaraHeader header;
//   if (VaraHeaderCodec::decode(first16, header) == ResultSuccess && header.handle == 0) ...unsolicited...

#include <core/protocol/varaprotocol.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraHeader {
    // 24 bits: the isochronous packets of a forwarded Submit URB, 1 for the
    // forwarded commands 25 and 30, else 0.
    uint32_t flags = 0;
    uint8_t version = VaraProtocolVersion;
    uint32_t command = 0;
    // Never 0 in a request; 0 marks an unsolicited message.
    uint32_t handle = 0;
    // Bytes that follow the header.
    uint32_t payloadLength = 0;
};

namespace VaraHeaderCodec {

inline constexpr size_t OffFlagsBe = 0;         // u24 big-endian
inline constexpr size_t OffVersion = 3;         // u8
inline constexpr size_t OffCommandBe = 4;       // u32 big-endian
inline constexpr size_t OffHandleBe = 8;        // u32 big-endian
inline constexpr size_t OffPayloadLengthBe = 12; // u32 big-endian
inline constexpr size_t Size = VaraHeaderSize;
inline constexpr uint32_t MaxFlags = 0xFFFFFF;

static_assert(OffVersion == 3 && OffHandleBe == 8, "flags fill bytes 0-2, the handle bytes 8-11");
static_assert(OffPayloadLengthBe + 4 == Size, "the request header is 16 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
// The fields are taken as they are; validity is the reader's rule.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraHeader &out);
// Exactly Size bytes; flags above 24 bits are cut to their low 24 bits.
QByteArray encode(const VaraHeader &header);
// dst holds at least Size bytes.
void encodeInto(const VaraHeader &header, void *dst);

} // namespace VaraHeaderCodec
