/*
 * Converts a VARA_DEVICE_ID to and from its fixed record, whose length field encode writes and
 * decode checks, as the struct has no member for it.
 */
#include "varadeviceidcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraDeviceIdCodec {

ServiceResult decode(QByteArrayView bytes, VARA_DEVICE_ID &out)
{
    // The size test must come first: it guarantees that the length field's four bytes exist.
    if (size_t(bytes.size()) < Size || getU32Le(bytes.data(), OffLength) != Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    out.instance = getU32Le(p, OffInstance);
    out.busno = getU8(p, OffBusno);
    out.addr = getU8(p, OffAddr);
    return ResultSuccess;
}

QByteArray encode(const VARA_DEVICE_ID &device)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU32Le(p, OffLength, uint32_t(Size));
    putU32Le(p, OffInstance, device.instance);
    putU8(p, OffBusno, device.busno);
    putU8(p, OffAddr, device.addr);
    return bytes;
}

} // namespace VaraDeviceIdCodec
