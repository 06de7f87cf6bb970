#pragma once

// Every request a simulated device server received, for tests to assert on
// and to wait for. Thread-safe: connection threads append, tests read.
//
//   std::optional<SimLoggedRequest> r = server.requestLog().waitFor(29, 2000);
//   QVERIFY(r && r->payload.isEmpty());

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

struct SimLoggedRequest
{
    int connectionId = 0;
    // Header fields in host order.
    uint32_t flags = 0; // 24 bits
    uint8_t version = 0;
    uint32_t command = 0;
    uint32_t handle = 0;
    uint32_t payloadLength = 0;
    // A copy of the payload, cut at MaxPayloadCopy (payloadLength keeps the full size).
    QByteArray payload;
};

class SimRequestLog
{
public:
    static constexpr int AnyConnection = -1;
    // Bulk transfers can be large; tests look at their first bytes.
    static constexpr qsizetype MaxPayloadCopy = 64 * 1024;
    // A long-running simulator forgets its oldest entries beyond these.
    static constexpr qsizetype MaxEntries = 50000;
    static constexpr qsizetype MaxPayloadBytes = 64 * 1024 * 1024;

    void append(SimLoggedRequest request);
    QList<SimLoggedRequest> entries() const;
    void clear();

    // The number of logged requests with this command (0 = any command).
    int count(uint32_t command, int connectionId = AnyConnection) const;

    // The oldest logged request with this command (0 = any command), waiting
    // up to timeoutMs for one to arrive; none when none came in time.
    std::optional<SimLoggedRequest> waitFor(uint32_t command, int timeoutMs,
                                            int connectionId = AnyConnection) const;

    // Waits until at least `number` requests with this command are logged.
    [[nodiscard]] bool waitForCount(uint32_t command, int number, int timeoutMs,
                                    int connectionId = AnyConnection) const;

private:
    // Caller holds m_mutex.
    std::optional<SimLoggedRequest> findLocked(uint32_t command, int connectionId) const;
    int countLocked(uint32_t command, int connectionId) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<SimLoggedRequest> m_entries;
    qsizetype m_payloadBytes = 0;
};
