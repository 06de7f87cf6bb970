#include <service/src/peercredentials.h>

#include <tests/support/testprocess.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t Nobody = 65534;

enum class Source { SockDiag, ProcNet };

bool lookUp(Source source, const TcpEndpoints &connection, uid_t &uid)
{
    return source == Source::SockDiag ? peerUidFromSockDiag(connection, uid) : peerUidFromProcNet(connection, uid);
}

// A child process that drops to uid and connects to the server, then holds
// the connection until the server closes it.
class ChildPeer
{
public:
    ChildPeer(const QHostAddress &address, quint16 port, uid_t uid)
    {
        sockaddr_storage target{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&target);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            memcpy(&v6->sin6_addr, bytes.c, 16);
            length = sizeof *v6;
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&target);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            v4->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof *v4;
        }
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // Only async-signal-safe calls from here: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&target), length) != 0)
            ::_exit(3);
        char byte = 0;
        while (::read(fd, &byte, 1) > 0) {
        }
        ::_exit(0);
    }

    ~ChildPeer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

using TestProcess::runTool;

// Runs the current row of function in a child under `unshare -m` with a
// private copy of /etc, so that groupadd there cannot disturb other tests
// that look up the same group at the same time.
constexpr char PrivateEtcMarker[] = "RYX_TEST_PRIVATE_ETC";
constexpr int PrivateEtcChildTimeoutMs = 30000;

// Empty when the child can be had; else why not.
QString privateEtcUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("groupadd and a mount namespace need root");
    for (const char *tool : {"unshare", "groupadd", "groupdel", "mount", "cp"}) {
        if (TestProcess::toolPath(QLatin1String(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    return QString();
}

bool runWithPrivateEtc(const char *function, const char *tag, QByteArray &output, bool &skipped)
{
    return TestProcess::runInChild({QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private")},
                                   PrivateEtcMarker, QStringLiteral("1"), function, tag, output, skipped,
                                   PrivateEtcChildTimeoutMs);
}

// A live connection of this process to itself, over the loopback.
struct LoopbackConnection
{
    bool open()
    {
        if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        if (!server.waitForNewConnection(5000))
            return false;
        accepted.reset(server.nextPendingConnection());
        return accepted != nullptr;
    }

    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> accepted;
};

} // namespace

class Tst_peercredentials : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lookup_data();
    void lookup();
    void closedConnectionIsNobodys_data();
    void closedConnectionIsNobodys();
    void adminRule_data();
    void adminRule();
    void adminPeer();

private:
    QTemporaryDir m_etc;
};

void Tst_peercredentials::lookup_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<bool>("child");

    for (const auto &[name, source] : {std::pair{"sock_diag", Source::SockDiag}, std::pair{"procfs", Source::ProcNet}}) {
        for (const bool ipv6 : {false, true}) {
            for (const bool child : {false, true}) {
                const QByteArray tag = QByteArray(name) + (ipv6 ? ", IPv6" : ", IPv4")
                    + (child ? ", child as nobody" : ", this process as root");
                QTest::newRow(tag.constData()) << int(source) << ipv6 << child;
            }
        }
    }
}

void Tst_peercredentials::lookup()
{
    QFETCH(int, source);
    QFETCH(bool, ipv6);
    QFETCH(bool, child);
    if (::geteuid() != 0)
        QSKIP("the peers' uids are told apart only when this test runs as root");

    QTcpServer server;
    const QHostAddress loopback(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    if (!server.listen(loopback, 0)) {
        if (ipv6)
            QSKIP("no IPv6 loopback");
        QFAIL(qPrintable(server.errorString()));
    }

    std::unique_ptr<QTcpSocket> client;
    std::unique_ptr<ChildPeer> peer;
    if (child) {
        peer = std::make_unique<ChildPeer>(loopback, server.serverPort(), Nobody);
        QVERIFY(peer->started());
    } else {
        client = std::make_unique<QTcpSocket>();
        client->connectToHost(loopback, server.serverPort());
    }
    QVERIFY(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QVERIFY(accepted);

    uid_t uid = 12345;
    QVERIFY(lookUp(Source(source), endpointsOf(*accepted), uid));
    QCOMPARE(uid, child ? Nobody : uid_t(0));

    // Another peer port of the same pair: no such connection.
    uid = 12345;
    const TcpEndpoints other{accepted->localAddress(), accepted->localPort(), accepted->peerAddress(),
                             quint16(accepted->peerPort() ^ 1)};
    QVERIFY(!lookUp(Source(source), other, uid));
}

void Tst_peercredentials::closedConnectionIsNobodys_data()
{
    QTest::addColumn<int>("source");
    QTest::newRow("sock_diag") << int(Source::SockDiag);
    QTest::newRow("procfs") << int(Source::ProcNet);
}

// A closed socket stays in the table for a while with uid 0: reading that as
// root would grant the right to any client that closes before the check.
void Tst_peercredentials::closedConnectionIsNobodys()
{
    QFETCH(int, source);
    LoopbackConnection loopback;
    QVERIFY(loopback.open());
    const TcpEndpoints connection = endpointsOf(*loopback.accepted);
    uid_t uid = 0;
    QVERIFY(lookUp(Source(source), connection, uid));

    // Closed by this process, the client's socket waits in FIN_WAIT2 or
    // TIME_WAIT, listed without owner.
    loopback.client.disconnectFromHost();
    QTRY_VERIFY2_WITH_TIMEOUT(!(lookUp(Source(source), connection, uid) && uid == 0), "a closed socket counted as root's",
                              5000);
}

void Tst_peercredentials::adminRule_data()
{
    QTest::addColumn<uid_t>("uid");
    QTest::addColumn<QString>("members");
    QTest::addColumn<bool>("admin");

    QTest::newRow("root, no group") << uid_t(0) << QString() << true;
    QTest::newRow("member of ryxusers") << Nobody << QStringLiteral("nobody") << true;
    QTest::newRow("not a member") << Nobody << QStringLiteral("daemon") << false;
    QTest::newRow("no group ryxusers") << Nobody << QString() << false;
    QTest::newRow("uid without a user") << uid_t(4000000) << QStringLiteral("nobody") << false;
}

void Tst_peercredentials::adminRule()
{
    QFETCH(uid_t, uid);
    QFETCH(QString, members);
    QFETCH(bool, admin);

    if (!qEnvironmentVariableIsSet(PrivateEtcMarker)) {
        RYX_RERUN_IN_CHILD(privateEtcUnavailable(), runWithPrivateEtc);
        return;
    }

    // Inside: /etc becomes a private copy, so the group lives only here.
    QVERIFY(m_etc.isValid());
    QString output;
    if (!QFile::exists(m_etc.filePath(QStringLiteral("group"))))
        QVERIFY2(TestProcess::privateEtc(m_etc, &output), qPrintable(output));
    // A group of that name left on the host would decide the rows otherwise.
    (void)runTool({QStringLiteral("groupdel"), QStringLiteral("ryxusers")});
    if (!members.isEmpty()) {
        QVERIFY2(runTool({QStringLiteral("groupadd"), QStringLiteral("-U"), members, QStringLiteral("ryxusers")},
                         &output),
                 qPrintable(output));
    }
    const bool result = isAdminUid(uid);
    if (!members.isEmpty())
        QVERIFY2(runTool({QStringLiteral("groupdel"), QStringLiteral("ryxusers")}, &output), qPrintable(output));
    QCOMPARE(result, admin);
}

// The whole check on a live connection of this process.
void Tst_peercredentials::adminPeer()
{
    if (::geteuid() != 0)
        QSKIP("this process is root only when the test runs as root");
    LoopbackConnection loopback;
    QVERIFY(loopback.open());
    QVERIFY(isAdminPeer(*loopback.accepted));

    // Without a connection there is nobody to ask.
    QTcpSocket unconnected;
    QVERIFY(!isAdminPeer(unconnected));
}

QTEST_GUILESS_MAIN(Tst_peercredentials)
#include "tst_peercredentials.moc"
