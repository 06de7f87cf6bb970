#pragma once

// The payloads that are one big-endian u32: the port mask (bit n-1 excludes
// port n from the choice by vendor and product id), the port number of Get
// Port ID and the heartbeat counters.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace VaraU32PayloadCodec {

inline constexpr size_t OffValueBe = 0; // u32 big-endian
inline constexpr size_t Size = 4;

static_assert(OffValueBe + 4 == Size, "one u32");

// Each gives ResultSuccess, or ResultInvalidParameter with the value unchanged.
// The mask comes from the first Size bytes; more are ignored.
[[nodiscard]] ServiceResult decodePortMask(QByteArrayView bytes, uint32_t &mask);
// Exactly Size bytes, or the answer does not count.
[[nodiscard]] ServiceResult decodePortNumber(QByteArrayView bytes, uint32_t &portNumber);
// Exactly Size bytes: the counter sent, or the one acknowledged.
[[nodiscard]] ServiceResult decodeHeartbeat(QByteArrayView bytes, uint32_t &counter);

// Exactly Size bytes.
QByteArray encode(uint32_t value);

} // namespace VaraU32PayloadCodec
