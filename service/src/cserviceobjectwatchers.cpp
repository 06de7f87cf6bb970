// Start and stop of the application watchers.

#include "cserviceobject.h"

#include <service/src/cprintqueuewatcher.h>
#include <service/src/cprocesswatcher.h>

void CServiceObject::startWatchers()
{
    if (!m_processWatcher) {
        m_processWatcher = new CProcessWatcher(this);
        m_processWatcher->start();
    }
    if (!m_printQueueWatcher) {
        m_printQueueWatcher = new CPrintQueueWatcher(this);
        m_printQueueWatcher->start();
    }
}

void CServiceObject::stopWatchers()
{
    // Before the devices are plugged out: no check may plug one in again.
    delete m_processWatcher;
    m_processWatcher = nullptr;
    delete m_printQueueWatcher;
    m_printQueueWatcher = nullptr;
}
