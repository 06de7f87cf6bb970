#pragma once

// One joinable POSIX thread that runs one callback once. Stopping is the
// callback's business: the owner signals its own stop (an event, a pipe) and
// then joins exactly once; the destructor neither stops nor joins.
//
//   if (!m_thread.start(&Reader::loop, this))
//       return false;
//   ...
//   setEvent(m_stopEvent);
//   (void)m_thread.join();

#include <pthread.h>

class CThread
{
public:
    // Runs on the new thread with the user data; the result is not read.
    using Callback = int (*)(void *userData);

    CThread() = default;
    ~CThread() = default;

    // The thread runs with a pointer to this object: it must stay in place.
    CThread(const CThread &) = delete;
    CThread &operator=(const CThread &) = delete;

    // Stores both, then startThread().
    [[nodiscard]] bool start(Callback callback, void *userData);

    // False without a callback, while a started thread is not yet joined, or
    // when the platform refuses the thread; no thread exists then.
    [[nodiscard]] bool startThread();

    // Waits for the end of the thread. False when no thread was started or
    // the platform's join failed; either way the thread counts as gone.
    [[nodiscard]] bool join();

private:
    // Entry of the POSIX thread; its argument is the CThread.
    static void *threadEntry(void *thread);

    pthread_t m_handle{};
    Callback m_callback = nullptr;
    void *m_userData = nullptr;
    // Joining a handle that was never created, or twice, is undefined.
    bool m_started = false;
};
