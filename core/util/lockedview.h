#pragma once

// An object seen with its own lock held, for as long as the view lives: a
// list hands one out instead of lock() and unlock(), so that what a caller
// finds through it stays listed and alive until the view goes.
//
//   const VARADeviceList::Locked devices = list.locked();
//   if (VARADevice *device = devices->find(busno, addr)) ...use device...
//
// The lock is the object's recursive CMutex: the object's own calls through
// the view take it once more.

#include <core/util/cmutex.h>

template <typename Object>
class LockedView
{
public:
    // Only the object itself knows its lock.
    LockedView(Object &object, CMutex &lock)
        : m_object(&object)
        , m_locker(lock)
    {
    }
    LockedView(LockedView &&) noexcept = default;
    LockedView(const LockedView &) = delete;
    LockedView &operator=(const LockedView &) = delete;
    LockedView &operator=(LockedView &&) = delete;

    Object *operator->() const { return m_object; }
    Object &operator*() const { return *m_object; }

private:
    Object *m_object;
    CMutexLocker m_locker;
};
