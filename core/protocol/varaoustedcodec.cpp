/*
 * Converts the long Owner Ousted record between its wire bytes and varaOusted; bytes beyond the
 * record are ignored when decoding.
 */
#include "varaoustedcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraOustedCodec {

ServiceResult decode(QByteArrayView bytes, varaOusted &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    varaOusted ousted;
    ousted.addr = getU8(p, OffAddr);
    ousted.busno = getU8(p, OffBusno);
    // The cast restores the sign that tells the two meanings apart: 0x80 becomes -128, so the port
    // key expires.
    ousted.flags = int8_t(getU8(p, OffFlags));
    ousted.expirySeconds = getU32Be(p, OffExpirySecondsBe);
    out = ousted;
    return ResultSuccess;
}

QByteArray encode(const varaOusted &ousted)
{
    // Zero filling gives the unused byte 3 a fixed value.
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU8(p, OffAddr, ousted.addr);
    putU8(p, OffBusno, ousted.busno);
    putU8(p, OffFlags, uint8_t(ousted.flags));
    putU32Be(p, OffExpirySecondsBe, ousted.expirySeconds);
    return bytes;
}

} // namespace VaraOustedCodec
