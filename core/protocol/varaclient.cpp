#include "varaclient.h"

#include "huffman.h"
#include "responselog.h"
#include "varadevicekeycodec.h"
#include "varadeviceserver.h"
#include "varaheadercodec.h"
#include "varaoustedcodec.h"
#include "vararesponseheadercodec.h"

#include <core/driver/varageturb.h>
#include <core/driver/varaisopacketcodec.h>
#include <core/driver/varaseturb.h>
#include <core/net/proxyinfo.h>
#include <core/net/sockethelpers.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>
#include <core/util/deadline.h>
#include <core/util/logcategories.h>
#include <core/util/protocollog.h>

#include <QHostAddress>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ReceivePollMs = 1000;
constexpr size_t DiscardPieceSize = 4096;
constexpr int DiscardWaitMs = 100;
// What is dropped behind a header that is no response header: its length
// field means nothing, so the client skips what has arrived, up to this.
constexpr uint64_t UnknownPayloadDiscard = 32768;
constexpr size_t DrainPieceSize = 512;
constexpr int DrainWaitMs = 10;
// A peer that keeps sending must not hold the close for ever.
constexpr uint64_t DrainLimitMs = 1000;

// The client whose receive loop runs on this thread.
thread_local const VARAClient *t_receivingClient = nullptr;

class ClientSource : public CompressedSource
{
public:
    explicit ClientSource(VARAClient &client)
        : m_client(client)
    {
    }
    int64_t readFully(void *buffer, size_t size) override
    {
        return int64_t(m_client.readFully(buffer, size, VARAClient::ReadTimeoutMs));
    }

private:
    VARAClient &m_client;
};

QByteArray peerText(const InAddr &peer)
{
    if (peer.kind == InAddrIpv6) {
        Q_IPV6ADDR bytes;
        std::copy(peer.ipv6Address.begin(), peer.ipv6Address.end(), bytes.c);
        return QHostAddress(bytes).toString().toLatin1();
    }
    uint32_t addressBe;
    std::memcpy(&addressBe, peer.ipv4Address.data(), sizeof addressBe);
    return QByteArray(ipv4ToString(addressBe));
}

// A forwarded request whose answer says that its device is gone.
bool reportsDeviceGone(uint32_t requestCommand, uint32_t status, int32_t error)
{
    switch (requestCommand) {
    case CmdClaimDeviceObsolete:
    case CmdSetConfiguration:
        return status != 0 && error != 0;
    case CmdClaimDevice:
    case CmdClaimDevice2:
    case CmdDriverKind12:
        return false;
    default:
        return (status == VaraStatusSystemError && error == VaraSysNoSuchDevice)
            || status == VaraStatusDeviceRemoved;
    }
}

} // namespace

VARAClient::VARAClient(VARADeviceServer *owner)
    : m_owner(owner)
    , m_stopEvent(createEvent(false, false))
{
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead.reset(wake[0]);
        m_wakeWrite.reset(wake[1]);
    } else {
        // Then the thread notices a stop only at its next poll.
        qCWarning(lcProtocol, "wake pipe for the receive thread: %s", std::strerror(errno));
    }
}

VARAClient::~VARAClient()
{
    if (isOnReceiveThread())
        qCCritical(lcProtocol, "%s:%d: connection destroyed on its own receive thread", __FILE__, __LINE__);
    disconnect();
    cancelAll();
    destroyEvent(m_stopEvent);
}

int VARAClient::connect(const InAddr &target, const PROXY_INFO *proxy)
{
    m_closing = false;
    m_lostReported = false;
    const auto fail = [this](int error) {
        m_lastError = error;
        closeAfterFailure();
        return -1;
    };

    uint32_t targetIpv4Be;
    std::memcpy(&targetIpv4Be, target.ipv4Address.data(), sizeof targetIpv4Be);
    if (proxy && proxy->type != PROXY_INFO::None) {
        if (proxy->host.isEmpty()) {
            qCDebug(lcProtocol, "proxy of type %d without host", int(proxy->type));
            return fail(EINVAL);
        }
        const uint32_t proxyBe = resolveIPv4(proxy->host);
        if (proxyBe == 0xFFFFFFFFu) {
            qCDebug(lcProtocol, "proxy host %s cannot be resolved", proxy->host.constData());
            return fail(EHOSTUNREACH);
        }
        // SOCKS carries IPv4 targets only.
        if (target.kind != InAddrIpv4)
            return fail(EAFNOSUPPORT);
        if (open(Csock::KindIPv4) != 0 || CsockStream::connect(proxyBe, proxy->port) != 0)
            return fail(errno);
        if (socksConnect(proxy, targetIpv4Be, target.ipv4Port) != 0)
            return fail(errno != 0 ? errno : ECONNREFUSED);
    } else if (target.kind == InAddrIpv4) {
        if (open(Csock::KindIPv4) != 0 || CsockStream::connect(targetIpv4Be, target.ipv4Port) != 0)
            return fail(errno);
    } else if (target.kind == InAddrIpv6) {
        uint8_t address[16];
        std::copy(target.ipv6Address.begin(), target.ipv6Address.end(), address);
        if (open(Csock::KindIPv6) != 0
            || CsockStream::connect(address, target.ipv6Port, target.ipv6ScopeId) != 0)
            return fail(errno);
    } else {
        return fail(EAFNOSUPPORT);
    }
    m_peer = target;

    if (isTls()) {
        const auto accept = [this](x509_st *peer) {
            m_owner->storePeerCertificate(peer);
            return m_owner->acceptCertificate(peer);
        };
        if (startTls(accept, CSecureStream::DefaultHandshakeTimeoutMs) != 0)
            return fail(errno);
    }

    setNonBlocking();
    const int noDelay = 1;
    (void)::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    {
        const std::lock_guard<std::mutex> guard(m_threadMutex);
        if (!m_threadStarted) {
            resetEvent(m_stopEvent);
            m_connected = true;
            if (!m_thread.start(&VARAClient::receiveMain, this)) {
                m_connected = false;
                qCWarning(lcProtocol, "receive thread could not be started");
                return fail(EAGAIN);
            }
            m_threadStarted = true;
        }
    }
    m_lastError = 0;
    return 0;
}

void VARAClient::closeAfterFailure()
{
    m_connected = false;
    if (hasTlsSession())
        tlsShutdown();
    (void)close();
}

int VARAClient::receiveMain(void *client)
{
    static_cast<VARAClient *>(client)->receiveLoop();
    return 0;
}

void VARAClient::receiveLoop()
{
    t_receivingClient = this;
    for (;;) {
        if (waitForEvent(m_stopEvent, 0) == 0)
            break;
        // Only this thread closes the socket while it runs.
        if (!isOpen())
            break;
        // waitForData() polls the socket as well: only a TLS session can
        // hold a record already read that no poll would show.
        if ((hasTlsSession() && isReadable(0)) || waitForData(ReceivePollMs))
            (void)processIO();
    }
    t_receivingClient = nullptr;
}

bool VARAClient::waitForData(int timeoutMs)
{
    if (!m_wakeRead.isValid())
        return waitReadable(timeoutMs);
    pollfd fds[2] = {{fd(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready > 0 && fds[1].revents != 0) {
        // A wake without a stop (one that came before this connect) must
        // not keep the wait from blocking.
        char drained[16];
        while (::read(m_wakeRead.get(), drained, sizeof drained) > 0) {
        }
    }
    return ready > 0 && fds[0].revents != 0;
}

bool VARAClient::isOnReceiveThread() const
{
    return t_receivingClient == this;
}

void VARAClient::stopReceiveThread()
{
    setEvent(m_stopEvent);
    if (m_wakeWrite.isValid()) {
        const char wake = 0;
        // A full pipe already holds a wake.
        const ssize_t written = ::write(m_wakeWrite.get(), &wake, 1);
        (void)written;
    }
    // The thread ends at its next look at the event; whoever destroys the
    // client joins it.
    if (isOnReceiveThread())
        return;
    const std::lock_guard<std::mutex> guard(m_threadMutex);
    if (m_threadStarted) {
        (void)m_thread.join();
        m_threadStarted = false;
    }
}

void VARAClient::disconnect()
{
    stopReceiveThread();
    CMutexLocker locker(m_lock);
    if (isOpen())
        drainAndClose();
}

void VARAClient::drainAndClose()
{
    m_closing = true;
    m_connected = false;
    // The close notification has to go out before the write side shuts.
    if (hasTlsSession()) {
        tlsShutdown();
        m_owner->freePeerCertificate();
    }
    (void)shutdown(1);
    char piece[DrainPieceSize];
    const Deadline limit(DrainLimitMs);
    while (!limit.hasExpired() && waitReadable(DrainWaitMs)) {
        if (receive(piece, sizeof piece) <= 0)
            break;
    }
    (void)close();
}

void VARAClient::connectionLost()
{
    disconnect();
    if (!m_lostReported.exchange(true))
        m_owner->notifyConnectionLost();
    cancelAll();
}

size_t VARAClient::pendingCount()
{
    CMutexLocker locker(m_lock);
    return m_pending.size();
}

bool VARAClient::sendRequest(std::unique_ptr<VARARequest> &request)
{
    if (!request)
        return false;
    bool broken = false;
    {
        CMutexLocker locker(m_lock);
        if (!m_connected || !waitWritable(WriteReadyTimeoutMs)) {
            request->state = VaraRequestSendFailed;
            return false;
        }
        VARARequest *sent = request.get();
        m_pending.push_back(std::move(request));
        const QByteArray head = sent->header.bytes();
        const QByteArray &payload = sent->header.payload();
        bool written = write(head.constData(), size_t(head.size()), payload.isEmpty() ? 0 : MSG_MORE)
            == ssize_t(head.size());
        if (written && !payload.isEmpty())
            written = write(payload.constData(), size_t(payload.size())) == ssize_t(payload.size());
        if (written) {
            sent->state = VaraRequestSent;
            return true;
        }
        m_lastError = errno;
        const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                     [sent](const std::unique_ptr<VARARequest> &r) { return r.get() == sent; });
        request = std::move(*it);
        m_pending.erase(it);
        request->state = VaraRequestSendFailed;
        broken = true;
    }
    if (broken) {
        qCDebug(lcProtocol, "write to %s failed: %s", peerText(m_peer).constData(), std::strerror(m_lastError));
        // The stream is out of step. Joining the receive thread from here could
        // deadlock on a lock the caller holds (the URB lock); shutting the socket
        // down lets the receive thread see the end and report the loss itself.
        if (isOnReceiveThread())
            connectionLost();
        else
            (void)shutdown(2);
    }
    return false;
}

void VARAClient::cancelAll()
{
    CMutexLocker locker(m_lock);
    // Handlers may send (and fail) while we walk: work on our own copy.
    std::vector<std::unique_ptr<VARARequest>> pending;
    pending.swap(m_pending);
    for (std::unique_ptr<VARARequest> &request : pending) {
        if (request->handle == 0 || size_t(request->replyBuffer.size()) < VaraSetUrb::HeadSize)
            continue;
        VaraSetUrb::setStatus(request->replyBuffer, VaraStatusSystemError);
        VaraSetUrb::setError(request->replyBuffer, VaraSysNoSuchDevice);
        if (request->origin == VaraOriginDriver)
            m_owner->completeDriverRequest(std::move(request));
        else
            m_owner->dispatchResponse(std::move(request));
    }
}

bool VARAClient::unlinkRequest(uint32_t urbId, QByteArray &handleBytes)
{
    CMutexLocker locker(m_lock);
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [urbId](const std::unique_ptr<VARARequest> &r) {
        return !r->driverRequest.isEmpty() && VaraGetUrb::urbId(r->driverRequest) == urbId;
    });
    if (it == m_pending.end())
        return false;
    handleBytes = (*it)->header.handleBytes();
    m_pending.erase(it);
    return true;
}

VARARequest *VARAClient::findPending(uint32_t handle)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [handle](const std::unique_ptr<VARARequest> &r) { return r->handle == handle; });
    return it == m_pending.end() ? nullptr : it->get();
}

std::unique_ptr<VARARequest> VARAClient::takePending(uint32_t handle)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [handle](const std::unique_ptr<VARARequest> &r) { return r->handle == handle; });
    if (it == m_pending.end())
        return nullptr;
    std::unique_ptr<VARARequest> request = std::move(*it);
    m_pending.erase(it);
    return request;
}

ssize_t VARAClient::readFully(void *buffer, size_t size, int timeoutMs)
{
    if (size == 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t got = 0;
    // A plain socket is read at once and waited for only when it has
    // nothing: a poll before every read doubled the system calls of each
    // message. A TLS read would wait inside the library, so it waits here.
    const bool tls = hasTlsSession();
    bool wait = tls;
    while (got < size) {
        if (wait ? !isReadable(timeoutMs) : !isOpen())
            break;
        wait = tls;
        const ssize_t count = read(out + got, size - got);
        if (count > 0) {
            got += size_t(count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wait = true;
            continue;
        }
        m_lastError = count == 0 ? 0 : errno;
        break;
    }
    return got == 0 ? -1 : ssize_t(got);
}

void VARAClient::discard(uint64_t length)
{
    uint8_t piece[DiscardPieceSize];
    while (length > 0) {
        const size_t want = size_t(std::min<uint64_t>(length, sizeof piece));
        if (readFully(piece, want, DiscardWaitMs) != ssize_t(want))
            return;
        length -= want;
    }
}

int VARAClient::processIO()
{
    std::unique_ptr<VARARequest> completed;
    processMessage(completed);
    // Without the lock: a sender on another thread must not wait while the
    // completion goes to the driver.
    finishRequest(std::move(completed));
    return 1;
}

void VARAClient::processMessage(std::unique_ptr<VARARequest> &completed)
{
    CMutexLocker locker(m_lock);
    if (!isOpen())
        return;
    uint8_t head[VaraResponseHeaderSize];
    const ssize_t peeked = peek(head, VaraHeaderSize);
    if (peeked < 0) {
        const int error = errno;
        m_lastError = error;
        // -2: TLS holds no whole record yet.
        if (m_closing || peeked == -2 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return;
        connectionLost();
        return;
    }
    if (peeked == 0) {
        if (!m_closing)
            connectionLost();
        return;
    }
    m_lastError = 0;
    // Also when only part of the header is there: a peek would show the
    // same bytes again and again, even after the peer has closed, and a TLS
    // record may hold less than a header.
    if (readFully(head, VaraHeaderSize, ReadTimeoutMs) != ssize_t(VaraHeaderSize)) {
        qCDebug(lcProtocol, "short message header from %s", peerText(m_peer).constData());
        connectionLost();
        return;
    }
    if (getU32Be(head, VaraHeaderCodec::OffHandleBe) != 0)
        processResponse(head, completed);
    else
        processUnsolicited(head);
}

void VARAClient::processResponse(uint8_t *head, std::unique_ptr<VARARequest> &completed)
{
    uint8_t *rest = head + VaraHeaderSize;
    constexpr size_t RestSize = VaraResponseHeaderSize - VaraHeaderSize;
    if (readFully(rest, RestSize, ReadTimeoutMs) != ssize_t(RestSize)) {
        qCDebug(lcProtocol, "short response header from %s", peerText(m_peer).constData());
        connectionLost();
        return;
    }
    VaraResponseHeader header;
    (void)VaraResponseHeaderCodec::decode(QByteArrayView(head, qsizetype(VaraResponseHeaderSize)), header);

    VARARequest *request = findPending(header.handle);
    if (!request) {
        qCDebug(lcProtocol, "answer for unknown handle %u dropped", header.handle);
        discard(isResponseHeader(header) ? header.payloadLength : UnknownPayloadDiscard);
        return;
    }
    if (header.status == VaraStatusPending) {
        // Pending carries nothing; whatever it announces would put us out of step.
        discard(header.payloadLength);
        return;
    }
    const uint32_t responseCommand = header.command & ~VaraResponseBit;
    const bool intermediate = responseCommand == CmdIntermediateResponse;
    std::unique_ptr<VARARequest> owned;
    if (!intermediate)
        owned = takePending(header.handle);
    if (size_t(request->replyBuffer.size()) < VaraSetUrb::HeadSize) {
        qCCritical(lcProtocol, "%s:%d: request %u without reply buffer", __FILE__, __LINE__, request->handle);
        if (intermediate)
            owned = takePending(header.handle);
        discard(header.payloadLength);
        return;
    }
    const int32_t error = varaAbsoluteError(header.error);
    VaraSetUrb::setStatus(request->replyBuffer, int32_t(header.status));
    VaraSetUrb::setError(request->replyBuffer, error);

    if (request->origin == VaraOriginDriver
        && reportsDeviceGone(request->header.command(), header.status, error)) {
        const uint8_t busno = VaraSetUrb::busno(request->replyBuffer);
        const uint8_t addr = VaraSetUrb::addr(request->replyBuffer);
        logPrintf(true, "Device plugged out (ip:%s busno:%d addr:%d status:%d error:%d)\n",
                  peerText(m_peer).constData(), busno, addr, int(header.status), int(error));
        m_owner->notifyDeviceRemoved(addr, busno, m_peer);
    }

    if (header.payloadLength != 0 && !placePayload(*request, header)) {
        qCDebug(lcProtocol, "answer of %u bytes for request %u could not be placed", header.payloadLength,
                request->handle);
        VaraSetUrb::setStatus(request->replyBuffer, VaraStatusSystemError);
        VaraSetUrb::setError(request->replyBuffer, VaraSysNoSuchDevice);
        if (intermediate)
            owned = takePending(header.handle);
        // The rest of the payload is still in the stream: nothing after it can be read.
        disconnect();
        if (!m_lostReported.exchange(true))
            m_owner->notifyConnectionLost();
        finishRequest(std::move(owned));
        // The closed connection answers none of the others either.
        cancelAll();
        return;
    }
    if (intermediate) {
        logResponse(request);
        return;
    }
    // A driver's completion is written once the lock is released.
    if (owned->origin == VaraOriginDriver)
        completed = std::move(owned);
    else
        finishRequest(std::move(owned));
}

void VARAClient::finishRequest(std::unique_ptr<VARARequest> request)
{
    if (!request)
        return;
    request->state = VaraRequestAnswered;
    logResponse(request.get());
    if (request->origin == VaraOriginDriver) {
        m_owner->noteReply();
        m_owner->completeDriverRequest(std::move(request));
        return;
    }
    // A heartbeat answer alone does not show that the server still works.
    if (request->header.command() != CmdHeartbeat)
        m_owner->noteReply();
    m_owner->dispatchResponse(std::move(request));
}

bool VARAClient::placePayload(VARARequest &request, const VaraResponseHeader &header)
{
    QByteArray &reply = request.replyBuffer;
    const uint64_t length = header.payloadLength;
    const uint64_t capacity = VaraSetUrb::payloadCapacity(reply);
    const uint64_t received = VaraSetUrb::dataLength(reply);
    if (received > capacity || length > capacity - received)
        return false;
    uint8_t *area = reinterpret_cast<uint8_t *>(reply.data()) + VaraSetUrb::OffPayload;
    const uint8_t busno = VaraSetUrb::busno(reply);
    const uint8_t addr = VaraSetUrb::addr(reply);

    if (header.status == VaraStatusCompressed) {
        const uint64_t room = capacity - received;
        ClientSource source(*this);
        const CompressedReadResult result =
            readCompressed(source, area + received, size_t(room > 0 ? room - 1 : 0), header.payloadLength);
        if (!result.complete)
            return false;
        VaraSetUrb::setDataLength(reply, uint32_t(received + result.decoded));
        VaraSetUrb::setStatus(reply, VaraStatusOk);
        m_owner->countTransfer(busno, addr, uint32_t(result.decoded), uint32_t(result.consumed));
        return true;
    }

    const bool isochronous = request.origin == VaraOriginDriver && VaraGetUrb::isIsochronousUrb(request.driverRequest);
    if (isochronous && header.flags != VaraSetUrb::isoPacketCount(reply))
        return placeIsochronousPart(request, header);

    if (readFully(area + received, size_t(length), ReadTimeoutMs) != ssize_t(length))
        return false;
    VaraSetUrb::setDataLength(reply, uint32_t(received + length));
    const uint64_t counted = isochronous ? received + length : length;
    m_owner->countTransfer(busno, addr, uint32_t(counted), uint32_t(counted));
    return true;
}

// One part of an isochronous answer: its packet descriptors go into the
// first unfilled slots, its data behind all slots after the data so far.
bool VARAClient::placeIsochronousPart(VARARequest &request, const VaraResponseHeader &header)
{
    QByteArray &reply = request.replyBuffer;
    const uint64_t slots = VaraSetUrb::isoPacketCount(reply);
    const uint64_t carried = header.flags;
    const uint64_t length = header.payloadLength;
    const uint64_t capacity = VaraSetUrb::payloadCapacity(reply);
    const uint64_t received = VaraSetUrb::dataLength(reply);
    const uint64_t slotBytes = slots * VaraIsoPacketCodec::Size;
    const uint64_t descriptorBytes = carried * VaraIsoPacketCodec::Size;
    if (slotBytes > capacity || descriptorBytes > length)
        return false;
    uint8_t *area = reinterpret_cast<uint8_t *>(reply.data()) + VaraSetUrb::OffPayload;
    const auto isUnfilled = [area](uint64_t slot) {
        return int32_t(getU32Le(area, size_t(slot * VaraIsoPacketCodec::Size + VaraIsoPacketCodec::OffDataOffsetLe)))
            == VaraIsoPacketCodec::UnfilledDataOffset;
    };
    uint64_t first = 0;
    while (first < slots && !isUnfilled(first))
        ++first;
    if (first == slots || first + carried > slots)
        return false;
    const uint64_t dataBytes = length - descriptorBytes;
    const uint64_t dataPosition = slotBytes + received;
    if (dataPosition > capacity || dataBytes > capacity - dataPosition)
        return false;

    uint8_t *descriptors = area + first * VaraIsoPacketCodec::Size;
    if (readFully(descriptors, size_t(descriptorBytes), ReadTimeoutMs) != ssize_t(descriptorBytes))
        return false;
    for (uint64_t i = 0; i < carried; ++i) {
        const size_t off = size_t(i * VaraIsoPacketCodec::Size + VaraIsoPacketCodec::OffDataOffsetLe);
        putU32Le(descriptors, off, getU32Le(descriptors, off) + uint32_t(received));
    }
    if (readFully(area + dataPosition, size_t(dataBytes), ReadTimeoutMs) != ssize_t(dataBytes))
        return false;

    uint64_t dataLength = received + dataBytes;
    if ((header.command & ~VaraResponseBit) != CmdIntermediateResponse) {
        for (uint64_t slot = 0; slot < slots; ++slot) {
            if (isUnfilled(slot))
                return false;
        }
        dataLength += slotBytes;
    }
    VaraSetUrb::setDataLength(reply, uint32_t(dataLength));
    m_owner->countTransfer(VaraSetUrb::busno(reply), VaraSetUrb::addr(reply), uint32_t(received + dataBytes),
                           uint32_t(received + dataBytes));
    return true;
}

void VARAClient::processUnsolicited(const uint8_t *head)
{
    VaraHeader header;
    (void)VaraHeaderCodec::decode(QByteArrayView(head, qsizetype(VaraHeaderSize)), header);
    uint8_t payload[VaraOustedCodec::Size];
    const auto readPayload = [&](size_t size) {
        if (readFully(payload, size, ReadTimeoutMs) == ssize_t(size))
            return true;
        connectionLost();
        return false;
    };

    switch (header.command) {
    case CmdDeviceRemoved:
        logPrintf(true, "Device Removed Resp \n\n");
        if (header.payloadLength == VaraDeviceKeyCodec::Size) {
            if (!readPayload(VaraDeviceKeyCodec::Size))
                return;
            m_owner->deviceRemovedMessage(payload[VaraDeviceKeyCodec::OffAddr], payload[VaraDeviceKeyCodec::OffBusno],
                                          m_owner->serverAddress());
            return;
        }
        break;
    case CmdOwnerOusted:
        logPrintf(true, "Device OwnerOusted Resp \n\n");
        if (header.payloadLength == VaraDeviceKeyCodec::Size) {
            if (!readPayload(VaraDeviceKeyCodec::Size))
                return;
            m_owner->ownerOusted(payload[VaraDeviceKeyCodec::OffAddr], payload[VaraDeviceKeyCodec::OffBusno],
                                 m_owner->serverAddress());
            return;
        }
        if (header.payloadLength == VaraOustedCodec::Size) {
            if (!readPayload(VaraOustedCodec::Size))
                return;
            varaOusted ousted;
            (void)VaraOustedCodec::decode(QByteArrayView(payload, qsizetype(VaraOustedCodec::Size)), ousted);
            m_owner->ownerOustedEx(ousted);
            return;
        }
        break;
    default:
        logPrintf(true, "VUSBCLient::processIO(): command not supported\n\n");
        break;
    }
    discard(header.payloadLength);
}
