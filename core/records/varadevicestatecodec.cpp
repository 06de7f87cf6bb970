/*
 * Reads and writes the one-word state answer; the number is cast without a range check, so a 9
 * survives decode and encode unchanged.
 */
#include "varadevicestatecodec.h"

#include <core/util/bytes.h>

namespace VaraDeviceStateCodec {

ServiceResult decode(QByteArrayView bytes, VaraDeviceState &state)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    state = VaraDeviceState(getU32Le(bytes.data(), OffState));
    return ResultSuccess;
}

QByteArray encode(VaraDeviceState state)
{
    QByteArray bytes(qsizetype(Size), '\0');
    putU32Le(bytes.data(), OffState, uint32_t(state));
    return bytes;
}

} // namespace VaraDeviceStateCodec
