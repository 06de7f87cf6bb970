/*
 * Connects the bridge, the schedule and the host relay, and passes calls on to them after testing
 * for a null record or a collaborator that the shutdown has taken away. SIGTERM travels as a byte:
 * the handler writes one end of the socket pair, the notifier on the other end calls
 * handleSigTerm, and that ends the event loop. The pair outlives a service object, so the
 * constructor creates it if needed, empties it and only then watches it. In the other direction
 * the bridge calls the host methods, which pass notifications on by signal and reconnection by a
 * queued call.
 */
#include "cserviceobject.h"

#include "autodisconnectschedule.h"
#include "cprintqueuewatcher.h"
#include "cprocesswatcher.h"
#include "cryxnotificationserver.h"
#include "cryxserviceserver.h"
#include "cservicetimer.h"
#include "cwaitthread.h"
#include "hostrequestrelay.h"
#include "reconnectctrl.h"

#include <service/src/serviceclient/serviceclient.h>

#include <platform/service-kit/qtservice.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] is written by the SIGTERM handler, [1] is watched by the notifier. Made
// once and never closed: a handler may run at any moment of the process.
int s_termPair[2] = {-1, -1};
std::once_flag s_termPairOnce;

void createTermPair()
{
    // Non-blocking: a handler must never block on a full pair, and the
    // reader drains what an earlier service object left unread.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_termPair) != 0)
        qFatal("Couldn't create TERM socketpair");
}

QtServiceBase::MessageType kitMessageType(ServiceClientHost::LogType type)
{
    // There is no default label, so compiler switch warnings can point out a LogType added later.
    // A value outside the enum leaves the switch and is logged as a warning.
    switch (type) {
    case ServiceClientHost::LogType::Success:
        return QtServiceBase::Success;
    case ServiceClientHost::LogType::Error:
        return QtServiceBase::Error;
    case ServiceClientHost::LogType::Warning:
        return QtServiceBase::Warning;
    }
    return QtServiceBase::Warning;
}

} // namespace

CServiceObject::CServiceObject(QObject *parent)
    : QObject(parent)
    , m_serviceClient(std::make_unique<ServiceClient>())
    , m_hostRelay(std::make_unique<HostRequestRelay>())
    , m_schedule(std::make_unique<AutoDisconnectSchedule>(*this))
{
    // From here on the bridge can call the ServiceClientHost methods of this object.
    m_serviceClient->setHost(this);
    std::call_once(s_termPairOnce, createTermPair);
    char byte = 0;
    // The read end is non-blocking, so an empty pair gives -1 and ends the loop instead of
    // waiting. Without this, a SIGTERM byte left over from an earlier object would make the new
    // notifier fire and quit the new event loop at once.
    while (::read(s_termPair[1], &byte, 1) == 1) {
    }
    m_termNotifier = std::make_unique<QSocketNotifier>(s_termPair[1], QSocketNotifier::Read);
    connect(m_termNotifier.get(), &QSocketNotifier::activated, this, &CServiceObject::handleSigTerm);

    // The collaborators' signals leave under the names that the servers and
    // the tests connect to.
    connect(m_hostRelay.get(), &HostRequestRelay::requestsend, this, &CServiceObject::requestsend);
    connect(m_hostRelay.get(), &HostRequestRelay::sendServiceRequestFailed, this,
            &CServiceObject::sendServiceRequestFailed);
    connect(m_schedule.get(), &AutoDisconnectSchedule::notification, this, &CServiceObject::sig_SendNotification);
    connect(m_schedule.get(), &AutoDisconnectSchedule::stopRequested, this, &CServiceObject::sig_StopTimer);
}

int CServiceObject::termSignalFd()
{
    // No lazy creation: the SIGTERM handler calls this.
    return s_termPair[0];
}

// Runs in the event loop, not in the signal handler, so Qt calls are allowed here. It only asks
// the loop to end; the plug-outs happen later, in the destructor. One byte is read per call: after
// two SIGTERMs the second byte fires the notifier again if the loop still runs, or is drained by
// the next object's constructor.
void CServiceObject::handleSigTerm()
{
    if (!m_termNotifier)
        return;
    // The notifier stays off while the byte is still unread, so that the same byte cannot activate
    // it twice.
    m_termNotifier->setEnabled(false);
    char byte = 0;
    (void)::read(s_termPair[1], &byte, 1);
    QCoreApplication::quit();
    m_termNotifier->setEnabled(true);
}

// Finds the device by its place on the server's bus; the overload below finds it by ids and port.
// Both answer VaraStateUnknown for a null record or without the bridge, so that value doesn't
// prove that the device is missing.
VaraDeviceState CServiceObject::getDeviceState(const DEVICE_INFO *info, uint8_t busno, uint8_t addr)
{
    if (!m_serviceClient || !info)
        return VaraStateUnknown;
    return m_serviceClient->mountedDevices().getStateByDevice(busno, addr, info->server);
}

VaraDeviceState CServiceObject::getDeviceState(const DEVICE_INFO *info, uint16_t vendorId, uint16_t productId,
                                               uint32_t port)
{
    if (!m_serviceClient || !info)
        return VaraStateUnknown;
    return m_serviceClient->mountedDevices().getStateByPort(info->server, vendorId, productId, port);
}

void CServiceObject::removeFromReactivationList(const DEVICE_INFO *info)
{
    if (!m_serviceClient || !info)
        return;
    m_serviceClient->reactivationList().remove(*info);
}

bool CServiceObject::isInReactivationList(const DEVICE_INFO *info, uint16_t vendorId, uint16_t productId,
                                          uint32_t port)
{
    if (!m_serviceClient || !info)
        return false;
    return m_serviceClient->reactivationList().contains(*info, vendorId, productId, port);
}

// The list belongs to the bridge and the pointer is valid only as long as the bridge is. Hold the
// list's lock while using a device found in it, as the device jobs do.
USBMountedDeviceList *CServiceObject::mountedDevices() const
{
    return m_serviceClient ? &m_serviceClient->mountedDevices() : nullptr;
}

void CServiceObject::transferCounters(const DEVICE_INFO *info, bool tls, uint64_t &sent, uint64_t &received)
{
    // Zeroed before the test, so a caller that gets the early return reads 0 and not its own old
    // values.
    sent = 0;
    received = 0;
    if (!m_serviceClient || !info)
        return;
    m_serviceClient->getTransferCounters(info->server, tls, sent, received);
}

void CServiceObject::getCompressionInfo(const DEVICE_INFO *info, uint8_t busno, uint8_t addr, bool tls,
                                        uint64_t &uncompressed, uint64_t &compressed)
{
    uncompressed = 0;
    compressed = 0;
    if (!m_serviceClient || !info)
        return;
    m_serviceClient->getCompressionInfo(info->server, busno, addr, tls, uncompressed, compressed);
}

bool CServiceObject::setParameter(DEVICE_INFO *info, const QString &key, const QVariant &value)
{
    return info && m_parameters.set(*info, key, value);
}

// Also reached from onOwnerOusted on a session's receive thread, so code added here must not count
// on the main thread.
void CServiceObject::setPortKeyExpiresAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch)
{
    m_parameters.setPortKeyExpiresAt(server, port, secondsSinceEpoch);
}

void CServiceObject::setupAutoDisconnect(DEVICE_INFO *info)
{
    if (info)
        m_schedule->setup(*info);
}

void CServiceObject::stopAutoDisconnectTimer(const QByteArray &record)
{
    m_schedule->stop(record);
}

void CServiceObject::restartAutoDisconnect(const QByteArray &record)
{
    m_schedule->restart(record);
}

// Meant to be invoked by a timer's signal: sender() names that timer. After a direct call, or a
// signal from another class, the cast gives null and the schedule gets no timer.
void CServiceObject::slot_PlugoutTimer(DEVICE_INFO *pinfo)
{
    m_schedule->warn(pinfo, qobject_cast<CServiceTimer *>(sender()));
}

void CServiceObject::slot_PlugoutNoRes(DEVICE_INFO *pinfo)
{
    m_schedule->plugOut(pinfo, qobject_cast<CServiceTimer *>(sender()));
}

void CServiceObject::setAutoDisconnectAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch)
{
    m_schedule->setDeadline(server, port, secondsSinceEpoch);
}

// Called after a successful plug-out and, for each mounted device, before the plug-out of
// everything.
void CServiceObject::clearAutoDisconnectAt(const DEVICE_INFO *info)
{
    if (info)
        m_schedule->clearDeadline(*info);
}

// With 10 as the second argument, for example, a timer of 30 seconds runs out after 300 ms.
void CServiceObject::setAutoDisconnectTimeBase(std::function<int64_t()> utcSeconds, int millisecondsPerSecond)
{
    m_schedule->setTimeBase(std::move(utcSeconds), millisecondsPerSecond);
}

bool CServiceObject::sendServiceRequest(REQUEST_DEVICE_INFO *request, uint16_t code)
{
    // The relay goes with the host-to-host server at the start of the shutdown.
    return m_hostRelay && m_hostRelay->send(request, code);
}

CServiceReqServer *CServiceObject::hostServer() const
{
    return m_hostRelay ? m_hostRelay->hostServer() : nullptr;
}

void CServiceObject::systemLog(int id, LogType type, const QString &text)
{
    // Without a service kit instance the message is dropped.
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(text, kitMessageType(type), id);
}

void CServiceObject::sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                                      quint32 length)
{
    Q_EMIT sig_SendNotification(type, data, length);
}

// Stays on the calling thread: onOwnerOusted stores a new key expiry there when the record's flags
// are negative, and in either case emits the notification signal.
void CServiceObject::ownerOusted(const varaOusted &ousted, const InAddr &server)
{
    onOwnerOusted(&ousted, &server);
}

void CServiceObject::driverLinkRestored()
{
    // From the driver's reader thread; the reconnection belongs to this one.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Tested when the queued call runs, not when it is posted, because the shutdown may
            // have removed the reconnection in between. If this object itself is gone by then, Qt
            // drops the call.
            if (m_reconnect)
                m_reconnect->passNow();
        },
        Qt::QueuedConnection);
}
