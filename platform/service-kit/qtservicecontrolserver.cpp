/*
 * Lets one copy of a service run at a time and serves short text requests on a local socket.
 * open() takes a file lock before it touches the socket, then a notifier hands each new caller to
 * acceptConnections(), which admits only uid 0. A connection carries one line: it is collected,
 * passed to handle(), answered and dropped by finish(). A terminate caller's descriptor is instead
 * parked until the object is destroyed, so its closing tells the caller that the copy is done.
 * Everything is driven by the event loop, so callbacks into the service hold up other callers
 * while they run.
 */
#include "qtservicecontrolserver.h"

#include "qtservice.h"
#include "servicecontrol.h"
#include "servicekitlogcategory.h"
#include "servicelocations.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A root caller that connects and then says nothing is dropped after this.
constexpr int RequestTimeoutMs = 5000;

QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// The directory is the only guard of the socket between bind and chmod, so it
// must be ours and closed to everybody else.
bool prepareDirectory(const QString &directory, QString *error)
{
    const QByteArray path = directory.toLocal8Bit();
    // An existing directory is accepted here and then has to pass the checks below, the same as a
    // new one.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = systemError(QStringLiteral("cannot create ") + directory);
        return false;
    }
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link in this place fails the directory test
    // instead of leading elsewhere.
    if (::lstat(path.constData(), &info) != 0) {
        *error = systemError(directory);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = directory + QStringLiteral(" is not a directory");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 belongs to uid %2").arg(directory).arg(info.st_uid);
        return false;
    }
    // Repairs a directory of ours with another mode, for example 0755, and also one whose owner
    // bits the umask removed at creation.
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
        *error = systemError(QStringLiteral("cannot restrict ") + directory);
        return false;
    }
    return true;
}

} // namespace

// One admitted caller with its unfinished input. Members are destroyed in reverse order, so fd
// stands first: the notifier must be gone before the descriptor it watches is closed.
class QtServiceControlServer::Connection
{
public:
    UniqueFd fd;
    QByteArray buffer;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timer;
};

QtServiceControlServer::QtServiceControlServer(QtServiceBase *service) : m_service(service) {}

QtServiceControlServer::~QtServiceControlServer()
{
    close();
}

bool QtServiceControlServer::open(QString *error)
{
    const QString name = m_service->serviceName();
    if (!prepareDirectory(ServiceLocations::runtimeDirectory(name), error))
        return false;

    const QByteArray lockPath = ServiceLocations::lockFilePath(name).toLocal8Bit();
    // The lock belongs to the open file, so close-on-exec matters: a program started by the
    // service would otherwise inherit it and keep it after the service has ended. The file may
    // stay on disk, since its existence means nothing without the lock.
    UniqueFd lock(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.isValid()) {
        *error = systemError(QStringLiteral("cannot open ") + QString::fromLocal8Bit(lockPath));
        return false;
    }
    // LOCK_NB makes a second copy fail at once instead of waiting for the first to end. The kernel
    // releases the lock when its holder dies, so a crash does not block the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? QStringLiteral("%1 is already running").arg(name)
                                      : systemError(QStringLiteral("cannot lock ") + QString::fromLocal8Bit(lockPath));
        return false;
    }

    const QString socketPath = ServiceLocations::controlSocketPath(name);
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The equal case is refused too, to leave room for the terminating zero: with the 108 bytes
    // Linux has here, a path may have 107.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("the socket path is too long: ") + socketPath;
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    // Holding the lock, any socket file left here is a dead copy's.
    struct stat info {};
    // bind() fails on an existing name, so a leftover must go first. Anything but a socket is left
    // alone and reported.
    if (::lstat(path.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = socketPath + QStringLiteral(" is not a socket");
            return false;
        }
        if (::unlink(path.constData()) != 0) {
            *error = systemError(QStringLiteral("cannot remove the stale ") + socketPath);
            return false;
        }
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.isValid()) {
        *error = systemError(QStringLiteral("socket"));
        return false;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *error = systemError(QStringLiteral("cannot bind ") + socketPath);
        return false;
    }
    // A non-empty m_socketPath means that a socket file of ours exists and has to be removed; the
    // failure branch below removes the file and clears the path again.
    m_socketPath = socketPath;
    if (::chmod(path.constData(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        *error = systemError(QStringLiteral("cannot listen on ") + socketPath);
        ::unlink(path.constData());
        m_socketPath.clear();
        return false;
    }

    // Members take over only after every step has succeeded. On an earlier return the local
    // descriptors close themselves, which also gives up the lock.
    m_lock = std::move(lock);
    m_listener = std::move(listener);
    m_notifier = std::make_unique<QSocketNotifier>(m_listener.get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { acceptConnections(); });
    return true;
}

void QtServiceControlServer::close()
{
    // The notifier goes before its descriptor. The second call, from the destructor, finds
    // everything empty and does nothing.
    m_notifier.reset();
    m_listener.reset();
    m_connections.clear();
    if (!m_socketPath.isEmpty()) {
        ::unlink(m_socketPath.toLocal8Bit().constData());
        m_socketPath.clear();
    }
}

void QtServiceControlServer::acceptConnections()
{
    // One activation may stand for several callers, so accept until the non-blocking listener has
    // no more.
    for (;;) {
        UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.isValid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                qCWarning(lcServiceKit) << "accept on the control socket:" << std::strerror(errno);
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // The two call checks must come before the uid test: peer starts zeroed, and uid 0 is
        // root, so a failed query would otherwise pass as root. A refused descriptor closes at the
        // end of this pass.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer
            || peer.uid != 0) {
            qCWarning(lcServiceKit) << "control request from uid" << peer.uid << "pid" << peer.pid << "refused";
            continue;
        }

        auto connection = std::make_unique<Connection>();
        // The lambdas may keep this pointer: the vector owns the connection through a unique_ptr,
        // so growth moves the pointer, not the object.
        Connection *raw = connection.get();
        raw->fd = std::move(fd);
        raw->notifier = std::make_unique<QSocketNotifier>(raw->fd.get(), QSocketNotifier::Read);
        raw->timer = std::make_unique<QTimer>();
        raw->timer->setSingleShot(true);
        QObject::connect(raw->timer.get(), &QTimer::timeout, this, [this, raw] { finish(raw, QByteArray()); });
        QObject::connect(raw->notifier.get(), &QSocketNotifier::activated, this, [this, raw] {
            for (;;) {
                char buffer[ServiceControl::MaxLineLength];
                const ssize_t got = ::recv(raw->fd.get(), buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (got <= 0) {
                    finish(raw, QByteArray());
                    return;
                }
                // A request may arrive in pieces, such as "ab" and then "c\n"; the buffer joins
                // them across activations.
                raw->buffer.append(buffer, got);
                const qsizetype end = raw->buffer.indexOf('\n');
                if (end >= 0) {
                    // processCommand may run an event loop of its own: this
                    // connection must not be read or timed out meanwhile.
                    raw->notifier->setEnabled(false);
                    raw->timer->stop();
                    bool holdOpen = false;
                    // Only the text before the first newline is used; anything after it is
                    // discarded, so a connection carries a single request.
                    const QByteArray reply = handle(raw->buffer.left(end), holdOpen);
                    finish(raw, reply, holdOpen);
                    return;
                }
                // No newline within the permitted length: the caller is dropped without a reply,
                // which keeps the buffer small.
                if (raw->buffer.size() >= ServiceControl::MaxLineLength) {
                    finish(raw, QByteArray());
                    return;
                }
            }
        });
        // Started once and not renewed by incoming bytes, so the whole line must arrive within
        // 5000 ms.
        raw->timer->start(RequestTimeoutMs);
        m_connections.push_back(std::move(connection));
    }
}

QByteArray QtServiceControlServer::handle(const QByteArray &request, bool &holdOpen)
{
    if (request == ServiceControl::Terminate) {
        // runService() reads this flag after the loop has ended, to decide on stop(). quit() only
        // asks the loop to end, so the reply is still sent when this returns.
        m_terminateRequested = true;
        holdOpen = true;
        QCoreApplication::quit();
        return ServiceControl::ReplyOk;
    }
    if (request == ServiceControl::Pause) {
        m_service->pause();
        return ServiceControl::ReplyOk;
    }
    if (request == ServiceControl::Resume) {
        m_service->resume();
        return ServiceControl::ReplyOk;
    }
    if (request == ServiceControl::Status)
        return QByteArray(ServiceControl::ReplyRunning) + ' ' + QByteArray::number(::getpid());
    const QByteArray commandPrefix = QByteArray(ServiceControl::Command) + ' ';
    if (request.startsWith(commandPrefix)) {
        bool ok = false;
        // What follows the prefix must be a whole int: "12" gives 12, while empty text, "abc" or
        // an overflowing number gives the error reply and the service is not called.
        const int code = request.mid(commandPrefix.size()).toInt(&ok);
        if (!ok)
            return QByteArray(ServiceControl::ReplyError) + " bad command code";
        // The reply goes out after this returns, so the caller waits for the command's work to
        // finish.
        m_service->processCommand(code);
        return ServiceControl::ReplyOk;
    }
    return QByteArray(ServiceControl::ReplyError) + " unknown request";
}

void QtServiceControlServer::finish(Connection *connection, const QByteArray &reply, bool holdOpen)
{
    // With both sources silenced, neither new input nor the timeout can call finish() again for a
    // connection that is waiting for its removal.
    connection->notifier->setEnabled(false);
    connection->timer->stop();
    if (!reply.isEmpty()) {
        const QByteArray line = reply + '\n';
        // MSG_NOSIGNAL keeps a caller that has gone away from ending the service with SIGPIPE, and
        // MSG_DONTWAIT keeps a slow one from blocking the main thread. A partial send counts as a
        // failure, and such a connection is not held open.
        if (::send(connection->fd.get(), line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT)
            != line.size())
            qCWarning(lcServiceKit) << "control reply not sent:" << std::strerror(errno);
        else if (holdOpen)
            m_waiting.push_back(std::move(connection->fd));
    }
    // Closes the connection for an ordinary request; a terminate caller's descriptor has already
    // moved to m_waiting.
    connection->fd.reset();
    // The notifier is still delivering its signal here; it goes in the next pass.
    QMetaObject::invokeMethod(
        this,
        [this, connection] {
            // Searches by address and does not touch the object first: close() may have emptied
            // the list before this queued call runs, and then nothing is found.
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                if (it->get() == connection) {
                    m_connections.erase(it);
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}
