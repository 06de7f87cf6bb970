#pragma once

// One connection to one device server (plain TCP, through a SOCKS proxy,
// optionally in TLS): sends requests, parses every answer and unsolicited
// message on its own receive thread and hands the results to its session.
//
//   VARAClient client(&session);
//   client.setTls(true);
//   if (client.connect(address, proxy) != 0) ...client.lastError()...
//   std::unique_ptr<VARARequest> request = ...;
//   if (!client.sendRequest(request)) ...request is still ours, state 3...
//
// Threads: sendRequest runs on any thread; processIO and every session
// handler it calls run on the receive thread, which alone touches the input
// buffer (m_input) and the spare record (m_spare) and reads the socket
// without m_lock; it reads m_pendingCount, which m_lock's holders write,
// without it, to choose how to wait. m_lock (recursive)
// serialises sending, the pending list, parsing, cancelling, unlinking and
// closing, and stays inside the client: the session's work that must not
// meet a handler runs under it through betweenHandlers. A driver request's
// answer is read into its reply (or the spare, filled, takes the reply's
// place) and its completion handed to the session's forwarding after it is
// released (the request is off the pending list by then).
// Handlers called with it held take the session's device-list lock after
// it, never before. m_threadMutex guards starting and joining the
// receive thread and is never taken on that thread. A client is never
// destroyed on its own receive thread, nor reused after a failed connect or
// a disconnect.

#include <core/net/csecurestream.h>
#include <core/protocol/vararequest.h>
#include <core/records/inaddr.h>
#include <core/records/varaseturb.h>
#include <core/util/busypoll.h>
#include <core/util/cmutex.h>
#include <core/util/cthread.h>
#include <core/util/uniqueevent.h>
#include <core/util/uniquefd.h>

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

struct PROXY_INFO;
struct VaraResponseHeader;
class VARADeviceServer;

// The byte counts of one placed payload, for the device's statistics.
struct VaraPlacement {
    uint32_t uncompressed = 0;
    uint32_t compressed = 0;
};

class VARAClient : public CSecureStream
{
public:
    // Every read of one message waits at most this long for each piece.
    static constexpr int ReadTimeoutMs = 8000;
    // A sender waits this long for room in the socket before giving up.
    static constexpr int WriteReadyTimeoutMs = 20000;
    // Once part of a request is out, the rest may stall this long, as in
    // CsockStream::sendAll.
    static constexpr int WriteStallTimeoutMs = 2000;
    // Each receive asks for this much at least: a 64 KiB answer with its
    // header comes in one system call.
    static constexpr size_t InputChunkSize = 128 * 1024;
    // A larger buffer, grown for one large answer, is given back after it.
    static constexpr size_t InputKeepSize = 1024 * 1024;
    // The spare's size: a 64 KiB transfer's completion record.
    static constexpr size_t SpareRecordSize = VaraSetUrb::RecordSizeBase + 64 * 1024;
    // Below this an answer is copied from the spare rather than swapped in.
    static constexpr size_t SpareAnswerMinimum = 4096;
    // A read of a plain connection returns after this long without a byte,
    // so that the receive thread, waiting in it for a due answer, sees a stop.
    static constexpr int ReadWaitMs = 100;

    explicit VARAClient(VARADeviceServer *owner);
    // Stops and joins the receive thread, cancels what is pending, closes.
    virtual ~VARAClient();

    VARAClient(const VARAClient &) = delete;
    VARAClient &operator=(const VARAClient &) = delete;

    // Connects to target (kind 1 or 4; through proxy when its type is not
    // 0, IPv4 targets only), runs the TLS handshake when the TLS flag is set
    // and starts the receive thread. 0, or -1 with lastError() set and the
    // socket closed.
    [[nodiscard]] virtual int connect(const InAddr &target, const PROXY_INFO *proxy);

    bool isConnected() const { return m_connected.load(); }
    // errno of the last failed connect step or receive; 0 after a good look.
    int lastError() const { return m_lastError.load(); }
    const InAddr &peerAddress() const { return m_peer; }

    // On success the client owns the request (request is then null) and it
    // is pending; false leaves it with the caller in state 3. A failed or
    // short write ends the connection: the stream would be out of step.
    [[nodiscard]] bool sendRequest(std::unique_ptr<VARARequest> &request);

    // Finishes every pending request with status 3, error 19 through the
    // session and empties the list.
    void cancelAll();

    // Removes and frees the pending forwarded request whose driver request
    // carries this URB identifier; its handle as it stood on the wire goes
    // to handleBytes. False when none is pending.
    [[nodiscard]] bool unlinkRequest(uint32_t urbId, QByteArray &handleBytes);

    // Stops the receive thread (from the thread itself: it ends at its next
    // look at the stop event) and drains and closes an open socket.
    void disconnect();

    // Parses one message; receive thread only. Always 1.
    int processIO();

    // Reads until size bytes came (those already received first), waiting
    // up to timeoutMs for each piece. The bytes read, -1 when none could be
    // read, 0 for size 0. Receive thread only.
    [[nodiscard]] ssize_t readFully(void *buffer, size_t size, int timeoutMs);

    // Puts payload, the whole payload of header, into request's reply
    // buffer: behind the data so far, decoded when compressed, or as one
    // part of an isochronous answer. False when it does not fit or does not
    // hold together (the reply's data length then stays as it was, its data
    // area may be written). Pure: the receive thread calls it once the
    // message is in memory.
    [[nodiscard]] static bool placePayload(VARARequest &request, const VaraResponseHeader &header,
                                           QByteArrayView payload, VaraPlacement &placement);

    // The requests waiting for an answer.
    size_t pendingCount();

    // Runs work under the lock that every reply handler runs under: no
    // handler runs meanwhile. work must not wait for the receive thread.
    template <typename Work>
    void betweenHandlers(Work &&work)
    {
        CMutexLocker locker(m_lock);
        work();
    }

private:
    static int receiveMain(void *client);
    void receiveLoop();
    // Waits for the socket or the wake pipe; true when the socket is ready.
    bool waitForData(int timeoutMs);
    bool isOnReceiveThread() const;
    void stopReceiveThread();
    void drainAndClose();
    // Closes a socket whose connect failed (TLS shutdown first).
    void closeAfterFailure();
    // The connection cannot go on: close it, tell the session once, cancel.
    void connectionLost();

    // Reads one message under m_lock; an answered driver request comes back
    // in completed, to be finished after the lock is released.
    void processMessage(std::unique_ptr<VARARequest> &completed);
    void processResponse(std::unique_ptr<VARARequest> &completed);
    void processUnsolicited();
    // Plain connections, nothing buffered: reads the next message's start,
    // the response header into the buffer, what follows into the spare's
    // data area and the rest behind the header. As receiveMore.
    ssize_t receiveHead(bool wait);
    // Puts the bytes that receiveHead left in the spare back into the
    // buffer, behind the header, where the stream has them.
    void linearize();
    // A driver's plain answer whose payload began in the spare: the spare,
    // filled with the rest, becomes its reply, and the answer is finished
    // as receiveAnswer finishes it. False, with nothing changed, for an
    // answer it does not take.
    [[nodiscard]] bool takeSpareAnswer(const VaraResponseHeader &header, std::unique_ptr<VARARequest> &completed);
    // The answer's status into its reply, the device's loss noted, and the
    // request handed back in completed; one whose payload did not come
    // whole fails as an answer that could not be placed.
    void finishAnswer(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header, bool whole,
                      std::unique_ptr<VARARequest> &completed);
    // Reads a driver's plain answer, which the caller took off the pending
    // list, straight into its reply and hands it back in completed; a short
    // read fails it as an answer that could not be placed.
    void receiveAnswer(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header,
                       std::unique_ptr<VARARequest> &completed);
    // Puts the answer's payload, when it came whole, into request's reply
    // and counts it; false when it could not be placed.
    [[nodiscard]] bool placeAnswer(VARARequest &request, const VaraResponseHeader &header, bool payloadHere);
    // An answer that could not be placed leaves the stream out of step: the
    // request fails, the connection ends and the others are cancelled.
    // Under m_lock.
    void failUnplaced(std::unique_ptr<VARARequest> request, const VaraResponseHeader &header);
    // Reads and drops up to length bytes in small bounded pieces; stops at
    // the first short read.
    void discard(uint64_t length);
    // Writes the header and the payload of a request whole (one system call
    // when the socket takes it); false on failure or a stall.
    [[nodiscard]] bool writeRequest(const uint8_t *head, const QByteArray &payload);
    [[nodiscard]] static bool placeIsochronousPart(VARARequest &request, const VaraResponseHeader &header,
                                                   QByteArrayView payload, VaraPlacement &placement);
    // The input buffer: bytes received and not parsed yet.
    size_t buffered() const { return m_inputEnd - m_inputBegin; }
    const uint8_t *input() const { return reinterpret_cast<const uint8_t *>(m_input.constData()) + m_inputBegin; }
    void consume(size_t count);
    // Room in the buffer for missing more bytes behind what it holds.
    void makeRoom(size_t missing);
    // One receive into the buffer; the count, 0 at the end of the stream,
    // -1 on failure (errno EAGAIN: nothing there now). wait: a plain
    // connection's read waits up to ReadWaitMs for the first byte.
    ssize_t receiveMore(size_t wanted, bool wait = false);
    // Plain connections: reads exactly size bytes into target, waiting up to
    // timeoutMs after each piece; the bytes that came.
    size_t receiveInto(uint8_t *target, size_t size, int timeoutMs);
    void notePendingChanged() { m_pendingCount.store(m_pending.size(), std::memory_order_relaxed); }
    // Receives until wanted bytes are buffered, waiting up to timeoutMs for
    // each piece; false when they did not come.
    [[nodiscard]] bool fill(size_t wanted, int timeoutMs);
    // Hands an answered or failed request to the session.
    void finishRequest(std::unique_ptr<VARARequest> request);
    std::unique_ptr<VARARequest> takePending(uint32_t handle);
    VARARequest *findPending(uint32_t handle);

    VARADeviceServer *const m_owner;
    InAddr m_peer;
    std::atomic<int> m_lastError{0};

    CMutex m_lock;
    // Serialises the writes on the socket, which run without m_lock, and
    // the closing. Taken after m_lock, never before it.
    std::mutex m_writeMutex;
    // In the order in which the requests were sent.
    std::vector<std::unique_ptr<VARARequest>> m_pending;
    // Its size, written under m_lock, read by the receive thread without it
    // to choose how to wait.
    std::atomic<size_t> m_pendingCount{0};

    std::mutex m_threadMutex;
    CThread m_thread;
    bool m_threadStarted = false;
    UniqueEvent m_stopEvent;
    // A byte here cuts the receive thread's wait short when it is to stop.
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_connected{false};
    // The session hears of a lost connection once per connection.
    std::atomic<bool> m_lostReported{false};

    // Receive thread only: a whole message is read into it with as few
    // receives as the peer's writes allow, then cut from it.
    QByteArray m_input;
    size_t m_inputBegin = 0;
    size_t m_inputEnd = 0;
    // Receive thread only: a completion-sized buffer that a message's
    // payload is read into with its header; a driver's answer takes it as
    // its reply, so that its data is not copied once more. m_spareHeld: the
    // stream's bytes in its data area, which follow the buffer's first
    // VaraResponseHeaderSize bytes.
    QByteArray m_spare;
    size_t m_spareHeld = 0;
    BusyPoll m_receiveWait = BusyPoll::forRoad();
};
