/*
 * Turns request and reply heads with their payload into flat messages and back. Each encoder
 * writes a fixed head and appends the payload, taking the length field from the payload itself;
 * each decoder demands that this length account for the whole message before it fills its outputs.
 * Decoded payloads are views into the message, so its bytes must outlive them.
 */
#include "vhcimessagecodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VhciMessageCodec {

QByteArray encodeRequest(const VhciRequestHead &head, QByteArrayView input)
{
    QByteArray message(qsizetype(RequestHeadSize), '\0');
    char *p = message.data();
    putU32Le(p, OffRequestNumber, head.number);
    putU32Le(p, OffRequestInputLength, uint32_t(input.size()));
    putU32Le(p, OffRequestOutputLength, head.outputLength);
    putU8(p, OffRequestWantsReturned, head.wantsReturned ? 1 : 0);
    // append may move the buffer, so p must not be used after this.
    message.append(input.data(), input.size());
    return message;
}

ServiceResult decodeRequest(QByteArrayView message, VhciRequestHead &head, QByteArrayView &input)
{
    if (size_t(message.size()) < RequestHeadSize)
        return ResultInvalidParameter;
    const char *p = message.data();
    const uint32_t inputLength = getU32Le(p, OffRequestInputLength);
    // The match must be exact, so trailing bytes are refused as well as missing ones: 5 input
    // bytes need a message of 13 + 5 = 18. The 64-bit sum keeps a length near the u32 maximum from
    // wrapping to a small total.
    if (uint64_t(RequestHeadSize) + inputLength != uint64_t(message.size()))
        return ResultInvalidParameter;
    head.number = getU32Le(p, OffRequestNumber);
    head.inputLength = inputLength;
    head.outputLength = getU32Le(p, OffRequestOutputLength);
    head.wantsReturned = getU8(p, OffRequestWantsReturned) != 0;
    input = message.sliced(qsizetype(RequestHeadSize));
    return ResultSuccess;
}

QByteArray encodeReply(const VhciReplyHead &head, QByteArrayView output)
{
    QByteArray message(qsizetype(ReplyHeadSize), '\0');
    char *p = message.data();
    putU32Le(p, OffReplyResult, uint32_t(head.result));
    putU32Le(p, OffReplyErrno, uint32_t(head.errorNumber));
    putU32Le(p, OffReplyReturned, head.returned);
    putU32Le(p, OffReplyOutputBytes, uint32_t(output.size()));
    message.append(output.data(), output.size());
    return message;
}

ServiceResult decodeReply(QByteArrayView message, VhciReplyHead &head, QByteArrayView &output)
{
    if (size_t(message.size()) < ReplyHeadSize)
        return ResultInvalidParameter;
    const char *p = message.data();
    const uint32_t outputBytes = getU32Le(p, OffReplyOutputBytes);
    if (uint64_t(ReplyHeadSize) + outputBytes != uint64_t(message.size()))
        return ResultInvalidParameter;
    // The casts undo those of encodeReply: -1 travels as four 0xFF bytes and comes back as -1.
    head.result = int32_t(getU32Le(p, OffReplyResult));
    head.errorNumber = int32_t(getU32Le(p, OffReplyErrno));
    head.returned = getU32Le(p, OffReplyReturned);
    head.outputBytes = outputBytes;
    output = message.sliced(qsizetype(ReplyHeadSize));
    return ResultSuccess;
}

} // namespace VhciMessageCodec
