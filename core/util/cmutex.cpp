#include "cmutex.h"

#include <core/util/check.h>
#include <core/util/logcategories.h>

namespace {

// Constant-initialised (see the constructor), destroyed at process exit.
CMutex s_urbLock;

} // namespace

CMutex::~CMutex()
{
    // Not logged: the URB lock is destroyed during exit, after the logging
    // category may be gone, and glibc leaves a still-held mutex alone (EBUSY).
    (void)pthread_mutex_destroy(&m_mutex);
}

int CMutex::lock()
{
    // A recursive mutex fails only when it is broken (destroyed, or its level
    // counter overflowed); callers have no way to recover, so it is logged.
    const int result = pthread_mutex_lock(&m_mutex);
    RYX_CHECK(result == 0, lcUtil, (void)0, "locking a mutex failed: %s", qUtf8Printable(qt_error_string(result)));
    return 0;
}

int CMutex::unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

CMutexLocker::CMutexLocker(CMutex &mutex)
    : m_mutex(&mutex)
{
    m_mutex->lock();
}

CMutexLocker::~CMutexLocker()
{
    if (!m_mutex)
        return;
    const int result = m_mutex->unlock();
    RYX_CHECK(result == 0, lcUtil, (void)0, "unlocking a mutex failed: %s",
              qUtf8Printable(qt_error_string(result)));
}

CMutex &urbLock()
{
    return s_urbLock;
}
