#include "cryxtcpserver.h"

#include "cryxservicesocket.h"

#include <core/util/logcategories.h>
#include <core/util/uniquefd.h>

#include <memory>
#include <utility>

CRyxTcpServer::CRyxTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

CRyxTcpServer::~CRyxTcpServer()
{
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

void CRyxTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Ours until a socket adopts it: nobody else would close it.
    UniqueFd accepted{int(socketDescriptor)};
    if (m_clients.size() >= MaxClients) {
        qCWarning(lcLocal) << "too many clients: connection refused";
        return;
    }
    auto socket = std::make_unique<CRyxServiceSocket>(this);
    if (!socket->setSocketDescriptor(accepted.get(), QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcLocal) << "accepted connection unusable:" << socket->errorString();
        return;
    }
    (void)accepted.release();
    // A child from now on: the server deletes it.
    m_clients.append(socket.release());
    CRyxServiceSocket *client = m_clients.last();
    connect(client, &QAbstractSocket::disconnected, this, &CRyxTcpServer::slotSocketClosed);
    connect(client, &QIODevice::readyRead, this, &CRyxTcpServer::slotReadReady);
}

void CRyxTcpServer::slotReadReady()
{
}

void CRyxTcpServer::slotSocketClosed()
{
    auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
    if (!socket)
        return;
    m_clients.removeOne(socket);
    connect(socket, &QObject::destroyed, this, &CRyxTcpServer::slotSocketDestroyed);
    socket->deleteLater();
}

void CRyxTcpServer::slotSocketDestroyed(QObject *socket)
{
    Q_UNUSED(socket);
}
