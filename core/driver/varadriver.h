#pragma once

// The service's link to the virtual USB host-controller driver: the nine
// driver requests, the reader thread that fetches each request the driver
// announces and hands it to the URB callback (or, for a state change, calls
// the state callback), the keep-alive, and the completion write. When the
// node fails (end of file, a read error, a completion write that finds it
// gone) the reader closes it, tells the link callback, and opens it again
// with a back-off (ReopenBackOff) until it answers; meanwhile every request
// and write fails at once.
//
//   driver.init(&ServiceClient::urbCallback, &ServiceClient::stateCallback);
//   driver.setLinkCallback(&ServiceClient::linkCallback);
//   if (!driver.open()) ...no driver: the service ends...
//   if (driver.plugin(info, session.instanceNumber()) != ResultSuccess) ...ResultDriverError...
//   ...
//   (void)driver.close();
//
// Threads: the reader thread (readerLoop) calls the callbacks one at a time
// in the order of the notices and sends the keep-alives; any other thread
// may issue requests and write completions at any time. m_gateMutex guards
// m_users and m_closing: every request and every completion write enters the
// gate, and close() closes the node only once the gate is shut and empty.
// The callbacks run without any of the link's locks held; m_inFlight is a
// bare count that only steers the reader's spin, and m_stopping tells a
// reader waiting in its read to look at the stop pipe. The stop pipe
// changes only in open() and close(), which the owner calls from one
// thread; the transport (with the node's descriptor) changes there and on
// the reader thread while the node is down, both under m_gateMutex with the
// gate empty (m_nodeDown keeps everyone out meanwhile). m_nodeFailed is a
// bare flag from a failed completion write to the reader.

#include <core/driver/varanodetransport.h>
#include <core/records/varadevicestate.h>
#include <core/util/cthread.h>
#include <core/util/serviceresult.h>
#include <core/util/uniquefd.h>

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct DEVICE_INFO;
class USBMountedDevice;
class USBMountedDeviceList;

class VARADriver
{
public:
    // Takes the request record (_VARA_GET_URB); it owns it from then on.
    using UrbCallback = void (*)(QByteArray request);
    using StateCallback = void (*)();
    // On the reader thread: false once the node failed and was closed,
    // true once it answers again.
    using LinkCallback = void (*)(bool up);

    // The reader thread waits at most this long, so keep-alives keep going.
    static constexpr int ReaderWaitMs = 3000;
    // Keep-alives go out every 3 s; the driver allows 3 to 4 s between them.
    static constexpr int KeepAliveIntervalMs = 3000;
    // After a failed read or wait the reader pauses this long before trying
    // again, instead of spinning.
    static constexpr int ReaderBackOffMs = 1000;

    VARADriver() = default;
    // Closes the link when it is open.
    ~VARADriver();

    VARADriver(const VARADriver &) = delete;
    VARADriver &operator=(const VARADriver &) = delete;

    void init(UrbCallback urbCallback, StateCallback stateCallback);
    // Set before open(); none: the node is opened again all the same.
    void setLinkCallback(LinkCallback linkCallback) { m_linkCallback = linkCallback; }

    // Opens the node through the transport that the environment chooses
    // (VaraNodeTransport::fromEnvironment), makes the stop pipe, asks the
    // driver's information byte (not used further) and starts the reader.
    // False, with nothing left open, when any step fails or the link is open.
    [[nodiscard]] bool open();
    // Stops the reader through the stop pipe, waits for the requests and
    // writes under way, then closes the node. False when the stop could not
    // be signalled: the reader runs on and nothing is closed. True at once
    // when the link was never opened.
    [[nodiscard]] bool close();
    // From open() to close(), also while the node is down.
    bool isOpen() const;
    // Open and the node answering: false from its failure until the reader
    // has opened it again.
    bool isNodeUp() const;

    // One driver request with a VARA_IOCTL_PARAMS block. False without a
    // device file or when the driver refuses; then *returned is 0.
    [[nodiscard]] bool request(uint32_t number, const void *input, uint32_t inputLength, void *output,
                               uint32_t outputLength, uint32_t *returned);

    // VARA_IOCTL_PLUGIN: ResultSuccess, or ResultDriverError when the driver
    // refuses.
    [[nodiscard]] ServiceResult plugin(const DEVICE_INFO &device, uint32_t instance);
    [[nodiscard]] bool plugout(const USBMountedDevice &device);
    [[nodiscard]] bool plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance);
    // Prints "Eject failed: 0x%x\n" with the error number on failure.
    [[nodiscard]] bool eject(const USBMountedDevice &device);
    // A plug-out for every device of the list (the driver has no request
    // for all); true when the driver accepted every one.
    [[nodiscard]] bool plugoutAll(USBMountedDeviceList &devices);
    // The driver's state; VaraStateUnknown when it cannot be asked or
    // answers a value above it.
    VaraDeviceState getDeviceState(const DEVICE_INFO &device, uint32_t instance);
    // VARA_IOCTL_QUERY_DEVICE. answer: the bytes the driver returned (at
    // most 4); value: the low 16 bits of the answer.
    [[nodiscard]] bool queryDevice(const DEVICE_INFO &device, uint32_t instance, uint16_t &value,
                                   QByteArray &answer);
    [[nodiscard]] bool keepAlive();
    [[nodiscard]] bool setHeartbeatTimeout(uint32_t seconds);

    // Writes a completion record (VARA_SET_URB) whole; its size field gives
    // the byte count and must lie within the buffer. False without a device
    // file, once close has started, or when not every byte went out (then
    // reported on standard output).
    [[nodiscard]] bool writeUrb(const QByteArray &reply);

private:
    enum class ReaderEnd { Stopped, NodeFailed };

    static int readerThread(void *driver);
    void readerLoop();
    // Reads the node until the stop or its failure.
    ReaderEnd serveNode(int stopFd);
    // Shuts the gate for good on the failed node and closes it.
    void dropNode();
    // Opens the node again until it answers (true) or the stop comes (false).
    bool reopenNode(int stopFd);
    void handleNotice(uint32_t number, uint32_t size);
    // Completes a request whose sizes do not hold together with status 3 /
    // error 71, in a record without data.
    void completeMalformed(const QByteArray &request, const char *why);
    [[nodiscard]] bool fetchRequest(QByteArray &buffer);
    [[nodiscard]] bool deviceRequest(uint32_t number, uint8_t addr, uint8_t busno, uint32_t instance, void *output,
                                     uint32_t outputLength, uint32_t *returned);
    // Blocks the reader on the stop pipe for waitMs; true when the stop
    // came meanwhile.
    static bool waitForStop(int stopFd, int waitMs);
    // Whether the stop bytes came (or the write end went); never waits.
    bool stopRequested() const;

    // The gate: enter() is false when the link is closed or closing.
    [[nodiscard]] bool enter();
    void leave();
    void closeHandles();
    // close() without the stop bytes, when they could not be written.
    void forceClose();

    UrbCallback m_urbCallback = nullptr;
    StateCallback m_stateCallback = nullptr;
    LinkCallback m_linkCallback = nullptr;
    CThread m_reader;
    bool m_readerRunning = false;
    // Owns the node's descriptor.
    std::unique_ptr<VaraNodeTransport> m_transport;
    UniqueFd m_stopRead;
    UniqueFd m_stopWrite;
    // Set before the stop bytes go out: a reader waiting in its read looks
    // at the pipe only once this is set.
    std::atomic<bool> m_stopping{false};

    // Requests handed to the URB callback whose completion has not been
    // written yet; only what the reader's spin asks.
    std::atomic<uint32_t> m_inFlight{0};
    // A completion write found the node gone; the reader looks at it when
    // its wait ends without a notice.
    std::atomic<bool> m_nodeFailed{false};
    // The driver's heartbeat time-out last set, in seconds (0 none): a
    // node opened again gets it too.
    std::atomic<uint32_t> m_heartbeatSeconds{0};

    mutable std::mutex m_gateMutex;
    std::condition_variable m_gateIdle;
    int m_users = 0;
    bool m_closing = false;
    bool m_nodeDown = false;
};
