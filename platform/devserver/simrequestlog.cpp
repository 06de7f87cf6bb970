/*
 * Keeps a bounded history of requests behind one mutex. Appending stores an entry, evicts the
 * oldest ones past the limits and wakes the waiters, which rescan the whole list under the lock. A
 * request logged before the wait began therefore counts too.
 */
#include "simrequestlog.h"

#include <chrono>

static bool matches(const SimLoggedRequest &request, uint32_t command, int connectionId)
{
    return (command == 0 || request.command == command)
        && (connectionId == SimRequestLog::AnyConnection || request.connectionId == connectionId);
}

void SimRequestLog::append(SimLoggedRequest request)
{
    if (request.payload.size() > MaxPayloadCopy)
        request.payload.truncate(MaxPayloadCopy);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payloadBytes += request.payload.size();
        m_entries.append(std::move(request));
        // The new entry is already counted, so both limits hold afterwards. With full 64 KiB
        // copies, the 1025th entry passes 64 MiB and pushes out the first.
        while (m_entries.size() > MaxEntries || m_payloadBytes > MaxPayloadBytes) {
            m_payloadBytes -= m_entries.first().payload.size();
            m_entries.removeFirst();
        }
    }
    // Waiters may want different commands, so all must wake and recheck.
    m_changed.notify_all();
}

QList<SimLoggedRequest> SimRequestLog::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

void SimRequestLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_payloadBytes = 0;
}

int SimRequestLog::count(uint32_t command, int connectionId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(command, connectionId);
}

std::optional<SimLoggedRequest> SimRequestLog::waitFor(uint32_t command, int timeoutMs, int connectionId) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<SimLoggedRequest> found;
    // The predicate runs before any sleep, so a zero or negative timeout is a single look.
    m_changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        found = findLocked(command, connectionId);
        return found.has_value();
    });
    return found;
}

bool SimRequestLog::waitForCount(uint32_t command, int number, int timeoutMs, int connectionId) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts only what is still kept: eviction or clear() lowers it, and a number above MaxEntries
    // always times out.
    return m_changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                              [&] { return countLocked(command, connectionId) >= number; });
}

std::optional<SimLoggedRequest> SimRequestLog::findLocked(uint32_t command, int connectionId) const
{
    for (const SimLoggedRequest &request : m_entries) {
        if (matches(request, command, connectionId))
            return request;
    }
    return std::nullopt;
}

int SimRequestLog::countLocked(uint32_t command, int connectionId) const
{
    int n = 0;
    for (const SimLoggedRequest &request : m_entries)
        n += matches(request, command, connectionId) ? 1 : 0;
    return n;
}
