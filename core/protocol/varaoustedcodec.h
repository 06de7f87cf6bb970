#pragma once

// Byte layout of varaOusted: 8 bytes; the expiry seconds are big-endian,
// as the device server sends them.

#include <core/protocol/varaousted.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace VaraOustedCodec {

inline constexpr size_t OffAddr = 0;            // u8
inline constexpr size_t OffBusno = 1;           // u8
inline constexpr size_t OffFlags = 2;           // i8, byte 3 unused
inline constexpr size_t OffExpirySecondsBe = 4; // u32 big-endian
inline constexpr size_t Size = 8;

static_assert(OffExpirySecondsBe + 4 == Size, "varaOusted is 8 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, varaOusted &out);
// Exactly Size bytes.
QByteArray encode(const varaOusted &ousted);

} // namespace VaraOustedCodec
