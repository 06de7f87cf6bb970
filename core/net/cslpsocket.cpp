/*
 * Steers outgoing multicast by calling setsockopt() on the descriptor of the underlying
 * QUdpSocket. Both methods take the interface from the address the socket is bound to, so bind()
 * has to come first; without a descriptor they change nothing. Failures are logged, and only the
 * IPv4 method reports them to the caller.
 */
#include "cslpsocket.h"

#include <core/util/logcategories.h>

#include <QNetworkInterface>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

CSlpSocket::CSlpSocket(QObject *parent) : QUdpSocket(parent) {}

int CSlpSocket::setMulticastOptions(int ttl)
{
    const qintptr fd = socketDescriptor();
    if (fd < 0)
        return -1;
    const int hops = ttl;
    int rc = ::setsockopt(int(fd), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    if (rc != 0) {
        // Copied at once, because logging may change errno.
        const int error = errno;
        qCDebug(lcNet, "multicast TTL %d refused: %s", ttl, std::strerror(error));
        return rc;
    }
    in_addr interfaceAddress{};
    interfaceAddress.s_addr = htonl(localAddress().toIPv4Address());
    rc = ::setsockopt(int(fd), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
    if (rc != 0) {
        const int error = errno;
        qCDebug(lcNet) << "multicast interface" << localAddress() << "refused:" << std::strerror(error);
    }
    return rc;
}

void CSlpSocket::setIPv6MulticastInterface()
{
    const qintptr fd = socketDescriptor();
    if (fd < 0)
        return;
    const QString scope = localAddress().scopeId();
    // Qt names the scope after the interface, or by its number when the
    // interface has gone.
    bool numeric = false;
    // For the scope "eth0" the conversion fails and the name is looked up; "3" is taken as index
    // 3; an empty scope gives 0, which leaves the choice to the system.
    int index = scope.toInt(&numeric);
    if (!numeric)
        index = scope.isEmpty() ? 0 : QNetworkInterface::interfaceIndexFromName(scope);
    if (::setsockopt(int(fd), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
        const int error = errno;
        qCDebug(lcNet) << "IPv6 multicast interface" << scope << "refused:" << std::strerror(error);
    }
}
