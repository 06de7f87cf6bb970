#pragma once

// SLP discovery by multicast: one socket per local address, each sending
// its request out of its own interface (IPv4 to 224.0.0.1, IPv6 to
// ff05::116); also carries the set-IP request. Replies arrive as
// datagramReceived for as long as the scanner lives; delete it to end (with
// deleteLater from its own handler: the socket is still emitting then).
//
//   auto *scanner = new CSlpMulticastScanner(this);
//   scanner->addInterface(QHostAddress(QStringLiteral("192.168.1.10")));
//   connect(scanner, &CAbstractSlpScanner::datagramReceived, ...);
//   scanner->sendDiscoveryRequest();

#include <core/net/cabstractslpscanner.h>

#include <QList>

class QString;

class CSlpMulticastScanner : public CAbstractSlpScanner
{
    Q_OBJECT

public:
    explicit CSlpMulticastScanner(QObject *parent = nullptr);

    // A socket bound to the local address on a free port. A bind that fails
    // leaves a socket that sends and receives nothing.
    void addInterface(const QHostAddress &localAddress);

    // One discovery request through each socket.
    void sendDiscoveryRequest();

    // The set-IP request through each socket to 224.0.0.1; an IPv6 socket
    // cannot send it and yields nothing.
    void sendSetIpRequest(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                          const QHostAddress &gateway);

private:
    // Children of the scanner, in the order added.
    QList<CSlpSocket *> m_sockets;
};
