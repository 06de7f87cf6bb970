#include <core/local/cryxtcpserver.h>

#include <core/local/cryxservicesocket.h>

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

// A server of the service in miniature: reads what each client sends; data
// that starts with "frame" is a whole frame, and a client in busyPorts has a
// request in progress.
class EchoServer : public CRyxTcpServer
{
public:
    struct Read
    {
        CRyxServiceSocket *socket;
        QByteArray bytes;
    };
    QList<Read> reads;
    QSet<quint16> busyPorts;

protected:
    void slotReadReady() override
    {
        auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
        reads.append({socket, socket ? socket->readAll() : QByteArray()});
        if (socket && reads.last().bytes.startsWith("frame"))
            frameTaken(socket);
    }

    bool hasRequestInProgress(const CRyxServiceSocket *socket) const override
    {
        return busyPorts.contains(socket->peerPort());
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
    void newcomerOnAFullServer_data();
    void newcomerOnAFullServer();
    void firstFrameTimeout_data();
    void firstFrameTimeout();
    void stopListeningWhileANewcomerWaits();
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

void Tst_cryxtcpserver::newcomerOnAFullServer_data()
{
    QTest::addColumn<int>("pauseMs");        // after the places are taken, before the newcomer
    QTest::addColumn<bool>("allBusy");       // every client has a request in progress
    QTest::addColumn<int>("usersFromIndex"); // clients from this index are another user's; -1 one user
    QTest::addColumn<bool>("waits");         // the newcomer waits before it gets a place
    QTest::addColumn<int>("closed");         // the client that gives its place; -1 one that leaves

    QTest::newRow("every place fresh: the newcomer waits for one to go quiet") << 0 << false << -1 << true << 0;
    QTest::newRow("one silent for over a second gives its place") << 1300 << false << -1 << false << 0;
    QTest::newRow("busy ones keep their places: the newcomer waits for one to leave")
        << 1300 << true << -1 << true << -1;
    // The oldest are one user's, the rest another's who holds more.
    QTest::newRow("the user with the most places gives one") << 1300 << false << 10 << false << 10;
}

// The place of a newcomer when all are taken: an idle connection silent for
// over a second gives its own, else the newcomer waits, accepted, until one
// does or one leaves.
void Tst_cryxtcpserver::newcomerOnAFullServer()
{
    QFETCH(int, pauseMs);
    QFETCH(bool, allBusy);
    QFETCH(int, usersFromIndex);
    QFETCH(bool, waits);
    QFETCH(int, closed);

    EchoServer server;
    QHash<quint16, uint32_t> users;
    server.setPeerUserLookup([&users](const QAbstractSocket &socket) -> std::optional<uint32_t> {
        return users.value(socket.peerPort(), 1000);
    });
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // Connected while the loop runs: the server accepts only then, and a
    // blocking connect per client would fill the listen backlog.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < CRyxTcpServer::MaxClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        QTRY_COMPARE(server.clientSockets().size(), i + 1);
        if (usersFromIndex >= 0 && i >= usersFromIndex)
            users.insert(clients.back()->localPort(), 2000);
        if (allBusy)
            server.busyPorts.insert(clients.back()->localPort());
    }
    if (pauseMs == 0) {
        // Fresh however long the connecting took.
        for (const auto &client : clients)
            client->write("x");
        QTRY_COMPARE(server.reads.size(), CRyxTcpServer::MaxClients);
    }
    QTest::qWait(pauseMs);

    const auto newcomer = connectClient(server.serverPort());
    QVERIFY(newcomer);
    const auto admitted = [&] {
        const QList<CRyxServiceSocket *> &sockets = server.clientSockets();
        return std::any_of(sockets.cbegin(), sockets.cend(), [&](const CRyxServiceSocket *socket) {
            return socket->peerPort() == newcomer->localPort();
        });
    };
    if (waits) {
        QTRY_COMPARE(server.waitingClients(), 1);
        QVERIFY(!admitted());
    }
    if (closed < 0) {
        QTest::qWait(1500);
        QVERIFY(!admitted());
        clients.front()->disconnectFromHost();
        closed = 0;
    }
    QTRY_VERIFY_WITH_TIMEOUT(admitted(), 5000);
    QCOMPARE(server.waitingClients(), 0);
    QCOMPARE(server.clientSockets().size(), CRyxTcpServer::MaxClients);
    QTRY_COMPARE(clients.at(size_t(closed))->state(), QAbstractSocket::UnconnectedState);
    for (size_t i = 0; i < clients.size(); ++i) {
        if (int(i) != closed)
            QVERIFY2(clients.at(i)->state() == QAbstractSocket::ConnectedState, qPrintable(QString::number(i)));
    }
    QCOMPARE(newcomer->state(), QAbstractSocket::ConnectedState);
}

void Tst_cryxtcpserver::firstFrameTimeout_data()
{
    QTest::addColumn<QByteArrayList>("writes"); // one every 100 ms
    QTest::addColumn<bool>("kept");

    QTest::newRow("sends nothing") << QByteArrayList{} << false;
    QTest::newRow("stops inside a frame") << QByteArrayList{"fra"} << false;
    QTest::newRow("trickles a frame that never ends")
        << QByteArrayList{"f", "r", "a", "m", "m", "m", "m", "m", "m", "m", "m", "m", "m", "m", "m"} << false;
    QTest::newRow("sends a whole frame") << QByteArrayList{"frame"} << true;
}

// A connection that shows no whole frame within the time-out is closed,
// however long it keeps sending; one that did is kept.
void Tst_cryxtcpserver::firstFrameTimeout()
{
    QFETCH(QByteArrayList, writes);
    QFETCH(bool, kept);
    constexpr int TimeoutMs = 600;

    EchoServer server;
    server.setFirstFrameTimeout(TimeoutMs);
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QElapsedTimer clock;
    clock.start();
    const auto client = connectClient(server.serverPort());
    QVERIFY(client);
    QTRY_COMPARE(server.clientSockets().size(), 1);
    for (const QByteArray &bytes : writes) {
        client->write(bytes);
        QTest::qWait(100);
    }
    if (kept) {
        QTest::qWait(2 * TimeoutMs);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(server.clientSockets().size(), 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(clock.elapsed() >= TimeoutMs);
    QTRY_COMPARE(server.clientSockets().size(), 0);
}

// The place that comes free still goes to the newcomer; accepting, paused
// for it, is not resumed on a server that no longer listens.
void Tst_cryxtcpserver::stopListeningWhileANewcomerWaits()
{
    EchoServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < CRyxTcpServer::MaxClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        QTRY_COMPARE(server.clientSockets().size(), i + 1);
        server.busyPorts.insert(clients.back()->localPort());
    }
    const auto newcomer = connectClient(server.serverPort());
    QVERIFY(newcomer);
    QTRY_COMPARE(server.waitingClients(), 1);

    server.close();
    clients.front()->disconnectFromHost();
    QTRY_COMPARE(server.waitingClients(), 0);
    QCOMPARE(server.clientSockets().size(), CRyxTcpServer::MaxClients);
    QVERIFY(!server.isListening());
}

QTEST_GUILESS_MAIN(Tst_cryxtcpserver)
#include "tst_cryxtcpserver.moc"
