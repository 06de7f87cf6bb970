#include "varaclient.h"

#include "huffman.h"
#include "responselog.h"
#include "varadevicekeycodec.h"
#include "varadeviceserver.h"
#include "varaheadercodec.h"
#include "varaoustedcodec.h"
#include "vararesponseheadercodec.h"

#include <core/net/proxyinfo.h>
#include <core/net/sockethelpers.h>
#include <core/records/varageturb.h>
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>
#include <core/util/check.h>
#include <core/util/deadline.h>
#include <core/util/logcategories.h>
#include <core/util/protocollog.h>

#include <QHostAddress>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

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
    , m_stopEvent(UniqueEvent::create(false, false))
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
    RYX_CHECK_CRITICAL(!isOnReceiveThread(), lcProtocol, (void)0, "connection destroyed on its own receive thread");
    disconnect();
    cancelAll();
}

int VARAClient::connect(const InAddr &target, const PROXY_INFO *proxy)
{
    m_closing = false;
    m_lostReported = false;
    m_inputBegin = 0;
    m_inputEnd = 0;
    m_spareHeld = 0;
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

    if (isTls()) {
        // The library's reads would wait inside it for a whole record.
        setNonBlocking();
    } else {
        // The receive thread waits for a due answer in its read; every other
        // call on the socket passes MSG_DONTWAIT.
        timeval readWait{};
        readWait.tv_usec = ReadWaitMs * 1000;
        (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof readWait);
    }
    const int noDelay = 1;
    (void)::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    {
        const std::lock_guard<std::mutex> guard(m_threadMutex);
        if (!m_threadStarted) {
            resetEvent(m_stopEvent.get());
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
    const std::lock_guard<std::mutex> writing(m_writeMutex);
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
        if (waitForEvent(m_stopEvent.get(), 0) == 0)
            break;
        // Only this thread closes the socket while it runs.
        if (!isOpen())
            break;
        // waitForData() polls the socket as well: only bytes already received
        // (ours, or a TLS record's) are what no poll would show.
        const bool waiting = buffered() > 0 || (hasTlsSession() && isReadable(0));
        // A message the wait does not see still sets its spin.
        if (waiting) {
            m_receiveWait.noteTraffic();
            (void)processIO();
            continue;
        }
        const Clock::time_point now = Clock::now();
        m_receiveWait.setReplyOutstanding(m_pendingCount.load(std::memory_order_relaxed) > 0);
        if (!hasTlsSession() && m_receiveWait.streaming(now)
            && !m_receiveWait.wouldSpin(ReceivePollMs, now)) {
            // While answers stream (the next request is often not sent yet
            // when the last answer is through), the next is waited for in
            // the read itself: one system call per answer. The read gives up
            // after ReadWaitMs, so a stop is seen in time.
            const ssize_t got = buffered() == 0 ? receiveHead(true) : receiveMore(VaraHeaderSize, true);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got > 0)
                m_receiveWait.noteTraffic();
            // The end or a failure shows again to the read in processIO.
            (void)processIO();
            continue;
        }
        if (waitForData(ReceivePollMs))
            (void)processIO();
    }
    t_receivingClient = nullptr;
}

bool VARAClient::waitForData(int timeoutMs)
{
    if (!m_wakeRead.isValid())
        return waitReadable(timeoutMs);
    pollfd fds[2] = {{fd(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
    const int ready = m_receiveWait.poll(fds, 2, timeoutMs);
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
    setEvent(m_stopEvent.get());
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
    // No write may be under way on the descriptor that closes.
    const std::lock_guard<std::mutex> writing(m_writeMutex);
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
    // The message itself: once the request is pending, its answer (or the
    // connection's loss) may free it before the write returns. The payload
    // may be a view into the driver's record, which the copy keeps.
    uint8_t head[VaraHeaderSize];
    QByteArray payload;
    QByteArray record;
    const VARARequest *sent = request.get();
    const uint32_t handle = request->handle;
    std::unique_lock<std::mutex> writing(m_writeMutex, std::defer_lock);
    {
        CMutexLocker locker(m_lock);
        if (!m_connected || !isOpen()) {
            request->state = VaraRequestSendFailed;
            return false;
        }
        std::memcpy(head, request->header.headerData(), VaraHeaderSize);
        payload = request->header.payload();
        record = request->driverRequest;
        request->state = VaraRequestSent;
        m_pending.push_back(std::move(request));
        notePendingChanged();
        // Taken before m_lock is let go, so that requests leave in the order
        // of m_pending; the write runs without m_lock, which the receive
        // thread needs for every answer. (A caller that holds m_lock itself
        // still writes under it.)
        writing.lock();
    }
    const bool written = writeRequest(head, payload);
    const int error = errno;
    // The stream is out of step: shut before another sender's bytes follow
    // a partial message. (On the receive thread connectionLost below does it,
    // and needs the write lock itself.)
    if (!written && !isOnReceiveThread())
        (void)shutdown(2);
    writing.unlock();
    if (written)
        return true;
    bool handedBack = false;
    {
        CMutexLocker locker(m_lock);
        m_lastError = error;
        const auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const std::unique_ptr<VARARequest> &r) {
            return r.get() == sent && r->handle == handle;
        });
        if (it != m_pending.end()) {
            request = std::move(*it);
            m_pending.erase(it);
            notePendingChanged();
            request->state = VaraRequestSendFailed;
            handedBack = true;
        }
    }
    qCDebug(lcProtocol, "write to %s failed: %s", peerText(m_peer).constData(), std::strerror(error));
    // Joining the receive thread from here could deadlock on a lock the
    // caller holds (the URB lock); the shutdown above lets the receive
    // thread see the end and report the loss itself.
    if (isOnReceiveThread())
        connectionLost();
    // A request that the loss of the connection completed meanwhile (with
    // its error) is no longer the caller's to fail.
    return !handedBack;
}

bool VARAClient::writeRequest(const uint8_t *head, const QByteArray &payload)
{
    if (hasTlsSession()) {
        // One record for both parts.
        if (payload.isEmpty())
            return write(head, VaraHeaderSize) == ssize_t(VaraHeaderSize);
        QByteArray message(qsizetype(VaraHeaderSize + size_t(payload.size())), Qt::Uninitialized);
        std::memcpy(message.data(), head, VaraHeaderSize);
        std::memcpy(message.data() + VaraHeaderSize, payload.constData(), size_t(payload.size()));
        return write(message.constData(), size_t(message.size())) == ssize_t(message.size());
    }
    // Header and payload in one system call: with TCP_NODELAY two writes
    // would be two segments, and every call costs on a virtual machine.
    iovec parts[2] = {{const_cast<uint8_t *>(head), VaraHeaderSize},
                      {const_cast<char *>(payload.constData()), size_t(payload.size())}};
    int count = payload.isEmpty() ? 1 : 2;
    iovec *next = parts;
    bool started = false;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return false;
            // Room is waited for only when there is none.
            if (waitWritable(started ? WriteStallTimeoutMs : WriteReadyTimeoutMs))
                continue;
            errno = ETIMEDOUT;
            return false;
        }
        started = true;
        size_t done = size_t(sent);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

void VARAClient::cancelAll()
{
    CMutexLocker locker(m_lock);
    // Handlers may send (and fail) while we walk: work on our own copy.
    std::vector<std::unique_ptr<VARARequest>> pending;
    pending.swap(m_pending);
    notePendingChanged();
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
    notePendingChanged();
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
    notePendingChanged();
    return request;
}

void VARAClient::consume(size_t count)
{
    m_inputBegin += std::min(count, buffered());
    if (m_inputBegin == m_inputEnd) {
        m_inputBegin = 0;
        m_inputEnd = 0;
        // A buffer grown for one large answer is not kept.
        if (size_t(m_input.size()) > InputKeepSize)
            m_input = QByteArray();
    }
}

void VARAClient::makeRoom(size_t missing)
{
    const size_t have = buffered();
    // Room at the end for the rest and for a good piece of what follows.
    if (m_inputBegin > 0 && size_t(m_input.size()) - m_inputEnd < std::max(missing, InputChunkSize / 2)) {
        std::memmove(m_input.data(), m_input.constData() + m_inputBegin, have);
        m_inputBegin = 0;
        m_inputEnd = have;
    }
    const size_t capacity = std::max(m_inputEnd + missing, InputChunkSize);
    if (size_t(m_input.size()) < capacity)
        m_input.resize(qsizetype(capacity));
}

ssize_t VARAClient::receiveMore(size_t wanted, bool wait)
{
    const size_t have = buffered();
    makeRoom(wanted > have ? wanted - have : 1);
    char *const end = m_input.data() + m_inputEnd;
    const size_t room = size_t(m_input.size()) - m_inputEnd;
    ssize_t got;
    if (hasTlsSession()) {
        got = read(end, room);
    } else {
        do {
            got = ::recv(fd(), end, room, wait ? 0 : MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR && !wait);
    }
    if (got > 0)
        m_inputEnd += size_t(got);
    return got;
}

ssize_t VARAClient::receiveHead(bool wait)
{
    // Nothing is buffered: the message starts at the front.
    m_inputBegin = 0;
    m_inputEnd = 0;
    if (size_t(m_input.size()) < InputChunkSize)
        m_input.resize(qsizetype(InputChunkSize));
    if (size_t(m_spare.size()) < SpareRecordSize)
        m_spare = QByteArray(qsizetype(SpareRecordSize), Qt::Uninitialized);
    // The response header, then as much as the spare's data area takes, then
    // the rest of the buffer.
    const size_t area = size_t(m_spare.size()) - VaraSetUrb::OffPayload;
    iovec parts[3] = {{m_input.data(), VaraResponseHeaderSize},
                      {m_spare.data() + VaraSetUrb::OffPayload, area},
                      {m_input.data() + VaraResponseHeaderSize, size_t(m_input.size()) - VaraResponseHeaderSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t got;
    do {
        got = ::recvmsg(fd(), &message, wait ? 0 : MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR && !wait);
    if (got <= 0)
        return got;
    const size_t head = std::min(size_t(got), VaraResponseHeaderSize);
    m_spareHeld = std::min(size_t(got) - head, area);
    m_inputEnd = size_t(got) - m_spareHeld;
    return got;
}

void VARAClient::linearize()
{
    if (m_spareHeld == 0)
        return;
    // The stream: the header's bytes, the spare's, the rest of the buffer.
    const size_t tail = m_inputEnd - VaraResponseHeaderSize;
    makeRoom(m_spareHeld);
    char *const split = m_input.data() + VaraResponseHeaderSize;
    std::memmove(split + m_spareHeld, split, tail);
    std::memcpy(split, m_spare.constData() + VaraSetUrb::OffPayload, m_spareHeld);
    m_inputEnd += m_spareHeld;
    m_spareHeld = 0;
}

bool VARAClient::takeSpareAnswer(const VaraResponseHeader &header, std::unique_ptr<VARARequest> &completed)
{
    const size_t length = header.payloadLength;
    std::unique_ptr<VARARequest> request;
    {
        CMutexLocker locker(m_lock);
        const VARARequest *pending = findPending(header.handle);
        // Only a whole plain answer to a driver's URB into a fresh reply
        // that the spare can stand in for; small ones are copied at less cost.
        if (!pending || pending->origin != VaraOriginDriver || length < SpareAnswerMinimum
            || (header.command & ~VaraResponseBit) == CmdIntermediateResponse
            || header.status == VaraStatusPending || header.status == VaraStatusCompressed
            || size_t(pending->replyBuffer.size()) < VaraSetUrb::HeadSize
            || size_t(pending->replyBuffer.size()) > size_t(m_spare.size())
            || VaraGetUrb::isIsochronousUrb(pending->driverRequest) || VaraSetUrb::dataLength(pending->replyBuffer) != 0
            || length > VaraSetUrb::payloadCapacity(pending->replyBuffer))
            return false;
        request = takePending(header.handle);
    }
    uint8_t *const area = reinterpret_cast<uint8_t *>(m_spare.data()) + VaraSetUrb::OffPayload;
    const size_t held = m_spareHeld;
    m_spareHeld = 0;
    consume(VaraResponseHeaderSize);
    bool whole = true;
    if (held > length) {
        // The next message began in the spare: it goes in front of the rest.
        const size_t extra = held - length;
        const size_t have = buffered();
        makeRoom(extra + have);
        std::memmove(m_input.data() + m_inputBegin + extra, m_input.constData() + m_inputBegin, have);
        std::memcpy(m_input.data() + m_inputBegin, area + length, extra);
        m_inputEnd += extra;
    } else if (held < length) {
        // The spare took everything that came (it holds the whole answer):
        // the rest follows straight into it.
        whole = receiveInto(area + held, length - held, ReadTimeoutMs) == length - held;
    }
    // The spare becomes the reply, with the reply's head; the old reply's
    // buffer is the next spare.
    QByteArray &reply = request->replyBuffer;
    std::memcpy(m_spare.data(), reply.constData(), VaraSetUrb::HeadSize);
    m_spare.resize(reply.size());
    std::swap(reply, m_spare);
    finishAnswer(std::move(request), header, whole, completed);
    return true;
}

size_t VARAClient::receiveInto(uint8_t *target, size_t size, int timeoutMs)
{
    // The socket's read time-out bounds each call; the caller's time-out
    // runs from the last byte that came.
    size_t done = 0;
    Clock::time_point lastProgress = Clock::now();
    while (done < size && isOpen()) {
        const ssize_t got = ::recv(fd(), target + done, size - done, MSG_WAITALL);
        if (got > 0) {
            done += size_t(got);
            lastProgress = Clock::now();
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            && Clock::now() - lastProgress < std::chrono::milliseconds(timeoutMs))
            continue;
        m_lastError = got == 0 ? 0 : errno;
        break;
    }
    return done;
}

bool VARAClient::fill(size_t wanted, int timeoutMs)
{
    if (buffered() >= wanted)
        return true;
    if (!hasTlsSession()) {
        // The rest in one read that waits for all of it: a poll before each
        // read doubled the system calls of a message.
        const size_t missing = wanted - buffered();
        makeRoom(missing);
        m_inputEnd += receiveInto(reinterpret_cast<uint8_t *>(m_input.data()) + m_inputEnd, missing, timeoutMs);
        return buffered() >= wanted;
    }
    // A TLS read would wait inside the library, so it waits here.
    while (buffered() < wanted) {
        if (!isReadable(timeoutMs))
            return false;
        const ssize_t count = receiveMore(wanted);
        if (count > 0)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        m_lastError = count == 0 ? 0 : errno;
        return false;
    }
    return true;
}

ssize_t VARAClient::readFully(void *buffer, size_t size, int timeoutMs)
{
    if (size == 0)
        return 0;
    (void)fill(size, timeoutMs);
    const size_t got = std::min(size, buffered());
    if (got > 0)
        std::memcpy(buffer, input(), got);
    consume(got);
    return got == 0 ? -1 : ssize_t(got);
}

void VARAClient::discard(uint64_t length)
{
    while (length > 0) {
        const size_t want = size_t(std::min<uint64_t>(length, std::max(DiscardPieceSize, buffered())));
        const bool whole = fill(want, DiscardWaitMs);
        const size_t dropped = std::min(want, buffered());
        consume(dropped);
        length -= dropped;
        if (!whole)
            return;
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
    // The bytes are read without m_lock: only this thread reads, and a
    // sender must not wait while a large answer comes in.
    if (!isOpen())
        return;
    if (buffered() == 0) {
        ssize_t got;
        if (hasTlsSession()) {
            // -2: TLS holds no whole record yet; a read would wait for it.
            uint8_t probe;
            got = peek(&probe, 1);
            if (got > 0)
                got = receiveMore(VaraHeaderSize);
        } else {
            got = receiveHead(false);
        }
        if (got < 0) {
            const int error = errno;
            m_lastError = error;
            if (m_closing || got == -2 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                return;
            connectionLost();
            return;
        }
        if (got == 0) {
            if (!m_closing)
                connectionLost();
            return;
        }
    }
    m_lastError = 0;
    // Once a message has begun, the rest of its header must follow.
    if (!fill(VaraHeaderSize, ReadTimeoutMs)) {
        qCDebug(lcProtocol, "short message header from %s", peerText(m_peer).constData());
        connectionLost();
        return;
    }
    if (getU32Be(input(), VaraHeaderCodec::OffHandleBe) != 0) {
        processResponse(completed);
        return;
    }
    linearize();
    CMutexLocker locker(m_lock);
    if (isOpen())
        processUnsolicited();
}

void VARAClient::processResponse(std::unique_ptr<VARARequest> &completed)
{
    if (!fill(VaraResponseHeaderSize, ReadTimeoutMs)) {
        qCDebug(lcProtocol, "short response header from %s", peerText(m_peer).constData());
        connectionLost();
        return;
    }
    VaraResponseHeader header;
    (void)VaraResponseHeaderCodec::decode(QByteArrayView(input(), qsizetype(VaraResponseHeaderSize)), header);
    if (m_spareHeld > 0) {
        if (takeSpareAnswer(header, completed))
            return;
        linearize();
    }
    consume(VaraResponseHeaderSize);

    // What the payload is for decides how much of it is read.
    uint64_t discardLength = 0;
    bool wanted = false;
    bool fits = false;
    std::unique_ptr<VARARequest> direct;
    {
        CMutexLocker locker(m_lock);
        const VARARequest *request = findPending(header.handle);
        if (!request) {
            qCDebug(lcProtocol, "answer for unknown handle %u dropped", header.handle);
            discardLength = isResponseHeader(header) ? header.payloadLength : UnknownPayloadDiscard;
        } else if (header.status == VaraStatusPending
                   || size_t(request->replyBuffer.size()) < VaraSetUrb::HeadSize) {
            // Pending carries nothing; whatever it announces would put us out of step.
            discardLength = header.payloadLength;
            wanted = header.status != VaraStatusPending;
        } else {
            wanted = true;
            // A payload above the reply's room cannot be placed whatever it
            // holds: it is not read into memory first.
            fits = header.payloadLength <= VaraSetUrb::payloadCapacity(request->replyBuffer);
            // A driver's answer in plain bytes, of which some is still to
            // come: the rest goes from the socket straight into the reply.
            if (fits && !hasTlsSession() && request->origin == VaraOriginDriver
                && (header.command & ~VaraResponseBit) != CmdIntermediateResponse
                && header.status != VaraStatusCompressed && !VaraGetUrb::isIsochronousUrb(request->driverRequest)
                && header.payloadLength > buffered()
                && header.payloadLength
                    <= VaraSetUrb::payloadCapacity(request->replyBuffer) - VaraSetUrb::dataLength(request->replyBuffer))
                direct = takePending(header.handle);
        }
    }
    if (direct) {
        receiveAnswer(std::move(direct), header, completed);
        return;
    }
    if (!wanted) {
        discard(discardLength);
        return;
    }
    const size_t length = header.payloadLength;
    const bool payloadHere = length == 0 || (fits && fill(length, ReadTimeoutMs));

    std::unique_ptr<VARARequest> owned;
    {
        CMutexLocker locker(m_lock);
        VARARequest *request = findPending(header.handle);
        if (!request) {
            // Unlinked or cancelled while its payload came.
            discard(length);
            return;
        }
        const uint32_t responseCommand = header.command & ~VaraResponseBit;
        const bool intermediate = responseCommand == CmdIntermediateResponse;
        if (!intermediate)
            owned = takePending(header.handle);
        const auto dropWithoutReply = [&] {
            if (intermediate)
                owned = takePending(header.handle);
            discard(length);
        };
        RYX_CHECK_CRITICAL(size_t(request->replyBuffer.size()) >= VaraSetUrb::HeadSize, lcProtocol,
                           dropWithoutReply(); return, "request %u without reply buffer", request->handle);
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
        if (intermediate || owned->origin != VaraOriginDriver) {
            // Still pending, or answered to a handler that runs under m_lock.
            if (!placeAnswer(*request, header, payloadHere)) {
                failUnplaced(intermediate ? takePending(header.handle) : std::move(owned), header);
                return;
            }
            if (intermediate)
                logResponse(request);
            else
                finishRequest(std::move(owned));
            return;
        }
    }
    // A driver's request, off the pending list: nothing else reaches it, and
    // a sender need not wait for m_lock while a large answer is copied in.
    if (!placeAnswer(*owned, header, payloadHere)) {
        CMutexLocker locker(m_lock);
        failUnplaced(std::move(owned), header);
        return;
    }
    // Its completion is written once the lock is released.
    completed = std::move(owned);
}

void VARAClient::receiveAnswer(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header,
                               std::unique_ptr<VARARequest> &completed)
{
    QByteArray &reply = request->replyBuffer;
    const size_t length = header.payloadLength;
    const uint32_t received = VaraSetUrb::dataLength(reply);
    uint8_t *area = reinterpret_cast<uint8_t *>(reply.data()) + VaraSetUrb::OffPayload + received;
    const size_t here = std::min(length, buffered());
    std::memcpy(area, input(), here);
    consume(here);
    const bool whole = receiveInto(area + here, length - here, ReadTimeoutMs) == length - here;
    finishAnswer(std::move(request), header, whole, completed);
}

void VARAClient::finishAnswer(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header, bool whole,
                              std::unique_ptr<VARARequest> &completed)
{
    QByteArray &reply = request->replyBuffer;
    const size_t length = header.payloadLength;
    const uint32_t received = VaraSetUrb::dataLength(reply);
    {
        CMutexLocker locker(m_lock);
        const int32_t error = varaAbsoluteError(header.error);
        VaraSetUrb::setStatus(reply, int32_t(header.status));
        VaraSetUrb::setError(reply, error);
        if (reportsDeviceGone(request->header.command(), header.status, error)) {
            const uint8_t busno = VaraSetUrb::busno(reply);
            const uint8_t addr = VaraSetUrb::addr(reply);
            logPrintf(true, "Device plugged out (ip:%s busno:%d addr:%d status:%d error:%d)\n",
                      peerText(m_peer).constData(), busno, addr, int(header.status), int(error));
            m_owner->notifyDeviceRemoved(addr, busno, m_peer);
        }
        if (!whole) {
            failUnplaced(std::move(request), header);
            return;
        }
    }
    VaraSetUrb::setDataLength(reply, uint32_t(received + length));
    m_owner->countTransfer(VaraSetUrb::busno(reply), VaraSetUrb::addr(reply), uint32_t(length), uint32_t(length));
    // Its completion is written once the lock is released.
    completed = std::move(request);
}

bool VARAClient::placeAnswer(VARARequest &request, const VaraResponseHeader &header, bool payloadHere)
{
    const size_t length = header.payloadLength;
    if (length == 0)
        return true;
    VaraPlacement placement;
    if (!payloadHere || !placePayload(request, header, QByteArrayView(input(), qsizetype(length)), placement))
        return false;
    consume(length);
    m_owner->countTransfer(VaraSetUrb::busno(request.replyBuffer), VaraSetUrb::addr(request.replyBuffer),
                           placement.uncompressed, placement.compressed);
    return true;
}

void VARAClient::failUnplaced(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header)
{
    qCDebug(lcProtocol, "answer of %u bytes for request %u could not be placed", header.payloadLength,
            request->handle);
    VaraSetUrb::setStatus(request->replyBuffer, VaraStatusSystemError);
    VaraSetUrb::setError(request->replyBuffer, VaraSysNoSuchDevice);
    // The rest of the payload is still in the stream: nothing after it can be read.
    disconnect();
    if (!m_lostReported.exchange(true))
        m_owner->notifyConnectionLost();
    finishRequest(std::move(request));
    // The closed connection answers none of the others either.
    cancelAll();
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

bool VARAClient::placePayload(VARARequest &request, const VaraResponseHeader &header, QByteArrayView payload,
                              VaraPlacement &placement)
{
    placement = VaraPlacement();
    QByteArray &reply = request.replyBuffer;
    const uint64_t length = header.payloadLength;
    if (size_t(reply.size()) < VaraSetUrb::HeadSize || uint64_t(payload.size()) != length)
        return false;
    const uint64_t capacity = VaraSetUrb::payloadCapacity(reply);
    const uint64_t received = VaraSetUrb::dataLength(reply);
    if (received > capacity || length > capacity - received)
        return false;
    uint8_t *area = reinterpret_cast<uint8_t *>(reply.data()) + VaraSetUrb::OffPayload;

    if (header.status == VaraStatusCompressed) {
        const uint64_t room = capacity - received;
        const CompressedReadResult result =
            readCompressed(payload, area + received, size_t(room > 0 ? room - 1 : 0));
        if (!result.complete)
            return false;
        VaraSetUrb::setDataLength(reply, uint32_t(received + result.decoded));
        VaraSetUrb::setStatus(reply, VaraStatusOk);
        placement.uncompressed = uint32_t(result.decoded);
        placement.compressed = uint32_t(result.consumed);
        return true;
    }

    const bool isochronous = request.origin == VaraOriginDriver && VaraGetUrb::isIsochronousUrb(request.driverRequest);
    if (isochronous && header.flags != VaraSetUrb::isoPacketCount(reply))
        return placeIsochronousPart(request, header, payload, placement);

    if (length > 0)
        std::memcpy(area + received, payload.data(), size_t(length));
    VaraSetUrb::setDataLength(reply, uint32_t(received + length));
    const uint64_t counted = isochronous ? received + length : length;
    placement.uncompressed = uint32_t(counted);
    placement.compressed = uint32_t(counted);
    return true;
}

// One part of an isochronous answer: its packet descriptors go into the
// first unfilled slots, its data behind all slots after the data so far.
bool VARAClient::placeIsochronousPart(VARARequest &request, const VaraResponseHeader &header, QByteArrayView payload,
                                      VaraPlacement &placement)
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

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(payload.data());
    uint8_t *descriptors = area + first * VaraIsoPacketCodec::Size;
    if (descriptorBytes > 0)
        std::memcpy(descriptors, bytes, size_t(descriptorBytes));
    for (uint64_t i = 0; i < carried; ++i) {
        const size_t off = size_t(i * VaraIsoPacketCodec::Size + VaraIsoPacketCodec::OffDataOffsetLe);
        putU32Le(descriptors, off, getU32Le(descriptors, off) + uint32_t(received));
    }
    if (dataBytes > 0)
        std::memcpy(area + dataPosition, bytes + descriptorBytes, size_t(dataBytes));

    uint64_t dataLength = received + dataBytes;
    if ((header.command & ~VaraResponseBit) != CmdIntermediateResponse) {
        for (uint64_t slot = 0; slot < slots; ++slot) {
            if (isUnfilled(slot))
                return false;
        }
        dataLength += slotBytes;
    }
    VaraSetUrb::setDataLength(reply, uint32_t(dataLength));
    placement.uncompressed = uint32_t(received + dataBytes);
    placement.compressed = uint32_t(received + dataBytes);
    return true;
}

void VARAClient::processUnsolicited()
{
    VaraHeader header;
    (void)VaraHeaderCodec::decode(QByteArrayView(input(), qsizetype(VaraHeaderSize)), header);
    consume(VaraHeaderSize);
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
