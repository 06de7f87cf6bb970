#pragma once

// The 12 bytes that lead every SLP version 1 message, request and reply
// alike. All fields big-endian; the message's own fields follow at Size.
//
//   SlpHeader::encodeInto(datagram, SlpRequestCodec::FunctionServiceRequest, length);
//   if (!SlpHeader::isFunction(datagram, SlpReplyCodec::FunctionServiceReply)) ...

#include <cstddef>
#include <cstdint>

namespace SlpHeader {

inline constexpr size_t OffVersion = 0;        // u8, always 1
inline constexpr size_t OffFunction = 1;       // u8
inline constexpr size_t OffLength = 2;         // u16 BE, whole datagram
inline constexpr size_t OffFlags = 4;          // u8
inline constexpr size_t OffDialect = 5;        // u8
inline constexpr size_t OffLanguage = 6;       // 2 ASCII bytes
inline constexpr size_t OffEncoding = 8;       // u16 BE
inline constexpr size_t OffTransactionId = 10; // u16 BE
inline constexpr size_t Size = 12;

inline constexpr uint8_t Version = 1;

static_assert(OffTransactionId + 2 == Size, "the common header is 12 bytes");

// Writes version 1, the function, the whole datagram's length and the
// language "en" into the first Size bytes of datagram; the other fields
// keep what they hold, which is zero in every message we send.
void encodeInto(uint8_t *datagram, uint8_t function, uint16_t length);

// Version 1 and that function; datagram holds at least Size bytes.
bool isFunction(const uint8_t *datagram, uint8_t function);

} // namespace SlpHeader
