/*
 * Serves one client from its own thread, from the optional TLS handshake to the close. The loop in
 * run() first collects answers to held URBs and posted messages, writes what is due, then waits
 * for input or a wake-up and serves at most one request per turn. A request is read, logged and
 * handed to the shared state; its answers pass through appendMessage into m_out and leave through
 * flush and writeShaped, where the answer options shape or spoil them. Other threads only set
 * m_stop, fill the outbox under its mutex and write to the eventfd. A false return from the
 * serving methods ends the connection.
 */
#include "simconnection.h"

#include "huffmanencoder.h"
#include "simlogcategory.h"
#include "simrequestlog.h"
#include "simserverstate.h"
#include "simstream.h"

#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/util/deadline.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// How often an idle connection looks at its stop flag.
constexpr int IdlePollMs = 200;
// Split writes pause between pieces so that they arrive apart; only the
// first pieces, so a large answer still goes out in bounded time.
constexpr auto PiecePause = std::chrono::microseconds(200);
// The first piece goes out without a pause, so one write sleeps at most 511 times 200
// microseconds, nominally about 0.1 s.
constexpr int PausedPieces = 512;

// Close::None also maps to Fin, so callers check for None before they come here.
SimStream::CloseMode closeMode(SimAnswerOptions::Close close)
{
    return close == SimAnswerOptions::Close::Rst ? SimStream::CloseMode::Rst : SimStream::CloseMode::Fin;
}

} // namespace

// state and log are kept as references and must outlive the connection. The eventfd is
// non-blocking, so neither a wake() nor a drain can hang.
SimConnection::SimConnection(int id, UniqueFd socket, const QHostAddress &peer, SSL_CTX *tls,
                             const Settings &settings, SimServerState &state, SimRequestLog &log,
                             std::function<void(int)> wakeOthers)
    : m_id(id)
    , m_peer(peer)
    , m_tls(tls)
    , m_settings(settings)
    , m_state(state)
    , m_log(log)
    , m_wakeOthers(std::move(wakeOthers))
    , m_stream(std::make_unique<SimStream>(std::move(socket), m_stop))
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

// The thread works on this object's members, so it has to be over before they are destroyed. For
// that reason the destructor must not run on the connection's own thread.
SimConnection::~SimConnection()
{
    requestStop();
    join();
}

bool SimConnection::start()
{
    if (!m_wake.isValid() || !m_stream->isOpen())
        return false;
    // Registered before the thread exists, because run() removes the id at its end; the other way
    // round a short-lived thread could remove it before it was added. If the thread does not
    // start, run() never happens and the entry is taken back here.
    m_state.addConnection(m_id, m_peer);
    m_started = m_thread.start(&SimConnection::threadMain, this);
    if (!m_started) {
        m_state.removeConnection(m_id);
        m_finished = true;
    }
    return m_started;
}

void SimConnection::requestStop()
{
    // The flag is set before the wake-up. In the reverse order the thread could wake, find the
    // flag still clear and wait for another poll interval.
    m_stop = true;
    wake();
}

void SimConnection::join()
{
    // Clearing m_started makes a second call harmless, as when the destructor follows an explicit
    // join(). The flag is not atomic, so start() and join() belong to one owning thread.
    if (m_started) {
        m_started = false;
        (void)m_thread.join();
    }
}

void SimConnection::post(const SimMessage &message)
{
    {
        std::lock_guard<std::mutex> lock(m_outboxMutex);
        m_outbox.append(message);
    }
    // Woken only after the message is queued and the lock released, so the thread finds the
    // message and does not run into the mutex.
    wake();
}

void SimConnection::wake()
{
    // An eventfd takes writes of eight bytes and adds them to its counter. The result can be
    // ignored: a write refused because the counter is full leaves it readable, which is wake-up
    // enough.
    if (m_wake.isValid()) {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
    }
}

void SimConnection::drainWake()
{
    // One read fetches the whole counter and resets it, so several wake-ups cost one turn of the
    // loop. Left undrained, the descriptor would stay readable and the loop would spin.
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
}

int SimConnection::threadMain(void *connection)
{
    static_cast<SimConnection *>(connection)->run();
    return 0;
}

void SimConnection::run()
{
    // A connection closed at accept, stalled or failed in its handshake skips the loop but still
    // reaches the clean-up at the end, which every path needs.
    const SimAnswerOptions atAccept = m_state.answerOptions(m_id);
    bool serve = true;
    if (atAccept.close != SimAnswerOptions::Close::None
        && atAccept.closePoint == SimAnswerOptions::ClosePoint::OnAccept) {
        closeAs(atAccept.close);
        serve = false;
    } else if (m_tls && atAccept.stallTlsHandshake) {
        stallHandshake();
        serve = false;
    } else if (m_tls) {
        const SimStream::Io io = m_stream->acceptTls(m_tls, m_settings.handshakeTimeoutMs);
        if (io != SimStream::Io::Ok) {
            qCDebug(lcDevServer, "connection %d: TLS handshake failed (%d)", m_id, int(io));
            serve = false;
        }
    }

    while (serve && !m_stop.load()) {
        // Answers to held URBs go ahead of posted messages. They are fetched before the outbox is
        // locked, so the two mutexes are not nested.
        QList<SimMessage> ready = m_state.takeReadyHeld(m_id);
        {
            std::lock_guard<std::mutex> lock(m_outboxMutex);
            ready += m_outbox;
            m_outbox.clear();
        }
        const SimAnswerOptions options = m_state.answerOptions(m_id);
        // Passing false keeps the per-command faults, such as failStatus or wrongHandle, off these
        // messages; compression can still apply.
        for (const SimMessage &message : ready)
            appendMessage(message, options, false);
        // With coalesceCount 3, one gathered answer and more input waiting, the write is put off
        // and the next request served. Without input, what is there goes out now. The third answer
        // is flushed by sendAnswers itself.
        const bool gathering = options.coalesceCount > 1 && m_gathered > 0 && m_gathered < options.coalesceCount
            && m_stream->hasInput();
        if (!m_out.isEmpty() && !gathering && !flush(options))
            break;

        // A timeout matches none of the cases below and just starts another turn, which looks at
        // the stop flag and the held URBs again.
        const SimStream::Wait wait = m_stream->waitReadable(IdlePollMs, m_wake.get());
        if (wait == SimStream::Wait::Failed)
            break;
        if (wait == SimStream::Wait::Woken)
            drainWake();
        if (wait == SimStream::Wait::Readable && !serveOneRequest())
            break;
    }

    m_state.removeConnection(m_id);
    m_stream->close();
    // Set last, so that whoever sees isFinished() knows the thread has already left the state and
    // closed the stream.
    m_finished = true;
}

bool SimConnection::serveOneRequest()
{
    char head[VaraHeaderCodec::Size];
    // Any failed read ends the connection: after part of a header there is no way to find where
    // the next message starts.
    if (m_stream->readExact(head, sizeof head, m_settings.readTimeoutMs) != SimStream::Io::Ok)
        return false;
    VaraHeader header;
    (void)VaraHeaderCodec::decode(QByteArrayView(head, qsizetype(sizeof head)), header);
    // A real server drops a peer that does not speak the protocol; handle 0
    // could not be told from an unsolicited message in the answer.
    if (header.version != VaraProtocolVersion || header.handle == 0 || header.payloadLength > MaxRequestPayload) {
        qCWarning(lcDevServer, "connection %d: dropped after a malformed header (version %u, command %u, length %u)",
                  m_id, unsigned(header.version), unsigned(header.command), unsigned(header.payloadLength));
        return false;
    }
    // The length comes from the client; the limit checked above bounds this allocation to 4194368
    // bytes.
    QByteArray payload(qsizetype(header.payloadLength), Qt::Uninitialized);
    if (!payload.isEmpty()
        && m_stream->readExact(payload.data(), size_t(payload.size()), m_settings.readTimeoutMs) != SimStream::Io::Ok)
        return false;

    SimLoggedRequest logged;
    logged.connectionId = m_id;
    logged.flags = header.flags;
    logged.version = header.version;
    logged.command = header.command;
    logged.handle = header.handle;
    logged.payloadLength = header.payloadLength;
    logged.payload = payload.left(SimRequestLog::MaxPayloadCopy);
    // Logged before it is handled, so a request is in the log by the time its answer can reach the
    // client. payloadLength keeps the full size even where the copied payload is cut.
    m_log.append(std::move(logged));

    const SimServerState::Answer answer = m_state.handle(m_id, header, payload);
    if (answer.wakeOthers)
        m_wakeOthers(m_id);
    return sendAnswers(header, answer.messages);
}

bool SimConnection::sendAnswers(const VaraHeader &request, const QList<SimMessage> &messages)
{
    const SimAnswerOptions options = m_state.answerOptions(m_id);
    // With matchCommand 3, a request of command 3 gets the faults and one of command 4 is answered
    // normally; 0 matches both.
    const bool faults = options.matchCommand == 0 || options.matchCommand == request.command;
    const bool closing = faults && options.close != SimAnswerOptions::Close::None;

    if (closing && options.closePoint == SimAnswerOptions::ClosePoint::BeforeAnswer) {
        // Answers gathered for earlier requests still go out, so only this request loses its
        // answer. The state has already carried it out by now.
        if (!m_out.isEmpty() && !flush(options))
            return false;
        closeAs(options.close);
        return false;
    }
    if (faults && options.pendingFirst) {
        SimMessage pending;
        pending.command = request.command | VaraResponseBit;
        pending.handle = request.handle;
        pending.status = VaraStatusPending;
        appendMessage(pending, options, true);
        if (!flush(options))
            return false;
    }
    // Leaves before the delay and the later close points, but after Pending, so a held URB can get
    // its Pending response right away.
    if (messages.isEmpty())
        return true; // a held URB: its answer comes later
    if (faults && options.delayMs > 0) {
        // Earlier answers are written first, so the delay holds back only this one.
        if (!m_out.isEmpty() && !flush(options))
            return false;
        if (!pause(options.delayMs))
            return false;
    }
    for (const SimMessage &message : messages)
        appendMessage(message, options, faults);

    if (closing && options.closePoint == SimAnswerOptions::ClosePoint::MidAnswer) {
        // Half of everything in the buffer, gathered answers included: of 101 bytes 50 go out. The
        // write's result does not matter, as the connection ends either way.
        const QByteArray half = m_out.left(m_out.size() / 2);
        (void)writeShaped(half, options);
        m_out.clear();
        closeAs(options.close);
        return false;
    }
    // The count goes up once per answered request, not per message. The wait passes no wake
    // descriptor, so a wake() is noticed only when it returns.
    if (options.coalesceCount > 1 && ++m_gathered < options.coalesceCount) {
        // Give the client's next request a moment; the loop writes what is
        // gathered once no more comes or the count is reached.
        (void)m_stream->waitReadable(options.coalesceWindowMs, -1);
        return true;
    }
    if (!flush(options))
        return false;
    if (closing && options.closePoint == SimAnswerOptions::ClosePoint::AfterAnswer) {
        closeAs(options.close);
        return false;
    }
    return true;
}

void SimConnection::appendMessage(const SimMessage &message, const SimAnswerOptions &options, bool faultsApply)
{
    QByteArray payload = message.payload;
    uint32_t status = message.status;
    int32_t error = message.error;
    // Replaced before the compression test, so an answer failed here has lost its payload and is
    // not compressed.
    if (faultsApply && options.failStatus != 0 && !message.isUnsolicited()) {
        payload.clear();
        status = options.failStatus;
        error = options.failError;
    }
    // Isochronous answers stay plain: the client places their packet
    // descriptors part by part, which a compressed payload would defeat.
    if ((options.compress || message.compressible) && !message.isochronous && status == VaraStatusOk
        && !payload.isEmpty() && !message.isUnsolicited()) {
        payload = HuffmanEncoder::encode(payload);
        status = VaraStatusCompressed;
    }

    // Unsolicited messages use the plain header with handle 0 and return before the header faults
    // below, which touch only answers to requests.
    if (message.isUnsolicited()) {
        VaraHeader header;
        header.command = message.command;
        header.handle = 0;
        header.payloadLength = uint32_t(payload.size());
        m_out += VaraHeaderCodec::encode(header);
        m_out += payload;
        return;
    }
    if (faultsApply && options.garbageHeader) {
        // No valid version, no valid command, a handle nobody waits for.
        m_out += QByteArray(qsizetype(VaraResponseHeaderCodec::Size), char(0xEE));
        return;
    }
    VaraResponseHeader header;
    header.flags = message.flags;
    header.command = message.command;
    header.handle = message.handle;
    // The size on the wire, so after compression it is the compressed length.
    header.payloadLength = uint32_t(payload.size());
    header.status = status;
    header.error = error;
    // Handle 7 goes out as 8. Where adding one would give 0, 1 is used, since 0 marks an
    // unsolicited message.
    if (faultsApply && options.wrongHandle)
        header.handle = header.handle + 1 == 0 ? 1 : header.handle + 1;
    // The sum stops at UINT32_MAX instead of wrapping round to a smaller length. The payload is
    // not extended, so the client is left waiting for bytes or takes the next answer's for them.
    if (faultsApply && options.oversizeBy > 0)
        header.payloadLength += std::min<uint32_t>(options.oversizeBy, UINT32_MAX - header.payloadLength);
    m_out += VaraResponseHeaderCodec::encode(header);
    m_out += payload;
}

bool SimConnection::flush(const SimAnswerOptions &options)
{
    // Buffer and count are reset before the write, so a failed write leaves nothing behind to be
    // sent twice.
    const QByteArray bytes = m_out;
    m_out.clear();
    m_gathered = 0;
    return writeShaped(bytes, options);
}

bool SimConnection::writeShaped(const QByteArray &bytes, const SimAnswerOptions &options)
{
    if (bytes.isEmpty())
        return true;
    // Eight bytes with chunkSize 3 go out as 3, 3 and 2. A chunkSize of 0 or less counts as 1, as
    // the loop below would otherwise not advance. The write timeout applies to each piece, not to
    // the whole.
    qsizetype piece = bytes.size();
    if (options.writeMode == SimAnswerOptions::WriteMode::ByteByByte)
        piece = 1;
    else if (options.writeMode == SimAnswerOptions::WriteMode::Chunks)
        piece = std::max(1, options.chunkSize);
    int pieces = 0;
    for (qsizetype offset = 0; offset < bytes.size(); offset += piece) {
        if (pieces > 0 && pieces < PausedPieces)
            std::this_thread::sleep_for(PiecePause);
        ++pieces;
        const qsizetype n = std::min(piece, bytes.size() - offset);
        const SimStream::Io io = m_stream->writeAll(bytes.constData() + offset, size_t(n), m_settings.writeTimeoutMs);
        if (io != SimStream::Io::Ok) {
            qCDebug(lcDevServer, "connection %d: write failed (%d)", m_id, int(io));
            return false;
        }
    }
    return true;
}

bool SimConnection::pause(int milliseconds)
{
    const Deadline deadline(uint64_t(std::max(milliseconds, 0)));
    // Sleeps in slices of at most StopPollMs, so a stop does not have to wait for a long delay to
    // run out. A client that hangs up meanwhile is not noticed here.
    while (!deadline.hasExpired()) {
        if (m_stop.load())
            return false;
        const auto slice = std::min<std::chrono::milliseconds>(deadline.remaining(),
                                                               std::chrono::milliseconds(SimStream::StopPollMs));
        std::this_thread::sleep_for(slice);
    }
    return !m_stop.load();
}

void SimConnection::stallHandshake()
{
    while (!m_stop.load()) {
        const SimStream::Wait wait = m_stream->waitReadable(SimStream::StopPollMs, -1);
        if (wait == SimStream::Wait::Failed)
            return;
        // The client's handshake bytes are read and dropped; left in the socket they would keep it
        // readable and turn the wait into a busy loop.
        if (wait == SimStream::Wait::Readable && !m_stream->discardRawInput())
            return;
    }
}

void SimConnection::closeAs(SimAnswerOptions::Close close)
{
    m_stream->close(closeMode(close));
}
