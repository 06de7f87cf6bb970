#pragma once

// A stream socket whose reads, writes and peeks go through a TLS session when
// the TLS flag is set, with the bounded client handshake and the shutdown.
//
//   stream.setTls(true);
//   if (stream.connect(address, port) != 0 || stream.startTls(acceptByPin) != 0)
//       return -1;

#include <core/net/csockstream.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include <sys/types.h>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

class CSecureStream : public CsockStream
{
public:
    // A stalled or silent server must not hold a connect for ever.
    static constexpr int DefaultHandshakeTimeoutMs = 10000;

    // Decides on a server certificate that the library's own verification did
    // not accept; true accepts. The certificate is only borrowed for the call.
    using AcceptCertificate = std::function<bool(x509_st *peer)>;

    CSecureStream() = default;
    // Frees the TLS session without a word to the peer; see tlsShutdown().
    ~CSecureStream();

    CSecureStream(const CSecureStream &) = delete;
    CSecureStream &operator=(const CSecureStream &) = delete;

    bool isTls() const { return m_tls; }
    // Set before connecting; a successful startTls() sets it as well.
    void setTls(bool tls) { m_tls = tls; }
    bool hasTlsSession() const;

    // TLS off: receive(). TLS on: the count; -1 when the TLS connection is
    // closed or broken, or no data came within 2 s (errno EAGAIN).
    [[nodiscard]] ssize_t read(void *buffer, size_t size);

    // TLS off: sendAll() with the flags. TLS on: the whole length or -1; the
    // flags are ignored.
    [[nodiscard]] ssize_t write(const void *buffer, size_t length, int flags = 0);

    // TLS off: Csock::peek(). TLS on: the count; -2 at once when no record
    // is complete yet (the caller retries later); -1 on failure.
    [[nodiscard]] ssize_t peek(void *buffer, size_t size);

    // True at once when the session holds decrypted bytes, which the socket
    // no longer shows; else Csock::waitReadable().
    bool isReadable(int timeoutMs) const;

    // Client handshake on the connected socket, bounded by the time-out; the
    // blocking mode of the descriptor is kept. The server must present a
    // certificate; when the library cannot verify it, acceptCertificate
    // decides. 0, or -1 with errno set (ETIMEDOUT, EACCES for a refused
    // certificate, EPROTO) and no session left.
    [[nodiscard]] int startTls(const AcceptCertificate &acceptCertificate,
                               int timeoutMs = DefaultHandshakeTimeoutMs);

    // Close notify, waiting briefly for the peer's, then frees the session
    // and context; the socket stays open for the caller to close.
    void tlsShutdown();

private:
    void freeTls();
    // Remembers the errors after which OpenSSL forbids SSL_shutdown().
    void noteError(int sslError);
    template <class Call>
    ssize_t runTlsCall(const Call &call, bool wantReadMeansNoData);

    // OpenSSL sessions are not safe for concurrent calls, and the receive
    // thread peeks while writers send: held for one call, never for a wait.
    mutable std::mutex m_tlsLock;
    ssl_st *m_session = nullptr;
    ssl_ctx_st *m_context = nullptr;
    // Read by the receive thread while another thread writes.
    std::atomic<bool> m_tls{false};
    bool m_sessionBroken = false;
};
