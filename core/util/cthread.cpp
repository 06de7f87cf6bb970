/*
 * Starts one POSIX thread on a stored callback and joins it, with m_started allowing one join per
 * successful start. The flag has no lock, so start and join calls must not overlap.
 */
#include "cthread.h"

#include <core/util/check.h>
#include <core/util/logcategories.h>

bool CThread::start(Callback callback, void *userData)
{
    // A running thread may be reading the callback and its data right now.
    RYX_CHECK(!m_started, lcUtil, return false, "thread started again before it was joined");
    // Stored before pthread_create, so the new thread sees both values.
    m_callback = callback;
    m_userData = userData;
    return startThread();
}

bool CThread::startThread()
{
    if (!m_callback)
        return false;
    // Overwriting the handle would leave the running thread unjoinable.
    RYX_CHECK(!m_started, lcUtil, return false, "thread started again before it was joined");
    const int result = pthread_create(&m_handle, nullptr, &CThread::threadEntry, this);
    if (result != 0) {
        qCWarning(lcUtil, "creating a thread failed: %s", qUtf8Printable(qt_error_string(result)));
        return false;
    }
    // Set only on success: after a failed creation, startThread() may be tried again.
    m_started = true;
    return true;
}

bool CThread::join()
{
    RYX_CHECK(m_started, lcUtil, return false, "joining a thread that was not started");
    // Cleared before the join, so a failed join is not repeated on the same handle.
    m_started = false;
    const int result = pthread_join(m_handle, nullptr);
    if (result != 0) {
        qCWarning(lcUtil, "joining a thread failed: %s", qUtf8Printable(qt_error_string(result)));
        return false;
    }
    return true;
}

void *CThread::threadEntry(void *thread)
{
    const CThread *self = static_cast<const CThread *>(thread);
    (void)self->m_callback(self->m_userData);
    return nullptr;
}
