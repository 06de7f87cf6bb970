#pragma once

// Byte layout of VARA_IOCTL_PARAMS, the 40-byte argument block of every
// driver request except VARA_IOCTL_GET_URB: five u64 fields in host byte
// order (little-endian). The addresses are the caller's own memory.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VARA_IOCTL_PARAMS {
    // Address of the input record, 0 for none.
    uint64_t inputAddress = 0;
    // Bytes.
    uint64_t inputLength = 0;
    // Address of the output buffer, 0 for none.
    uint64_t outputAddress = 0;
    // Bytes.
    uint64_t outputLength = 0;
    // Address of a u32 that receives the number of output bytes, 0 for none.
    uint64_t returnedAddress = 0;
};

namespace VaraIoctlParamsCodec {

inline constexpr size_t OffInputAddress = 0;     // u64
inline constexpr size_t OffInputLength = 8;      // u64
inline constexpr size_t OffOutputAddress = 16;   // u64
inline constexpr size_t OffOutputLength = 24;    // u64
inline constexpr size_t OffReturnedAddress = 32; // u64
inline constexpr size_t Size = 40;

static_assert(OffReturnedAddress + 8 == Size, "the argument block is 40 bytes, as the ioctl numbers say");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VARA_IOCTL_PARAMS &out);
// Exactly Size bytes.
QByteArray encode(const VARA_IOCTL_PARAMS &params);

} // namespace VaraIoctlParamsCodec
