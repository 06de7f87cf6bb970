/*
 * Catches what programs write to the system log by serving /dev/log from a socket of the test's
 * own. The parent reruns the current test function in a child with a private mount namespace and
 * hands it the parent's namespace as a marker; the child compares that with its own to know where
 * it is. There prepareDevices() first puts a small tmpfs over /dev, and then an object of the
 * class binds the socket on it. Both ways of reading drain that socket into one growing list.
 */
#include "syslogcapture.h"

#include "testprocess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Holds the parent's mount namespace, so that the child can tell it left it.
constexpr char Marker[] = "RYX_TEST_SYSLOG_CAPTURE";
constexpr char LogPath[] = "/dev/log";
// glibc's syslog sends at most a few kilobytes; larger would be cut.
constexpr size_t MaxDatagram = 65536;

// The link's text carries the namespace's inode number, so two processes get the same text just
// when they share the namespace.
QString mountNamespace()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"));
}

// Reads errno, so call it before anything else can change that.
QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// Brings one entry of the real /dev, kept under stash, back into the new one. An entry that the
// host lacks counts as success.
bool bindBack(const QByteArray &stash, const char *name, bool directory, QString *error)
{
    const QByteArray source = stash + '/' + name;
    const QByteArray target = QByteArray("/dev/") + name;
    struct stat info {};
    if (::lstat(source.constData(), &info) != 0)
        return true;  // not on this host either
    // A bind mount needs an existing target of the same kind, so an empty directory or file is
    // made first.
    if (directory) {
        if (::mkdir(target.constData(), 0755) != 0) {
            *error = systemError(QString::fromLatin1(target));
            return false;
        }
    } else {
        const int fd = ::open(target.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            *error = systemError(QString::fromLatin1(target));
            return false;
        }
        ::close(fd);
    }
    if (::mount(source.constData(), target.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *error = systemError(QStringLiteral("bind ") + QString::fromLatin1(target));
        return false;
    }
    return true;
}

} // namespace

SyslogCapture::SyslogCapture()
{
    if (!isInside()) {
        m_error = QStringLiteral("not inside a private mount namespace");
        return;
    }
    // Non-blocking, because receive() reads until the queue is empty; a blocking socket would hang
    // there after the last message.
    m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_socket.isValid()) {
        m_error = systemError(QStringLiteral("socket"));
        return;
    }
    ::unlink(LogPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sizeof counts the terminating NUL: 9 bytes for the 8 characters of the path.
    std::memcpy(address.sun_path, LogPath, sizeof LogPath);
    // Sending to the socket needs write permission on its path, and the umask may have taken that
    // away; 0666 lets programs under other users log too.
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::chmod(LogPath, 0666) != 0) {
        m_error = systemError(QStringLiteral("bind /dev/log"));
        m_socket.reset();
    }
}

SyslogCapture::~SyslogCapture()
{
    if (m_socket.isValid())
        ::unlink(LogPath);
}

bool SyslogCapture::isListening() const
{
    return m_socket.isValid();
}

QString SyslogCapture::errorString() const
{
    return m_error;
}

// Messages collected before the call count as well, since the search starts at index 0; checked
// keeps later rounds from searching them again. A timeout of 0 still looks once, a negative one
// waits without limit. Returns the whole message, or a null string when time runs out.
QString SyslogCapture::waitForText(const QString &text, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype checked = 0;
    for (;;) {
        receive(0);
        for (; checked < m_messages.size(); ++checked) {
            if (m_messages.at(checked).contains(text))
                return m_messages.at(checked);
        }
        if (deadline.hasExpired() || !m_socket.isValid())
            return QString();
        receive(int(deadline.remainingTime()));
    }
}

QStringList SyslogCapture::messages()
{
    receive(0);
    return m_messages;
}

// Waits up to timeoutMs for the first datagram, then takes all that are queued without waiting
// further.
void SyslogCapture::receive(int timeoutMs)
{
    if (!m_socket.isValid())
        return;
    pollfd entry{m_socket.get(), POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return;
    QByteArray buffer(qsizetype(MaxDatagram), Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), buffer.data(), MaxDatagram, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The usual way out: EAGAIN once the queue is empty.
        if (got < 0)
            return;
        m_messages << QString::fromUtf8(buffer.constData(), qsizetype(got));
    }
}

bool SyslogCapture::isInside()
{
    // The marker alone is not enough: a mistake must never mount over the
    // host's /dev.
    const QString parent = qEnvironmentVariable(Marker);
    return !parent.isEmpty() && parent != mountNamespace();
}

QString SyslogCapture::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for a mount namespace");
    if (TestProcess::toolPath(QStringLiteral("unshare")).isEmpty())
        return QStringLiteral("unshare is not installed");
    QString output;
    // Being root is not enough, as a container may still forbid new namespaces, so one is tried
    // with a command that does nothing.
    if (!TestProcess::runTool({QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("true")}, &output))
        return QStringLiteral("no mount namespace: ") + output;
    return QString();
}

bool SyslogCapture::prepareDevices(QString *error)
{
    // A repeated call in the same process must not mount a second tmpfs over the first, which
    // would hide a bound /dev/log.
    static bool prepared = false;
    if (prepared)
        return true;
    if (!isInside()) {
        *error = QStringLiteral("not inside a private mount namespace");
        return false;
    }
    // Nothing done here may reach the host's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = systemError(QStringLiteral("make / private"));
        return false;
    }
    // mkdtemp() replaces the X's in this buffer, so stash holds the real path afterwards.
    QByteArray stash = "/tmp/ryx-dev-XXXXXX";
    if (!::mkdtemp(stash.data())) {
        *error = systemError(QStringLiteral("mkdtemp"));
        return false;
    }
    // Recursive, so that mounts below /dev such as pts come along; once the tmpfs covers /dev, the
    // stash is the way to reach them.
    bool ok = ::mount("/dev", stash.constData(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!ok)
        *error = systemError(QStringLiteral("bind /dev"));
    if (ok && ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        *error = systemError(QStringLiteral("tmpfs on /dev"));
        ok = false;
    }
    if (ok) {
        // After a failure ok short-circuits the remaining calls, so error keeps the first reason.
        for (const char *node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"})
            ok = ok && bindBack(stash, node, false, error);
        for (const char *directory : {"pts", "shm"})
            ok = ok && bindBack(stash, directory, true, error);
        const struct {
            const char *name;
            const char *target;
        } links[] = {{"fd", "/proc/self/fd"},
                     {"stdin", "/proc/self/fd/0"},
                     {"stdout", "/proc/self/fd/1"},
                     {"stderr", "/proc/self/fd/2"}};
        for (const auto &link : links) {
            if (ok && ::symlink(link.target, (QByteArray("/dev/") + link.name).constData()) != 0) {
                *error = systemError(QStringLiteral("symlink /dev/") + QLatin1String(link.name));
                ok = false;
            }
        }
    }
    ::umount2(stash.constData(), MNT_DETACH);
    ::rmdir(stash.constData());
    // The entries bound from the stash are mounts of their own and outlive its detaching.
    prepared = ok;
    return ok;
}

// mountNamespace() is evaluated here, in the parent, so the child's isInside() compares the
// parent's namespace with its own.
bool SyslogCapture::runChild(const char *function, const char *tag, QByteArray &output, bool &skipped, int timeoutMs)
{
    return TestProcess::runInChild({QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private")},
                                   Marker, mountNamespace(), function, tag, output, skipped, timeoutMs);
}
