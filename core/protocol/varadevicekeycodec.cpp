/*
 * Converts the two-byte device key, address first and bus number second, and does the arithmetic
 * between a key, its port number and the USB port.
 */
#include "varadevicekeycodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraDeviceKeyCodec {

ServiceResult decode(QByteArrayView bytes, VaraDeviceKey &out)
{
    if (size_t(bytes.size()) != Size)
        return ResultInvalidParameter;
    out.addr = getU8(bytes.data(), OffAddr);
    out.busno = getU8(bytes.data(), OffBusno);
    return ResultSuccess;
}

QByteArray encode(const VaraDeviceKey &key)
{
    QByteArray bytes(qsizetype(Size), '\0');
    putU8(bytes.data(), OffAddr, key.addr);
    putU8(bytes.data(), OffBusno, key.busno);
    return bytes;
}

} // namespace VaraDeviceKeyCodec

uint32_t varaPortNumber(const VaraDeviceKey &key)
{
    // Bus 2 with address 3 gives 2003.
    return uint32_t(key.addr) + 1000u * key.busno;
}

uint32_t varaUsbPort(uint32_t portNumber)
{
    // 2003 gives 2 and 7 stays 7; 0 passes through.
    return portNumber >= 1000 ? portNumber / 1000 : portNumber;
}
