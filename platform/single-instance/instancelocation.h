#pragma once

// Where a program's single-instance lock and socket live, and the key that
// names them: one per program and user.
//   QString directory, error;
//   if (!InstanceLocation::instanceDirectory(::getuid(), directory, error)) ...
//   const QString lock = directory + '/' + InstanceLocation::instanceKey(identity, ::getuid()) + ".lock";

#include <QString>

#include <sys/types.h>

// The names that make a program what it is; also the settings files' names.
struct InstanceIdentity
{
    QString organisation;
    QString domain;
    QString application;
};

namespace InstanceLocation {

// The hex of a SHA-256 over the three names and the uid, cut to 32 digits
// (128 bits): long enough to never collide, short enough for a socket path.
QString instanceKey(const InstanceIdentity &identity, uid_t uid);

// The user's runtime folder ($XDG_RUNTIME_DIR); without one a folder of the
// temporary folder named with the uid, made with mode 0700. False with the
// reason in error when the folder cannot be made, is no folder (a link
// included) or belongs to another user: whoever owns it could answer our
// second start or hold our lock.
[[nodiscard]] bool instanceDirectory(uid_t uid, QString &directory, QString &error);

// The folder name below the temporary folder.
QString temporaryDirectoryName(uid_t uid);

} // namespace InstanceLocation
