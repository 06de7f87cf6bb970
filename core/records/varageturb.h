#pragma once

// Byte layout of the kernel driver's request record _VARA_GET_URB, fetched
// for each notice into a buffer of the announced size. Host byte order
// (little-endian), except the URB record inside it, which is big-endian.
// The accessors read the raw buffer in place (this is the URB path) and give
// 0 for a field that lies beyond it.
//
//   QByteArray request;
//   if (VaraGetUrb::allocate(notice.size, notice.number, request) != ResultSuccess) ...drop the notice...
//   ...ioctl fills it...
//   if (VaraGetUrb::kind(request) == VaraKindUrb) ...

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

// Byte 18 of the request; which device-server command each is forwarded as
// is the session's table.
enum VaraDriverRequestKind : uint8_t {
    VaraKindStateChange = 0,
    VaraKindUrb = 1,
    VaraKindClaimDeviceObsolete = 2,
    VaraKindAbortPipe = 3,
    VaraKindResetPipe = 4,
    VaraKind5 = 5,
    VaraKindUnlinkUrb = 7,
    VaraKindGetVersion = 8,
    VaraKindClaimDevice = 9,
    VaraKindSetConfiguration = 10,
    VaraKindClaimDevice2 = 11,
    VaraKind12 = 12,
    VaraKindGetVersionEx = 13,
};

// Largest request or completion record taken from the driver's numbers: far
// above any transfer of a USB device, so only a corrupt size reaches it, and
// well inside the u32 size fields.
inline constexpr uint32_t VaraMaxRecordSize = 64u << 20;

// Fields of _VARA_GET_URB that the service fills before the fetch, and the
// others as the driver writes them.
struct VaraGetUrbHead {
    uint32_t noticeNumber = 0;
    uint8_t busno = 0;
    uint8_t addr = 0;
    uint32_t instance = 0;
    uint32_t urbId = 0;
    uint8_t kind = VaraKindStateChange;
    uint32_t requestFlags = 0;
    uint16_t tlsFlag = 0;
};

namespace VaraGetUrb {

inline constexpr size_t OffSize = 0;            // u32, set by the service before the fetch
inline constexpr size_t OffNoticeNumber = 4;    // u32, set by the service, echoed in the completion
inline constexpr size_t OffBusno = 8;           // u8
inline constexpr size_t OffAddr = 9;            // u8
inline constexpr size_t OffInstance = 10;       // u32 session instance number
inline constexpr size_t OffUrbId = 14;          // u32, what an unlink names the URB by
inline constexpr size_t OffKind = 18;           // u8 VaraDriverRequestKind
inline constexpr size_t OffPayloadLength = 19;  // u32
inline constexpr size_t OffRequestFlags = 23;   // u32; an isochronous URB's packet count
inline constexpr size_t OffTlsFlag = 27;        // u16, not 0: TLS session
inline constexpr size_t OffUrbRecord = 29;      // kind 1: the URB record, payload length bytes
inline constexpr size_t OffUrbTransferType = 32; // u8, URB record byte 3; 0 isochronous
inline constexpr size_t OffUrbMaxLengthBe = 33; // u32 big-endian, URB record bytes 4-7
inline constexpr size_t OffPayload = 50;        // other kinds: payload length bytes
inline constexpr size_t OffUnlinkUrbId = 50;    // kind 7: u32 URB identifier to cancel
inline constexpr size_t HeadSize = 29;

// Bytes 8-17, copied into the completion as they are.
inline constexpr size_t OffDeviceAndUrb = 8;
inline constexpr size_t DeviceAndUrbSize = 10;

static_assert(OffTlsFlag + 2 == HeadSize && OffUrbRecord == HeadSize, "the URB record follows the head");
static_assert(OffUrbTransferType == OffUrbRecord + 3 && OffUrbMaxLengthBe == OffUrbRecord + 4,
              "URB record bytes 3 and 4-7");
static_assert(OffDeviceAndUrb + DeviceAndUrbSize == OffKind, "bytes 8-17");

// A zeroed buffer of the size the notice announced, with its size and notice
// number set. ResultInvalidParameter (out unchanged, nothing allocated) for
// a size below HeadSize or above VaraMaxRecordSize.
[[nodiscard]] ServiceResult allocate(uint32_t announcedSize, uint32_t noticeNumber, QByteArray &out);

// A whole record as the driver would deliver it, for stand-ins: the payload
// at OffUrbRecord for kind 1, else at OffPayload; size and payload length
// from the bytes.
QByteArray encode(const VaraGetUrbHead &head, QByteArrayView payload);

uint32_t size(QByteArrayView record);
uint32_t noticeNumber(QByteArrayView record);
uint8_t busno(QByteArrayView record);
uint8_t addr(QByteArrayView record);
uint32_t instance(QByteArrayView record);
uint32_t urbId(QByteArrayView record);
uint8_t kind(QByteArrayView record);
uint32_t payloadLength(QByteArrayView record);
uint32_t requestFlags(QByteArrayView record);
uint16_t tlsFlag(QByteArrayView record);
// URB record fields, meaningful for kind 1.
uint8_t urbTransferType(QByteArrayView record);
uint32_t urbMaxLength(QByteArrayView record);
// Kind 1 with transfer type 0.
bool isIsochronousUrb(QByteArrayView record);
// Kind 7: the identifier of the URB to cancel.
uint32_t unlinkUrbId(QByteArrayView record);

// The payload (the URB record for kind 1), a view into record. 0, or
// ResultInvalidParameter (out unchanged) when the payload length runs past
// the record.
[[nodiscard]] ServiceResult payload(QByteArrayView record, QByteArrayView &out);

} // namespace VaraGetUrb
