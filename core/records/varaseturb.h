#pragma once

// Byte layout of the completion record VARA_SET_URB, written to the kernel
// driver for every request; a pending device-server request collects its
// answer in one (its reply buffer). Host byte order (little-endian): a
// 35-byte head, then the payload area (for an isochronous URB one
// VaraIsoPacketCodec descriptor per packet before the data). Accessors work
// on the raw buffer in place; getters give 0 for a field beyond it.
//
//   QByteArray reply;
//   if (VaraSetUrb::createCompletion(request, reply) != ResultSuccess) ...complete with an error...

#include <core/records/varageturb.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace VaraSetUrb {

inline constexpr size_t OffSize = 0;            // u32 bytes written: the whole record
inline constexpr size_t OffNoticeNumber = 4;    // u32, from the request
inline constexpr size_t OffDeviceAndUrb = 8;    // request bytes 8-17
inline constexpr size_t OffBusno = 8;           // u8
inline constexpr size_t OffAddr = 9;            // u8
inline constexpr size_t OffInstance = 10;       // u32
inline constexpr size_t OffUrbId = 14;          // u32
inline constexpr size_t OffStatus = 18;         // i32 device-server status, 0 OK
inline constexpr size_t OffError = 22;          // i32
inline constexpr size_t OffKind = 26;           // u8, from the request
inline constexpr size_t OffDataLength = 27;     // u32 bytes of the payload area in use
inline constexpr size_t OffIsoPacketCount = 31; // u32, from request bytes 23-26
inline constexpr size_t OffPayload = 35;
inline constexpr size_t HeadSize = 35;

// Record size: RecordSizeBase + the URB's maximum length + IsoPacketSize
// per packet of an isochronous URB.
inline constexpr uint32_t RecordSizeBase = 164;
inline constexpr uint32_t IsoPacketSize = 16;
// The reply buffer of a session-internal request.
inline constexpr uint32_t InternalReplySize = 8192;

static_assert(OffDeviceAndUrb + VaraGetUrb::DeviceAndUrbSize == OffStatus, "bytes 8-17 as in the request");
static_assert(OffIsoPacketCount + 4 == HeadSize && OffPayload == HeadSize, "the payload area follows the head");

// The completion size for request (a _VARA_GET_URB): RecordSizeBase plus the
// big-endian u32 at request bytes 33-36, plus IsoPacketSize per packet
// (request bytes 23-26) for a kind-1 request of transfer type 0; in 64 bits.
// ResultInvalidParameter for a request too short to hold those fields or a
// size above VaraMaxRecordSize.
[[nodiscard]] ServiceResult recordSize(QByteArrayView request, uint32_t &size);

// The completion of request, sized by recordSize: its head filled from the
// request (notice number, bytes 8-17, kind, packet count), status, error and
// data length 0, and for an isochronous URB every packet descriptor's data
// offset set to VaraIsoPacketCodec::UnfilledDataOffset. recordSize's result
// on failure (out unchanged).
[[nodiscard]] ServiceResult createCompletion(QByteArrayView request, QByteArray &out);
// As createCompletion, with only the head (and an isochronous URB's packet
// descriptors) written: the data area holds whatever the allocator gave. For
// a reply that the answer fills; the driver reads no byte beyond the data
// length, and zeroing 64 KiB at every transfer is a cost of its own.
[[nodiscard]] ServiceResult createCompletionHead(QByteArrayView request, QByteArray &out);

// InternalReplySize bytes, zero except the size field.
QByteArray internalReplyBuffer();

// The completion of a request whose sizes do not hold together, so that the
// driver still hears of it: RecordSizeBase bytes without data, the request's
// notice number, the bytes 8-17 it holds and its kind, status
// VaraStatusSystemError and error VaraSysProtocolError.
QByteArray malformedCompletion(QByteArrayView request);

uint32_t size(QByteArrayView reply);
uint32_t noticeNumber(QByteArrayView reply);
uint8_t busno(QByteArrayView reply);
uint8_t addr(QByteArrayView reply);
uint32_t instance(QByteArrayView reply);
uint32_t urbId(QByteArrayView reply);
int32_t status(QByteArrayView reply);
int32_t error(QByteArrayView reply);
uint8_t kind(QByteArrayView reply);
uint32_t dataLength(QByteArrayView reply);
uint32_t isoPacketCount(QByteArrayView reply);
// Bytes of payload area: behind the head, within both the size field and
// the buffer; 0 when the buffer is shorter than the head.
size_t payloadCapacity(QByteArrayView reply);

// Setters do nothing on a buffer shorter than the head (logged: reply buffers
// are ours and always hold it).
void setStatus(QByteArray &reply, int32_t status);
void setError(QByteArray &reply, int32_t error);
void setDataLength(QByteArray &reply, uint32_t length);
void setIsoPacketCount(QByteArray &reply, uint32_t count);

} // namespace VaraSetUrb
