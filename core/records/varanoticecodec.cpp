/*
 * Converts a driver notice to and from its two words. Neither is judged here: a size of 0 decodes
 * with success, and VaraGetUrb::allocate is what refuses sizes below its head size.
 */
#include "varanoticecodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraNoticeCodec {

ServiceResult decode(QByteArrayView bytes, VARA_NOTICE &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    out.number = getU32Le(bytes.data(), OffNumber);
    out.size = getU32Le(bytes.data(), OffSize);
    return ResultSuccess;
}

QByteArray encode(const VARA_NOTICE &notice)
{
    QByteArray bytes(qsizetype(Size), '\0');
    putU32Le(bytes.data(), OffNumber, notice.number);
    putU32Le(bytes.data(), OffSize, notice.size);
    return bytes;
}

} // namespace VaraNoticeCodec
