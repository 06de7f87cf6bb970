/*
 * Drives the multicast scanner over real sockets and looks at both what it sends and what it
 * reports. Simulated servers or a plain UDP socket play the other side, and the scanner's signals
 * are collected in a Received. Tests that send to a multicast group run again in a child with a
 * network namespace of its own and build their interfaces there, while the proxy and reply tests
 * stay on the ordinary loopback. In each test addInterface comes before any request, as it gives
 * the scanner its socket. Where an exact number of datagrams counts, a further wait gives surplus
 * ones time to show.
 */
#include <core/net/cslpmulticastscanner.h>
#include <core/net/slpreply.h>
#include <core/net/slprequest.h>
#include <core/util/settingskeys.h>

#include <platform/devserver/simslpresponder.h>

#include <tests/support/testsettings.h>

#include "privatenetwork.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QSettings>
#include <QTest>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Time for a datagram that should not come.
constexpr int QuietMs = 300;
// An upper limit only: a reply ends the wait at once, while QuietMs is waited out in full whenever
// silence is expected.
constexpr int ReplyTimeoutMs = 5000;

// What a scanner reported, in order; both lists grow together, so senders[i] sent datagrams[i].
struct Received
{
    QList<QHostAddress> senders;
    QList<QByteArray> datagrams;

    // The connection lasts as long as the scanner and captures this, so the object must not move
    // or go away while datagrams can still be delivered. Attach before the first request, or early
    // replies are missed.
    void attach(CAbstractSlpScanner *scanner)
    {
        QObject::connect(scanner, &CAbstractSlpScanner::datagramReceived, scanner,
                         [this](const QHostAddress &sender, const QByteArray &datagram) {
                             senders.append(sender);
                             datagrams.append(datagram);
                         });
    }
};

using PrivateNetwork::runAll;

// The loopback with group traffic, and a route for it: a request that does
// not pick its interface would reach the group as well.
const QList<QStringList> LoopbackSetup = {
    {"ip", "link", "set", "lo", "up", "multicast", "on"},
    {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
};

// va and vb joined by wire, with fixed link-local addresses that need no
// duplicate detection.
const QList<QStringList> VethSetup = {
    {"ip", "link", "set", "lo", "up"},
    {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"},
    {"ip", "link", "set", "va", "addrgenmode", "none"},
    {"ip", "link", "set", "vb", "addrgenmode", "none"},
    {"ip", "-6", "addr", "add", "fe80::a/64", "dev", "va", "nodad"},
    {"ip", "-6", "addr", "add", "fe80::b/64", "dev", "vb", "nodad"},
    {"ip", "link", "set", "va", "up"},
    {"ip", "link", "set", "vb", "up"},
};

// Callers pass the any-address of a family as bind, because on Linux a socket bound to a unicast
// address gets no group datagrams. What is not set here, such as the ports, keeps the responder's
// defaults.
SimSlpResponderConfig responderConfig(const QHostAddress &bind, const char *address, const char *interfaceName)
{
    SimSlpResponderConfig config;
    config.bindAddress = bind;
    config.address = QHostAddress(QLatin1String(address));
    config.joinGroups = true;
    config.interfaceName = QLatin1String(interfaceName);
    return config;
}

} // namespace

class TestCSlpMulticastScanner : public QObject
{
    Q_OBJECT

private:
    // The proxy test clears it before each row, so that no row sees the settings of the one
    // before.
    TestSettingsSandbox m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        // The proxy test opens its QSettings under these two names, so they are set before any
        // test runs.
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // Over the loopback only the server at the scanner's address plus one
    // is named, and its reply comes back through the scanner.
    void discoveryOverIPv4Loopback()
    {
        // Has to come first: outside the namespace it returns from the slot, so the commands below
        // change only the child's loopback.
        RYX_RUN_IN_PRIVATE_NETWORK();
        QString output;
        QVERIFY2(runAll(LoopbackSetup, output), qPrintable(output));

        SimSlpResponder named;
        SimSlpResponder other;
        QString error;
        QVERIFY2(named.start(responderConfig(QHostAddress::AnyIPv4, "127.0.0.2", "lo"), &error), qPrintable(error));
        QVERIFY2(other.start(responderConfig(QHostAddress::AnyIPv4, "127.0.0.3", "lo"), &error), qPrintable(error));

        CSlpMulticastScanner scanner;
        Received received;
        received.attach(&scanner);
        scanner.addInterface(QHostAddress(QStringLiteral("127.0.0.1")));
        scanner.sendDiscoveryRequest();

        QTRY_COMPARE_WITH_TIMEOUT(received.datagrams.size(), 1, ReplyTimeoutMs);
        // The wait above ends as soon as the count is 1. This one keeps the event loop running, so
        // that a second reply can still arrive and fail the comparison.
        QTest::qWait(QuietMs);
        QCOMPARE(received.datagrams, QList<QByteArray>{named.replyDatagram()});
        QHostAddress address;
        KvxDeviceInfo info;
        QVERIFY(parseSlpReply(received.datagrams.first(), received.senders.first(), address, info));
        QCOMPARE(address, QHostAddress(QStringLiteral("127.0.0.2")));
        // responderConfig sets no ports, so these are the ones the responder announces by default.
        QCOMPARE(info.port, uint16_t(9200));
        QCOMPARE(info.sslPort, uint16_t(9443));
        QVERIFY(isKnownServerProject(info.project));
    }

    // The request leaves through va, whose address it names; the server on
    // vb answers, and its link-local address gets the scope of va.
    void discoveryOverIPv6Veth()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QString output;
        QVERIFY2(runAll(VethSetup, output), qPrintable(output));
        QVERIFY(PrivateNetwork::waitForCarrier({QStringLiteral("va"), QStringLiteral("vb")}));

        SimSlpResponder responder;
        QString error;
        QVERIFY2(responder.start(responderConfig(QHostAddress::AnyIPv6, "fe80::b", "vb"), &error), qPrintable(error));

        CSlpMulticastScanner scanner;
        Received received;
        received.attach(&scanner);
        // Each interface can have the same link-local address, so the scope %va is needed to say
        // which one is meant.
        scanner.addInterface(QHostAddress(QStringLiteral("fe80::a%va")));
        // The link-local bind alone ties the socket to va; a global address
        // relies on this option.
        const auto *socket = scanner.findChild<QUdpSocket *>();
        // The scanner's socket is found as its child object; the checks below would otherwise have
        // nothing to ask.
        QVERIFY(socket);
        // No interface has the index -1, so a value left untouched cannot pass. An option never
        // set reads as 0, which fails too.
        int index = -1;
        socklen_t length = sizeof index;
        QCOMPARE(::getsockopt(int(socket->socketDescriptor()), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, &length), 0);
        QCOMPARE(index, QNetworkInterface::interfaceIndexFromName(QStringLiteral("va")));
        scanner.sendDiscoveryRequest();

        QTRY_COMPARE_WITH_TIMEOUT(received.datagrams.size(), 1, ReplyTimeoutMs);
        QTest::qWait(QuietMs);
        QCOMPARE(received.datagrams, QList<QByteArray>{responder.replyDatagram()});
        // Scopes belong to the receiving side: the server sits on vb, but its datagram came in
        // through va.
        QCOMPARE(received.senders.first().toString(), QStringLiteral("fe80::b%va"));
        QHostAddress address;
        KvxDeviceInfo info;
        QVERIFY(parseSlpReply(received.datagrams.first(), received.senders.first(), address, info));
        QCOMPARE(address.toString(), QStringLiteral("fe80::b%va"));
    }

    // What reaches the IPv4 group from each kind of socket and request.
    void requestOnTheWire_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("setIp");
        QTest::addColumn<QByteArray>("predicate");

        QTest::newRow("discovery names the next address")
            << "127.0.0.1" << false << QByteArray("service:x-kvxps://x-kvx-ip == 127.0.0.2/");
        QTest::newRow("set-IP") << "127.0.0.1" << true
                                << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.0.5, x-kvx-name == srv,"
                                              "x-kvx-ipmask == 255.255.255.0,x-kvx-ipgate == 10.0.0.1/");
        // Its bind failed: a send would bind it anew, to any interface.
        QTest::newRow("socket not bound stays silent") << "192.0.2.1" << false << QByteArray();
        // The listener is in the IPv4 group only, so this row shows that the scanner does not fall
        // back to IPv4 for a socket bound to ::1.
        QTest::newRow("set-IP through an IPv6 socket") << "::1" << true << QByteArray();
    }

    void requestOnTheWire()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(QString, local);
        QFETCH(bool, setIp);
        QFETCH(QByteArray, predicate);
        QString output;
        QVERIFY2(runAll(LoopbackSetup, output), qPrintable(output));

        // Stands in for a server. It must be bound and joined before the scanner sends, since a
        // group datagram is not kept for later members; from then on the kernel queues it until it
        // is read.
        QUdpSocket group;
        QVERIFY(group.bind(QHostAddress::AnyIPv4, SlpPort, QUdpSocket::ShareAddress));
        QVERIFY(group.joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.1")),
                                         QNetworkInterface::interfaceFromName(QStringLiteral("lo"))));

        CSlpMulticastScanner scanner;
        scanner.addInterface(QHostAddress(local));
        if (setIp)
            scanner.sendSetIpRequest(QStringLiteral("srv"), QHostAddress(QStringLiteral("10.0.0.5")),
                                     QHostAddress(QStringLiteral("255.255.255.0")),
                                     QHostAddress(QStringLiteral("10.0.0.1")));
        else
            scanner.sendDiscoveryRequest();

        if (predicate.isEmpty()) {
            // Waits the whole time, as silence can only be told by its lasting.
            QVERIFY(!group.waitForReadyRead(QuietMs));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(group.hasPendingDatagrams(), ReplyTimeoutMs);
        const QNetworkDatagram datagram = group.receiveDatagram();
        // Built with the project's own encoder, so this test covers the predicate and the
        // addressing; a mistake in the encoding itself would be on both sides and not show.
        QByteArray expected;
        slpBuildRequest(expected, predicate);
        QCOMPARE(datagram.data(), expected);
        QCOMPARE(datagram.destinationAddress(), QHostAddress(QStringLiteral("224.0.0.1")));
        // The source is the address given to addInterface, so the request left through the bound
        // socket.
        QCOMPARE(datagram.senderAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
        // One request makes one datagram on this interface, not several.
        QVERIFY(!group.waitForReadyRead(QuietMs));
    }

    // Only SOCKS5 is used, and anything else is an explicit "no proxy" that
    // also beats an application-wide one. The proxy sits on a closed
    // loopback port, so the SOCKS5 bind fails there and goes no further.
    void scannerProxy_data()
    {
        // type is the number as stored in the settings, expected the Qt proxy type the socket must
        // end up with.
        QTest::addColumn<uint>("type");
        QTest::addColumn<int>("expected");

        QTest::newRow("SOCKS5") << 5u << int(QNetworkProxy::Socks5Proxy);
        QTest::newRow("SOCKS4") << 4u << int(QNetworkProxy::NoProxy);
        QTest::newRow("no proxy") << 0u << int(QNetworkProxy::NoProxy);
    }

    void scannerProxy()
    {
        QFETCH(uint, type);
        QFETCH(int, expected);

        m_sandbox.clear();
        {
            // The inner block ends the life of this object before the scanner is made: its
            // destructor writes the values out, so a reader opened later finds them.
            QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                               QCoreApplication::applicationName());
            settings.beginGroup(QLatin1String(SettingsKeys::options));
            settings.setValue(QLatin1String(SettingsKeys::RYXProxyType), type);
            settings.setValue(QLatin1String(SettingsKeys::RYXProxyHost), QStringLiteral("127.0.0.1"));
            settings.setValue(QLatin1String(SettingsKeys::RYXProxyPort), 1u);
        }
        const QNetworkProxy applicationProxy = QNetworkProxy::applicationProxy();
        // Port 2 here against port 1 in the settings: the port check below tells which of the two
        // proxies the socket took.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 2));

        CSlpMulticastScanner scanner;
        scanner.addInterface(QHostAddress(QStringLiteral("127.0.0.1")));
        // Put back before the checks, because a failing one returns at once and would leave the
        // changed proxy to the tests after it. The socket has been set up by then.
        QNetworkProxy::setApplicationProxy(applicationProxy);
        const auto *socket = scanner.findChild<QUdpSocket *>();
        QVERIFY(socket);
        QCOMPARE(int(socket->proxy().type()), expected);
        if (expected == QNetworkProxy::Socks5Proxy) {
            // Host and port count only for SOCKS5; the other rows must carry no proxy at all.
            QCOMPARE(socket->proxy().hostName(), QStringLiteral("127.0.0.1"));
            QCOMPARE(socket->proxy().port(), quint16(1));
        }
    }

    // Unicast to the scanner's own socket on the loopback: nothing leaves it.
    void readReply_data()
    {
        // Each row lists what is sent and what must be signalled, in order. Empty datagrams are
        // legal in UDP and have to be read off the queue without a signal: "", "x", "" gives just
        // "x".
        QTest::addColumn<QList<QByteArray>>("datagrams");
        QTest::addColumn<QList<QByteArray>>("expected");

        QTest::newRow("empty datagram not emitted") << QList<QByteArray>{""} << QList<QByteArray>{};
        QTest::newRow("three pending, three signals in order")
            << QList<QByteArray>{"a", "bb", "ccc"} << QList<QByteArray>{"a", "bb", "ccc"};
        QTest::newRow("empty ones among others") << QList<QByteArray>{"", "x", ""} << QList<QByteArray>{"x"};
        // Close to the largest UDP payload over IPv4, 65507 bytes, so a small fixed read buffer
        // would cut it.
        QTest::newRow("a large datagram whole")
            << QList<QByteArray>{QByteArray(60000, 'L')} << QList<QByteArray>{QByteArray(60000, 'L')};
    }

    void readReply()
    {
        QFETCH(QList<QByteArray>, datagrams);
        QFETCH(QList<QByteArray>, expected);

        CSlpMulticastScanner scanner;
        Received received;
        received.attach(&scanner);
        const QHostAddress loopback(QStringLiteral("127.0.0.1"));
        scanner.addInterface(loopback);
        const auto *socket = scanner.findChild<QUdpSocket *>();
        QVERIFY(socket);

        QUdpSocket peer;
        // Port 0 lets the system choose a free one. An empty datagram is written with the result
        // 0, which equals its size, so the check below holds for it as well.
        QVERIFY(peer.bind(loopback, 0));
        // All queued before the scanner's event loop sees the first.
        for (const QByteArray &datagram : datagrams)
            QCOMPARE(peer.writeDatagram(datagram, loopback, socket->localPort()), qint64(datagram.size()));

        // For the row that expects nothing this is true at once, before any event is handled;
        // there the wait that follows is what gives a wrong signal its chance.
        QTRY_COMPARE_WITH_TIMEOUT(received.datagrams.size(), expected.size(), ReplyTimeoutMs);
        QTest::qWait(50);
        // The lists are compared whole, so order, content and number all have to agree.
        QCOMPARE(received.datagrams, expected);
        for (const QHostAddress &sender : std::as_const(received.senders))
            QCOMPARE(sender, loopback);
    }
};

QTEST_GUILESS_MAIN(TestCSlpMulticastScanner)
#include "tst_cslpmulticastscanner.moc"
