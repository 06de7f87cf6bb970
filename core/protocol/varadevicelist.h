#pragma once

// The devices of one device server, in the order they were appended. The
// list owns its devices: clear() and the destructor delete them.
//
//   list.lock();                       // keeps found devices alive
//   if (VARADevice *device = list.find(busno, addr)) ...use device...
//   list.unlock();
//
// Threads: the lock (recursive) guards membership only; every operation
// below takes it. A pointer that find(), findByPort() or at() returned is
// safe while the caller holds the lock, or while no other thread can remove
// or delete devices (the session's list is complete and only its receive
// thread changes it). Removing a device (remove, delete, clear) takes the
// lock, so it waits for a walker that holds it. Lock order: a session's
// connection lock, then this lock, then a device's own lock.

#include <core/util/cmutex.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class VARADevice;

class VARADeviceList
{
public:
    VARADeviceList() = default;
    // clear().
    ~VARADeviceList();

    VARADeviceList(const VARADeviceList &) = delete;
    VARADeviceList &operator=(const VARADeviceList &) = delete;

    void lock();
    void unlock();

    // Takes ownership. A device of another list leaves that one first; one
    // already here is not added twice.
    void append(VARADevice *device);
    // Unlinks without destroying: the caller owns the device then. True
    // when it was in the list.
    bool remove(VARADevice *device);
    // Null when absent.
    VARADevice *find(uint8_t busno, uint8_t addr) const;
    // The first device with this port number, idVendor and idProduct.
    VARADevice *findByPort(uint32_t portNumber, uint16_t vendorId, uint16_t productId) const;
    // Deletes every device; their number. The devices leave the list under
    // the lock and are destroyed after it, so no walker finds one dying.
    size_t clear();

    size_t count() const;
    // Null beyond count().
    VARADevice *at(size_t index) const;

private:
    mutable CMutex m_lock;
    std::vector<VARADevice *> m_devices;
};
