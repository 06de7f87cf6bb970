/*
 * Exercises the socket classes against real loopback peers, from opening and binding through
 * connecting, waiting and sending to behaviour on a closed socket. Servers listen on port 0 and
 * the tests ask the kernel for the port it chose, so no fixed port has to be free. Much of the
 * checking concerns time: a wait must end near its limit, and an operation that cannot succeed
 * must fail without waiting. Tests that need an established connection share a helper pair whose
 * server end is a plain descriptor, which lets them act as the peer through system calls.
 */
#include <core/net/csecurestream.h>
#include <core/net/csock.h>
#include <core/net/csockstream.h>
#include <core/net/proxyinfo.h>

#include "netpeers.h"

#include <QElapsedTimer>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the port the kernel gave the socket, in host byte order, or 0 if the name cannot be
// read. The IPv6 structure is the larger of the two, so it has room for either family.
quint16 localPort(int fd)
{
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin6_port); // same offset as sin_port
}

const uint8_t Ipv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A listener on the loopback with a client connected to it; the server end
// is accepted on demand.
struct ConnectedPair
{
    Csock listener;
    CsockStream client;
    // Owned by the pair, with -1 for none. A test that closes it early must set it back to -1, or
    // the destructor would close the same number again, which may by then belong to another
    // descriptor.
    int server = -1;

    // Succeeds before accept() is called, since the kernel completes the handshake for a
    // connection waiting in the backlog. Call it once, ahead of accept().
    bool connect()
    {
        if (listener.listen(Csock::KindIPv4, 4, 0) < 0 || client.open(Csock::KindIPv4) != 0)
            return false;
        return client.connect(loopbackBe(), localPort(listener.fd()), 2000) == 0;
    }
    // Blocks until a connection is waiting, so it needs a connect() that succeeded.
    bool accept()
    {
        server = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        return server >= 0;
    }
    ~ConnectedPair()
    {
        if (server >= 0)
            ::close(server);
    }
};

// Names the call to make on a stream that was never opened, so that one test body can cover each
// of them as a data row.
enum class ClosedOperation {
    ConnectIPv4,
    ConnectIPv6,
    SendAll,
    Receive,
    Peek,
    WaitReadable,
    WaitWritable,
    SocksConnect,
    TlsHandshake,
    TlsRead,
    TlsWrite,
    TlsPeek,
    TlsIsReadable,
};

// Describes the server side that the connect test prepares before its client tries to reach it.
enum class ConnectTarget {
    Listener,
    Ipv6Listener,
    NotListening,
    FullBacklog,
};

} // namespace

Q_DECLARE_METATYPE(ClosedOperation)
Q_DECLARE_METATYPE(ConnectTarget)

class TestCsock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The default action, so that a send that raised SIGPIPE would end
        // this test.
        std::signal(SIGPIPE, SIG_DFL);
    }

    void openAndClose_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("typeIndex");
        QTest::addColumn<bool>("opens");

        QTest::newRow("IPv4 stream") << Csock::KindIPv4 << Csock::TypeStream << true;
        QTest::newRow("IPv6 stream") << Csock::KindIPv6 << Csock::TypeStream << true;
        QTest::newRow("IPv4 datagram") << Csock::KindIPv4 << Csock::TypeDatagram << true;
        QTest::newRow("kind 2 is no family") << 2 << Csock::TypeStream << false;
        QTest::newRow("kind 0") << Csock::KindNone << Csock::TypeStream << false;
        // The system refuses to create a socket of type 0, so the open fails there instead of
        // falling back to a stream.
        QTest::newRow("unknown type index gives type 0") << Csock::KindIPv4 << 7 << false;
    }

    void openAndClose()
    {
        QFETCH(int, kind);
        QFETCH(int, typeIndex);
        QFETCH(bool, opens);

        Csock socket;
        QCOMPARE(socket.fd(), -1);
        QCOMPARE(socket.kind(), Csock::KindNone);

        const int fd = socket.open(kind, typeIndex, 0);
        if (!opens) {
            QCOMPARE(fd, -1);
            QVERIFY(!socket.isOpen());
            QCOMPARE(socket.kind(), Csock::KindNone);
            return;
        }
        QVERIFY(fd >= 0);
        QCOMPARE(socket.fd(), fd);
        QCOMPARE(socket.kind(), kind);
        // Close-on-exec keeps a child process started later from inheriting the descriptor and
        // holding the connection or port open.
        QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // An unbound socket would report port 0, so this shows that open() binds even when asked
        // for port 0.
        QVERIFY(localPort(fd) != 0);

        // A second open is refused and must leave the first descriptor both recorded and usable;
        // replacing it would leak the old one.
        QCOMPARE(socket.open(kind, typeIndex, 0), -1);
        QCOMPARE(socket.fd(), fd);
        QVERIFY(::fcntl(fd, F_GETFD) != -1);

        QCOMPARE(socket.close(), 0);
        QVERIFY(!socket.isOpen());
        QCOMPARE(socket.kind(), Csock::KindNone);
        // Closing or shutting down an already closed socket counts as success, so callers may
        // clean up without checking the state first. The object can then be opened again.
        QCOMPARE(socket.close(), 0);
        QCOMPARE(socket.shutdown(2), 0);

        QVERIFY(socket.open(kind, typeIndex, 0) >= 0);
        QCOMPARE(socket.kind(), kind);
    }

    void bindToTakenPortClosesAgain()
    {
        Csock first;
        QVERIFY(first.listen(Csock::KindIPv4, 1, 0) >= 0);
        const quint16 taken = localPort(first.fd());

        Csock second;
        QCOMPARE(second.open(Csock::KindIPv4, Csock::TypeStream, taken), -1);
        // The descriptor is closed again after the failed bind, yet errno must still carry the
        // reason for the bind failure when the caller looks at it.
        QCOMPARE(errno, EADDRINUSE);
        QVERIFY(!second.isOpen());
        QCOMPARE(second.kind(), Csock::KindNone);
    }

    void closedSocketFailsAtOnce_data()
    {
        QTest::addColumn<ClosedOperation>("operation");

        QTest::newRow("connect IPv4") << ClosedOperation::ConnectIPv4;
        QTest::newRow("connect IPv6") << ClosedOperation::ConnectIPv6;
        QTest::newRow("sendAll") << ClosedOperation::SendAll;
        QTest::newRow("receive") << ClosedOperation::Receive;
        QTest::newRow("peek") << ClosedOperation::Peek;
        QTest::newRow("waitReadable") << ClosedOperation::WaitReadable;
        QTest::newRow("waitWritable") << ClosedOperation::WaitWritable;
        QTest::newRow("socksConnect") << ClosedOperation::SocksConnect;
        QTest::newRow("TLS handshake") << ClosedOperation::TlsHandshake;
        QTest::newRow("TLS read") << ClosedOperation::TlsRead;
        QTest::newRow("TLS write") << ClosedOperation::TlsWrite;
        QTest::newRow("TLS peek") << ClosedOperation::TlsPeek;
        QTest::newRow("TLS isReadable") << ClosedOperation::TlsIsReadable;
    }

    void closedSocketFailsAtOnce()
    {
        QFETCH(ClosedOperation, operation);

        CSecureStream stream;
        // TLS is switched on but no handshake has been made, so the TLS calls below have neither a
        // session nor a descriptor to work with.
        stream.setTls(true);
        PROXY_INFO proxy;
        proxy.type = PROXY_INFO::Socks5;
        char buffer[16] = "data";
        // Long enough to tell a wait from an immediate failure: even cut to one second, as
        // waitReadable() does, it would exceed the 500 ms limit below.
        const int longWaitMs = 1999;

        QElapsedTimer timer;
        timer.start();
        // Starts as 0 so that a branch which set nothing would fail. The calls that return bool
        // are mapped to 0 or -1, which lets one comparison serve them all.
        long long result = 0;
        switch (operation) {
        case ClosedOperation::ConnectIPv4:
            result = stream.connect(loopbackBe(), 9, longWaitMs);
            break;
        case ClosedOperation::ConnectIPv6:
            result = stream.connect(Ipv6Loopback, 9, 0, longWaitMs);
            break;
        case ClosedOperation::SendAll:
            result = stream.sendAll(buffer, sizeof buffer);
            break;
        case ClosedOperation::Receive:
            result = stream.receive(buffer, sizeof buffer);
            break;
        case ClosedOperation::Peek:
            // The qualified call reaches the plain socket version; the TlsPeek case below calls
            // the one of CSecureStream.
            result = stream.Csock::peek(buffer, sizeof buffer);
            break;
        case ClosedOperation::WaitReadable:
            result = stream.waitReadable(longWaitMs) ? 0 : -1;
            break;
        case ClosedOperation::WaitWritable:
            result = stream.waitWritable(longWaitMs) ? 0 : -1;
            break;
        case ClosedOperation::SocksConnect:
            result = stream.socksConnect(&proxy, loopbackBe(), 9, longWaitMs);
            break;
        case ClosedOperation::TlsHandshake:
            // The callback accepts any certificate, so a failure here cannot come from a rejected
            // one.
            result = stream.startTls([](x509_st *) { return true; }, longWaitMs);
            break;
        case ClosedOperation::TlsRead:
            result = stream.read(buffer, sizeof buffer);
            break;
        case ClosedOperation::TlsWrite:
            result = stream.write(buffer, sizeof buffer);
            break;
        case ClosedOperation::TlsPeek:
            result = stream.peek(buffer, sizeof buffer);
            break;
        case ClosedOperation::TlsIsReadable:
            result = stream.isReadable(longWaitMs) ? 0 : -1;
            break;
        }
        QCOMPARE(result, -1LL);
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!stream.isOpen());
    }

    void waitReadableTime_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("expectedMs");

        QTest::newRow("0 ms returns at once") << 0 << 0;
        QTest::newRow("999 ms waits to the millisecond") << 999 << 999;
        // Time beyond the full second is dropped, while 999 ms is kept as it is. The tests that
        // pass 1999 therefore wait about one second at most, not two.
        QTest::newRow("1999 ms is cut to one second") << 1999 << 1000;
        QTest::newRow("negative time fails at once") << -5 << 0;
    }

    void waitReadableTime()
    {
        QFETCH(int, timeoutMs);
        QFETCH(int, expectedMs);

        ConnectedPair pair;
        QVERIFY(pair.connect());
        QElapsedTimer timer;
        timer.start();
        // The peer has sent nothing, so only the time limit can end this wait.
        QVERIFY(!pair.client.waitReadable(timeoutMs));
        const qint64 elapsed = timer.elapsed();
        // Allows 5 ms below the target for rounding between clocks and 300 ms above it for a busy
        // machine: 999 ms passes from 994 up to 1298.
        QVERIFY2(elapsed >= expectedMs - 5 && elapsed < expectedMs + 300, qPrintable(QString::number(elapsed)));
        // The send buffer is empty, so the socket is writable at once and even 0 ms succeeds; a
        // negative time fails although the socket is ready.
        QCOMPARE(pair.client.waitWritable(timeoutMs), timeoutMs >= 0);
    }

    void receivePeekAndPeerClose()
    {
        ConnectedPair pair;
        QVERIFY(pair.connect());
        QVERIFY(pair.accept());
        QCOMPARE(::send(pair.server, "hello", 5, 0), ssize_t(5));

        QVERIFY(pair.client.waitReadable(1999));
        char buffer[16] = {};
        // Peeking leaves the bytes queued, which is why the receive after it gets the same five.
        QCOMPARE(pair.client.peek(buffer, sizeof buffer), ssize_t(5));
        QCOMPARE(pair.client.receive(buffer, sizeof buffer), ssize_t(5));
        QCOMPARE(QByteArray(buffer, 5), QByteArray("hello"));

        QCOMPARE(pair.client.sendAll("world", 5), ssize_t(5));
        QCOMPARE(::recv(pair.server, buffer, sizeof buffer, 0), ssize_t(5));
        QCOMPARE(QByteArray(buffer, 5), QByteArray("world"));

        ::close(pair.server);
        // Closed by hand above, so the destructor must not close it again.
        pair.server = -1;
        // The end of the stream counts as readable, and reads as 0.
        QVERIFY(pair.client.waitReadable(1999));
        QCOMPARE(pair.client.receive(buffer, sizeof buffer), ssize_t(0));
    }

    void connect_data()
    {
        QTest::addColumn<ConnectTarget>("target");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("expectedErrno");

        QTest::newRow("listener") << ConnectTarget::Listener << 2000 << 0;
        QTest::newRow("IPv6 listener") << ConnectTarget::Ipv6Listener << 2000 << 0;
        QTest::newRow("port not listening") << ConnectTarget::NotListening << 2000 << ECONNREFUSED;
        QTest::newRow("full backlog drops the SYN") << ConnectTarget::FullBacklog << 300 << ETIMEDOUT;
    }

    void connect()
    {
        QFETCH(ConnectTarget, target);
        QFETCH(int, timeoutMs);
        QFETCH(int, expectedErrno);

        const int kind = target == ConnectTarget::Ipv6Listener ? Csock::KindIPv6 : Csock::KindIPv4;
        Csock server;
        // An opened socket is bound but not listening, so the kernel answers a connect with a
        // refusal. Keeping it open also stops another process from taking the port and accepting.
        if (target == ConnectTarget::NotListening)
            QVERIFY(server.open(kind, Csock::TypeStream, 0) >= 0); // holds the port, refuses connects
        else
            QVERIFY(server.listen(kind, target == ConnectTarget::FullBacklog ? 1 : 4, 0) >= 0);
        const quint16 port = localPort(server.fd());

        // Connections nobody accepts fill the queue until the kernel drops
        // further SYNs.
        std::vector<CsockStream> fillers;
        // How many connections a backlog of 1 really admits is up to the kernel, so the loop finds
        // out by trying. The first connect that fails within its 200 ms marks the queue as full,
        // and 16 attempts bound the loop. The vector keeps the sockets open while the client under
        // test runs.
        if (target == ConnectTarget::FullBacklog) {
            bool full = false;
            while (!full && fillers.size() < 16) {
                fillers.emplace_back();
                QCOMPARE(fillers.back().open(Csock::KindIPv4), 0);
                full = fillers.back().connect(loopbackBe(), port, 200) != 0;
            }
            if (!full)
                QSKIP("the loopback accepted every connection; no SYN is dropped here");
        }

        CsockStream client;
        QCOMPARE(client.open(kind), 0);
        QVERIFY(::fcntl(client.fd(), F_GETFL) >= 0);
        // Taken before connecting, because a connect with a time limit may switch the descriptor
        // to non-blocking for a while; the last check compares against this.
        const int flagsBefore = ::fcntl(client.fd(), F_GETFL);
        QElapsedTimer timer;
        timer.start();
        const int result = kind == Csock::KindIPv6 ? client.connect(Ipv6Loopback, port, 0, timeoutMs)
                                                   : client.connect(loopbackBe(), port, timeoutMs);
        // Saved at once, since any later call, even reading the timer or a check, may overwrite
        // errno.
        const int error = errno;
        const qint64 elapsed = timer.elapsed();

        QCOMPARE(result, expectedErrno == 0 ? 0 : -1);
        if (expectedErrno != 0)
            QCOMPARE(error, expectedErrno);
        // Only the dropped SYN has to use up its time: with 300 ms the result must come between
        // 295 and 799 ms. A success or a refusal is answered by the loopback right away.
        if (expectedErrno == ETIMEDOUT)
            QVERIFY2(elapsed >= timeoutMs - 5 && elapsed < timeoutMs + 500, qPrintable(QString::number(elapsed)));
        else
            QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
        // The bounded connect keeps the caller's blocking mode.
        QCOMPARE(::fcntl(client.fd(), F_GETFL), flagsBefore);
    }

    void sendAll_data()
    {
        QTest::addColumn<bool>("peerReads");

        QTest::newRow("peer reads everything") << true;
        QTest::newRow("peer never reads") << false;
    }

    void sendAll()
    {
        QFETCH(bool, peerReads);

        ConnectedPair pair;
        QVERIFY(pair.connect());
        QVERIFY(pair.accept());
        // Without this a full buffer would block inside the system call; now the send returns and
        // sendAll() has to wait for writability itself.
        pair.client.setNonBlocking();

        // Far more than the socket buffers hold, so that sends would block.
        const QByteArray data(32 * 1024 * 1024, 'x');
        // Written by the reader thread, so it is atomic.
        std::atomic<qint64> received{0};
        std::thread reader;
        if (peerReads) {
            // Reads until the stream ends, which happens when the client shuts down its sending
            // side after sendAll(); without that shutdown the thread would never return and the
            // join would hang.
            reader = std::thread([&] {
                std::vector<char> buffer(65536);
                ssize_t count;
                while ((count = ::recv(pair.server, buffer.data(), buffer.size(), 0)) > 0)
                    received += count;
            });
        }

        QElapsedTimer timer;
        timer.start();
        const ssize_t sent = pair.client.sendAll(data.constData(), size_t(data.size()), 0);
        const qint64 elapsed = timer.elapsed();
        (void)pair.client.shutdown(1);
        // Joined before the checks: a failing QCOMPARE returns from the function, and destroying a
        // thread that is still joinable terminates the whole program.
        if (reader.joinable())
            reader.join();

        if (peerReads) {
            QCOMPARE(sent, ssize_t(data.size()));
            QCOMPARE(received.load(), qint64(data.size()));
        } else {
            // The socket buffers did take part of the data, but a send that could not finish
            // reports -1 and not the partial count.
            QCOMPARE(sent, ssize_t(-1));
            // One wait of 2 s for writability, then the send gives up.
            QVERIFY2(elapsed >= 1990 && elapsed < 4000, qPrintable(QString::number(elapsed)));
        }
    }

    void sendToResetPeerDoesNotRaiseSigpipe()
    {
        ConnectedPair pair;
        QVERIFY(pair.connect());
        QVERIFY(pair.accept());
        // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly
        // end of stream.
        const linger abort = {1, 0};
        QCOMPARE(::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        ::close(pair.server);
        pair.server = -1;
        // A pending reset counts as readable, so this wait ensures it has arrived before the first
        // send; otherwise that send could still succeed.
        QVERIFY(pair.client.waitReadable(1999));

        // The first send reports the reset; the ones after it meet a broken
        // pipe, which raises SIGPIPE unless the send suppresses it.
        ssize_t result = 0;
        for (int i = 0; i < 3; ++i)
            result = pair.client.sendAll("ping", 4);
        // Only the last of the three sends is judged, and errno is read right after for the same
        // call. With the default signal action, reaching this line already shows that no SIGPIPE
        // was raised.
        QCOMPARE(result, ssize_t(-1));
        QCOMPARE(errno, EPIPE);
    }
};

QTEST_GUILESS_MAIN(TestCsock)
#include "tst_csock.moc"
