/*
 * Every method does its one step on m_sessions under m_lock. The finders and sessions() hand out
 * shared pointers, while remove() and destroy() first move theirs into a local variable, so that
 * letting go of the last one does not happen with the lock held.
 */
#include "varadeviceserverlist.h"

#include <core/protocol/varadeviceserver.h>
#include <core/records/varaaddress.h>

VARADeviceServerList::~VARADeviceServerList()
{
    destroy();
}

void VARADeviceServerList::init()
{
    destroy();
}

void VARADeviceServerList::append(Session session)
{
    // The finders call each entry without a null check, so a null pointer must not get in.
    if (!session)
        return;
    CMutexLocker locked(m_lock);
    m_sessions.append(std::move(session));
}

bool VARADeviceServerList::remove(const VARADeviceServer *session)
{
    Session unlinked;
    {
        CMutexLocker locked(m_lock);
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            if (m_sessions.at(i).get() == session) {
                unlinked = m_sessions.takeAt(i);
                // takeAt() has shifted the later entries, so the walk ends at the first match; a
                // session appended twice stays listed once.
                break;
            }
        }
    }
    // Destroyed here, outside the lock, when nobody else holds it.
    return unlinked != nullptr;
}

VARADeviceServerList::Session VARADeviceServerList::findByAddress(const VARA_ADDRESS &server, bool tls) const
{
    CMutexLocker locked(m_lock);
    for (const Session &session : m_sessions) {
        if (session->hasAddress(server) && session->isTls() == tls)
            return session;
    }
    return nullptr;
}

VARADeviceServerList::Session VARADeviceServerList::findByInstance(uint32_t instance, bool tls) const
{
    // A session whose number is 0 can therefore not be found by its number.
    if (instance == 0)
        return nullptr;
    CMutexLocker locked(m_lock);
    for (const Session &session : m_sessions) {
        if (session->instanceNumber() == instance && session->isTls() == tls)
            return session;
    }
    return nullptr;
}

QList<VARADeviceServerList::Session> VARADeviceServerList::sessions() const
{
    CMutexLocker locked(m_lock);
    return m_sessions;
}

int VARADeviceServerList::count() const
{
    CMutexLocker locked(m_lock);
    return int(m_sessions.size());
}

void VARADeviceServerList::destroy()
{
    QList<Session> gone;
    {
        CMutexLocker locked(m_lock);
        // The swap leaves m_sessions empty at once; a session appended from here on is not touched
        // by the clear() below.
        gone.swap(m_sessions);
    }
    gone.clear();
}
