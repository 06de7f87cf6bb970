#include "cservicereqserver.h"

#include "servicelogcategory.h"

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicesocket.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/addressutils.h>
#include <core/util/cmutex.h>
#include <core/util/serviceresult.h>

#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request or an answer: the frame's payload is the record wrapped as a
// byte array, nothing more and nothing less.
constexpr quint32 RecordPayloadSize = quint32(4 + RequestDeviceInfoCodec::Size);
// A peer's service opens one connection per request and closes it after
// the "1"; more at once from one host is no service.
constexpr int MaxConnectionsPerPeer = 8;
// Above the peer's 10 s wait for the "1": a genuine sender has gone by then.
// Counted from the accept and never restarted, so a peer cannot hold a
// connection open by sending records that are dropped.
constexpr int DefaultIdleTimeoutMs = 15000;
// Kept small, so that a peer that sends without end is held up by TCP
// instead of filling memory here.
constexpr qint64 ReadBufferSize = 64 * 1024;
// The "1"s of a peer that does not read them.
constexpr qint64 MaxUnsentBytes = 4096;
// Owners give their user disconnectPopupTimeout (120 s by default) and then
// answer; an answer later than this is not waited for.
constexpr qint64 AnswerWaitMs = 60 * 60 * 1000;
constexpr qsizetype MaxPendingAnswers = 64;
constexpr char IdleTimerName[] = "ryxIdle";
constexpr char DropLoggedProperty[] = "ryxDropLogged";

// Ports behind a hub (n * 1000 + x) count as their hub's port n.
uint32_t hubPort(uint32_t port)
{
    return port >= 1000 ? port / 1000 : port;
}

// An IPv4 peer on the dual-stack socket shows as ::ffff:a.b.c.d.
QHostAddress plainAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4)
            return QHostAddress(v4);
    }
    return address;
}

bool isSameHost(const QHostAddress &first, const QHostAddress &second)
{
    return isSameVaraAddress(toVaraAddress(plainAddress(first), 0), toVaraAddress(plainAddress(second), 0));
}

// For the connection cap: one IPv4 address, or one IPv6 /64, which a
// single host can fill with addresses of its own.
bool isSamePeerGroup(const QHostAddress &first, const QHostAddress &second)
{
    const QHostAddress a = plainAddress(first);
    const QHostAddress b = plainAddress(second);
    if (a.protocol() != QAbstractSocket::IPv6Protocol || b.protocol() != QAbstractSocket::IPv6Protocol)
        return isSameHost(a, b);
    const Q_IPV6ADDR x = a.toIPv6Address();
    const Q_IPV6ADDR y = b.toIPv6Address();
    return std::equal(x.c, x.c + 8, y.c);
}

bool isSameRequest(const REQUEST_DEVICE_INFO &first, const REQUEST_DEVICE_INFO &second)
{
    return isSameVaraAddress(first.ownerHost, second.ownerHost)
        && isSameVaraAddress(first.device.server, second.device.server)
        && first.device.portNumber == second.device.portNumber && first.requesterName == second.requesterName;
}

QHostAddress descriptorPeer(qintptr socketDescriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QHostAddress();
    return plainAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&address)));
}

void closeConnection(CRyxServiceSocket *socket, const char *why)
{
    qCWarning(lcService).noquote() << "host-to-host connection from"
                                   << plainAddress(socket->peerAddress()).toString() << why << ": closed";
    // The answers to the frames before still go out.
    (void)socket->flush();
    socket->abort();
}

} // namespace

CServiceReqServer::CServiceReqServer(QObject *parent)
    : CRyxTcpServer(parent)
    , m_idleTimeoutMs(DefaultIdleTimeoutMs)
{
}

void CServiceReqServer::incomingConnection(qintptr socketDescriptor)
{
    const QHostAddress peer = descriptorPeer(socketDescriptor);
    int fromPeer = 0;
    for (const CRyxServiceSocket *socket : clientSockets()) {
        if (isSamePeerGroup(socket->peerAddress(), peer))
            ++fromPeer;
    }
    if (peer.isNull() || fromPeer >= MaxConnectionsPerPeer) {
        qCWarning(lcService).noquote() << "host-to-host connection from" << peer.toString() << "refused:"
                                       << fromPeer << "open already";
        ::close(int(socketDescriptor));
        return;
    }
    const qsizetype before = clientSockets().size();
    CRyxTcpServer::incomingConnection(socketDescriptor);
    if (clientSockets().size() == before)
        return;
    CRyxServiceSocket *socket = clientSockets().last();
    socket->setReadBufferSize(ReadBufferSize);
    auto *idle = new QTimer(socket);
    idle->setObjectName(QLatin1String(IdleTimerName));
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [socket] { closeConnection(socket, "sent nothing in time"); });
    idle->start(m_idleTimeoutMs);
}

void CServiceReqServer::slotReadReady()
{
    auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
    if (!socket)
        return;
    const QPointer<CRyxServiceSocket> guard(socket);
    while (guard && socket->state() == QAbstractSocket::ConnectedState) {
        if (serveFrame(socket) != FrameResult::Handled)
            return;
    }
}

CServiceReqServer::HostFrame CServiceReqServer::readHostFrame(QIODevice &device, quint16 &code,
                                                              REQUEST_DEVICE_INFO &request, const char *&why)
{
    const auto wrongSize = [&why](const RyxFrame::Frame &frame) {
        qCWarning(lcService) << "host-to-host code" << frame.type << "with" << frame.length << "payload bytes";
        why = "sent a frame of a wrong size";
        return HostFrame::Broken;
    };
    // Capped at a record: nobody makes us buffer a frame that could never
    // be taken.
    RyxFrame::Frame frame;
    switch (RyxFrame::readFrame(device, RyxFrame::EmptyPayload::Absent, frame, RecordPayloadSize)) {
    case RyxFrame::CutResult::Incomplete:
        return HostFrame::Incomplete;
    case RyxFrame::CutResult::Broken:
        switch (frame.fault) {
        case RyxFrame::Fault::WrongMagic:
            why = "sent a wrong magic";
            return HostFrame::Broken;
        case RyxFrame::Fault::TooLong:
            return wrongSize(frame);
        case RyxFrame::Fault::WrongPrefix:
        case RyxFrame::Fault::None:
            why = "sent a broken frame";
            return HostFrame::Broken;
        }
        return HostFrame::Broken;
    case RyxFrame::CutResult::Complete:
        break;
    }
    const bool carriesRecord = frame.type >= RyxLocal::ComRequest && frame.type <= RyxLocal::ComRYXTimeout;
    if (carriesRecord && frame.length != RecordPayloadSize)
        return wrongSize(frame);
    code = frame.type;
    if (frame.length == 0)
        return HostFrame::Bare;
    if (!carriesRecord)
        return HostFrame::Other;
    QByteArray record;
    qsizetype rest = 0;
    if (LocalPayloadCodec::unwrapRecord(frame.payload, record, &rest) != ResultSuccess
        || record.size() != qsizetype(RequestDeviceInfoCodec::Size) || rest != frame.payload.size()
        || RequestDeviceInfoCodec::decode(record, request) != ResultSuccess) {
        why = "sent a record of a wrong size";
        return HostFrame::Broken;
    }
    return HostFrame::Record;
}

CServiceReqServer::FrameResult CServiceReqServer::serveFrame(CRyxServiceSocket *socket)
{
    quint16 code = 0;
    REQUEST_DEVICE_INFO request;
    const char *why = "";
    const HostFrame frame = readHostFrame(*socket, code, request, why);
    switch (frame) {
    case HostFrame::Incomplete:
        return FrameResult::Incomplete;
    case HostFrame::Broken:
        closeConnection(socket, why);
        return FrameResult::Close;
    case HostFrame::Bare:
        // Nothing to answer.
        return FrameResult::Handled;
    case HostFrame::Other:
    case HostFrame::Record:
        break;
    }
    const bool carriesRecord = frame == HostFrame::Record;

    const QPointer<CRyxServiceSocket> guard(socket);
    if (carriesRecord) {
        // The answer goes where the request came from, whatever the record says.
        const QHostAddress peer = plainAddress(socket->peerAddress());
        request.requesterHost = toVaraAddress(peer, 0);
        const auto type = ServiceCommunication(code);
        const bool taken = type == RyxLocal::ComRequest ? holdsPort(request.device) : takeAnswer(peer, request);
        // Once per connection: a peer that floods must not flood the log too.
        if (!taken && !socket->property(DropLoggedProperty).toBool()) {
            socket->setProperty(DropLoggedProperty, true);
            if (type == RyxLocal::ComRequest)
                qCInfo(lcService).noquote() << "request from" << peer.toString() << "for port"
                                            << request.device.portNumber << "of"
                                            << varaAddressText(request.device.server) << "not held here: dropped";
            else
                qCWarning(lcService).noquote() << "answer" << code << "from" << peer.toString()
                                               << "to no request of ours: dropped";
        }
        if (taken)
            Q_EMIT devRequest(&request, type);
        if (!guard)
            return FrameResult::Close;
    }

    (void)socket->flush();
    if (socket->bytesToWrite() > MaxUnsentBytes) {
        closeConnection(socket, "does not read its answers");
        return FrameResult::Close;
    }
    (void)socket->write("1", 1);
    return FrameResult::Handled;
}

bool CServiceReqServer::holdsPort(const DEVICE_INFO &device) const
{
    if (!m_mountedDevices)
        return false;
    const USBMountedDeviceList::Locked locked = m_mountedDevices->locked();
    const QList<USBMountedDevice *> devices = locked->devices();
    for (const USBMountedDevice *mounted : devices) {
        const DEVICE_INFO info = mounted->deviceInfo();
        if (isSameVaraAddress(info.server, device.server) && hubPort(info.portNumber) == hubPort(device.portNumber))
            return true;
    }
    return false;
}

void CServiceReqServer::expectAnswer(const REQUEST_DEVICE_INFO &request)
{
    dropExpiredAnswers();
    PendingAnswer pending{request, QDeadlineTimer(AnswerWaitMs)};
    // The owner's address as the answer's sender will show.
    pending.request.ownerHost = toVaraAddress(plainAddress(fromVaraAddress(request.ownerHost)), 0);
    for (PendingAnswer &known : m_pendingAnswers) {
        if (isSameRequest(known.request, pending.request)) {
            known.expiry = pending.expiry;
            return;
        }
    }
    if (m_pendingAnswers.size() >= MaxPendingAnswers)
        m_pendingAnswers.removeFirst();
    m_pendingAnswers.append(pending);
}

void CServiceReqServer::forgetAnswer(const REQUEST_DEVICE_INFO &request)
{
    REQUEST_DEVICE_INFO key = request;
    key.ownerHost = toVaraAddress(plainAddress(fromVaraAddress(request.ownerHost)), 0);
    m_pendingAnswers.removeIf([&key](const PendingAnswer &known) { return isSameRequest(known.request, key); });
}

bool CServiceReqServer::takeAnswer(const QHostAddress &peer, const REQUEST_DEVICE_INFO &answer)
{
    dropExpiredAnswers();
    REQUEST_DEVICE_INFO key = answer;
    key.ownerHost = toVaraAddress(plainAddress(peer), 0);
    for (qsizetype i = 0; i < m_pendingAnswers.size(); ++i) {
        if (isSameRequest(m_pendingAnswers.at(i).request, key)) {
            m_pendingAnswers.removeAt(i);
            return true;
        }
    }
    return false;
}

void CServiceReqServer::dropExpiredAnswers()
{
    m_pendingAnswers.removeIf([](const PendingAnswer &known) { return known.expiry.hasExpired(); });
}
