#include "cwaitthread.h"

#include "servicelogcategory.h"

#include <core/util/cevent.h>
#include <core/util/check.h>
#include <core/util/deadline.h>


#include <cerrno>

namespace {
}

CWaitThread::CWaitThread(QObject *parent, uint32_t timeoutMs, bool loop)
    : QThread(parent)
    , m_timeoutMs(timeoutMs)
    , m_loop(loop)
    , m_stopEvent(UniqueEvent::create(false, false))
{
}

CWaitThread::~CWaitThread()
{
    stop();
}

void CWaitThread::stop()
{
    if (!isRunning())
        return;
    setEvent(m_stopEvent.get());
    wait();
}

void CWaitThread::run()
{
    if (!m_watched || !m_stopEvent)
        return;
    // The stop event comes first: a watched event that keeps firing must not
    // hold off the stop, and a wait for "any" takes the lowest signalled index.
    CEvent *events[2] = {m_stopEvent.get(), m_watched};
    const uint64_t timeout = m_timeoutMs == UINT32_MAX ? Deadline::Forever : uint64_t(m_timeoutMs);
    for (;;) {
        int position = -1;
        const int result = waitForMultipleEvents(events, 2, false, timeout, &position);
        if (result == 0 && position == 0)
            return;
        RYX_CHECK_CRITICAL((result == 0 && position == 1) || result == ETIMEDOUT, lcService, return,
                           "event wait failed: %d %d", result, position);
        if (result == ETIMEDOUT)
            Q_EMIT timeoutOccured();
        else
            Q_EMIT eventOccured();
        if (!m_loop)
            return;
    }
}
