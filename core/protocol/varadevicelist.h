#pragma once

// The devices of one device server, in the order they were appended. The
// list owns its devices: erase(), clear() and the destructor destroy them,
// remove() hands one back to the caller.
//
//   const VARADeviceList::Locked devices = list.locked();   // keeps found devices alive
//   if (VARADevice *device = devices->find(busno, addr)) ...use device...
//
// Threads: the lock (recursive) guards membership only; every operation
// below takes it. A pointer that find(), findByPort() or at() returned is
// safe while the caller holds a Locked view, or while no other thread can
// remove devices (the session's list is complete and only its receive
// thread changes it). Removing a device (remove, erase, clear) takes the
// lock, so it waits for every view of another thread. Lock order: a
// session's connection lock, then this lock, then a device's own lock.

#include <core/util/cmutex.h>
#include <core/util/lockedview.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class VARADevice;

class VARADeviceList
{
public:
    // The list with its lock held, for as long as the view lives.
    using Locked = LockedView<VARADeviceList>;

    VARADeviceList() = default;
    // clear().
    ~VARADeviceList();

    VARADeviceList(const VARADeviceList &) = delete;
    VARADeviceList &operator=(const VARADeviceList &) = delete;

    [[nodiscard]] Locked locked() { return Locked(*this, m_lock); }

    // Takes ownership and gives the device back for use (null for none). A
    // device moves between lists through remove() and append().
    VARADevice *append(std::unique_ptr<VARADevice> device);
    // Unlinks without destroying: the caller owns the device then. Null
    // when it was not in the list.
    [[nodiscard]] std::unique_ptr<VARADevice> remove(VARADevice *device);
    // Unlinks and destroys the device with this key; true when there was one.
    bool erase(uint8_t busno, uint8_t addr);
    // Null when absent.
    VARADevice *find(uint8_t busno, uint8_t addr) const;
    // The first device with this port number, idVendor and idProduct.
    VARADevice *findByPort(uint32_t portNumber, uint16_t vendorId, uint16_t productId) const;
    // Destroys every device; their number. The devices leave the list under
    // the lock and are destroyed after it, so no walker finds one dying.
    size_t clear();

    size_t count() const;
    // Null beyond count().
    VARADevice *at(size_t index) const;

private:
    mutable CMutex m_lock;
    std::vector<std::unique_ptr<VARADevice>> m_devices;
};
