#pragma once

// The bridge's device-server sessions, one per server address and TLS flag,
// in the order of creation. The list shares its sessions with the threads
// that found one: removal only unlinks, and a session is destroyed when the
// last holder lets go, never under another thread that still uses it.
//
//   VARADeviceServerList sessions;
//   sessions.append(session);
//   if (std::shared_ptr<VARADeviceServer> found = sessions.findByInstance(instance, tls)) ...
//
// The lock guards the list alone, stays inside it and is held for one step
// only (no session is used and none destroyed under it), so it nests inside
// every other lock. Walkers take the copy that sessions() gives.

#include <core/util/cmutex.h>

#include <QList>

#include <cstdint>
#include <memory>

struct VARA_ADDRESS;
class VARADeviceServer;

class VARADeviceServerList
{
public:
    using Session = std::shared_ptr<VARADeviceServer>;

    VARADeviceServerList() = default;
    // destroy().
    ~VARADeviceServerList();

    VARADeviceServerList(const VARADeviceServerList &) = delete;
    VARADeviceServerList &operator=(const VARADeviceServerList &) = delete;

    // Starts empty; sessions still listed are let go.
    void init();

    void append(Session session);
    // Unlinks the session; true when it was in the list.
    bool remove(const VARADeviceServer *session);
    // The first session of this server (VARADeviceServer::hasAddress) with
    // this TLS flag; null when none.
    Session findByAddress(const VARA_ADDRESS &server, bool tls) const;
    // Null for instance 0.
    Session findByInstance(uint32_t instance, bool tls) const;

    // A copy, in list order: walking it needs no lock.
    QList<Session> sessions() const;
    int count() const;

    // Lets go of every session; each is destroyed (its receive thread
    // joined) outside the lock, here or by its last other holder.
    void destroy();

private:
    mutable CMutex m_lock;
    QList<Session> m_sessions;
};
