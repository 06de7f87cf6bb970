/*
 * Searches for servers by SLP and prints a line for each one while the search is still running.
 * runFind and runFindRanges create a ScannerController, set it up, print the heading if a person
 * is to read the output, and block in runScan's event loop. The scanner's datagramReceived signal
 * brings each reply to processSlpReply, which filters it, drops addresses already listed, may
 * query the host name, and prints. The setters have to be called before runScan, since lines are
 * printed as replies come in.
 */
#include "findcommand.h"

#include "clioptions.h"
#include "commandsession.h"

#include <core/net/cslpmulticastscanner.h>
#include <core/net/cslprangescanner.h>
#include <core/net/slpreply.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkInterface>
#include <QTimer>

#include <algorithm>

namespace {

// A locally administered prefix: the servers' names carry only the last
// three octets of their hardware address.
constexpr char MacPrefix[] = "02:4b:56:";
// Names of some models start with it; the octets follow it.
constexpr char ModelPrefix[] = "KVX";

// Four groups of up to three digits and three dots.
constexpr int AddressWidth = 15;
// Eight groups of four hex digits and seven colons: 32 + 7.
constexpr int AddressWidth6 = 39;
// Six octets of two digits and five colons: 12 + 5.
constexpr int MacWidth = 17;
constexpr int ProductWidth = 19;
constexpr int VersionWidth = 12;
constexpr int HostNameWidth = 16;
// Beyond these a server is listed without its host name, so that replies
// naming ever new servers cannot hold the command open.
constexpr int MaxHostNameQueries = 16;
// Counted from the controller's construction and checked only before a query starts, so a query
// already running may go past it.
constexpr qint64 HostNameBudgetMs = 30000;

// Texts of a reply reach a terminal or a script: control characters become
// blanks, and in the comma-separated form so do commas.
QString printable(const QString &text, bool machineReadable)
{
    QString result = text;
    for (QChar &c : result) {
        if (c.category() == QChar::Other_Control || (machineReadable && c == QLatin1Char(',')))
            c = QLatin1Char(' ');
    }
    return result;
}

QString translated(const char *text)
{
    return QCoreApplication::translate("", text);
}

// Blocks until the closing timer fires. In multicast mode it runs options.timeout seconds from the
// start. With waitForWalk it is started only by finished, so the last addresses of a range still
// get the full time to answer.
void runScan(ScannerController &controller, const CLI_OPTIONS &options, bool waitForWalk)
{
    QEventLoop loop;
    QTimer closing;
    closing.setSingleShot(true);
    closing.setInterval(int(options.timeout) * 1000);
    QObject::connect(&closing, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The zero timer fires only inside loop.exec(), so the scan cannot begin, or finish, before
    // the connections below are made.
    QTimer::singleShot(0, &controller, &ScannerController::startScan);
    if (waitForWalk)
        QObject::connect(&controller, &ScannerController::finished, &closing, qOverload<>(&QTimer::start));
    else
        closing.start();
    loop.exec();
}

} // namespace

ScannerController::ScannerController(const QList<QHostAddress> &localAddresses, bool withHostName)
    : m_withHostName(withHostName)
{
    m_hostNameClock.start();
    // The scanner's sockets take the proxy the user set in the manager.
    const ManagerSettingsName managerName;
    // The controller is the parent, so the scanner is deleted along with it.
    m_multicastScanner = new CSlpMulticastScanner(this);
    for (const QHostAddress &address : localAddresses) {
        m_multicastScanner->addInterface(address);
        // A single IPv6 address is enough to widen the address column for the whole output.
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            m_ipv6 = true;
    }
    connect(m_multicastScanner, &CAbstractSlpScanner::datagramReceived, this,
            &ScannerController::processSlpReply);
}

ScannerController::ScannerController(const QList<QPair<QHostAddress, QHostAddress>> &ranges, bool withHostName)
    : m_withHostName(withHostName)
{
    m_hostNameClock.start();
    const ManagerSettingsName managerName;
    m_rangeScanner = new CSlpRangeScanner(this);
    m_rangeScanner->setRanges(ranges);
    // At most one request per millisecond.
    m_rangeScanner->setInterval(1);
    connect(m_rangeScanner, &CAbstractSlpScanner::datagramReceived, this, &ScannerController::processSlpReply);
    // Signal to signal: the end of the walk is passed on to runScan, which starts its closing time
    // then. The multicast constructor makes no such connection, so waitForWalk must be false
    // there.
    connect(m_rangeScanner, &CSlpRangeScanner::finished, this, &ScannerController::finished);
}

ScannerController::~ScannerController() = default;

// Compares the address alone and gives cend() if it is not listed. The iterator is good only until
// m_seenServers changes.
QList<FoundServer>::const_iterator ScannerController::findSeen(const QHostAddress &address) const
{
    return std::find_if(m_seenServers.cbegin(), m_seenServers.cend(),
                        [&address](const FoundServer &seen) { return seen.first == address; });
}

// The first reply from an address stays; a later one with other details is dropped and does not
// update the entry.
bool ScannerController::addSeen(const FoundServer &server)
{
    if (findSeen(server.first) != m_seenServers.cend())
        return false;
    m_seenServers.append(server);
    return true;
}

void ScannerController::startScan()
{
    // Each constructor sets one of the two scanners and leaves the other null, which is what
    // selects the mode here.
    if (m_multicastScanner)
        m_multicastScanner->sendDiscoveryRequest();
    else if (m_rangeScanner)
        m_rangeScanner->start();
}

void ScannerController::processSlpReply(const QHostAddress &senderIp, const QByteArray &datagram)
{
    QHostAddress address;
    KvxDeviceInfo info;
    // senderIp is only handed to the parser; the duplicate check, the query and the output use the
    // address that the parser yields.
    if (!parseSlpReply(datagram, senderIp, address, info))
        return;
    if (info.swId != 6 && !isKnownServerProject(info.project))
        return;
    // This comes before the host name query, so a repeated reply does not cost another blocking
    // query.
    if (!addSeen(FoundServer(address, info)))
        return;

    const QString addressText = address.toString();
    QString hostName;
    if (m_withHostName && m_hostNameQueries < MaxHostNameQueries && m_hostNameClock.elapsed() < HostNameBudgetMs) {
        // Counted before the outcome is known: failed queries use up the limit as well.
        ++m_hostNameQueries;
        CLI_OPTIONS options;
        options.server = addressText;
        options.port = info.port;
        options.tlsPort = info.sslPort;
        // A server that announces no plain port is asked over TLS.
        options.useTls = info.port == 0;
        // A fingerprint given for this run takes precedence over the one stored for the address.
        options.fingerprint = !m_fingerprint.isEmpty() ? m_fingerprint : storedFingerprint(addressText);
        // An unreachable server shows an empty name.
        (void)queryServerHostName(options, hostName);
    }

    const QString mac = printable(macFromServerName(info.name), m_machineReadable);
    const QString product = printable(info.product, m_machineReadable);
    const QString version = printable(info.version, m_machineReadable);
    hostName = printable(hostName, m_machineReadable);

    // Joined piece by piece: arg() would expand a "%1" inside a reply's text.
    QString line;
    if (m_machineReadable) {
        line = addressText + QLatin1Char(',') + mac + QLatin1Char(',') + product + QLatin1Char(',') + version;
        if (m_withHostName)
            line += QLatin1Char(',') + hostName;
    } else {
        // These widths and single blanks have to match formatFindHeader. A longer text is not cut
        // and shifts the columns after it.
        line = addressText.leftJustified(m_ipv6 ? AddressWidth6 : AddressWidth) + QLatin1Char(' ')
               + mac.leftJustified(MacWidth) + QLatin1Char(' ') + product.leftJustified(ProductWidth)
               + QLatin1Char(' ') + version.leftJustified(VersionWidth);
        if (m_withHostName)
            line += QLatin1Char(' ') + hostName.leftJustified(HostNameWidth);
    }
    printToStdout(line);
}

// addressWidth has to be the one the rows use, which depends on isIPv6(). With 15 the underline is
// 15+17+19+12 dashes and three blanks, 66 characters; the host name adds 17.
QString formatFindHeader(int addressWidth, bool withHostName)
{
    QString header = translated("IP address").leftJustified(addressWidth) + QLatin1Char(' ')
                     + translated("MAC address").leftJustified(MacWidth) + QLatin1Char(' ')
                     + translated("Product").leftJustified(ProductWidth) + QLatin1Char(' ')
                     + translated("Version").leftJustified(VersionWidth);
    if (withHostName)
        header += QLatin1Char(' ') + translated("Host name").leftJustified(HostNameWidth);
    header += QLatin1Char('\n') + QString(addressWidth, QLatin1Char('-')) + QLatin1Char(' ')
              + QString(MacWidth, QLatin1Char('-')) + QLatin1Char(' ') + QString(ProductWidth, QLatin1Char('-'))
              + QLatin1Char(' ') + QString(VersionWidth, QLatin1Char('-'));
    if (withHostName)
        header += QLatin1Char(' ') + QString(HostNameWidth, QLatin1Char('-'));
    return header;
}

QList<QHostAddress> localIPv4Addresses()
{
    QList<QHostAddress> result;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress(QHostAddress::LocalHost))
            continue;
        result.append(address);
    }
    return result;
}

QList<QHostAddress> localIPv6Addresses()
{
    QList<QHostAddress> result;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol
            || address == QHostAddress(QHostAddress::LocalHostIPv6))
            continue;
        result.append(address);
    }
    return result;
}

// Takes three pairs of characters after the prefix. "KVX1A2B3C" starts at 3 and gives 1a, 2b and
// 3c; a name without the model prefix starts at 2. mid() past the end gives an empty text, so a
// short name leaves octets empty rather than failing.
QString macFromServerName(const QString &name)
{
    const qsizetype first = name.startsWith(QLatin1String(ModelPrefix)) ? 3 : 2;
    const QString mac = QLatin1String(MacPrefix) + name.mid(first, 2) + QLatin1Char(':') + name.mid(first + 2, 2)
                        + QLatin1Char(':') + name.mid(first + 4, 2);
    return mac.toLower();
}

ServiceResult runFind(CLI_OPTIONS &options, bool machineReadable, bool ipv6)
{
    const QList<QHostAddress> addresses = ipv6 ? localIPv6Addresses() : localIPv4Addresses();
    auto *controller = new ScannerController(addresses, options.withHostName);
    controller->setMachineReadable(machineReadable);
    controller->setFingerprint(options.fingerprint);
    // The heading has to be out before runScan, because the rows are printed from within it.
    if (!machineReadable)
        printToStdout(formatFindHeader(controller->isIPv6() ? AddressWidth6 : AddressWidth, options.withHostName));
    runScan(*controller, options, false);
    delete controller;
    return ResultSuccess;
}

ServiceResult runFindRanges(const QList<QPair<QHostAddress, QHostAddress>> &ranges, CLI_OPTIONS &options,
                            bool machineReadable)
{
    auto *controller = new ScannerController(ranges, options.withHostName);
    controller->setMachineReadable(machineReadable);
    controller->setFingerprint(options.fingerprint);
    // Range mode does not set m_ipv6, so the narrow address column matches its rows.
    if (!machineReadable)
        printToStdout(formatFindHeader(AddressWidth, options.withHostName));
    runScan(*controller, options, true);
    delete controller;
    return ResultSuccess;
}
