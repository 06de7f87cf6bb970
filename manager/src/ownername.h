#pragma once

// The owner text that every request record of this manager carries: the
// login name of the real user, "@" and the host name up to its first dot;
// the short host name alone for a user without a password entry.
//   DEVICE_INFO info;
//   info.ownerName = ownerNameText(OwnerNameCapacity);

#include <QString>

// UTF-16 units of the owner-name fields of the request records, NUL included.
inline constexpr unsigned OwnerNameCapacity = 257;

// The owner text of login and hostName: "login@host" with hostName up to
// its first dot, the short host name alone without login; cut to
// capacity - 1 units, never between the halves of a surrogate pair.
QString composeOwnerName(const QString &login, const QString &hostName, unsigned capacity);

// composeOwnerName of the real user's login name and the local host name.
QString ownerNameText(unsigned capacity);

// ownerNameText(capacity) and a terminating 0 unit into buffer; nothing is
// written for a capacity of 0.
void getOwnerName(char16_t *buffer, unsigned capacity);
