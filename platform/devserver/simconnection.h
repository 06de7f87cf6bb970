#pragma once

// One client connection of the simulated device server, served by its own
// thread: reads requests (every read bounded), logs them, lets the shared
// state answer, and writes the answers the way the answer options say.
//
// Shared data: SimServerState (its own mutex, a leaf) and SimRequestLog (its
// own mutex, a leaf); m_outboxMutex guards the outbox and is never held
// while either of them is taken.

#include <platform/devserver/simansweroptions.h>
#include <core/util/uniquefd.h>
#include <platform/devserver/simmessage.h>

#include <core/util/cthread.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class SimRequestLog;
class SimServerState;
class SimStream;
struct VaraHeader;

typedef struct ssl_ctx_st SSL_CTX;

class SimConnection
{
public:
    struct Settings
    {
        // The rest of a message must arrive within this once its first byte came.
        int readTimeoutMs = 5000;
        int writeTimeoutMs = 5000;
        int handshakeTimeoutMs = 5000;
    };

    // Requests above this are hostile: a bulk URB of a real client stays far below.
    static constexpr uint32_t MaxRequestPayload = 4 * 1024 * 1024 + 64;

    // tls: the TLS context for a connection on the TLS port, else null.
    // wakeOthers is called (without any lock held) when this connection's
    // request may let other connections answer a held URB.
    SimConnection(int id, UniqueFd socket, const QHostAddress &peer, SSL_CTX *tls, const Settings &settings,
                  SimServerState &state, SimRequestLog &log, std::function<void(int)> wakeOthers);
    ~SimConnection();

    SimConnection(const SimConnection &) = delete;
    SimConnection &operator=(const SimConnection &) = delete;

    int id() const { return m_id; }
    bool isFinished() const { return m_finished.load(); }

    [[nodiscard]] bool start();
    // Asks the thread to end; join() waits for it.
    void requestStop();
    void join();

    // Queues a message (an unsolicited one) for the connection's thread.
    void post(const SimMessage &message);
    // Makes the thread look at held URBs and the outbox.
    void wake();

private:
    static int threadMain(void *connection);
    void run();
    // False when the connection is to end.
    [[nodiscard]] bool serveOneRequest();
    [[nodiscard]] bool sendAnswers(const VaraHeader &request, const QList<SimMessage> &messages);
    // Appends the bytes of one message to the output buffer.
    void appendMessage(const SimMessage &message, const SimAnswerOptions &options, bool faultsApply);
    void appendPending();
    [[nodiscard]] bool flush(const SimAnswerOptions &options);
    [[nodiscard]] bool writeShaped(const QByteArray &bytes, const SimAnswerOptions &options);
    // Sleeps, waking early only to stop; false when stopping.
    [[nodiscard]] bool pause(int milliseconds);
    // Accepts the TCP connection without ever speaking TLS; returns when the
    // client gives up or the server stops.
    void stallHandshake();
    void closeAs(SimAnswerOptions::Close close);
    void drainWake();

    const int m_id;
    const QHostAddress m_peer;
    SSL_CTX *const m_tls;
    const Settings m_settings;
    SimServerState &m_state;
    SimRequestLog &m_log;
    const std::function<void(int)> m_wakeOthers;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::unique_ptr<SimStream> m_stream;
    UniqueFd m_wake;
    CThread m_thread;
    bool m_started = false;

    // Thread-local to the connection's thread.
    QByteArray m_out;
    int m_gathered = 0;

    std::mutex m_outboxMutex;
    QList<SimMessage> m_outbox;
};
