#pragma once

// Port keys of a server's USB ports in slots/<address>/usbPortKey<n>: the
// user's own keys in the user scope, the Auto-Connect keys in the system
// scope (which the service reads), and those of selection-list exports.
// Every key is written as the core's stored secret, as the service and ryxm
// write it; every reader also takes an old file's plain text.
//   if (!storePortKeys(keys, address, QSettings::NativeFormat, QSettings::SystemScope)) ... // not saved
//   const QList<QByteArray> keys = loadPortKeys(address, QSettings::UserScope, format, true);

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSettings>
#include <QString>

// Keys are loaded for these ports; a server has no more.
inline constexpr int PortKeyPorts = 20;

// options/storePortKeysEnc, for callers that show it; it changes nothing,
// since every key is stored encrypted.
bool storePortKeysEncrypted();

// usbPortKey<port> in the open server group of settings, through the store
// when settings is one (so a system-scope store also tells the service).
void writePortKey(const QByteArray &key, int port, QSettings &settings);

// Keys of ports 1 to keys.size(); with a file name into that file, else into
// the manager's settings of that format and scope. Other ports' keys stay.
// True when the change is stored (system scope: the service answered or the
// local file took it, waiting at most 2 s).
[[nodiscard]] bool storePortKeys(const QList<QByteArray> &keys, const QHostAddress &address,
                                 QSettings::Format format, QSettings::Scope scope,
                                 const QString &fileName = QString());
[[nodiscard]] bool storePortKey(const QByteArray &key, const QHostAddress &address, int port,
                                QSettings::Format format, QSettings::Scope scope,
                                const QString &fileName = QString());
// Into slots/<address> of an INI file; never the selection list or the service.
[[nodiscard]] bool exportPortKeys(const QList<QByteArray> &keys, const QHostAddress &address,
                                  const QString &fileName);
// Where the storage rule puts the selection list.
[[nodiscard]] bool storeSelectionListPortKeys(const QList<QByteArray> &keys, const QHostAddress &address);

// The key from that one file (no fallbacks); empty when absent or when its
// cipher text does not decrypt here (another host's, a damaged value).
QByteArray readPortKey(const QHostAddress &address, int port, QSettings::Scope scope, QSettings::Format format);

// The keys of ports 1 to PortKeyPorts. With the fallback, a user-scope key
// that is empty is replaced by the system scope's: the Auto-Connect keys,
// which live in the native format whatever format the user's list has.
QList<QByteArray> loadPortKeys(const QHostAddress &address, QSettings::Scope scope, QSettings::Format format,
                               bool fallBackToSystem);
