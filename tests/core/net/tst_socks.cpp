/*
 * Tests the client side of SOCKS4 and SOCKS5 by running socksConnect on a CsockStream already
 * connected to a proxy, and checks resolveIPv4 separately. The handshake test plays byte scripts
 * from a FakeProxy thread, then compares the return value, the bytes left after the reply and the
 * request the thread recorded. Read counts in a script must match the length of the expected
 * request, because a read that stays short ends the script. The real-proxy test starts microsocks
 * or danted, goes through it to an echo server and expects its message back.
 */
#include <core/net/csockstream.h>
#include <core/net/proxyinfo.h>
#include <core/net/sockethelpers.h>

#include "netpeers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

#include <pwd.h>

namespace {

// One step of the fake proxy's script.
struct ProxyStep
{
    // Read and Pause use count, Send uses data, and Hold, Close use neither. Hold and Close also
    // end the script, so steps placed after them are not played.
    enum Kind { Read, Send, Pause, Hold, Close };
    Kind kind = Read;
    QByteArray data;
    // Bytes to receive for Read, milliseconds to sleep for Pause.
    int count = 0;
};

ProxyStep readBytes(int count)
{
    return {ProxyStep::Read, QByteArray(), count};
}
ProxyStep sendBytes(const QByteArray &data)
{
    return {ProxyStep::Send, data, 0};
}
ProxyStep pause(int ms)
{
    return {ProxyStep::Pause, QByteArray(), ms};
}
// Keeps the connection open and silent until the client closes it.
ProxyStep hold()
{
    return {ProxyStep::Hold, QByteArray(), 0};
}

// Ends the proxy's side of the stream.
ProxyStep closeStream()
{
    return {ProxyStep::Close, QByteArray(), 0};
}

using ProxyScript = QList<ProxyStep>;

// Sent straight after a completed script. If the client reads too little of a reply, leftover
// reply bytes come before this text; if it reads too much, the start of the text is missing.
// Either way the comparison in handshake() fails.
const QByteArray Trailer("first bytes of the target");

// A SOCKS proxy that plays one script on its first connection and records
// what the client sent; then it sends the trailer, as the target would.
class FakeProxy
{
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns. When bind or listen fails no thread is started and port() stays 0,
    // which the test checks first.
    explicit FakeProxy(const ProxyScript &script)
        : m_script(script)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one; getsockname then tells which it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = loopbackBe();
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // Raises the stop flag before joining, so a test that returns early from a failed check waits
    // about one 20 ms poll slice rather than the whole 5 s guard. The listener is closed after the
    // join because the thread may still be polling it.
    ~FakeProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }

    // Returns a copy taken under the lock, since the thread may be appending at the same moment.
    QByteArray received()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }

private:
    // Bounded by the stop flag and a 5 s guard, so no script can hang a test.
    bool waitReadable(int fd)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_stop && timer.elapsed() < 5000) {
            pollfd entry{fd, POLLIN, 0};
            // Short slices let the loop notice the stop flag soon. A hang-up or an error also
            // makes poll return a positive value, so the caller's next accept or recv has to tell
            // data from the end.
            if (::poll(&entry, 1, 20) > 0)
                return true;
        }
        return false;
    }

    // Thread body: accepts one connection, plays the steps in order, then sends the trailer if the
    // script got through, and finally records until the client closes. The variable open means
    // "the script may go on and the trailer is due", not that the socket is open.
    void run()
    {
        if (!waitReadable(m_listener))
            return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        bool open = true;
        for (const ProxyStep &step : m_script) {
            if (!open)
                break;
            switch (step.kind) {
            case ProxyStep::Read: {
                int left = step.count;
                char buffer[512];
                while (left > 0 && waitReadable(connection)) {
                    // Never asks for more than the step still needs, so bytes the client sends
                    // early stay in the socket for the next step. The 264-byte step also copes
                    // with data arriving in several pieces.
                    const ssize_t count = ::recv(connection, buffer, size_t(qMin<int>(left, sizeof buffer)), 0);
                    if (count <= 0)
                        break;
                    const std::lock_guard<std::mutex> guard(m_lock);
                    m_received.append(buffer, count);
                    left -= int(count);
                }
                // A client that closes or stalls before the full count ends the script, with no
                // trailer.
                open = left == 0;
                break;
            }
            case ProxyStep::Send:
                // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed
                // connection into an error instead of a SIGPIPE that would kill the test program.
                open = ::send(connection, step.data.constData(), size_t(step.data.size()), MSG_NOSIGNAL)
                       == step.data.size();
                break;
            case ProxyStep::Pause:
                QThread::msleep(ulong(step.count));
                break;
            // Bytes received while holding are recorded too, so a client that wrongly sends
            // something here is caught by the request comparison. The 5 s guard starts afresh
            // after each received piece.
            case ProxyStep::Hold: {
                char buffer[512];
                while (waitReadable(connection)) {
                    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
                    if (count <= 0)
                        break;
                    const std::lock_guard<std::mutex> guard(m_lock);
                    m_received.append(buffer, count);
                }
                open = false;
                break;
            }
            case ProxyStep::Close:
                ::shutdown(connection, SHUT_WR);
                // Just the sending direction is shut, so the loop after the script can still read
                // what the client sends.
                open = false;
                break;
            }
        }
        if (open)
            (void)::send(connection, Trailer.constData(), size_t(Trailer.size()), MSG_NOSIGNAL);
        // Record anything else the client sends, until it closes.
        char buffer[512];
        ssize_t count;
        // Anything beyond the scripted reads ends up in the record as well, which makes the test
        // compare the client's entire output and not just its first bytes.
        while (waitReadable(connection) && (count = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_received.append(buffer, count);
        }
        ::close(connection);
    }

    ProxyScript m_script;
    int m_listener = -1;
    quint16 m_port = 0;
    // Written by the test thread and read by the proxy thread without the lock, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    // Shared by both threads; guarded by m_lock.
    QByteArray m_received;
};

// Builds a byte array from numbers, so zero bytes are kept, which a plain string literal would cut
// off. Values are narrowed to one byte: 0xff becomes the byte FF.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (const int value : values)
        result.append(char(value));
    return result;
}

// Target 10.1.2.3:4660.
const uint32_t TargetBe = htonl(0x0a010203);
const quint16 TargetPort = 0x1234;
// The address and port pieces must stay above Socks5Connect, which is built from them: constants
// in one source file are initialised in the order they are written.
const QByteArray TargetAddressBytes = bytes({10, 1, 2, 3});
const QByteArray TargetPortBytes = bytes({0x12, 0x34});

// Eight bytes: reply version 0, code 90 for granted, then port and address fields left at zero.
const QByteArray Socks4Granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
const QByteArray Socks5NoAuthGreeting = bytes({5, 1, 0});
// Version 5, two methods on offer: 2 is user and password, 0 is no authentication. This makes four
// bytes against three for the greeting without credentials, so scripts read 4 or 3.
const QByteArray Socks5AuthGreeting = bytes({5, 2, 2, 0});
// Version 5, command 1 for connect, a reserved 0, address type 1 for IPv4, then 4 address and 2
// port bytes: 10 in all, the count the scripts read.
const QByteArray Socks5Connect = bytes({5, 1, 0, 1}) + TargetAddressBytes + TargetPortBytes;
const QByteArray Socks5Ipv4Reply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

// Length is 9 plus the user name: 2 bytes of version and command, 2 of port, 4 of address, and the
// closing NUL. With "bob" that gives 12.
QByteArray socks4Request(const QByteArray &user)
{
    return bytes({4, 1}) + TargetPortBytes + TargetAddressBytes + user + bytes({0});
}

// Length is 3 plus both texts: bob and secret give 3 + 3 + 6 = 12. Each length field is a single
// byte, so neither text may exceed 255 bytes here.
QByteArray authMessage(const QByteArray &user, const QByteArray &password)
{
    return bytes({1, int(user.size())}) + user + bytes({int(password.size())}) + password;
}

// The name of the user these tests run as, for the proxy's privilege switch.
QString currentUserName()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("nobody");
}

} // namespace

// Lets QTest store a whole script as a column value and fetch it back by type.
Q_DECLARE_METATYPE(ProxyScript)

class TestSocks : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Starts the proxy on a free port; retried because the port can be taken
    // between the probe and the proxy's bind.
    bool startProxy(PeerProcess &proxy, const QString &program, const QStringList &extraArguments, quint16 &port)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freeTcpPort();
            QStringList arguments = extraArguments;
            if (program.endsWith(QLatin1String("danted"))) {
                const QString config = m_dir.filePath(QStringLiteral("danted.conf"));
                QFile file(config);
                // Truncating matters on a retry, when the file still holds the configuration for
                // the previous port.
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    return false;
                const QString user = currentUserName();
                // Both privilege settings name the account the test runs under, so the proxy is
                // not asked to switch to a different one.
                file.write(QStringLiteral("logoutput: stderr\n"
                                          "internal: 127.0.0.1 port = %1\n"
                                          "external: 127.0.0.1\n"
                                          "clientmethod: none\n"
                                          "socksmethod: none\n"
                                          "user.privileged: %2\n"
                                          "user.unprivileged: %2\n"
                                          "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                          "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                          "  command: connect\n  protocol: tcp\n}\n")
                               .arg(port)
                               .arg(user)
                               .toLocal8Bit());
                file.close();
                arguments << QStringLiteral("-f") << config << QStringLiteral("-N") << QStringLiteral("1")
                          << QStringLiteral("-p") << m_dir.filePath(QStringLiteral("danted.pid"));
            } else {
                arguments << QStringLiteral("-i") << QStringLiteral("127.0.0.1") << QStringLiteral("-p")
                          << QString::number(port);
            }
            if (!proxy.start(program, arguments))
                return false;
            if (proxy.waitForListener(port, 5000))
                return true;
            // The failed process has to go before the same PeerProcess object is started again.
            proxy.stop();
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Each row gives the credentials, the proxy's script, the exact bytes the client must send and
    // the value socksConnect must return: 0 for success, -1 for failure, and 1 in the one row
    // where the reply breaks off before the address type.
    void handshake_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<ProxyScript>("script");
        QTest::addColumn<QByteArray>("expectedRequest");
        QTest::addColumn<int>("expectedResult");

        const QByteArray bob("bob");
        const QByteArray secret("secret");
        const QByteArray longest(255, 'u');
        const QByteArray tooLong(256, 'u');

        QTest::newRow("SOCKS4 granted")
            << 4 << QByteArray() << QByteArray() << ProxyScript{readBytes(9), sendBytes(Socks4Granted)}
            << socks4Request(QByteArray()) << 0;
        // SOCKS4 has no password field, so the given password must not show up in the request.
        QTest::newRow("SOCKS4 sends the user name")
            << 4 << bob << secret << ProxyScript{readBytes(12), sendBytes(Socks4Granted)} << socks4Request(bob) << 0;
        // The explicit length 10 keeps the embedded NUL and the text behind it; the request must
        // still equal the one for plain "bob".
        QTest::newRow("SOCKS4 user name ends at its NUL")
            << 4 << QByteArray("bob\0hidden", 10) << QByteArray()
            << ProxyScript{readBytes(12), sendBytes(Socks4Granted)} << socks4Request(bob) << 0;
        QTest::newRow("SOCKS4 rejected")
            << 4 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(9), sendBytes(bytes({0, 91, 0, 0, 0, 0, 0, 0}))} << socks4Request(QByteArray())
            << -1;
        // The second half comes after 200 ms, within the 300 ms timeout, yet the row expects -1: a
        // first piece of 4 bytes is taken as a failed reply.
        QTest::newRow("SOCKS4 reply in two pieces")
            << 4 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(9), sendBytes(Socks4Granted.left(4)), pause(200), sendBytes(Socks4Granted.mid(4))}
            << socks4Request(QByteArray()) << -1;
        QTest::newRow("SOCKS4 silent proxy")
            << 4 << QByteArray() << QByteArray() << ProxyScript{readBytes(9), hold()} << socks4Request(QByteArray())
            << -1;

        QTest::newRow("SOCKS5 without authentication")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10), sendBytes(Socks5Ipv4Reply)}
            << Socks5NoAuthGreeting + Socks5Connect << 0;
        // The proxy skips authentication although it was offered, so the connect request must
        // follow the greeting directly.
        QTest::newRow("SOCKS5 method 0 chosen although authentication offered")
            << 5 << bob << secret
            << ProxyScript{readBytes(4), sendBytes(bytes({5, 0})), readBytes(10), sendBytes(Socks5Ipv4Reply)}
            << Socks5AuthGreeting + Socks5Connect << 0;
        QTest::newRow("SOCKS5 user and password")
            << 5 << bob << secret
            << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), readBytes(12), sendBytes(bytes({1, 0})),
                           readBytes(10), sendBytes(Socks5Ipv4Reply)}
            << Socks5AuthGreeting + authMessage(bob, secret) + Socks5Connect << 0;
        // An empty user name is sent as length 0, giving 3 + 0 + 6 = 9 bytes.
        QTest::newRow("SOCKS5 password alone offers authentication")
            << 5 << QByteArray() << secret
            << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), readBytes(9), sendBytes(bytes({1, 0})),
                           readBytes(10), sendBytes(Socks5Ipv4Reply)}
            << Socks5AuthGreeting + authMessage(QByteArray(), secret) + Socks5Connect << 0;
        // 255 is the largest value of the one-byte length field: 3 + 255 + 6 = 264 bytes to read.
        QTest::newRow("SOCKS5 user name of 255 bytes")
            << 5 << longest << secret
            << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), readBytes(264), sendBytes(bytes({1, 0})),
                           readBytes(10), sendBytes(Socks5Ipv4Reply)}
            << Socks5AuthGreeting + authMessage(longest, secret) + Socks5Connect << 0;
        // 256 does not fit the length byte. The client must give up after the greeting, and the
        // hold step would record any part of a message it sent anyway.
        QTest::newRow("SOCKS5 user name of 256 bytes is not sent")
            << 5 << tooLong << secret << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), hold()}
            << Socks5AuthGreeting << -1;
        QTest::newRow("SOCKS5 password of 256 bytes is not sent")
            << 5 << bob << tooLong << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), hold()}
            << Socks5AuthGreeting << -1;
        QTest::newRow("SOCKS5 credentials refused")
            << 5 << bob << secret
            << ProxyScript{readBytes(4), sendBytes(bytes({5, 2})), readBytes(12), sendBytes(bytes({1, 1}))}
            << Socks5AuthGreeting + authMessage(bob, secret) << -1;
        QTest::newRow("SOCKS5 no acceptable method")
            << 5 << QByteArray() << QByteArray() << ProxyScript{readBytes(3), sendBytes(bytes({5, 0xff}))}
            << Socks5NoAuthGreeting << -1;
        QTest::newRow("SOCKS5 connect refused")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))}
            << Socks5NoAuthGreeting + Socks5Connect << -1;
        // With a name length of 0 the two port bytes follow at once; the trailer check shows that
        // the client skipped exactly those.
        QTest::newRow("SOCKS5 bound domain name of length 0")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 3, 0, 0x04, 0x38}))}
            << Socks5NoAuthGreeting + Socks5Connect << 0;
        // The length byte 11 matches "example.org", so the reply takes 5 + 11 + 2 = 18 bytes.
        QTest::newRow("SOCKS5 bound domain name")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 3, 11}) + "example.org" + bytes({0x04, 0x38}))}
            << Socks5NoAuthGreeting + Socks5Connect << 0;
        QTest::newRow("SOCKS5 bound IPv6 address")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 4}) + QByteArray(16, '\1') + bytes({0x04, 0x38}))}
            << Socks5NoAuthGreeting + Socks5Connect << 0;
        // For address type 9 the client is expected to read no address, just the two port bytes,
        // and to report success.
        QTest::newRow("SOCKS5 unknown bound address type")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 9, 0x04, 0x38}))}
            << Socks5NoAuthGreeting + Socks5Connect << 0;
        // Two bytes and then the end of the stream: the success code has arrived but the address
        // type has not, and the expected result is 1 instead of -1.
        QTest::newRow("SOCKS5 reply ends before the address type")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10), sendBytes(bytes({5, 0})),
                           closeStream()}
            << Socks5NoAuthGreeting + Socks5Connect << 1;
        // Half of the 16 address bytes arrive and then silence, so the call has to end by its
        // timeout.
        QTest::newRow("SOCKS5 bound IPv6 address cut short")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 4}) + QByteArray(8, '\1')), hold()}
            << Socks5NoAuthGreeting + Socks5Connect << -1;
        QTest::newRow("SOCKS5 bound port missing")
            << 5 << QByteArray() << QByteArray()
            << ProxyScript{readBytes(3), sendBytes(bytes({5, 0})), readBytes(10),
                           sendBytes(bytes({5, 0, 0, 1, 127, 0, 0, 1})), hold()}
            << Socks5NoAuthGreeting + Socks5Connect << -1;
        QTest::newRow("SOCKS5 silent proxy")
            << 5 << QByteArray() << QByteArray() << ProxyScript{readBytes(3), hold()} << Socks5NoAuthGreeting << -1;
        QTest::newRow("unknown proxy type")
            << 3 << QByteArray() << QByteArray() << ProxyScript{hold()} << QByteArray() << -1;
        // A negative type makes handshake() pass a null record; nothing may be sent.
        QTest::newRow("no proxy record")
            << -1 << QByteArray() << QByteArray() << ProxyScript{hold()} << QByteArray() << -1;
    }

    void handshake()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(ProxyScript, script);
        QFETCH(QByteArray, expectedRequest);
        QFETCH(int, expectedResult);

        FakeProxy fake(script);
        QVERIFY(fake.port() != 0);
        CsockStream stream;
        QCOMPARE(stream.open(Csock::KindIPv4), 0);
        // This connects to the proxy itself; the target is named later, in socksConnect.
        QCOMPARE(stream.connect(loopbackBe(), fake.port(), 2000), 0);

        PROXY_INFO proxy;
        proxy.type = type;
        proxy.host = "127.0.0.1";
        proxy.port = fake.port();
        proxy.user = user;
        proxy.password = password;
        const int timeoutMs = 300;
        QElapsedTimer timer;
        timer.start();
        const int result = stream.socksConnect(type < 0 ? nullptr : &proxy, TargetBe, TargetPort, timeoutMs);
        // The timeout is 300 ms and the whole call must stay under 1000 ms, however many replies
        // it waits for.
        QVERIFY2(timer.elapsed() < timeoutMs + 700, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(result, expectedResult);
        // A failed handshake must leave closing the stream to the caller.
        QVERIFY(stream.isOpen());

        if (expectedResult == 0) {
            // Exactly the reply was consumed: the target's bytes come next.
            QByteArray next;
            char buffer[64];
            // Loops because TCP may deliver the trailer in pieces; the wait keeps a missing byte
            // from blocking the test.
            while (next.size() < Trailer.size() && stream.waitReadable(999)) {
                const ssize_t count = stream.receive(buffer, sizeof buffer);
                if (count <= 0)
                    break;
                next.append(buffer, count);
            }
            QCOMPARE(next, Trailer);
        }
        stream.shutdown(1);
        // The fake has read what the client wrote once the client's end is
        // seen; give it that moment before comparing.
        QTRY_COMPARE_WITH_TIMEOUT(fake.received(), expectedRequest, 2000);
    }

    void throughRealProxy_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("expectedResult");

        const QStringList auth = {QStringLiteral("-u"), QStringLiteral("alice"), QStringLiteral("-P"),
                                  QStringLiteral("s3cret")};
        QTest::newRow("microsocks SOCKS5") << QStringLiteral("microsocks") << QStringList() << 5 << QByteArray()
                                           << QByteArray() << 0;
        QTest::newRow("microsocks SOCKS5 with user and password")
            << QStringLiteral("microsocks") << auth << 5 << QByteArray("alice") << QByteArray("s3cret") << 0;
        QTest::newRow("microsocks refuses a wrong password")
            << QStringLiteral("microsocks") << auth << 5 << QByteArray("alice") << QByteArray("wrong") << -1;
        // Without credentials the client offers method 0 alone, which a proxy started with a user
        // and password turns down.
        QTest::newRow("microsocks requires authentication")
            << QStringLiteral("microsocks") << auth << 5 << QByteArray() << QByteArray() << -1;
        QTest::newRow("danted SOCKS4") << QStringLiteral("danted") << QStringList() << 4 << QByteArray("bob")
                                       << QByteArray() << 0;
        QTest::newRow("danted SOCKS5") << QStringLiteral("danted") << QStringList() << 5 << QByteArray()
                                       << QByteArray() << 0;
    }

    void throughRealProxy()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, type);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(int, expectedResult);

        QString path = QStandardPaths::findExecutable(program);
        // Daemons such as danted are often installed in the sbin directories, which an ordinary
        // user's PATH may not list.
        if (path.isEmpty())
            path = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (path.isEmpty())
            QSKIP("proxy program not installed (scripts/install-deps.sh installs it)");

        EchoServer echo;
        QVERIFY(echo.port() != 0);
        PeerProcess proxy;
        quint16 proxyPort = 0;
        QVERIFY2(startProxy(proxy, path, arguments, proxyPort), proxy.output().constData());

        CsockStream stream;
        QCOMPARE(stream.open(Csock::KindIPv4), 0);
        // The leading :: is needed because the test method resolveIPv4 hides the free function
        // inside this class.
        QCOMPARE(stream.connect(::resolveIPv4("127.0.0.1"), proxyPort, 2000), 0);
        // Host and port are not filled in, since the stream is already connected to the proxy.
        PROXY_INFO info;
        info.type = type;
        info.user = user;
        info.password = password;
        QCOMPARE(stream.socksConnect(&info, loopbackBe(), echo.port(), 3000), expectedResult);
        // A refused handshake leaves no tunnel, so there is nothing to echo.
        if (expectedResult != 0)
            return;

        const QByteArray message("ping through the proxy");
        QCOMPARE(stream.sendAll(message.constData(), size_t(message.size())), ssize_t(message.size()));
        QByteArray echoed;
        char buffer[64];
        while (echoed.size() < message.size() && stream.waitReadable(1999)) {
            const ssize_t count = stream.receive(buffer, sizeof buffer);
            if (count <= 0)
                break;
            echoed.append(buffer, count);
        }
        QCOMPARE(echoed, message);
    }

    void resolveIPv4_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<quint32>("expected");

        QTest::newRow("dotted address") << QByteArray("192.0.2.7") << quint32(htonl(0xc0000207));
        QTest::newRow("host name") << QByteArray("localhost") << quint32(htonl(INADDR_LOOPBACK));
        // The length 14 covers 9 address characters, the NUL and "junk"; the part after the NUL
        // must be ignored.
        QTest::newRow("text ends at its NUL") << QByteArray("127.0.0.1\0junk", 14) << quint32(htonl(INADDR_LOOPBACK));
        QTest::newRow("empty") << QByteArray("") << 0xffffffffu;
        QTest::newRow("absent") << QByteArray() << 0xffffffffu;
        // The .invalid domain is reserved and never resolves.
        QTest::newRow("lookup fails") << QByteArray("no-such-host.invalid") << 0xffffffffu;
        // This address is itself 0xffffffff, the value that reports failure, so a caller cannot
        // tell the two apart.
        QTest::newRow("broadcast looks like a failure") << QByteArray("255.255.255.255") << 0xffffffffu;
    }

    void resolveIPv4()
    {
        QFETCH(QByteArray, host);
        QFETCH(quint32, expected);

        QCOMPARE(quint32(::resolveIPv4(host)), expected);
    }
};

QTEST_GUILESS_MAIN(TestSocks)
#include "tst_socks.moc"
