#pragma once

// The service's link to the virtual USB host-controller driver: the nine
// driver requests, the reader thread that fetches each request the driver
// announces and hands it to the URB callback (or, for a state change, calls
// the state callback), the keep-alive, and the completion write.
//
//   driver.init(&ServiceClient::urbCallback, &ServiceClient::stateCallback);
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
// reader waiting in its read to look at the stop pipe. The transport
// (with the node's descriptor) and the stop pipe change only in open() and
// close(), which the owner calls from one thread.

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
    bool isOpen() const;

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
    static int readerThread(void *driver);
    void readerLoop();
    void handleNotice(uint32_t number, uint32_t size);
    // Completes a request whose sizes do not hold together with status 3 /
    // error 71, in a record without data.
    void completeMalformed(const QByteArray &request, const char *why);
    [[nodiscard]] bool fetchRequest(QByteArray &buffer);
    [[nodiscard]] bool deviceRequest(uint32_t number, uint8_t addr, uint8_t busno, uint32_t instance, void *output,
                                     uint32_t outputLength, uint32_t *returned);
    // Blocks the reader on the stop pipe for ReaderBackOffMs; true when the
    // stop came meanwhile.
    bool backOff(int stopFd);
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

    mutable std::mutex m_gateMutex;
    std::condition_variable m_gateIdle;
    int m_users = 0;
    bool m_closing = false;
};
