#include "busypoll.h"

#include <cerrno>
#include <sched.h>

int BusyPoll::poll(pollfd *fds, nfds_t count, int timeoutMs)
{
    Clock::time_point now = Clock::now();
    if (wouldSpin(timeoutMs, now)) {
        const Clock::time_point until = now + m_window;
        do {
            const int ready = ::poll(fds, count, 0);
            if (ready != 0) {
                if (ready > 0)
                    noteTraffic();
                return ready;
            }
            // A thread woken onto this core runs at once, not after our slice.
            (void)sched_yield();
            now = Clock::now();
        } while (now < until);
        if (timeoutMs > 0) {
            // The spin was part of the wait.
            const auto spent = std::chrono::ceil<std::chrono::milliseconds>(now - (until - m_window)).count();
            timeoutMs = timeoutMs > spent ? int(timeoutMs - spent) : 0;
        }
    }
    const int ready = ::poll(fds, count, timeoutMs);
    if (ready > 0)
        noteTraffic();
    return ready;
}
