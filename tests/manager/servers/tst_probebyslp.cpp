/*
 * Runs probeBySlp() of a CUsbDeviceServer against UDP responders on loopback addresses and checks
 * its result, its duration and the device name it leaves behind. The server object starts with the
 * name STALE; a usable reply turns it into FRESH, and a failed probe must leave it alone.
 * ScriptedResponder supplies the unusable answers from a second thread, while SimSlpResponder
 * gives the good ones, directly or through a SOCKS proxy. Both reply timeouts are set before each
 * test, and the time limits in the data rows are computed from the same constants.
 */
#include <manager/src/cusbdeviceserver.h>

#include <core/net/slpreply.h>
#include <core/net/slprequest.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include "serverpeers.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QSettings>
#include <QTest>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char ServerAddress[] = "127.0.0.2";
constexpr char OtherAddress[] = "127.0.0.9";
constexpr unsigned FirstTimeoutMs = 1200;
constexpr unsigned LaterTimeoutMs = 300;

// Returns a bound descriptor that the caller has to close, or -1 with nothing left open. Port 0
// lets the kernel choose a free port, which is enough for a socket that only sends.
int boundUdp(const char *address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // toIPv4Address() gives the address in host byte order, so it needs htonl() just as the port
    // needs htons().
    local.sin_addr.s_addr = htonl(QHostAddress(QLatin1String(address)).toIPv4Address());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Takes the probe's request on the server's SLP port, then answers after
// its mode until stopped, on a thread of its own (the probe blocks the
// test's thread).
class ScriptedResponder
{
public:
    // OtherSender sends a well-formed reply from the wrong address every 100 ms. OnlyEmpty sends
    // zero-length datagrams from the right address every 50 ms, and the junk mode sends unparsable
    // text from there every 600 ms.
    enum class Mode { OtherSender, OnlyEmpty, JunkEveryHalfFirstTimeout };

    // The order matters: the flag ends the loops in run(), the join waits for that, and only then
    // may the sockets be closed, as the thread still uses them until it returns. After a start()
    // that failed there is no thread to join, but one socket may be open.
    ~ScriptedResponder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_server, m_other})
            if (fd >= 0)
                ::close(fd);
    }

    // Both sockets are bound before the thread starts, so a request sent right after start()
    // returns waits in the socket's queue even if run() is not polling yet. Call it once per
    // object: assigning to a std::thread that is still joinable terminates the program.
    bool start(Mode mode)
    {
        m_mode = mode;
        m_server = boundUdp(ServerAddress, SlpPort);
        m_other = boundUdp(OtherAddress, 0);
        if (m_server < 0 || m_other < 0)
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

private:
    // Sleeps in slices of 10 ms and looks at the stop flag between them, so the destructor waits
    // for about one slice and not for a whole pause of 600 ms.
    void pause(int ms)
    {
        for (int waited = 0; waited < ms && !m_stop; waited += 10)
            ::usleep(10000);
    }

    void run()
    {
        sockaddr_in requester{};
        socklen_t length = sizeof requester;
        char buffer[1500];
        // The poll gives up after 20 ms so that the stop flag is seen even when no request ever
        // comes. In that case the second loop is not entered either, and nothing is sent to the
        // still empty requester address.
        while (!m_stop) {
            pollfd entry{m_server, POLLIN, 0};
            // recvfrom() also records the probe's address and port, to which all later datagrams
            // go. What the request contains is not looked at.
            if (::poll(&entry, 1, 20) > 0
                && ::recvfrom(m_server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&requester), &length)
                       > 0)
                break;
        }
        // The name OTHER differs from both STALE and FRESH, so a probe that took this reply would
        // show it in the device info.
        const QByteArray reply = slpBuildReply(slpServiceUrl(QHostAddress(QLatin1String(ServerAddress)),
                                                             {{"x-kvx-name", "OTHER"}, {"x-kvx-up", "9200,9443"}}));
        const auto send = [&](int fd, const QByteArray &datagram) {
            (void)::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                           reinterpret_cast<sockaddr *>(&requester), length);
        };
        while (!m_stop) {
            switch (m_mode) {
            case Mode::OtherSender:
                send(m_other, reply);
                pause(100);
                break;
            case Mode::OnlyEmpty:
                // A zero-length datagram is legal in UDP: it wakes a waiting reader but brings no
                // bytes, so a reader must not take it for a reply.
                send(m_server, QByteArray());
                pause(50);
                break;
            case Mode::JunkEveryHalfFirstTimeout:
                send(m_server, QByteArrayLiteral("no SLP at all"));
                // With a first timeout of 1200 ms the junk arrives at about 0, 600 and 1200 ms. A
                // probe that restarted its timeout at each datagram would never reach the end of
                // its wait.
                pause(int(FirstTimeoutMs / 2));
                break;
            }
        }
    }

    Mode m_mode = Mode::OnlyEmpty;
    int m_server = -1;
    int m_other = -1;
    // Written by the test's thread in the destructor and read by the responder's thread, hence
    // atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// Lets the mode be a column type for QTest::addColumn() and QFETCH.
Q_DECLARE_METATYPE(ScriptedResponder::Mode)

class TestProbeBySlp : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;

    // Writes to the system scope, whereas the timeouts in init() are user options. The settings
    // object is local, so its destructor has flushed the value by the time the function returns.
    static void setSystemOption(const char *key, const QVariant &value)
    {
        QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        settings.setValue(QStringLiteral("options/%1").arg(QLatin1String(key)), value);
    }

    static bool startResponder(SimSlpResponder &responder)
    {
        SimSlpResponderConfig config;
        config.bindAddress = QHostAddress(QLatin1String(ServerAddress));
        config.name = "FRESH";
        QString error;
        return responder.start(config, &error);
    }

    static KvxDeviceInfo staleInfo()
    {
        KvxDeviceInfo info;
        info.name = QStringLiteral("STALE");
        return info;
    }

private Q_SLOTS:
    // QSettings builds its file paths from these two names, so they have to be set before any
    // option is written or read.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    }

    // The timeouts are written after the clearing, which would otherwise take them away again.
    // This runs before each data row too.
    void init()
    {
        m_sandbox.clear();
        ServerPeers::setUserOption(SettingsKeys::slpReplyTimeout1, FirstTimeoutMs);
        ServerPeers::setUserOption(SettingsKeys::slpReplyTimeout2, LaterTimeoutMs);
    }

    // The application proxy is process-wide, so the dead one set in
    // deadApplicationProxyIsNotUsed() would reach later tests. Resetting it here also works when a
    // test returned early on a failed check.
    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy)); }

    void noUsableReply_data()
    {
        QTest::addColumn<ScriptedResponder::Mode>("mode");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");

        // The probe has to wait out the first timeout and then stop: 1150 to 1500 ms. Going on
        // with the two later timeouts would take 1200 + 2 * 300 = 1800 ms and miss the upper
        // limit.
        QTest::newRow("a reply from another address is ignored")
            << ScriptedResponder::Mode::OtherSender << int(FirstTimeoutMs) - 50 << int(FirstTimeoutMs) + 300;
        // No lower limit, since an empty datagram may end a wait early; the upper one is 1200 + 2
        // * 300 + 200 = 2000 ms.
        QTest::newRow("only empty datagrams: false within t1 + 2 t2")
            << ScriptedResponder::Mode::OnlyEmpty << 0 << int(FirstTimeoutMs + 2 * LaterTimeoutMs) + 200;
        QTest::newRow("junk every t1/2 does not extend the deadline")
            << ScriptedResponder::Mode::JunkEveryHalfFirstTimeout << int(FirstTimeoutMs) - 50
            << int(FirstTimeoutMs) + 300;
    }

    void noUsableReply()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(ScriptedResponder::Mode, mode);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);

        QVERIFY(ServerPeers::bringUpLoopback());
        ScriptedResponder responder;
        QVERIFY(responder.start(mode));
        CUsbDeviceServer server(staleInfo(), QHostAddress(QLatin1String(ServerAddress)), 9200);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(!server.probeBySlp());
        QVERIFY2(elapsed.elapsed() >= minMs && elapsed.elapsed() <= maxMs,
                 qPrintable(QString::number(elapsed.elapsed())));
        // A failed probe must not touch the device info it started with.
        QCOMPARE(server.deviceInfo().name, QStringLiteral("STALE"));
    }

    // Its own proxy setting must win over an application-wide one.
    void deadApplicationProxyIsNotUsed()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QVERIFY(ServerPeers::bringUpLoopback());
        SimSlpResponder responder;
        QVERIFY(startResponder(responder));
        // No proxy listens on this port, so a probe that went through the application's proxy
        // would get no reply and return false.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), freeTcpPort()));
        CUsbDeviceServer server(staleInfo(), QHostAddress(QLatin1String(ServerAddress)), 9200);
        QVERIFY(server.probeBySlp());
        QCOMPARE(server.deviceInfo().name, QStringLiteral("FRESH"));
        QCOMPARE(server.deviceInfo().port, uint16_t(9200));
    }

    // Sends the probe through a real SOCKS server. The responder must be up first, then the proxy,
    // then the options, as the probe is a single blocking call that needs all three.
    void throughDanted()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        const QString program = ServerPeers::programPath(QStringLiteral("danted"));
        RYX_REQUIRE_PEER(program, "danted");
        QVERIFY(ServerPeers::bringUpLoopback());
        SimSlpResponder responder;
        QVERIFY(startResponder(responder));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const quint16 port = freeTcpPort();
        const QString config = dir.filePath(QStringLiteral("danted.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Relaying UDP takes two rules with opposite directions: udpassociate lets the client's
        // datagrams out, and udpreply lets the answers back in. Logging goes to stderr, where the
        // last check of this test looks for the word udpreply.
        file.write(QStringLiteral("logoutput: stderr\n"
                                  "internal: 127.0.0.1 port = %1\n"
                                  "external: 127.0.0.1\n"
                                  "clientmethod: none\n"
                                  "socksmethod: none\n"
                                  "user.privileged: root\n"
                                  "user.unprivileged: root\n"
                                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                  "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                  "  command: udpassociate\n  log: connect iooperation\n}\n"
                                  "socks pass {\n  from: 0.0.0.0/0 to: 127.0.0.0/8\n"
                                  "  command: udpreply\n  log: connect iooperation\n}\n")
                       .arg(port)
                       .toLocal8Bit());
        // Closing flushes the buffered text; danted reads the file as soon as it starts.
        file.close();
        PeerProcess danted;
        QVERIFY(danted.start(program, {QStringLiteral("-f"), config, QStringLiteral("-N"), QStringLiteral("1"),
                                       QStringLiteral("-p"), dir.filePath(QStringLiteral("danted.pid"))}));
        // Without this wait the probe could run before the proxy accepts connections. A proxy that
        // refuses its configuration also shows up here, with its output as the failure message.
        QVERIFY2(danted.waitForListener(port, 5000), danted.output().constData());

        // No application proxy is set in this test, so these options are all that can lead the
        // probe to danted.
        setSystemOption(SettingsKeys::RYXProxyType, 5);
        setSystemOption(SettingsKeys::RYXProxyHost, QStringLiteral("127.0.0.1"));
        setSystemOption(SettingsKeys::RYXProxyPort, port);
        CUsbDeviceServer server(staleInfo(), QHostAddress(QLatin1String(ServerAddress)), 9200);
        QVERIFY2(server.probeBySlp(), danted.output().constData());
        QCOMPARE(server.deviceInfo().name, QStringLiteral("FRESH"));
        // The proxy relayed it: it logs the reply it passed back.
        QVERIFY2(!danted.waitForOutput(QRegularExpression(QStringLiteral("udpreply")), 3000).isNull(),
                 danted.output().constData());
    }
};

QTEST_GUILESS_MAIN(TestProbeBySlp)
#include "tst_probebyslp.moc"
