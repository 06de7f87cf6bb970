/*
 * Plays the driver side of a virtual USB host controller over Unix sockets. One loop thread
 * accepts connections, answers the link's control requests and watches its heartbeat, while
 * workers enumerate plugged devices and serve commands. A request enters m_pending in
 * submitLocked(), goes out on the data channel as a notice or a whole record, and ends when
 * readCompletions() matches the completion's number for the thread in waitLocked(). Devices,
 * requests and the link are guarded by m_mutex, which the methods ending in Locked expect to be
 * held. start() comes before everything else; stop() ends the threads.
 */
#include "simvhci.h"

#include <platform/vhci/simvhcilogcategory.h>

#include <core/driver/vhcinodetransport.h>
#include <core/protocol/varaconfigurationtree.h>
#include <core/records/usbdescriptorwalk.h>
#include <core/records/varadeviceidcodec.h>
#include <core/records/varadevicestatecodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaioctl.h>
#include <core/records/varanoticecodec.h>
#include <core/records/varaseturb.h>
#include <core/records/vhcimessagecodec.h>
#include <core/util/bytes.h>

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace Tree = VaraConfigurationTree;

// A half-made link (one channel connected) waits this long for the other.
constexpr auto HalfLinkTimeout = std::chrono::seconds(2);
// The loop wakes at least this often for the heartbeat check.
constexpr int LoopTickMs = 100;
// Keep-alive times kept for keepAliveTimes().
constexpr qsizetype KeptKeepAlives = 64;
// A control command line is short.
constexpr size_t MaxCommandBytes = 4096;
// A client that connects and stays silent holds its worker this long. stop() joins the workers, so
// it can take as long too.
constexpr int CommandReadTimeoutMs = 5000;
// What an echo run allows each completion from the control interface.
constexpr int CommandTransferTimeoutMs = 5000;
// Time in which a link fetches a notice that announced nothing, if it does.
constexpr int InjectionQuietMs = 500;
// Upper end of echo runs from the control interface.
constexpr uint32_t MaxEchoCount = 1000000;

constexpr uint8_t RequestGetDescriptor = 6;
constexpr uint8_t DescriptorDevice = 1;
constexpr uint8_t DescriptorConfiguration = UsbDescriptorWalk::TypeConfiguration;
// USB endpoint type (bmAttributes & 3).
constexpr uint8_t EndpointBulk = 2;
constexpr size_t DeviceDescriptorSize = 18;
// The head carries the total length of the configuration, so enumerate() reads these 9 bytes first
// and then asks for the whole set.
constexpr size_t ConfigurationHeadSize = 9;

// The steady clock counts from an arbitrary point: these times serve for differences, and a change
// of the system time does not bend them.
int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fails when the path leaves no byte of sun_path for the terminating zero, which the cleared
// structure supplies. Linux has 108 bytes there, so 107 is the longest path.
bool fillAddress(const QByteArray &path, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// Opens a non-blocking listener at path. The result goes to out on success alone; on failure error
// says why and out keeps what it had.
bool listenOn(const QString &path, UniqueFd &out, QString &error)
{
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un address;
    if (!fillAddress(native, address)) {
        error = QStringLiteral("socket path too long: %1").arg(path);
        return false;
    }
    // A file that nobody answers on is left over from an earlier run.
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe.isValid() && ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        error = QStringLiteral("%1 is served by a running stand-in").arg(path);
        return false;
    }
    (void)::unlink(native.constData());
    // bind() creates the file and fails on an existing one, hence the unlink before it.
    // Non-blocking matters for the loop: a client may be gone between poll and accept, and accept
    // must not hang then.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid() || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd.get(), 8) != 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    (void)VhciNodeTransport::setBufferSizes(fd.get());
    out = std::move(fd);
    return true;
}

// One whole message, or empty with eof or error set (error EAGAIN: none waiting).
QByteArray receiveMessage(int fd, bool &eof, int &error)
{
    eof = false;
    error = 0;
    for (;;) {
        char probe = 0;
        // Asks for the real length of the next message without taking it, so that the buffer is
        // made to fit. Nothing waiting comes back as EAGAIN.
        const ssize_t length = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return {};
        }
        if (length == 0) {
            // A zero-length message and the end of the stream read alike; the
            // peer of this system never sends empty messages.
            (void)::recv(fd, &probe, 1, MSG_DONTWAIT);
            eof = true;
            return {};
        }
        // Reading one byte of a seqpacket message discards the rest of it. EMSGSIZE then tells the
        // caller that this message is lost while the channel is still in step for the next one.
        if (uint64_t(length) > uint64_t(VaraMaxRecordSize) + VhciMessageCodec::RequestHeadSize) {
            (void)::recv(fd, &probe, 1, MSG_DONTWAIT);
            error = EMSGSIZE;
            return {};
        }
        QByteArray message(qsizetype(length), Qt::Uninitialized);
        const ssize_t got = ::recv(fd, message.data(), size_t(message.size()), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return {};
        }
        message.truncate(qsizetype(got));
        return message;
    }
}

// 0, or the errno of a send that failed (EAGAIN: the peer's queue is full).
int sendMessage(int fd, const QByteArray &message, bool wait)
{
    for (;;) {
        // Without wait a full queue shows as EAGAIN at once, because most callers hold m_mutex
        // here. serveCommand() is the one that waits: it holds no lock.
        const ssize_t sent = ::send(fd, message.constData(), size_t(message.size()),
                                    MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (sent == ssize_t(message.size()))
            return 0;
        if (sent < 0 && errno == EINTR)
            continue;
        // A message that went out in part cannot be continued, since the rest would arrive as a
        // message of its own; so a short count is an error.
        return sent < 0 ? errno : EIO;
    }
}

// The link reads each reply before its next request, so room comes soon.
int sendReply(int fd, const QByteArray &reply)
{
    // Tries again after each wait of up to 100 ms, ten times, so about one second in the worst
    // case. readRequests() holds m_mutex meanwhile, and drops the link when the error remains.
    int error = sendMessage(fd, reply, false);
    for (int round = 0; error == EAGAIN && round < 10; ++round) {
        pollfd writable = {fd, POLLOUT, 0};
        (void)::poll(&writable, 1, 100);
        error = sendMessage(fd, reply, false);
    }
    return error;
}

pid_t peerPid(int fd)
{
    // The kernel notes these credentials when the connection is made, so they tell who connected
    // and not who holds the socket now.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return credentials.pid;
}

QString stateText(VaraDeviceState state)
{
    switch (state) {
    case VaraStateActivating:
        return QStringLiteral("activating");
    case VaraStateActivated:
        return QStringLiteral("activated");
    case VaraStateStopped:
    case VaraStateStopped3:
        return QStringLiteral("activated, stopped");
    case VaraStateDeactivated:
        return QStringLiteral("deactivated");
    case VaraStateReleased:
        return QStringLiteral("deactivated, released");
    case VaraStateAvailable:
        return QStringLiteral("available");
    default:
        return QStringLiteral("unknown");
    }
}

// The first bulk OUT and bulk IN endpoints of a configuration descriptor set.
void findBulkPair(const QByteArray &configuration, uint8_t &out, uint8_t &in)
{
    // 0 stands for "not found". It cannot be mistaken for a result, since endpoint 0 is the
    // control endpoint.
    out = 0;
    in = 0;
    (void)walkUsbDescriptors(configuration, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) {
        if (found.type == UsbDescriptorWalk::TypeEndpoint && found.length >= Tree::EndpointSize) {
            const uint8_t endpoint = uint8_t(found.bytes[Tree::EndpointOffAddress]);
            const bool bulk =
                (uint8_t(found.bytes[Tree::EndpointOffAttributes]) & Tree::TransferTypeMask) == EndpointBulk;
            // The top bit of the address gives the direction. Bulk endpoints 0x02, 0x81 and 0x83
            // in this order give out 0x02 and in 0x81; the test for 0 keeps the first of each
            // direction.
            if (bulk && (endpoint & VaraUrbCodec::EndpointIn) && in == 0)
                in = endpoint;
            else if (bulk && !(endpoint & VaraUrbCodec::EndpointIn) && out == 0)
                out = endpoint;
        }
        return size_t(found.length);
    });
}

QByteArray payloadOf(const QByteArray &reply)
{
    // The data length is the peer's claim. Taking the smaller of it and the room in the record
    // keeps the copy inside the message.
    const size_t length = std::min<size_t>(VaraSetUrb::dataLength(reply), VaraSetUrb::payloadCapacity(reply));
    return reply.mid(qsizetype(VaraSetUrb::OffPayload), qsizetype(length));
}

bool succeeded(const SimVhciOutcome &outcome)
{
    // completed says that a well-formed completion came, not that the transfer worked: a stall,
    // for example, arrives as a good completion with a nonzero status. Both tests are needed.
    return outcome.completed && VaraSetUrb::status(outcome.reply) == 0;
}

QString failureText(const SimVhciOutcome &outcome)
{
    // Without a good completion there is no status to quote, so the recorded reason is used.
    if (!outcome.completed)
        return outcome.problem;
    return QStringLiteral("status %1 error %2")
        .arg(VaraSetUrb::status(outcome.reply))
        .arg(VaraSetUrb::error(outcome.reply));
}

// Byte i of transfer t is t * 7 + i, cut to 8 bits: transfer 1 of 4 bytes is 7, 8, 9, 10.
// Neighbouring transfers thus differ in every byte, and data left from the one before shows as a
// mismatch. The pattern repeats after 256 transfers.
QByteArray echoPattern(uint32_t transfer, uint32_t size)
{
    QByteArray data(qsizetype(size), '\0');
    for (uint32_t i = 0; i < size; ++i)
        data[qsizetype(i)] = char(uint8_t(transfer * 7 + i));
    return data;
}

} // namespace

SimVhci::SimVhci() = default;

SimVhci::~SimVhci()
{
    // Does nothing unless start() succeeded and no stop() followed.
    stop();
}

QString SimVhci::commandPath(const QString &socketPath)
{
    return socketPath + QStringLiteral(".cmd");
}

// Opens the data, control and command listeners before the thread starts, so after a true result
// clients can connect at once. m_running is set last; until then stop() has no effect.
bool SimVhci::start(const QString &socketPath, QString *error)
{
    QString reason;
    if (m_running) {
        if (error)
            *error = QStringLiteral("already running");
        return false;
    }
    const QString controlPath = QString::fromLocal8Bit(VhciNodeTransport::controlPath(socketPath.toLocal8Bit()));
    if (!listenOn(socketPath, m_dataListener, reason) || !listenOn(controlPath, m_controlListener, reason)
        || !listenOn(commandPath(socketPath), m_commandListener, reason)) {
        // When one path fails, the listeners made before it are closed again.
        m_dataListener.reset();
        m_controlListener.reset();
        m_commandListener.reset();
        if (error)
            *error = reason;
        return false;
    }
    int wake[2];
    // stop() and submitLocked() use this pipe to get the loop out of its poll. Both ends are
    // non-blocking: the loop can drain it until it is empty, and a writer does not hang on a full
    // one.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = QStringLiteral("cannot make the wake-up pipe");
        return false;
    }
    m_wakeRead.reset(wake[0]);
    m_wakeWrite.reset(wake[1]);
    m_socketPath = socketPath;
    {
        // Clears what an earlier run left behind. Counters and the device, notice and URB numbers
        // run on, so a restart does not begin numbering again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_devices.clear();
        m_pending.clear();
        m_outbox.clear();
        m_heartbeatSeconds = DefaultHeartbeatSeconds;
    }
    if (!m_loopThread.start(&SimVhci::loopMain, this)) {
        if (error)
            *error = QStringLiteral("cannot start the stand-in thread");
        m_dataListener.reset();
        m_controlListener.reset();
        m_commandListener.reset();
        return false;
    }
    m_running = true;
    return true;
}

void SimVhci::stop()
{
    if (!m_running)
        return;
    {
        // The flag is set before wake(), so the loop finds it in its next round. Threads in
        // waitLocked() find it when their slice of 20 ms ends.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    wake();
    (void)m_loopThread.join();
    m_changed.notify_all();
    // Workers are spawned by the loop thread, so after its join no new one can appear. This must
    // run without m_mutex, which the workers need in order to finish.
    reapWorkers(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With the threads gone, this marks the remaining devices released and ends the remaining
        // requests, as when a link breaks.
        dropLinkLocked("stand-in stopped");
        m_halfData.reset();
        m_halfControl.reset();
    }
    m_dataListener.reset();
    m_controlListener.reset();
    m_commandListener.reset();
    m_wakeRead.reset();
    m_wakeWrite.reset();
    // Closing a Unix socket leaves its file in place, so the three files are removed by name.
    const QByteArray path = m_socketPath.toLocal8Bit();
    (void)::unlink(path.constData());
    (void)::unlink(VhciNodeTransport::controlPath(path).constData());
    (void)::unlink(commandPath(m_socketPath).toLocal8Bit().constData());
    m_running = false;
}

// The thread takes a plain function and a pointer; start() passes this object as that pointer.
int SimVhci::loopMain(void *vhci)
{
    static_cast<SimVhci *>(vhci)->loop();
    return 0;
}

void SimVhci::wake()
{
    // A failed write is ignored: if the pipe is full, the loop has a wake-up waiting already.
    if (m_wakeWrite.isValid()) {
        const char byte = 1;
        (void)!::write(m_wakeWrite.get(), &byte, 1);
    }
}

void SimVhci::spawn(std::function<void()> work)
{
    // The flag is shared by the thread and its list entry, because the entry is moved about while
    // the thread runs. It is set as the thread's last act, so a join that follows it is short.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_workersMutex);
    m_workers.push_back(Worker{std::thread([work = std::move(work), finished] {
                                   work();
                                   finished->store(true);
                               }),
                               finished});
}

void SimVhci::reapWorkers(bool all)
{
    // Finished entries are moved out under the lock and joined after it is released. Joining under
    // m_workersMutex would hold up spawn() for as long as a worker runs.
    std::list<Worker> done;
    {
        std::lock_guard<std::mutex> lock(m_workersMutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (all || it->finished->load()) {
                done.push_back(std::move(*it));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Worker &worker : done)
        worker.thread.join();
}

// Each round does the timed work under m_mutex, builds a fresh poll set because links come and go,
// polls with the lock released, and then handles what is ready. The handlers take the lock
// themselves.
void SimVhci::loop()
{
    enum Slot { Wake, DataListener, ControlListener, CommandListener, LinkData, LinkControl, HalfData, HalfControl };
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Slot> slots;
        // Skips closed descriptors and appends to both lists together, so fds[i] and slots[i]
        // belong to the same channel.
        const auto add = [&](int fd, short events, Slot slot) {
            if (fd >= 0) {
                fds.push_back({fd, events, 0});
                slots.push_back(slot);
            }
        };
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            // Sends what queued up behind a full channel. Whatever still does not fit makes the
            // loop ask for POLLOUT below.
            flushNoticesLocked();
            checkHeartbeatLocked();
            if ((m_halfData.isValid() || m_halfControl.isValid()) && Clock::now() - m_halfSince > HalfLinkTimeout) {
                qCWarning(lcVhci, "half a driver link: the other channel never came");
                m_halfData.reset();
                m_halfControl.reset();
            }
            add(m_wakeRead.get(), POLLIN, Wake);
            add(m_dataListener.get(), POLLIN, DataListener);
            add(m_controlListener.get(), POLLIN, ControlListener);
            add(m_commandListener.get(), POLLIN, CommandListener);
            // Waiters read the completions (see waitLocked); the loop looks
            // for late ones at each tick only, so that a completion does not
            // wake it beside its waiter. A hang-up shows without POLLIN.
            add(m_linkData.get(), short(m_outbox.isEmpty() ? 0 : POLLOUT), LinkData);
            add(m_linkControl.get(), POLLIN, LinkControl);
            // Nothing is read before the pair is complete: only a hang-up counts.
            add(m_halfData.get(), 0, HalfData);
            add(m_halfControl.get(), 0, HalfControl);
        }
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), LoopTickMs);
        // Zero means that a whole tick passed without an event. If a waiter is reading the
        // completions at this moment, the sweep is left to it.
        if (ready == 0) {
            bool sweep;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                sweep = !m_completionReader && m_linkData.isValid();
            }
            // Completions nobody waits for any more (a waiter timed out).
            if (sweep)
                readCompletions();
        }
        // EINTR just starts a new round. After another error the pause keeps the loop from
        // spinning on a failure that lasts.
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcVhci, "poll failed: %s", std::strerror(errno));
            ::usleep(LoopTickMs * 1000);
        }
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            switch (slots[i]) {
            case Wake: {
                char drain[64];
                while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
                }
                break;
            }
            case DataListener:
                acceptLink(m_dataListener.get(), false);
                break;
            case ControlListener:
                acceptLink(m_controlListener.get(), true);
                break;
            case CommandListener:
                acceptCommand();
                break;
            case LinkData:
                // The event may be a hang-up or room to write. A hang-up is read as end of file
                // and drops the link; for room to write there may be nothing to read, and the
                // flush at the top of the next round sends the queue.
                readCompletions();
                break;
            case LinkControl:
                readRequests();
                break;
            case HalfData:
            case HalfControl: {
                std::lock_guard<std::mutex> lock(m_mutex);
                UniqueFd &half = slots[i] == HalfData ? m_halfData : m_halfControl;
                // An earlier slot of this round may have paired this half or put a newer one in
                // its place. Comparing descriptors keeps this stale event from closing a different
                // channel.
                if (half.get() == fds[i].fd)
                    half.reset();
                break;
            }
            }
        }
        // Runs in each round, so finished workers are joined within about a tick.
        reapWorkers(false);
    }
}

void SimVhci::acceptLink(int listener, bool control)
{
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.isValid())
        return;
    (void)VhciNodeTransport::setBufferSizes(fd.get());
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returning closes the new socket through fd, and the client sees the end of the stream. The
    // link in use is not disturbed.
    if (m_linkData.isValid()) {
        qCWarning(lcVhci, "a second driver link refused: one is connected");
        return;
    }
    (control ? m_halfControl : m_halfData) = std::move(fd);
    // The two channels may connect in either order. A new half replaces a waiting one of the same
    // kind, and each arrival starts the two seconds anew.
    m_halfSince = Clock::now();
    pairLink();
}

// Turns two waiting halves into the link; the caller holds m_mutex. With one half missing it does
// nothing and waits for the next accept.
void SimVhci::pairLink()
{
    if (!m_halfData.isValid() || !m_halfControl.isValid())
        return;
    // Both channels must come from one process.
    if (peerPid(m_halfData.get()) != peerPid(m_halfControl.get())) {
        qCWarning(lcVhci, "the two channels of a driver link come from different processes");
        m_halfData.reset();
        m_halfControl.reset();
        return;
    }
    m_linkData = std::move(m_halfData);
    m_linkControl = std::move(m_halfControl);
    // Counting starts now, so a new link has a full heartbeat period before its first keep-alive
    // is due.
    m_lastKeepAlive = Clock::now();
    m_heartbeatSeconds = DefaultHeartbeatSeconds;
    // The count also identifies the link: m_inlineLink holds its value, so a permission given by
    // an earlier link does not match a later one.
    ++m_counters.links;
    qCInfo(lcVhci, "driver link connected");
    m_changed.notify_all();
}

// Ends everything that depends on the link: queued messages, devices and open requests. Calling it
// again without a link does nothing.
void SimVhci::dropLinkLocked(const char *why)
{
    if (!m_linkData.isValid() && !m_linkControl.isValid())
        return;
    qCInfo(lcVhci, "driver link dropped: %s", why);
    // Some thread may be using the descriptors with the lock released. Closing them now would let
    // the kernel give the same number to a new socket under that thread. They are shut down
    // instead, which ends a poll on them, and kept until the last user calls releaseLinkLocked().
    if (m_linkUsers > 0) {
        for (UniqueFd *channel : {&m_linkData, &m_linkControl}) {
            if (channel->isValid()) {
                (void)::shutdown(channel->get(), SHUT_RDWR);
                m_retiredLinks.push_back(std::move(*channel));
            }
        }
    }
    m_linkData.reset();
    m_linkControl.reset();
    // Queued messages name requests that end below; the next link must not receive them.
    m_outbox.clear();
    // Without a link nobody can complete a device's requests: it is gone.
    for (auto &entry : m_devices) {
        SimVhciDevice &device = entry.second;
        // Sets the state directly and not through setStateLocked(), which would queue a notice
        // that no link is there to fetch.
        if (device.state < VaraStateReleased) {
            device.state = VaraStateReleased;
            device.stateHistory.append(VaraStateReleased);
            device.problem = QStringLiteral("driver link lost");
            notifyStateLocked(device.number, VaraStateReleased);
        }
    }
    // Open requests end with a reason. Entries that nobody will collect, because the waiter left
    // or they were state notices, go at once; the others stay for their waiters.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Pending &pending = it->second;
        if (!pending.done) {
            pending.done = true;
            pending.outcome.problem = QStringLiteral("driver link lost");
        }
        // No completion can come any more, so waitLocked() may erase the entry when it collects
        // it.
        pending.answered = true;
        it = pending.collected || pending.stateNotice ? m_pending.erase(it) : std::next(it);
    }
    pruneDepartedLocked();
    m_changed.notify_all();
}

// Users are counted over all links together, so retired channels are closed when the last thread
// is out of its read, poll or send.
void SimVhci::releaseLinkLocked()
{
    if (--m_linkUsers == 0)
        m_retiredLinks.clear();
}

// A message leaves the queue after it has been sent, which keeps the order when the channel fills
// up midway. On EAGAIN the rest waits for the loop's POLLOUT; another error drops the link.
void SimVhci::flushNoticesLocked()
{
    while (m_linkData.isValid() && !m_outbox.isEmpty()) {
        const int error = sendMessage(m_linkData.get(), m_outbox.first(), false);
        if (error == EAGAIN)
            return;
        if (error != 0) {
            dropLinkLocked(std::strerror(error));
            return;
        }
        m_outbox.removeFirst();
    }
}

// Reads a channel until it is empty and passes each message to handle, which runs with m_mutex
// held and can end the reading by returning false. The channel is a reference to the member, so a
// change of link is seen in the next turn.
void SimVhci::readChannel(const UniqueFd &channel, const char *endOfStream,
                          const std::function<bool(int fd, const QByteArray &message, int error)> &handle)
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fd = channel.get();
            if (fd < 0)
                return;
            // Counted as a user before the lock goes, so that the descriptor stays open during the
            // read. Reading unlocked lets others submit while a large message is copied.
            ++m_linkUsers;
        }
        bool eof = false;
        int error = 0;
        const QByteArray message = receiveMessage(fd, eof, error);
        std::lock_guard<std::mutex> lock(m_mutex);
        releaseLinkLocked();
        // A link dropped meanwhile (by a waiter) is not this read's to drop again.
        if (channel.get() != fd)
            return;
        // EMSGSIZE concerns one message and is left to the handler, and EAGAIN means that the
        // channel is empty. Other errors and the end of the stream mean that the link is lost.
        if (eof || (error != 0 && error != EAGAIN && error != EMSGSIZE)) {
            dropLinkLocked(eof ? endOfStream : std::strerror(error));
            return;
        }
        if (error == EAGAIN || !handle(fd, message, error))
            return;
    }
}

void SimVhci::readCompletions()
{
    // The loop and a waiter may both have seen the channel ready: a peek and
    // the read after it must not be split.
    std::lock_guard<std::mutex> reading(m_readMutex);
    readChannel(m_linkData, "end of file on the data channel", [this](int, const QByteArray &message, int error) {
        // Too short to carry a notice number, so it cannot be matched to a request. It is counted
        // and the reading goes on with the next message.
        if (error == EMSGSIZE || size_t(message.size()) < VaraSetUrb::HeadSize) {
            ++m_counters.badCompletions;
            qCWarning(lcVhci, "completion of %lld bytes: not a record", static_cast<long long>(message.size()));
            return true;
        }
        const uint32_t number = VaraSetUrb::noticeNumber(message);
        const auto it = m_pending.find(number);
        // A completion is due just once and just for a record that the link has taken, and state
        // notices get none. Whatever else arrives is counted as bad or stray and changes no
        // request.
        if (it == m_pending.end() || !it->second.outcome.fetched || it->second.stateNotice || it->second.answered) {
            // A torn or merged record shows in its size field even without a request.
            if (VaraSetUrb::size(message) != uint32_t(message.size())) {
                ++m_counters.badCompletions;
                qCWarning(lcVhci, "completion of %lld bytes says %u", static_cast<long long>(message.size()),
                          VaraSetUrb::size(message));
            } else {
                ++m_counters.strays;
            }
            return true;
        }
        Pending &pending = it->second;
        pending.answered = true;
        // The waiter has given up. The entry was kept so that this late completion is recognised
        // and not counted as a stray; now it can go.
        if (pending.collected) {
            m_pending.erase(it);
            return true;
        }
        QByteArray echoed = pending.record.mid(qsizetype(VaraGetUrb::OffDeviceAndUrb),
                                               qsizetype(VaraGetUrb::DeviceAndUrbSize));
        // A record that is too short or empty lacks some of these bytes. The missing ones are
        // compared as zeros.
        echoed.resize(qsizetype(VaraGetUrb::DeviceAndUrbSize), '\0');
        QString problem;
        // The first check that fails gives the reason. The size field comes first: with 60 bytes
        // received and 64 in the field, the record is torn and the later fields mean little.
        if (VaraSetUrb::size(message) != uint32_t(message.size()))
            problem = QStringLiteral("size field %1 on %2 bytes").arg(VaraSetUrb::size(message)).arg(message.size());
        else if (uint32_t(message.size()) != pending.expectedSize)
            problem = QStringLiteral("%1 bytes where %2 were due").arg(message.size()).arg(pending.expectedSize);
        else if (message.mid(qsizetype(VaraSetUrb::OffDeviceAndUrb), qsizetype(VaraGetUrb::DeviceAndUrbSize))
                 != echoed)
            problem = QStringLiteral("bytes 8-17 differ from the request");
        else if (VaraSetUrb::kind(message) != VaraGetUrb::kind(pending.record))
            problem = QStringLiteral("kind %1 for a request of kind %2")
                          .arg(unsigned(VaraSetUrb::kind(message)))
                          .arg(unsigned(VaraGetUrb::kind(pending.record)));
        else if (VaraSetUrb::dataLength(message) > VaraSetUrb::payloadCapacity(message))
            problem = QStringLiteral("data length %1 beyond the record").arg(VaraSetUrb::dataLength(message));
        // A bad completion ends the request too, with completed left false and the reply kept for
        // inspection; otherwise its waiter would sleep until the time-out.
        if (problem.isEmpty()) {
            ++m_counters.completions;
            pending.outcome.completed = true;
        } else {
            ++m_counters.badCompletions;
            qCWarning(lcVhci, "bad completion for notice %u: %s", number, qUtf8Printable(problem));
            pending.outcome.problem = problem;
        }
        pending.outcome.reply = message;
        pending.done = true;
        // A waiter asleep in waitLocked() is woken by itself. If none is registered, the waiter
        // may be the very thread that runs this, and it checks the entry when it returns.
        if (pending.waiter)
            pending.waiter->notify_one();
        else
            m_changed.notify_all();
        return true;
    });
}

// Answers the link's control requests in the order they come. The reply is sent in the handler,
// under m_mutex, so other threads see the effect of a request after its reply was handed over.
void SimVhci::readRequests()
{
    readChannel(m_linkControl, "end of file on the control channel",
                [this](int fd, const QByteArray &message, int error) {
                    QByteArray reply;
                    // The message was discarded, but the link waits for one reply to each request,
                    // so it gets an error reply.
                    if (error == EMSGSIZE) {
                        VhciReplyHead head;
                        head.result = -1;
                        head.errorNumber = EMSGSIZE;
                        reply = VhciMessageCodec::encodeReply(head, {});
                    } else {
                        reply = handleRequestLocked(message);
                    }
                    int sendError = sendReply(fd, reply);
                    // The reply is too large for the socket. A bare head with the error is small
                    // enough, and the link does not wait in vain.
                    if (sendError == EMSGSIZE || sendError == ENOBUFS) {
                        VhciReplyHead head;
                        head.result = -1;
                        head.errorNumber = sendError;
                        sendError = sendReply(fd, VhciMessageCodec::encodeReply(head, {}));
                    }
                    if (sendError != 0) {
                        dropLinkLocked(std::strerror(sendError));
                        return false;
                    }
                    // Sends what has queued up without waiting for the loop's next round.
                    flushNoticesLocked();
                    return true;
                });
}

// Carries out one request and gives the encoded reply. Failures travel as result -1 with an error
// number, the way a driver call would report them.
QByteArray SimVhci::handleRequestLocked(const QByteArray &message)
{
    VhciReplyHead head;
    QByteArray output;
    const auto fail = [&](int error) {
        head.result = -1;
        head.errorNumber = error;
        return VhciMessageCodec::encodeReply(head, {});
    };
    VhciRequestHead request;
    QByteArrayView input;
    if (VhciMessageCodec::decodeRequest(message, request, input) != ResultSuccess
        || request.outputLength > VaraMaxRecordSize)
        return fail(EINVAL);

    // Finds the device that the input names: EINVAL for an input that does not decode, ENODEV for
    // no match. With departedToo a device that has left is found as well, so its last state can
    // still be asked for.
    const auto deviceFromInput = [&](SimVhciDevice *&device, bool departedToo) {
        VARA_DEVICE_ID id;
        if (VaraDeviceIdCodec::decode(input, id) != ResultSuccess)
            return EINVAL;
        device = departedToo ? findLatestLocked(id.busno, id.addr, id.instance)
                             : findActiveLocked(id.busno, id.addr, id.instance);
        return device ? 0 : ENODEV;
    };

    switch (request.number) {
    case VARA_IOCTL_EJECT:
    case VARA_IOCTL_PLUGOUT: {
        SimVhciDevice *device = nullptr;
        if (const int error = deviceFromInput(device, false))
            return fail(error);
        // Both ways remove the device. A plug-out also returns the device id it was given, cut to
        // the room the caller offers; an eject returns nothing.
        const bool eject = request.number == VARA_IOCTL_EJECT;
        removeDeviceLocked(*device, eject ? QStringLiteral("ejected") : QStringLiteral("plugged out"));
        if (!eject) {
            output = input.first(qsizetype(std::min<size_t>(VaraDeviceIdCodec::Size, request.outputLength)))
                         .toByteArray();
            head.returned = uint32_t(output.size());
        }
        break;
    }
    case VARA_IOCTL_PLUGIN: {
        VARA_PLUGIN_INFO info;
        if (VaraPluginInfoCodec::decode(input, info) != ResultSuccess)
            return fail(EINVAL);
        // The same bus, address and session may be plugged in again once the earlier device is
        // released.
        if (findActiveLocked(info.busno, info.addr, info.instance))
            return fail(EEXIST);
        // Departed devices stay in the map for queries, so its size would count too many; those
        // not yet released are counted here.
        const auto active = std::count_if(m_devices.begin(), m_devices.end(), [](const auto &entry) {
            return entry.second.state < VaraStateReleased;
        });
        if (active >= MaxDevices)
            return fail(ENOSPC);
        SimVhciDevice device;
        device.number = m_nextDevice++;
        device.plugin = info;
        device.pluginRecord = input.first(qsizetype(VaraPluginInfoCodec::Size)).toByteArray();
        pruneDepartedLocked();
        // From here on the work is done on the stored entry, since enumerate() finds the device by
        // its number and must see the state set below.
        SimVhciDevice &stored = m_devices[device.number] = device;
        setStateLocked(stored, VaraStateActivating);
        const int number = device.number;
        // Enumeration waits for answers that need the loop to serve fetches, so it cannot run on
        // this thread. The worker first waits for m_mutex, which is held until this request's
        // reply has been sent.
        spawn([this, number] { enumerate(number); });
        qCInfo(lcVhci, "device %d plugged in: bus %u addr %u session %u", number, unsigned(info.busno),
               unsigned(info.addr), info.instance);
        break;
    }
    case VARA_IOCTL_QUERY_DEVICE: {
        SimVhciDevice *device = nullptr;
        if (const int error = deviceFromInput(device, false))
            return fail(error);
        if (request.outputLength < 4)
            return fail(EINVAL);
        output = QByteArray(4, '\0');
        putU32Le(output.data(), 0, uint32_t(device->number));
        head.returned = 4;
        break;
    }
    case VARA_IOCTL_GET_STATE: {
        SimVhciDevice *device = nullptr;
        if (const int error = deviceFromInput(device, true))
            return fail(error);
        if (request.outputLength < VaraDeviceStateCodec::Size)
            return fail(EINVAL);
        output = VaraDeviceStateCodec::encode(device->state);
        head.returned = uint32_t(VaraDeviceStateCodec::Size);
        break;
    }
    case VARA_IOCTL_KEEPALIVE:
        m_lastKeepAlive = Clock::now();
        ++m_counters.keepAlives;
        m_keepAliveTimes.append(monotonicMs());
        // Keeps the newest 64 times; the oldest goes first.
        if (m_keepAliveTimes.size() > KeptKeepAlives)
            m_keepAliveTimes.removeFirst();
        m_changed.notify_all();
        break;
    case VARA_IOCTL_SET_HEARTBEAT:
        if (input.size() < 4)
            return fail(EINVAL);
        // 0 turns the check off, see checkHeartbeatLocked(). The value holds for this link;
        // pairLink() puts the default back.
        m_heartbeatSeconds = getU32Le(input.data(), 0);
        qCInfo(lcVhci, "heartbeat time-out %u s", m_heartbeatSeconds);
        break;
    case VARA_IOCTL_GET_URB: {
        // The input is a buffer in the shape of the record to be filled. Its true length, its own
        // size field and the output length must agree: 128 bytes with 128 in the field and 128
        // wanted pass, a difference in one of them gives EINVAL.
        if (input.size() < qsizetype(VaraGetUrb::OffDeviceAndUrb) || request.outputLength != uint32_t(input.size())
            || getU32Le(input.data(), VaraGetUrb::OffSize) != uint32_t(input.size()))
            return fail(EINVAL);
        const uint32_t number = getU32Le(input.data(), VaraGetUrb::OffNoticeNumber);
        const auto it = m_pending.find(number);
        // Unknown, already handed out, or given up by its waiter. A record is therefore handed out
        // once, and a second fetch of the same number gets ENOENT.
        if (it == m_pending.end() || it->second.outcome.fetched || it->second.collected) {
            ++m_counters.refusedFetches;
            return fail(ENOENT);
        }
        Pending &pending = it->second;
        pending.outcome.fetchAttempted = true;
        int refusal = 0;
        // A refusal comes from inject(), from an empty record or from a buffer smaller than the
        // record. A larger buffer is accepted.
        if (pending.refuse || pending.record.isEmpty()) {
            pending.outcome.problem = QStringLiteral("fetch refused");
            refusal = EINVAL;
        } else if (input.size() < pending.record.size()) {
            pending.outcome.problem =
                QStringLiteral("fetched with %1 bytes for %2").arg(input.size()).arg(pending.record.size());
            refusal = EINVAL;
        }
        // A refused fetch ends the request: no completion will follow, so it is marked answered
        // and its waiter is woken with the reason.
        if (refusal != 0) {
            ++m_counters.refusedFetches;
            pending.done = true;
            pending.answered = true;
            if (pending.waiter)
                pending.waiter->notify_one();
            if (pending.collected)
                m_pending.erase(it);
            m_changed.notify_all();
            return fail(refusal);
        }
        ++m_counters.fetches;
        output = pending.record;
        pending.outcome.fetched = true;
        // A state change is just told and gets no completion, so its entry ends with the fetch.
        // The output was copied before, because pending refers to the entry that goes here.
        if (pending.stateNotice)
            m_pending.erase(it);
        m_changed.notify_all();
        break;
    }
    case VhciNodeTransport::InlineRecordsRequest:
        // The link says that it can take whole records in place of notices. Storing the link's
        // count limits this to the present connection.
        m_inlineLink = m_counters.links;
        break;
    case VARA_IOCTL_GET_INFO:
        if (request.outputLength < 1)
            return fail(EINVAL);
        output = QByteArray(1, char(InformationByte));
        head.returned = 1;
        break;
    default:
        // ENOTTY is what a driver gives for an ioctl number it does not know.
        return fail(ENOTTY);
    }
    return VhciMessageCodec::encodeReply(head, output);
}

// Takes the devices away when the link has been silent for too long; the link itself stays. With a
// heartbeat of 10 s nothing happens at 10 s exactly, and the next round after that removes them.
void SimVhci::checkHeartbeatLocked()
{
    if (!m_linkData.isValid() || m_heartbeatSeconds == 0
        || Clock::now() - m_lastKeepAlive <= std::chrono::seconds(m_heartbeatSeconds))
        return;
    bool dropped = false;
    for (auto &entry : m_devices) {
        // Devices that have left are skipped, so further rounds in the same silence do nothing and
        // log nothing.
        if (entry.second.state < VaraStateDeactivated) {
            removeDeviceLocked(entry.second, QStringLiteral("no keep-alive for %1 s").arg(m_heartbeatSeconds));
            dropped = true;
        }
    }
    if (dropped) {
        qCWarning(lcVhci, "no keep-alive for %u s: every device dropped", m_heartbeatSeconds);
        // After the loop and not inside it, since pruning erases entries of the map being walked.
        pruneDepartedLocked();
    }
}

void SimVhci::acceptCommand()
{
    const int fd = ::accept4(m_commandListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Served by a worker, because an echo run may take minutes and needs the loop for its
    // transfers. The descriptor travels as a plain number since std::function needs a closure that
    // can be copied; the worker gives it an owner.
    spawn([this, fd] { serveCommand(UniqueFd(fd)); });
}

// Handles one connection: one message in, one answer out, then client closes the socket on return.
// A silent or closed connection gets no answer.
void SimVhci::serveCommand(UniqueFd client)
{
    pollfd ready = {client.get(), POLLIN, 0};
    if (::poll(&ready, 1, CommandReadTimeoutMs) <= 0)
        return;
    QByteArray line(qsizetype(MaxCommandBytes), '\0');
    const ssize_t got = ::recv(client.get(), line.data(), size_t(line.size()), 0);
    if (got <= 0)
        return;
    line.truncate(qsizetype(got));
    QString output;
    const int code = command(QString::fromUtf8(line), output);
    // The answer is the exit code in four little-endian bytes and then the text. Code 1 with "x"
    // is 01 00 00 00 78, which is how the command-line client takes it apart.
    QByteArray reply(4, '\0');
    putU32Le(reply.data(), 0, uint32_t(code));
    reply += output.toUtf8();
    if (const int error = sendMessage(client.get(), reply, true))
        qCWarning(lcVhci, "control reply not sent: %s", std::strerror(error));
}

// Finds the device by the key that the link uses. There is at most one match, as a plug-in with
// the key of an unreleased device is refused.
SimVhciDevice *SimVhci::findActiveLocked(uint8_t busno, uint8_t addr, uint32_t instance)
{
    for (auto &entry : m_devices) {
        SimVhciDevice &device = entry.second;
        if (device.state < VaraStateReleased && device.plugin.busno == busno && device.plugin.addr == addr
            && device.plugin.instance == instance)
            return &device;
    }
    return nullptr;
}

SimVhciDevice *SimVhci::findLatestLocked(uint8_t busno, uint8_t addr, uint32_t instance)
{
    if (SimVhciDevice *active = findActiveLocked(busno, addr, instance))
        return active;
    // Device numbers rise, so going backwards finds the newest of several departed devices with
    // this key.
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it) {
        SimVhciDevice &device = it->second;
        if (device.plugin.busno == busno && device.plugin.addr == addr && device.plugin.instance == instance)
            return &device;
    }
    return nullptr;
}

SimVhciDevice *SimVhci::findNumberLocked(int number)
{
    const auto it = m_devices.find(number);
    return it == m_devices.end() ? nullptr : &it->second;
}

const SimVhciDevice *SimVhci::findNumberLocked(int number) const
{
    const auto it = m_devices.find(number);
    return it == m_devices.end() ? nullptr : &it->second;
}

// The way in which a living device changes state: it keeps the history, queues a state-change
// record for the link, calls the hook and wakes the waiting threads.
void SimVhci::setStateLocked(SimVhciDevice &device, VaraDeviceState state)
{
    device.state = state;
    device.stateHistory.append(state);
    VaraGetUrbHead head;
    head.busno = device.plugin.busno;
    head.addr = device.plugin.addr;
    head.instance = device.plugin.instance;
    head.kind = VaraKindStateChange;
    head.tlsFlag = device.plugin.tlsFlag;
    const QByteArray record = VaraGetUrb::encode(head, {});
    const uint32_t number = submitLocked(device.number, record, 0, uint32_t(record.size()));
    // Marked while the mutex is still held from the submit, so the link's fetch cannot be handled
    // before the mark is there. Without it the entry would wait for a completion that is not due.
    m_pending[number].stateNotice = true;
    notifyStateLocked(device.number, state);
    m_changed.notify_all();
}

void SimVhci::removeDeviceLocked(SimVhciDevice &device, const QString &why)
{
    // A device that is leaving or gone is left alone. A second cause, such as a failing
    // enumeration after a plug-out, thus keeps the first reason.
    if (device.state >= VaraStateDeactivated)
        return;
    device.problem = why;
    // The link gets both steps as notices of their own, in this order.
    setStateLocked(device, VaraStateDeactivated);
    setStateLocked(device, VaraStateReleased);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Pending &pending = it->second;
        // State notices stay, as the link is still to fetch the two queued above.
        if (pending.device != device.number || pending.stateNotice || pending.done) {
            ++it;
            continue;
        }
        pending.done = true;
        pending.outcome.problem = QStringLiteral("device gone");
        // A request the link has not taken yet is withdrawn; one it has may
        // still be completed.
        it = !pending.outcome.fetched ? m_pending.erase(it) : std::next(it);
    }
    qCInfo(lcVhci, "device %d left: %s", device.number, qUtf8Printable(why));
    m_changed.notify_all();
}

// Keeps the MaxDeparted newest released devices for queries. The map is ordered by number, so with
// two too many the two lowest released numbers go. Living devices are passed over.
void SimVhci::pruneDepartedLocked()
{
    qsizetype departed = std::count_if(m_devices.begin(), m_devices.end(),
                                       [](const auto &entry) { return entry.second.state >= VaraStateReleased; });
    for (auto it = m_devices.begin(); departed > MaxDeparted && it != m_devices.end();) {
        if (it->second.state >= VaraStateReleased) {
            it = m_devices.erase(it);
            --departed;
        } else {
            ++it;
        }
    }
}

// Files the record under a new notice number, tells the link and returns the number, also when the
// message had to be queued. If lock is given, m_mutex may be released for a while in here:
// pointers and iterators into the maps must be looked up again afterwards.
uint32_t SimVhci::submitLocked(int device, QByteArray record, uint32_t expectedSize, uint32_t announcedSize,
                               bool inlineRecord, std::unique_lock<std::mutex> *lock)
{
    uint32_t number;
    do {
        // 0 is left out because sendRequestLocked() uses it for "no link". After 4294967295 the
        // count goes on at 1, and numbers still in use are skipped, so that a completion matches
        // one request.
        number = m_nextNotice++;
        if (m_nextNotice == 0)
            m_nextNotice = 1;
    } while (number == 0 || m_pending.count(number) != 0);
    if (size_t(record.size()) >= VaraGetUrb::OffDeviceAndUrb) {
        // The number is known just now, so it is written into the finished record together with
        // the true length. A record too short to hold both fields stays as it is.
        putU32Le(record.data(), VaraGetUrb::OffSize, uint32_t(record.size()));
        putU32Le(record.data(), VaraGetUrb::OffNoticeNumber, number);
    }
    // A record longer than a notice, so that the link tells them apart.
    inlineRecord = inlineRecord && m_inlineLink != 0 && m_inlineLink == m_counters.links && m_linkData.isValid()
        && size_t(record.size()) > VaraNoticeCodec::Size && announcedSize == uint32_t(record.size())
        && record.size() <= VhciNodeTransport::SocketBufferBytes / 2;
    Pending &pending = m_pending[number];
    pending = Pending();
    pending.device = device;
    pending.expectedSize = expectedSize;
    QByteArray message;
    if (inlineRecord) {
        // The record goes in place of the notice and counts as fetched.
        pending.outcome.fetchAttempted = true;
        // Must be set before the send: the completion may arrive while the lock is released, and
        // readCompletions() takes an unfetched request's completion for a stray.
        pending.outcome.fetched = true;
        ++m_counters.fetches;
        message = record;
    } else {
        VARA_NOTICE notice;
        notice.number = number;
        // The announced size need not be that of the record; inject() announces 0 for a request
        // without a record.
        notice.size = announcedSize;
        message = VaraNoticeCodec::encode(notice);
    }
    pending.record = std::move(record);
    ++m_counters.notices;
    // Sent from the caller's thread when nothing is queued before it: a hop
    // through the loop would add a wake-up to every request, which the
    // kernel driver does not have. A caller that gives its lock sends with
    // it released, so that completions and other callers need not wait for
    // a large record to be copied; messages are whole on the channel, so
    // callers may send side by side. Behind a backlog a message queues, to
    // keep its place, and the loop sends it.
    if (m_outbox.isEmpty() && m_linkData.isValid()) {
        // Kept in a local variable, since m_linkData may change while the lock is released. The
        // count of users keeps this descriptor from being closed and its number reused.
        const int fd = m_linkData.get();
        int error;
        if (lock) {
            ++m_linkUsers;
            lock->unlock();
            error = sendMessage(fd, message, false);
            lock->lock();
            releaseLinkLocked();
            if (m_linkData.get() != fd)
                return number; // the link went meanwhile, and the request with it
        } else {
            error = sendMessage(fd, message, false);
        }
        // A failed send of whatever kind falls through to the queue. The loop tries again, and
        // drops the link there if the error was more than a full channel.
        if (error == 0)
            return number;
    }
    m_outbox.append(message);
    wake();
    return number;
}

SimVhciOutcome SimVhci::waitLocked(std::unique_lock<std::mutex> &lock, uint32_t notice, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto over = [&] {
        // An entry that is missing counts as an end as well: a departing device or abandonExport()
        // has removed it.
        const auto it = m_pending.find(notice);
        return m_stopping || it == m_pending.end() || it->second.done;
    };
    // The completion wakes this waiter alone. A device leaving, the link's
    // loss and stop() wake everyone through m_changed, which this waiter
    // does not wait on: it looks in slices.
    constexpr auto Slice = std::chrono::milliseconds(20);
    std::condition_variable own;
    while (!over() && Clock::now() < deadline) {
        const auto sliceEnd = std::min(deadline, Clock::now() + Slice);
        if (!m_completionReader && m_linkData.isValid() && !m_stopping) {
            // This waiter reads the completions itself: a hop through the
            // loop thread would add a wake-up to every request.
            m_completionReader = true;
            const int fd = m_linkData.get();
            ++m_linkUsers;
            lock.unlock();
            pollfd ready = {fd, POLLIN, 0};
            // Rounded up, because 0.4 ms cut to 0 would make poll return at once and this loop
            // spin until the slice ends. A time already past would be negative, which poll takes
            // as "no limit", hence the lower bound of 0.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(sliceEnd - Clock::now()).count();
            if (m_completionWait.poll(&ready, 1, int(std::max<int64_t>(ms, 0))) > 0)
                readCompletions();
            lock.lock();
            releaseLinkLocked();
            m_completionReader = false;
            continue;
        }
        // The entry exists, since over() has just said so under the same lock. A new entry made
        // here by mistake would otherwise belong to no request.
        m_pending[notice].waiter = &own;
        own.wait_until(lock, sliceEnd);
        // own lives on this stack, so the entry must not point to it beyond this turn. The entry
        // is looked up again because it may have gone during the sleep.
        if (const auto it = m_pending.find(notice); it != m_pending.end())
            it->second.waiter = nullptr;
    }
    // Another waiter takes the reading over.
    if (!m_completionReader) {
        // If this thread was the reader, nobody reads now. Waking one unfinished waiter lets it
        // take over at once, where it would otherwise sleep to the end of its slice.
        for (auto &entry : m_pending) {
            if (entry.first != notice && entry.second.waiter && !entry.second.done) {
                entry.second.waiter->notify_one();
                break;
            }
        }
    }
    const auto it = m_pending.find(notice);
    if (it == m_pending.end())
        return SimVhciOutcome{false, false, false, QStringLiteral("request withdrawn: device gone"), {}};
    Pending &pending = it->second;
    // A copy, because the entry may be erased before the return.
    SimVhciOutcome outcome = pending.outcome;
    if (!pending.done)
        outcome.problem = m_stopping ? QStringLiteral("stand-in stopping") : QStringLiteral("no completion in time");
    pending.collected = true;
    // An unfetched request is withdrawn and an answered one is finished, so both can go. One that
    // was fetched and not answered stays, marked as collected, so that its late completion is
    // recognised.
    if (!pending.outcome.fetched || pending.answered)
        m_pending.erase(it);
    return outcome;
}

// Submits a record that expects a completion and returns its notice number, or 0 without a link.
// The lock may be released during the send.
uint32_t SimVhci::sendRequestLocked(std::unique_lock<std::mutex> &lock, int device, QByteArray record)
{
    if (!m_linkData.isValid())
        return 0;
    uint32_t expected = 0;
    // A record whose reply size cannot be worked out is expected to come back as a bare error
    // completion without data.
    if (VaraSetUrb::recordSize(record, expected) != ResultSuccess)
        expected = VaraSetUrb::RecordSizeBase;
    // Taken before the call: the order in which arguments are evaluated is not fixed, and after
    // the move the record would be empty.
    const uint32_t size = uint32_t(record.size());
    return submitLocked(device, std::move(record), expected, size, true, &lock);
}

SimVhciOutcome SimVhci::requestLocked(std::unique_lock<std::mutex> &lock, int device, QByteArray record,
                                      int timeoutMs)
{
    const uint32_t notice = sendRequestLocked(lock, device, std::move(record));
    if (notice == 0)
        return SimVhciOutcome{false, false, false, QStringLiteral("no driver link"), {}};
    return waitLocked(lock, notice, timeoutMs);
}

// Fills in the device's key and draws the next URB id, so each call must belong to one request.
VaraGetUrbHead SimVhci::urbHeadLocked(const SimVhciDevice &device, uint32_t isoPackets)
{
    VaraGetUrbHead head;
    head.busno = device.plugin.busno;
    head.addr = device.plugin.addr;
    head.instance = device.plugin.instance;
    head.urbId = m_nextUrbId++;
    head.kind = VaraKindUrb;
    head.requestFlags = isoPackets;
    head.tlsFlag = device.plugin.tlsFlag;
    return head;
}

// Puts the device's own bus and address into the URB, so callers fill in the transfer alone.
VaraUrbRecord SimVhci::addressedTo(const SimVhciDevice &device, const VaraUrbRecord &urb)
{
    VaraUrbRecord addressed = urb;
    addressed.addr = device.plugin.addr;
    addressed.busno = device.plugin.busno;
    return addressed;
}

QByteArray SimVhci::urbRecordLocked(const SimVhciDevice &device, const VaraUrbRecord &urb, uint32_t isoPackets)
{
    return VaraGetUrb::encode(urbHeadLocked(device, isoPackets), VaraUrbCodec::encode(addressedTo(device, urb)));
}

QByteArray SimVhci::driverRecordLocked(const SimVhciDevice &device, uint8_t kind, const QByteArray &payload)
{
    VaraGetUrbHead head;
    head.busno = device.plugin.busno;
    head.addr = device.plugin.addr;
    head.instance = device.plugin.instance;
    head.kind = kind;
    head.tlsFlag = device.plugin.tlsFlag;
    // Driver payloads start with the device key as the device server reads it.
    QByteArray keyed;
    keyed.append(char(device.plugin.addr));
    keyed.append(char(device.plugin.busno));
    keyed += payload;
    return VaraGetUrb::encode(head, keyed);
}

// Runs on a worker of its own for each plugged device: claim, device descriptor, head of the
// configuration, whole configuration, set configuration, then the activated state. Each step
// releases the lock while it waits, and the device may leave meanwhile. So alive() is asked before
// each step and the device is looked up by number again.
void SimVhci::enumerate(int number)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto step = [&](QByteArray record) { return requestLocked(lock, number, std::move(record), StepTimeoutMs); };
    const auto controlIn = [&](uint16_t wValue, uint16_t length) {
        const SimVhciDevice *device = findNumberLocked(number);
        VaraUrbRecord urb;
        urb.transferType = VaraUrbCodec::TransferControl;
        urb.maxLength = length;
        urb.length = uint32_t(VaraUrbCodec::SetupSize);
        // 0x80 is device to host, standard request, addressed to the device. Such a request sends
        // no data, so urb.length covers the setup part alone and maxLength the bytes wanted back.
        urb.bmRequestType = 0x80;
        urb.bRequest = RequestGetDescriptor;
        urb.wValue = wValue;
        urb.wLength = length;
        return step(urbRecordLocked(*device, urb, 0));
    };
    const auto alive = [&] {
        // False as soon as the device was unplugged, timed out or lost its link. Whoever did that
        // has recorded the reason, so the enumeration just ends.
        const SimVhciDevice *device = findNumberLocked(number);
        return device && device->state == VaraStateActivating;
    };
    if (!alive())
        return;

    QByteArray owner = findNumberLocked(number)->plugin.ownerName;
    // The name is sent with its terminating zero.
    owner.append('\0');
    SimVhciOutcome outcome = step(driverRecordLocked(*findNumberLocked(number), VaraKindClaimDevice, owner));
    if (!succeeded(outcome))
        return failEnumerationLocked(number, QStringLiteral("claim: ") + failureText(outcome));

    if (!alive())
        return;
    // wValue has the descriptor type in its high byte and the index in the low one: 1 << 8 =
    // 0x0100 is the device descriptor.
    outcome = controlIn(uint16_t(DescriptorDevice << 8), uint16_t(DeviceDescriptorSize));
    const QByteArray deviceDescriptor = payloadOf(outcome.reply);
    if (!succeeded(outcome))
        return failEnumerationLocked(number, QStringLiteral("device descriptor: ") + failureText(outcome));
    if (size_t(deviceDescriptor.size()) < DeviceDescriptorSize || uint8_t(deviceDescriptor.at(1)) != DescriptorDevice)
        return failEnumerationLocked(number, QStringLiteral("device descriptor of %1 bytes: %2")
                                                 .arg(deviceDescriptor.size())
                                                 .arg(QString::fromLatin1(deviceDescriptor.toHex(' '))));

    if (!alive())
        return;
    // 2 << 8 = 0x0200 asks for the first configuration. Its full length is not known yet, so just
    // the 9 bytes of the head are requested.
    outcome = controlIn(uint16_t(DescriptorConfiguration << 8), uint16_t(ConfigurationHeadSize));
    const QByteArray head = payloadOf(outcome.reply);
    if (!succeeded(outcome))
        return failEnumerationLocked(number, QStringLiteral("configuration descriptor: ") + failureText(outcome));
    // Bytes 2 and 3 hold the total length, little-endian: 20 00 is 32 bytes, asked for in the next
    // step. A total below the head's own 9 bytes makes no sense and ends the enumeration.
    if (size_t(head.size()) < ConfigurationHeadSize || uint8_t(head.at(1)) != DescriptorConfiguration
        || getU16Le(head.constData(), 2) < ConfigurationHeadSize)
        return failEnumerationLocked(number, QStringLiteral("configuration head: %1")
                                                 .arg(QString::fromLatin1(head.toHex(' '))));
    const uint16_t total = getU16Le(head.constData(), 2);

    if (!alive())
        return;
    outcome = controlIn(uint16_t(DescriptorConfiguration << 8), total);
    const QByteArray configuration = payloadOf(outcome.reply);
    if (!succeeded(outcome))
        return failEnumerationLocked(number, QStringLiteral("configuration: ") + failureText(outcome));
    if (size_t(configuration.size()) < ConfigurationHeadSize)
        return failEnumerationLocked(number, QStringLiteral("configuration of %1 bytes").arg(configuration.size()));

    if (!alive())
        return;
    SimVhciDevice *device = findNumberLocked(number);
    device->deviceDescriptor = deviceDescriptor;
    device->configurationDescriptor = configuration;
    // Leaves 0 for a missing endpoint, which echo() later reads as "no bulk pair".
    findBulkPair(configuration, device->bulkOut, device->bulkIn);
    // An exported device is configured by the importing kernel's own SET_CONFIGURATION.
    if (!m_exportMode) {
        // bConfigurationValue, byte 5 of the configuration descriptor.
        outcome = step(driverRecordLocked(*device, VaraKindSetConfiguration, configuration.mid(5, 1)));
        if (!succeeded(outcome))
            return failEnumerationLocked(number, QStringLiteral("SetConfiguration: ") + failureText(outcome));
    }

    if (!alive())
        return;
    // Looked up again, since the SetConfiguration step released the lock and the earlier pointer
    // may be stale.
    device = findNumberLocked(number);
    // Set in the same lock hold as the state, so no thread sees an activated device without it.
    // forceState() relies on this flag.
    device->enumerated = true;
    setStateLocked(*device, VaraStateActivated);
    qCInfo(lcVhci, "device %d activated", number);
}

void SimVhci::failEnumerationLocked(int number, const QString &why)
{
    qCWarning(lcVhci, "device %d: enumeration failed: %s", number, qUtf8Printable(why));
    // If the device left while the step was waiting, removeDeviceLocked() returns early and the
    // earlier reason stays.
    if (SimVhciDevice *device = findNumberLocked(number))
        removeDeviceLocked(*device, QStringLiteral("enumeration failed: ") + why);
}

bool SimVhci::isLinked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkData.isValid();
}

// Waits for a link to come or, with linked false, to go. Returns whether that was so before the
// time ran out; a condition already met returns at once.
bool SimVhci::waitForLink(bool linked, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_linkData.isValid() == linked; });
}

QList<SimVhciDevice> SimVhci::devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Gives copies, so the caller can read them without the lock; later changes do not show in
    // them.
    QList<SimVhciDevice> list;
    for (const auto &entry : m_devices)
        list.append(entry.second);
    return list;
}

std::optional<SimVhciDevice> SimVhci::device(int number) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const SimVhciDevice *device = findNumberLocked(number);
    return device ? std::optional<SimVhciDevice>(*device) : std::nullopt;
}

int SimVhci::waitForDevice(uint8_t busno, uint8_t addr, uint32_t instance, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int number = 0;
    (void)m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Newest first, with departed devices included, so a device that came and went during the
        // wait is still found. Without a match the result stays 0.
        for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it) {
            const SimVhciDevice &device = it->second;
            if (device.plugin.busno == busno && device.plugin.addr == addr && device.plugin.instance == instance) {
                number = device.number;
                return true;
            }
        }
        return false;
    });
    return number;
}

// Looks at the present state alone. removeDeviceLocked() passes from deactivated to released
// within one lock hold, so a wait for the deactivated state misses it; stateHistory has both.
bool SimVhci::waitForState(int number, VaraDeviceState state, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const SimVhciDevice *device = findNumberLocked(number);
        return device && device->state == state;
    });
}

SimVhciCounters SimVhci::counters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

QList<int64_t> SimVhci::keepAliveTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keepAliveTimes;
}

uint32_t SimVhci::heartbeatSeconds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heartbeatSeconds;
}

bool SimVhci::forceState(int number, VaraDeviceState state, QString *problem)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SimVhciDevice *device = findNumberLocked(number);
    QString why;
    // The first reason that applies is reported. The wanted state is checked before the device,
    // and the device must have finished its enumeration and not be leaving.
    if (state < VaraStateActivated || state > VaraStateStopped3)
        why = QStringLiteral("only states 1, 2 and 3 can be forced");
    else if (!device)
        why = QStringLiteral("no device %1").arg(number);
    else if (!device->enumerated || device->state < VaraStateActivated || device->state > VaraStateStopped3)
        why = QStringLiteral("device %1 is %2").arg(number).arg(stateText(device->state));
    if (!why.isEmpty()) {
        if (problem)
            *problem = why;
        return false;
    }
    // Forcing the present state succeeds without another notice to the link.
    if (device->state != state)
        setStateLocked(*device, state);
    return true;
}

// Sends one transfer and waits for it. No device or no link ends it at once with the reason,
// without using up the time.
SimVhciOutcome SimVhci::transfer(int number, const VaraUrbRecord &urb, uint32_t isoPackets, int timeoutMs)
{
    QString problem;
    const uint32_t notice = submitTransfer(number, urb, isoPackets, &problem);
    if (notice == 0)
        return SimVhciOutcome{false, false, false, problem, {}};
    return awaitTransfer(notice, timeoutMs);
}

// Collects a notice that submitTransfer() gave. Each nonzero notice needs this call, since a
// finished entry stays in m_pending until it is collected.
SimVhciOutcome SimVhci::awaitTransfer(uint32_t notice, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return waitLocked(lock, notice, timeoutMs);
}

// Sends a transfer without waiting, so several can be under way at once. Returns the notice for
// awaitTransfer(), or 0 with the reason in problem.
uint32_t SimVhci::submitTransfer(int number, const VaraUrbRecord &urb, uint32_t isoPackets, QString *problem)
{
    // The device in use, or 0 with the reason.
    const auto inUse = [&]() -> const SimVhciDevice * {
        const SimVhciDevice *device = findNumberLocked(number);
        if (device && device->state < VaraStateDeactivated)
            return device;
        if (problem)
            *problem = QStringLiteral("no device %1 in use").arg(number);
        return nullptr;
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    // Valid until the lock is released below. What the record needs from the device is therefore
    // copied into addressed and head first, and the URB id is drawn under the lock.
    const SimVhciDevice *device = inUse();
    if (!device)
        return 0;
    const VaraUrbRecord addressed = addressedTo(*device, urb);
    const VaraGetUrbHead head = urbHeadLocked(*device, isoPackets);
    // Large records are built without the lock that every caller and the
    // completions need.
    lock.unlock();
    QByteArray record = VaraGetUrb::encode(head, VaraUrbCodec::encode(addressed));
    lock.lock();
    // The device may have left while the record was built.
    if (!inUse())
        return 0;
    const uint32_t notice = sendRequestLocked(lock, number, std::move(record));
    if (notice == 0 && problem)
        *problem = QStringLiteral("no driver link");
    return notice;
}

// Sends a payload as it is, also for a key that no device has: the request then belongs to device
// 0 and carries the TLS flag 0.
SimVhciOutcome SimVhci::raiseRequest(uint8_t kind, const QByteArray &payload, uint32_t instance, uint8_t busno,
                                     uint8_t addr, uint32_t urbId, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const SimVhciDevice *device = findActiveLocked(busno, addr, instance);
    VaraGetUrbHead head;
    head.busno = busno;
    head.addr = addr;
    head.instance = instance;
    head.urbId = urbId;
    head.kind = kind;
    head.tlsFlag = device ? device->plugin.tlsFlag : 0;
    // The payload gets no device key in front, unlike one from driverRecordLocked(); the caller
    // supplies it where the kind needs one.
    return requestLocked(lock, device ? device->number : 0, VaraGetUrb::encode(head, payload), timeoutMs);
}

// Writes a pattern to the bulk OUT endpoint, reads as many bytes from the bulk IN endpoint and
// compares. The transfers run one after the other, so the rate shows round trips and not the
// throughput of parallel requests.
SimVhciEchoResult SimVhci::echo(int number, uint32_t count, uint32_t size, int timeoutMs)
{
    SimVhciEchoResult result;
    uint8_t out = 0;
    uint8_t in = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const SimVhciDevice *device = findNumberLocked(number);
        if (!device || device->state != VaraStateActivated)
            result.problem = QStringLiteral("device %1 is not activated").arg(number);
        else if (device->bulkOut == 0 || device->bulkIn == 0)
            result.problem = QStringLiteral("device %1 has no bulk endpoint pair").arg(number);
        else if (size == 0 || size > MaxEchoSize)
            result.problem = QStringLiteral("transfer size must be 1 to %1 bytes").arg(MaxEchoSize);
        if (!result.problem.isEmpty())
            return result;
        // Copied under the lock, as the transfers below run without it. A device that leaves later
        // makes a transfer fail with its reason.
        out = device->bulkOut;
        in = device->bulkIn;
    }
    const Clock::time_point started = Clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        const QByteArray data = echoPattern(i, size);
        VaraUrbRecord urb;
        urb.endpoint = out;
        urb.transferType = VaraUrbCodec::TransferBulk;
        // The length counts the setup part and the data, so an OUT transfer of 512 bytes has
        // SetupSize + 512.
        urb.length = uint32_t(VaraUrbCodec::SetupSize) + size;
        urb.data = data;
        SimVhciOutcome outcome = transfer(number, urb, 0, timeoutMs);
        // Without a good completion the run ends, for the device or link may be gone. A nonzero
        // status is just counted as a failure, and the run goes on.
        if (!outcome.completed) {
            result.problem = QStringLiteral("transfer %1 OUT: %2").arg(i + 1).arg(outcome.problem);
            break;
        }
        result.bytesOut += size;
        // A failed OUT left nothing to read back, so the IN half is skipped. The round still
        // counts as one transfer.
        if (VaraSetUrb::status(outcome.reply) != 0) {
            ++result.failures;
            ++result.transfers;
            continue;
        }
        urb = VaraUrbRecord();
        urb.endpoint = in;
        urb.transferType = VaraUrbCodec::TransferBulk;
        urb.maxLength = size;
        urb.length = uint32_t(VaraUrbCodec::SetupSize);
        outcome = transfer(number, urb, 0, timeoutMs);
        if (!outcome.completed) {
            result.problem = QStringLiteral("transfer %1 IN: %2").arg(i + 1).arg(outcome.problem);
            break;
        }
        ++result.transfers;
        if (VaraSetUrb::status(outcome.reply) != 0) {
            ++result.failures;
            continue;
        }
        const QByteArray back = payloadOf(outcome.reply);
        result.bytesIn += uint64_t(back.size());
        // Compares length and content, so a short read is a mismatch too.
        if (back != data)
            ++result.mismatches;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

// Sends one deliberately malformed request and gives back how the link dealt with it.
// SimVhci::command() decides which outcome counts as right for each kind.
SimVhciOutcome SimVhci::inject(SimVhciInjection kind, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_linkData.isValid())
        return SimVhciOutcome{false, false, false, QStringLiteral("no driver link"), {}};
    // Named after a device in use when there is one, so that the service can
    // find a session for it.
    SimVhciDevice target;
    // Takes the living device with the lowest number. Without one, target keeps its default values
    // and the request is sent all the same.
    for (const auto &entry : m_devices) {
        if (entry.second.state < VaraStateDeactivated) {
            target = entry.second;
            break;
        }
    }
    VaraUrbRecord urb;
    urb.endpoint = VaraUrbCodec::EndpointIn | 1;
    urb.transferType = VaraUrbCodec::TransferBulk;
    urb.maxLength = 64;
    urb.length = uint32_t(VaraUrbCodec::SetupSize);
    QByteArray record;
    uint32_t announced = 0;
    switch (kind) {
    case SimVhciInjection::SizeZero: {
        // There is nothing to fetch, so running into the time-out is the good case here. That is
        // why the wait is cut to half a second.
        const uint32_t notice = submitLocked(target.number, {}, 0, 0);
        return waitLocked(lock, notice, std::min(timeoutMs, InjectionQuietMs));
    }
    case SimVhciInjection::RefusedFetch: {
        record = urbRecordLocked(target, urb, 0);
        const uint32_t notice = submitLocked(target.number, record, 0, uint32_t(record.size()));
        // Set before the lock is released by the wait, so the link's fetch finds it in place.
        m_pending[notice].refuse = true;
        return waitLocked(lock, notice, timeoutMs);
    }
    case SimVhciInjection::ShortRecord:
        // Five bytes short of the fixed head, so the record ends inside it.
        record = urbRecordLocked(target, urb, 0).left(qsizetype(VaraGetUrb::HeadSize) - 5);
        break;
    case SimVhciInjection::PayloadOverrun:
        record = driverRecordLocked(target, VaraKindClaimDevice, {});
        // The length field says 4096, while the payload holds the two bytes of the device key.
        putU32Le(record.data(), VaraGetUrb::OffPayloadLength, 4096);
        break;
    case SimVhciInjection::MaxLengthOverCap:
        // Asks for 4294967040 bytes, nearly 4 GiB, in a record that is otherwise well formed.
        urb.maxLength = 0xFFFFFF00u;
        record = urbRecordLocked(target, urb, 0);
        break;
    }
    announced = uint32_t(record.size());
    // The link completes each of these at once with an error and no data.
    const uint32_t notice = submitLocked(target.number, record, VaraSetUrb::RecordSizeBase, announced);
    return waitLocked(lock, notice, timeoutMs);
}

std::optional<SimVhciInjection> SimVhci::injectionFromName(const QString &name)
{
    // Searches by injectionName(), so the words are spelled in one place. A new kind must be added
    // to this list as well, or the command will not find it.
    for (SimVhciInjection kind : {SimVhciInjection::SizeZero, SimVhciInjection::RefusedFetch,
                                  SimVhciInjection::ShortRecord, SimVhciInjection::PayloadOverrun,
                                  SimVhciInjection::MaxLengthOverCap}) {
        if (injectionName(kind) == name)
            return kind;
    }
    return std::nullopt;
}

QString SimVhci::injectionName(SimVhciInjection kind)
{
    switch (kind) {
    case SimVhciInjection::SizeZero:
        return QStringLiteral("size-zero");
    case SimVhciInjection::RefusedFetch:
        return QStringLiteral("refused-fetch");
    case SimVhciInjection::ShortRecord:
        return QStringLiteral("short-record");
    case SimVhciInjection::PayloadOverrun:
        return QStringLiteral("payload-overrun");
    case SimVhciInjection::MaxLengthOverCap:
        return QStringLiteral("max-length-over-cap");
    }
    return QString();
}

QString SimVhci::listText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList lines;
    // The keep-alive age is measured from the last keep-alive or, before the first one, from the
    // moment the link was made.
    if (m_linkData.isValid()) {
        const double since = std::chrono::duration<double>(Clock::now() - m_lastKeepAlive).count();
        lines << QStringLiteral("link: connected, last keep-alive %1 s ago, heartbeat %2 s")
                     .arg(since, 0, 'f', 1)
                     .arg(m_heartbeatSeconds);
    } else {
        lines << QStringLiteral("link: none");
    }
    const SimVhciCounters &c = m_counters;
    lines << QStringLiteral("requests: %1 notices, %2 fetched, %3 refused; completions: %4 good, %5 bad, %6 stray; "
                            "keep-alives: %7")
                 .arg(c.notices)
                 .arg(c.fetches)
                 .arg(c.refusedFetches)
                 .arg(c.completions)
                 .arg(c.badCompletions)
                 .arg(c.strays)
                 .arg(c.keepAlives);
    if (m_devices.empty())
        lines << QStringLiteral("no devices");
    for (const auto &entry : m_devices) {
        const SimVhciDevice &device = entry.second;
        lines << QStringLiteral("device %1: bus %2 addr %3 session %4 state %5 (%6)")
                     .arg(device.number)
                     .arg(unsigned(device.plugin.busno))
                     .arg(unsigned(device.plugin.addr))
                     .arg(device.plugin.instance)
                     .arg(device.state)
                     .arg(stateText(device.state));
        lines << QStringLiteral("  owner \"%1\", bcdUSB %2, speed %3, TLS %4, port key %5")
                     .arg(QString::fromUtf8(device.plugin.ownerName))
                     .arg(QStringLiteral("0x%1").arg(device.plugin.bcdUSB, 4, 16, QLatin1Char('0')))
                     .arg(unsigned(device.plugin.speed))
                     .arg(unsigned(device.plugin.tlsFlag))
                     .arg(device.plugin.portKey.count('\0') == device.plugin.portKey.size() ? QStringLiteral("none")
                                                                                             : QStringLiteral("set"));
        if (!device.deviceDescriptor.isEmpty())
            lines << QStringLiteral("  device descriptor: %1")
                         .arg(QString::fromLatin1(device.deviceDescriptor.toHex(' ')));
        if (!device.configurationDescriptor.isEmpty())
            lines << QStringLiteral("  configuration descriptor: %1")
                         .arg(QString::fromLatin1(device.configurationDescriptor.toHex(' ')));
        if (device.bulkOut != 0 && device.bulkIn != 0)
            lines << QStringLiteral("  bulk endpoints: out 0x%1, in 0x%2")
                         .arg(unsigned(device.bulkOut), 2, 16, QLatin1Char('0'))
                         .arg(unsigned(device.bulkIn), 2, 16, QLatin1Char('0'));
        if (m_exportMode)
            lines << QStringLiteral("  usbip busid 1-%1, %2")
                         .arg(device.number)
                         .arg(device.imported ? QStringLiteral("imported") : QStringLiteral("not imported"));
        if (!device.problem.isEmpty())
            lines << QStringLiteral("  %1").arg(device.problem);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Runs one command line for serveCommand(). The result becomes the client's exit status: 0 for a
// good run, 1 for a run with a bad result, 2 for a line that was not understood.
int SimVhci::command(const QString &line, QString &output)
{
    // simplified() trims the ends and joins runs of blanks, so "  echo  1 10 64 " gives four
    // words.
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Reads the word at index as an unsigned number. A missing word, text or a negative number
    // gives false with value 0.
    const auto number = [&](int index, uint32_t &value) {
        bool ok = false;
        value = index < words.size() ? words.at(index).toUInt(&ok) : 0;
        return ok;
    };
    const QString verb = words.value(0);
    if (verb == QLatin1String("list") && words.size() == 1) {
        output = listText();
        return 0;
    }
    if (verb == QLatin1String("echo") && words.size() == 4) {
        uint32_t device = 0;
        uint32_t count = 0;
        uint32_t size = 0;
        // The size is left to echo(), which refuses 0 and too large sizes with a reason of its
        // own.
        if (!number(1, device) || !number(2, count) || !number(3, size) || count == 0 || count > MaxEchoCount) {
            output = QStringLiteral("echo needs a device, a count of 1 to %1 and a size\n").arg(MaxEchoCount);
            return 2;
        }
        const SimVhciEchoResult result = echo(int(device), count, size, CommandTransferTimeoutMs);
        // A run that was refused before it began has no time to divide by; its rate is shown as 0.
        const double rate = result.seconds > 0 ? result.transfers / result.seconds : 0;
        output = QStringLiteral("echo device %1: %2 transfers of %3 bytes, %4 bytes out, %5 bytes in, "
                                "%6 transfers/s, %7 mismatches, %8 failed\n")
                     .arg(device)
                     .arg(result.transfers)
                     .arg(size)
                     .arg(result.bytesOut)
                     .arg(result.bytesIn)
                     .arg(rate, 0, 'f', 1)
                     .arg(result.mismatches)
                     .arg(result.failures);
        if (!result.problem.isEmpty())
            output += result.problem + QLatin1Char('\n');
        // A run that broke off, returned different bytes or had a failed transfer gives 1, even if
        // the rest went well.
        return result.problem.isEmpty() && result.mismatches == 0 && result.failures == 0 ? 0 : 1;
    }
    if (verb == QLatin1String("inject") && words.size() == 2) {
        const std::optional<SimVhciInjection> kind = injectionFromName(words.at(1));
        if (!kind) {
            output = QStringLiteral("inject one of size-zero, refused-fetch, short-record, payload-overrun, "
                                    "max-length-over-cap\n");
            return 2;
        }
        const SimVhciOutcome outcome = inject(*kind, CommandTransferTimeoutMs);
        bool expected;
        QString what;
        // Right means something else for each kind: an empty announcement should be left alone, a
        // refused fetch should be tried and then not completed, and the others should come back
        // completed with an error status.
        switch (*kind) {
        case SimVhciInjection::SizeZero:
            expected = !outcome.fetchAttempted;
            what = expected ? QStringLiteral("not fetched") : QStringLiteral("fetched");
            break;
        case SimVhciInjection::RefusedFetch:
            expected = outcome.fetchAttempted && !outcome.completed;
            what = outcome.fetchAttempted ? QStringLiteral("fetch refused, no completion")
                                          : QStringLiteral("not fetched: ") + outcome.problem;
            break;
        default:
            expected = outcome.completed && VaraSetUrb::status(outcome.reply) != 0;
            what = outcome.completed ? QStringLiteral("completed with status %1 error %2, %3 bytes")
                                           .arg(VaraSetUrb::status(outcome.reply))
                                           .arg(VaraSetUrb::error(outcome.reply))
                                           .arg(outcome.reply.size())
                                     : QStringLiteral("no good completion: ") + outcome.problem;
            break;
        }
        output = QStringLiteral("inject %1: %2\n").arg(words.at(1), what);
        return expected ? 0 : 1;
    }
    if (verb == QLatin1String("force") && words.size() == 3) {
        uint32_t device = 0;
        uint32_t state = 0;
        QString problem;
        if (!number(1, device) || !number(2, state)) {
            output = QStringLiteral("force needs a device and a state\n");
            return 2;
        }
        // The number is cast unchecked, because forceState() turns down whatever lies outside the
        // states 1 to 3.
        if (!forceState(int(device), VaraDeviceState(state), &problem)) {
            output = problem + QLatin1Char('\n');
            return 1;
        }
        output = QStringLiteral("device %1: state %2\n").arg(device).arg(state);
        return 0;
    }
    output = QStringLiteral("commands: list | echo DEVICE COUNT SIZE | inject KIND | force DEVICE STATE\n");
    return 2;
}

// Each enumeration reads the mode near its end, so a change affects devices that have not got that
// far. listText() follows it at once.
void SimVhci::setExportMode(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exportMode = on;
}

bool SimVhci::exportMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exportMode;
}

// Replaces the hook under the lock, so a call in progress finishes before the change. See
// notifyStateLocked() for what a hook may do.
void SimVhci::setStateHook(std::function<void(int number, VaraDeviceState state)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stateHook = std::move(hook);
}

void SimVhci::setImported(int number, bool imported)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (SimVhciDevice *device = findNumberLocked(number))
        device->imported = imported;
}

void SimVhci::notifyStateLocked(int number, VaraDeviceState state)
{
    // Runs with m_mutex held, on whichever thread changed the state. A hook must be quick and must
    // not call methods of this class that take the lock, or it would wait for itself.
    if (m_stateHook)
        m_stateHook(number, state);
}

// Sends a request and waits for it under a ticket, the caller's own name for it. While it waits,
// the ticket leads exportUnlink() to the URB id and abandonExport() to the notice.
SimVhciOutcome SimVhci::exportRequestLocked(std::unique_lock<std::mutex> &lock, int number, QByteArray record,
                                            uint64_t ticket)
{
    // Only the device's departure, the link's loss, stop() or an abandon end
    // the wait: an interrupt IN URB may wait for as long as nothing happens.
    constexpr int ExportWaitMs = 24 * 3600 * 1000;
    if (!m_linkData.isValid())
        return SimVhciOutcome{false, false, false, QStringLiteral("no driver link"), {}};
    uint32_t expected = 0;
    if (VaraSetUrb::recordSize(record, expected) != ResultSuccess)
        expected = VaraSetUrb::RecordSizeBase;
    // abandonExport() came before the request did. The ticket is used up here and nothing is sent.
    if (m_abandonedTickets.erase(ticket) != 0)
        return SimVhciOutcome{false, false, false, QStringLiteral("abandoned"), {}};
    // Read before the record is moved away below, as is its size.
    const uint32_t urbId = VaraGetUrb::urbId(record);
    const uint32_t size = uint32_t(record.size());
    // As requestLocked: the record may go in place of its notice.
    const uint32_t notice = submitLocked(number, std::move(record), expected, size, true);
    // The mutex is still held from the submit, so an unlink or abandon cannot look for the ticket
    // before it is entered.
    m_exportTickets[ticket] = {notice, urbId};
    // 24 * 3600 * 1000 is 86,400,000 ms, which fits an int. The lock is released while waiting, so
    // other tickets can run side by side.
    SimVhciOutcome outcome = waitLocked(lock, notice, ExportWaitMs);
    m_exportTickets.erase(ticket);
    return outcome;
}

// Blocks for as long as the transfer takes, so callers with several transfers under way need a
// thread for each.
SimVhciOutcome SimVhci::exportUrb(int number, const VaraUrbRecord &urb, uint32_t isoPackets, uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const SimVhciDevice *device = findNumberLocked(number);
    if (!device || device->state >= VaraStateDeactivated)
        return SimVhciOutcome{false, false, false, QStringLiteral("no device %1 in use").arg(number), {}};
    return exportRequestLocked(lock, number, urbRecordLocked(*device, urb, isoPackets), ticket);
}

SimVhciOutcome SimVhci::exportDriverRequest(int number, uint8_t kind, const QByteArray &payload, uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const SimVhciDevice *device = findNumberLocked(number);
    if (!device || device->state >= VaraStateDeactivated)
        return SimVhciOutcome{false, false, false, QStringLiteral("no device %1 in use").arg(number), {}};
    QByteArray record = driverRecordLocked(*device, kind, payload);
    // driverRecordLocked() draws no URB id. One is written in here, so that exportUnlink() can
    // name this request as well.
    putU32Le(record.data(), VaraGetUrb::OffUrbId, m_nextUrbId++);
    return exportRequestLocked(lock, number, std::move(record), ticket);
}

// Asks the link to cancel the request behind a ticket. The outcome is that of the unlink request;
// the cancelled one ends by itself in the thread that waits for it.
SimVhciOutcome SimVhci::exportUnlink(int number, uint64_t ticket, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const SimVhciDevice *device = findNumberLocked(number);
    // A ticket is found while its request is waiting. After that there is nothing to cancel, and
    // the caller is told so.
    const auto it = m_exportTickets.find(ticket);
    if (!device || device->state >= VaraStateDeactivated || it == m_exportTickets.end())
        return SimVhciOutcome{false, false, false, QStringLiteral("nothing in flight to unlink"), {}};
    VaraGetUrbHead head;
    head.busno = device->plugin.busno;
    head.addr = device->plugin.addr;
    head.instance = device->plugin.instance;
    head.urbId = m_nextUrbId++;
    head.kind = VaraKindUnlinkUrb;
    head.tlsFlag = device->plugin.tlsFlag;
    QByteArray target(4, '\0');
    // The payload is the cancelled request's URB id. It is copied now, because requestLocked()
    // releases the lock and the ticket's entry may be gone afterwards.
    putU32Le(target.data(), 0, it->second.second);
    return requestLocked(lock, number, VaraGetUrb::encode(head, target), timeoutMs);
}

// Ends a wait in exportRequestLocked() without telling the link. If the ticket is not in use yet,
// it is remembered and turns the request away when it arrives.
void SimVhci::abandonExport(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_exportTickets.find(ticket);
    if (it == m_exportTickets.end()) {
        // Its worker is on the way in; a ticket whose request has ended
        // stays here unused, so the oldest go first.
        m_abandonedTickets.insert(ticket);
        // The set is ordered, so its first element is the smallest ticket; that is the oldest as
        // long as callers count upwards.
        if (m_abandonedTickets.size() > 4096)
            m_abandonedTickets.erase(m_abandonedTickets.begin());
        return;
    }
    const auto pending = m_pending.find(it->second.first);
    // A finished request is left for its waiter to collect. Otherwise the entry goes, and the
    // waiter finds it missing at the end of its slice of 20 ms; a completion that still comes then
    // counts as a stray.
    if (pending != m_pending.end() && !pending->second.done) {
        m_pending.erase(pending);
        m_changed.notify_all();
    }
}
