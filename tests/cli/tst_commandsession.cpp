/*
 * Tests the steps a command goes through to reach a device server: resolving the name, filling the
 * session's address and ports, choosing the certificate pin, asking SLP, connecting and fetching
 * the device list. The early tests call one step each with values from a table. The later ones run
 * fetchDeviceList() or queryServerHostName() against a simulated server or an openssl TLS server
 * on the loopback address. All of them read settings from one sandbox that init() empties, and the
 * TLS tests share two certificates made once in initTestCase().
 */
#include <tests/support/freeport.h>

#include <cli/src/clioptions.h>
#include <cli/src/commandsession.h>

#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simslpresponder.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Serves both as the address to connect to and as the name of the server's group under "slots", so
// stored pins and keys match the session.
constexpr char Server[] = "127.0.0.1";

// Gives a new object each time. Callers drop it at the end of a statement or block, and that
// writes the value to the file before the tested code reads it.
std::unique_ptr<QSettings> managerSystemSettings()
{
    return std::make_unique<QSettings>(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                                       QLatin1String(SettingsKeys::managerApplication));
}

QString slotKey(const char *key)
{
    return QStringLiteral("slots/%1/%2").arg(QLatin1String(Server), QLatin1String(key));
}

bool runOpenssl(const QStringList &arguments, QByteArray *output = nullptr)
{
    // False covers a program that cannot be started, one that takes longer than 20 s, a crash and
    // a non-zero exit code. The output is filled in even then, so callers check the result first.
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    const bool done = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput();
    return done;
}

// A throw-away self-signed certificate and its key.
bool makeCertificate(const QString &dir, const QString &name)
{
    // "-nodes" leaves the key unencrypted, so that the server can load it without asking for a
    // passphrase. The name becomes both the file name and the certificate's common name, which
    // pinMatrix() compares later.
    return runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-subj", "/CN=" + name, "-days", "2", "-keyout", dir + "/" + name + ".key", "-out",
                       dir + "/" + name + ".pem"});
}

// "sha256 Fingerprint=AB:CD:..." as openssl itself computes it.
QByteArray opensslFingerprint(const QString &pemFile)
{
    QByteArray output;
    if (!runOpenssl({"x509", "-in", pemFile, "-noout", "-fingerprint", "-sha256"}, &output))
        return QByteArray();
    // Keeps what follows the "=", drops the line end and the colons and decodes the rest: "=AB:CD"
    // becomes the two bytes 0xab 0xcd, and a full digest gives 32.
    const QByteArray hex = output.mid(output.indexOf('=') + 1).trimmed().replace(':', "");
    return QByteArray::fromHex(hex);
}

class OpensslServer
{
public:
    ~OpensslServer()
    {
        // Ends the server even when a test function returns early on a failed check, so neither
        // the process nor its port outlives the test.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const QString &certificate, const QString &key, quint16 port)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("openssl"),
                        {"s_server", "-quiet", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-cert",
                         certificate, "-key", key});
        if (!m_process.waitForStarted(5000))
            return false;
        // A started process does not listen yet, so the port is tried until a connection is taken,
        // for about 10 s at most.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200))
                return true;
            // When openssl has already ended, for instance because the port was taken, waiting
            // longer is pointless.
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(50);
        }
        return false;
    }

    QByteArray output() { return m_process.readAll(); }

private:
    QProcess m_process;
};

CLI_OPTIONS optionsFor(quint16 plainPort, quint16 tlsPort)
{
    CLI_OPTIONS options;
    options.server = QLatin1String(Server);
    options.port = plainPort;
    options.tlsPort = tlsPort;
    // SLP stays off so that the given ports are used as they are; slpPorts() turns it on itself.
    options.useSlp = false;
    return options;
}

QByteArray pinBytes(const VARADeviceServer &session)
{
    // The length is passed along because a pin may contain zero bytes, at which a plain C string
    // would end.
    return QByteArray(reinterpret_cast<const char *>(session.pin().data()), qsizetype(session.pin().size()));
}

} // namespace

class TestCommandSession : public QObject
{
    Q_OBJECT

private:
    // As a member it is built with the test object, before any test function can create a
    // QSettings object.
    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase();
    void init();

    void resolve_data();
    void resolve();
    void resolveWithoutPreferredFamily();
    void sessionAddress_data();
    void sessionAddress();
    void sessionPin_data();
    void sessionPin();
    void pinChoice_data();
    void pinChoice();
    void certificateFile_data();
    void certificateFile();
    void storedFingerprintIsBase64();
    void portKeys_data();
    void portKeys();
    void pinMatrix_data();
    void pinMatrix();
    void handshakeIsBounded();
    void silentClaimsAreBounded();
    void slpPorts_data();
    void slpPorts();
};

void TestCommandSession::initTestCase()
{
    // These two names make a default-constructed QSettings, as in init(), the tool's own store.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
    QVERIFY(m_dir.isValid());
    // The first certificate is the one the TLS server presents; the second exists to be a valid
    // pin that does not match.
    QVERIFY2(makeCertificate(m_dir.path(), QStringLiteral("server")), "openssl req failed");
    QVERIFY2(makeCertificate(m_dir.path(), QStringLiteral("other")), "openssl req failed");
}

void TestCommandSession::init()
{
    m_sandbox.clear();
    // The host-name wait of a pin check need not last the default 5 s.
    QSettings tool;
    // Written after clear(), which would otherwise remove it again.
    tool.setValue(QStringLiteral("options/testClaimDevTimeout"), 300);
}

void TestCommandSession::resolve_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<QString>("address");

    QTest::newRow("IPv4 literal") << "127.0.0.1" << ResultSuccess << "127.0.0.1";
    QTest::newRow("IPv6 literal") << "::1" << ResultSuccess << "::1";
    // The scope has to survive the round trip, since a link-local address cannot be reached
    // without its interface.
    QTest::newRow("link-local with scope") << "fe80::1%lo" << ResultSuccess << "fe80::1%lo";
    QTest::newRow("host name") << "localhost" << ResultSuccess << "127.0.0.1";
    // The top-level domain "invalid" is reserved and does not resolve, so the row does not depend
    // on the network.
    QTest::newRow("unknown name") << "no-such-host.invalid" << ResultDnsFailed << "";
}

void TestCommandSession::resolve()
{
    QFETCH(QString, server);
    QFETCH(ServiceResult, result);
    QFETCH(QString, address);

    QHostAddress resolved;
    const CommandResult outcome = resolveServerAddress(server, resolved);
    QCOMPARE(outcome.result, result);
    if (result == ResultSuccess) {
        QCOMPARE(resolved.toString(), address);
        QVERIFY(outcome.text.isEmpty());
    } else {
        // A failed lookup must leave the address null. Its text is the standard message, a line
        // break and a further explanation that ends with a full stop.
        QVERIFY(resolved.isNull());
        const QString text = outcome.text;
        QVERIFY2(text.startsWith(serviceResultText(ResultDnsFailed) + QLatin1Char('\n'))
                     && text.endsWith(QLatin1Char('.')),
                 qPrintable(text));
    }
}

// IPv6 only, in the tool's own settings, and a name with IPv4 addresses
// alone: not found, and no address to connect to.
void TestCommandSession::resolveWithoutPreferredFamily()
{
    // The case needs a name without IPv6 addresses; where localhost has one, the lookup would
    // rightly succeed.
    const QHostInfo info = QHostInfo::fromName(QStringLiteral("localhost"));
    for (const QHostAddress &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("localhost has an IPv6 address here");
    }
    QSettings tool(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                   QLatin1String(SettingsKeys::cliApplication));
    tool.setValue(QStringLiteral("options/ipProtocolSupport"), 2);
    // The object stays open during the lookup, so the value has to be written out here.
    tool.sync();

    QHostAddress resolved;
    const CommandResult outcome = resolveServerAddress(QStringLiteral("localhost"), resolved);
    QCOMPARE(outcome.result, ResultDnsFailed);
    QVERIFY(resolved.isNull());
    // The lookup itself worked, so no explanation follows the standard message, unlike for the
    // unknown name in resolve().
    QCOMPARE(outcome.text, serviceResultText(ResultDnsFailed));
}

void TestCommandSession::sessionAddress_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<uint32_t>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("scope");

    // The bytes stand in the order in which the address is written: 192 is c0, then 00, 02 and 07.
    QTest::newRow("IPv4 in network order") << "192.0.2.7" << uint32_t(InAddrIpv4) << QByteArray::fromHex("c0000207")
                                           << 0u;
    QTest::newRow("IPv6") << "2001:db8::1" << uint32_t(InAddrIpv6)
                          << QByteArray::fromHex("20010db8000000000000000000000001") << 0u;
    // The index of "lo" is asked from the system, as a fixed number need not hold on each machine.
    QTest::newRow("link-local with the interface's index")
        << "fe80::1%lo" << uint32_t(InAddrIpv6) << QByteArray::fromHex("fe800000000000000000000000000001")
        << uint32_t(QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo")));
}

void TestCommandSession::sessionAddress()
{
    QFETCH(QString, server);
    QFETCH(uint32_t, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, scope);

    CLI_OPTIONS options = optionsFor(9200, 9443);
    options.server = server;
    // With TLS on, the address itself is still expected to carry the plain port; the TLS port is
    // kept apart and checked at the end.
    options.useTls = true;
    VARADeviceServer session;
    prepareSessionAddress(session, options);

    const InAddr address = session.serverAddress();
    QCOMPARE(address.kind, kind);
    if (kind == InAddrIpv4) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(address.ipv4Address.data()), 4), bytes);
        QCOMPARE(address.ipv4Port, uint16_t(9200));
    } else {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(address.ipv6Address.data()), 16), bytes);
        QCOMPARE(address.ipv6Port, uint16_t(9200));
        QCOMPARE(address.ipv6ScopeId, scope);
    }
    QCOMPARE(session.plainPort(), uint16_t(9200));
    QCOMPARE(session.tlsPort(), uint16_t(9443));
    QVERIFY(session.isTls());
}

void TestCommandSession::sessionPin_data()
{
    QTest::addColumn<QByteArray>("fingerprint");
    QTest::addColumn<QByteArray>("expected");

    // The same 32 bytes that sessionPin() sets beforehand, so this value means that the pin was
    // left as it was.
    const QByteArray earlier(32, '\x5a');
    const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256);
    QTest::newRow("digest") << digest << digest;
    QTest::newRow("insecure marker") << insecureCertificatePin() << insecureCertificatePin();
    // An empty fingerprint replaces the earlier pin with 32 zero bytes, while one of the wrong
    // length, here 5 bytes, is ignored.
    QTest::newRow("empty matches nothing") << QByteArray() << QByteArray(32, '\0');
    QTest::newRow("other length leaves the pin") << QByteArray("short") << earlier;
}

void TestCommandSession::sessionPin()
{
    QFETCH(QByteArray, fingerprint);
    QFETCH(QByteArray, expected);

    VARADeviceServer session;
    // A session with a known earlier pin shows the difference between a pin that was cleared and
    // one that was not touched.
    std::array<uint8_t, VARADeviceServer::PinSize> earlier;
    earlier.fill(0x5a);
    session.setPin(earlier);
    CLI_OPTIONS options = optionsFor(9200, 9443);
    options.fingerprint = fingerprint;
    prepareSessionAddress(session, options);
    QCOMPARE(pinBytes(session), expected);
}

void TestCommandSession::pinChoice_data()
{
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("verification");
    QTest::addColumn<bool>("certGiven");
    QTest::addColumn<QByteArray>("certDigest");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("expected");

    // The three candidates all differ, so the result tells which source was chosen.
    const QByteArray cert = QCryptographicHash::hash("cert", QCryptographicHash::Sha256);
    const QByteArray stored = QCryptographicHash::hash("stored", QCryptographicHash::Sha256);
    const QByteArray marker = insecureCertificatePin();
    QTest::newRow("--insecure beats --cert") << true << true << true << cert << stored << marker;
    QTest::newRow("verification off accepts any") << false << false << false << QByteArray() << stored << marker;
    QTest::newRow("--cert checked with verification off") << false << false << true << cert << stored << cert;
    QTest::newRow("--cert beats the stored pin") << false << true << true << cert << stored << cert;
    QTest::newRow("stored pin") << false << true << false << QByteArray() << stored << stored;
    QTest::newRow("nothing stored") << false << true << false << QByteArray() << QByteArray() << QByteArray();
    // The certificate was asked for but gave no digest. Although verification is off, the result
    // must stay empty and must not become the marker that accepts any certificate.
    QTest::newRow("unreadable --cert never accepts any")
        << false << false << true << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("unreadable --cert falls back to the stored pin")
        << false << false << true << QByteArray() << stored << stored;
}

void TestCommandSession::pinChoice()
{
    QFETCH(bool, insecure);
    QFETCH(bool, verification);
    QFETCH(bool, certGiven);
    QFETCH(QByteArray, certDigest);
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, expected);

    {
        const auto settings = managerSystemSettings();
        settings->setValue(QStringLiteral("options/certVerification"), verification);
        // An empty stored pin leaves the key out. The block closes the store before the choice is
        // made, so that the choice reads what was written.
        if (!stored.isEmpty())
            settings->setValue(slotKey(SettingsKeys::certSha256), stored.toBase64());
    }
    CLI_OPTIONS options = optionsFor(9200, 9443);
    // The certificate's digest goes in through the same field in which the chosen pin comes back,
    // so it has to be set before the call.
    options.fingerprint = certDigest;
    chooseCertificatePin(options, insecure, certGiven);
    QCOMPARE(options.fingerprint, expected);
}

void TestCommandSession::certificateFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("readable");

    QTest::newRow("PEM certificate") << "server.pem" << true;
    // A key file can be opened but holds no certificate; it counts as readable and still gives a
    // digest of 32 bytes.
    QTest::newRow("no certificate in the file") << "server.key" << true;
    QTest::newRow("missing file") << "absent.pem" << false;
}

void TestCommandSession::certificateFile()
{
    QFETCH(QString, file);
    QFETCH(bool, readable);

    const QString path = m_dir.filePath(file);
    QString errorText;
    const QByteArray digest = certificateFileFingerprint(path, &errorText);
    if (!readable) {
        QVERIFY(digest.isEmpty());
        QVERIFY(!errorText.isEmpty());
        return;
    }
    QCOMPARE(digest.size(), 32);
    if (file.endsWith(QLatin1String(".pem")))
        QCOMPARE(digest, opensslFingerprint(path));
    else
        // Matches no server's certificate.
        QCOMPARE(digest, QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256));
}

void TestCommandSession::storedFingerprintIsBase64()
{
    const QByteArray digest = QCryptographicHash::hash("pin", QCryptographicHash::Sha256);
    // The temporary store is destroyed at the end of this statement, which writes the pin before
    // the next line reads it.
    managerSystemSettings()->setValue(slotKey(SettingsKeys::certSha256), QString::fromLatin1(digest.toBase64()));
    QCOMPARE(storedFingerprint(QLatin1String(Server)), digest);
    // The pin belongs to one server; another address finds none.
    QCOMPARE(storedFingerprint(QStringLiteral("127.0.0.9")), QByteArray());
    // No value for certVerification is stored here, and a missing one counts as off.
    QVERIFY(!isCertVerificationEnabled());
}

// The keys that reach the server decide whether it shows the keyed port's
// device as usable: "-k" for all ports, else the user's stored key, else
// the system-wide one; stored keys are secrets or plain text.
void TestCommandSession::portKeys_data()
{
    QTest::addColumn<QString>("commandLineKey");
    QTest::addColumn<QVariant>("userKey");
    QTest::addColumn<QVariant>("systemKey");
    QTest::addColumn<bool>("rejected");

    const QVariant none;
    QTest::newRow("no key") << QString() << none << none << true;
    QTest::newRow("-k") << "s3cret" << none << none << false;
    // The wrong stored key makes the row meaningful: the device is usable just when the command
    // line's key was the one sent.
    QTest::newRow("-k beats stored keys") << "s3cret" << QVariant(storedSecretValue(QStringLiteral("wrong")))
                                          << none << false;
    QTest::newRow("user secret") << QString() << QVariant(storedSecretValue(QStringLiteral("s3cret"))) << none
                                 << false;
    QTest::newRow("system key when the user has none") << QString() << none << QVariant(QStringLiteral("s3cret"))
                                                       << false;
    // The right system key does not help here: a user key that exists is used even when it is
    // wrong.
    QTest::newRow("user key beats system key") << QString() << QVariant(QStringLiteral("wrong"))
                                               << QVariant(QStringLiteral("s3cret")) << true;
    QTest::newRow("wrong -k") << "wrong" << none << QVariant(QStringLiteral("s3cret")) << true;
}

void TestCommandSession::portKeys()
{
    QFETCH(QString, commandLineKey);
    QFETCH(QVariant, userKey);
    QFETCH(QVariant, systemKey);
    QFETCH(bool, rejected);

    // The key's name ends in the port number, 2, the same port that the device table below
    // protects.
    const QString key = QStringLiteral("slots/%1/usbPortKey2").arg(QLatin1String(Server));
    // Root keeps per-user data in the native format.
    if (userKey.isValid()) {
        QSettings user(QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                       QLatin1String(SettingsKeys::managerApplication));
        user.setValue(key, userKey);
    }
    if (systemKey.isValid())
        managerSystemSettings()->setValue(key, systemKey);

    SimDeviceTable table;
    QString error;
    // One storage device on port 2, and a key on that port. With a single device the check at the
    // end can look at the first list entry.
    QVERIFY(SimDeviceTable::fromJson(R"({"devices": [{"kind": "storage", "port": 2}],
                                         "ports": [{"port": 2, "key": "s3cret"}]})",
                                     table, error));
    SimDeviceServer server;
    QVERIFY2(server.start(SimServerConfig(), &error), qPrintable(error));
    server.setTable(table);

    // Nothing is expected to listen on the TLS port, so the list comes over the plain one.
    CLI_OPTIONS options = optionsFor(server.plainPort(), freePort());
    options.portKey = commandLineKey;
    VARADeviceServer session;
    QCOMPARE(fetchDeviceList(session, options).result, ResultSuccess);
    if (!commandLineKey.isEmpty()) {
        // Ports count from 1, and the command line's key must have been set for all of them, not
        // just for the keyed one.
        for (uint32_t port = 1; port <= VARADeviceServer::PortCount; ++port)
            QCOMPARE(session.getPortKey(port), commandLineKey.toUtf8());
    }
    VARADeviceList &list = session.deviceList();
    QCOMPARE(list.count(), size_t(1));
    // Bit 0 of the flags is set when the server did not accept the key sent for the device's port.
    QCOMPARE(bool(list.at(0)->flags() & 0x01), rejected);
}

// The certificate pin against a real TLS server: only the insecure marker
// or the server's own digest lets the session in; a refusal reports the
// certificate's verification errors line by line.
void TestCommandSession::pinMatrix_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<ServiceResult>("result");

    // Without a pin the system's own trust decides, and it does not know a certificate that was
    // made a moment ago.
    QTest::newRow("no pin: not trusted by the system") << "none" << ResultNoTlsConnection;
    QTest::newRow("--insecure") << "insecure" << ResultSuccess;
    QTest::newRow("--cert of the server") << "server.pem" << ResultSuccess;
    QTest::newRow("--cert of another server") << "other.pem" << ResultNoTlsConnection;
}

void TestCommandSession::pinMatrix()
{
    QFETCH(QString, pin);
    QFETCH(ServiceResult, result);

    const quint16 port = freePort();
    OpensslServer server;
    QVERIFY(server.start(m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key")),
                         port));

    // The plain port refuses: the session goes on with TLS.
    CLI_OPTIONS options = optionsFor(freePort(), port);
    if (pin == QLatin1String("insecure"))
        options.fingerprint = insecureCertificatePin();
    else if (pin != QLatin1String("none"))
        options.fingerprint = certificateFileFingerprint(m_dir.filePath(pin));

    QString hostName;
    // The openssl server completes the handshake but does not know the protocol, so an accepted
    // pin gives success with an empty name. That wait is the one init() shortens to 300 ms.
    const CommandResult asked = queryServerHostName(options, hostName);
    QCOMPARE(asked.result, result);
    QVERIFY(hostName.isEmpty());
    // The accepted rows end here because this server has no device list to give; the rest examines
    // the refusal.
    if (result == ResultSuccess)
        return;

    QCOMPARE(asked.text, serviceResultText(ResultNoTlsConnection));
    // This callback is the session's certificate check; after the refusal the certificate that the
    // server showed is in options.peerCertificate.
    VARADeviceServer session(verifyPeerCertificate);
    const CommandResult fetched = fetchDeviceList(session, options);
    QCOMPARE(fetched.result, ResultNoTlsConnection);
    QVERIFY(!options.peerCertificate.isNull());
    QCOMPARE(options.peerCertificate.subjectInfo(QSslCertificate::CommonName), QStringList{"server"});
    // The report begins with the result's standard message and needs at least one error line after
    // it, none of them empty.
    const QStringList report = certificateErrorReport(options, fetched.text).split(QLatin1Char('\n'));
    QVERIFY2(report.size() >= 2, qPrintable(report.join(QLatin1Char('|'))));
    QCOMPARE(report.first(), serviceResultText(ResultNoTlsConnection));
    for (const QString &line : report.mid(1))
        QVERIFY(!line.isEmpty());
}

// A server that takes the connection but never speaks TLS: the command
// still ends, with 41.
void TestCommandSession::handshakeIsBounded()
{
    SimDeviceServer server;
    SimServerConfig config;
    // Without a plain listener the session has to try TLS, where the server then stalls.
    config.listenPlain = false;
    config.selfSigned = true;
    QString error;
    QVERIFY2(server.start(config, &error), qPrintable(error));
    SimAnswerOptions answers;
    answers.stallTlsHandshake = true;
    server.setAnswerOptions(answers);

    CLI_OPTIONS options = optionsFor(freePort(), server.tlsPort());
    // The pin accepts any certificate, so a failure can come from the stalled handshake and not
    // from the check.
    options.fingerprint = insecureCertificatePin();
    QElapsedTimer timer;
    timer.start();
    VARADeviceServer session(verifyPeerCertificate);
    QCOMPARE(fetchDeviceList(session, options).result, ResultNoTlsConnection);
    // The bound is generous; it has to tell a handshake with a time limit from one that waits for
    // ever.
    QVERIFY2(timer.elapsed() < 25000, qPrintable(QString::number(timer.elapsed())));
}

// A server that lists its devices but answers no Test Claim: one silence
// ends the claims, instead of one wait per listed device.
void TestCommandSession::silentClaimsAreBounded()
{
    SimDeviceServer server;
    QString error;
    QVERIFY2(server.start(SimServerConfig(), &error), qPrintable(error));
    QVERIFY(server.table().devices.size() >= 3);
    SimAnswerOptions answers;
    answers.matchCommand = CmdTestClaimDevice2; // the simulator's version 7 takes the second form
    // Claim answers are held back for 60 s, far beyond the 15 s allowed below, so the command can
    // finish in time just by giving up on them.
    answers.delayMs = 60000;
    server.setAnswerOptions(answers);

    CLI_OPTIONS options = optionsFor(server.plainPort(), freePort());
    QElapsedTimer timer;
    timer.start();
    VARADeviceServer session(verifyPeerCertificate);
    // Unanswered claims do not make the command fail: the device list itself has arrived.
    QCOMPARE(fetchDeviceList(session, options).result, ResultSuccess);
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    server.stop();
}

// What the server's SLP reply does to the session's ports and TLS flag,
// inside a namespace of its own (the reply comes from port 427).
void TestCommandSession::slpPorts_data()
{
    QTest::addColumn<bool>("responder");
    QTest::addColumn<bool>("announcePlain");
    QTest::addColumn<bool>("useTls");
    QTest::addColumn<ServiceResult>("slpResult");
    QTest::addColumn<bool>("expectTls");

    QTest::newRow("plain port 0 means TLS at once") << true << false << false << ResultSuccess << true;
    QTest::newRow("announced ports replace the given ones") << true << true << false << ResultSuccess << false;
    QTest::newRow("-p 0 stays TLS") << true << true << true << ResultSuccess << true;
    // The failed query is no error for the command: it goes on with the given ports and still
    // fetches the list.
    QTest::newRow("no answer changes nothing") << false << true << false << ResultNoAnswer << false;
}

void TestCommandSession::slpPorts()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(bool, responder);
    QFETCH(bool, announcePlain);
    QFETCH(bool, useTls);
    QFETCH(ServiceResult, slpResult);
    QFETCH(bool, expectTls);
    QVERIFY(PrivateNetwork::run({"ip", "link", "set", "lo", "up"}));

    SimDeviceServer server;
    SimServerConfig config;
    config.selfSigned = true;
    QString error;
    QVERIFY2(server.start(config, &error), qPrintable(error));

    SimSlpResponder slp;
    if (responder) {
        SimSlpResponderConfig slpConfig;
        slpConfig.bindAddress = QHostAddress(QLatin1String(Server));
        // The reply lists the plain port, a comma and the TLS port; "0,9443" would announce a
        // server that takes TLS alone.
        slpConfig.ports = QByteArray::number(announcePlain ? server.plainPort() : 0) + ','
                          + QByteArray::number(server.tlsPort());
        QVERIFY2(slp.start(slpConfig, &error), qPrintable(error));
    }

    // The given ports lead nowhere: only the announced ones work.
    const quint16 givenPlain = responder ? freePort() : server.plainPort();
    CLI_OPTIONS options = optionsFor(givenPlain, freePort());
    options.useTls = useTls;
    options.fingerprint = insecureCertificatePin();
    {
        // This first session checks the query by itself, before the second one runs the whole
        // command with SLP on.
        VARADeviceServer session;
        prepareSessionAddress(session, options);
        QCOMPARE(querySlpServerInfo(session), slpResult);
        // For "-p 0" the announced plain port takes the session's TLS flag away, so false is
        // expected here. The command below must nevertheless end up on TLS.
        QCOMPARE(session.isTls(), expectTls && !useTls);
        if (responder) {
            QCOMPARE(session.tlsPort(), server.tlsPort());
            // An announced plain port of 0 does not overwrite the given one; it just switches the
            // session to TLS.
            QCOMPARE(session.plainPort(), announcePlain ? server.plainPort() : givenPlain);
        }
    }

    options.useSlp = true;
    VARADeviceServer session(verifyPeerCertificate);
    QCOMPARE(fetchDeviceList(session, options).result, ResultSuccess);
    QCOMPARE(session.isTls(), expectTls);
}

QTEST_GUILESS_MAIN(TestCommandSession)
#include "tst_commandsession.moc"
