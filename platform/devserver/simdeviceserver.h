#pragma once

// A simulated device server for tests and for ryxdevserver: listens on
// 127.0.0.1 (and ::1 when asked) on a plain and a TLS port, serves many
// connections at once over one shared device state, logs every request and
// injects faults on demand.
//
//   SimDeviceServer server;
//   SimServerConfig config;                  // port 0: any free port
//   QVERIFY(server.start(config, &error));
//   connect to 127.0.0.1:server.plainPort() ...
//   QVERIFY(server.requestLog().waitFor(CmdGetVersion, 2000));
//   server.stop();
//
// Threads: one accept thread and one thread per connection. m_connectionsMutex
// guards the connection list; it is taken before a connection's outbox mutex
// or the state's mutex, never after. The state and the log hold their own
// mutexes only inside their calls, so they are leaves.

#include <platform/devserver/simansweroptions.h>
#include <platform/devserver/simconnection.h>
#include <platform/devserver/simdevicetable.h>
#include <core/util/uniquefd.h>
#include <platform/devserver/simrequestlog.h>
#include <platform/devserver/simserverstate.h>
#include <platform/devserver/simtlscontext.h>

#include <core/protocol/varaousted.h>
#include <core/util/cthread.h>

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct SimServerConfig
{
    uint16_t plainPort = 0;   // 0: any free port
    uint16_t tlsPort = 0;     // 0: any free port
    // The IPv4 address to listen on, host order: another of 127.0.0.0/8 lets
    // several servers stand side by side as different hosts.
    uint32_t ipv4Address = 0x7F000001;
    bool listenPlain = true;
    // TLS listens when a certificate and key are given or selfSigned is set.
    QString certFile;
    QString keyFile;
    bool selfSigned = false;
    // Also listen on ::1, with the same port numbers as on 127.0.0.1.
    bool ipv6 = false;
    SimConnection::Settings connection;
};

class SimDeviceServer
{
public:
    static constexpr int AllConnections = -1;
    // More at once is a flood: further clients are closed at accept.
    static constexpr size_t MaxConnections = 256;

    SimDeviceServer();
    ~SimDeviceServer();

    SimDeviceServer(const SimDeviceServer &) = delete;
    SimDeviceServer &operator=(const SimDeviceServer &) = delete;

    // Opens the listeners and starts the accept thread; false with the
    // reason in *error when a port cannot be had or TLS cannot be set up.
    // SIGPIPE is ignored from then on: a vanished client must not end the process.
    [[nodiscard]] bool start(const SimServerConfig &config, QString *error = nullptr);
    // Closes the listeners and every connection and joins all threads;
    // returns within about a tenth of a second. The state stays.
    void stop();
    bool isRunning() const { return m_running; }

    // The ports in use; 0 for a kind that does not listen.
    uint16_t plainPort() const { return m_plainPort; }
    uint16_t tlsPort() const { return m_tlsPort; }

    SimRequestLog &requestLog() { return m_log; }
    SimServerState &state() { return m_state; }

    // Shortcuts into the state.
    void setTable(const SimDeviceTable &table) { m_state.setTable(table); }
    SimDeviceTable table() const { return m_state.table(); }
    void setVersion(const SimVersion &version) { m_state.setVersion(version); }
    void setAnswerOptions(const SimAnswerOptions &options) { m_state.setAnswerOptions(options); }
    void setConnectionAnswerOptions(int connectionId, const SimAnswerOptions &options)
    {
        m_state.setConnectionAnswerOptions(connectionId, options);
    }

    // Open connections, oldest first; waits until there are at least count.
    QList<int> connectionIds() const { return m_state.connectionIds(); }
    [[nodiscard]] bool waitForConnections(int count, int timeoutMs) const;

    // Unsolicited messages to one connection or all; false when there is no
    // such connection.
    [[nodiscard]] bool sendDeviceRemoved(int connectionId, uint8_t addr, uint8_t busno);
    [[nodiscard]] bool sendOwnerOusted(int connectionId, uint8_t addr, uint8_t busno);
    [[nodiscard]] bool sendOwnerOustedEx(int connectionId, const varaOusted &ousted);

private:
    [[nodiscard]] bool listenOn(uint16_t port, bool ipv6, UniqueFd &out, uint16_t &chosen, QString &error);
    // Both families on one port number: tries fresh ports when ::1 has the
    // one that 127.0.0.1 got.
    [[nodiscard]] bool listenPair(uint16_t port, UniqueFd &v4, UniqueFd &v6, uint16_t &chosen, QString &error);
    static int acceptMain(void *server);
    void acceptLoop();
    void acceptOne(int listener, bool tls);
    void reapFinished();
    void wakeOthers(int exceptId);
    [[nodiscard]] bool post(int connectionId, const SimMessage &message);

    SimServerState m_state;
    SimRequestLog m_log;
    SimTlsContext m_tls;
    SimServerConfig m_config;

    UniqueFd m_plainV4, m_plainV6, m_tlsV4, m_tlsV6;
    UniqueFd m_acceptWake;
    uint16_t m_plainPort = 0;
    uint16_t m_tlsPort = 0;
    CThread m_acceptThread;
    bool m_running = false;
    std::atomic<bool> m_stopping{false};
    int m_nextId = 1;

    mutable std::mutex m_connectionsMutex;
    std::vector<std::unique_ptr<SimConnection>> m_connections;
};
