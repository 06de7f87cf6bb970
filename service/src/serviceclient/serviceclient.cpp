/*
 * Connects the local USB host controller driver with the sessions to the device servers. A request
 * from the driver comes in through a static callback, is matched to its session by instance number
 * and is passed on there; completions go back through writeUrb(). State notices make
 * followDevices() compare the driver's view with the mounted-device list, release lost devices at
 * their servers and note those that are to be plugged in again. A heartbeat thread drops sessions
 * that stay silent. The destructor ends the threads before it frees the lists they use.
 */
#include "serviceclient.h"

#include <core/driver/plugoutorigin.h>
#include <service/src/serviceclient/autoconnectsettings.h>
#include <service/src/serviceclient/serviceclienthost.h>
#include <service/src/serviceclient/urbforwarder.h>
#include <service/src/servicelogcategory.h>
#include <service/src/servicesettings.h>

#include <core/driver/usbmounteddevice.h>
#include <core/local/serversettings.h>
#include <core/net/certificates.h>
#include <core/net/proxyinfo.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaprotocol.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>
#include <core/util/check.h>
#include <core/util/deadline.h>
#include <core/util/protocollog.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QList>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

// The driver's callbacks carry no context: they find the bridge here.
std::atomic<ServiceClient *> s_instance{nullptr};

constexpr uint32_t DefaultHeartbeatSeconds = 30;
constexpr uint32_t DefaultDriverHeartbeatSeconds = 180;
constexpr int EventTimedOut = 110;

constexpr int MessageDeviceRemoved = 106;
constexpr int MessageServerRemoved = 107;
constexpr int MessageHeartbeatError = 108;
constexpr int MessageDriverLost = 109;
constexpr int MessageDriverBack = 110;

QByteArray addressText(const VARA_ADDRESS &address)
{
    return serverGroupName(address).toLatin1();
}

// Needs a reply whose head createCompletionHead() has already written: only the status and error
// are set here, so the completion still answers the request it was made for.
void failCompletion(QByteArray &reply, int32_t error)
{
    VaraSetUrb::setStatus(reply, int32_t(VaraStatusSystemError));
    VaraSetUrb::setError(reply, error);
}

bool sameMountedDevice(const DEVICE_INFO &first, const DEVICE_INFO &second)
{
    return isSameVaraAddress(first.server, second.server) && first.idVendor == second.idVendor
        && first.idProduct == second.idProduct && first.portNumber == second.portNumber;
}

} // namespace

ServiceClient::ServiceClient()
{
    m_mountedDevices.init();
    m_driver = std::make_unique<VARADriver>();
    m_driver->init(&ServiceClient::urbCallback, &ServiceClient::stateCallback);
    m_driver->setLinkCallback(&ServiceClient::linkCallback);
    m_sessions.init();
    m_heartbeatEvent = UniqueEvent::create(false, false);
    // Published last, so a callback that finds the object finds its members set up; until then the
    // static callbacks drop what they get.
    s_instance.store(this);
}

ServiceClient::~ServiceClient()
{
    // The heartbeat thread uses the sessions and the driver, so it has to end before either is
    // taken down.
    stop();
    // The reader thread is joined: no request or state notice comes any
    // more, and completions written from now on are refused by the link.
    RYX_CHECK(m_driver->close(), lcService, (void)0, "the driver link could not be closed");
    // Joins the receive threads, the last writers of completions and the
    // callers of the session callbacks.
    m_sessions.destroy();
    m_mountedDevices.destroy();
    m_reactivationList.clear();
    // The exchange writes to its first argument when it fails, hence the local copy. The pointer
    // is cleared only if it still names this object, so an instance created later stays reachable.
    ServiceClient *self = this;
    (void)s_instance.compare_exchange_strong(self, nullptr);
    m_driver.reset();
    m_stateChangeEvent.reset();
    m_heartbeatEvent.reset();
}

bool ServiceClient::open()
{
    // Before the reader runs: its first state notice sets it.
    if (!m_stateChangeEvent)
        m_stateChangeEvent = UniqueEvent::create(false, false);
    if (!m_stateChangeEvent)
        return false;
    return m_driver->open();
}

bool ServiceClient::start()
{
    if (m_heartbeatStarted)
        return true;
    if (!m_heartbeatEvent)
        return false;
    // Set before the thread exists, so the flag does not lag behind a successful start; a failed
    // one takes it back.
    m_running.store(true);
    if (!m_heartbeatThread.start(&ServiceClient::heartbeatThread, this)) {
        m_running.store(false);
        qCWarning(lcService, "cannot start the heartbeat thread");
        return false;
    }
    m_heartbeatStarted = true;
    return true;
}

void ServiceClient::stop()
{
    if (!m_heartbeatStarted)
        return;
    setEvent(m_heartbeatEvent.get());
    (void)m_heartbeatThread.join();
    m_heartbeatStarted = false;
    // A thread that ended on its own left the stop unconsumed.
    resetEvent(m_heartbeatEvent.get());
}

bool ServiceClient::hasDriverLink() const
{
    return m_driver && m_driver->isOpen();
}

void ServiceClient::systemLog(int id, const QString &text, ServiceClientHost::LogType type)
{
    // Loaded once, so the test and the call use the same pointer even if the host is changed in
    // between. Without a host the message is dropped.
    if (ServiceClientHost *host = m_host.load())
        host->systemLog(id, type, text);
}

// Sets up a session from the record but does not connect it, because pluginDevice() still has to
// give it the port key. The forwarder refers to the session and is handed over to it.
std::shared_ptr<VARADeviceServer> ServiceClient::createSession(const DEVICE_INFO &info)
{
    auto session = std::make_shared<VARADeviceServer>(
        [](x509_st *certificate) { return verifyPeerCertificate(certificate) != 0; });
    session->setServerAddress(inAddrFromVaraAddress(info.server));
    UrbForwarderHost &host = *this;
    session->setForwarding(std::make_unique<UrbForwarder>(*session, host));
    session->setStatistics(1);
    session->setProxy(proxyInfoForServer(fromVaraAddress(info.server)));
    session->setPlainPort(info.server.port);
    session->setTlsPort(info.tlsPort);
    session->setTls(info.tlsFlag != 0);
    if (info.tlsFlag != 0)
        session->setPin(sessionCertificatePin(info.certPin));
    return session;
}

// Works from the server inwards: a connected session first, then the mounted-device entry, then
// the session's own device entry, and the driver last. Devices with the same server address and
// TLS setting share a session, so connect() runs only when no connected one is found.
ServiceResult ServiceClient::pluginDevice(DEVICE_INFO *info, PluginReason reason, const std::wstring &user)
{
    logPrintf(true, "pluginDevice reason: %d\n\n", int(reason));
    if (!info || !hasDriverLink())
        return ResultInvalidParameter;
    // Before any server is asked: the driver could not take the device.
    if (!m_driver->isNodeUp()) {
        logPrintf(false, "ServiceClient::pluginDevice: the driver node is down\n\n");
        return ResultDriverError;
    }

    const bool tls = info->tlsFlag != 0;
    std::shared_ptr<VARADeviceServer> session = m_sessions.findByAddress(info->server, tls);
    if (session && !session->isConnected()) {
        // Connecting it again would replace the connection object under the
        // threads that still use it: a fresh session takes its place.
        (void)m_sessions.remove(session.get());
        session.reset();
    }
    const bool created = !session;
    if (created)
        session = createSession(*info);
    // Up to the first NUL: the record's field may be padded.
    const QByteArray portKey =
        info->portKey.left(qsizetype(qstrnlen(info->portKey.constData(), size_t(info->portKey.size()))));
    // The key goes in before connect(), and also into a session that is already up, since it
    // belongs to the port and not to the whole server. An empty key leaves the session as it is.
    if (!portKey.isEmpty())
        session->setPortKey(info->portNumber, portKey);
    if (created) {
        const ServiceResult result = session->connect();
        // Listed only now, so no other thread meets it half connected.
        m_sessions.append(session);
        // A session whose connect() failed has been listed too; the next attempt finds it
        // unconnected, removes it and makes a new one.
        if (result != ResultSuccess)
            return result;
    }

    // Ties the device to its session: the driver's requests carry this number, and cb_processURB()
    // looks the session up by it.
    const uint32_t instance = session->instanceNumber();
    {
        // Search and append share one lock, so two threads cannot list the same device twice. The
        // search goes by port and ids: a device that returns with a new bus number or address
        // reuses its entry, and setDeviceInfo() brings the record up to date.
        const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
        USBMountedDevice *device = devices->findByPort(info->server, info->idVendor, info->idProduct, info->portNumber);
        if (device) {
            device->setDeviceInfo(*info);
            // The driver names the device by the session that serves it now.
            device->setInstance(instance);
        } else {
            device = devices->append(std::make_unique<USBMountedDevice>(*info, instance));
        }
        device->setPluginReason(reason);
        device->setUserName(QString::fromStdWString(user));
    }
    session->addClaim();
    {
        const VARADeviceList::Locked devices = session->deviceList().locked();
        VARADevice *device = devices->find(info->busno, info->addr);
        if (!device)
            device = session->createDevice(info->busno, info->addr);
        device->addByteCounts(0, 0);
        device->setVendorId(info->idVendor);
        device->setProductId(info->idProduct);
    }

    // The driver comes last because requests and state notices may follow at once on its reader
    // thread; they need the entries made above to find the device and its session.
    if (m_driver->plugin(*info, instance) == ResultSuccess) {
        logPrintf(false, "ServiceClient::pluginDevice: Device plugged in (%s bus:%d addr:%d)\n\n",
                  addressText(info->server).constData(), int(info->busno), int(info->addr));
        return ResultSuccess;
    }
    cb_deviceStateChanged();
    return ResultDriverError;
}

// Success means that the driver took the order, not that the entry is gone: it leaves the list
// when followDevice() sees the new state. A device whose recorded state is VaraStateUnknown is
// refused before any setting is touched.
ServiceResult ServiceClient::plugoutDevice(USBMountedDevice *device, bool byUser)
{
    if (!hasDriverLink())
        return ResultInvalidParameter;
    if (!device)
        return ResultNotActivated;
    const USBMountedDevice::Snapshot now = device->snapshot();
    logPrintf(false, "ServiceClient::plugoutDevice: addr: %d, busno: %d\n\n", int(now.info.addr),
              int(now.info.busno));
    if (now.state == VaraStateUnknown)
        return ResultNotActivated;
    // This comes before the driver is asked: its state notice may arrive at once, and
    // followDevice() could put a device still marked PlugoutNotRequested on the reactivation list.
    if (byUser)
        forgetDevice(*device);
    return m_driver->plugout(*device) ? ResultSuccess : ResultDriverError;
}

ServiceResult ServiceClient::ejectDevice(USBMountedDevice *device, bool byUser)
{
    if (!hasDriverLink())
        return ResultInvalidParameter;
    if (!device)
        return ResultNotActivated;
    // No state test: the driver may know a device that we never saw answer.
    if (byUser)
        forgetDevice(*device);
    return m_driver->eject(*device) ? ResultSuccess : ResultDriverError;
}

// Keeps a device that the user gave up from coming back by itself. Three routes are closed: the
// port's auto-connect bit, the device's entry in the auto-connect array and, through the origin
// mark, the reactivation list. The host is told last, after the settings have been changed.
void ServiceClient::forgetDevice(USBMountedDevice &device)
{
    const DEVICE_INFO info = device.deviceInfo();
    clearAutoConnectPort(info.server, info.portNumber);
    removeAutoConnectDevice(info.idVendor, info.idProduct, info.serialNumber);
    device.setPlugoutOrigin(PlugoutRequested);
    if (ServiceClientHost *host = m_host.load())
        host->sendNotification(RyxLocal::NotifyConfigChanged, QByteArray(), 0);
}

ServiceResult ServiceClient::plugoutAllDevices()
{
    if (!hasDriverLink())
        return ResultInvalidParameter;
    {
        // The marks come first, so the losses that follow do not reach the reactivation list. The
        // auto-connect settings stay as they are, unlike after a user's plug-out of a single
        // device. The lock ends before the driver is called.
        const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
        for (USBMountedDevice *device : devices->devices())
            device->setPlugoutOrigin(PlugoutRequested);
    }
    return m_driver->plugoutAll(m_mountedDevices) ? ResultSuccess : ResultDriverError;
}

// The list owns the device, and followDevice() may destroy it, so the pointer lasts only as long
// as the entry.
USBMountedDevice *ServiceClient::findMountedDevice(const DEVICE_INFO &info)
{
    return m_mountedDevices.findByDevice(info.busno, info.addr, info.server);
}

USBMountedDevice *ServiceClient::findMountedDeviceByPort(const DEVICE_INFO &info, uint16_t vendorId,
                                                         uint16_t productId, uint32_t port)
{
    return m_mountedDevices.findByPort(info.server, vendorId, productId, port);
}

USBMountedDevice *ServiceClient::findMountedDeviceByUser(const DEVICE_INFO &info, uint16_t vendorId,
                                                         uint16_t productId, const QString &user)
{
    return m_mountedDevices.findByUser(info.server, vendorId, productId, user);
}

void ServiceClient::getCompressionInfo(const VARA_ADDRESS &server, uint8_t busno, uint8_t addr, bool tls,
                                       uint64_t &uncompressed, uint64_t &compressed)
{
    // Cleared first, so an unknown server or device reads as 0 for both.
    uncompressed = 0;
    compressed = 0;
    const std::shared_ptr<VARADeviceServer> session = m_sessions.findByAddress(server, tls);
    if (!session)
        return;
    const VARADeviceList::Locked devices = session->deviceList().locked();
    if (const VARADevice *device = devices->find(busno, addr)) {
        const VARADevice::ByteCounts counts = device->getByteCounts();
        uncompressed = counts.uncompressed;
        compressed = counts.compressed;
    }
}

void ServiceClient::getTransferCounters(const VARA_ADDRESS &server, bool tls, uint64_t &sent, uint64_t &received)
{
    sent = 0;
    received = 0;
    const std::shared_ptr<VARADeviceServer> session = m_sessions.findByAddress(server, tls);
    if (!session)
        return;
    const UrbForwarder *forwarder = UrbForwarder::of(*session);
    if (!forwarder)
        return;
    const UrbForwarder::TransferCounters counters = forwarder->transferCounters();
    // The passes fill the upper 32 bits and the bytes the lower: 1 pass and 5 bytes give
    // 4294967301. The cast widens the value before the shift, which would push the passes out of a
    // 32-bit type.
    sent = uint64_t(counters.sent.passes) << 32 | counters.sent.bytes;
    received = uint64_t(counters.received.passes) << 32 | counters.received.bytes;
}

bool ServiceClient::setDriverHeartbeatTimeout(uint32_t seconds)
{
    return hasDriverLink() && m_driver->setHeartbeatTimeout(seconds);
}

void ServiceClient::setReconnectPauseDeadline(int64_t msSinceEpoch)
{
    std::lock_guard<std::mutex> locked(m_deadlineMutex);
    m_reconnectPauseDeadline = msSinceEpoch;
}

int64_t ServiceClient::reconnectPauseDeadline() const
{
    std::lock_guard<std::mutex> locked(m_deadlineMutex);
    return m_reconnectPauseDeadline;
}

// Clears the deadline only if it is still the one the caller saw pass. If the caller read 1000 and
// another thread has set 5000 since, the 5000 stays; a plain reset to 0 would cancel that new
// pause.
void ServiceClient::clearReconnectPauseDeadline(int64_t passed)
{
    std::lock_guard<std::mutex> locked(m_deadlineMutex);
    if (m_reconnectPauseDeadline == passed)
        m_reconnectPauseDeadline = 0;
}

void ServiceClient::urbCallback(QByteArray request)
{
    if (ServiceClient *client = s_instance.load())
        client->cb_processURB(std::move(request));
}

void ServiceClient::stateCallback()
{
    if (ServiceClient *client = s_instance.load())
        client->cb_deviceStateChanged();
}

void ServiceClient::linkCallback(bool up)
{
    if (ServiceClient *client = s_instance.load())
        client->cb_driverLinkChanged(up);
}

// While there is a driver, a request is either taken by its session or completed here, so that the
// driver is not left waiting for an answer. The lock is held until the return.
void ServiceClient::cb_processURB(QByteArray request)
{
    CMutexLocker urb(urbLock());
    if (!m_driver)
        return;
    const uint32_t instance = VaraGetUrb::instance(request);
    const bool tls = VaraGetUrb::tlsFlag(request) != 0;
    const uint8_t kind = VaraGetUrb::kind(request);

    QByteArray reply;
    // The head is built before the session is looked up, since the failures below need it to
    // answer. A request it cannot be built for gets a malformed completion and goes no further.
    if (VaraSetUrb::createCompletionHead(request, reply) != ResultSuccess) {
        qCWarning(lcService, "driver request %u of %lld bytes asks for an impossible completion",
                  VaraGetUrb::noticeNumber(request), static_cast<long long>(request.size()));
        (void)m_driver->writeUrb(VaraSetUrb::malformedCompletion(request));
        return;
    }

    const std::shared_ptr<VARADeviceServer> session = m_sessions.findByInstance(instance, tls);
    if (!session) {
        logPrintf(true, "ServiceClient::cb_processURB():IO_TYPE_URB  pIoRequest, Error, wrong IP address 0x%x\n\n",
                  instance);
        failCompletion(reply, VaraSysNoSuchDevice);
        (void)m_driver->writeUrb(reply);
        return;
    }
    // The reply is written before the session is removed. The shared pointer keeps the object
    // alive to the end of this function, even once the list has let it go.
    if (!session->isConnected()) {
        logPrintf(false, "ServiceClient::cb_processURB(): no connection to server 0x%x\n", instance);
        failCompletion(reply, VaraSysNoSuchDevice);
        (void)m_driver->writeUrb(reply);
        (void)m_sessions.remove(session.get());
        return;
    }
    // With a result of 1 the session answers for the request from then on, and a second completion
    // must not be written here.
    if (session->processURB(request, reply) == 1)
        return;
    // Saved at once, before logging or other calls can change errno.
    const int error = errno;
    // An unlink of a URB that is no longer pending completes as the session left it.
    if (kind != VaraKindUnlinkUrb) {
        logPrintf(false, "ServiceClient::cb_processURB(): Error: send failed %d 0x%x\n", error, instance);
        failCompletion(reply, VaraSysProtocolError);
    }
    (void)m_driver->writeUrb(reply);
}

void ServiceClient::cb_deviceStateChanged()
{
    if (!m_driver)
        return;
    followDevices(false);
}

void ServiceClient::cb_driverLinkChanged(bool up)
{
    if (up) {
        systemLog(MessageDriverBack,
                  QCoreApplication::translate("ServiceClient", "The USB host controller driver answers again."),
                  ServiceClientHost::LogType::Success);
        if (ServiceClientHost *host = m_host.load())
            host->driverLinkRestored();
        return;
    }
    systemLog(MessageDriverLost,
              QCoreApplication::translate("ServiceClient",
                                          "The USB host controller driver does not answer: its devices have "
                                          "been removed. The service connects to it again as soon as it "
                                          "answers."),
              ServiceClientHost::LogType::Error);
    followDevices(true);
}

// Works in two passes: under the list's lock it updates the devices and collects the records of
// those lost, then, without the lock, it tells their servers. With driverGone the driver is not
// asked and the state is taken as VaraStateUnknown.
void ServiceClient::followDevices(bool driverGone)
{
    bool changed = false;
    QList<DEVICE_INFO> released;
    {
        const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
        // A copy: a device that left the driver is destroyed on the way.
        for (USBMountedDevice *device : devices->devices()) {
            // Copied beforehand, because the device no longer exists when followDevice() returns
            // with removed set.
            const DEVICE_INFO info = device->deviceInfo();
            bool removed = false;
            if (followDevice(device, driverGone, removed))
                changed = true;
            if (removed && std::none_of(released.cbegin(), released.cend(), [&](const DEVICE_INFO &other) {
                    return sameMountedDevice(info, other);
                }))
                released.append(info);
        }
    }
    // Outside the mounted-device lock: sending takes the connection's lock,
    // under which the receive thread takes the mounted-device lock.
    for (const DEVICE_INFO &info : released) {
        const std::shared_ptr<VARADeviceServer> session = m_sessions.findByAddress(info.server, info.tlsFlag != 0);
        if (!session)
            continue;
        // A connected server is told to free the device; a session without a connection cannot
        // pass that on and is taken off the list.
        if (session->isConnected()) {
            logPrintf(false, "ServiceClient::cb_deviceStateChanged: release device: bus:%d addr:%d \n\n",
                      int(info.busno), int(info.addr));
            session->sendReleaseDevice(info.addr, info.busno);
        } else {
            (void)m_sessions.remove(session.get());
        }
    }
    if (changed && m_stateChangeEvent)
        setEvent(m_stateChangeEvent.get());
}

bool ServiceClient::deviceStateChanged(USBMountedDevice *device, bool &removed)
{
    return followDevice(device, false, removed);
}

// Returns true when the state changed, and for a valid device also whenever driverGone is set.
// When removed comes back true, the device has been destroyed and the caller's pointer must not be
// used again.
bool ServiceClient::followDevice(USBMountedDevice *device, bool driverGone, bool &removed)
{
    removed = false;
    if (!device || !m_driver)
        return false;
    // followDevices() already holds this lock when it calls, so the lock has to let the same
    // thread take it again. Callers that come through deviceStateChanged() get it here.
    const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
    const USBMountedDevice::Snapshot before = device->snapshot();
    const DEVICE_INFO &info = before.info;
    const uint32_t instance = before.instance;
    const VaraDeviceState old = before.state;
    const VaraDeviceState now = driverGone ? VaraStateUnknown : m_driver->getDeviceState(info, instance);
    device->setState(now);
    logPrintf(false, "ServiceClient::deviceStateChanged: old state: %d new state:%d [%s] %d.%d)\n\n", int(old),
              int(now), addressText(info.server).constData(), int(info.busno), int(info.addr));
    // A device plugged in but not yet reported goes with the driver all the same.
    if (now == old && !driverGone)
        return false;
    // The device is back, so the reconnection has nothing left to do for it. The removal goes by
    // USB port: a device on port 3002 also clears the server's entries for 3 and 3001.
    if (old != VaraStateActivated && now == VaraStateActivated) {
        m_reactivationList.remove(info);
        uint16_t value = 0;
        QByteArray answer;
        if (m_driver->queryDevice(info, instance, value, answer))
            device->setDriverData(answer);
        return true;
    }
    // Another state in which this host still uses the device counts as a change but keeps the
    // entry; past this line the device is treated as lost.
    if (isDeviceInUseByThisHost(now))
        return true;
    // Lost without a plug-out request: the reconnection brings it back,
    // unless the Vuvurov-Odevezuv list plugs it in wherever it appears.
    if (device->plugoutOrigin() == PlugoutNotRequested
        && !isAutoConnectDevice(info.idVendor, info.idProduct, info.serialNumber))
        m_reactivationList.addIfAbsent(info);
    removed = true;
    (void)devices->erase(device);
    return true;
}

bool ServiceClient::writeCompletion(const QByteArray &completion)
{
    return m_driver && m_driver->writeUrb(completion);
}

bool ServiceClient::plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance)
{
    return m_driver && m_driver->plugoutByServer(addr, busno, instance);
}

void ServiceClient::onDeviceRemoved(uint8_t busno, uint8_t addr, const InAddr &server)
{
    if (ServiceClient *client = s_instance.load())
        client->deviceRemoved(busno, addr, server);
}

void ServiceClient::onServerRemoved(const InAddr &server)
{
    if (ServiceClient *client = s_instance.load())
        client->connectionLost(server);
}

void ServiceClient::onOwnerOusted(uint8_t busno, uint8_t addr, const InAddr &server)
{
    if (ServiceClient *client = s_instance.load())
        client->ownerOusted(busno, addr, server);
}

void ServiceClient::onOwnerOustedEx(const varaOusted &ousted, const InAddr &server)
{
    if (ServiceClient *client = s_instance.load())
        client->ownerOustedEx(ousted, server);
}

// Only reports the loss; the entry stays until followDevice() sees the driver's state change. A
// device that is not in the list gives no message. The port is copied out so that the message is
// sent without the list's lock.
void ServiceClient::deviceRemoved(uint8_t busno, uint8_t addr, const InAddr &server)
{
    const VARA_ADDRESS address = varaAddressFromInAddr(server);
    uint32_t port = 0;
    {
        const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
        const USBMountedDevice *device = devices->findByDevice(busno, addr, address);
        if (!device)
            return;
        port = device->deviceInfo().portNumber;
    }
    systemLog(MessageDeviceRemoved,
              QCoreApplication::translate("ServiceClient", "%1, port %2: The device has been removed "
                                                           "unintentionally.")
                  .arg(serverGroupName(address))
                  .arg(varaUsbPort(port)));
}

void ServiceClient::connectionLost(const InAddr &server)
{
    const VARA_ADDRESS address = varaAddressFromInAddr(server);
    systemLog(MessageServerRemoved,
              QCoreApplication::translate("ServiceClient", "%1: The server has been removed unintentionally.")
                  .arg(serverGroupName(address)));
    // The lock stays on during the loop, so no other thread can erase a device between its lookup
    // and its plug-out. With byUser false, origins and auto-connect settings stay untouched, which
    // leaves the lost devices open to reactivation.
    const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
    for (USBMountedDevice *device : devices->devices()) {
        // Best effort: the server is gone whatever the driver says.
        if (isSameVaraAddress(device->deviceInfo().server, address))
            (void)plugoutDevice(device, false);
    }
}

// Closes the same ways back as forgetDevice() and also clears reactivation entries for the USB
// port, but it neither orders a plug-out nor tells the host. The mounted-device entry itself is
// left in the list.
void ServiceClient::ownerOusted(uint8_t busno, uint8_t addr, const InAddr &server)
{
    const USBMountedDeviceList::Locked devices = m_mountedDevices.locked();
    USBMountedDevice *device = devices->findByDevice(busno, addr, varaAddressFromInAddr(server));
    if (!device)
        return;
    // Another host holds the port now: this one must not take it back.
    device->setPlugoutOrigin(PlugoutRequested);
    const DEVICE_INFO info = device->deviceInfo();
    clearAutoConnectPort(info.server, info.portNumber);
    removeAutoConnectDevice(info.idVendor, info.idProduct, info.serialNumber);
    m_reactivationList.remove(info);
}

// With flags 0 the port is given up and the host is told; with flags -1 only the host is told.
// Settings and lists are changed before the host hears of it.
void ServiceClient::ownerOustedEx(const varaOusted &ousted, const InAddr &server)
{
    // A negative flag: only the port key expires, the device stays.
    if (ousted.flags >= 0)
        ownerOusted(ousted.busno, ousted.addr, server);
    if (ServiceClientHost *host = m_host.load())
        host->ownerOusted(ousted, server);
}

int ServiceClient::heartbeatThread(void *client)
{
    static_cast<ServiceClient *>(client)->heartbeatLoop();
    return 0;
}

// One pass sends heartbeats, rereads the settings, waits, and then judges the sessions, so a
// server has the whole wait to answer before it can be dropped.
void ServiceClient::heartbeatLoop()
{
    m_running.store(true);
    uint32_t period = DefaultHeartbeatSeconds;
    // The driver is told only when the setting differs from this value, so at the start 180 is
    // taken as what it already uses. After a failed call the value stays, which keeps the
    // difference and brings the retry.
    uint32_t driverTimeout = DefaultDriverHeartbeatSeconds;
    for (;;) {
        for (const std::shared_ptr<VARADeviceServer> &session : m_sessions.sessions()) {
            if (session->isConnected())
                session->sendHeartbeat();
        }

        uint32_t seconds = DefaultHeartbeatSeconds;
        uint32_t driverSeconds = DefaultDriverHeartbeatSeconds;
        {
            const std::unique_ptr<QSettings> settings = serviceSettings();
            seconds = readSetting(*settings, SettingsDefaults::serverHeartbeatTimeout);
            driverSeconds = readSetting(*settings, SettingsDefaults::driverHeartbeatTimeout);
        }
        if (driverSeconds != driverTimeout) {
            if (setDriverHeartbeatTimeout(driverSeconds)) {
                logPrintf(false, "Service: set new driver heartbeat timeout (driver <- servive): %d\n",
                          int(driverSeconds));
                driverTimeout = driverSeconds;
            } else {
                // Tried again at the next pass.
                logPrintf(false, "Service error: set new driver heatbeat failed.: %d\n", int(driverSeconds));
            }
        }
        if (seconds != period) {
            if (seconds != 0)
                logPrintf(false, "Service: new heartbeat timeout (service<->tesmo): %d s\n", int(seconds));
            else
                logPrintf(false, "Service: heartbeat to tesmo server disabled.\n");
            period = seconds;
        }

        // A setting of 0 waits with no time limit, so no further heartbeat is sent and no session
        // is judged. Otherwise 30 s become 30000 ms; the cast to 64 bits comes before the
        // multiplication, so a large setting cannot overflow.
        const uint64_t waitMs = seconds == 0 ? Deadline::Forever : uint64_t(seconds) * 1000;
        // Only a timeout goes on to the check; a signal from stop() ends the loop, and so does any
        // other result.
        if (waitForEvent(m_heartbeatEvent.get(), waitMs) != EventTimedOut)
            break;

        const int64_t now = int64_t(std::time(nullptr));
        for (const std::shared_ptr<VARADeviceServer> &session : m_sessions.sessions()) {
            if (!session->isConnected())
                continue;
            const bool silent = now - session->lastReplyTime() > int64_t(seconds);
            // A session is dropped only if it is both silent and behind with its acknowledgement.
            // With 30 s, a reply 30 s ago is not yet silent, one 31 s ago is. In that case counter
            // 5 with 5 acknowledged moves on to 6, while 4 acknowledged leads to dropSession().
            if (!silent || session->acknowledgedHeartbeatCounter() == session->heartbeatCounter()) {
                session->setHeartbeatCounter(session->heartbeatCounter() + 1);
                continue;
            }
            dropSession(session);
        }
    }
    m_running.store(false);
}

// The session leaves the list before it is closed, so pluginDevice() does not pick it up on the
// way down. The requests still pending are cancelled last, after the connection has been closed
// and its loss announced.
void ServiceClient::dropSession(const std::shared_ptr<VARADeviceServer> &session)
{
    const VARA_ADDRESS address = varaAddressFromInAddr(session->serverAddress());
    const QByteArray text = addressText(address);
    logHeartbeatError(text.constData());
    systemLog(MessageHeartbeatError,
              QCoreApplication::translate("ServiceClient", "%1: Heartbeat error.").arg(serverGroupName(address)));
    (void)m_sessions.remove(session.get());
    session->disconnect();
    // Its devices are plugged out with PlugoutNotRequested: they come back
    // when the server does.
    session->notifyConnectionLost();
    session->cancelAllRequests();
}
