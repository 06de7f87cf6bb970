#pragma once

// Byte layout of the control-channel messages between the driver link and a
// driver stand-in: each driver request is one request message and one reply
// message on an AF_UNIX SOCK_SEQPACKET socket. Little-endian.
//
//   request: u32 request number, u32 input length, u32 output length,
//            u8 1 when the caller wants the returned-bytes count, input bytes
//   reply:   i32 result (0 or -1), i32 errno value, u32 returned-bytes count,
//            u32 n, n output bytes

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VhciRequestHead {
    uint32_t number = 0;
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    bool wantsReturned = false;
};

struct VhciReplyHead {
    // 0 success, -1 failure.
    int32_t result = 0;
    // errno of a failure.
    int32_t errorNumber = 0;
    uint32_t returned = 0;
    // Output bytes behind the head.
    uint32_t outputBytes = 0;
};

namespace VhciMessageCodec {

inline constexpr size_t OffRequestNumber = 0;        // u32
inline constexpr size_t OffRequestInputLength = 4;   // u32
inline constexpr size_t OffRequestOutputLength = 8;  // u32
inline constexpr size_t OffRequestWantsReturned = 12; // u8
inline constexpr size_t RequestHeadSize = 13;

inline constexpr size_t OffReplyResult = 0;      // i32
inline constexpr size_t OffReplyErrno = 4;       // i32
inline constexpr size_t OffReplyReturned = 8;    // u32
inline constexpr size_t OffReplyOutputBytes = 12; // u32
inline constexpr size_t ReplyHeadSize = 16;

static_assert(OffRequestWantsReturned + 1 == RequestHeadSize, "the input follows byte 12");
static_assert(OffReplyOutputBytes + 4 == ReplyHeadSize, "the output follows byte 15");

// The whole request message: head and input (inputLength taken from it).
QByteArray encodeRequest(const VhciRequestHead &head, QByteArrayView input);
// ResultSuccess, or ResultInvalidParameter (out unchanged) when the message is shorter
// than its head or its input length disagrees with the bytes behind it.
[[nodiscard]] ServiceResult decodeRequest(QByteArrayView message, VhciRequestHead &head, QByteArrayView &input);

// The whole reply message (outputBytes taken from output).
QByteArray encodeReply(const VhciReplyHead &head, QByteArrayView output);
// ResultSuccess, or ResultInvalidParameter (out unchanged) when the message is shorter
// than its head or n disagrees with the bytes behind it.
[[nodiscard]] ServiceResult decodeReply(QByteArrayView message, VhciReplyHead &head, QByteArrayView &output);

} // namespace VhciMessageCodec
