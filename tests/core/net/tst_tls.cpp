/*
 * Tests CSecureStream against a real "openssl s_server" process that sends each line back
 * reversed. Setup creates a throwaway certificate and stores its pin; the tests then connect over
 * TCP, call startTls with a callback that compares pins, and exchange lines. They cover which
 * handshakes succeed, timeouts, peeking at decrypted bytes, a peer that closes, and ending TLS and
 * starting again on the same stream. Where it matters they also check the descriptor's blocking
 * mode before and after.
 */
#include <core/net/certificates.h>
#include <core/net/csecurestream.h>

#include "netpeers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Reads single bytes so that nothing behind the newline is consumed. On a timeout, an error or the
// end of the stream it returns what it has so far, and the caller's comparison then fails instead
// of hanging.
QByteArray readLine(CSecureStream &stream)
{
    QByteArray line;
    char byte;
    while (!line.endsWith('\n') && stream.isReadable(1999)) {
        const ssize_t count = stream.read(&byte, 1);
        if (count <= 0)
            break;
        line.append(byte);
    }
    return line;
}

} // namespace

class TestTls : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_certificate;
    QString m_key;
    // Pin of the server certificate, set once in initTestCase() and used by the tests as the
    // expected value.
    QByteArray m_pin;

    // openssl s_server on a port of its own choice, echoing each line
    // reversed ("CLOSE" ends the connection).
    bool startServer(PeerProcess &server, const QStringList &extraArguments, quint16 &port)
    {
        // Port 0 lets the kernel choose, so no other process can take the port between a probe and
        // the bind.
        QStringList arguments = {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                                 QStringLiteral("-cert"),    m_certificate,            QStringLiteral("-key"),
                                 m_key,                      QStringLiteral("-rev")};
        arguments += extraArguments;
        if (!server.start(QStringLiteral("openssl"), arguments))
            return false;
        port = server.waitForOutput(QRegularExpression(QStringLiteral("ACCEPT \\S+:(\\d+)")), 10000).toUShort();
        return port != 0;
    }

    // Sets up plain TCP; the caller starts TLS afterwards.
    bool connectTo(CSecureStream &stream, quint16 port)
    {
        return stream.open(Csock::KindIPv4) == 0 && stream.connect(loopbackBe(), port, 2000) == 0;
    }

    // The pin is captured by value, but calls is a bare pointer, so the counter must outlive the
    // callback. It lets a test check whether the certificate was examined at all.
    CSecureStream::AcceptCertificate acceptPin(const QByteArray &pin, int *calls = nullptr)
    {
        return [pin, calls](x509_st *peer) {
            if (calls)
                ++*calls;
            return certificatePin(peer) == pin;
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_certificate = m_dir.filePath(QStringLiteral("server.pem"));
        m_key = m_dir.filePath(QStringLiteral("server.key"));
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        // Creates a self-signed certificate valid for one day; -nodes leaves the key unencrypted
        // so the server can load it without a passphrase.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                       QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=test"),
                       QStringLiteral("-keyout"), m_key, QStringLiteral("-out"), m_certificate});
        QVERIFY(openssl.waitForFinished(30000));
        QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());

        BIO *file = BIO_new_file(QFile::encodeName(m_certificate).constData(), "r");
        QVERIFY(file);
        X509 *certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
        // Freed before the check below, because a failing QVERIFY returns from the method.
        BIO_free(file);
        QVERIFY(certificate);
        m_pin = certificatePin(certificate);
        X509_free(certificate);
        QCOMPARE(m_pin.size(), CertificatePinSize);
    }

    void handshake_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<bool>("pinMatches");
        // Whether the handshake gets far enough for the certificate callback to be called.
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("expectedResult");

        QTest::newRow("pin matches") << QStringList() << true << true << 0;
        QTest::newRow("pin mismatch refuses") << QStringList() << false << true << -1;
        QTest::newRow("TLS 1.2 without AES-GCM") << QStringList{QStringLiteral("-tls1_2")} << true << true << 0;
        // The client offers no AES-GCM suites for TLS 1.2, so the two sides share none and the
        // handshake fails before a certificate is shown: the callback count must stay 0.
        QTest::newRow("TLS 1.2 server with only AES-GCM suites")
            << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
                           QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256")}
            << true << false << -1;
        // OpenSSL configures TLS 1.3 suites separately from the older cipher list, so the
        // restriction tested above must not break this version.
        QTest::newRow("TLS 1.3 keeps its suites") << QStringList{QStringLiteral("-tls1_3")} << true << true << 0;
    }

    void handshake()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(bool, pinMatches);
        QFETCH(bool, asked);
        QFETCH(int, expectedResult);

        PeerProcess server;
        quint16 port = 0;
        QVERIFY2(startServer(server, serverArguments, port), server.output().constData());
        CSecureStream stream;
        QVERIFY(connectTo(stream, port));
        const int flagsBefore = ::fcntl(stream.fd(), F_GETFL);

        int calls = 0;
        // The wrong pin has the right size, so it is refused for its content and not its length.
        const QByteArray pin = pinMatches ? m_pin : QByteArray(CertificatePinSize, '\x5a');
        QCOMPARE(stream.startTls(acceptPin(pin, &calls), 5000), expectedResult);
        QCOMPARE(calls, asked ? 1 : 0);
        QCOMPARE(stream.hasTlsSession(), expectedResult == 0);
        QCOMPARE(stream.isTls(), expectedResult == 0);
        QVERIFY(stream.isOpen());
        // A failed handshake leaves the mode alone; after a good one the
        // descriptor stays non-blocking, so no TLS call can block for ever.
        const int expectedFlags = expectedResult == 0 ? (flagsBefore | O_NONBLOCK) : flagsBefore;
        QCOMPARE(::fcntl(stream.fd(), F_GETFL), expectedFlags);
        if (expectedResult != 0)
            return;

        QCOMPARE(stream.write("hello\n", 6), ssize_t(6));
        QCOMPARE(readLine(stream), QByteArray("olleh\n"));
    }

    void silentServerTimesOut()
    {
        // The kernel completes the TCP handshake; nobody ever answers.
        Csock listener;
        QVERIFY(listener.listen(Csock::KindIPv4, 4, 0) >= 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Tells which port the listener got, for the client to connect to.
        QCOMPARE(::getsockname(listener.fd(), reinterpret_cast<sockaddr *>(&address), &length), 0);

        CSecureStream stream;
        QVERIFY(connectTo(stream, ntohs(address.sin_port)));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(stream.startTls(acceptPin(m_pin), 1500), -1);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(errno, ETIMEDOUT);
        // Not cut to whole seconds: the wait must reach the full 1.5 s.
        QVERIFY2(elapsed >= 1490 && elapsed < 2500, qPrintable(QString::number(elapsed)));
        QVERIFY(!stream.hasTlsSession());
    }

    void peekAndPendingBytes()
    {
        PeerProcess server;
        quint16 port = 0;
        QVERIFY2(startServer(server, {}, port), server.output().constData());
        CSecureStream stream;
        QVERIFY(connectTo(stream, port));
        QCOMPARE(stream.startTls(acceptPin(m_pin), 5000), 0);
        stream.setNonBlocking();

        char buffer[16] = {};
        QElapsedTimer timer;
        timer.start();
        // In this test -2 means that no application data is available yet, as opposed to an end or
        // an error.
        ssize_t peeked = stream.peek(buffer, sizeof buffer);
        // Session tickets may be waiting; they are no data.
        while (peeked == -2 && stream.waitReadable(0))
            peeked = stream.peek(buffer, sizeof buffer);
        QCOMPARE(peeked, ssize_t(-2));
        QVERIFY(timer.elapsed() < 500);

        QCOMPARE(stream.write("abcdef\n", 7), ssize_t(7));
        QVERIFY(stream.isReadable(1999));
        // Retried because readiness does not promise that the complete 7-byte answer can be peeked
        // at on the first call.
        QTRY_COMPARE_WITH_TIMEOUT(stream.peek(buffer, sizeof buffer), ssize_t(7), 2000);
        QCOMPARE(QByteArray(buffer, 7), QByteArray("fedcba\n"));

        // Takes one byte of the 7, so 6 remain; as peek consumed nothing, this is still the first
        // one, "f".
        QCOMPARE(stream.read(buffer, 1), ssize_t(1));
        // The rest sits decrypted in the session, the socket itself is empty.
        QVERIFY(!stream.waitReadable(0));
        // A check of the descriptor alone would miss these bytes, so isReadable has to count the
        // data held in the session.
        QVERIFY(stream.isReadable(0));
        QCOMPARE(stream.read(buffer, sizeof buffer), ssize_t(6));
        QCOMPARE(QByteArray(buffer, 6), QByteArray("edcba\n"));
    }

    void readAfterPeerClosed()
    {
        PeerProcess server;
        quint16 port = 0;
        QVERIFY2(startServer(server, {}, port), server.output().constData());
        CSecureStream stream;
        QVERIFY(connectTo(stream, port));
        QCOMPARE(stream.startTls(acceptPin(m_pin), 5000), 0);
        stream.setNonBlocking();

        QCOMPARE(stream.write("CLOSE\n", 6), ssize_t(6));
        char buffer[64];
        QElapsedTimer timer;
        timer.start();
        ssize_t result;
        // Anything the server still sends comes first; then the end.
        while ((result = stream.read(buffer, sizeof buffer)) > 0) {
        }
        QCOMPARE(result, ssize_t(-1));
        // EAGAIN would mean "nothing yet"; a closed peer must be told apart from that, or a caller
        // would go on waiting.
        QVERIFY(errno != EAGAIN);
        QVERIFY(timer.elapsed() < 2000);
        // A session the peer has closed still shuts down without hanging.
        stream.tlsShutdown();
        QVERIFY(!stream.hasTlsSession());
        QVERIFY(timer.elapsed() < 3000);
    }

    void shutdown_data()
    {
        QTest::addColumn<bool>("peerStopped");

        QTest::newRow("peer answers the close notify") << false;
        QTest::newRow("peer never answers") << true;
    }

    void shutdown()
    {
        QFETCH(bool, peerStopped);

        PeerProcess server;
        quint16 port = 0;
        QVERIFY2(startServer(server, {}, port), server.output().constData());
        CSecureStream stream;
        QVERIFY(connectTo(stream, port));
        QCOMPARE(stream.startTls(acceptPin(m_pin), 5000), 0);
        const int flagsBefore = ::fcntl(stream.fd(), F_GETFL);

        // A stopped process keeps its connection, and the kernel still takes data for it, but it
        // never answers the close notify.
        if (peerStopped)
            QCOMPARE(::kill(server.processId(), SIGSTOP), 0);
        QElapsedTimer timer;
        timer.start();
        stream.tlsShutdown();
        const qint64 elapsed = timer.elapsed();
        // Resumed before the checks below, so a failing one does not leave the server stopped; the
        // second connection needs it running as well.
        if (peerStopped)
            QCOMPARE(::kill(server.processId(), SIGCONT), 0);
        QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
        QVERIFY(!stream.hasTlsSession());
        // Ending TLS must leave the TCP descriptor open and, as checked next, in the mode it had
        // before the shutdown.
        QVERIFY(stream.isOpen());
        QCOMPARE(::fcntl(stream.fd(), F_GETFL), flagsBefore);
        char byte;
        // Without a session a read must fail with ENOTCONN and not fall back to reading the bare
        // socket.
        QCOMPARE(stream.read(&byte, 1), ssize_t(-1));
        QCOMPARE(errno, ENOTCONN);

        // The same stream can start over.
        QCOMPARE(stream.close(), 0);
        // The same server process takes this second connection, with a new handshake and the same
        // pin.
        QVERIFY(connectTo(stream, port));
        QCOMPARE(stream.startTls(acceptPin(m_pin), 5000), 0);
        QCOMPARE(stream.write("again\n", 6), ssize_t(6));
        QCOMPARE(readLine(stream), QByteArray("niaga\n"));
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
