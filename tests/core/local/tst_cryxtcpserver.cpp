#include <core/local/cryxtcpserver.h>

#include <core/local/cryxservicesocket.h>

#include <QPointer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A server of the service in miniature: reads what each client sends.
class EchoServer : public CRyxTcpServer
{
public:
    struct Read
    {
        CRyxServiceSocket *socket;
        QByteArray bytes;
    };
    QList<Read> reads;

protected:
    void slotReadReady() override
    {
        auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
        reads.append({socket, socket ? socket->readAll() : QByteArray()});
    }
};

std::unique_ptr<QTcpSocket> connectClient(quint16 port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!client->waitForConnected(5000))
        return nullptr;
    return client;
}

} // namespace

class Tst_cryxtcpserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void acceptedClientsAndTheirData();
    void closedPeerLeavesTheList();
    void destroyingTheServerDropsEveryClient();
    void clientsBeyondTheCapAreClosed();
};

void Tst_cryxtcpserver::acceptedClientsAndTheirData()
{
    EchoServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const auto first = connectClient(server.serverPort());
    QVERIFY(first);
    QTRY_COMPARE(server.clientSockets().size(), 1);
    const auto second = connectClient(server.serverPort());
    QVERIFY(second);
    QTRY_COMPARE(server.clientSockets().size(), 2);

    // In accept order, and never handed out as pending connections.
    QCOMPARE(server.clientSockets()[0]->peerPort(), first->localPort());
    QCOMPARE(server.clientSockets()[1]->peerPort(), second->localPort());
    QVERIFY(!server.hasPendingConnections());
    QCOMPARE(server.clientSockets()[0]->parent(), &server);

    second->write("Hello");
    QTRY_COMPARE(server.reads.size(), 1);
    QCOMPARE(server.reads[0].socket, server.clientSockets()[1]);
    QCOMPARE(server.reads[0].bytes, QByteArray("Hello"));
}

void Tst_cryxtcpserver::closedPeerLeavesTheList()
{
    EchoServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    auto first = connectClient(server.serverPort());
    const auto second = connectClient(server.serverPort());
    QVERIFY(first && second);
    QTRY_COMPARE(server.clientSockets().size(), 2);
    const QPointer<CRyxServiceSocket> gone = server.clientSockets()[0];
    const CRyxServiceSocket *kept = server.clientSockets()[1];

    first->disconnectFromHost();
    first.reset();
    QTRY_COMPARE(server.clientSockets().size(), 1);
    QCOMPARE(server.clientSockets()[0], kept);
    QTRY_VERIFY(gone.isNull());
}

void Tst_cryxtcpserver::destroyingTheServerDropsEveryClient()
{
    auto server = std::make_unique<EchoServer>();
    QVERIFY(server->listen(QHostAddress(QHostAddress::LocalHost), 0));
    const auto first = connectClient(server->serverPort());
    const auto second = connectClient(server->serverPort());
    QVERIFY(first && second);
    QTRY_COMPARE(server->clientSockets().size(), 2);

    server.reset();
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(second->state(), QAbstractSocket::UnconnectedState);
}

void Tst_cryxtcpserver::clientsBeyondTheCapAreClosed()
{
    EchoServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // Connected while the loop runs: the server accepts only then, and a
    // blocking connect per client would fill the listen backlog.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < CRyxTcpServer::MaxClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        QTRY_COMPARE(server.clientSockets().size(), i + 1);
    }

    const auto extra = connectClient(server.serverPort());
    QVERIFY(extra);
    QTRY_COMPARE(extra->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(server.clientSockets().size(), CRyxTcpServer::MaxClients);

    // A place that comes free is taken again.
    clients.front()->disconnectFromHost();
    clients.erase(clients.begin());
    QTRY_COMPARE(server.clientSockets().size(), CRyxTcpServer::MaxClients - 1);
    const auto next = connectClient(server.serverPort());
    QVERIFY(next);
    QTRY_COMPARE(server.clientSockets().size(), CRyxTcpServer::MaxClients);
    QCOMPARE(next->state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(Tst_cryxtcpserver)
#include "tst_cryxtcpserver.moc"
