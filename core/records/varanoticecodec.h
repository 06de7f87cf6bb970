#pragma once

// Byte layout of VARA_NOTICE, the 8 bytes that the driver delivers on its
// device file for each request it has ready. Host byte order (little-endian).

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VARA_NOTICE {
    // Echoed in the fetch and in the completion.
    uint32_t number = 0;
    // Bytes of the request record to fetch; 0 announces nothing.
    uint32_t size = 0;
};

namespace VaraNoticeCodec {

inline constexpr size_t OffNumber = 0; // u32
inline constexpr size_t OffSize = 4;   // u32
inline constexpr size_t Size = 8;

static_assert(OffSize + 4 == Size, "a notice is 8 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VARA_NOTICE &out);
// Exactly Size bytes.
QByteArray encode(const VARA_NOTICE &notice);

} // namespace VaraNoticeCodec
