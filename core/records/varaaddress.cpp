/*
 * Writes server addresses as text, compares them and converts them to and from the session's
 * InAddr. The family decides throughout: zero means the first four address bytes, any other value
 * all 16 and the interface index. Both conversions begin with a default record, so the fields of
 * the family not in use stay zero.
 */
#include "varaaddress.h"

#include <core/records/inaddr.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

QString varaAddressText(const VARA_ADDRESS &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.family == 0 ? AF_INET : AF_INET6;
    // Cannot fail: the family is valid and the buffer takes the longest text.
    if (!::inet_ntop(family, address.address.data(), text, sizeof text))
        return QString();
    return QString::fromLatin1(text);
}

bool isSameVaraAddress(const VARA_ADDRESS &first, const VARA_ADDRESS &second)
{
    // Compares the two tests, not the values: families 1 and 2 both mean IPv6 and count as the
    // same.
    if ((first.family == 0) != (second.family == 0))
        return false;
    // Bytes 4-15 and the interface index are left out for IPv4, so stray values there do not make
    // one host look like two.
    if (first.family == 0)
        return std::equal(first.address.begin(), first.address.begin() + 4, second.address.begin());
    // A link-local address names another host on every interface.
    return first.address == second.address && first.interfaceIndex == second.interfaceIndex;
}

void copyVaraAddress(VARA_ADDRESS &destination, const VARA_ADDRESS &source)
{
    destination = source;
}

VARA_ADDRESS varaAddressFromInAddr(const InAddr &source)
{
    VARA_ADDRESS address;
    if (source.kind == InAddrIpv4) {
        std::copy(source.ipv4Address.begin(), source.ipv4Address.end(), address.address.begin());
        address.port = source.ipv4Port;
    } else if (source.kind == InAddrIpv6) {
        address.address = source.ipv6Address;
        // Kind and family are numbered differently: kind 4 becomes family 1, while kind 1 keeps
        // the default family 0.
        address.family = 1;
        address.port = source.ipv6Port;
        address.interfaceIndex = source.ipv6ScopeId;
    }
    return address;
}

InAddr inAddrFromVaraAddress(const VARA_ADDRESS &source)
{
    InAddr address;
    if (source.family != 0) {
        address.kind = InAddrIpv6;
        address.ipv6Address = source.address;
        address.ipv6Port = source.port;
        address.ipv6ScopeId = source.interfaceIndex;
    } else {
        address.kind = InAddrIpv4;
        // The count is the destination's 4 bytes, as the source array has 16.
        std::copy_n(source.address.begin(), address.ipv4Address.size(), address.ipv4Address.begin());
        address.ipv4Port = source.port;
    }
    return address;
}
