/*
 * Reads and writes the USB port keys of one server in settings files. The store and export
 * functions end in writePortKeys, which opens one store, walks into the server's group, writes
 * consecutive ports through writePortKey and then waits for the store's answer. Reading goes port
 * by port through readPortKey, which opens the settings anew for each key; loadPortKeys strings
 * these reads together and adds the optional fallback to the system scope.
 */
#include "portkeys.h"

#include "storagerule.h"

#include <core/local/qsettingsex.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QCoreApplication>

#include <memory>

namespace {

constexpr int StoreAnswerTimeoutMs = 2000;

std::unique_ptr<QSettingsEx> openPortKeyStore(QSettings::Format format, QSettings::Scope scope,
                                              const QString &fileName)
{
    // With a file name the scope plays no part; without one the settings are found by the
    // application's names, so those must be set before the call.
    if (!fileName.isEmpty())
        return std::make_unique<QSettingsEx>(fileName, format);
    return std::make_unique<QSettingsEx>(format, scope, QCoreApplication::organizationName(),
                                         QCoreApplication::applicationName());
}

// keys[i] is the key of port firstPort + i.
bool writePortKeys(const QList<QByteArray> &keys, int firstPort, const QHostAddress &address,
                   QSettings::Format format, QSettings::Scope scope, const QString &fileName)
{
    const std::unique_ptr<QSettingsEx> settings = openPortKeyStore(format, scope, fileName);
    settings->beginGroup(QLatin1String(SettingsKeys::slots));
    settings->beginGroup(serverGroupName(address));
    for (int i = 0; i < keys.size(); ++i)
        writePortKey(keys.at(i), firstPort + i, *settings);
    settings->endGroup();
    settings->endGroup();
    // One answer covers the whole batch, so false does not tell the caller which key failed.
    return settings->changesStored(StoreAnswerTimeoutMs);
}

} // namespace

bool storePortKeysEncrypted()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(settings, SettingsDefaults::storePortKeysEnc);
}

void writePortKey(const QByteArray &key, int port, QSettings &settings)
{
    const QString name = SettingsKeys::perPort(SettingsKeys::usbPortKey, port);
    // An empty key is the empty byte array that the core gives for it.
    const QVariant value = storedSecretValue(QString::fromUtf8(key));
    // QSettings::setValue is not virtual, so a call through the base reference would bypass the
    // store's own version; the cast picks it.
    if (auto *store = qobject_cast<QSettingsEx *>(&settings))
        store->setValue(name, value);
    else
        settings.setValue(name, value);
}

bool storePortKeys(const QList<QByteArray> &keys, const QHostAddress &address, QSettings::Format format,
                   QSettings::Scope scope, const QString &fileName)
{
    return writePortKeys(keys, 1, address, format, scope, fileName);
}

bool storePortKey(const QByteArray &key, const QHostAddress &address, int port, QSettings::Format format,
                  QSettings::Scope scope, const QString &fileName)
{
    return writePortKeys({key}, port, address, format, scope, fileName);
}

bool exportPortKeys(const QList<QByteArray> &keys, const QHostAddress &address, const QString &fileName)
{
    return storePortKeys(keys, address, QSettings::IniFormat, QSettings::UserScope, fileName);
}

bool storeSelectionListPortKeys(const QList<QByteArray> &keys, const QHostAddress &address)
{
    QSettings::Scope scope = QSettings::SystemScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    return storePortKeys(keys, address, format, scope);
}

QByteArray readPortKey(const QHostAddress &address, int port, QSettings::Scope scope, QSettings::Format format)
{
    QSettings settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    // Without this, Qt would answer an absent user key from the system scope, and a caller could
    // not tell whose key it got.
    settings.setFallbacksEnabled(false);
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(address));
    // The core checks the cipher text's length and padding before it trusts it.
    return readSecret(settings, SettingsKeys::usbPortKey, port).toUtf8();
}

QList<QByteArray> loadPortKeys(const QHostAddress &address, QSettings::Scope scope, QSettings::Format format,
                               bool fallBackToSystem)
{
    QList<QByteArray> keys;
    for (int port = 1; port <= PortKeyPorts; ++port) {
        QByteArray key = readPortKey(address, port, scope, format);
        if (key.isEmpty() && fallBackToSystem && scope == QSettings::UserScope)
            key = readPortKey(address, port, QSettings::SystemScope, QSettings::NativeFormat);
        // Empty keys are appended too, so the list has PortKeyPorts entries and index i stays port
        // i + 1: the key of port 3 is at index 2.
        keys.append(key);
    }
    return keys;
}
