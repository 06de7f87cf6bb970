/*
 * Sends SLP requests by multicast through a list of UDP sockets, one for each address added.
 * addInterface() binds a socket, steers its multicast to that interface and hooks its incoming
 * datagrams to the inherited readReply(). Both send methods walk the same list, skip sockets that
 * are not bound, and log a failed send without ending the walk. Interfaces have to be added before
 * a request is sent, since it goes only to the sockets present at that moment.
 */
#include "cslpmulticastscanner.h"

#include <core/net/cslpsocket.h>
#include <core/net/slprequest.h>
#include <core/util/logcategories.h>

#include <QString>

#include <utility>

static const QHostAddress &ipv4Group()
{
    static const QHostAddress group(QStringLiteral("224.0.0.1"));
    return group;
}

static const QHostAddress &ipv6Group()
{
    static const QHostAddress group(QStringLiteral("ff05::116"));
    return group;
}

// Reaches every server on the local network segments.
static constexpr int MulticastTtl = 255;

CSlpMulticastScanner::CSlpMulticastScanner(QObject *parent) : CAbstractSlpScanner(parent) {}

void CSlpMulticastScanner::addInterface(const QHostAddress &localAddress)
{
    auto *socket = new CSlpSocket(this);
    useScannerProxy(socket);
    if (!socket->bind(localAddress, 0))
        qCDebug(lcNet) << "SLP socket not bound to" << localAddress << ":" << socket->errorString();
    // Runs after bind() because both calls need the descriptor and read the bound address back;
    // after a failed bind they find no descriptor and change nothing.
    if (localAddress.protocol() == QAbstractSocket::IPv6Protocol)
        socket->setIPv6MulticastInterface();
    else
        (void)socket->setMulticastOptions(MulticastTtl);
    connect(socket, &QUdpSocket::readyRead, this, &CAbstractSlpScanner::readReply);
    m_sockets.append(socket);
}

// A socket whose bind failed would be bound anew by its first send, to any
// address and out of whatever interface the system picks: not the one the
// user chose.
static bool isBound(const CSlpSocket *socket)
{
    return socket->state() == QAbstractSocket::BoundState;
}

void CSlpMulticastScanner::sendDiscoveryRequest()
{
    for (CSlpSocket *socket : std::as_const(m_sockets)) {
        if (!isBound(socket))
            continue;
        const QHostAddress local = socket->localAddress();
        const QHostAddress &group = local.protocol() == QAbstractSocket::IPv6Protocol ? ipv6Group() : ipv4Group();
        if (slpSendRequest(socket, group, slpDiscoveryPredicate(local)) < 0)
            qCDebug(lcNet) << "SLP discovery through" << local << "not sent:" << socket->errorString();
    }
}

void CSlpMulticastScanner::sendSetIpRequest(const QString &name, const QHostAddress &address,
                                            const QHostAddress &netmask, const QHostAddress &gateway)
{
    const QByteArray predicate = slpSetIpPredicate(name, address, netmask, gateway);
    for (CSlpSocket *socket : std::as_const(m_sockets)) {
        if (!isBound(socket))
            continue;
        if (slpSendRequest(socket, ipv4Group(), predicate) < 0)
            qCDebug(lcNet) << "SLP set-IP through" << socket->localAddress() << "not sent:" << socket->errorString();
    }
}
