/*
 * Looks for servers that are reachable again and offers their free devices for plugging in. A pass
 * rebuilds the targets, opens one asynchronous socket for each server and arms the timer for the
 * next pass. The socket's signals then decide: a server that answered, or one that refused a plain
 * connection, goes on to pluginServerPorts, which opens a session, selects devices, test-claims
 * them and starts their delay timers. A probe is known by its entry in m_probeSockets, which is
 * removed before its result is used. The session calls block this thread, so a stop reaches them
 * through StopControl and not through the event loop.
 */
#include "reconnectworker.h"

#include <core/util/serviceresult.h>
#include <service/src/cserviceobject.h>
#include <service/src/plugindelaytimer.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/autoconnectsettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <core/local/serversettings.h>
#include <core/net/certificates.h>
#include <core/net/proxyinfo.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/util/cevent.h>
#include <core/util/settingskeys.h>

#include <QDateTime>
#include <QHostInfo>
#include <QMap>
#include <QSettings>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

// The worker waits this much beyond the end of a reconnect pause.
constexpr int64_t PauseMarginMs = 1000;
// A stored interval of 0 would run passes back to back.
constexpr unsigned MinIntervalMs = 100;
constexpr int SerialNumberLimit = 125;
constexpr int OwnerNameLimit = 256;
constexpr unsigned MaxMaskPorts = 32;

// QTimer takes an int. A negative wait becomes 0, and one of 5000000000 ms becomes 2147483647; if
// a pause is cut short that way, work() reads the deadline again and waits for the rest.
int timerMs(int64_t ms)
{
    return int(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The option the service's own activations obey.
bool isIsochronousAllowedBySettings()
{
    return CServiceObject::isIsocEPAllowed();
}

QString serialNumberOf(const VARADevice &device)
{
    // In a USB device descriptor the index 0 means that the device has no serial number string, so
    // none is asked for.
    const UsbDeviceDescriptor *descriptor = device.deviceDescriptor();
    if (!descriptor || descriptor->iSerialNumber == 0)
        return QString();
    return device.getStringDescriptor(descriptor->iSerialNumber);
}

InAddr sessionAddress(const QHostAddress &address, uint16_t port)
{
    return inAddrFromVaraAddress(toVaraAddress(address, port));
}

// Everything but the server address, the TLS flag and the owner name; the
// interface field stays the target's.
void fillDeviceFields(DEVICE_INFO &record, const VARADevice &device, const VARADeviceServer &session)
{
    // The session fills the record first; the assignments after it have the last word on ids, port
    // and serial number.
    session.fillDeviceFields(record, device);
    record.idVendor = device.getVendorId();
    record.idProduct = device.getProductId();
    record.portNumber = device.portNumber();
    const QString serial = serialNumberOf(device);
    // A serial number over the limit is dropped, not cut, since a shortened one would name no real
    // device: 125 characters are kept, 126 give an empty string.
    record.serialNumber = serial.size() <= SerialNumberLimit ? serial : QString();
}

QString shortLocalHostName()
{
    QString name = QHostInfo::localHostName();
    // "desk7.lan.example" becomes "desk7"; a name without a dot stays as it is.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return name.left(OwnerNameLimit);
}

std::array<uint8_t, VARADeviceServer::PinSize> pinOf(const QByteArray &bytes)
{
    // Any length is accepted: missing bytes stay zero and surplus ones are ignored.
    std::array<uint8_t, VARADeviceServer::PinSize> pin{};
    std::copy_n(bytes.constData(), std::min<size_t>(pin.size(), size_t(bytes.size())), pin.begin());
    return pin;
}

} // namespace

void ReconnectWorker::StopControl::request()
{
    // The flag is set before the lock is taken. A pass that publishes its session later finds the
    // flag at its next isStopping(); one that has already published it is woken below. The mutex
    // keeps the session alive during the signals, because endPass clears the pointer under it
    // before deleting the session.
    stopping.store(true);
    std::lock_guard<std::mutex> locked(mutex);
    if (session) {
        // Both are auto-reset: the waiting call takes the signal and returns.
        (void)setEvent(session->getDeviceListEvent());
        (void)setEvent(session->getReplyEvent());
    }
}

// The timer is a child, so moveToThread takes it along with the worker; a QTimer can only be
// started from the thread it lives in.
ReconnectWorker::ReconnectWorker(ServiceClient *serviceClient, QObject *parent)
    : QObject(parent)
    , m_serviceClient(serviceClient)
    , m_timer(new QTimer(this))
    , m_stop(std::make_shared<StopControl>())
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ReconnectWorker::work);
}

ReconnectWorker::~ReconnectWorker()
{
    // The sockets are children and go with the worker; their aborted
    // connections must not reach the slots of a worker half destroyed.
    for (const Probe &probe : std::as_const(m_probeSockets))
        probe.socket->disconnect(this);
    m_probeSockets.clear();
}

void ReconnectWorker::work()
{
    // Returning without rearming the timer ends the chain of passes.
    if (!m_serviceClient || isStopping())
        return;

    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // One reading: a plug-out on the main thread may set a new pause meanwhile.
    const int64_t deadline = m_serviceClient->reconnectPauseDeadline();
    if (deadline > now) {
        // With 4000 ms of the pause left the timer runs 5000 ms, so the next call finds the
        // deadline behind it.
        m_timer->setInterval(timerMs(std::max<int64_t>(deadline - now, 0) + PauseMarginMs));
        m_timer->start();
        return;
    }
    // The value goes along so that the client can tell the expired pause from one set since.
    if (deadline != 0)
        m_serviceClient->clearReconnectPauseDeadline(deadline);

    unsigned intervalMs = 0;
    {
        const std::unique_ptr<QSettings> settings = serviceSettings();
        intervalMs = std::max(MinIntervalMs, readSetting(*settings, D::reconnectInterval));
    }
    m_timer->setInterval(timerMs(intervalMs));

    // Probes of an earlier pass may still be open. They refer to their target by host name only,
    // so a result whose target is gone finds a null address and ends in pluginServerPorts.
    rebuildTargets();
    const QList<VARA_ADDRESS> servers = m_targets.serverAddresses();
    for (const VARA_ADDRESS &server : servers)
        startProbe(server);
    // start() restarts a timer that is already running, so a pass from ReconnectCtrl::passNow
    // moves the next one a full interval away and does not add a second chain.
    m_timer->start();
}

void ReconnectWorker::rebuildTargets()
{
    if (m_serviceClient)
        m_targets.assignFromReactivationList(m_serviceClient->reactivationList());
    else
        m_targets.clear();
    (void)loadTargets();
}

bool ReconnectWorker::loadTargets()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(K::options));
    // Only the number of entries matters here. If there are any, unmasked ports become targets
    // too, with plug off, because a device on them may match the list; markAutoConnectPorts
    // settles that once the device list is known.
    const int autoConnectDevices = settings->beginReadArray(QLatin1String(K::autoConnect));
    settings->endArray();
    settings->endGroup();

    settings->beginGroup(QLatin1String(K::slots));
    const QStringList groups = settings->childGroups();
    for (const QString &group : groups) {
        QHostAddress groupAddress;
        // A group that names no address would give the zero record, which
        // connects to this host.
        if (!groupAddress.setAddress(group))
            continue;
        settings->beginGroup(group);
        const unsigned mask = readSetting(*settings, D::autoConnect);
        const unsigned ports = readSetting(*settings, D::reconnectNumberOfPorts);
        // The mask has a bit for 32 ports at most; servers have 20.
        for (unsigned n = 1; n <= ports && n <= MaxMaskPorts; ++n) {
            // Bit n - 1 stands for port n: a mask of 5 selects ports 1 and 3. The limit of the
            // loop keeps the shift at 31 or less.
            const bool masked = (mask & (1u << (n - 1))) != 0;
            if (!masked && autoConnectDevices == 0)
                continue;
            ReconnectTarget target;
            DEVICE_INFO &info = target.info;
            settings->beginGroup(K::portGroup(int(n)));
            info.interfaceNumber = readSetting(*settings, D::pluginMode) == 0 ? int16_t(-1) : int16_t(0);
            settings->endGroup();
            info.server = toVaraAddress(groupAddress, uint16_t(readSetting(*settings, D::port)));
            info.tlsPort = uint16_t(readSetting(*settings, D::sslPort));
            info.portNumber = n;
            info.portKey =
                readSecret(*settings, K::usbPortKey, int(n)).toUtf8().left(qsizetype(DeviceInfoCodec::PortKeySize));
            const QByteArray pin =
                QByteArray::fromBase64(settings->value(QLatin1String(K::certSha256)).toString().toLatin1());
            // Without this check pinOf would pad or cut a pin of another length into one that
            // matches no certificate; such a pin is left out and the record keeps its initial
            // value.
            if (pin.size() == qsizetype(info.certPin.size()))
                info.certPin = pinOf(pin);

            target.address = fromVaraAddress(info.server);
            const QString hostName = settings->value(QLatin1String(K::hostname)).toString();
            target.hostName = hostName.isEmpty() ? serverGroupName(info.server) : hostName;
            target.plug = masked;
            // rebuildTargets loads the reactivation list first, so a port that has a record there
            // keeps it, with its device ids, and the settings add nothing.
            if (!m_targets.containsPort(info.server, n))
                m_targets.appendIfAbsent(target);
        }
        settings->endGroup();
    }
    settings->endGroup();
    return true;
}

void ReconnectWorker::startProbe(const VARA_ADDRESS &server)
{
    const QString hostName = m_targets.hostNameOf(server);
    bool tls = false;
    uint16_t port = server.port;
    // A record without a plain port can only be reached over TLS; otherwise its TLS flag decides.
    if (server.port == 0 || m_targets.tlsFlagOf(server)) {
        tls = true;
        port = m_targets.tlsPortOf(server);
    }
    // A probe can outlast the interval, which may be as short as 100 ms against a time-out of
    // 5000. It is left to finish, and this pass opens no second one for the name.
    if (hostName.isEmpty() || m_probeSockets.contains(hostName))
        return;

    QHostAddress parsed;
    QAbstractSocket::NetworkLayerProtocol protocol = QAbstractSocket::IPv4Protocol;
    if (parsed.setAddress(hostName)) {
        protocol = parsed.protocol();
    } else {
        // A name has no address yet, so the proxy is looked up with a null one, and the setting,
        // not the text, chooses between IPv4 and IPv6.
        parsed = QHostAddress();
        protocol = preferIPv6() ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
    }
    if (!isIpProtocolAllowed(protocol, 0))
        return;

    QAbstractSocket *socket = nullptr;
    if (tls) {
        auto *secure = new QSslSocket(this);
        // Only whether the server speaks TLS counts here; the plug-in pass
        // checks its certificate against the pin.
        secure->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(secure, &QSslSocket::encrypted, this, &ReconnectWorker::onConnected);
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QAbstractSocket::connected, this, &ReconnectWorker::onConnected);
    }
    const std::unique_ptr<PROXY_INFO> proxy = proxyInfoForServer(parsed);
    socket->setProxy(proxyFromInfo(*proxy));

    // The entry must exist before the connect starts: the slots look the socket up here and ignore
    // one they do not find.
    m_probeSockets.insert(hostName, Probe{socket, port, QHostAddress()});
    connect(socket, &QAbstractSocket::disconnected, this, &ReconnectWorker::onDisconnected);
    connect(socket, &QAbstractSocket::stateChanged, this, &ReconnectWorker::onStateChanged);
    connect(socket, &QAbstractSocket::errorOccurred, this, &ReconnectWorker::onError);
    // The socket is the context object, so the time-out is dropped when the socket is deleted
    // first.
    QTimer::singleShot(ProbeTimeoutMs, socket, [this, socket] { onProbeTimeout(socket); });

    if (tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(hostName, port, QIODevice::ReadWrite, protocol);
    else
        socket->connectToHost(hostName, port, QIODevice::ReadWrite, protocol);
}

QString ReconnectWorker::probeHost(const QAbstractSocket *socket) const
{
    if (!socket)
        return QString();
    // The table is keyed by host name but signals only bring the socket, hence the search. An
    // empty result means the probe was discarded meanwhile, and the slots then return.
    for (auto it = m_probeSockets.cbegin(); it != m_probeSockets.cend(); ++it) {
        if (it->socket == socket)
            return it.key();
    }
    return QString();
}

void ReconnectWorker::discardProbe(const QString &hostName)
{
    const auto it = m_probeSockets.find(hostName);
    if (it == m_probeSockets.end())
        return;
    QAbstractSocket *socket = it->socket;
    m_probeSockets.erase(it);
    // Closing must not come back here as one more disconnected().
    socket->disconnect(this);
    socket->abort();
    // This is mostly called from a slot of the socket itself, which must not be deleted while it
    // is still emitting.
    socket->deleteLater();
}

void ReconnectWorker::onConnected()
{
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    const QString hostName = probeHost(socket);
    if (hostName.isEmpty())
        return;
    // The peer doubles as the mark that the server answered. Closing the connection then leads to
    // onDisconnected, which starts the plug-in pass.
    m_probeSockets[hostName].peer = socket->peerAddress();
    // Reachable is all the probe has to learn.
    socket->disconnectFromHost();
}

void ReconnectWorker::onDisconnected()
{
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    const QString hostName = probeHost(socket);
    if (hostName.isEmpty())
        return;
    // Copied, because discardProbe erases the entry.
    const Probe probe = m_probeSockets.value(hostName);
    const bool tls = qobject_cast<QSslSocket *>(socket) != nullptr;
    discardProbe(hostName);
    // A TLS peer that closed before the handshake ended never answered.
    if (isStopping() || probe.peer.isNull())
        return;
    m_targets.setAddressForHost(hostName, probe.peer);
    pluginServerPorts(hostName, probe.port, tls);
}

void ReconnectWorker::onStateChanged(QAbstractSocket::SocketState state)
{
    Q_UNUSED(state);
}

void ReconnectWorker::onError(QAbstractSocket::SocketError error)
{
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    const QString hostName = probeHost(socket);
    if (hostName.isEmpty())
        return;
    const bool plain = qobject_cast<QSslSocket *>(socket) == nullptr;
    discardProbe(hostName);
    // A refusal shows that the host is up, merely without a listener on the plain port. Other
    // errors, and any error of a TLS probe, end the attempt until the next pass.
    if (isStopping() || error != QAbstractSocket::ConnectionRefusedError || !plain)
        return;

    // The server may take TLS connections only.
    QHostAddress address;
    if (!address.setAddress(hostName)) {
        // The lookup blocks this thread. If it gives no address of the preferred protocol, the
        // null address makes pluginServerPorts return at once.
        const QHostInfo info = QHostInfo::fromName(hostName);
        address = firstAddressOfProtocol(info.addresses(),
                                         preferIPv6() ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol);
    }
    m_targets.setAddressForHost(hostName, address);
    // There is no plain port to pass on, hence 0; the session takes the TLS port from the server's
    // target.
    pluginServerPorts(hostName, 0, true);
}

void ReconnectWorker::onProbeTimeout(QAbstractSocket *socket)
{
    const QString hostName = probeHost(socket);
    if (!hostName.isEmpty())
        discardProbe(hostName);
}

void ReconnectWorker::onPluginDelayTimeout()
{
    auto *timer = dynamic_cast<PluginDelayTimer *>(sender());
    if (!timer)
        return;
    // A timer may fire after the stop was requested; its record is then dropped, but the timer is
    // deleted all the same.
    if (!isStopping())
        Q_EMIT pluginDevice(timer->deviceInfo());
    timer->deleteLater();
}

void ReconnectWorker::markAutoConnectPorts(const VARA_ADDRESS &server, VARADeviceServer &session)
{
    // The lock is held for as long as device pointers from the list are in use.
    const VARADeviceList::Locked list = session.deviceList().locked();
    for (size_t i = 0; i < list->count(); ++i) {
        const VARADevice *device = list->at(i);
        // Flags are only switched on here, so ports selected by the mask or the reactivation list
        // keep theirs. A port without a target is passed over.
        if (isAutoConnectDevice(device->getVendorId(), device->getProductId(), serialNumberOf(*device)))
            m_targets.setPlugFlag(server, ReconnectTargetList::mainPort(device->portNumber()), true);
    }
}

void ReconnectWorker::pluginServerPorts(const QString &hostName, uint16_t port, bool tls)
{
    const QHostAddress address = m_targets.addressOfHost(hostName);
    const VARA_ADDRESS server = m_targets.serverOfHost(hostName);
    if (address.isNull() || fromVaraAddress(server).isNull() || isStopping())
        return;

    unsigned delayMs = 0;
    {
        const std::unique_ptr<QSettings> settings = serviceSettings();
        delayMs = readSetting(*settings, D::reconnectSlotPluginDelay);
    }
    // These copies are taken before markAutoConnectPorts runs, so their plug flags can be out of
    // date; the selection below asks m_targets instead.
    const QMultiMap<uint32_t, ReconnectTarget> targets = m_targets.targetsByPort(server);
    const QMap<uint32_t, QByteArray> keys = m_targets.portKeysByPort(server);

    auto session = std::make_unique<VARADeviceServer>(
        [](x509_st *certificate) { return verifyPeerCertificate(certificate) != 0; });
    session->setServerAddress(sessionAddress(address, port));
    session->setPlainPort(port);
    session->setStatistics(1);
    // The proxy is looked up for fe80::1 where the address is fe80::1%eth0; the session itself
    // keeps the scope, which a link-local connect needs.
    QHostAddress withoutScope = address;
    withoutScope.setScopeId(QString());
    session->setProxy(proxyInfoForServer(withoutScope));
    if (tls) {
        session->setTlsPort(m_targets.tlsPortOf(server));
        session->setTls(true);
        session->setPin(sessionCertificatePin(pinOf(m_targets.pinOf(server))));
    }
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        session->setPortKey(it.key(), QString::fromUtf8(it.value()).toLocal8Bit());

    {
        // Published before the first blocking call, so that a stop request can wake the connect as
        // well.
        std::lock_guard<std::mutex> locked(m_stop->mutex);
        m_stop->session = session.get();
    }
    // Every way out from here on goes through endPass. The pointer is cleared first, under the
    // mutex, so that request() cannot signal a session that is being closed or deleted.
    const auto endPass = [&](bool connected) {
        {
            std::lock_guard<std::mutex> locked(m_stop->mutex);
            m_stop->session = nullptr;
        }
        if (connected)
            session->disconnect();
        session.reset();
    };

    if (session->connect() != ResultSuccess || isStopping()) {
        endPass(false);
        return;
    }
    if (session->refreshDeviceList(DeviceListTimeoutMs) != ResultSuccess || isStopping()) {
        endPass(true);
        return;
    }
    // Must come before the selection, which reads the flags set here.
    markAutoConnectPorts(server, *session);

    const bool isocAllowedBySettings = isIsochronousAllowedBySettings();
    // The records of step one, in device-list order for each port.
    QMap<uint32_t, QList<DEVICE_INFO>> selected;
    VARADeviceList &list = session->deviceList();
    {
        // Selecting and claiming are two steps so that the list lock is not held during the test
        // claims, each of which may wait up to TestClaimTimeoutMs.
        const VARADeviceList::Locked held = list.locked();
        for (size_t i = 0; i < held->count(); ++i) {
            const VARADevice *device = held->at(i);
            const uint32_t mainPort = ReconnectTargetList::mainPort(device->portNumber());
            if (!m_targets.plugFlagOf(server, mainPort))
                continue;
            // Isochronous transfers must be allowed either by the service's option for all ports
            // or by the session for this one.
            if (!isocAllowedBySettings && !session->isIsochronousAllowed(mainPort))
                continue;
            // The target supplies what the device cannot, such as port key, pin and interface
            // field; the device's own values are then written over the rest. When several targets
            // share the port, value() takes the last in list order.
            DEVICE_INFO record = targets.value(mainPort).info;
            fillDeviceFields(record, *device, *session);
            // The settings give 0 for a printer-only port, -1 otherwise.
            if (record.interfaceNumber >= 0)
                VARADeviceServer::applyPrinterInterface(record, *device);
            selected[mainPort].append(record);
        }
    }

    const QString ownerName = shortLocalHostName();
    for (auto group = selected.begin(); group != selected.end(); ++group) {
        // Counted anew for each port: devices on different ports do not wait for one another.
        int64_t step = 0;
        for (DEVICE_INFO &record : *group) {
            if (isStopping()) {
                endPass(true);
                return;
            }
            // In use, unlisted, silent or refused: not this pass.
            if (session->testClaimDevice(record.addr, record.busno, TestClaimTimeoutMs) != ResultSuccess)
                continue;
            if (tls) {
                record.tlsFlag = 1;
            } else {
                const VARADeviceList::Locked held = list.locked();
                // Looked up again by bus number and address because the lock was released since
                // the selection; a device that has left the list meanwhile gives 0.
                const VARADevice *device = held->find(record.busno, record.addr);
                record.tlsFlag = device ? uint8_t(device->encrypted() & 0xFF) : 0;
            }
            record.ownerName = ownerName;
            // The record names the address that answered, which can differ from the one in the
            // target; after a refused plain probe its port is 0.
            record.server = toVaraAddress(address, port);

            auto *timer = new PluginDelayTimer(this, record);
            connect(timer, &QTimer::timeout, this, &ReconnectWorker::onPluginDelayTimeout);
            // With a delay of 500 ms three free devices on one port start at 0, 500 and 1000 ms. A
            // device whose test claim failed does not advance step and leaves no gap. The product
            // is formed in 64 bits and then limited by timerMs.
            timer->start(timerMs(step * int64_t(delayMs)));
            ++step;
        }
    }
    endPass(true);
}
