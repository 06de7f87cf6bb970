/*
 * Runs the link to the kernel driver. open() opens the node and starts one reader thread, which
 * sends keep-alives, fetches announced requests and hands them to the callbacks from init();
 * init() therefore goes before open(). Other threads send commands through request() and
 * completions through writeUrb(). Their system calls pass a gate, enter() and leave(), so that a
 * node in use is closed only once m_users is 0. When the node fails, the reader closes it and
 * opens it again after growing waits. close() stops the reader through a pipe before it frees the
 * handles.
 */
#include "varadriver.h"

#include <core/driver/reopenbackoff.h>
#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadeviceidcodec.h>
#include <core/records/varadevicestatecodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaioctl.h>
#include <core/records/varaioctlparamscodec.h>
#include <core/records/varaplugininfocodec.h>
#include <core/records/varaseturb.h>
#include <core/util/busypoll.h>
#include <core/util/bytes.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t addressOf(const void *pointer)
{
    return uint64_t(reinterpret_cast<uintptr_t>(pointer));
}

// A completion write that failed with one of these found the node itself
// gone; other errors are the driver's answer to that one completion.
bool nodeGoneError(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENODEV || error == ENXIO || error == ESHUTDOWN;
}

} // namespace

VARADriver::~VARADriver()
{
    // close() fails only when the stop bytes cannot be written; the reader would then outlive the
    // object, so forceClose() ends it another way.
    RYX_CHECK(close(), lcDriver, forceClose(), "stop pipe not writable; closing its write end instead");
}

void VARADriver::forceClose()
{
    // Closing the write end wakes the reader just as the stop bytes would.
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_closing = true;
    }
    // Set before the write end closes: while requests stream, the reader looks at this flag first
    // and polls the pipe only when it is set.
    m_stopping.store(true, std::memory_order_release);
    m_stopWrite.reset();
    if (m_readerRunning) {
        (void)m_reader.join();
        m_readerRunning = false;
    }
    closeHandles();
}

void VARADriver::init(UrbCallback urbCallback, StateCallback stateCallback)
{
    m_urbCallback = urbCallback;
    m_stateCallback = stateCallback;
}

bool VARADriver::open()
{
    RYX_CHECK(!isOpen() && !m_readerRunning, lcDriver, return false, "driver link opened twice");
    std::unique_ptr<VaraNodeTransport> transport = VaraNodeTransport::fromEnvironment();
    if (!transport->openNode()) {
        qCWarning(lcDriver, "cannot open the driver node /dev/%s: %s", VaraDeviceNodeName, std::strerror(errno));
        return false;
    }
    int stopPipe[2] = {-1, -1};
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        qCWarning(lcDriver, "cannot make the reader's stop pipe: %s", std::strerror(errno));
        transport->closeNode();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_transport = std::move(transport);
        m_stopRead.reset(stopPipe[0]);
        m_stopWrite.reset(stopPipe[1]);
        m_closing = false;
        m_nodeDown = false;
    }
    // Cleared before the thread starts; a flag left from an earlier close() would send the reader
    // to the pipe at every streamed request.
    m_stopping.store(false, std::memory_order_release);
    m_nodeFailed.store(false, std::memory_order_relaxed);

    uint8_t information = 0;
    uint32_t returned = 0;
    // Asked as the driver expects at start; its meaning is the driver's own.
    if (!request(VARA_IOCTL_GET_INFO, nullptr, 0, &information, 1, &returned))
        qCDebug(lcDriver, "the driver gave no information byte: %s", std::strerror(errno));

    if (!m_reader.start(&VARADriver::readerThread, this)) {
        qCWarning(lcDriver, "cannot start the driver reader thread");
        closeHandles();
        return false;
    }
    m_readerRunning = true;
    return true;
}

bool VARADriver::close()
{
    if (!m_readerRunning && !isOpen())
        return true;
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        // Shuts the gate first: requests and completions are refused from now on, and a reader in
        // reopenNode() gives up a node it has just opened instead of adopting it.
        m_closing = true;
    }
    if (m_readerRunning) {
        m_stopping.store(true, std::memory_order_release);
        // Nothing reads these bytes out of the pipe, so it stays readable and every later poll of
        // it, in serveNode(), stopRequested() or waitForStop(), sees the stop.
        const uint8_t stop[4] = {0, 0, 0, 0};
        ssize_t written;
        do {
            written = ::write(m_stopWrite.get(), stop, sizeof stop);
        } while (written < 0 && errno == EINTR);
        if (written != ssize_t(sizeof stop)) {
            qCWarning(lcDriver, "cannot stop the driver reader: %s", std::strerror(errno));
            std::lock_guard<std::mutex> lock(m_gateMutex);
            // The reader still runs, so the gate opens again and the link stays usable; false
            // tells the caller that nothing was closed.
            m_closing = false;
            return false;
        }
        (void)m_reader.join();
        m_readerRunning = false;
    }
    // Only after the join: the reader uses the transport and m_stopRead without the gate's lock.
    closeHandles();
    return true;
}

bool VARADriver::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    return m_transport != nullptr;
}

bool VARADriver::isNodeUp() const
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    return m_transport != nullptr && !m_nodeDown;
}

void VARADriver::closeHandles()
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    // Requests and writes that entered before the gate shut finish their
    // system call on the descriptor first.
    m_closing = true;
    m_gateIdle.wait(lock, [this] { return m_users == 0; });
    if (m_transport)
        m_transport->closeNode();
    m_transport.reset();
    m_stopRead.reset();
    m_stopWrite.reset();
    m_closing = false;
    m_nodeDown = false;
}

// Each true result needs exactly one leave(), or closeHandles() and dropNode() wait for ever. The
// system call itself runs without the mutex, so several threads can be in the driver at once.
bool VARADriver::enter()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    if (m_closing || m_nodeDown || !m_transport)
        return false;
    ++m_users;
    return true;
}

void VARADriver::leave()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    if (--m_users == 0)
        m_gateIdle.notify_all();
}

// Packs the addresses and lengths of the caller's buffers into one parameter block and passes that
// to the ioctl. The buffers are handed over by address, not copied, so they must stay alive for
// the call. When the ioctl fails, errno holds its error for the caller's log line.
bool VARADriver::request(uint32_t number, const void *input, uint32_t inputLength, void *output,
                         uint32_t outputLength, uint32_t *returned)
{
    if (returned)
        *returned = 0;
    if (!enter())
        return false;
    VARA_IOCTL_PARAMS params;
    params.inputAddress = addressOf(input);
    params.inputLength = input ? inputLength : 0;
    params.outputAddress = addressOf(output);
    params.outputLength = output ? outputLength : 0;
    params.returnedAddress = addressOf(returned);
    QByteArray block = VaraIoctlParamsCodec::encode(params);
    // Inside the gate the descriptor and the transport stay as they are.
    const int result = m_transport->ioctl(number, block.data());
    // Saved before leave(), whose mutex and wake-up calls may change errno.
    const int error = errno;
    leave();
    if (result != 0) {
        if (returned)
            *returned = 0;
        errno = error;
        return false;
    }
    return true;
}

// The address comes before the bus number in the parameters, here and in plugoutByServer(). Both
// are uint8_t, so the compiler does not notice a swap.
bool VARADriver::deviceRequest(uint32_t number, uint8_t addr, uint8_t busno, uint32_t instance, void *output,
                               uint32_t outputLength, uint32_t *returned)
{
    VARA_DEVICE_ID device;
    device.instance = instance;
    device.busno = busno;
    device.addr = addr;
    const QByteArray record = VaraDeviceIdCodec::encode(device);
    return request(number, record.constData(), uint32_t(record.size()), output, outputLength, returned);
}

ServiceResult VARADriver::plugin(const DEVICE_INFO &device, uint32_t instance)
{
    const QByteArray record = VaraPluginInfoCodec::encode(VaraPluginInfoCodec::fromDeviceInfo(device, instance));
    if (!request(VARA_IOCTL_PLUGIN, record.constData(), uint32_t(record.size()), nullptr, 0, nullptr)) {
        qCWarning(lcDriver, "the driver refused the plug-in of bus %u addr %u: %s", unsigned(device.busno),
                  unsigned(device.addr), std::strerror(errno));
        return ResultDriverError;
    }
    return ResultSuccess;
}

bool VARADriver::plugout(const USBMountedDevice &device)
{
    // One snapshot, so that address, bus and instance belong together even if another thread
    // changes the device meanwhile.
    const USBMountedDevice::Snapshot now = device.snapshot();
    return plugoutByServer(now.info.addr, now.info.busno, now.instance);
}

bool VARADriver::plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance)
{
    uint8_t echo[VaraDeviceIdCodec::Size] = {};
    uint32_t returned = 0;
    return deviceRequest(VARA_IOCTL_PLUGOUT, addr, busno, instance, echo, sizeof echo, &returned);
}

bool VARADriver::eject(const USBMountedDevice &device)
{
    const USBMountedDevice::Snapshot now = device.snapshot();
    if (deviceRequest(VARA_IOCTL_EJECT, now.info.addr, now.info.busno, now.instance, nullptr, 0, nullptr))
        return true;
    std::printf("Eject failed: 0x%x\n", unsigned(errno));
    std::fflush(stdout);
    return false;
}

bool VARADriver::plugoutAll(USBMountedDeviceList &devices)
{
    // Holds the list for the whole walk, so no other thread can erase a device under it. One
    // refusal does not end the walk, and the devices stay in the list: only the driver is told.
    const USBMountedDeviceList::Locked locked = devices.locked();
    bool all = true;
    for (const USBMountedDevice *device : locked->devices()) {
        const USBMountedDevice::Snapshot now = device->snapshot();
        if (!plugoutByServer(now.info.addr, now.info.busno, now.instance)) {
            qCWarning(lcDriver, "the driver refused the plug-out of bus %u addr %u", unsigned(now.info.busno),
                      unsigned(now.info.addr));
            all = false;
        }
    }
    return all;
}

VaraDeviceState VARADriver::getDeviceState(const DEVICE_INFO &device, uint32_t instance)
{
    char answer[VaraDeviceStateCodec::Size] = {};
    uint32_t returned = 0;
    // Three cases end as VaraStateUnknown: a failed request, an answer that does not decode and a
    // value above the known range.
    if (!deviceRequest(VARA_IOCTL_GET_STATE, device.addr, device.busno, instance, answer, sizeof answer, &returned))
        return VaraStateUnknown;
    VaraDeviceState state = VaraStateUnknown;
    if (VaraDeviceStateCodec::decode(QByteArrayView(answer, std::min<qsizetype>(returned, sizeof answer)), state)
        != ResultSuccess) {
        qCWarning(lcDriver, "the driver answered the state request with %u bytes", returned);
        return VaraStateUnknown;
    }
    if (state > VaraStateUnknown) {
        qCWarning(lcDriver, "the driver reported the unknown state %u", state);
        return VaraStateUnknown;
    }
    return state;
}

// Puts the 0 to 4 bytes the driver wrote into answer, and the first two as a little-endian number
// into value. With bytes 34 12 01 and a count of 3, answer holds three bytes and value is 0x1234;
// with only 34, value is 0x0034. After a failed request answer is empty and value is 0.
bool VARADriver::queryDevice(const DEVICE_INFO &device, uint32_t instance, uint16_t &value, QByteArray &answer)
{
    uint8_t bytes[4] = {};
    uint32_t returned = 0;
    value = 0;
    answer.clear();
    if (!deviceRequest(VARA_IOCTL_QUERY_DEVICE, device.addr, device.busno, instance, bytes, sizeof bytes, &returned))
        return false;
    // Only what the driver says it wrote counts.
    const size_t count = std::min<size_t>(returned, sizeof bytes);
    answer = QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(count));
    uint8_t low[2] = {};
    std::copy_n(bytes, std::min<size_t>(count, sizeof low), low);
    value = getU16Le(low, 0);
    return true;
}

bool VARADriver::keepAlive()
{
    return request(VARA_IOCTL_KEEPALIVE, nullptr, 0, nullptr, 0, nullptr);
}

bool VARADriver::setHeartbeatTimeout(uint32_t seconds)
{
    uint8_t input[4];
    putU32Le(input, 0, seconds);
    if (!request(VARA_IOCTL_SET_HEARTBEAT, input, sizeof input, nullptr, 0, nullptr))
        return false;
    // Remembered only once accepted, since reopenNode() sends this value to a node opened again.
    m_heartbeatSeconds.store(seconds, std::memory_order_relaxed);
    return true;
}

bool VARADriver::writeUrb(const QByteArray &reply)
{
    const uint32_t size = VaraSetUrb::size(reply);
    RYX_CHECK(size >= VaraSetUrb::HeadSize && uint64_t(size) <= uint64_t(reply.size()), lcDriver, return false,
              "completion of %lld bytes claims %u: not written", static_cast<long long>(reply.size()), size);
    if (!enter())
        return false;
    ssize_t written;
    do {
        written = ::write(m_transport->nodeFd(), reply.constData(), size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    leave();
    if (written == ssize_t(size)) {
        // Only a count for the reader's spin: a stray completion must not
        // take it below zero.
        uint32_t inFlight = m_inFlight.load(std::memory_order_relaxed);
        // A failed exchange reloads inFlight, so two writers at a count of 1 lower it once: one
        // sets 0, the other then sees 0 and stops.
        while (inFlight > 0 && !m_inFlight.compare_exchange_weak(inFlight, inFlight - 1, std::memory_order_relaxed)) {
        }
        return true;
    }
    // Only a mark: the reader closes and reopens the node itself, once a poll times out or a read
    // finds nothing.
    if (written < 0 && nodeGoneError(error))
        m_nodeFailed.store(true, std::memory_order_relaxed);
    std::printf("ERROR_WRITE ret:%d pSetURB->size:%d Id:%d errno:%d:%s\n", int(written), int(size),
                int(VaraSetUrb::urbId(reply)), error, std::strerror(error));
    std::fflush(stdout);
    return false;
}

// The buffer must already carry its size and the notice number, as handleNotice() writes them. The
// ioctl takes the buffer itself, not a parameter block, and fills it in place.
bool VARADriver::fetchRequest(QByteArray &buffer)
{
    if (!enter())
        return false;
    const int result = m_transport->ioctl(VARA_IOCTL_GET_URB, buffer.data());
    const int error = errno;
    leave();
    if (result != 0) {
        qCDebug(lcDriver, "fetching request %u failed: %s", VaraGetUrb::noticeNumber(buffer), std::strerror(error));
        return false;
    }
    return true;
}

int VARADriver::readerThread(void *driver)
{
    static_cast<VARADriver *>(driver)->readerLoop();
    return 0;
}

bool VARADriver::stopRequested() const
{
    // The flag first: the reader asks at every request, the pipe only at
    // the end.
    if (!m_stopping.load(std::memory_order_acquire))
        return false;
    pollfd stop = {m_stopRead.get(), POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
}

bool VARADriver::waitForStop(int stopFd, int waitMs)
{
    pollfd stop = {stopFd, POLLIN, 0};
    int ready;
    do {
        // A signal starts the whole wait again, so it can last longer than waitMs.
        ready = ::poll(&stop, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void VARADriver::readerLoop()
{
    // Set by open() before the thread started; it stays until it is joined.
    const int stopFd = m_stopRead.get();
    // Each round serves one opened node. Both link callbacks run on this thread, which close()
    // joins, so they must not call close(). False is reported before the waits for a new node,
    // true only after it is open.
    while (serveNode(stopFd) == ReaderEnd::NodeFailed) {
        dropNode();
        if (m_linkCallback)
            m_linkCallback(false);
        if (!reopenNode(stopFd))
            return;
        if (m_linkCallback)
            m_linkCallback(true);
    }
}

void VARADriver::dropNode()
{
    qCWarning(lcDriver, "the driver node failed: closed, and opened again as soon as the driver answers");
    std::unique_lock<std::mutex> lock(m_gateMutex);
    // Shut before the wait, or new users could keep m_users above 0.
    m_nodeDown = true;
    // Requests and writes under way finish their system call first; they
    // fail on the dead node at once.
    m_gateIdle.wait(lock, [this] { return m_users == 0; });
    // Only the node is closed; the transport object stays, so isOpen() remains true while
    // isNodeUp() is false.
    m_transport->closeNode();
    // Their completions will never be written to this node.
    m_inFlight.store(0, std::memory_order_relaxed);
    m_nodeFailed.store(false, std::memory_order_relaxed);
}

bool VARADriver::reopenNode(int stopFd)
{
    ReopenBackOff backOff;
    for (;;) {
        // The wait is also the stop check: the first attempt comes after 1000 ms, and a stop ends
        // the wait at once.
        if (waitForStop(stopFd, backOff.nextDelayMs()))
            return false;
        std::unique_ptr<VaraNodeTransport> transport = VaraNodeTransport::fromEnvironment();
        if (!transport->openNode()) {
            const int error = errno;
            qCDebug(lcDriver, "the driver node does not open yet: %s", std::strerror(error));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            // close() may have begun while the node was being opened. The flag is checked under
            // the lock it is set with, so the new node is either dropped here or left for
            // closeHandles() to close.
            if (m_closing) {
                transport->closeNode();
                return false;
            }
            // Gone with the lock: nobody is inside the gate while the node is down.
            m_transport = std::move(transport);
            // The gate must open before the requests below, which pass enter() themselves.
            m_nodeDown = false;
        }
        uint8_t information = 0;
        uint32_t returned = 0;
        // As at open: the driver expects it first.
        if (!request(VARA_IOCTL_GET_INFO, nullptr, 0, &information, 1, &returned))
            qCDebug(lcDriver, "the driver gave no information byte: %s", std::strerror(errno));
        // A driver loaded anew starts with its own default.
        const uint32_t heartbeat = m_heartbeatSeconds.load(std::memory_order_relaxed);
        if (heartbeat != 0 && !setHeartbeatTimeout(heartbeat))
            qCWarning(lcDriver, "the driver node opened again refused the heartbeat time-out of %u s", heartbeat);
        qCInfo(lcDriver, "the driver node answers again");
        return true;
    }
}

// Serves one node until a stop or a failure: sends a keep-alive when due, waits, reads an 8-byte
// notice and handles it. Stopped ends the thread, NodeFailed makes readerLoop() reopen the node.
// Requests are handed over on this thread, so a slow callback delays the next keep-alive.
VARADriver::ReaderEnd VARADriver::serveNode(int stopFd)
{
    // Changed only by this thread, between its calls of serveNode.
    VaraNodeTransport *const transport = m_transport.get();
    const int fd = transport->nodeFd();
    const auto interval = std::chrono::milliseconds(KeepAliveIntervalMs);
    bool keepAliveSent = false;
    Clock::time_point lastKeepAlive;
    // One message per run of failures, not one per attempt.
    bool failing = false;
    // True when the stop came during the pause.
    const auto pauseAfterFailure = [&](const char *what) {
        if (!failing)
            qCWarning(lcDriver, "%s failed: %s", what, std::strerror(errno));
        failing = true;
        return waitForStop(stopFd, ReaderBackOffMs);
    };
    BusyPoll waiting = BusyPoll::forRoad();
    // While requests stream, the next is waited for in the read itself (one
    // system call per request) where the transport bounds that wait.
    const bool readWaits = transport->waitsInRead();

    for (;;) {
        const Clock::time_point now = Clock::now();
        // The first pass sends one at once. A refused keep-alive also counts as sent and is tried
        // again only after the interval.
        if (!keepAliveSent || now - lastKeepAlive >= interval) {
            if (!keepAlive())
                qCDebug(lcDriver, "keep-alive refused: %s", std::strerror(errno));
            lastKeepAlive = now;
            keepAliveSent = true;
        }
        // Rounded up: with 0.4 ms left, rounding down would give a time-out of 0 and a busy loop
        // until the time is reached, while this gives 1. An overdue keep-alive gives a negative
        // number, which the clamp turns into 0.
        const auto untilDue =
            std::chrono::ceil<std::chrono::milliseconds>(lastKeepAlive + interval - Clock::now()).count();
        const int timeout = int(std::clamp<int64_t>(untilDue, 0, ReaderWaitMs));

        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // A request of the driver is no reply to anything the reader sent:
        // it spins only while the link's own completions are outstanding.
        waiting.setReplyOutstanding(m_inFlight.load(std::memory_order_relaxed) > 0);
        const bool streaming =
            readWaits && waiting.streaming(now) && !waiting.wouldSpin(timeout, now);
        // A streaming pass skips the poll, so revents stays 0 in both entries and the stop has to
        // be asked for separately.
        if (!streaming) {
            const int ready = waiting.poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                if (pauseAfterFailure("waiting for the driver"))
                    return ReaderEnd::Stopped;
                continue;
            }
            // The stop bytes, or the write end gone.
            if (fds[1].revents != 0)
                return ReaderEnd::Stopped;
            if (ready == 0) {
                if (m_nodeFailed.load(std::memory_order_relaxed))
                    return ReaderEnd::NodeFailed;
                continue;
            }
        } else if (stopRequested()) {
            return ReaderEnd::Stopped;
        }
        RYX_CHECK(!(fds[0].revents & POLLNVAL), lcDriver, return ReaderEnd::NodeFailed,
                  "the driver node descriptor is not open");

        uint8_t notice[8];
        const ssize_t got = transport->readNotice(notice);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (m_nodeFailed.load(std::memory_order_relaxed))
                    return ReaderEnd::NodeFailed;
                continue;
            }
            const int error = errno;
            qCWarning(lcDriver, "reading the driver node failed: %s", std::strerror(error));
            return ReaderEnd::NodeFailed;
        }
        if (got == 0) {
            // A stop is looked for first, so that an end of file during shutdown does not start a
            // reopening.
            if (stopRequested())
                return ReaderEnd::Stopped;
            qCWarning(lcDriver, "the driver closed its node");
            return ReaderEnd::NodeFailed;
        }
        failing = false;
        if (got != ssize_t(sizeof notice))
            continue;
        // A poll that saw it has counted it already.
        if (streaming)
            waiting.noteTraffic();
        handleNotice(getU32Le(notice, 0), getU32Le(notice, 4));
    }
}

// Turns a notice into a request and passes it on; a size of 0 announces nothing. A fetched request
// that is no state change and cannot be delivered is answered with an error completion, so that
// the driver is not left without a reply.
void VARADriver::handleNotice(uint32_t number, uint32_t size)
{
    if (size == 0)
        return;
    // Below 8 bytes the fetch itself has no room for the size and the number.
    if (size < VaraGetUrb::OffDeviceAndUrb || size > VaraMaxRecordSize) {
        qCWarning(lcDriver, "notice %u announces a request of %u bytes: dropped", number, size);
        return;
    }
    QByteArray buffer;
    // The stand-in's link brings the request with its notice.
    if (!m_transport->takeRecord(number, size, buffer)) {
        buffer = QByteArray(qsizetype(size), '\0');
        putU32Le(buffer.data(), VaraGetUrb::OffSize, size);
        putU32Le(buffer.data(), VaraGetUrb::OffNoticeNumber, number);
        if (!fetchRequest(buffer))
            return;
    }

    // Tested before the head size, because a state change may be shorter than a full head and gets
    // no completion. The size test comes first, so that kind() is not asked of a record that ends
    // before it.
    if (size_t(buffer.size()) > VaraGetUrb::OffKind && VaraGetUrb::kind(buffer) == VaraKindStateChange) {
        buffer.clear();
        if (m_stateCallback)
            m_stateCallback();
        return;
    }
    if (size_t(buffer.size()) < VaraGetUrb::HeadSize) {
        completeMalformed(buffer, "is shorter than its head");
        return;
    }
    QByteArrayView payload;
    if (VaraGetUrb::payload(buffer, payload) != ResultSuccess) {
        completeMalformed(buffer, "has a payload that runs past its end");
        return;
    }
    uint32_t replySize = 0;
    // Checked before the request is handed on; only the verdict counts here, and replySize is not
    // used further.
    if (VaraSetUrb::recordSize(buffer, replySize) != ResultSuccess) {
        completeMalformed(buffer, "asks for a completion above the limit");
        return;
    }
    if (!m_urbCallback) {
        completeMalformed(buffer, "has nobody to take it");
        return;
    }
    // Counted before the callback, which may write the completion at once: writeUrb() would then
    // find 0, lower nothing, and the count would stay at 1 after a finished request.
    m_inFlight.fetch_add(1, std::memory_order_relaxed);
    m_urbCallback(std::move(buffer));
}

void VARADriver::completeMalformed(const QByteArray &request, const char *why)
{
    qCWarning(lcDriver, "driver request %u of %lld bytes %s: completed with an error",
              VaraGetUrb::noticeNumber(request), static_cast<long long>(request.size()), why);
    (void)writeUrb(VaraSetUrb::malformedCompletion(request));
}
