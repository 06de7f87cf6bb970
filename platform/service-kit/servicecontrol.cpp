/*
 * Sends one request line over a stream socket and turns what happens on the connection into a
 * Result. The order is fixed: connect, send, collect bytes up to the first newline, and for
 * "terminate" go on reading until the connection ends. The reply and the ending have one deadline
 * each, shared by all reads of that stage, so single bytes arriving slowly do not extend the wait.
 * Nothing is kept between calls.
 */
#include "servicecontrol.h"

#include <core/util/uniquefd.h>

#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// The running copy answers from its main thread, which may be busy with one
// of the service's own commands for a few seconds.
constexpr int ReplyTimeoutMs = 15000;
// After "terminate" the service plugs its devices out, which may take 10 s.
constexpr int EndTimeoutMs = 30000;

// Reads errno, so it has to run before any other call that could change it.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Waits until fd is readable; false on time-out or error.
bool waitReadable(int fd, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The remaining time is worked out anew on each pass, so a signal does not restart the
        // full wait. An expired deadline gives 0, which makes poll look once and return.
        const int ready = ::poll(&entry, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        // A hang-up or a socket error also counts as ready; the recv that follows then finds out
        // which it was.
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

namespace ServiceControl {

Result request(const QString &socketPath, const QByteArray &line, QByteArray *reply, QString *error)
{
    QString ignoredError;
    QString &why = error ? *error : ignoredError;
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The ">=" keeps one byte for the closing NUL, which the zeroed address supplies. With a
    // 108-byte sun_path the longest path is 107 bytes.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        why = QStringLiteral("the socket path is too long: ") + socketPath;
        return Result::Failed;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        why = systemError("socket");
        return Result::Failed;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Copied first, because building the message may change errno before the cases below look
        // at it.
        const int code = errno;
        why = systemError("connect");
        if (code == ENOENT || code == ECONNREFUSED || code == ENOTDIR)
            return Result::NotRunning;
        return code == EACCES || code == EPERM ? Result::Refused : Result::Failed;
    }

    const QByteArray message = line + '\n';
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
    // process by default.
    if (::send(socket.get(), message.constData(), size_t(message.size()), MSG_NOSIGNAL) != message.size()) {
        const int code = errno;
        why = systemError("send");
        // A copy that refuses the peer closes before the request is written.
        return code == EPIPE || code == ECONNRESET ? Result::Refused : Result::Failed;
    }

    QByteArray answer;
    const QDeadlineTimer replyDeadline(ReplyTimeoutMs);
    while (!answer.contains('\n')) {
        if (!waitReadable(socket.get(), replyDeadline)) {
            why = QStringLiteral("no reply from the running copy");
            return Result::Failed;
        }
        char buffer[MaxLineLength];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0 && errno != ECONNRESET) {
                why = systemError("recv");
                return Result::Failed;
            }
            why = QStringLiteral("the running copy closed the connection without a reply");
            // A close before the first byte means refusal; a close in the middle of a line is a
            // failure.
            return answer.isEmpty() ? Result::Refused : Result::Failed;
        }
        answer.append(buffer, got);
        // Bytes after the newline count towards the limit too.
        if (answer.size() > MaxLineLength) {
            why = QStringLiteral("the reply is too long");
            return Result::Failed;
        }
    }
    answer.truncate(answer.indexOf('\n'));
    if (reply)
        *reply = answer;
    if (answer.startsWith(ReplyError)) {
        // sizeof counts the closing NUL, so 6 bytes are skipped: "error" and the blank after it.
        // "error busy" gives "busy", and a bare "error" gives an empty text.
        why = QString::fromUtf8(answer.mid(int(sizeof ReplyError)));
        return Result::Failed;
    }

    if (line == Terminate) {
        // The copy holds this connection until it has ended.
        const QDeadlineTimer endDeadline(EndTimeoutMs);
        for (;;) {
            if (!waitReadable(socket.get(), endDeadline)) {
                why = QStringLiteral("the running copy did not end in time");
                return Result::Failed;
            }
            char buffer[MaxLineLength];
            const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
            // A closed or broken connection is the sign that the copy has ended; bytes that still
            // arrive are dropped.
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
    }
    return Result::Ok;
}

} // namespace ServiceControl
