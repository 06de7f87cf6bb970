/*
 * Parses the spin window and runs the waits: poll spins first when wouldSpin allows it, then hands
 * the time left to ::poll. The traffic noted and the pause set here decide whether the next wait
 * spins.
 */
#include "busypoll.h"

#include <algorithm>
#include <cstdlib>

#include <sched.h>

std::chrono::microseconds BusyPoll::windowFrom(const char *text)
{
    if (!text || *text == '\0')
        return std::chrono::microseconds(0);
    long long value = 0;
    for (const char *digit = text; *digit; ++digit) {
        // One stray character voids the whole text: "20us" gives 0, not 20.
        if (*digit < '0' || *digit > '9')
            return std::chrono::microseconds(0);
        // Saturates: any longer figure asks for the bound.
        value = std::min<long long>(value * 10 + (*digit - '0'), MaxWindow.count());
    }
    return std::chrono::microseconds(value);
}

std::chrono::microseconds BusyPoll::windowFromEnvironment()
{
    return windowFrom(std::getenv(Variable));
}

int BusyPoll::spin(pollfd *fds, nfds_t count)
{
    const Clock::time_point until = Clock::now() + m_window;
    do {
        const int ready = ::poll(fds, count, 0);
        if (ready != 0) {
            if (ready > 0) {
                m_pause = 0;
                noteTraffic();
            }
            return ready;
        }
        // A thread woken onto this core runs at once, not after our slice.
        (void)sched_yield();
    } while (Clock::now() < until);
    // Fruitless spins in a row give pauses of 1, 2, 4 and so on up to 64 waits.
    m_pause = std::min(std::max(1, 2 * m_pause), MaxSkippedWaits);
    m_skippedWaits = m_pause;
    return 0;
}

int BusyPoll::poll(pollfd *fds, nfds_t count, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    if (wouldSpin(timeoutMs, start)) {
        const int ready = spin(fds, count);
        if (ready != 0)
            return ready;
        if (timeoutMs > 0) {
            // The spin was part of the wait.
            const auto spent = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start).count();
            // Rounding up charges a 50 us spin as 1 ms, so a time-out of 1 becomes 0 and the last
            // poll does not block. A negative time-out is left alone and still waits without
            // limit.
            timeoutMs = timeoutMs > spent ? int(timeoutMs - spent) : 0;
        }
    }
    const int ready = ::poll(fds, count, timeoutMs);
    if (ready > 0)
        noteTraffic();
    return ready;
}
