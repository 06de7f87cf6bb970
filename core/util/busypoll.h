#pragma once

// poll(2) for the threads of the URB road. While transfers stream, the next
// message comes a few microseconds after the last, and a thread that sleeps
// in between pays a wake-up on another core (tens of microseconds on a
// virtual machine) at every hop. So after recent traffic a wait first spins
// on a zero-time-out poll for a short window, and only then blocks; an idle
// road never spins.
//
//   BusyPoll waiting;               // one per waiting thread
//   pollfd fds[1] = {{fd, POLLIN, 0}};
//   if (waiting.poll(fds, 1, 1000) > 0) ...
//
// Not thread-safe: each waiting thread keeps its own.

#include <chrono>
#include <poll.h>

class BusyPoll
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a wait spins before it sleeps, and how recent the last
    // readiness must be for it to spin at all.
    static constexpr std::chrono::microseconds DefaultWindow{150};
    static constexpr std::chrono::microseconds DefaultRecent{2000};

    BusyPoll(std::chrono::microseconds window = DefaultWindow, std::chrono::microseconds recent = DefaultRecent)
        : m_window(window)
        , m_recent(recent)
    {
    }

    // As ::poll(2); a readiness counts as traffic.
    int poll(pollfd *fds, nfds_t count, int timeoutMs);

    // Traffic that poll() did not see (a message taken without waiting).
    void noteTraffic() { m_last = Clock::now(); }

private:
    std::chrono::microseconds m_window;
    std::chrono::microseconds m_recent;
    Clock::time_point m_last{};
};
