#include "cryxnotificationserver.h"

#include "cnotificationtimer.h"
#include "cservicecomrequest.h"
#include "peercredentials.h"
#include "servicelogcategory.h"
#include "servicesettings.h"

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicesocket.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/settingskeys.h>

#include <QVariant>

#include <algorithm>
#include <memory>

namespace {

// A manager reads every notification at once; one that stops reading must
// not make the service buffer without end, nor stall it.
constexpr qint64 MaxBufferedBytes = 1024 * 1024;
// A manager sends "Hello" and nothing else; a client that keeps talking is
// not one.
constexpr qint64 MaxReceivedBytes = 4096;
constexpr char ReceivedProperty[] = "ryxReceivedBytes";
// Each waiting request is a prompt in front of the local user; requests from
// the network must not pile them up.
constexpr qsizetype MaxWaitingRequests = 64;
constexpr qsizetype MaxWaitingRequestsPerHost = 4;
constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;

// Ports behind a hub (n * 1000 + x) count as their hub's port n.
uint32_t hubPort(uint32_t port)
{
    return port >= 1000 ? port / 1000 : port;
}

// The port key of a device is its owner's secret: no record leaves for the
// managers with it. DEVICE_INFO starts both records that notifications carry.
QByteArray withoutPortKey(CRyxServiceManager::ServiceNotification type, const QByteArray &payload)
{
    if (type < RyxLocal::NotifyDevTimeOut || type > RyxLocal::NotifyDevRequestNoCon)
        return payload;
    QByteArray record;
    if (LocalPayloadCodec::unwrapRecord(payload, record) != ResultSuccess)
        return payload;
    constexpr qsizetype KeyEnd = qsizetype(DeviceInfoCodec::OffPortKey + DeviceInfoCodec::PortKeySize);
    QByteArray cleaned = payload;
    // The record starts behind its 4-byte length.
    const qsizetype end = std::min<qsizetype>(4 + KeyEnd, 4 + record.size());
    for (qsizetype offset = 4 + qsizetype(DeviceInfoCodec::OffPortKey); offset < end; ++offset)
        cleaned[offset] = '\0';
    return cleaned;
}

uint popupTimeoutSeconds()
{
    const auto settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(SettingsKeys::options));
    const int seconds = readSetting(*settings, SettingsDefaults::disconnectPopupTimeout);
    return uint(std::max(seconds, 0));
}

} // namespace

CRyxNotificationServer::CRyxNotificationServer(QObject *parent)
    : CRyxTcpServer(parent)
{
    // A manager greets at once.
    setFirstFrameTimeout(FirstFrameTimeoutMs);
    setPeerUserLookup(&peerUser);
}

void CRyxNotificationServer::slotReadReady()
{
    auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
    if (!socket)
        return;
    const QByteArray data = socket->readAll();
    const qint64 received = socket->property(ReceivedProperty).toLongLong() + data.size();
    socket->setProperty(ReceivedProperty, received);
    if (received > MaxReceivedBytes) {
        qCWarning(lcService) << "notification client" << socket->peerPort() << "sent" << received
                             << "bytes: connection closed";
        socket->abort();
        return;
    }
    // A "Hello" in two pieces is no greeting: the manager writes it at once.
    if (data != QByteArrayView(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize))
        return;
    frameTaken(socket);
    writeFrame(socket, RyxFrame::encode(RyxLocal::NotifyHello,
                                        QByteArray(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize)));
}

void CRyxNotificationServer::writeFrame(CRyxServiceSocket *socket, const QByteArray &frame)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // What the kernel takes does not count: only what piles up here because
    // the client does not read. flush() never blocks.
    (void)socket->flush();
    if (socket->bytesToWrite() + frame.size() > MaxBufferedBytes) {
        qCWarning(lcService) << "notification client" << socket->peerPort() << "does not read: connection closed";
        socket->abort();
        return;
    }
    (void)socket->write(frame);
    (void)socket->flush();
}

void CRyxNotificationServer::sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                                              quint32 length)
{
    const QByteArray frame = length != 0 ? RyxFrame::encode(type, withoutPortKey(type, data))
                                         : RyxFrame::encodeHeader(type);
    // A client dropped on the way leaves the list.
    const QList<CRyxServiceSocket *> clients = clientSockets();
    for (CRyxServiceSocket *socket : clients)
        writeFrame(socket, frame);
}

void CRyxNotificationServer::sendNotification(CRyxServiceManager::ServiceNotification type, const char *data,
                                              uint length)
{
    if (!data)
        length = 0;
    const QByteArray payload = length != 0 ? RyxFrame::wrapRecord(QByteArrayView(data, qsizetype(length)))
                                           : QByteArray();
    sendNotification(type, payload, length);
}

void CRyxNotificationServer::slotDeviceStateHasChanged()
{
    sendNotification(RyxLocal::NotifyDevStateChanged, QByteArray(), 0);
}

void CRyxNotificationServer::slotdevRequest(REQUEST_DEVICE_INFO *request, RyxLocal::ServiceCommunication code)
{
    if (!request)
        return;

    if (code == RyxLocal::ComRequest) {
        const QList<CNotificationTimer *> waiting = findChildren<CNotificationTimer *>(Qt::FindDirectChildrenOnly);
        // The user has the prompt already; a repeat only comes from a peer
        // that floods.
        for (const CNotificationTimer *timer : waiting) {
            if (timer->isWaitingFor(*request))
                return;
        }
        if (waiting.size() >= MaxWaitingRequests) {
            qCWarning(lcService) << waiting.size() << "port requests wait for an answer: another one dropped";
            return;
        }
        // One host, under as many user names as it likes, must not take
        // every place.
        const auto fromHost = std::count_if(waiting.cbegin(), waiting.cend(), [request](const CNotificationTimer *timer) {
            return isSameVaraAddress(timer->request().requesterHost, request->requesterHost);
        });
        if (fromHost >= MaxWaitingRequestsPerHost) {
            qCWarning(lcService) << fromHost << "port requests of one host wait for an answer: another one dropped";
            return;
        }
        REQUEST_DEVICE_INFO completed = *request;
        if (m_mountedDevices) {
            const USBMountedDeviceList::Locked locked = m_mountedDevices->locked();
            const QList<USBMountedDevice *> devices = locked->devices();
            for (const USBMountedDevice *device : devices) {
                const DEVICE_INFO mounted = device->deviceInfo();
                if (isSameVaraAddress(mounted.server, request->device.server)
                    && hubPort(mounted.portNumber) == hubPort(request->device.portNumber)) {
                    // The requester knows the owner only as it last saw it.
                    completed.device.ownerName = mounted.ownerName;
                    break;
                }
            }
        }
        auto *timer = new CNotificationTimer(this, *request);
        connect(timer, &CNotificationTimer::timeoutTimer, this, &CRyxNotificationServer::slotTimeoutRequest);
        connect(this, &CRyxNotificationServer::requestsend, timer, &CNotificationTimer::stopTimer);
        // One second more than the manager's prompt, so that an answer given
        // at the last moment still comes first.
        timer->start(popupTimeoutSeconds() + 1);
        sendNotification(RyxLocal::NotifyDevRequest, LocalPayloadCodec::encodeRequest(completed),
                         quint32(RequestDeviceInfoCodec::Size));
        return;
    }
    if (code >= RyxLocal::ComRequestYes && code <= RyxLocal::ComRequestNoCon) {
        const auto type = CRyxServiceManager::ServiceNotification(code + 2);
        sendNotification(type, LocalPayloadCodec::encodeRequest(*request), quint32(RequestDeviceInfoCodec::Size));
    }
}

void CRyxNotificationServer::slotTimeoutRequest(REQUEST_DEVICE_INFO *request)
{
    if (!request)
        return;
    // Sent in the background and its outcome ignored: the requester's
    // service that cannot be reached leaves nothing to do.
    auto send = std::make_unique<CServiceComRequest>(ConnectTimeoutMs, ReplyTimeoutMs, this);
    const QByteArray record = CServiceComRequest::encodeForPeer(*request);
    if (!send->sendRequest(RyxLocal::ComRYXTimeout, record.constData(), uint(record.size()), &request->requesterHost))
        return;
    // Under way: it deletes itself once it is done.
    CServiceComRequest *running = send.release();
    connect(running, &CServiceComRequest::finished, running, &QObject::deleteLater);
}
