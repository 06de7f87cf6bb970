#include "cwaitthread.h"

#include <core/util/cevent.h>
#include <core/util/deadline.h>

#include <QLoggingCategory>

#include <cerrno>

namespace {
Q_LOGGING_CATEGORY(lcWait, "ryx.service")
}

CWaitThread::CWaitThread(QObject *parent, uint32_t timeoutMs, bool loop)
    : QThread(parent)
    , m_timeoutMs(timeoutMs)
    , m_loop(loop)
    , m_stopEvent(createEvent(false, false))
{
}

CWaitThread::~CWaitThread()
{
    stop();
    destroyEvent(m_stopEvent);
}

void CWaitThread::stop()
{
    if (!isRunning())
        return;
    setEvent(m_stopEvent);
    wait();
}

void CWaitThread::run()
{
    if (!m_watched || !m_stopEvent)
        return;
    // The stop event comes first: a watched event that keeps firing must not
    // hold off the stop, and a wait for "any" takes the lowest signalled index.
    CEvent *events[2] = {m_stopEvent, m_watched};
    const uint64_t timeout = m_timeoutMs == UINT32_MAX ? Deadline::Forever : uint64_t(m_timeoutMs);
    for (;;) {
        int position = -1;
        const int result = waitForMultipleEvents(events, 2, false, timeout, &position);
        if (result == 0 && position == 0)
            return;
        if (result == 0 && position == 1) {
            Q_EMIT eventOccured();
        } else if (result == ETIMEDOUT) {
            Q_EMIT timeoutOccured();
        } else {
            qCCritical(lcWait) << __FILE__ << __LINE__ << "event wait failed:" << result << position;
            return;
        }
        if (!m_loop)
            return;
    }
}
