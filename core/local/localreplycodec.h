#pragma once

// Replies of the request channel. A reply has no frame and no length: its
// form follows from the command, and a reader knows it is complete only by
// that form. Written as a big-endian version-10 data stream, like the frame.
//   qsizetype size = 0;
//   if (LocalReplyCodec::cutReply(command, buffered, size) == LocalReplyCodec::ReplyCut::Complete) ...
//   VaraDeviceState state = VaraStateUnknown;
//   if (LocalReplyCodec::decodeState(reply, state) == ResultSuccess) ...
//
// Every decode returns ResultSuccess, or ResultInvalidParameter when the bytes are not a
// whole reply of that form; its outputs are then unchanged.

#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace LocalReplyCodec {

// Commands 1 to 4 and 9 answer 4 bytes of result, then on success the
// record; 5, 10 and 17 answer 4; 6, 8 and 12 to 16 one character; 7 and 11 a
// 16-byte array (20 bytes); 18 answers 1454 bytes.
inline constexpr qsizetype ResultSize = 4;
inline constexpr qsizetype CharacterSize = 1;
inline constexpr qsizetype CountersSize = 4 + 16;
inline constexpr qsizetype State2Size = 2 + 4 + 1444 + 4;

enum class ReplyCut {
    Complete,   // size is the length of the reply at the start of the bytes
    Incomplete, // wait for more bytes
    Malformed,  // no reply of this command starts so (a length above the frame cap, a wrong lead)
    NoForm,     // the command has no reply (0 and above 18)
};

[[nodiscard]] ReplyCut cutReply(quint16 command, QByteArrayView buffered, qsizetype &size);

// Four u32 in host order (little-endian) of the server's plain and TLS
// sessions together, not normalised: each total is giga * 10^9 + bytes.
struct TransferCounters
{
    quint32 sentBytes = 0;
    quint32 sentGiga = 0;
    quint32 receivedBytes = 0;
    quint32 receivedGiga = 0;

    quint64 sentTotal() const { return quint64(sentGiga) * 1000000000u + sentBytes; }
    quint64 receivedTotal() const { return quint64(receivedGiga) * 1000000000u + receivedBytes; }
};

// The device's two compression counters, each a u64 in host order.
struct CompressionCounters
{
    quint64 uncompressed = 0; // bytes
    quint64 compressed = 0;   // bytes
};

// Commands 1 to 4 and 9: the result, followed on success by the record as
// the service left it. A success without a record is malformed.
QByteArray encodeResult(ServiceResult result, const DEVICE_INFO &info);
// Commands 10 and 17, and 1 to 4 and 9 on failure.
QByteArray encodeResult(ServiceResult result);
[[nodiscard]] ServiceResult decodeResult(QByteArrayView reply, ServiceResult &result);
// updated is written only when the result is ResultSuccess.
[[nodiscard]] ServiceResult decodeResult(QByteArrayView reply, ServiceResult &result, DEVICE_INFO &updated);

// Command 5.
QByteArray encodeState(VaraDeviceState state);
[[nodiscard]] ServiceResult decodeState(QByteArrayView reply, VaraDeviceState &state);

// Commands 6 and 8: the digit "1" or "0".
QByteArray encodeFlag(bool set);
[[nodiscard]] ServiceResult decodeFlag(QByteArrayView reply, bool &set);

// Commands 12 to 16: the text "1", which says only that the command arrived.
QByteArray encodeAcknowledge();

// Command 7: the four counters packed in their order, each a u32
// little-endian, and those 16 bytes sent as a serialised array.
inline constexpr qsizetype PackedTransferCountersSize = 16;
void packTransferCounters(const TransferCounters &counters, uint8_t out[PackedTransferCountersSize]);
QByteArray encodePackedTransferCounters(const uint8_t packed[PackedTransferCountersSize]);
// Both steps at once.
QByteArray encodeTransferCounters(const TransferCounters &counters);
[[nodiscard]] ServiceResult decodeTransferCounters(QByteArrayView reply, TransferCounters &counters);

// Command 11.
QByteArray encodeCompressionCounters(const CompressionCounters &counters);
[[nodiscard]] ServiceResult decodeCompressionCounters(QByteArrayView reply, CompressionCounters &counters);

// Command 18: the lead 18, the record of the request, the state.
QByteArray encodeState2(const DEVICE_INFO &info, VaraDeviceState state);
[[nodiscard]] ServiceResult decodeState2(QByteArrayView reply, DEVICE_INFO &info, VaraDeviceState &state);

} // namespace LocalReplyCodec
