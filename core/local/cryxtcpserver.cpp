#include "cryxtcpserver.h"

#include "connectionpool.h"
#include "cryxservicesocket.h"

#include <core/util/logcategories.h>
#include <core/util/uniquefd.h>

#include <memory>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Often enough that a newcomer waits hardly longer than the second after
// which an idle connection may be closed for it.
constexpr int WaitingRetryMs = 250;

// Bytes the kernel holds for the connection that Qt has not read yet: a
// readyRead still to come.
int unreadBytes(const QAbstractSocket &socket)
{
    int unread = 0;
    if (socket.socketDescriptor() < 0 || ::ioctl(int(socket.socketDescriptor()), FIONREAD, &unread) != 0)
        return 0;
    return unread;
}

} // namespace

CRyxTcpServer::CRyxTcpServer(QObject *parent)
    : QTcpServer(parent)
{
    setListenBacklogSize(ListenBacklog);
    m_maxPending = maxPendingConnections();
    m_clock.start();
    m_waitingRetry.setInterval(WaitingRetryMs);
    connect(&m_waitingRetry, &QTimer::timeout, this, &CRyxTcpServer::admitWaiting);
}

CRyxTcpServer::~CRyxTcpServer()
{
    m_places.clear();
    // The sockets are children and go with the server; their aborted
    // connections' disconnected() must not reach slotSocketClosed of a server
    // half destroyed.
    const QList<CRyxServiceSocket *> clients = std::exchange(m_clients, {});
    for (CRyxServiceSocket *socket : clients)
        socket->disconnect(this);
}

const QList<CRyxServiceSocket *> &CRyxTcpServer::clientSockets() const
{
    return m_clients;
}

int CRyxTcpServer::waitingClients() const
{
    return int(m_waiting.size());
}

void CRyxTcpServer::setFirstFrameTimeout(int milliseconds)
{
    m_firstFrameTimeoutMs = milliseconds;
}

void CRyxTcpServer::setPeerUserLookup(PeerUserLookup lookup)
{
    m_peerUser = std::move(lookup);
}

bool CRyxTcpServer::peerHasGone(const QAbstractSocket &socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState || socket.socketDescriptor() < 0)
        return true;
    // POLLRDHUP: the peer's FIN has come, even with data still before it.
    pollfd connection{int(socket.socketDescriptor()), POLLRDHUP, 0};
    if (::poll(&connection, 1, 0) <= 0)
        return false;
    return (connection.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void CRyxTcpServer::incomingConnection(qintptr socketDescriptor)
{
    const bool reoffered = socketDescriptor == m_reoffered;
    UniqueFd descriptor{int(socketDescriptor)};
    // No newcomer passes one that waits.
    if (!m_waiting.empty() && !reoffered) {
        wait(std::move(descriptor));
        return;
    }
    if (m_clients.size() >= MaxClients && !freePlace()) {
        if (reoffered)
            m_waiting.push_front(std::move(descriptor));
        else
            wait(std::move(descriptor));
        return;
    }
    admit(descriptor.release());
}

void CRyxTcpServer::admit(qintptr socketDescriptor)
{
    // Ours until a socket adopts it: nobody else would close it.
    UniqueFd accepted{int(socketDescriptor)};
    auto owned = std::make_unique<CRyxServiceSocket>(this);
    if (!owned->setSocketDescriptor(accepted.get(), QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcLocal) << "accepted connection unusable:" << owned->errorString();
        return;
    }
    (void)accepted.release();
    // A child from now on: the server deletes it.
    CRyxServiceSocket *socket = owned.release();
    m_clients.append(socket);
    PlaceState &state = m_places[socket];
    state.lastReceivedMs = m_clock.elapsed();
    if (m_firstFrameTimeoutMs > 0) {
        // Counted from the accept and never restarted: a client cannot hold
        // its place by trickling bytes of a frame that never ends.
        state.firstFrameTimer = new QTimer(socket);
        state.firstFrameTimer->setSingleShot(true);
        connect(state.firstFrameTimer, &QTimer::timeout, this, [this, socket] { closeWithoutFrame(socket); });
        state.firstFrameTimer->start(m_firstFrameTimeoutMs);
    }
    connect(socket, &QAbstractSocket::disconnected, this, &CRyxTcpServer::slotSocketClosed);
    // First, so that the time of the data is set before the server reads it.
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        const auto found = m_places.find(socket);
        if (found != m_places.end())
            found->lastReceivedMs = m_clock.elapsed();
    });
    connect(socket, &QIODevice::readyRead, this, &CRyxTcpServer::slotReadReady);
}

void CRyxTcpServer::wait(UniqueFd socket)
{
    if (int(m_waiting.size()) >= MaxWaiting) {
        qCWarning(lcLocal) << "too many clients:" << m_waiting.size() << "wait already, connection refused";
        return;
    }
    m_waiting.push_back(std::move(socket));
    // The rest wait in the kernel's listen queue, unaccepted. Pausing alone
    // would let the accept loop under way drain that queue first; with no
    // room for pending connections it stops before the next accept.
    setMaxPendingConnections(0);
    pauseAccepting();
    if (!m_waitingRetry.isActive())
        m_waitingRetry.start();
}

void CRyxTcpServer::admitWaiting()
{
    if (m_admitting)
        return;
    m_admitting = true;
    while (!m_waiting.empty() && (m_clients.size() < MaxClients || freePlace())) {
        const int descriptor = m_waiting.front().release();
        m_waiting.pop_front();
        // Through the virtual: the derived server checks it as any newcomer.
        m_reoffered = descriptor;
        incomingConnection(descriptor);
        m_reoffered = -1;
    }
    m_admitting = false;
    if (m_waiting.empty()) {
        m_waitingRetry.stop();
        setMaxPendingConnections(m_maxPending);
        // A server that no longer listens has nothing to resume.
        if (isListening())
            resumeAccepting();
    }
}

bool CRyxTcpServer::freePlace()
{
    const int64_t now = m_clock.elapsed();
    QList<ConnectionPool::Place> places;
    places.reserve(m_clients.size());
    for (CRyxServiceSocket *socket : std::as_const(m_clients)) {
        PlaceState &state = m_places[socket];
        ConnectionPool::Place place;
        place.silentMs = now - state.lastReceivedMs;
        place.peerClosed = peerHasGone(*socket);
        place.idle = !hasRequestInProgress(socket) && unreadBytes(*socket) == 0;
        // Asked once per connection, and only once the places run out.
        place.owner = ownerOf(socket, state);
        places.append(place);
    }
    const int chosen = ConnectionPool::chooseToClose(places);
    if (chosen < 0)
        return false;
    CRyxServiceSocket *socket = m_clients.at(chosen);
    if (!places.at(chosen).peerClosed)
        qCWarning(lcLocal).nospace() << "all " << MaxClients << " places taken: local client " << socket->peerPort()
                                     << " (uid " << places.at(chosen).owner << "), silent for "
                                     << places.at(chosen).silentMs << " ms, closed for a newcomer";
    socket->abort();
    // abort() reports disconnected() only for a connection still connected.
    if (m_clients.contains(socket))
        removeClient(socket);
    return true;
}

int64_t CRyxTcpServer::ownerOf(CRyxServiceSocket *socket, PlaceState &state) const
{
    if (!state.owner) {
        const std::optional<uint32_t> uid = m_peerUser ? m_peerUser(*socket) : std::nullopt;
        state.owner = uid ? int64_t(*uid) : -1;
    }
    return *state.owner;
}

void CRyxTcpServer::frameTaken(CRyxServiceSocket *socket)
{
    const auto found = m_places.find(socket);
    if (found == m_places.end() || found->framed)
        return;
    found->framed = true;
    // A child of the socket; stopped now, gone with the next event loop turn.
    QTimer *timer = std::exchange(found->firstFrameTimer, nullptr);
    timer->stop();
    timer->deleteLater();
}

void CRyxTcpServer::closeWithoutFrame(CRyxServiceSocket *socket)
{
    const auto found = m_places.find(socket);
    if (found == m_places.end() || found->framed)
        return;
    qCWarning(lcLocal) << "local client" << socket->peerPort() << "sent no whole frame in" << m_firstFrameTimeoutMs
                       << "ms: connection closed";
    socket->abort();
    if (m_clients.contains(socket))
        removeClient(socket);
}

bool CRyxTcpServer::hasRequestInProgress(const CRyxServiceSocket *socket) const
{
    Q_UNUSED(socket);
    return false;
}

void CRyxTcpServer::slotReadReady()
{
}

void CRyxTcpServer::slotSocketClosed()
{
    auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
    if (!socket || !m_clients.contains(socket))
        return;
    removeClient(socket);
}

void CRyxTcpServer::removeClient(CRyxServiceSocket *socket)
{
    m_clients.removeOne(socket);
    m_places.remove(socket);
    connect(socket, &QObject::destroyed, this, &CRyxTcpServer::slotSocketDestroyed);
    socket->deleteLater();
    // A place came free: the first newcomer that waits takes it.
    if (!m_waiting.empty())
        QMetaObject::invokeMethod(this, &CRyxTcpServer::admitWaiting, Qt::QueuedConnection);
}

void CRyxTcpServer::slotSocketDestroyed(QObject *socket)
{
    Q_UNUSED(socket);
}
