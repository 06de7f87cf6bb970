#pragma once

// One socket descriptor with its address kind: open and bind, bounded connect,
// readiness waits and close. It owns the descriptor (close-on-exec) and closes
// it on destruction; results are 0 or a count for success, -1 for failure.
//
//   Csock socket;
//   if (socket.listen(Csock::KindIPv4, 5, 0) < 0)
//       return false;

#include <core/util/uniquefd.h>

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

class Csock
{
public:
    static constexpr int KindNone = 0;
    static constexpr int KindIPv4 = 1;
    static constexpr int KindIPv6 = 4;

    // Socket type indices of open(): any other index gives socket type 0.
    static constexpr int TypeDatagram = 0;
    static constexpr int TypeStream = 1;
    static constexpr int TypeRaw = 2;

    // Long enough for a device server behind a slow link or proxy, short
    // enough that a dead address does not hold a session for the kernel's
    // two minutes of SYN retries.
    static constexpr int DefaultConnectTimeoutMs = 10000;

    Csock() = default;

    Csock(const Csock &) = delete;
    Csock &operator=(const Csock &) = delete;
    Csock(Csock &&other) noexcept;
    Csock &operator=(Csock &&other) noexcept;

    bool isOpen() const { return m_fd.isValid(); }
    int fd() const { return m_fd.get(); }
    // KindIPv4, KindIPv6, or KindNone while closed.
    int kind() const { return m_kind; }

    // Creates the socket and binds it to the wildcard address of its family
    // with the port (host order, 0 = any free port). The descriptor, or -1:
    // already open (left untouched), unknown kind, or socket or bind failed.
    [[nodiscard]] int open(int kind, int typeIndex, uint16_t port);

    // open() with the stream type, then listens when the backlog is not 0.
    // The descriptor, or -1 (a failed listen closes the socket again).
    [[nodiscard]] int listen(int kind, int backlog, uint16_t port);

    // Connects within the time-out whatever the descriptor's blocking mode,
    // which is kept. Address in network order, port in host order. 0, or -1
    // with errno set (ETIMEDOUT when the time ran out, EBADF when closed).
    [[nodiscard]] int connect(uint32_t addressBe, uint16_t port, int timeoutMs = DefaultConnectTimeoutMs);
    [[nodiscard]] int connect(const uint8_t (&address)[16], uint16_t port, uint32_t scope,
                              int timeoutMs = DefaultConnectTimeoutMs);

    void setNonBlocking();

    // how: 0 read, 1 write, 2 both. Always 0: a failed shutdown leaves
    // nothing the caller could act on.
    int shutdown(int how);

    // Kind 0 and descriptor -1 afterwards; the result of closing, 0 when the
    // socket was closed already. The descriptor is gone whatever the result.
    int close();

    // Below 1000 ms the wait is exact; 1000 ms or more is cut to whole
    // seconds (2500 ms waits 2 s). False when closed, on time-out, on error
    // and for a negative time. An error or hang-up counts as ready, since the
    // next receive or send then returns at once.
    bool waitReadable(int timeoutMs) const;
    bool waitWritable(int timeoutMs) const;

    // One receive that leaves the bytes queued; -1 when closed.
    [[nodiscard]] ssize_t peek(void *buffer, size_t size);

private:
    UniqueFd m_fd;
    int m_kind = KindNone;
};
