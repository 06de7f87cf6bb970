/*
 * Sends port requests and their answers to other hosts, and owns the server that receives theirs.
 * send() picks the target, starts a CServiceComRequest and keeps it as a child until its finished
 * signal. For a ComRequest the server is told to expect an answer, and to forget it if the send
 * fails, so startServer() has to come first for that bookkeeping to happen.
 */
#include "hostrequestrelay.h"

#include "cservicecomrequest.h"
#include "cservicereqserver.h"
#include "servicelogcategory.h"

#include <core/local/localcodes.h>

#include <QHostAddress>
#include <QList>

namespace {

constexpr int ConnectTimeoutMs = 3000;
constexpr int ReplyTimeoutMs = 10000;
// A local user cannot make the service hold sockets without end.
constexpr qsizetype MaxSendsInFlight = 32;

} // namespace

HostRequestRelay::HostRequestRelay() = default;

HostRequestRelay::~HostRequestRelay()
{
    const QList<CServiceComRequest *> sends = findChildren<CServiceComRequest *>(Qt::FindDirectChildrenOnly);
    // Disconnecting first keeps the finished lambda from running on a half-destroyed relay when
    // the base class deletes the children.
    for (CServiceComRequest *send : sends)
        send->disconnect(this);
    if (m_hostServer)
        m_hostServer->close();
}

bool HostRequestRelay::send(const REQUEST_DEVICE_INFO *request, uint16_t code)
{
    if (code < RyxLocal::ComRequest || code > RyxLocal::ComRequestTimeout)
        return true;
    if (!request)
        return false;
    // The finished lambda needs the record after this call returns, when the caller's may be gone.
    const REQUEST_DEVICE_INFO copy = *request;
    if (code != RyxLocal::ComRequest) {
        // The prompt's timer goes before the answer leaves: no code 5 after it.
        REQUEST_DEVICE_INFO answered = copy;
        Q_EMIT requestsend(&answered);
    }
    // A request goes to the owner's host; codes 2 to 4 go back to the requester's.
    const VARA_ADDRESS &target = code == RyxLocal::ComRequest ? copy.ownerHost : copy.requesterHost;
    // Sends under way are direct children, so their number is the count: with 32 present, the next
    // is refused.
    if (findChildren<CServiceComRequest *>(Qt::FindDirectChildrenOnly).size() >= MaxSendsInFlight) {
        qCWarning(lcService) << "too many host-to-host sends under way: code" << code << "not sent";
        return false;
    }
    const QByteArray record = CServiceComRequest::encodeForPeer(copy);
    auto started = std::make_unique<CServiceComRequest>(ConnectTimeoutMs, ReplyTimeoutMs);
    if (!started->sendRequest(code, record.constData(), uint(record.size()), &target))
        return false;
    // From here on the send is a child, which its own finish deletes.
    CServiceComRequest *send = started.release();
    send->setParent(this);
    if (code == RyxLocal::ComRequest && m_hostServer)
        m_hostServer->expectAnswer(copy);
    connect(send, &CServiceComRequest::finished, this, [this, send, copy, code](bool answered) {
        // Deleted later because the send is still emitting this signal.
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

CServiceReqServer *HostRequestRelay::startServer(USBMountedDeviceList *devices)
{
    if (m_hostServer)
        return m_hostServer.get();
    m_hostServer = std::make_unique<CServiceReqServer>();
    const quint16 port = CServiceComRequest::configuredPort();
    if (!m_hostServer->listen(QHostAddress::Any, port))
        qCWarning(lcService) << "the host-to-host server cannot listen on port" << port << ":"
                             << m_hostServer->errorString();
    if (devices)
        m_hostServer->setMountedDevices(devices);
    return m_hostServer.get();
}
