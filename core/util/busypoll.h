#pragma once

// poll(2) for the threads of the URB road, with an optional spin. A thread
// that sleeps between two messages pays a wake-up on another core (tens of
// microseconds on a virtual machine) at every hop; a spin saves it but holds
// a core while it lasts. So the road blocks by default, and spins only when
// asked (RYX_BUSY_POLL_US, at most MaxWindow), only while a reply is
// outstanding, and only while messages stream: the last two came closer
// together than the stream gap and the last one recently, and not for a
// while after spins that caught nothing. An idle or sparse road (a mouse's
// reports, a device polled every 300 us) never spins.
//
//   BusyPoll waiting = BusyPoll::forRoad();   // one per waiting thread
//   pollfd fds[1] = {{fd, POLLIN, 0}};
//   waiting.setReplyOutstanding(pending > 0);
//   if (waiting.poll(fds, 1, 1000) > 0) ...
//
// Not thread-safe: each waiting thread keeps its own.

#include <chrono>
#include <poll.h>

class BusyPoll
{
public:
    using Clock = std::chrono::steady_clock;

    // The service's environment variable: how long a wait may spin, in
    // microseconds. Unset, empty, 0 or not a number: no spin.
    static constexpr const char *Variable = "RYX_BUSY_POLL_US";
    // A longer spin buys nothing a blocking wait does not, and costs a core.
    static constexpr std::chrono::microseconds MaxWindow{50};
    // Messages further apart than this are no stream: a device polled every
    // 300 us, a mouse's reports.
    static constexpr std::chrono::microseconds DefaultStreamGap{250};
    // How recent the last message must be for the next wait to spin.
    static constexpr std::chrono::microseconds DefaultRecent{2000};
    static constexpr std::chrono::milliseconds StreamingWindow{10};
    // A spin that comes to nothing makes the next waits block: one after the
    // first such spin, twice as many after each further one in a row, at
    // most this many; a spin that catches its message ends the pause. Where
    // the replies come later than the window (a large transfer's answer),
    // spinning would only burn the core.
    static constexpr int MaxSkippedWaits = 64;

    // window: how long a wait spins before it blocks (0: never). streamGap:
    // how close together the last two messages must have come.
    explicit BusyPoll(std::chrono::microseconds window, std::chrono::microseconds streamGap = DefaultStreamGap,
                      std::chrono::microseconds recent = DefaultRecent)
        : m_window(window)
        , m_streamGap(streamGap)
        , m_recent(recent)
    {
    }

    // A road thread's wait, with the window that the environment asks for.
    static BusyPoll forRoad() { return BusyPoll(windowFromEnvironment()); }
    // The window that a value of Variable asks for: 0 for none, an empty
    // text, anything but digits or 0; at most MaxWindow.
    static std::chrono::microseconds windowFrom(const char *text);
    static std::chrono::microseconds windowFromEnvironment();

    std::chrono::microseconds window() const { return m_window; }

    // As ::poll(2); a readiness counts as traffic.
    int poll(pollfd *fds, nfds_t count, int timeoutMs);

    // Zero-time-out polls for up to the window, yielding between them: the
    // count of ready descriptors, 0 when the window passed, -1 on failure.
    // For a thread that blocks in a call of its own (a read) after it.
    int spin(pollfd *fds, nfds_t count);

    // Traffic that poll() did not see (a message taken without waiting).
    // Each message ends one wait, which counts against a pause in spinning.
    void noteTraffic(Clock::time_point now = Clock::now())
    {
        m_gap = now - m_last;
        m_last = now;
        if (m_skippedWaits > 0)
            --m_skippedWaits;
    }

    // Whether messages stream: the last came within StreamingWindow. A
    // thread whose read can time out then waits in the read itself rather
    // than in a poll before it: one system call per message.
    bool streaming(Clock::time_point now = Clock::now()) const { return now - m_last < StreamingWindow; }

    // Whether the thread waits for the answer to something it sent; a wait
    // for a request from the other side (none outstanding) never spins.
    void setReplyOutstanding(bool outstanding) { m_replyOutstanding = outstanding; }

    // Whether a wait with this time-out, starting now, spins first.
    bool wouldSpin(int timeoutMs, Clock::time_point now = Clock::now()) const
    {
        return timeoutMs != 0 && m_window.count() > 0 && m_replyOutstanding && m_skippedWaits == 0
            && m_gap <= m_streamGap && now - m_last < m_recent;
    }

private:
    std::chrono::microseconds m_window;
    std::chrono::microseconds m_streamGap;
    std::chrono::microseconds m_recent;
    bool m_replyOutstanding = true;
    // The pause after spins that came to nothing: its length and what is left.
    int m_pause = 0;
    int m_skippedWaits = 0;
    Clock::time_point m_last{};
    // Between the last two messages; none yet counts as far apart.
    Clock::duration m_gap = Clock::duration::max();
};
