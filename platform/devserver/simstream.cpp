/*
 * Reads and writes whole buffers with a timeout over a non-blocking socket, plain or TLS. Each
 * transfer tries the operation first and waits in waitSocket() only when it would block; the
 * deadline covers the whole call, while the waits are cut into slices so that the stop flag is
 * noticed. readExact() may receive more than was asked for and keeps the surplus in m_ahead, which
 * it and waitReadable() consult before the socket. Once acceptTls() has set m_ssl, readExact() and
 * writeAll() go through it until close() frees it.
 */
#include "simstream.h"

#include <core/util/deadline.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

static int remainingMs(const Deadline &deadline)
{
    // Capped at 2^30 ms, about 12 days, so the 64-bit count fits into an int.
    return int(std::min<int64_t>(deadline.remaining().count(), 1 << 30));
}

SimStream::SimStream(UniqueFd socket, const std::atomic<bool> &stop)
    : m_socket(std::move(socket))
    , m_stop(stop)
{
    // OpenSSL has no per-call flag like MSG_DONTWAIT, so the descriptor itself must be
    // non-blocking for SSL calls to return instead of hanging.
    if (m_socket.isValid()) {
        const int flags = fcntl(m_socket.get(), F_GETFL);
        (void)fcntl(m_socket.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

SimStream::~SimStream()
{
    close();
}

SimStream::Io SimStream::waitSocket(short events, int remaining)
{
    for (;;) {
        // Stop is tested before the time, so a stopped server reports Stopped even when the time
        // is used up as well.
        if (m_stop.load())
            return Io::Stopped;
        if (remaining <= 0)
            return Io::TimedOut;
        const int slice = std::min(remaining, StopPollMs);
        pollfd pfd{m_socket.get(), events, 0};
        const int n = ::poll(&pfd, 1, slice);
        if (n > 0)
            return Io::Ok; // errors and hang-ups surface in the read or write that follows
        if (n < 0 && errno != EINTR)
            return Io::Failed;
        remaining -= slice;
    }
}

SimStream::Io SimStream::acceptTls(SSL_CTX *context, int timeoutMs)
{
    if (!m_socket.isValid() || !context)
        return Io::Failed;
    // Call this once, before any transfer, since m_ssl is overwritten. After a failure the object
    // stays in m_ssl until close() frees it.
    m_ssl = SSL_new(context);
    if (!m_ssl || SSL_set_fd(m_ssl, m_socket.get()) != 1)
        return Io::Failed;
    const Deadline deadline(uint64_t(std::max(timeoutMs, 0)));
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a leftover from an earlier call
        // would be taken for a failure of this one.
        ERR_clear_error();
        const int result = SSL_accept(m_ssl);
        if (result == 1)
            return Io::Ok;
        const int reason = SSL_get_error(m_ssl, result);
        // Stays Failed unless the handshake merely waits for the socket, so any other reason ends
        // the loop.
        Io waited = Io::Failed;
        if (reason == SSL_ERROR_WANT_READ)
            waited = waitSocket(POLLIN, remainingMs(deadline));
        else if (reason == SSL_ERROR_WANT_WRITE)
            waited = waitSocket(POLLOUT, remainingMs(deadline));
        if (waited != Io::Ok) {
            ERR_clear_error();
            return waited;
        }
    }
}

SimStream::Wait SimStream::waitReadable(int timeoutMs, int wakeFd)
{
    if (!m_socket.isValid())
        return Wait::Failed;
    // Bytes already taken from the socket no longer make poll report it, so both buffers are asked
    // first; otherwise a request that has fully arrived could wait for the timeout.
    if (m_aheadEnd > m_aheadBegin || (m_ssl && SSL_has_pending(m_ssl) == 1))
        return Wait::Readable;
    pollfd pfds[2] = {{m_socket.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // m_stop is not looked at here; wakeFd is the way to end this wait early.
    const int n = m_readWait.poll(pfds, wakeFd >= 0 ? 2 : 1, std::max(timeoutMs, 0));
    if (n < 0)
        return errno == EINTR ? Wait::TimedOut : Wait::Failed;
    if (n == 0)
        return Wait::TimedOut;
    // The wake-up wins when both descriptors are ready; the input stays for the next call.
    if (wakeFd >= 0 && (pfds[1].revents & POLLIN))
        return Wait::Woken;
    return Wait::Readable;
}

bool SimStream::hasInput()
{
    return waitReadable(0, -1) == Wait::Readable;
}

SimStream::Io SimStream::readExact(void *buffer, size_t size, int timeoutMs)
{
    auto *p = static_cast<char *>(buffer);
    // Surplus of an earlier read comes first, to keep the byte order; if it suffices, the socket
    // is not touched.
    size_t done = std::min(size, m_aheadEnd - m_aheadBegin);
    if (done > 0) {
        std::memcpy(p, m_ahead.data() + m_aheadBegin, done);
        m_aheadBegin += done;
    }
    const Deadline deadline(uint64_t(std::max(timeoutMs, 0)));
    while (done < size) {
        if (!m_socket.isValid())
            return Io::Failed;
        // A short rest is read into the read-ahead buffer with what follows.
        const bool ahead = size - done < ReadAheadSize;
        // Overwriting m_ahead from its start loses nothing: the loop is reached only with done <
        // size, which means that the surplus was used up.
        if (ahead && m_ahead.size() < ReadAheadSize)
            m_ahead.resize(ReadAheadSize);
        char *target = ahead ? m_ahead.data() : p + done;
        const size_t room = ahead ? ReadAheadSize : size - done;
        // Books n received bytes. If 8 bytes are missing and 20 arrive in m_ahead, 8 are copied
        // out, m_aheadBegin becomes 8 and m_aheadEnd 20, and the next call finds 12 bytes there.
        const auto took = [&](size_t n) {
            if (ahead) {
                const size_t used = std::min(n, size - done);
                std::memcpy(p + done, target, used);
                m_aheadBegin = used;
                m_aheadEnd = n;
                n = used;
            }
            done += n;
        };
        short waitFor = POLLIN;
        if (m_ssl) {
            ERR_clear_error();
            const int chunk = int(std::min<size_t>(room, 1 << 20));
            const int n = SSL_read(m_ssl, target, chunk);
            if (n > 0) {
                took(size_t(n));
                continue;
            }
            const int reason = SSL_get_error(m_ssl, n);
            // A close_notify, or an end below TLS that left no OpenSSL error, counts as closed by
            // the client.
            if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                return Io::Closed;
            // TLS may have to send protocol data before it can read on, so a read can wait for
            // writability.
            if (reason == SSL_ERROR_WANT_WRITE)
                waitFor = POLLOUT;
            else if (reason != SSL_ERROR_WANT_READ)
                return Io::Failed;
        } else {
            const ssize_t n = ::recv(m_socket.get(), target, room, MSG_DONTWAIT);
            if (n > 0) {
                took(size_t(n));
                continue;
            }
            if (n == 0)
                return Io::Closed;
            if (errno == ECONNRESET)
                return Io::Closed;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Io::Failed;
        }
        const Io waited = waitSocket(waitFor, remainingMs(deadline));
        // Bytes received so far are consumed and their number is not reported, so a caller cannot
        // resume the message after this.
        if (waited != Io::Ok)
            return waited;
    }
    return Io::Ok;
}

SimStream::Io SimStream::writeAll(const void *buffer, size_t size, int timeoutMs)
{
    const auto *p = static_cast<const char *>(buffer);
    size_t done = 0;
    const Deadline deadline(uint64_t(std::max(timeoutMs, 0)));
    while (done < size) {
        if (!m_socket.isValid())
            return Io::Failed;
        short waitFor = POLLOUT;
        if (m_ssl) {
            ERR_clear_error();
            // SSL_write must be repeated with the same data after a WANT result; done is unchanged
            // then, so the retry passes the same pointer and length.
            const int chunk = int(std::min<size_t>(size - done, 1 << 20));
            const int n = SSL_write(m_ssl, p + done, chunk);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            const int reason = SSL_get_error(m_ssl, n);
            if (reason == SSL_ERROR_WANT_READ)
                waitFor = POLLIN;
            else if (reason != SSL_ERROR_WANT_WRITE)
                return Io::Closed;
        } else {
            // MSG_NOSIGNAL: a client that went away must not end the process.
            const ssize_t n = ::send(m_socket.get(), p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
                return Io::Closed;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Io::Failed;
        }
        const Io waited = waitSocket(waitFor, remainingMs(deadline));
        if (waited != Io::Ok)
            return waited;
    }
    return Io::Ok;
}

bool SimStream::discardRawInput()
{
    // Reads below TLS, so records are thrown away undecrypted and m_ssl cannot be read from
    // afterwards.
    m_aheadBegin = m_aheadEnd = 0;
    char scratch[4096];
    // Bounded, so a client that never stops sending cannot hold the thread.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(m_socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        // True when the socket is merely empty, false when the client has closed or the read
        // failed. The loop takes at most 16 * 4096 = 65536 bytes and then also returns true.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void SimStream::close(CloseMode mode)
{
    if (m_ssl) {
        // Called once, so it sends close_notify without waiting for the client's; it needs the
        // socket still open.
        if (mode == CloseMode::Graceful && m_socket.isValid())
            (void)SSL_shutdown(m_ssl);
        ERR_clear_error();
        // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves it open
        // for the steps below.
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (mode == CloseMode::Rst && m_socket.isValid()) {
        // Linger on with zero seconds makes closing the socket discard unsent data and send a
        // reset instead of a normal end.
        const linger hard{1, 0};
        (void)setsockopt(m_socket.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    m_socket.reset();
    m_aheadBegin = m_aheadEnd = 0;
}
