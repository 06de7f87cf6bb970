/*
 * Opens, binds, connects and waits on one socket descriptor, which is held together with its
 * address kind. open() comes first and listen() builds on it; both connect() overloads only fill
 * in an address and leave the work to connectBounded(). The waits share waitForEvents(). Each
 * bounded operation fixes a deadline once and polls for what remains, so interruptions by signals
 * do not prolong it. Where cleanup follows a failure, errno is saved and put back for the caller.
 */
#include "csock.h"

#include <core/util/deadline.h>
#include <core/util/logcategories.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// poll(), not select(): select cannot watch descriptors at or above
// FD_SETSIZE, which a busy service reaches.
static bool waitForEvents(int fd, short events, int timeoutMs)
{
    if (timeoutMs < 0)
        return false;
    // The whole-second cut keeps the waits as long as callers have always seen.
    const int effectiveMs = timeoutMs < 1000 ? timeoutMs : (timeoutMs / 1000) * 1000;
    // Fixed before the loop, so that a retry after a signal waits only for the rest: interrupted
    // after 300 ms of 900, the next poll() gets about 600.
    const Deadline deadline{uint64_t(effectiveMs)};
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, int(deadline.remaining().count()));
        if (rc > 0)
            return (entry.revents & POLLNVAL) == 0;
        if (rc == 0)
            return false;
        // A signal handler must not shorten the wait.
        if (errno != EINTR)
            return false;
    }
}

// Makes the descriptor non-blocking for the duration, starts the connect, polls for its end and
// then puts the old mode back. A descriptor that was non-blocking already is left as it is.
static int connectBounded(int fd, const sockaddr *address, socklen_t addressLength, int timeoutMs)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    const bool wasBlocking = (flags & O_NONBLOCK) == 0;
    if (wasBlocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;

    int result = 0;
    if (::connect(fd, address, addressLength) != 0) {
        // Both errors mean that the attempt goes on in the kernel. After EINTR a second connect()
        // would not resume it, so it is awaited like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
        } else {
            // A negative time becomes 0, a single look; passed on to poll() it would mean waiting
            // without end.
            const Deadline deadline{uint64_t(timeoutMs < 0 ? 0 : timeoutMs)};
            int rc;
            do {
                pollfd entry{fd, POLLOUT, 0};
                rc = ::poll(&entry, 1, int(deadline.remaining().count()));
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                errno = ETIMEDOUT;
                result = -1;
            } else if (rc < 0) {
                result = -1;
            } else {
                // Writable says only that the attempt is over. SO_ERROR tells how it ended, for
                // example ECONNREFUSED, and that value becomes errno.
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    result = -1;
                } else if (error != 0) {
                    errno = error;
                    result = -1;
                }
            }
        }
    }

    if (wasBlocking) {
        // Restoring the mode may itself change errno, which has to keep the reason for the connect
        // failure.
        const int savedErrno = errno;
        (void)::fcntl(fd, F_SETFL, flags);
        errno = savedErrno;
    }
    return result;
}

// The kind travels with the descriptor, and the source goes back to KindNone as if closed.
Csock::Csock(Csock &&other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_kind(std::exchange(other.m_kind, KindNone))
{
}

Csock &Csock::operator=(Csock &&other) noexcept
{
    if (this != &other) {
        m_fd = std::move(other.m_fd);
        m_kind = std::exchange(other.m_kind, KindNone);
    }
    return *this;
}

int Csock::open(int kind, int typeIndex, uint16_t port)
{
    if (isOpen()) {
        errno = EISCONN;
        return -1;
    }
    int family;
    if (kind == KindIPv4) {
        family = AF_INET;
    } else if (kind == KindIPv6) {
        family = AF_INET6;
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int type = 0;
    switch (typeIndex) {
    case TypeDatagram:
        type = SOCK_DGRAM;
        break;
    case TypeStream:
        type = SOCK_STREAM;
        break;
    case TypeRaw:
        type = SOCK_RAW;
        break;
    default:
        break;
    }

    // Close-on-exec is set in the same call, so no other thread can fork and exec in between and
    // pass the descriptor on.
    UniqueFd socket(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        qCDebug(lcNet, "socket(kind %d, type %d) failed: %s", kind, typeIndex, strerror(errno));
        return -1;
    }
    // Read out before the move, which takes the descriptor away from the local owner.
    const int fd = socket.get();
    // Stored before bind(), so that a failed bind can be undone by close(), which resets
    // descriptor and kind together.
    m_fd = std::move(socket);
    m_kind = kind;

    int rc;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (rc != 0) {
        // Logging and close() may both change errno, and the caller needs the one from bind().
        const int savedErrno = errno;
        qCDebug(lcNet, "bind to port %u failed: %s", unsigned(port), strerror(savedErrno));
        (void)close();
        errno = savedErrno;
        return -1;
    }
    return fd;
}

int Csock::listen(int kind, int backlog, uint16_t port)
{
    const int fd = open(kind, TypeStream, port);
    // A backlog of 0 stops after the bind, leaving a stream socket that can still connect;
    // CsockStream::open() relies on this.
    if (fd < 0 || backlog == 0)
        return fd;
    if (::listen(fd, backlog) != 0) {
        const int savedErrno = errno;
        qCDebug(lcNet, "listen on port %u failed: %s", unsigned(port), strerror(savedErrno));
        (void)close();
        errno = savedErrno;
        return -1;
    }
    return fd;
}

int Csock::connect(uint32_t addressBe, uint16_t port, int timeoutMs)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = addressBe;
    address.sin_port = htons(port);
    return connectBounded(m_fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address, timeoutMs);
}

int Csock::connect(const uint8_t (&address)[16], uint16_t port, uint32_t scope, int timeoutMs)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    // The parameter is a reference to an array, so sizeof gives 16 and not the size of a pointer.
    std::memcpy(target.sin6_addr.s6_addr, address, sizeof address);
    target.sin6_port = htons(port);
    target.sin6_flowinfo = 0;
    target.sin6_scope_id = scope;
    return connectBounded(m_fd.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target, timeoutMs);
}

void Csock::setNonBlocking()
{
    if (!isOpen())
        return;
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
}

int Csock::shutdown(int how)
{
    if (isOpen()) {
        // Every value other than 0 and 1 shuts down both directions.
        const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
        (void)::shutdown(m_fd.get(), mode);
    }
    return 0;
}

int Csock::close()
{
    m_kind = KindNone;
    return m_fd.close();
}

bool Csock::waitReadable(int timeoutMs) const
{
    return isOpen() && waitForEvents(m_fd.get(), POLLIN, timeoutMs);
}

bool Csock::waitWritable(int timeoutMs) const
{
    return isOpen() && waitForEvents(m_fd.get(), POLLOUT, timeoutMs);
}

ssize_t Csock::peek(void *buffer, size_t size)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    ssize_t count;
    do {
        // Returns at once even on a blocking descriptor: -1 with EAGAIN when nothing is queued, 0
        // when the peer has closed its side.
        count = ::recv(m_fd.get(), buffer, size, MSG_PEEK | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    return count;
}
