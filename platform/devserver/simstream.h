#pragma once

// One accepted connection of the simulated device server, plain or TLS:
// bounded reads and writes that give up when the server stops.
//
//   SimStream stream(std::move(socket), stopFlag);
//   if (stream.acceptTls(context, 5000) != SimStream::Io::Ok) return;
//   if (stream.readExact(header, 16, 5000) != SimStream::Io::Ok) return;

#include <core/util/busypoll.h>
#include <core/util/uniquefd.h>

#include <atomic>
#include <cstddef>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class SimStream
{
public:
    enum class Io { Ok, Closed, TimedOut, Failed, Stopped };
    enum class Wait { Readable, Woken, TimedOut, Failed };

    // Waits are cut into slices of this length to look at the stop flag.
    static constexpr int StopPollMs = 50;
    // A short read asks for this much, so that a request's header and its
    // payload (a 64 KiB bulk URB too) come in one system call.
    static constexpr size_t ReadAheadSize = 128 * 1024;

    // Makes the socket non-blocking; stop is read on every wait slice.
    SimStream(UniqueFd socket, const std::atomic<bool> &stop);
    ~SimStream();

    SimStream(const SimStream &) = delete;
    SimStream &operator=(const SimStream &) = delete;

    bool isOpen() const { return m_socket.isValid(); }
    bool isTls() const { return m_ssl != nullptr; }

    // Runs the server side of the TLS handshake within timeoutMs.
    [[nodiscard]] Io acceptTls(SSL_CTX *context, int timeoutMs);

    // Waits until a message can be read (TLS bytes already decrypted count)
    // or wakeFd becomes readable.
    [[nodiscard]] Wait waitReadable(int timeoutMs, int wakeFd);

    // True when data is there now (for gathering answers into one write).
    bool hasInput();

    // Exactly size bytes within timeoutMs (those read ahead first); anything
    // less is a failure.
    [[nodiscard]] Io readExact(void *buffer, size_t size, int timeoutMs);
    [[nodiscard]] Io writeAll(const void *buffer, size_t size, int timeoutMs);

    // Reads and drops whatever bytes the socket holds (and those read
    // ahead), below any TLS; false
    // once the peer has closed or the socket failed.
    [[nodiscard]] bool discardRawInput();

    // Graceful: a TLS close notification (not waited for), then a FIN.
    // Fin and Rst end the connection as a crashed server would: no
    // notification, and a FIN or a reset.
    enum class CloseMode { Graceful, Fin, Rst };
    void close(CloseMode mode = CloseMode::Graceful);

private:
    // Waits for the socket's readiness (POLLIN or POLLOUT) within the deadline.
    [[nodiscard]] Io waitSocket(short events, int remainingMs);

    UniqueFd m_socket;
    BusyPoll m_readWait = BusyPoll::forRoad();
    SSL *m_ssl = nullptr;
    const std::atomic<bool> &m_stop;
    // Bytes read ahead of the caller: [m_aheadBegin, m_aheadEnd) of m_ahead.
    std::vector<char> m_ahead;
    size_t m_aheadBegin = 0;
    size_t m_aheadEnd = 0;
};
