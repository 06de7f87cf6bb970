#pragma once

// The node transport of a driver stand-in: two AF_UNIX SOCK_SEQPACKET
// sockets. The data channel (the socket path) carries each 8-byte notice
// and each completion record as one message; it is the descriptor that the
// link reads, polls and writes. The control channel (the path plus ".ctl")
// carries each ioctl as one request and one reply message (VhciMessageCodec).
// At open the transport asks the stand-in for inline records: from then on a
// well-formed request record comes on the data channel in place of its
// notice, and the fetch that follows is served from it without a round trip
// (the kernel driver's fetch is an ioctl, not a message to another thread).
//
//   VhciNodeTransport transport("/run/ryx-vhci.sock");
//   if (transport.openNode()) ...transport.nodeFd() is the data channel...
//
// Threads: any thread may call ioctl; m_mutex serialises the request and
// reply pairs and guards m_broken, and the use of the control channel. The
// two descriptors change only in openNode and closeNode, which the link
// calls while nothing else of it runs; nodeFd reads the data channel's
// without a lock, since each completion write asks for it. readNotice and
// the fetches of kept records belong to the link's reader thread, and with
// them m_piece and m_overflow;
// m_keptMutex (a leaf, never held across a system call) guards m_kept. Once
// the stand-in has gone (end of file, an error or no reply in time on either
// channel), every ioctl fails with ENODEV until the next openNode.

#include <core/driver/varanodetransport.h>
#include <core/records/varageturb.h>
#include <core/util/uniquefd.h>

#include <QByteArray>

#include <memory>
#include <mutex>

#include <sys/types.h>

class VhciNodeTransport : public VaraNodeTransport
{
public:
    // Each socket's buffers hold at least one message of the largest record.
    static constexpr int SocketBufferBytes = 4 << 20;
    // A stand-in answers at once; one that does not in this time is hung.
    static constexpr int ReplyTimeoutMs = 10000;
    // A request of the stand-in link only (no driver ioctl has this number):
    // the link takes request records in place of their notices.
    static constexpr uint32_t InlineRecordsRequest = 0x52590001;
    // A read of the data channel returns after this long without a message.
    static constexpr int ReadWaitMs = 100;
    // A record up to this size is read into a buffer of its own in one call:
    // a 64 KiB transfer's with its head and some room.
    static constexpr size_t PieceSize = (64 + 8) * 1024;
    // Smaller records are copied out of the piece, which is kept.
    static constexpr size_t SmallRecordSize = 4096;
    // The rest of the largest record; allocated once and touched only by
    // records beyond the piece.
    static constexpr size_t OverflowSize = VaraMaxRecordSize - PieceSize;

    explicit VhciNodeTransport(QByteArray socketPath);

    // Connects both channels; ignores SIGPIPE from then on (a completion
    // written to a vanished stand-in must not end the process).
    bool openNode() override;
    // The data channel.
    int nodeFd() const override { return m_dataFd.get(); }
    int ioctl(uint32_t request, void *argument) override;
    void closeNode() override;

    // Reads one message of the data channel into notice (number, size; 8
    // bytes): a notice, or an inline record, which is kept for the fetch
    // that follows. As read(2): 8, 0 at the end of the stream, -1 with errno.
    // Waits at most ReadWaitMs (-1, EAGAIN after that).
    ssize_t readNotice(uint8_t *notice) override;
    bool waitsInRead() const override { return true; }
    // The kept record of this notice, moved out; false when there is none
    // (then it is fetched as usual).
    [[nodiscard]] bool takeRecord(uint32_t number, uint32_t size, QByteArray &record) override;

    // The control channel's path for a data channel's path.
    static QByteArray controlPath(const QByteArray &socketPath);
    // Sets SO_SNDBUF and SO_RCVBUF to SocketBufferBytes (forced where the
    // process may); false when the system granted less.
    static bool setBufferSizes(int fd);

private:
    [[nodiscard]] int exchange(uint32_t request, const void *input, uint32_t inputLength, void *output,
                               uint32_t outputLength, uint32_t *returned, bool wantsReturned);
    bool peerGone();
    void markBroken(const char *what, int error);

    QByteArray m_socketPath;
    // The reader thread's: where the next message is read to.
    QByteArray m_piece;
    std::unique_ptr<char[]> m_overflow;
    std::mutex m_keptMutex;
    QByteArray m_kept;
    std::mutex m_mutex;
    UniqueFd m_dataFd;
    UniqueFd m_controlFd;
    bool m_broken = true;
};
