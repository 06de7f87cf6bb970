/*
 * Carries the driver link over two SOCK_SEQPACKET sockets: notices and whole request records
 * arrive on the data socket, while an ioctl becomes one request and one reply on the control
 * socket. readNotice turns a record into an ordinary 8-byte notice and keeps the record in a
 * single slot, from which takeRecord or the VARA_IOCTL_GET_URB ioctl collects it; without a match
 * the ioctl asks the peer through exchange. m_mutex keeps exchanges one at a time and guards
 * m_broken, m_keptMutex guards the slot. Once m_broken is set, exchanges fail with ENODEV until
 * openNode connects both sockets again.
 */
#include "vhcinodetransport.h"

#include <core/records/varageturb.h>
#include <core/records/varaioctl.h>
#include <core/records/varaioctlparamscodec.h>
#include <core/records/varanoticecodec.h>
#include <core/records/vhcimessagecodec.h>
#include <core/util/bytes.h>
#include <core/util/logcategories.h>

#include <QByteArrayView>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A connected SOCK_SEQPACKET socket, or none with errno set.
UniqueFd connectSeqPacket(const QByteArray &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed address supplies. With
    // Linux's 108-byte sun_path, 107 bytes fit; since the control path is 4 bytes longer, the
    // socket path itself may have at most 103.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return socket;
    // Before connecting, so that the pair is sized from the start.
    (void)VhciNodeTransport::setBufferSizes(socket.get());
    while (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        // Closing the socket may change errno, so the connect error is kept across it for the
        // caller.
        const int error = errno;
        socket.reset();
        errno = error;
        return socket;
    }
    return socket;
}

void ignoreSigpipe()
{
    struct sigaction current {};
    // Only the default action is replaced, so a handler the process has installed stays. Control
    // sends pass MSG_NOSIGNAL, but a plain write on the descriptor from nodeFd would otherwise end
    // the process when the peer has gone; ignored, it fails with EPIPE.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)::sigaction(SIGPIPE, &ignore, nullptr);
    }
}

} // namespace

VhciNodeTransport::VhciNodeTransport(QByteArray socketPath)
    : m_socketPath(std::move(socketPath))
{
}

QByteArray VhciNodeTransport::controlPath(const QByteArray &socketPath)
{
    return socketPath + ".ctl";
}

bool VhciNodeTransport::setBufferSizes(int fd)
{
    bool enough = true;
    const int options[][2] = {{SO_SNDBUFFORCE, SO_SNDBUF}, {SO_RCVBUFFORCE, SO_RCVBUF}};
    for (const auto &option : options) {
        // The FORCE option may exceed the system limit but needs privilege; the plain one is the
        // fallback. That one is silently capped instead of failing, so only reading the size back
        // shows what was granted.
        const int wanted = SocketBufferBytes;
        if (::setsockopt(fd, SOL_SOCKET, option[0], &wanted, sizeof wanted) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, option[1], &wanted, sizeof wanted);
        int granted = 0;
        socklen_t length = sizeof granted;
        // The system reports twice the usable size.
        if (::getsockopt(fd, SOL_SOCKET, option[1], &granted, &length) != 0 || granted / 2 < wanted)
            enough = false;
    }
    if (!enough)
        qCWarning(lcDriver, "stand-in socket buffers are below %d bytes: large records will not pass",
                  SocketBufferBytes);
    return enough;
}

bool VhciNodeTransport::openNode()
{
    ignoreSigpipe();
    UniqueFd data = connectSeqPacket(m_socketPath);
    if (!data.isValid())
        return false;
    // Both sockets or neither: when this one fails, the data socket is closed again and the caller
    // gets the control socket's error.
    UniqueFd control = connectSeqPacket(controlPath(m_socketPath));
    if (!control.isValid()) {
        const int error = errno;
        data.reset();
        errno = error;
        return false;
    }
    timeval timeout{};
    // Whole seconds only: the integer division drops any remainder of ReplyTimeoutMs.
    timeout.tv_sec = ReplyTimeoutMs / 1000;
    (void)::setsockopt(control.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The reader waits in its read while the road streams: bounded, so that
    // it still sees a stop and the keep-alive's time.
    timeval readWait{};
    // tv_usec has to stay below 1,000,000, so ReadWaitMs must stay below 1000; a longer wait would
    // need tv_sec as well.
    readWait.tv_usec = ReadWaitMs * 1000;
    (void)::setsockopt(data.get(), SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof readWait);

    {
        // The lock ends with this block because exchange, called below, takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_controlFd = std::move(control);
        m_dataFd = std::move(data);
        m_broken = false;
    }
    {
        std::lock_guard<std::mutex> kept(m_keptMutex);
        // A record left from an earlier connection must not answer a notice of the new one.
        m_kept.clear();
    }
    // A stand-in that does not know the request keeps sending notices only.
    if (exchange(InlineRecordsRequest, nullptr, 0, nullptr, 0, nullptr, false) != 0) {
        // Taken at once: the logging call may change errno before it reads it.
        const int error = errno;
        qCDebug(lcDriver, "the stand-in sends notices only: %s", std::strerror(error));
    }
    return true;
}

ssize_t VhciNodeTransport::readNotice(uint8_t *notice)
{
    const int fd = m_dataFd.get();
    if (m_piece.size() < qsizetype(PieceSize))
        m_piece = QByteArray(qsizetype(PieceSize), Qt::Uninitialized);
    if (!m_overflow)
        m_overflow.reset(new char[OverflowSize]);
    // One call per message, whatever its size: the piece takes every record
    // of a usual transfer, the overflow (never touched by those, so never
    // resident) the rest up to the largest record.
    iovec parts[2] = {{m_piece.data(), PieceSize}, {m_overflow.get(), OverflowSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &message, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    if (size_t(got) <= VaraNoticeCodec::Size) {
        // A short message is copied as it came; the returned length tells the caller that it is
        // not a whole notice.
        std::memcpy(notice, m_piece.constData(), size_t(got));
        return got;
    }
    // A record (always longer than a notice): bytes 0-3 its size, 4-7 its
    // notice number.
    const uint32_t sizeField = getU32Le(m_piece.constData(), VaraGetUrb::OffSize);
    // MSG_TRUNC means the message exceeded both buffers together. Either mismatch is reported as
    // EAGAIN, like a wait that ran out, so one bad record does not count as a failed node.
    if ((message.msg_flags & MSG_TRUNC) != 0 || sizeField != uint32_t(got)) {
        qCWarning(lcDriver, "stand-in record of %lld bytes says %u: dropped", static_cast<long long>(got), sizeField);
        errno = EAGAIN;
        return -1;
    }
    QByteArray record;
    if (size_t(got) > PieceSize) {
        record = QByteArray(qsizetype(got), Qt::Uninitialized);
        std::memcpy(record.data(), m_piece.constData(), PieceSize);
        std::memcpy(record.data() + PieceSize, m_overflow.get(), size_t(got) - PieceSize);
    } else if (size_t(got) <= SmallRecordSize) {
        // A small record is copied, so the large piece stays allocated for the next read.
        record = QByteArray(m_piece.constData(), qsizetype(got));
    } else {
        // A transfer's data stays where the kernel put it: the piece becomes
        // the record, and the next read gets a new one.
        m_piece.resize(qsizetype(got));
        record = std::move(m_piece);
        m_piece = QByteArray();
    }
    // The caller sees the same 8 bytes as for a plain notice: a 100-byte record with notice number
    // 7 gives number 7, size 100.
    putU32Le(notice, VaraNoticeCodec::OffNumber, getU32Le(record.constData(), VaraGetUrb::OffNoticeNumber));
    putU32Le(notice, VaraNoticeCodec::OffSize, uint32_t(got));
    std::lock_guard<std::mutex> kept(m_keptMutex);
    // There is one slot, so a record not collected before the next one arrives is replaced.
    m_kept = std::move(record);
    return ssize_t(VaraNoticeCodec::Size);
}

bool VhciNodeTransport::takeRecord(uint32_t number, uint32_t size, QByteArray &record)
{
    std::lock_guard<std::mutex> kept(m_keptMutex);
    // Number and size must both match, so a record never answers another notice; on a mismatch it
    // stays in the slot.
    if (m_kept.isEmpty() || uint32_t(m_kept.size()) != size
        || getU32Le(m_kept.constData(), VaraGetUrb::OffNoticeNumber) != number)
        return false;
    record = std::move(m_kept);
    m_kept = QByteArray();
    return true;
}

void VhciNodeTransport::closeNode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_controlFd.reset();
    m_dataFd.reset();
    // An exchange that gets the lock after this fails at its first check instead of using closed
    // descriptors.
    m_broken = true;
}

int VhciNodeTransport::ioctl(uint32_t request, void *argument)
{
    if (!m_dataFd.isValid() || !argument) {
        errno = !m_dataFd.isValid() ? EBADF : EFAULT;
        return -1;
    }
    if (request == VARA_IOCTL_GET_URB) {
        // The buffer is the argument; the link has put its size into bytes 0-3.
        const uint32_t size = getU32Le(argument, VaraGetUrb::OffSize);
        QByteArray record;
        // The size match in takeRecord also bounds the copy: exactly the size the caller put into
        // its buffer is written back.
        if (takeRecord(getU32Le(argument, VaraGetUrb::OffNoticeNumber), size, record)) {
            std::memcpy(argument, record.constData(), size);
            return 0;
        }
        return exchange(request, argument, size, argument, size, nullptr, false);
    }
    VARA_IOCTL_PARAMS params;
    if (VaraIoctlParamsCodec::decode(QByteArrayView(static_cast<const char *>(argument),
                                                    qsizetype(VaraIoctlParamsCodec::Size)),
                                     params)
        != ResultSuccess) {
        errno = EINVAL;
        return -1;
    }
    // Checked before the lengths are narrowed to 32 bits and before exchange sizes its reply
    // buffer from them.
    if (params.inputLength > VaraMaxRecordSize || params.outputLength > VaraMaxRecordSize) {
        errno = EINVAL;
        return -1;
    }
    // A null address is accepted only with length 0. The returned-count address may be null in any
    // case; the peer is then told that no count is wanted.
    if ((params.inputLength > 0 && params.inputAddress == 0)
        || (params.outputLength > 0 && params.outputAddress == 0)) {
        errno = EFAULT;
        return -1;
    }
    return exchange(request, reinterpret_cast<const void *>(uintptr_t(params.inputAddress)),
                    uint32_t(params.inputLength), reinterpret_cast<void *>(uintptr_t(params.outputAddress)),
                    uint32_t(params.outputLength), reinterpret_cast<uint32_t *>(uintptr_t(params.returnedAddress)),
                    params.returnedAddress != 0);
}

int VhciNodeTransport::exchange(uint32_t request, const void *input, uint32_t inputLength, void *output,
                                uint32_t outputLength, uint32_t *returned, bool wantsReturned)
{
    // Held from the send to the reply: replies are matched to requests by order alone, so two
    // exchanges must not overlap.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_broken || peerGone()) {
        errno = ENODEV;
        return -1;
    }

    VhciRequestHead head;
    head.number = request;
    head.outputLength = outputLength;
    head.wantsReturned = wantsReturned;
    const QByteArray message = VhciMessageCodec::encodeRequest(
        head, QByteArrayView(static_cast<const char *>(input), qsizetype(input ? inputLength : 0)));
    ssize_t sent;
    do {
        sent = ::send(m_controlFd.get(), message.constData(), size_t(message.size()), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A SOCK_SEQPACKET message goes out whole or not at all, so any other count ends the
    // connection's use.
    if (sent != ssize_t(message.size())) {
        markBroken("send", sent < 0 ? errno : EIO);
        errno = ENODEV;
        return -1;
    }

    QByteArray reply(qsizetype(VhciMessageCodec::ReplyHeadSize + outputLength), '\0');
    ssize_t received;
    do {
        // MSG_TRUNC gives the whole message's length, so an oversized reply shows.
        received = ::recv(m_controlFd.get(), reply.data(), size_t(reply.size()), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        // A reply time-out lands here too and breaks the link: a late reply would otherwise be
        // read as the answer to the next request.
        markBroken(received == 0 ? "end of file" : "receive", received == 0 ? 0 : errno);
        errno = ENODEV;
        return -1;
    }
    VhciReplyHead replyHead;
    QByteArrayView bytes;
    if (received > reply.size()
        || VhciMessageCodec::decodeReply(QByteArrayView(reply).first(qsizetype(received)), replyHead, bytes)
               != ResultSuccess) {
        qCWarning(lcDriver, "stand-in reply of %lld bytes to request 0x%x does not fit its %u-byte output",
                  static_cast<long long>(received), request, outputLength);
        // The link stays usable here, since the whole message has been consumed and the next
        // receive starts at the next reply.
        errno = EPROTO;
        return -1;
    }
    if (output && !bytes.isEmpty())
        std::memcpy(output, bytes.data(), size_t(bytes.size()));
    // Output bytes and count are handed over before the result is looked at, so the caller gets
    // them for a refused request too. The copy by bytes also works when the caller's address is
    // not aligned.
    if (returned)
        std::memcpy(returned, &replyHead.returned, sizeof replyHead.returned);
    if (replyHead.result != 0) {
        // A refusal without an error number becomes EIO, so errno is never 0 after -1.
        errno = replyHead.errorNumber != 0 ? replyHead.errorNumber : EIO;
        return -1;
    }
    return 0;
}

bool VhciNodeTransport::peerGone()
{
    // No events are asked for: poll reports hang-up, error and invalid descriptor regardless, and
    // waiting notices do not count. The zero time-out makes it return at once. The caller holds
    // m_mutex, as markBroken changes m_broken.
    pollfd fds[2] = {{m_dataFd.get(), 0, 0}, {m_controlFd.get(), 0, 0}};
    if (::poll(fds, 2, 0) <= 0)
        return false;
    for (const pollfd &fd : fds) {
        if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            markBroken("hang-up", 0);
            return true;
        }
    }
    return false;
}

void VhciNodeTransport::markBroken(const char *what, int error)
{
    // Only the first failure of a connection is logged; openNode clears the flag.
    if (m_broken)
        return;
    m_broken = true;
    if (error != 0)
        qCWarning(lcDriver, "driver stand-in gone (%s: %s)", what, std::strerror(error));
    else
        qCWarning(lcDriver, "driver stand-in gone (%s)", what);
}
