#pragma once

// The lock that makes a process the running instance: an exclusive flock on
// a file, which the kernel lets go when the process ends in whatever way, so
// a lock left by a killed instance is simply taken by the next start.
//   InstanceLock lock;
//   switch (lock.take(path, error)) { case InstanceLock::Outcome::Taken: ... }

#include <core/util/uniquefd.h>

#include <QString>

class InstanceLock
{
public:
    enum class Outcome {
        Taken,
        HeldElsewhere, // a living process holds it
        Failed,        // error tells why
    };

    // Opens or creates path (mode 0600, close-on-exec) and locks it without
    // waiting; the lock lasts as long as this object.
    [[nodiscard]] Outcome take(const QString &path, QString &error);

    bool isHeld() const { return m_fd.isValid(); }

private:
    UniqueFd m_fd;
};
