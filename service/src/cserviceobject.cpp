#include "cserviceobject.h"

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
    , m_serviceClient(new ServiceClient)
{
    m_serviceClient->setHost(this);
    std::call_once(s_termPairOnce, createTermPair);
    char byte = 0;
    while (::read(s_termPair[1], &byte, 1) == 1) {
    }
    m_termNotifier = new QSocketNotifier(s_termPair[1], QSocketNotifier::Read, this);
    connect(m_termNotifier, &QSocketNotifier::activated, this, &CServiceObject::handleSigTerm);
}

int CServiceObject::termSignalFd()
{
    // No lazy creation: the SIGTERM handler calls this.
    return s_termPair[0];
}

void CServiceObject::handleSigTerm()
{
    if (!m_termNotifier)
        return;
    m_termNotifier->setEnabled(false);
    char byte = 0;
    (void)::read(s_termPair[1], &byte, 1);
    QCoreApplication::quit();
    m_termNotifier->setEnabled(true);
}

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

USBMountedDeviceList *CServiceObject::mountedDevices() const
{
    return m_serviceClient ? &m_serviceClient->mountedDevices() : nullptr;
}

void CServiceObject::transferCounters(const DEVICE_INFO *info, bool tls, uint64_t &sent, uint64_t &received)
{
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

void CServiceObject::systemLog(int id, LogType type, const QString &text)
{
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(text, kitMessageType(type), id);
}

void CServiceObject::sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                                      quint32 length)
{
    Q_EMIT sig_SendNotification(type, data, length);
}

void CServiceObject::ownerOusted(const varaOusted &ousted, const InAddr &server)
{
    onOwnerOusted(&ousted, &server);
}
