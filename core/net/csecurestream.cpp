#include "csecurestream.h"

#include <core/util/deadline.h>
#include <core/util/logcategories.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include <fcntl.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Restricts the TLS 1.2 suites; OpenSSL 3 keeps the TLS 1.3 list apart, so
// those stay allowed.
static const char CipherList[] = "DEFAULT:!AESGCM";
static constexpr int TlsRetryWaitMs = 2000;
static constexpr int ShutdownDrainPieceSize = 256;
static constexpr int ShutdownDrainWaitMs = 1;
// A peer that keeps sending must not hold the close for ever.
static constexpr int ShutdownDrainLimitMs = 1000;

static void initTlsLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // OpenSSL 3 seeds itself; polling here makes a missing entropy
        // source show at start rather than in the first handshake.
        if (RAND_poll() != 1)
            qCWarning(lcNet, "TLS random generator could not be seeded");
        // OpenSSL writes with plain write(): a peer that vanished must not
        // end the program with SIGPIPE.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGPIPE, &ignore, nullptr);
    });
}

static void logTlsErrors(const char *what)
{
    unsigned long error;
    bool any = false;
    char text[256];
    while ((error = ERR_get_error()) != 0) {
        ERR_error_string_n(error, text, sizeof text);
        qCDebug(lcNet, "%s: %s", what, text);
        any = true;
    }
    if (!any)
        qCDebug(lcNet, "%s", what);
}

// The errno for a TLS failure, for the caller's last error.
static int errnoForTlsError(int sslError, int systemErrno)
{
    switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
        return ECONNRESET;
    case SSL_ERROR_SYSCALL:
        // errno 0 is an end of stream without close notify.
        return systemErrno != 0 ? systemErrno : ECONNRESET;
    default:
        return EPROTO;
    }
}

namespace {

// Non-blocking for the scope, so that every TLS step returns to our bounded
// waits; the caller's mode comes back afterwards.
class NonBlockingScope
{
public:
    explicit NonBlockingScope(int fd)
        : m_fd(fd)
        , m_flags(::fcntl(fd, F_GETFL))
    {
        if (m_flags >= 0 && (m_flags & O_NONBLOCK) == 0)
            (void)::fcntl(m_fd, F_SETFL, m_flags | O_NONBLOCK);
    }
    ~NonBlockingScope()
    {
        if (m_flags >= 0 && (m_flags & O_NONBLOCK) == 0) {
            const int savedErrno = errno;
            (void)::fcntl(m_fd, F_SETFL, m_flags);
            errno = savedErrno;
        }
    }
    NonBlockingScope(const NonBlockingScope &) = delete;
    NonBlockingScope &operator=(const NonBlockingScope &) = delete;

    // Leaves the descriptor non-blocking.
    void keep() { m_flags = -1; }

private:
    // The stream's descriptor, only borrowed for the scope.
    int m_fd;
    int m_flags;
};

} // namespace

// Waits until the deadline to the millisecond: waitReadable() cuts a second
// or more to whole seconds, which would end a handshake early.
static bool waitUntil(const CSecureStream &stream, bool forWriting, const Deadline &deadline)
{
    while (!deadline.hasExpired()) {
        const int ms = int(std::min<int64_t>(deadline.remaining().count(), 999));
        if (forWriting ? stream.waitWritable(ms) : stream.waitReadable(ms))
            return true;
        if (!stream.isOpen())
            return false;
    }
    return false;
}

CSecureStream::~CSecureStream()
{
    freeTls();
}

bool CSecureStream::hasTlsSession() const
{
    const std::lock_guard<std::mutex> guard(m_tlsLock);
    return m_session != nullptr;
}

void CSecureStream::freeTls()
{
    const std::lock_guard<std::mutex> guard(m_tlsLock);
    SSL_free(m_session);
    SSL_CTX_free(m_context);
    m_session = nullptr;
    m_context = nullptr;
    m_sessionBroken = false;
}

void CSecureStream::noteError(int sslError)
{
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_SSL)
        m_sessionBroken = true;
}

int CSecureStream::startTls(const AcceptCertificate &acceptCertificate, int timeoutMs)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    initTlsLibrary();
    freeTls();

    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *session = nullptr;
    if (context && SSL_CTX_set_cipher_list(context, CipherList) == 1) {
        session = SSL_new(context);
        if (session && SSL_set_fd(session, fd()) != 1) {
            SSL_free(session);
            session = nullptr;
        }
    }
    if (!session) {
        logTlsErrors("TLS session could not be created");
        SSL_CTX_free(context);
        errno = EPROTO;
        return -1;
    }
    {
        const std::lock_guard<std::mutex> guard(m_tlsLock);
        m_context = context;
        m_session = session;
    }

    NonBlockingScope nonBlocking(fd());
    const Deadline deadline{uint64_t(std::max(timeoutMs, 0))};
    for (;;) {
        int rc;
        int sslError;
        {
            const std::lock_guard<std::mutex> guard(m_tlsLock);
            ERR_clear_error();
            errno = 0;
            rc = SSL_connect(session);
            sslError = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(session, rc);
        }
        if (rc == 1)
            break;
        bool ready = false;
        if (sslError == SSL_ERROR_WANT_READ) {
            ready = waitUntil(*this, false, deadline);
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            ready = waitUntil(*this, true, deadline);
        } else {
            const int error = errnoForTlsError(sslError, errno);
            logTlsErrors("TLS handshake failed");
            freeTls();
            errno = error;
            return -1;
        }
        if (!ready) {
            qCDebug(lcNet, "TLS handshake: no answer within %d ms", timeoutMs);
            freeTls();
            errno = ETIMEDOUT;
            return -1;
        }
    }

    X509 *peer = SSL_get1_peer_certificate(session);
    if (!peer) {
        qCDebug(lcNet, "TLS server presented no certificate");
        freeTls();
        errno = EACCES;
        return -1;
    }
    // No trust store is loaded, so this holds only for a chain the library
    // could check on its own; everything else is the caller's decision.
    bool accepted = SSL_get_verify_result(session) == X509_V_OK;
    if (!accepted)
        accepted = acceptCertificate && acceptCertificate(peer);
    X509_free(peer);
    if (!accepted) {
        qCDebug(lcNet, "TLS server certificate refused");
        freeTls();
        errno = EACCES;
        return -1;
    }
    // TLS reads, writes and peeks wait with bounded readiness waits; on a
    // blocking descriptor a call inside the library could block for ever.
    nonBlocking.keep();
    m_tls = true;
    return 0;
}

void CSecureStream::tlsShutdown()
{
    bool usable;
    {
        const std::lock_guard<std::mutex> guard(m_tlsLock);
        usable = m_session && !m_sessionBroken && isOpen();
    }
    if (usable) {
        NonBlockingScope nonBlocking(fd());
        // True once both close notifications are through; usable turns false
        // after an error that forbids a further SSL_shutdown().
        const auto closeNotify = [this, &usable] {
            const std::lock_guard<std::mutex> guard(m_tlsLock);
            ERR_clear_error();
            const int rc = SSL_shutdown(m_session);
            if (rc < 0)
                noteError(SSL_get_error(m_session, rc));
            usable = !m_sessionBroken;
            return rc == 1;
        };
        bool done = closeNotify();
        if (!done && usable)
            done = closeNotify();
        if (!done && usable) {
            char piece[ShutdownDrainPieceSize];
            const Deadline limit(ShutdownDrainLimitMs);
            bool draining = true;
            while (draining && !limit.hasExpired() && isReadable(ShutdownDrainWaitMs)) {
                const std::lock_guard<std::mutex> guard(m_tlsLock);
                ERR_clear_error();
                const int count = SSL_read(m_session, piece, sizeof piece);
                if (count <= 0) {
                    const int sslError = SSL_get_error(m_session, count);
                    noteError(sslError);
                    usable = !m_sessionBroken;
                    // A record can arrive in pieces; anything else ends it.
                    draining = sslError == SSL_ERROR_WANT_READ;
                }
            }
            if (usable)
                (void)closeNotify();
        }
    }
    ERR_clear_error();
    freeTls();
}

// One TLS call, repeated while the library asks to wait (each wait bounded);
// with wantReadMeansNoData a call that must read first gives -2 at once.
template <class Call>
ssize_t CSecureStream::runTlsCall(const Call &call, bool wantReadMeansNoData)
{
    for (;;) {
        int sslError;
        {
            const std::lock_guard<std::mutex> guard(m_tlsLock);
            if (!m_session) {
                errno = ENOTCONN;
                return -1;
            }
            ERR_clear_error();
            errno = 0;
            const int count = call(m_session);
            if (count > 0)
                return count;
            sslError = SSL_get_error(m_session, count);
            noteError(sslError);
        }
        if (sslError == SSL_ERROR_WANT_READ) {
            if (wantReadMeansNoData) {
                errno = EAGAIN;
                return -2;
            }
            if (waitReadable(TlsRetryWaitMs))
                continue;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            if (waitWritable(TlsRetryWaitMs))
                continue;
        } else {
            errno = errnoForTlsError(sslError, errno);
            return -1;
        }
        errno = EAGAIN;
        return -1;
    }
}

ssize_t CSecureStream::read(void *buffer, size_t size)
{
    if (!m_tls)
        return receive(buffer, size);
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    if (size == 0)
        return 0;
    const int chunk = int(std::min<size_t>(size, INT_MAX));
    return runTlsCall([buffer, chunk](SSL *session) { return SSL_read(session, buffer, chunk); }, false);
}

ssize_t CSecureStream::write(const void *buffer, size_t length, int flags)
{
    if (!m_tls)
        return sendAll(buffer, length, flags);
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    if (length == 0)
        return 0;
    if (length > size_t(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    // Without partial writes a success is always the whole length; a retry
    // after WANT_WRITE repeats the same buffer, as the library requires.
    return runTlsCall([buffer, length](SSL *session) { return SSL_write(session, buffer, int(length)); }, false);
}

ssize_t CSecureStream::peek(void *buffer, size_t size)
{
    if (!m_tls)
        return Csock::peek(buffer, size);
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    if (size == 0)
        return 0;
    const int chunk = int(std::min<size_t>(size, INT_MAX));
    return runTlsCall([buffer, chunk](SSL *session) { return SSL_peek(session, buffer, chunk); }, true);
}

bool CSecureStream::isReadable(int timeoutMs) const
{
    if (!isOpen())
        return false;
    if (m_tls) {
        const std::lock_guard<std::mutex> guard(m_tlsLock);
        if (m_session && SSL_pending(m_session) > 0)
            return true;
    }
    return waitReadable(timeoutMs);
}
