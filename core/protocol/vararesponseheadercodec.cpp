/*
 * Reads and writes response headers by leaving the first 16 bytes to the request header's codec
 * and handling only status and error here. Decoding and acceptance are separate steps: a decoded
 * header may still carry a foreign version or command until isResponseHeader has judged it. The
 * check on raw bytes runs both in that order.
 */
#include "vararesponseheadercodec.h"

#include <core/protocol/varaheadercodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <limits>

namespace VaraResponseHeaderCodec {

// Both codecs work on the same buffer, so a layout changed in only one of them stops the build
// here.
static_assert(OffFlagsBe == VaraHeaderCodec::OffFlagsBe && OffVersion == VaraHeaderCodec::OffVersion
                  && OffCommandBe == VaraHeaderCodec::OffCommandBe && OffHandleBe == VaraHeaderCodec::OffHandleBe
                  && OffPayloadLengthBe == VaraHeaderCodec::OffPayloadLengthBe,
              "the first 16 bytes are the request header's");

ServiceResult decode(QByteArrayView bytes, VaraResponseHeader &out)
{
    VaraHeader head;
    // Tested against all 24 bytes first: with only the 16 shared bytes present, the status and
    // error reads below would run past the end.
    if (size_t(bytes.size()) < Size || VaraHeaderCodec::decode(bytes, head) != ResultSuccess)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraResponseHeader header;
    header.flags = head.flags;
    header.version = head.version;
    header.command = head.command;
    header.handle = head.handle;
    header.payloadLength = head.payloadLength;
    header.status = getU32Be(p, OffStatusBe);
    // The cast keeps the bit pattern: 0xFFFFFFFB on the wire becomes -5, and encode turns it back.
    header.error = int32_t(getU32Be(p, OffErrorBe));
    out = header;
    return ResultSuccess;
}

QByteArray encode(const VaraResponseHeader &header)
{
    QByteArray bytes(qsizetype(Size), '\0');
    VaraHeader head;
    head.flags = header.flags;
    head.version = header.version;
    head.command = header.command;
    head.handle = header.handle;
    head.payloadLength = header.payloadLength;
    VaraHeaderCodec::encodeInto(head, bytes.data());
    putU32Be(bytes.data(), OffStatusBe, header.status);
    putU32Be(bytes.data(), OffErrorBe, uint32_t(header.error));
    return bytes;
}

} // namespace VaraResponseHeaderCodec

bool isResponseHeader(const VaraResponseHeader &header)
{
    if (header.version != VaraProtocolVersion || (header.command & VaraResponseBit) == 0)
        return false;
    // 0x1008 gives 8 and passes; 0x1000 gives 0 and 0x1020 gives 32, both refused. Any other high
    // bit stays in the value and puts it above the last command.
    const uint32_t command = header.command & ~VaraResponseBit;
    return command >= VaraFirstCommand && command <= VaraLastCommand;
}

bool isResponseHeader(QByteArrayView bytes)
{
    VaraResponseHeader header;
    return VaraResponseHeaderCodec::decode(bytes, header) == ResultSuccess && isResponseHeader(header);
}

int32_t varaAbsoluteError(int32_t error)
{
    // Must come before the negation, which would overflow for this one value.
    if (error == std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::max();
    return error < 0 ? -error : error;
}
