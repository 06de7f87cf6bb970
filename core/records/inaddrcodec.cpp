/*
 * Converts a session address to and from its 68-byte record. The IPv4 and the IPv6 fields are both
 * carried whatever kind says, and an unknown kind passes through as it is, so choosing the valid
 * half is up to the code that uses the record.
 */
#include "inaddrcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <cstring>

namespace InAddrCodec {

ServiceResult decode(QByteArrayView bytes, InAddr &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    InAddr address;
    address.kind = getU32Le(p, OffKind);
    // Address bytes are in network order on both sides and are copied as they are; only the
    // numbers go through the little-endian helpers.
    std::memcpy(address.ipv4Address.data(), p + OffIpv4Address, address.ipv4Address.size());
    address.ipv4Port = getU16Le(p, OffIpv4Port);
    std::memcpy(address.ipv6Address.data(), p + OffIpv6Address, address.ipv6Address.size());
    address.ipv6Port = getU16Le(p, OffIpv6Port);
    address.ipv6ScopeId = getU32Le(p, OffIpv6ScopeId);
    out = address;
    return ResultSuccess;
}

QByteArray encode(const InAddr &address)
{
    // The zero fill also covers the gaps between fields: bytes 4-11, 18-19, 38-39 and 44-67.
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU32Le(p, OffKind, address.kind);
    std::memcpy(p + OffIpv4Address, address.ipv4Address.data(), address.ipv4Address.size());
    putU16Le(p, OffIpv4Port, address.ipv4Port);
    std::memcpy(p + OffIpv6Address, address.ipv6Address.data(), address.ipv6Address.size());
    putU16Le(p, OffIpv6Port, address.ipv6Port);
    putU32Le(p, OffIpv6ScopeId, address.ipv6ScopeId);
    return bytes;
}

} // namespace InAddrCodec
