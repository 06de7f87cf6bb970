/*
 * Drives a session with a device server from the settings to a finished device list. The address,
 * proxy, ports, TLS flag and pin go into the session first; port keys and an optional SLP query
 * then refine it, and the connection comes last, because it uses what the session holds by then.
 * Connecting starts without TLS unless the options ask for it, and falls back to TLS when no
 * connection is made. The manager's settings supply proxy, pins and keys, while the tool's own
 * settings supply the timeouts read here, so the application name in force during a read matters.
 */
#include "commandsession.h"

#include "clioptions.h"
#include "clisettings.h"

#include <core/local/serversettings.h>
#include <core/net/certificates.h>
#include <core/net/cslpsocket.h>
#include <core/net/kvxdeviceinfo.h>
#include <core/net/proxyinfo.h>
#include <core/net/slpreply.h>
#include <core/net/slprequest.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaprotocol.h>
#include <core/records/addressutils.h>
#include <core/util/cevent.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QSslCertificate>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t ListTimeoutMs = 10000;
constexpr uint64_t ClaimReplyTimeoutMs = 10000;
constexpr int SlpConnectTimeoutMs = 30000;

// The guard has to outlive the proxy lookup: the return value is built first, then the destructor
// puts the tool's name back.
std::unique_ptr<PROXY_INFO> managerProxyInfo(const QHostAddress &address)
{
    const ManagerSettingsName name;
    return proxyInfoForServer(address);
}

std::unique_ptr<QSettings> openManagerSystemSettings()
{
    return std::make_unique<QSettings>(QSettings::SystemScope, QCoreApplication::organizationName(),
                                       settingsApplicationName());
}

// Converts the address record already stored in the session, so setServerAddress must have run
// before.
QHostAddress sessionAddress(const VARADeviceServer &session)
{
    return fromVaraAddress(varaAddressFromInAddr(session.serverAddress()));
}

// The session's connect with the fall-back to TLS; ResultSuccess or
// ResultNoTlsConnection.
CommandResult connectWithFallback(VARADeviceServer &session)
{
    ServiceResult result = session.connect();
    // A TLS attempt answers ResultSuccess or ResultNoTlsConnection, so this
    // retries at most once.
    while (result == ResultNoConnection && !session.isTls()) {
        session.setTls(true);
        result = session.connect();
    }
    // Whatever the last attempt answered, the caller sees ResultNoTlsConnection: a refused plain
    // port followed by a refused TLS port ends here too. After a fall-back the session's TLS flag
    // stays set.
    if (result != ResultSuccess)
        return CommandResult::failure(ResultNoTlsConnection);
    return {};
}

// A default-constructed QSettings follows the current application name, so this reads the tool's
// own options as long as no ManagerSettingsName is alive around the call.
unsigned readToolOption(const SettingDef<unsigned> &definition)
{
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(settings, definition);
}

} // namespace

// The initialiser saves the old name before the body replaces it. The name is process-wide, so
// every QSettings built without an explicit name is affected meanwhile. Nested guards work: the
// inner one saves the shortened name and the outer one restores the full name.
ManagerSettingsName::ManagerSettingsName()
    : m_saved(QCoreApplication::applicationName())
{
    QCoreApplication::setApplicationName(settingsApplicationName());
}

ManagerSettingsName::~ManagerSettingsName()
{
    QCoreApplication::setApplicationName(m_saved);
}

CommandResult resolveServerAddress(const QString &server, QHostAddress &address)
{
    // A literal IPv4 or IPv6 address is taken as it is, without a lookup and without regard to the
    // IPv6 preference.
    if (address.setAddress(server))
        return {};

    // Blocks the calling thread until the resolver answers or gives up.
    const QHostInfo info = QHostInfo::fromName(server);
    if (info.error() != QHostInfo::NoError)
        return {ResultDnsFailed, serviceResultText(ResultDnsFailed) + QStringLiteral("\n%1.").arg(info.errorString())};
    const QHostAddress found = firstAddressOfProtocol(
        info.addresses(), preferIPv6() ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol);
    // A lookup can succeed and still leave no address to use; there is no resolver error to append
    // then.
    if (found.isNull())
        return CommandResult::failure(ResultDnsFailed);
    address = found;
    return {};
}

QByteArray storedFingerprint(const QString &server)
{
    const auto settings = openManagerSystemSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::slots));
    settings->beginGroup(server);
    // The decoded bytes are compared as a raw SHA-256 digest, so a usable entry decodes to 32
    // bytes.
    return QByteArray::fromBase64(settings->value(QLatin1String(SettingsKeys::certSha256)).toByteArray());
}

bool isCertVerificationEnabled()
{
    const auto settings = openManagerSystemSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(*settings, SettingsDefaults::certVerification);
}

// An empty result means the file could not be opened, and nothing else does: a digest is returned
// even for a file without a certificate. Callers that must tell that case apart have to check the
// contents themselves, as certificateSetting does.
QByteArray certificateFileFingerprint(const QString &filePath, QString *errorText)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorText != nullptr)
            *errorText = file.errorString();
        return QByteArray();
    }
    // A file without a certificate gives the digest of no data: a pin that
    // no server matches, so nothing is accepted by mistake.
    const QSslCertificate certificate(file.readAll(), QSsl::Pem);
    // The digest covers the DER form, so line breaks or text around the PEM block do not change
    // it. With several certificates in the file, the first one counts.
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
}

// The order of the tests is the precedence. options.server must already be set when this runs,
// since the stored pin is looked up under that name; without a server the fingerprint stays empty.
void chooseCertificatePin(CLI_OPTIONS &options, bool insecure, bool certGiven)
{
    if (insecure) {
        options.fingerprint = insecureCertificatePin();
        return;
    }
    // A certificate the user named is checked whatever the verification
    // option says.
    if (!options.fingerprint.isEmpty())
        return;
    // An unreadable --cert file must not turn into "accept anything".
    if (!certGiven && !isCertVerificationEnabled()) {
        options.fingerprint = insecureCertificatePin();
        return;
    }
    if (!options.server.isEmpty())
        options.fingerprint = storedFingerprint(options.server);
}

// The server must be a literal address by now, because QHostAddress does not look up host names.
// Callers resolve them first with resolveServerAddress.
void prepareSessionAddress(VARADeviceServer &session, const CLI_OPTIONS &options)
{
    const QHostAddress address(options.server);
    InAddr record;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        record.kind = InAddrIpv6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), record.ipv6Address.begin());
        record.ipv6Port = options.port;
        // A link-local address such as fe80::1%eth0 is ambiguous without its interface, so the
        // scope name is turned into the interface index. Without a scope, or with an unknown one,
        // the record gets 0.
        const int index = QNetworkInterface::interfaceIndexFromName(address.scopeId());
        record.ipv6ScopeId = index > 0 ? uint32_t(index) : 0;
    } else {
        record.kind = InAddrIpv4;
        const quint32 ipv4 = address.toIPv4Address();
        record.ipv4Address = {uint8_t(ipv4 >> 24), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 8), uint8_t(ipv4)};
        record.ipv4Port = options.port;
    }
    session.setServerAddress(record);
    // Reads the address back from the session, so it has to follow setServerAddress.
    session.setProxy(managerProxyInfo(sessionAddress(session)));

    session.setPlainPort(options.port);
    session.setTlsPort(options.tlsPort);
    session.setTls(options.useTls);

    std::array<uint8_t, VARADeviceServer::PinSize> pin{};
    // The length is checked before the copy because the pin array has a fixed size. A non-empty
    // fingerprint of another length leaves the session's pin untouched.
    if (options.fingerprint.size() == qsizetype(pin.size())) {
        std::copy(options.fingerprint.cbegin(), options.fingerprint.cend(), pin.begin());
        session.setPin(pin);
    } else if (options.fingerprint.isEmpty()) {
        // Matches no certificate: only the system's verification can accept.
        session.setPin(pin);
    }
}

QString readStoredPortKey(const QString &server, int port, QSettings::Scope scope, QSettings::Format format)
{
    QSettings settings(format, scope, QCoreApplication::organizationName(), settingsApplicationName());
    // With fallbacks on, a user-scope read would also search the system-wide settings, and a
    // caller could not tell which store a key came from.
    settings.setFallbacksEnabled(false);
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(server);
    return readSecret(settings, SettingsKeys::usbPortKey, port);
}

ServiceResult loadStoredPortKeys(const QString &server, VARADeviceServer *session)
{
    if (session == nullptr)
        return ResultInvalidParameter;
    QSettings::Scope scope = QSettings::UserScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    // Ports count from 1. The user's key wins over the system-wide one, and a port with neither
    // still gets a call, with an empty key.
    for (int port = 1; port <= int(VARADeviceServer::PortCount); ++port) {
        QString key = readStoredPortKey(server, port, QSettings::UserScope, format);
        // The Auto-Connect keys live in the system file of the native format,
        // whatever format a user's own list has.
        if (key.isEmpty())
            key = readStoredPortKey(server, port, QSettings::SystemScope, QSettings::NativeFormat);
        session->setPortKey(uint32_t(port), key.toUtf8());
    }
    return ResultSuccess;
}

// Changes the session's ports and TLS flag, so it belongs after prepareSessionAddress, which sets
// both from the options, and before the connect.
ServiceResult querySlpServerInfo(VARADeviceServer &session)
{
    const std::unique_ptr<CSlpSocket> socket = std::make_unique<CSlpSocket>();
    const QHostAddress address(sessionAddress(session).toString());

    {
        const std::unique_ptr<PROXY_INFO> info = managerProxyInfo(address);
        // SLP travels in datagrams, which Qt can relay through a SOCKS5 proxy but not through an
        // HTTP one. NoProxy is set explicitly because a socket otherwise takes the
        // application-wide proxy.
        if (info->type == PROXY_INFO::Socks5)
            socket->setProxy(proxyFromInfo(*info));
        else
            socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    ServiceResult result = ResultSuccess;
    socket->connectToHost(address, SlpPort);
    if (!socket->waitForConnected(SlpConnectTimeoutMs)) {
        result = ResultNoConnection;
    } else {
        slpWriteRequest(socket.get(), QByteArrayLiteral("service:x-kvxps://x-kvx-ip == ")
                                          + address.toString().toUtf8() + QByteArrayLiteral("/"));
        // The option is unsigned but the wait takes an int, where -1 means no time limit. Without
        // the cap a stored 4294967295 would become -1 and wait forever.
        const int replyTimeout = int(std::min(readToolOption(SettingsDefaults::slpReplyTimeout1), 0x7FFFFFFFu));
        if (!socket->waitForReadyRead(replyTimeout) || !socket->hasPendingDatagrams()) {
            result = ResultNoAnswer;
        } else {
            // Both the pending size and the read length can be -1 on an error; clamping to 0 turns
            // that into an empty datagram for the parser.
            QByteArray datagram(qMax<qint64>(socket->pendingDatagramSize(), 0), Qt::Uninitialized);
            const qint64 length = socket->readDatagram(datagram.data(), datagram.size());
            datagram.resize(qMax<qint64>(length, 0));
            QHostAddress server;
            KvxDeviceInfo info;
            // A reply that does not parse, or that announces neither port, leaves the session as
            // it was and still counts as ResultSuccess.
            if (parseSlpReply(datagram, address, server, info) && (info.port != 0 || info.sslPort != 0)) {
                if (info.port != 0)
                    session.setPlainPort(info.port);
                if (info.sslPort != 0)
                    session.setTlsPort(info.sslPort);
                // A plain port is preferred: ports 0 and 9443 switch TLS on, while any announced
                // plain port switches it off.
                session.setTls(info.port == 0);
            }
        }
    }
    socket->disconnectFromHost();
    return result;
}

bool waitForDeviceList(VARADeviceServer &session)
{
    return waitForEvent(session.getDeviceListEvent(), ListTimeoutMs) == 0;
}

void testClaimAllDevices(VARADeviceServer &session)
{
    // The address pairs are copied out so that the list's lock is released before the first send.
    std::vector<std::pair<uint8_t, uint8_t>> keys;
    {
        const VARADeviceList::Locked list = session.deviceList().locked();
        for (size_t i = 0; i < list->count(); ++i) {
            const VARADevice *device = list->at(i);
            keys.emplace_back(device->addr(), device->busno());
        }
    }
    // Sending takes the connection's lock: never while holding the list's.
    for (const auto &[addr, busno] : keys) {
        (void)session.sendTestClaimDevice(addr, busno);
        // A device that does not answer keeps its "in use" default; after
        // one silence the rest keep theirs too, or a server that lists many
        // devices and answers none would hold the tool for minutes.
        if (waitForEvent(session.getReplyEvent(), ClaimReplyTimeoutMs) != 0)
            break;
    }
}

CommandResult connectAndFetch(VARADeviceServer &session)
{
    CommandResult connected = connectWithFallback(session);
    if (!connected.succeeded())
        return connected;

    CommandResult result;
    // The version request opens the exchange, but what is awaited is the device list.
    session.sendGetVersion(CmdGetVersion);
    if (!waitForDeviceList(session)) {
        result = CommandResult::failure(ResultNoAnswer);
    } else {
        testClaimAllDevices(session);
    }
    // Reached with or without a list, once the test claims that need the connection are done. A
    // failed connect has returned earlier.
    session.disconnect();
    return result;
}

CommandResult fetchDeviceList(VARADeviceServer &session, CLI_OPTIONS &options)
{
    // Must come first: the SLP query needs the session's address and proxy, and its answer has to
    // overwrite the option ports, not the reverse.
    prepareSessionAddress(session, options);
    // Neither can stop the listing: a session is at hand, and without an
    // SLP answer the ports of the options stay.
    if (!options.portKey.isEmpty())
        session.setPortKey(0, options.portKey.toUtf8());
    else
        (void)loadStoredPortKeys(options.server, &session);
    if (options.useSlp) {
        (void)querySlpServerInfo(session);
        // "-p 0" asked for TLS; a reply announcing a plain port must not undo it.
        if (options.useTls)
            session.setTls(true);
    }

    CommandResult result = connectAndFetch(session);
    // Copied after a failure as well, because certificateErrorReport explains a failed TLS
    // connection from it.
    options.peerCertificate = session.peerCertificate();
    return result;
}

// Uses a session of its own with the ports from the options, without SLP or port keys. The options
// are const, so the certificate presented here is not recorded.
CommandResult queryServerHostName(const CLI_OPTIONS &options, QString &hostName)
{
    hostName.clear();
    VARADeviceServer session(verifyPeerCertificate);
    prepareSessionAddress(session, options);
    CommandResult result = connectWithFallback(session);
    if (!result.succeeded())
        return result;

    const unsigned timeout = readToolOption(SettingsDefaults::testClaimDevTimeout);
    session.sendGetHostName();
    // No reply leaves the name empty; that is all a caller needs to know.
    (void)waitForEvent(session.getHostNameEvent(), timeout);
    hostName = QString::fromUtf8(session.hostName());
    session.disconnect();
    return {};
}

QString certificateErrorReport(const CLI_OPTIONS &options, const QString &failureText)
{
    QString message = failureText;
    const QSslCertificate &certificate = options.peerCertificate;
    if (certificate.isNull())
        return message;
    const QByteArray digest = certificate.digest(QCryptographicHash::Sha256);
    // A certificate that matches the pin and is within its dates did not cause the failure, so its
    // verification errors, such as being self-signed, would mislead.
    if (digest == options.fingerprint && isCertificateCurrentlyValid(certificate))
        return message;
    const QList<QSslError> errors = verifyCertificate(certificate);
    for (const QSslError &error : errors) {
        message += QLatin1Char('\n');
        message += error.error() == QSslError::UnspecifiedError ? QStringLiteral("Untrusted certificate")
                                                                : error.errorString();
    }
    return message;
}
