/*
 * Converts the ioctl argument block between its struct and its five consecutive u64 fields.
 * Addresses travel as plain numbers; nothing here follows them or compares them with the lengths.
 */
#include "varaioctlparamscodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraIoctlParamsCodec {

ServiceResult decode(QByteArrayView bytes, VARA_IOCTL_PARAMS &out)
{
    // This one test covers the five reads below, the last of which ends at byte 40. Bytes beyond
    // that are ignored.
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    out.inputAddress = getU64Le(p, OffInputAddress);
    out.inputLength = getU64Le(p, OffInputLength);
    out.outputAddress = getU64Le(p, OffOutputAddress);
    out.outputLength = getU64Le(p, OffOutputLength);
    out.returnedAddress = getU64Le(p, OffReturnedAddress);
    return ResultSuccess;
}

QByteArray encode(const VARA_IOCTL_PARAMS &params)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU64Le(p, OffInputAddress, params.inputAddress);
    putU64Le(p, OffInputLength, params.inputLength);
    putU64Le(p, OffOutputAddress, params.outputAddress);
    putU64Le(p, OffOutputLength, params.outputLength);
    putU64Le(p, OffReturnedAddress, params.returnedAddress);
    return bytes;
}

} // namespace VaraIoctlParamsCodec
