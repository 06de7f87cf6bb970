/*
 * Builds the completion record for a request and reads or changes its fields in the raw buffer.
 * recordSize settles the length, createCompletionHead allocates that much and fills the head from
 * the request, and createCompletion then clears what the head version leaves unwritten.
 * malformedCompletion does not go through recordSize, so it can answer requests that recordSize
 * refuses. Getters check the bounds of their own field, setters those of the whole head.
 */
#include "varaseturb.h"

#include <core/records/varaisopacketcodec.h>
#include <core/util/bytes.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>
#include <core/util/serviceresult.h>
#include <core/util/varastatus.h>

#include <algorithm>
#include <cstring>

namespace VaraSetUrb {

namespace {

// Adds in 64 bits, so that the sum cannot wrap where size_t is narrower. A field may touch the
// buffer's end: 4 bytes at offset 31 fit a buffer of exactly 35.
bool holds(QByteArrayView reply, size_t offset, size_t width)
{
    return uint64_t(offset) + width <= uint64_t(reply.size());
}

uint32_t u32At(QByteArrayView reply, size_t offset)
{
    return holds(reply, offset, 4) ? getU32Le(reply.data(), offset) : 0;
}

uint8_t u8At(QByteArrayView reply, size_t offset)
{
    return holds(reply, offset, 1) ? getU8(reply.data(), offset) : 0;
}

bool writable(const QByteArray &reply, int line)
{
    if (size_t(reply.size()) >= HeadSize)
        return true;
    // The caller's line: the setter that was handed the buffer.
    ryxCheckFailed(QtWarningMsg, lcDriver(), __FILE__, line, "reply buffer of %lld bytes has no room for its head",
                   static_cast<long long>(reply.size()));
    return false;
}

} // namespace

ServiceResult recordSize(QByteArrayView request, uint32_t &size)
{
    if (!holds(request, VaraGetUrb::OffUrbMaxLengthBe, 4))
        return ResultInvalidParameter;
    uint64_t total = uint64_t(RecordSizeBase) + VaraGetUrb::urbMaxLength(request);
    // For an isochronous URB the request flags field holds the packet count. A maximum length of
    // 3072 and 8 packets give 164 + 3072 + 8 * 16 = 3364.
    if (VaraGetUrb::isIsochronousUrb(request))
        total += uint64_t(IsoPacketSize) * VaraGetUrb::requestFlags(request);
    // Tested before the cast to 32 bits, which would cut off a larger total.
    if (total > VaraMaxRecordSize)
        return ResultInvalidParameter;
    size = uint32_t(total);
    return ResultSuccess;
}

ServiceResult createCompletionHead(QByteArrayView request, QByteArray &out)
{
    uint32_t total = 0;
    const ServiceResult result = recordSize(request, total);
    if (result != ResultSuccess)
        return result;
    QByteArray reply(qsizetype(total), Qt::Uninitialized);
    char *p = reply.data();
    std::memset(p, 0, HeadSize);
    putU32Le(p, OffSize, total);
    putU32Le(p, OffNoticeNumber, VaraGetUrb::noticeNumber(request));
    // recordSize has already refused a request that ends before byte 37, so these ten bytes can be
    // read.
    std::memcpy(p + OffDeviceAndUrb, request.data() + VaraGetUrb::OffDeviceAndUrb, VaraGetUrb::DeviceAndUrbSize);
    putU8(p, OffKind, VaraGetUrb::kind(request));
    const uint32_t packets = VaraGetUrb::requestFlags(request);
    putU32Le(p, OffIsoPacketCount, packets);
    if (VaraGetUrb::isIsochronousUrb(request)) {
        // recordSize counted these slots, so they lie inside the record.
        std::memset(p + OffPayload, 0, size_t(packets) * VaraIsoPacketCodec::Size);
        for (uint32_t i = 0; i < packets; ++i)
            putU32Le(p, OffPayload + size_t(i) * VaraIsoPacketCodec::Size + VaraIsoPacketCodec::OffDataOffsetLe,
                     uint32_t(VaraIsoPacketCodec::UnfilledDataOffset));
    }
    out = std::move(reply);
    return ResultSuccess;
}

ServiceResult createCompletion(QByteArrayView request, QByteArray &out)
{
    QByteArray reply;
    const ServiceResult result = createCompletionHead(request, reply);
    if (result != ResultSuccess)
        return result;
    const size_t slots = VaraGetUrb::isIsochronousUrb(request)
        ? size_t(VaraGetUrb::requestFlags(request)) * VaraIsoPacketCodec::Size
        : 0;
    // Starts behind the descriptors, since clearing them would undo their unfilled data offsets.
    // Without packets and with a maximum length of 0 there are 164 - 35 = 129 bytes to clear.
    std::memset(reply.data() + OffPayload + slots, 0, size_t(reply.size()) - OffPayload - slots);
    out = std::move(reply);
    return ResultSuccess;
}

QByteArray internalReplyBuffer()
{
    QByteArray reply(qsizetype(InternalReplySize), '\0');
    putU32Le(reply.data(), OffSize, InternalReplySize);
    return reply;
}

QByteArray malformedCompletion(QByteArrayView request)
{
    QByteArray reply(qsizetype(RecordSizeBase), '\0');
    char *p = reply.data();
    putU32Le(p, OffSize, RecordSizeBase);
    putU32Le(p, OffNoticeNumber, VaraGetUrb::noticeNumber(request));
    // Takes as much of bytes 8-17 as the request has: a 12-byte request gives 4 bytes, and one
    // shorter than 8 gives a negative difference that is clamped to 0. The rest stays zero.
    const qsizetype echoed = std::clamp<qsizetype>(request.size() - qsizetype(VaraGetUrb::OffDeviceAndUrb), 0,
                                                   qsizetype(VaraGetUrb::DeviceAndUrbSize));
    if (echoed > 0)
        std::memcpy(p + OffDeviceAndUrb, request.data() + VaraGetUrb::OffDeviceAndUrb, size_t(echoed));
    putU8(p, OffKind, VaraGetUrb::kind(request));
    setStatus(reply, int32_t(VaraStatusSystemError));
    setError(reply, int32_t(VaraSysProtocolError));
    return reply;
}

uint32_t size(QByteArrayView reply)
{
    return u32At(reply, OffSize);
}

uint32_t noticeNumber(QByteArrayView reply)
{
    return u32At(reply, OffNoticeNumber);
}

uint8_t busno(QByteArrayView reply)
{
    return u8At(reply, OffBusno);
}

uint8_t addr(QByteArrayView reply)
{
    return u8At(reply, OffAddr);
}

uint32_t instance(QByteArrayView reply)
{
    return u32At(reply, OffInstance);
}

uint32_t urbId(QByteArrayView reply)
{
    return u32At(reply, OffUrbId);
}

int32_t status(QByteArrayView reply)
{
    return int32_t(u32At(reply, OffStatus));
}

int32_t error(QByteArrayView reply)
{
    return int32_t(u32At(reply, OffError));
}

uint8_t kind(QByteArrayView reply)
{
    return u8At(reply, OffKind);
}

uint32_t dataLength(QByteArrayView reply)
{
    return u32At(reply, OffDataLength);
}

uint32_t isoPacketCount(QByteArrayView reply)
{
    return u32At(reply, OffIsoPacketCount);
}

size_t payloadCapacity(QByteArrayView reply)
{
    // The size field may claim more than the buffer holds, so the smaller length counts: 8192
    // claimed in a buffer of 164 bytes leaves 164 - 35 = 129.
    const uint64_t whole = std::min<uint64_t>(size(reply), uint64_t(reply.size()));
    return whole > HeadSize ? size_t(whole - HeadSize) : 0;
}

// The cast keeps the bit pattern, so status() reads a negative value back unchanged. data()
// detaches a shared QByteArray first, so other copies of the reply keep their old bytes.
void setStatus(QByteArray &reply, int32_t status)
{
    if (writable(reply, __LINE__))
        putU32Le(reply.data(), OffStatus, uint32_t(status));
}

void setError(QByteArray &reply, int32_t error)
{
    if (writable(reply, __LINE__))
        putU32Le(reply.data(), OffError, uint32_t(error));
}

void setDataLength(QByteArray &reply, uint32_t length)
{
    if (writable(reply, __LINE__))
        putU32Le(reply.data(), OffDataLength, length);
}

void setIsoPacketCount(QByteArray &reply, uint32_t count)
{
    if (writable(reply, __LINE__))
        putU32Le(reply.data(), OffIsoPacketCount, count);
}

} // namespace VaraSetUrb
