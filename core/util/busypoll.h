#pragma once

// poll(2) for the threads of the URB road. While transfers stream, the next
// message comes a few microseconds after the last, and a thread that sleeps
// in between pays a wake-up on another core (tens of microseconds on a
// virtual machine, hundreds when the host is busy) at every hop. So while
// messages come closer together than the spin window, a wait first spins on
// a zero-time-out poll for that window, and only then blocks. Messages
// further apart (a mouse's reports, an idle road) never spin.
//
// The window is wide on purpose: a road whose hops all sleep is slower than
// any short window, so a short one that misses once stays missed.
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

    // How long a wait spins before it sleeps (and how close together the
    // last two messages must have come), and how recent the last must be.
    static constexpr std::chrono::microseconds DefaultWindow{500};
    static constexpr std::chrono::microseconds DefaultRecent{2000};

    BusyPoll(std::chrono::microseconds window = DefaultWindow, std::chrono::microseconds recent = DefaultRecent)
        : m_window(window)
        , m_recent(recent)
    {
    }

    // As ::poll(2); a readiness counts as traffic.
    int poll(pollfd *fds, nfds_t count, int timeoutMs);

    // Traffic that poll() did not see (a message taken without waiting).
    void noteTraffic(Clock::time_point now = Clock::now())
    {
        m_gap = now - m_last;
        m_last = now;
    }

    // Whether a wait with this time-out, starting now, spins first: the
    // last two messages came within the window and the last one recently.
    bool wouldSpin(int timeoutMs, Clock::time_point now = Clock::now()) const
    {
        return timeoutMs != 0 && m_window.count() > 0 && m_gap <= m_window && now - m_last < m_recent;
    }

private:
    std::chrono::microseconds m_window;
    std::chrono::microseconds m_recent;
    Clock::time_point m_last{};
    // Between the last two messages; none yet counts as far apart.
    Clock::duration m_gap = Clock::duration::max();
};
