#pragma once

// A time-out in milliseconds fixed as a point on the monotonic clock, so that
// waits neither stretch nor end early when the wall clock is set.
//
//   Deadline deadline(timeoutMs);
//   cond.wait_until(lock, deadline.timePoint(), [&] { return ready; });

#include <chrono>
#include <cstdint>

class Deadline
{
public:
    using Clock = std::chrono::steady_clock;

    // The time-out that never expires.
    static constexpr uint64_t Forever = ~uint64_t(0);

    explicit Deadline(uint64_t timeoutMs)
        : m_forever(timeoutMs == Forever)
    {
        const Clock::time_point now = Clock::now();
        m_point = m_forever ? Clock::time_point::max() : saturatedAdd(now, timeoutMs);
    }

    bool isForever() const { return m_forever; }

    bool hasExpired() const { return !m_forever && Clock::now() >= m_point; }

    // Rounded up, so that a wait of the remaining time never ends early;
    // zero once expired, milliseconds::max() when forever.
    std::chrono::milliseconds remaining() const
    {
        if (m_forever)
            return std::chrono::milliseconds::max();
        const Clock::time_point now = Clock::now();
        if (now >= m_point)
            return std::chrono::milliseconds::zero();
        return std::chrono::ceil<std::chrono::milliseconds>(m_point - now);
    }

    // Clock::time_point::max() when forever or beyond the clock's range.
    Clock::time_point timePoint() const { return m_point; }

private:
    // A huge but finite time-out ends at the clock's last point instead of
    // wrapping into the past (which would make the wait return at once).
    static Clock::time_point saturatedAdd(Clock::time_point now, uint64_t timeoutMs)
    {
        const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::time_point::max() - now);
        if (headroom.count() <= 0 || timeoutMs >= uint64_t(headroom.count()))
            return Clock::time_point::max();
        return now + std::chrono::milliseconds(int64_t(timeoutMs));
    }

    bool m_forever;
    Clock::time_point m_point;
};
