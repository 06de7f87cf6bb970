#include "cthread.h"

#include <core/util/logcategories.h>

bool CThread::start(Callback callback, void *userData)
{
    // A running thread may be reading the callback and its data right now.
    if (m_started) {
        qCWarning(lcUtil, "%s:%d: thread started again before it was joined", __FILE__, __LINE__);
        return false;
    }
    m_callback = callback;
    m_userData = userData;
    return startThread();
}

bool CThread::startThread()
{
    if (!m_callback)
        return false;
    if (m_started) {
        // Overwriting the handle would leave the running thread unjoinable.
        qCWarning(lcUtil, "%s:%d: thread started again before it was joined", __FILE__, __LINE__);
        return false;
    }
    const int result = pthread_create(&m_handle, nullptr, &CThread::threadEntry, this);
    if (result != 0) {
        qCWarning(lcUtil, "creating a thread failed: %s", qUtf8Printable(qt_error_string(result)));
        return false;
    }
    m_started = true;
    return true;
}

bool CThread::join()
{
    if (!m_started) {
        qCWarning(lcUtil, "%s:%d: joining a thread that was not started", __FILE__, __LINE__);
        return false;
    }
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
