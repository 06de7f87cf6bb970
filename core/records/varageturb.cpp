/*
 * Builds the driver's request records and reads their fields in place. Every accessor goes through
 * a bounds test, so a short record yields 0 instead of a read past its end. Where the payload
 * starts depends on the kind byte, and encode and payload both take that choice from
 * payloadOffset, which keeps writer and reader in step.
 */
#include "varageturb.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraGetUrb {

namespace {

bool holds(QByteArrayView record, size_t offset, size_t width)
{
    // Summed in 64 bits because payload passes a length taken from the record: in 32 bits, 50 +
    // 0xFFFFFFFF would wrap to 49 and seem to fit.
    return uint64_t(offset) + width <= uint64_t(record.size());
}

// The 0 for a missing field looks the same as a stored 0; callers that must tell them apart ask
// holds themselves.
uint32_t u32At(QByteArrayView record, size_t offset)
{
    return holds(record, offset, 4) ? getU32Le(record.data(), offset) : 0;
}

uint8_t u8At(QByteArrayView record, size_t offset)
{
    return holds(record, offset, 1) ? getU8(record.data(), offset) : 0;
}

size_t payloadOffset(uint8_t kind)
{
    return kind == VaraKindUrb ? OffUrbRecord : OffPayload;
}

} // namespace

ServiceResult allocate(uint32_t announcedSize, uint32_t noticeNumber, QByteArray &out)
{
    if (announcedSize < HeadSize || announcedSize > VaraMaxRecordSize)
        return ResultInvalidParameter;
    QByteArray record(qsizetype(announcedSize), '\0');
    putU32Le(record.data(), OffSize, announcedSize);
    putU32Le(record.data(), OffNoticeNumber, noticeNumber);
    out = std::move(record);
    return ResultSuccess;
}

QByteArray encode(const VaraGetUrbHead &head, QByteArrayView payload)
{
    // For kinds other than VaraKindUrb, bytes 29 to 49 lie between head and payload and stay zero.
    // Four payload bytes give a 33-byte record for a URB and 54 bytes otherwise.
    const size_t offset = payloadOffset(head.kind);
    QByteArray record(qsizetype(offset), '\0');
    // One allocation for the whole record: the payload can be 64 KiB and more.
    record.reserve(qsizetype(offset) + payload.size());
    record.append(payload.data(), payload.size());
    char *p = record.data();
    putU32Le(p, OffSize, uint32_t(record.size()));
    putU32Le(p, OffNoticeNumber, head.noticeNumber);
    putU8(p, OffBusno, head.busno);
    putU8(p, OffAddr, head.addr);
    putU32Le(p, OffInstance, head.instance);
    putU32Le(p, OffUrbId, head.urbId);
    putU8(p, OffKind, head.kind);
    putU32Le(p, OffPayloadLength, uint32_t(payload.size()));
    putU32Le(p, OffRequestFlags, head.requestFlags);
    putU16Le(p, OffTlsFlag, head.tlsFlag);
    return record;
}

uint32_t size(QByteArrayView record)
{
    return u32At(record, OffSize);
}

uint32_t noticeNumber(QByteArrayView record)
{
    return u32At(record, OffNoticeNumber);
}

uint8_t busno(QByteArrayView record)
{
    return u8At(record, OffBusno);
}

uint8_t addr(QByteArrayView record)
{
    return u8At(record, OffAddr);
}

uint32_t instance(QByteArrayView record)
{
    return u32At(record, OffInstance);
}

uint32_t urbId(QByteArrayView record)
{
    return u32At(record, OffUrbId);
}

uint8_t kind(QByteArrayView record)
{
    return u8At(record, OffKind);
}

uint32_t payloadLength(QByteArrayView record)
{
    return u32At(record, OffPayloadLength);
}

uint32_t requestFlags(QByteArrayView record)
{
    return u32At(record, OffRequestFlags);
}

uint16_t tlsFlag(QByteArrayView record)
{
    return holds(record, OffTlsFlag, 2) ? getU16Le(record.data(), OffTlsFlag) : 0;
}

uint8_t urbTransferType(QByteArrayView record)
{
    return u8At(record, OffUrbTransferType);
}

uint32_t urbMaxLength(QByteArrayView record)
{
    return holds(record, OffUrbMaxLengthBe, 4) ? getU32Be(record.data(), OffUrbMaxLengthBe) : 0;
}

bool isIsochronousUrb(QByteArrayView record)
{
    // The holds test matters because urbTransferType gives 0 for a missing byte, and 0 means
    // isochronous: a bare 29-byte head of kind 1 would otherwise qualify.
    return kind(record) == VaraKindUrb && holds(record, OffUrbTransferType, 1)
        && urbTransferType(record) == 0;
}

uint32_t unlinkUrbId(QByteArrayView record)
{
    return u32At(record, OffUnlinkUrbId);
}

ServiceResult payload(QByteArrayView record, QByteArrayView &out)
{
    // Without this, a record too short for the length field would read as length 0 and pass for an
    // empty payload.
    if (!holds(record, OffPayloadLength, 4))
        return ResultInvalidParameter;
    const size_t offset = payloadOffset(kind(record));
    const uint32_t length = payloadLength(record);
    // Settled before the range test, since a 29-byte record of another kind has no byte 50 and
    // would be refused although it has no payload to miss.
    if (length == 0) {
        out = QByteArrayView();
        return ResultSuccess;
    }
    if (!holds(record, offset, length))
        return ResultInvalidParameter;
    out = record.sliced(qsizetype(offset), qsizetype(length));
    return ResultSuccess;
}

} // namespace VaraGetUrb
