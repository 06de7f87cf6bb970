/*
 * Derives a fixed-length name from a program's identity and finds a folder that the given user
 * owns. The two tasks are independent: instanceKey only hashes, while instanceDirectory takes the
 * runtime folder or makes its own and hands it out after checkOwnedFolder has accepted it. On
 * failure the reason is in error and directory is left untouched.
 */
#include "instancelocation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace InstanceLocation {

QString instanceKey(const InstanceIdentity &identity, uid_t uid)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each value ends with a NUL, so that no two different sets of names
    // run together into the same bytes.
    for (const QString &part : {identity.organisation, identity.domain, identity.application,
                                QString::number(qulonglong(uid))}) {
        hash.addData(part.toUtf8());
        // The length is given because a view that looked for the end of the string itself would be
        // empty. "ab", "c" and "a", "bc" differ by where this byte falls.
        hash.addData(QByteArrayView("\0", 1));
    }
    return QString::fromLatin1(hash.result().toHex().left(32));
}

QString temporaryDirectoryName(uid_t uid)
{
    return QStringLiteral("ryx-instance-%1").arg(qulonglong(uid));
}

static bool checkOwnedFolder(const QString &path, uid_t uid, QString &error)
{
    struct stat info {};
    // lstat looks at a link itself instead of its target, so a link to a folder fails the next
    // test.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (info.st_uid != uid) {
        error = QStringLiteral("%1 belongs to uid %2, not to uid %3").arg(path).arg(info.st_uid).arg(uid);
        return false;
    }
    return true;
}

bool instanceDirectory(uid_t uid, QString &directory, QString &error)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        // An unusable runtime folder is an error and not a reason to fall back: two starts that
        // chose different folders would each get a lock.
        if (!checkOwnedFolder(runtime, uid, error))
            return false;
        directory = runtime;
        return true;
    }
    const QString path = QDir::tempPath() + QLatin1Char('/') + temporaryDirectoryName(uid);
    // EEXIST is the usual case after the first start; the check below decides whether what exists
    // is acceptable.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Must come before chmod, which follows links and would change the target's mode.
    if (!checkOwnedFolder(path, uid, error))
        return false;
    // A folder we made earlier under a wider umask, or one we own that
    // someone widened: others must not reach the socket.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        error = QStringLiteral("cannot restrict %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    directory = path;
    return true;
}

} // namespace InstanceLocation
