#include "ownername.h"

#include <QHostInfo>

#include <algorithm>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace {

// The login name of the real user; empty without a password entry.
QString loginName()
{
    // getpwuid_r with a buffer of its own: the manager's threads may ask the
    // password database too.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::string buffer(size_t(size), '\0');
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_name == nullptr)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace

QString composeOwnerName(const QString &login, const QString &hostName, unsigned capacity)
{
    if (capacity <= 1)
        return QString();
    const QString host = hostName.section(QLatin1Char('.'), 0, 0);
    QString owner = login.isEmpty() ? host : login + QLatin1Char('@') + host;
    // The records' fields keep capacity - 1 units and their NUL; a pair cut
    // in half would not decode on the other side.
    qsizetype units = std::min<qsizetype>(owner.size(), qsizetype(capacity - 1));
    if (units > 0 && units < owner.size() && owner.at(units - 1).isHighSurrogate())
        --units;
    owner.truncate(units);
    return owner;
}

QString ownerNameText(unsigned capacity)
{
    return composeOwnerName(loginName(), QHostInfo::localHostName(), capacity);
}

void getOwnerName(char16_t *buffer, unsigned capacity)
{
    if (buffer == nullptr || capacity == 0)
        return;
    const QString owner = ownerNameText(capacity);
    std::copy_n(reinterpret_cast<const char16_t *>(owner.utf16()), owner.size(), buffer);
    buffer[owner.size()] = u'\0';
}
