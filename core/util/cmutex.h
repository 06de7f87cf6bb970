#pragma once

// A recursive mutex over POSIX threads: the lock of every shared list and
// protocol object of the core library, which nest their own locked calls.
//
//   CMutexLocker locker(m_lock);   // held until the end of the scope

#include <pthread.h>

class CMutex
{
public:
    // Constant initialisation: a global CMutex is usable by the static
    // initialisers of other files, whatever order they run in.
    constexpr CMutex() noexcept
        : m_mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
    {
    }
    ~CMutex();

    CMutex(const CMutex &) = delete;
    CMutex &operator=(const CMutex &) = delete;

    // Blocks until the calling thread holds one more level; always 0.
    int lock();

    // Releases one level; the platform's result (0, or EPERM for a thread
    // that does not hold the mutex).
    [[nodiscard]] int unlock();

private:
    pthread_mutex_t m_mutex;
};

// Holds one level of a CMutex for the lifetime of the guard; a move hands
// the level on (to a locked view a function returns).
class CMutexLocker
{
public:
    explicit CMutexLocker(CMutex &mutex);
    CMutexLocker(CMutexLocker &&other) noexcept
        : m_mutex(other.m_mutex)
    {
        other.m_mutex = nullptr;
    }
    ~CMutexLocker();

    CMutexLocker(const CMutexLocker &) = delete;
    CMutexLocker &operator=(const CMutexLocker &) = delete;
    CMutexLocker &operator=(CMutexLocker &&) = delete;

private:
    CMutex *m_mutex;
};

// The process-wide lock that serialises all URB forwarding of the service.
CMutex &urbLock();
