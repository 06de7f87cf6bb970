#pragma once

// The UDP socket of SLP discovery: a QUdpSocket that can also steer its
// multicast requests out of the interface it is bound to.
//
//   socket->bind(localAddress, 0);
//   (void)socket->setMulticastOptions(255);

#include <QUdpSocket>

class CSlpSocket : public QUdpSocket
{
    Q_OBJECT

public:
    explicit CSlpSocket(QObject *parent = nullptr);

    // On a bound IPv4 socket: the multicast TTL (0 to 255), then the bound
    // address as the multicast interface. -1 without a descriptor, else the
    // result of the first setsockopt that fails, else 0.
    [[nodiscard]] int setMulticastOptions(int ttl);

    // Sends IPv6 multicast through the interface of the bound address's
    // scope; no scope leaves the choice to the system.
    void setIPv6MulticastInterface();
};
