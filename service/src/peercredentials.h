#pragma once

// The user behind a local TCP connection, read from the kernel's socket
// table, and the administrator right of that user: what the request server
// asks before it writes system-wide settings for a client.
//
//   if (!isAdminPeer(*socket))
//       ...answer 44, store nothing...
//
// Nothing the client sends is taken as its identity: the kernel says which
// uid owns the other end of the connection. Any failure means "not admin".

#include <QHostAddress>

#include <cstdint>
#include <optional>

#include <sys/types.h>

class QAbstractSocket;

// One TCP connection as this end sees it.
struct TcpEndpoints
{
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
};

TcpEndpoints endpointsOf(const QAbstractSocket &socket);

// The uid owning the peer's socket of the connection (its own address and
// port are our peer's): by the sock_diag netlink query, else from
// /proc/net/tcp and /proc/net/tcp6. False when no live socket of a user has
// that address pair.
[[nodiscard]] bool peerUid(const TcpEndpoints &connection, uid_t &uid);
// The two sources alone.
[[nodiscard]] bool peerUidFromSockDiag(const TcpEndpoints &connection, uid_t &uid);
[[nodiscard]] bool peerUidFromProcNet(const TcpEndpoints &connection, uid_t &uid);

// The rule of isAdminUser for another user: uid 0, or a member of the group
// "ryxusers" (as primary group or by the group database).
bool isAdminUid(uid_t uid);

// The peer's uid holds the administrator right; false when it cannot be found.
bool isAdminPeer(const QAbstractSocket &socket);

// The peer's uid for the local servers' choice of a place to free; nothing
// when it cannot be found.
std::optional<uint32_t> peerUser(const QAbstractSocket &socket);
