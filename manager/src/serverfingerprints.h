#pragma once

// The other per-server values of the selection list beside the port keys:
// the SHA-256 pin of an accepted certificate (system scope, which the
// service and ryxm read) and the server's host name.

#include <QByteArray>
#include <QHostAddress>
#include <QSettings>
#include <QString>

// slots/<address>/certSha256 = the Base64 text of the digest as a byte
// array; an empty digest forgets the certificate (the key stays, empty).
// True when stored: answered 0 by the service or written to the local file,
// waiting at most 2 s for the answer.
[[nodiscard]] bool storeServerFingerprint(const QByteArray &sha256, const QHostAddress &address);

// The digest, empty when none is stored.
QByteArray storedFingerprint(const QHostAddress &address);

// slots/<address text>/hostname of that place's local file only, never sent
// to the service: the main window copies a system-scope name into a user's
// own list with it.
void storeServerHostname(const QString &hostName, const QString &addressText, QSettings::Format format,
                         QSettings::Scope scope);
