// Port requests between hosts, service side, and the host-to-host server.

#include "cserviceobject.h"

#include <service/src/cryxnotificationserver.h>
#include <service/src/cservicecomrequest.h>
#include <service/src/cservicereqserver.h>
#include <service/src/serviceclient/serviceclient.h>

#include <core/local/localcodes.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/requestdeviceinfocodec.h>

#include <QHostAddress>
#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcHostRequests, "ryx.service")

constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;
// Counts direct children of this object, so a finished send still takes a place until its
// deleteLater has run. With 32 present the next request is refused.
constexpr qsizetype MaxSendsInFlight = 32;

} // namespace

// True means no more than that the send has started, or that the code needs none; the outcome
// arrives later through finished.
bool CServiceObject::sendServiceRequest(REQUEST_DEVICE_INFO *request, uint16_t code)
{
    // Tested before the null check: code 0 or 5 gives true even with a null request.
    if (code < RyxLocal::ComRequest || code > RyxLocal::ComRequestTimeout)
        return true;
    if (!request)
        return false;
    // The send outlasts this call, so the handler below works on its own copy and not on the
    // caller's record.
    const REQUEST_DEVICE_INFO copy = *request;
    if (code != RyxLocal::ComRequest) {
        // The prompt's timer goes before the answer leaves: no code 5 after it.
        REQUEST_DEVICE_INFO answered = copy;
        // The pointer is to a local, so a slot must use the record before the emit returns; a
        // queued connection would read it too late. This is emitted even if the send is then
        // refused.
        Q_EMIT requestsend(&answered);
    }
    // A request goes to the host that owns the device; codes 2 to 4 are answers and go back to the
    // host that asked.
    const VARA_ADDRESS &target = code == RyxLocal::ComRequest ? copy.ownerHost : copy.requesterHost;
    // A local user cannot make the service hold sockets without end.
    if (findChildren<CServiceComRequest *>(Qt::FindDirectChildrenOnly).size() >= MaxSendsInFlight) {
        qCWarning(lcHostRequests) << "too many host-to-host sends under way: code" << code << "not sent";
        return false;
    }
    const QByteArray record = CServiceComRequest::encodeForPeer(copy);
    auto *send = new CServiceComRequest(ConnectTimeoutMs, ReplyTimeoutMs, this);
    // A failure here is reported by the return value alone, without sendServiceRequestFailed.
    if (!send->sendRequest(code, record.constData(), uint(record.size()), &target)) {
        delete send;
        return false;
    }
    // Registered only once the send has started, so a refused one leaves no expectation behind.
    if (code == RyxLocal::ComRequest && m_hostServer)
        m_hostServer->expectAnswer(copy);
    connect(send, &CServiceComRequest::finished, this, [this, send, copy, code](bool answered) {
        // The send is still emitting its signal here, so deleting it directly would destroy it
        // under its own call.
        send->deleteLater();
        if (answered)
            return;
        if (code == RyxLocal::ComRequest && m_hostServer)
            m_hostServer->forgetAnswer(copy);
        REQUEST_DEVICE_INFO failed = copy;
        Q_EMIT sendServiceRequestFailed(&failed);
    });
    return true;
}

void CServiceObject::startHostServer()
{
    // A second call changes nothing, which keeps the connections below from being made twice. The
    // notification server must exist first, as it receives the requests.
    if (m_hostServer || !m_notificationServer)
        return;
    m_hostServer = new CServiceReqServer(this);
    const quint16 port = CServiceComRequest::configuredPort();
    // Port requests between hosts are not needed for the service's own work:
    // without this port it serves the local managers all the same.
    if (!m_hostServer->listen(QHostAddress::Any, port))
        qCWarning(lcHostRequests) << "the host-to-host server cannot listen on port" << port << ":"
                                  << m_hostServer->errorString();
    if (m_serviceClient)
        m_hostServer->setMountedDevices(&m_serviceClient->mountedDevices());
    connect(m_hostServer, &CServiceReqServer::devRequest, m_notificationServer,
            &CRyxNotificationServer::slotdevRequest);
    CRyxNotificationServer *notifications = m_notificationServer;
    // The notification server is the context object, so the connection ends with it and the
    // captured pointer is not used afterwards.
    connect(this, &CServiceObject::sendServiceRequestFailed, notifications,
            [notifications](REQUEST_DEVICE_INFO *request) { notifications->slotdevRequest(request, RyxLocal::ComRequestNoCon); });
}

void CServiceObject::stopHostServer()
{
    // Sends still under way end here, without notifications to anybody.
    const QList<CServiceComRequest *> sends = findChildren<CServiceComRequest *>(Qt::FindDirectChildrenOnly);
    for (CServiceComRequest *send : sends) {
        // Disconnected first, so that a finished signal during the deletion cannot run the handler
        // and report a failure.
        send->disconnect(this);
        delete send;
    }
    if (!m_hostServer)
        return;
    m_hostServer->close();
    delete m_hostServer;
    m_hostServer = nullptr;
}
