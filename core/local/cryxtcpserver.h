#pragma once

// Server base of the service's three local channels: keeps the accepted
// connections in accept order and hands their data to one virtual slot.
//   class CRyxNotificationServer : public CRyxTcpServer {
//       void slotReadReady() override { auto *socket = qobject_cast<CRyxServiceSocket *>(sender()); ... }
//   };
//
// Accepted sockets are children of the server and never queued as pending
// connections; a socket whose peer disconnects leaves the list and is
// deleted later, the rest are deleted with the server.
//
// The places are few, so that no user exhausts the service's descriptors,
// and no user may keep them either: when all are taken, an idle connection
// gives its place to the newcomer (ConnectionPool has the choice). When none
// is idle the newcomer waits, accepted and unread, and accepting pauses, so
// that later ones wait in the kernel's listen queue (ListenBacklog); every
// newcomer is taken in arrival order once a place comes free. With a first-frame time-out, a
// connection that has not shown a whole frame in that time is closed.

#include <core/util/uniquefd.h>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

class CRyxServiceSocket;
class QAbstractSocket;

class CRyxTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    // Local clients at once; more would let one user exhaust the service's
    // descriptors.
    static constexpr int MaxClients = 64;
    // Connections the kernel holds, handshake done and data kept, while
    // accepting pauses: a burst of hundreds waits there instead of being
    // turned away half connected, which would delay its data for seconds.
    static constexpr int ListenBacklog = 1024;
    // Accepted newcomers held while every place is busy; accepting pauses
    // at the first, so more are rare.
    static constexpr int MaxWaiting = 64;
    // As on the host-to-host port: above any client's reply time-out, and
    // far above what a client that sends at once needs.
    static constexpr int FirstFrameTimeoutMs = 15000;

    // The uid behind a connection; nothing when it cannot be told.
    using PeerUserLookup = std::function<std::optional<uint32_t>(const QAbstractSocket &socket)>;

    explicit CRyxTcpServer(QObject *parent = nullptr);
    ~CRyxTcpServer() override;

    // The connected clients, in accept order.
    const QList<CRyxServiceSocket *> &clientSockets() const;
    // Newcomers waiting for a place.
    int waitingClients() const;

    // Milliseconds a connection may go from its accept without a whole frame
    // (frameTaken); 0, the default, for no limit.
    void setFirstFrameTimeout(int milliseconds);
    // Without it every connection counts as one user's when a place is freed.
    void setPeerUserLookup(PeerUserLookup lookup);

    // The peer has closed (or shut its sending side) or reset the
    // connection, whatever of its bytes are still unread here.
    static bool peerHasGone(const QAbstractSocket &socket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

    // The derived server took a whole frame of the connection (on the
    // notification channel: its greeting).
    void frameTaken(CRyxServiceSocket *socket);
    // A request of the connection is queued or being carried out: its place
    // is never given up. None here.
    virtual bool hasRequestInProgress(const CRyxServiceSocket *socket) const;

protected Q_SLOTS:
    // Called for every readyRead() of a client socket, the sender. Does nothing here.
    virtual void slotReadReady();
    void slotSocketClosed();
    void slotSocketDestroyed(QObject *socket);

private:
    struct PlaceState
    {
        // On m_clock.
        int64_t lastReceivedMs = 0;
        bool framed = false;
        // Looked up when a place is to be freed; -1 when unknown.
        std::optional<int64_t> owner;
        QTimer *firstFrameTimer = nullptr;
    };

    void admit(qintptr socketDescriptor);
    void wait(UniqueFd socket);
    // Takes waiting newcomers while places are free or can be freed.
    void admitWaiting();
    // Closes the connection ConnectionPool chooses; false when none may go.
    bool freePlace();
    void removeClient(CRyxServiceSocket *socket);
    void closeWithoutFrame(CRyxServiceSocket *socket);
    int64_t ownerOf(CRyxServiceSocket *socket, PlaceState &state) const;

    QList<CRyxServiceSocket *> m_clients;
    QHash<const CRyxServiceSocket *, PlaceState> m_places;
    std::deque<UniqueFd> m_waiting;
    // While newcomers wait: an idle connection may turn up at any time.
    QTimer m_waitingRetry;
    qintptr m_reoffered = -1;
    // QTcpServer's own, restored when accepting resumes.
    int m_maxPending = 0;
    bool m_admitting = false;
    int m_firstFrameTimeoutMs = 0;
    PeerUserLookup m_peerUser;
    QElapsedTimer m_clock;
};
