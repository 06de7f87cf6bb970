/*
 * Converts the request header between wire bytes and VaraHeader field by field, so neither struct
 * padding nor host byte order matters. encode allocates the bytes and has encodeInto fill them;
 * encodeInto cannot check the size of its target.
 */
#include "varaheadercodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraHeaderCodec {

ServiceResult decode(QByteArrayView bytes, VaraHeader &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraHeader header;
    // The first word holds the flags above the version byte: 00 00 05 01 reads as 0x00000501, and
    // the shift leaves flags 5.
    header.flags = getU32Be(p, OffFlagsBe) >> 8;
    header.version = getU8(p, OffVersion);
    header.command = getU32Be(p, OffCommandBe);
    header.handle = getU32Be(p, OffHandleBe);
    header.payloadLength = getU32Be(p, OffPayloadLengthBe);
    out = header;
    return ResultSuccess;
}

QByteArray encode(const VaraHeader &header)
{
    QByteArray bytes(qsizetype(Size), '\0');
    encodeInto(header, bytes.data());
    return bytes;
}

void encodeInto(const VaraHeader &header, void *dst)
{
    // The version byte ends the flags word.
    putU32Be(dst, OffFlagsBe, ((header.flags & MaxFlags) << 8) | header.version);
    putU32Be(dst, OffCommandBe, header.command);
    putU32Be(dst, OffHandleBe, header.handle);
    putU32Be(dst, OffPayloadLengthBe, header.payloadLength);
}

} // namespace VaraHeaderCodec
