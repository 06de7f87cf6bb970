/*
 * Opens the lock file, locks it, writes the pid and only then moves the descriptor into m_fd. A
 * return before that leaves m_fd, and with it isHeld, as it was.
 */
#include "instancelock.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstanceLock::Outcome InstanceLock::take(const QString &path, QString &error)
{
    // Opened without O_TRUNC, because at this point another process may hold the lock and its pid
    // must survive. O_NOFOLLOW makes a link at this path fail.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.isValid()) {
        error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Failed;
    }
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK)
            return Outcome::HeldElsewhere;
        error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Failed;
    }
    // The holder's pid, for whoever looks at a lock by hand.
    const QByteArray pid = QByteArray::number(qlonglong(::getpid())) + '\n';
    // Emptied first, since "812\n" written over "40517\n" would leave "7\n" behind it.
    if (::ftruncate(fd.get(), 0) != 0 || ::write(fd.get(), pid.constData(), size_t(pid.size())) != pid.size()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Failed;
    }
    m_fd = std::move(fd);
    return Outcome::Taken;
}
