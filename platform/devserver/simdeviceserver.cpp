/*
 * Opens the listening sockets, accepts clients on one thread and hands each socket to a
 * SimConnection with a thread of its own. start() prepares TLS first, then the sockets, the wake
 * eventfd and last the accept thread, which copies those descriptors once. stop() joins the accept
 * thread before it closes them, then stops and joins the connections. The accept thread,
 * connection threads in wakeOthers() and callers of post() share the connection list, so it is
 * touched only under m_connectionsMutex.
 */
#include "simdeviceserver.h"

#include "simlogcategory.h"

#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varaowneroustedcodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/deadline.h>

#include <QHostAddress>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often the accept thread looks at its stop flag and reaps connections.
constexpr int AcceptPollMs = 200;
constexpr int ListenBacklog = 64;
// Attempts to find a port number that is free on both 127.0.0.1 and ::1.
constexpr int PairAttempts = 20;

// Has to run right after the failed call, before anything else changes errno. listenOn() therefore
// builds the text while its UniqueFd still holds the socket, as closing it on return may set errno
// again.
QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

QHostAddress peerAddress(const sockaddr_storage &address)
{
    QHostAddress peer;
    peer.setAddress(reinterpret_cast<const sockaddr *>(&address));
    return peer;
}

} // namespace

SimDeviceServer::SimDeviceServer() = default;

SimDeviceServer::~SimDeviceServer()
{
    stop();
}

bool SimDeviceServer::listenOn(uint16_t port, bool ipv6, UniqueFd &out, uint16_t &chosen, QString &error)
{
    UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        error = errnoText("socket");
        return false;
    }
    // Lets a restarted server bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    const int on = 1;
    (void)setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (ipv6) {
        (void)setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(m_config.ipv4Address);
        address.sin_port = htons(port);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (bound != 0) {
        error = errnoText(ipv6 ? "bind to ::1" : "bind to 127.0.0.1");
        return false;
    }
    if (::listen(socket.get(), ListenBacklog) != 0) {
        error = errnoText("listen");
        return false;
    }
    // With port 0 the kernel picks the number, so it is read back from the socket. The outputs are
    // set only after the last step that can fail; on an earlier return the local UniqueFd closes
    // the socket.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        error = errnoText("getsockname");
        return false;
    }
    chosen = ipv6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
    out = std::move(socket);
    return true;
}

bool SimDeviceServer::listenPair(uint16_t port, UniqueFd &v4, UniqueFd &v6, uint16_t &chosen, QString &error)
{
    for (int attempt = 0; attempt < PairAttempts; ++attempt) {
        if (!listenOn(port, false, v4, chosen, error))
            return false;
        if (!m_config.ipv6)
            return true;
        // The second bind asks for the number the first one got: if port 0 gave 40123 on IPv4, ::1
        // is tried with 40123 as well.
        uint16_t same = 0;
        if (listenOn(chosen, true, v6, same, error))
            return true;
        // The IPv4 socket is given back before the next round asks for port 0 again. After the
        // last round, error still holds the text of the latest failure.
        v4.reset();
        if (port != 0)
            return false; // a fixed port that ::1 does not give
    }
    return false;
}

bool SimDeviceServer::start(const SimServerConfig &config, QString *error)
{
    QString reason;
    // Closes the listeners opened so far, so that a start which fails at the TLS port does not
    // leave the plain port open.
    const auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        qCWarning(lcDevServer, "cannot start: %s", qUtf8Printable(text));
        m_plainV4.reset();
        m_plainV6.reset();
        m_tlsV4.reset();
        m_tlsV6.reset();
        m_plainPort = m_tlsPort = 0;
        return false;
    };
    if (m_running)
        return fail(QStringLiteral("already running"));
    m_config = config;
    // The TLS layer writes with plain write(): a client that is gone would
    // otherwise end the whole process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // A certificate counts only together with its key, unless selfSigned is set. If certFile is
    // given along with selfSigned, the files win: a certificate is generated only when certFile is
    // empty.
    const bool wantTls = config.selfSigned || (!config.certFile.isEmpty() && !config.keyFile.isEmpty());
    if (wantTls) {
        const bool ok = config.certFile.isEmpty() ? m_tls.generateSelfSigned(reason)
                                                  : m_tls.loadFiles(config.certFile, config.keyFile, reason);
        if (!ok)
            return fail(reason);
    }
    if (config.listenPlain && !listenPair(config.plainPort, m_plainV4, m_plainV6, m_plainPort, reason))
        return fail(reason);
    if (wantTls && !listenPair(config.tlsPort, m_tlsV4, m_tlsV6, m_tlsPort, reason))
        return fail(reason);
    if (!config.listenPlain && !wantTls)
        return fail(QStringLiteral("neither a plain nor a TLS port to listen on"));

    // Must exist before the thread starts, because acceptLoop() puts the descriptor into its poll
    // set once. m_stopping is cleared before that too: an earlier stop() leaves it true, and the
    // new loop would end at once.
    m_acceptWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_acceptWake.isValid())
        return fail(errnoText("eventfd"));
    m_stopping = false;
    if (!m_acceptThread.start(&SimDeviceServer::acceptMain, this))
        return fail(QStringLiteral("cannot start the accept thread"));
    m_running = true;
    return true;
}

void SimDeviceServer::stop()
{
    if (!m_running)
        return;
    // The flag is set before the write, so the woken loop sees it at once instead of after up to
    // AcceptPollMs. The resets wait for the join: the thread polls raw descriptor numbers, which
    // could be reused once closed.
    m_stopping = true;
    const uint64_t one = 1;
    (void)!::write(m_acceptWake.get(), &one, sizeof one);
    (void)m_acceptThread.join();
    m_plainV4.reset();
    m_plainV6.reset();
    m_tlsV4.reset();
    m_tlsV6.reset();
    m_acceptWake.reset();

    // The list is moved out under the lock but joined without it. A connection thread waiting for
    // this mutex in wakeOthers() could otherwise never finish, and join() would hang. The accept
    // thread is already gone, so nothing is added meanwhile.
    std::vector<std::unique_ptr<SimConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    // All asked first, then joined: they end in parallel.
    for (const auto &connection : connections)
        connection->requestStop();
    for (const auto &connection : connections)
        connection->join();
    connections.clear();
    m_plainPort = m_tlsPort = 0;
    m_running = false;
}

bool SimDeviceServer::waitForConnections(int count, int timeoutMs) const
{
    // A negative timeout counts as 0. The count is looked at before the deadline, so even a
    // timeout of 0 gives one check.
    const Deadline deadline(uint64_t(std::max(timeoutMs, 0)));
    for (;;) {
        if (m_state.connectionIds().size() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int SimDeviceServer::acceptMain(void *server)
{
    static_cast<SimDeviceServer *>(server)->acceptLoop();
    return 0;
}

void SimDeviceServer::acceptLoop()
{
    struct Listener
    {
        int fd;
        bool tls;
    };
    // pfds[i] belongs to listeners[i], and the eventfd sits one past the last listener. The accept
    // scan never reaches it; it only ends poll() so that the loop condition is tested again.
    std::vector<Listener> listeners;
    for (const auto &[socket, tls] : {std::pair{&m_plainV4, false}, std::pair{&m_plainV6, false},
                                      std::pair{&m_tlsV4, true}, std::pair{&m_tlsV6, true}}) {
        if (socket->isValid())
            listeners.push_back({socket->get(), tls});
    }
    std::vector<pollfd> pfds;
    for (const Listener &listener : listeners)
        pfds.push_back({listener.fd, POLLIN, 0});
    pfds.push_back({m_acceptWake.get(), POLLIN, 0});

    while (!m_stopping.load()) {
        for (pollfd &pfd : pfds)
            pfd.revents = 0;
        const int n = ::poll(pfds.data(), nfds_t(pfds.size()), AcceptPollMs);
        if (n < 0 && errno != EINTR) {
            qCWarning(lcDevServer, "%s", qUtf8Printable(errnoText("poll on the listeners")));
            break;
        }
        // Takes one client per listener and round. Others still waiting keep the listener
        // readable, so the next poll() returns at once.
        for (size_t i = 0; n > 0 && i < listeners.size(); ++i) {
            if (pfds[i].revents & POLLIN)
                acceptOne(listeners[i].fd, listeners[i].tls);
        }
        reapFinished();
    }
}

void SimDeviceServer::acceptOne(int listener, bool tls)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd socket(::accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC));
    if (!socket.isValid()) {
        // Out of descriptors or memory: the listener stays readable, so
        // back off instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    const int on = 1;
    // Answers are small and awaited one by one.
    (void)setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // Held from the count check to the push_back, so a new thread that calls wakeOthers() waits
    // until its own connection is listed. The count includes finished connections not yet reaped.
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    if (m_connections.size() >= MaxConnections) {
        qCWarning(lcDevServer, "connection refused: %zu clients already", m_connections.size());
        return;
    }
    // Ids start at 1 and keep rising over stop() and start(), so they do not meet AllConnections
    // (-1). A connection that fails to start still uses up its id.
    const int id = m_nextId++;
    auto connection = std::make_unique<SimConnection>(
        id, std::move(socket), peerAddress(address), tls ? m_tls.context() : nullptr, m_config.connection, m_state,
        m_log, [this](int exceptId) { wakeOthers(exceptId); });
    if (!connection->start()) {
        qCWarning(lcDevServer, "connection %d: cannot start its thread", id);
        return;
    }
    m_connections.push_back(std::move(connection));
}

void SimDeviceServer::reapFinished()
{
    std::vector<std::unique_ptr<SimConnection>> finished;
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->isFinished()) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a finishing thread may still call wakeOthers.
    finished.clear();
}

// Passed to each SimConnection as its callback. Calling it with an outbox mutex held could
// deadlock against post(), which takes the two in the opposite order.
void SimDeviceServer::wakeOthers(int exceptId)
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    for (const auto &connection : m_connections) {
        if (connection->id() != exceptId)
            connection->wake();
    }
}

bool SimDeviceServer::post(int connectionId, const SimMessage &message)
{
    // A finished connection stays listed until the next reap. Skipping it here makes true mean
    // that at least one connection not yet finished was given the message.
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    bool posted = false;
    for (const auto &connection : m_connections) {
        if (!connection->isFinished() && (connectionId == AllConnections || connection->id() == connectionId)) {
            connection->post(message);
            posted = true;
        }
    }
    return posted;
}

bool SimDeviceServer::sendDeviceRemoved(int connectionId, uint8_t addr, uint8_t busno)
{
    // Only the message goes out; the device stays in the table unless the caller changes that too.
    SimMessage message;
    message.command = CmdDeviceRemoved;
    message.payload = VaraDeviceKeyCodec::encode({addr, busno});
    return post(connectionId, message);
}

bool SimDeviceServer::sendOwnerOusted(int connectionId, uint8_t addr, uint8_t busno)
{
    VaraOwnerOusted ousted;
    ousted.key = {addr, busno};
    SimMessage message;
    message.command = CmdOwnerOusted;
    message.payload = VaraOwnerOustedCodec::encode(ousted);
    return post(connectionId, message);
}

bool SimDeviceServer::sendOwnerOustedEx(int connectionId, const varaOusted &ousted)
{
    // Uses the same command as sendOwnerOusted(), but fills ousted instead of key and sets
    // longForm to say so.
    VaraOwnerOusted longForm;
    longForm.longForm = true;
    longForm.ousted = ousted;
    SimMessage message;
    message.command = CmdOwnerOusted;
    message.payload = VaraOwnerOustedCodec::encode(longForm);
    return post(connectionId, message);
}
