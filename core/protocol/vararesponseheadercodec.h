#pragma once

// Byte layout of the 24-byte response header: the request header's 16 bytes
// (VaraHeaderCodec) followed by status and a signed error. Big-endian.
//
//   VaraResponseHeader header;
//   if (VaraResponseHeaderCodec::decode(bytes, header) == ResultSuccess && isResponseHeader(header)) ...

#include <core/protocol/varaprotocol.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraResponseHeader {
    // 24 bits: in the answer to an isochronous Submit URB the packet
    // descriptors that this response carries; otherwise unused.
    uint32_t flags = 0;
    uint8_t version = VaraProtocolVersion;
    // The request's code plus VaraResponseBit, or 0x101C for an
    // intermediate response.
    uint32_t command = 0;
    // The handle of the request that is answered.
    uint32_t handle = 0;
    uint32_t payloadLength = 0;
    // A VaraStatus.
    uint32_t status = VaraStatusOk;
    // Signed as the server sends it; the client keeps varaAbsoluteError(error).
    int32_t error = 0;
};

namespace VaraResponseHeaderCodec {

inline constexpr size_t OffFlagsBe = 0;          // u24 big-endian
inline constexpr size_t OffVersion = 3;          // u8
inline constexpr size_t OffCommandBe = 4;        // u32 big-endian
inline constexpr size_t OffHandleBe = 8;         // u32 big-endian
inline constexpr size_t OffPayloadLengthBe = 12; // u32 big-endian
inline constexpr size_t OffStatusBe = 16;        // u32 big-endian
inline constexpr size_t OffErrorBe = 20;         // i32 big-endian
inline constexpr size_t Size = VaraResponseHeaderSize;

static_assert(OffStatusBe == VaraHeaderSize, "status follows the 16 bytes of the request layout");
static_assert(OffErrorBe + 4 == Size, "the response header is 24 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraResponseHeader &out);
// Exactly Size bytes; flags above 24 bits are cut to their low 24 bits.
QByteArray encode(const VaraResponseHeader &header);

} // namespace VaraResponseHeaderCodec

// Version 1, VaraResponseBit set, and the code without that bit a command
// from 1 to 31.
bool isResponseHeader(const VaraResponseHeader &header);
// The same rule on raw bytes; false for fewer than a response header's bytes.
bool isResponseHeader(QByteArrayView bytes);

// |error|, kept as an int32 like the reply field it goes into; INT32_MIN has
// no positive int32 and gives INT32_MAX.
int32_t varaAbsoluteError(int32_t error);
