/*
 * Converts a VARA_ADDRESS to and from its fixed record. decode and encode check the size or own
 * the buffer and leave the field work to decodeFrom and encodeInto, which take raw memory and rely
 * on the caller for its length.
 */
#include "varaaddresscodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <cstring>

namespace VaraAddressCodec {

ServiceResult decode(QByteArrayView bytes, VARA_ADDRESS &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    decodeFrom(bytes.data(), out);
    return ResultSuccess;
}

QByteArray encode(const VARA_ADDRESS &address)
{
    QByteArray bytes(qsizetype(Size), '\0');
    encodeInto(address, bytes.data());
    return bytes;
}

void encodeInto(const VARA_ADDRESS &address, void *dst)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    // Bytes 22 and 23 belong to no field, so without this they would keep whatever dst held
    // before.
    std::memset(p, 0, Size);
    std::memcpy(p + OffAddress, address.address.data(), address.address.size());
    putU32Le(p, OffFamily, address.family);
    putU16Le(p, OffPort, address.port);
    putU32Le(p, OffInterfaceIndex, address.interfaceIndex);
}

void decodeFrom(const void *src, VARA_ADDRESS &out)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    VARA_ADDRESS address;
    std::memcpy(address.address.data(), p + OffAddress, address.address.size());
    address.family = getU32Le(p, OffFamily);
    address.port = getU16Le(p, OffPort);
    address.interfaceIndex = getU32Le(p, OffInterfaceIndex);
    out = address;
}

} // namespace VaraAddressCodec
