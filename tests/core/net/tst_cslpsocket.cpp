/*
 * Checks that the multicast options reach the kernel by reading the TTL and the outgoing interface
 * back from the descriptor, and that a missing descriptor or a TTL of 256 gives -1.
 */
#include <core/net/cslpsocket.h>

#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>

class TestCSlpSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void setMulticastOptions_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<int>("ttl");
        QTest::addColumn<int>("result");

        QTest::newRow("bound to the loopback") << true << 255 << 0;
        QTest::newRow("no descriptor") << false << 255 << -1;
        QTest::newRow("TTL above 255 refused") << true << 256 << -1;
    }

    void setMulticastOptions()
    {
        QFETCH(bool, bound);
        QFETCH(int, ttl);
        QFETCH(int, result);

        CSlpSocket socket;
        const QHostAddress local(QStringLiteral("127.0.0.1"));
        // Binding creates the descriptor; without it there is nothing to set options on. Port 0
        // lets the system choose a free one.
        if (bound)
            QVERIFY(socket.bind(local, 0));
        QCOMPARE(socket.setMulticastOptions(ttl), result);
        if (result != 0)
            return;
        const int fd = int(socket.socketDescriptor());
        int readTtl = 0;
        socklen_t length = sizeof readTtl;
        QCOMPARE(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &readTtl, &length), 0);
        QCOMPARE(readTtl, ttl);
        in_addr readInterface{};
        length = sizeof readInterface;
        QCOMPARE(::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &readInterface, &length), 0);
        // The kernel returns the interface in network byte order while toIPv4Address() is in host
        // order. The expected interface is the address the socket was bound to.
        QCOMPARE(ntohl(readInterface.s_addr), local.toIPv4Address());
    }
};

QTEST_GUILESS_MAIN(TestCSlpSocket)
#include "tst_cslpsocket.moc"
