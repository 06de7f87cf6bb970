#include "cryxtcpserver.h"

#include "cryxservicesocket.h"

#include <core/util/logcategories.h>

#include <utility>

#include <unistd.h>

CRyxTcpServer::CRyxTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

CRyxTcpServer::~CRyxTcpServer()
{
    const QList<CRyxServiceSocket *> clients = std::exchange(m_clients, {});
    for (CRyxServiceSocket *socket : clients) {
        // Deleting aborts the connection, whose disconnected() must not reach
        // slotSocketClosed of a server half destroyed.
        socket->disconnect(this);
        delete socket;
    }
}

const QList<CRyxServiceSocket *> &CRyxTcpServer::clientSockets() const
{
    return m_clients;
}

void CRyxTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (m_clients.size() >= MaxClients) {
        qCWarning(lcLocal) << "too many clients: connection refused";
        ::close(int(socketDescriptor));
        return;
    }
    auto *socket = new CRyxServiceSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcLocal) << "accepted connection unusable:" << socket->errorString();
        delete socket;
        // Not adopted by the socket: nobody else would close it.
        ::close(int(socketDescriptor));
        return;
    }
    m_clients.append(socket);
    connect(socket, &QAbstractSocket::disconnected, this, &CRyxTcpServer::slotSocketClosed);
    connect(socket, &QIODevice::readyRead, this, &CRyxTcpServer::slotReadReady);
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
