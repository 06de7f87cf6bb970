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

#include <QList>
#include <QTcpServer>

class CRyxServiceSocket;

class CRyxTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    // Local clients at once; more would let one user exhaust the service's
    // descriptors. Connections beyond it are closed at once.
    static constexpr int MaxClients = 64;

    explicit CRyxTcpServer(QObject *parent = nullptr);
    ~CRyxTcpServer() override;

    // The connected clients, in accept order.
    const QList<CRyxServiceSocket *> &clientSockets() const;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

protected Q_SLOTS:
    // Called for every readyRead() of a client socket, the sender. Does nothing here.
    virtual void slotReadReady();
    void slotSocketClosed();
    void slotSocketDestroyed(QObject *socket);

private:
    QList<CRyxServiceSocket *> m_clients;
};
