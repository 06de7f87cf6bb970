#pragma once

// A TCP stream socket: whole-buffer send, single receives and the SOCKS4 or
// SOCKS5 handshake on a socket connected to the proxy.
//
//   CsockStream stream;
//   if (stream.open(Csock::KindIPv4) != 0 || stream.connect(proxyAddress, proxyPort) != 0
//       || stream.socksConnect(&proxy, targetAddress, targetPort) != 0)
//       return -1;   // the caller closes the socket

#include <core/net/csock.h>

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

struct PROXY_INFO;

class CsockStream : public Csock
{
public:
    using Csock::open;

    // An unbound-port stream socket of the kind (KindIPv4, KindIPv6): 0 or -1.
    [[nodiscard]] int open(int kind);

    // As Csock::connect, with 0 or -1 as the only results.
    [[nodiscard]] int connect(uint32_t addressBe, uint16_t port, int timeoutMs = DefaultConnectTimeoutMs);
    [[nodiscard]] int connect(const uint8_t (&address)[16], uint16_t port, uint32_t scope,
                              int timeoutMs = DefaultConnectTimeoutMs);

    // Sends all bytes, waiting up to 2 s for writability whenever the socket
    // would block. MSG_NOSIGNAL is always added: a closed peer must not end
    // the program. The length, or -1 (nothing is said about how much left).
    [[nodiscard]] ssize_t sendAll(const void *buffer, size_t length, int flags = 0);

    // One receive: the count, 0 when the peer closed, -1 on failure.
    [[nodiscard]] ssize_t receive(void *buffer, size_t size);

    // Asks the proxy for the IPv4 target (address in network order, port in
    // host order). Every reply is awaited at most timeoutMs and then read
    // with one receive. 0 success; -1, or 1 for a SOCKS5 reply that ends
    // before its address type, on failure. The socket stays connected to the
    // proxy either way.
    [[nodiscard]] int socksConnect(const PROXY_INFO *proxy, uint32_t targetAddressBe, uint16_t targetPort,
                                   int timeoutMs = DefaultConnectTimeoutMs);
};
