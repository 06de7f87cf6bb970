#pragma once

// The driver stand-in's USB/IP server face: exports every device the
// service plugs into a SimVhci in export mode under busid "1-N" (N its
// number), answers OP_REQ_DEVLIST and OP_REQ_IMPORT, and turns each
// CMD_SUBMIT into a request to the service and its completion into a
// RET_SUBMIT; CMD_UNLINK becomes the driver's unlink.
//
//   SimVhci vhci;  vhci.setExportMode(true);  (void)vhci.start(path);
//   UsbipExporter exporter(vhci);
//   if (!exporter.start(QStringLiteral("127.0.0.1"), 3240, &error)) ...
//   ...
//   exporter.stop();  vhci.stop();
//
// Threads: one accept thread; per connection a reader thread and up to
// MaxWorkers workers, each waiting for one URB's completion. m_mutex guards
// the connection list and the imports; a connection's mutex guards its URBs
// in flight, its job queue and the socket's sends (so that replies keep
// their order). Order: the stand-in's lock (state hook) -> m_mutex -> a
// connection's mutex. Nothing calls into the stand-in with any of these held.

#include <core/records/varadevicestate.h>
#include <core/util/cthread.h>
#include <core/util/uniquefd.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class SimVhci;
struct SimVhciOutcome;
struct UsbipMessage;

class UsbipExporter
{
public:
    // Threads that wait for completions of one connection's URBs.
    static constexpr int MaxWorkers = 64;
    // URBs in flight on one connection; more is a client that never waits.
    static constexpr size_t MaxInFlight = 256;
    // How long an unlink's completion, and then the unlinked URB's own late
    // completion, are waited for.
    static constexpr int UnlinkTimeoutMs = 5000;
    static constexpr int UnlinkGraceMs = 200;
    // An import of a device still being enumerated waits this long for it.
    static constexpr int ImportWaitMs = 20000;

    explicit UsbipExporter(SimVhci &vhci);
    ~UsbipExporter();

    UsbipExporter(const UsbipExporter &) = delete;
    UsbipExporter &operator=(const UsbipExporter &) = delete;

    // Listens on address:port (0: any free port); false with the reason.
    [[nodiscard]] bool start(const QString &address, uint16_t port, QString *error = nullptr);
    // Closes the listener and every connection and joins all threads.
    void stop();
    uint16_t port() const { return m_port; }

    static QString busid(int number);
    // The URB status for a completion's device-server status and error: 0
    // or a negative Linux errno.
    static int32_t linuxStatus(int32_t status, int32_t error);

private:
    struct InFlight;
    struct Connection;

    static int acceptMain(void *exporter);
    void acceptLoop();
    void serve(const std::shared_ptr<Connection> &connection);
    [[nodiscard]] bool handleOp(Connection &connection);
    [[nodiscard]] bool handleUrbMessage(const std::shared_ptr<Connection> &connection);
    void runSubmit(const std::shared_ptr<Connection> &connection, uint32_t seqnum);
    void runUnlink(const std::shared_ptr<Connection> &connection, uint32_t seqnum, uint32_t target);
    SimVhciOutcome forward(const Connection &connection, const UsbipMessage &command, uint64_t ticket,
                           bool &local);
    void post(const std::shared_ptr<Connection> &connection, std::function<void()> job);
    void teardown(Connection &connection);
    void onState(int number, VaraDeviceState state);

    SimVhci &m_vhci;
    UniqueFd m_listener;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    CThread m_acceptThread;
    uint16_t m_port = 0;
    bool m_running = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_nextTicket{1};

    std::mutex m_mutex;
    std::list<std::shared_ptr<Connection>> m_connections;
    // Device number -> the connection that imported it.
    std::map<int, Connection *> m_imports;
};
