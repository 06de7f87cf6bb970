#pragma once

// A stand-in for the virtual USB host-controller driver, for tests and for
// ryxvhci: serves one driver link on the sockets of VhciNodeTransport,
// answers the nine driver requests, keeps each plugged device's state and
// enumerates a new device through request records (claim, the device and
// configuration descriptors, SetConfiguration) before it reports state 1.
// Every state change raises a notice; plug-out and eject report 4, then 5;
// when keep-alives stop for the heartbeat time-out every device is dropped.
// Each completion is checked (size field, bytes 8-17, kind) and counted.
//
//   SimVhci vhci;
//   QVERIFY(vhci.start(dir.filePath("vhci.sock"), &error));
//   qputenv("RYX_VHCI_SOCKET", ...);  driver.open(); driver.plugin(info, 7);
//   ...the test answers the requests as a service would...
//   QVERIFY(vhci.waitForState(1, VaraStateActivated, 5000));
//   vhci.stop();
//
// Threads: one loop thread owns the sockets; enumerations, control clients
// and callers of echo, transfer, inject and raiseRequest wait for completions on their
// own threads. m_mutex guards all state (devices, requests, counters, the
// link); m_workersMutex guards the worker list and is never held while
// m_mutex is taken. While a request is waited for, one of its waiters reads
// the completions off the data channel in place of the loop (as the
// driver's waiter is woken straight from the service's write);
// m_readMutex serialises those reads and is taken before m_mutex.
// In export mode the exporter's workers wait on their own threads too
// (m_exportTickets, under m_mutex), and the state hook runs under m_mutex.

#include <core/protocol/varaurbcodec.h>
#include <core/records/varageturb.h>
#include <core/records/varadevicestate.h>
#include <core/records/varaplugininfocodec.h>
#include <core/util/busypoll.h>
#include <core/util/cthread.h>
#include <core/util/uniquefd.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

// Malformed requests the stand-in raises on demand.
enum class SimVhciInjection {
    // A notice that announces a request of 0 bytes.
    SizeZero,
    // A notice whose fetch the stand-in refuses.
    RefusedFetch,
    // A request record shorter than its 29-byte head.
    ShortRecord,
    // A payload length that runs past the record.
    PayloadOverrun,
    // A URB whose maximum length would make the completion exceed the cap.
    MaxLengthOverCap,
};

struct SimVhciDevice {
    // The stand-in's own number, from 1; also its answer to the query request.
    int number = 0;
    VARA_PLUGIN_INFO plugin;
    // The plug-in record as the link sent it.
    QByteArray pluginRecord;
    VaraDeviceState state = VaraStateActivating;
    // Every state the device took, in order.
    QList<VaraDeviceState> stateHistory;
    bool enumerated = false;
    QByteArray deviceDescriptor;
    QByteArray configurationDescriptor;
    // Endpoint addresses of the first bulk pair; 0 when there is none.
    uint8_t bulkOut = 0;
    uint8_t bulkIn = 0;
    // Why the enumeration failed or why the device left.
    QString problem;
    // A USB/IP client has imported it (export mode).
    bool imported = false;
};

struct SimVhciCounters {
    uint64_t notices = 0;
    // Requests handed out by VARA_IOCTL_GET_URB.
    uint64_t fetches = 0;
    // Fetches of no waiting request, or refused on purpose.
    uint64_t refusedFetches = 0;
    // Completions that passed every check.
    uint64_t completions = 0;
    // Completions with a wrong size field, bytes 8-17 or kind.
    uint64_t badCompletions = 0;
    // Completions of no request in flight.
    uint64_t strays = 0;
    uint64_t keepAlives = 0;
    uint64_t links = 0;
};

struct SimVhciOutcome {
    // The link asked for the request, and got it.
    bool fetchAttempted = false;
    bool fetched = false;
    // A completion arrived and passed the checks.
    bool completed = false;
    // Otherwise why not.
    QString problem;
    // The completion record (VaraSetUrb layout).
    QByteArray reply;
};

struct SimVhciEchoResult {
    uint32_t transfers = 0;
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    double seconds = 0;
    // IN data that differed from the OUT data before it.
    uint32_t mismatches = 0;
    // Transfers completed with a status other than 0.
    uint32_t failures = 0;
    // Set when the run could not go on.
    QString problem;
};

class SimVhci
{
public:
    // The driver's heartbeat until the link sets one.
    static constexpr uint32_t DefaultHeartbeatSeconds = 180;
    // Time the service has to complete one enumeration request.
    static constexpr int StepTimeoutMs = 10000;
    // Devices plugged in at once: the benchmark's scale line plugs in 100.
    static constexpr int MaxDevices = 128;
    // Departed devices kept so that their final state can still be asked.
    static constexpr int MaxDeparted = 64;
    // The largest echo transfer: one record must fit the socket buffers.
    static constexpr uint32_t MaxEchoSize = 1 << 20;
    // The answer of VARA_IOCTL_GET_INFO.
    static constexpr uint8_t InformationByte = 1;

    SimVhci();
    ~SimVhci();

    SimVhci(const SimVhci &) = delete;
    SimVhci &operator=(const SimVhci &) = delete;

    // Listens on socketPath (data), socketPath.ctl (driver requests) and
    // socketPath.cmd (control commands); false with the reason when a path
    // is taken by a running stand-in or cannot be bound.
    [[nodiscard]] bool start(const QString &socketPath, QString *error = nullptr);
    // Closes every socket, ends every wait and joins all threads; removes
    // the socket files.
    void stop();

    QString socketPath() const { return m_socketPath; }
    static QString commandPath(const QString &socketPath);

    bool isLinked() const;
    [[nodiscard]] bool waitForLink(bool linked, int timeoutMs) const;
    QList<SimVhciDevice> devices() const;
    std::optional<SimVhciDevice> device(int number) const;
    // The number of the newest device with this key; 0 when none comes in time.
    int waitForDevice(uint8_t busno, uint8_t addr, uint32_t instance, int timeoutMs) const;
    [[nodiscard]] bool waitForState(int number, VaraDeviceState state, int timeoutMs) const;
    SimVhciCounters counters() const;
    // Milliseconds on the monotonic clock of the latest keep-alives, oldest first.
    QList<int64_t> keepAliveTimes() const;
    uint32_t heartbeatSeconds() const;

    // Sets an enumerated device that is activated or stopped (either value)
    // to one of these states.
    [[nodiscard]] bool forceState(int number, VaraDeviceState state, QString *problem = nullptr);
    // count bulk OUT then IN transfers of size bytes on the device's first
    // bulk pair; each completion is waited for up to timeoutMs.
    SimVhciEchoResult echo(int number, uint32_t count, uint32_t size, int timeoutMs);
    // One URB request for the device (its key and session put in), with
    // isoPackets in the request flags.
    SimVhciOutcome transfer(int number, const VaraUrbRecord &urb, uint32_t isoPackets, int timeoutMs);
    // transfer() in two steps, for one caller that keeps several URBs in
    // flight, as an application with asynchronous URBs does: the notice of
    // the URB submitted (0 when it could not be, with the reason in
    // problem), then its outcome. Every notice is awaited once; while one
    // is awaited, the completions of the others are taken in passing.
    uint32_t submitTransfer(int number, const VaraUrbRecord &urb, uint32_t isoPackets, QString *problem);
    SimVhciOutcome awaitTransfer(uint32_t notice, int timeoutMs);
    // One request of any kind for the device key and session given, with
    // payload as it is from byte 50 (kind 1: the URB record at byte 29) and
    // no flags; named after no device when none in use has the key. The
    // completion goes through the usual checks.
    SimVhciOutcome raiseRequest(uint8_t kind, const QByteArray &payload, uint32_t instance, uint8_t busno,
                                uint8_t addr, uint32_t urbId, int timeoutMs);
    // Raises one malformed request; the outcome tells how the link took it.
    SimVhciOutcome inject(SimVhciInjection kind, int timeoutMs);

    // The control interface: runs one command line ("list", "echo N COUNT
    // SIZE", "inject KIND", "force N STATE") and gives its output; 0 when
    // done, 1 when it failed, 2 for a command it does not know.
    int command(const QString &line, QString &output);
    QString listText() const;

    static std::optional<SimVhciInjection> injectionFromName(const QString &name);
    static QString injectionName(SimVhciInjection kind);

    // Export mode (UsbipExporter): a plugged device is enumerated without
    // SetConfiguration, which the importing kernel sends itself.
    void setExportMode(bool on);
    bool exportMode() const;
    // Called on every state change of a device, with the stand-in's lock
    // held: it must not call back into the stand-in.
    void setStateHook(std::function<void(int number, VaraDeviceState state)> hook);
    void setImported(int number, bool imported);
    // One request for an exported device, waited for until it completes, the
    // device leaves, the link drops, stop() or abandonExport(ticket): a URB
    // (isoPackets in the request flags), or a driver request of kind with
    // payload behind the device key. ticket names it for exportUnlink.
    SimVhciOutcome exportUrb(int number, const VaraUrbRecord &urb, uint32_t isoPackets, uint64_t ticket);
    SimVhciOutcome exportDriverRequest(int number, uint8_t kind, const QByteArray &payload, uint64_t ticket);
    // The unlink (kind 7) of ticket's URB; not completed when it has none in flight.
    SimVhciOutcome exportUnlink(int number, uint64_t ticket, int timeoutMs);
    // Ends the wait for ticket's request at once; a later completion counts as a stray.
    void abandonExport(uint64_t ticket);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        int device = 0;
        QByteArray record;
        uint32_t expectedSize = 0;
        bool stateNotice = false;
        bool refuse = false;
        bool done = false;
        // A completion arrived, or none can come any more.
        bool answered = false;
        // The waiter has taken the outcome: a late completion is dropped silently.
        bool collected = false;
        SimVhciOutcome outcome;
        // Woken alone by its completion, so that a window of transfers does
        // not wake every waiter for each one.
        std::condition_variable *waiter = nullptr;
    };

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    static int loopMain(void *vhci);
    void loop();
    void wake();
    void spawn(std::function<void()> work);
    void reapWorkers(bool all);

    void acceptLink(int listener, bool control);
    void acceptCommand();
    void serveCommand(UniqueFd client);
    void pairLink();
    void dropLinkLocked(const char *why);
    // Reads the messages waiting on one channel of the link and hands each
    // to handle with m_mutex held: error 0, or EMSGSIZE for one too large to
    // read; handle returns false to stop. The end of the stream or a read
    // error drops the link. Returns once nothing waits or the link changed.
    void readChannel(const UniqueFd &channel, const char *endOfStream,
                     const std::function<bool(int fd, const QByteArray &message, int error)> &handle);
    void readCompletions();
    void readRequests();
    void flushNoticesLocked();
    QByteArray handleRequestLocked(const QByteArray &message);
    void checkHeartbeatLocked();

    SimVhciDevice *findActiveLocked(uint8_t busno, uint8_t addr, uint32_t instance);
    SimVhciDevice *findLatestLocked(uint8_t busno, uint8_t addr, uint32_t instance);
    SimVhciDevice *findNumberLocked(int number);
    const SimVhciDevice *findNumberLocked(int number) const;
    void setStateLocked(SimVhciDevice &device, VaraDeviceState state);
    void removeDeviceLocked(SimVhciDevice &device, const QString &why);
    void pruneDepartedLocked();

    // inlineRecord: the record may go in place of its notice, for a link
    // that takes records so; it then counts as fetched at once.
    // With lock, a message that can go at once is sent with m_mutex released.
    uint32_t submitLocked(int device, QByteArray record, uint32_t expectedSize, uint32_t announcedSize,
                          bool inlineRecord = false, std::unique_lock<std::mutex> *lock = nullptr);
    void releaseLinkLocked();
    SimVhciOutcome waitLocked(std::unique_lock<std::mutex> &lock, uint32_t notice, int timeoutMs);
    SimVhciOutcome requestLocked(std::unique_lock<std::mutex> &lock, int device, QByteArray record, int timeoutMs);
    // The first half of requestLocked: the notice, 0 without a link.
    uint32_t sendRequestLocked(std::unique_lock<std::mutex> &lock, int device, QByteArray record);
    QByteArray urbRecordLocked(const SimVhciDevice &device, const VaraUrbRecord &urb, uint32_t isoPackets);
    VaraGetUrbHead urbHeadLocked(const SimVhciDevice &device, uint32_t isoPackets);
    static VaraUrbRecord addressedTo(const SimVhciDevice &device, const VaraUrbRecord &urb);
    QByteArray driverRecordLocked(const SimVhciDevice &device, uint8_t kind, const QByteArray &payload);
    void enumerate(int number);
    void failEnumerationLocked(int number, const QString &why);
    SimVhciOutcome exportRequestLocked(std::unique_lock<std::mutex> &lock, int number, QByteArray record,
                                       uint64_t ticket);
    void notifyStateLocked(int number, VaraDeviceState state);

    QString m_socketPath;
    UniqueFd m_dataListener;
    UniqueFd m_controlListener;
    UniqueFd m_commandListener;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    CThread m_loopThread;
    bool m_running = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    // The link: both channels of one client process.
    UniqueFd m_linkData;
    UniqueFd m_linkControl;
    UniqueFd m_halfData;
    UniqueFd m_halfControl;
    Clock::time_point m_halfSince;
    Clock::time_point m_lastKeepAlive;
    uint32_t m_heartbeatSeconds = DefaultHeartbeatSeconds;
    QList<QByteArray> m_outbox;
    // Reads and sends on the link's channels with m_mutex released; a link
    // dropped meanwhile is closed by the last of them, so that its
    // descriptors are not reused under them.
    int m_linkUsers = 0;
    std::vector<UniqueFd> m_retiredLinks;
    std::map<uint32_t, Pending> m_pending;
    std::map<int, SimVhciDevice> m_devices;
    int m_nextDevice = 1;
    uint32_t m_nextNotice = 1;
    uint32_t m_nextUrbId = 1;
    SimVhciCounters m_counters;
    // The link (its number in m_counters.links) that takes request records
    // in place of their notices; 0 for none.
    uint64_t m_inlineLink = 0;
    // A waiter reads the completions: the loop leaves the data channel's
    // input to it.
    bool m_completionReader = false;
    // The completion reader's only.
    BusyPoll m_completionWait = BusyPoll::forRoad();
    std::mutex m_readMutex;
    QList<int64_t> m_keepAliveTimes;

    std::mutex m_workersMutex;
    std::list<Worker> m_workers;

    // Export mode: requests in flight by ticket (notice number, URB id).
    bool m_exportMode = false;
    std::function<void(int, VaraDeviceState)> m_stateHook;
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> m_exportTickets;
    // Abandoned before their request went out.
    std::set<uint64_t> m_abandonedTickets;
};
