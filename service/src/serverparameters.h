#pragma once

// The per-server parameters in the manager settings: what administrators
// write through CmdSetParameter (TLS options, a server's certificate pin,
// a port's auto-connect bit and port key) and the port key's expiry that an
// Owner Ousted record tells.
//
//   ServerParameters parameters;
//   if (!parameters.set(info, QStringLiteral("usbPortKey"), key)) ...refused...
//
// Threads: any; it keeps no state of its own, and each call reads and
// writes the manager settings file through a QSettings of its own.

#include <core/records/deviceinfo.h>

#include <QHostAddress>
#include <QString>
#include <QVariant>

#include <cstdint>

class ServerParameters
{
public:
    // False for an unknown key, a value the key cannot take, a record with
    // no server or port where the key needs one, and a file not written.
    [[nodiscard]] bool set(const DEVICE_INFO &info, const QString &key, const QVariant &value) const;
    // slots/<server>/usbPortKeyExpiresAt<port>; nothing for port 0 or no server.
    void setPortKeyExpiresAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch) const;

private:
    [[nodiscard]] bool setServerSlot(const DEVICE_INFO &info, const QString &key, const QVariant &value) const;
};
