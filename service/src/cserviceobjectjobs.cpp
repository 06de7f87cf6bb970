// The device jobs of CServiceObject: activation with the service's own checks
// against the device server, plug-in, plug-out, deactivation, eject, the
// plug-out of everything at shutdown and the Owner Ousted record.

#include "cserviceobject.h"

#include <core/driver/pluginreason.h>
#include <service/src/cryxnotificationserver.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/autoconnectsettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/localpayloadcodec.h>
#include <core/net/certificates.h>
#include <core/net/proxyinfo.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaousted.h>
#include <core/records/addressutils.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/util/cmutex.h>
#include <core/util/protocollog.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QThread>

#include <memory>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

constexpr uint64_t DeviceListTimeoutMs = 10000;
constexpr uint64_t PortMaskTimeoutMs = 5000;
constexpr uint64_t TestClaimTimeoutMs = 5000;
constexpr uint8_t MassStorageClass = 8;
// This mass-storage device must not be ejected on deactivation: it is
// plugged out like any other device.
constexpr uint16_t NoEjectVendorId = 0x1A5A;
constexpr uint16_t NoEjectProductId = 0x0006;
constexpr int PlugoutPollMs = 50;

// ResultSuccess, or ResultIsochronousNotSupported / ResultActivationFailed
// when the server keeps isochronous devices off the device's port.
ServiceResult isochronousRefusal(VARADeviceServer &session, const VARADevice &device)
{
    if (CServiceObject::isIsocEPAllowed() || session.isIsochronousAllowed(varaUsbPort(device.portNumber())))
        return ResultSuccess;
    return device.hasIsochronousEndpoint() ? ResultIsochronousNotSupported : ResultActivationFailed;
}

// The device fields exactly as VARADeviceServer::getDeviceInfo fills them,
// with the device's ids and port; the interface field stays the caller's.
void fillFromDevice(DEVICE_INFO &info, const VARADevice &device, const VARADeviceServer &session)
{
    session.fillDeviceFields(info, device);
    info.idVendor = device.getVendorId();
    info.idProduct = device.getProductId();
    info.portNumber = device.portNumber();
}

// The checking session: it forwards nothing.
std::unique_ptr<VARADeviceServer> createCheckingSession(const DEVICE_INFO &info)
{
    auto session = std::make_unique<VARADeviceServer>(
        [](x509_st *certificate) { return verifyPeerCertificate(certificate) != 0; });
    session->setServerAddress(inAddrFromVaraAddress(info.server));
    session->setPlainPort(info.server.port);
    session->setStatistics(1);
    session->setProxy(proxyInfoForServer(fromVaraAddress(info.server)));
    session->setTls(info.tlsFlag != 0);
    session->setTlsPort(info.tlsPort);
    session->setPortKey(info.portNumber, info.portKey);
    if (info.tlsFlag != 0)
        session->setPin(sessionCertificatePin(info.certPin));
    return session;
}

} // namespace

bool CServiceObject::isIsocEPAllowed()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::options));
    return readSetting(*settings, D::allowIsocEP);
}

ServiceResult CServiceObject::pluginDevice(DEVICE_INFO *info, PluginReason reason, const QString &user)
{
    if (!m_serviceClient || !info || m_shuttingDown)
        return ResultInvalidParameter;
    const std::unique_ptr<QSettings> settings = serviceSettings();
    const unsigned pauseMs = readReconnectPauseAfterPlugin(*settings);
    m_serviceClient->setReconnectPauseDeadline(QDateTime::currentMSecsSinceEpoch() + int64_t(pauseMs));

    const ServiceResult result = m_serviceClient->pluginDevice(info, reason, user.toStdWString());
    if (m_notificationServer)
        m_notificationServer->setMountedDevices(&m_serviceClient->mountedDevices());
    return result;
}

void CServiceObject::onPluginDevice(DEVICE_INFO devInfo)
{
    // Nobody waits for the reconnection's result.
    (void)pluginDevice(&devInfo, PluginReconnection, QString());
}

ServiceResult CServiceObject::pluginDeviceRequested(DEVICE_INFO *info, PluginReason reason, const QString &user)
{
    if (!info)
        return ResultInvalidParameter;
    return pluginDeviceChecked(info, info->interfaceNumber >= 0, reason, user);
}

ServiceResult CServiceObject::pluginDeviceChecked(DEVICE_INFO *info, bool printerVariant, PluginReason reason,
                                                  const QString &user)
{
    if (!m_serviceClient || !info)
        return ResultInvalidParameter;

    VaraDeviceState mountedState = VaraStateUnknown;
    bool mounted = false;
    {
        const USBMountedDeviceList::Locked locked = m_serviceClient->mountedDevices().locked();
        if (const USBMountedDevice *device = m_serviceClient->findMountedDeviceByPort(
                *info, info->idVendor, info->idProduct, info->portNumber)) {
            mounted = true;
            mountedState = device->getState();
        }
    }
    if (mounted) {
        if (mountedState == VaraStateActivated)
            return ResultAlreadyActivated;
        // On its way in or out, or held by this host: nothing to do now.
        if (mountedState < VaraStateAvailable)
            return ResultSuccess;
    }

    // Gone before the plug-in, which opens the forwarding session of its own.
    std::unique_ptr<VARADeviceServer> session = createCheckingSession(*info);
    VARADeviceList &devices = session->deviceList();

    if (info->portNumber == 0) {
        const ServiceResult listed = session->refreshDeviceList(DeviceListTimeoutMs);
        // A listing that came late still tells the version; without any
        // connection the version test below would blame the server instead.
        if (listed != ResultSuccess && !session->isConnected())
            return listed;
        if (!session->supportsVidPidActivation())
            return ResultNotSupported;
        const ServiceResult masked = session->requestPortMask(PortMaskTimeoutMs);
        if (masked != ResultSuccess)
            return masked;
        {
            const VARADeviceList::Locked held = devices.locked();
            const VARADevice *device = session->findFirstFreeDevice(info->idVendor, info->idProduct);
            if (!device)
                return ResultVidPidNotFound;
            const ServiceResult refused = isochronousRefusal(*session, *device);
            if (refused != ResultSuccess)
                return refused;
            fillFromDevice(*info, *device, *session);
        }
        session.reset();
        // The TLS flag stays the caller's: the checks ran with it, and no
        // Test Claim here tells the device's own encryption.
        return pluginDevice(info, reason, user);
    }

    const ServiceResult found = session->getDeviceInfo(*info, DeviceListTimeoutMs, printerVariant);
    if (found != ResultSuccess)
        return found;
    ServiceResult refused = ResultSuccess;
    {
        const VARADeviceList::Locked held = devices.locked();
        const VARADevice *device = held->find(info->busno, info->addr);
        if (!device)
            return ResultDeviceNotFound;
        refused = isochronousRefusal(*session, *device);
    }
    // The list's lock is not held while the session sends.
    if (refused != ResultSuccess)
        return refused;

    if (session->testClaimDevice(info->addr, info->busno, TestClaimTimeoutMs) != ResultSuccess)
        return ResultDeviceInUse;
    uint32_t encrypted = 0;
    {
        const VARADeviceList::Locked held = devices.locked();
        const VARADevice *device = held->find(info->busno, info->addr);
        encrypted = device ? device->encrypted() : (session->isTls() ? 1 : 0);
    }
    session.reset();
    // Selects TLS for the forwarding connection.
    info->tlsFlag = encrypted != 0 ? 1 : 0;
    return pluginDevice(info, reason, user);
}

ServiceResult CServiceObject::plugoutDevice(DEVICE_INFO *info, bool deactivate, const QString &user)
{
    return plugoutOrEject(info, deactivate ? PlugoutKind::Deactivate : PlugoutKind::Plugout, user);
}

ServiceResult CServiceObject::ejectDevice(DEVICE_INFO *info, const QString &user)
{
    return plugoutOrEject(info, PlugoutKind::Eject, user);
}

ServiceResult CServiceObject::plugoutOrEject(DEVICE_INFO *info, PlugoutKind kind, const QString &user)
{
    if (!m_serviceClient || !info)
        return ResultInvalidParameter;

    ServiceResult result = ResultSuccess;
    {
        // The found device stays valid while the list's lock is held.
        const USBMountedDeviceList::Locked locked = m_serviceClient->mountedDevices().locked();
        USBMountedDevice *device = nullptr;
        if (info->portNumber == 0) {
            device = m_serviceClient->findMountedDeviceByUser(*info, info->idVendor, info->idProduct, user);
        } else {
            device = m_serviceClient->findMountedDeviceByPort(*info, info->idVendor, info->idProduct,
                                                              info->portNumber);
        }
        if (!device)
            return ResultNotActivated;
        const USBMountedDevice::Snapshot now = device->snapshot();
        if (info->portNumber != 0 && !user.isEmpty() && user != now.userName)
            return ResultSidMismatch;
        if (now.state == VaraStateUnknown)
            return ResultNotActivated;

        *info = now.info;
        const bool keepAttached = info->idVendor == NoEjectVendorId && info->idProduct == NoEjectProductId;
        const bool eject = kind == PlugoutKind::Eject
            || (kind == PlugoutKind::Deactivate && info->deviceClass == MassStorageClass && !keepAttached);
        result = eject ? m_serviceClient->ejectDevice(device, true) : m_serviceClient->plugoutDevice(device, true);
    }
    // Only a plug-out that was done ends the port's deadline: a refused one
    // leaves the auto-disconnect to run on.
    if (result == ResultSuccess) {
        clearAutoDisconnectAt(info);
        Q_EMIT sig_devicePlugOut(info);
    }
    return result;
}

ServiceResult CServiceObject::plugoutAllDevices(uint32_t seconds)
{
    if (!m_serviceClient)
        return ResultSuccess;
    logPrintf(true, "CServiceObject::plugoutAllDevices()\n\n");

    USBMountedDeviceList &list = m_serviceClient->mountedDevices();
    QList<DEVICE_INFO> records;
    {
        const USBMountedDeviceList::Locked locked = list.locked();
        const QList<USBMountedDevice *> devices = locked->devices();
        for (const USBMountedDevice *device : devices)
            records.append(device->deviceInfo());
    }
    for (const DEVICE_INFO &record : records)
        clearAutoDisconnectAt(&record);

    const ServiceResult result = m_serviceClient->plugoutAllDevices();
    if (seconds == 0)
        return result;
    // Events go on meanwhile, so the driver's state changes and queued
    // signals still arrive during shutdown.
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (list.hasActivatedDevice()) {
        QCoreApplication::processEvents();
        if (deadline.hasExpired())
            break;
        QThread::msleep(PlugoutPollMs);
    }
    return result;
}

void CServiceObject::onOwnerOusted(const varaOusted *ousted, const InAddr *server)
{
    if (!ousted || !server)
        return;
    if (ousted->flags < 0) {
        // Other address kinds give the zero record, which stores nothing.
        const QHostAddress address = fromVaraAddress(varaAddressFromInAddr(*server));
        setPortKeyExpiresAt(address, ousted->busno,
                            QDateTime::currentSecsSinceEpoch() + int64_t(ousted->expirySeconds));
    }
    // Runs on a session's receive thread: the signal queues the notification
    // to the main thread. Without the notification server nobody listens.
    const QByteArray payload = LocalPayloadCodec::encodeOwnerOusted(*server, *ousted);
    Q_EMIT sig_SendNotification(RyxLocal::NotifyOwnerOusted, payload, uint(payload.size()));
}
