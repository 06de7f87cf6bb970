/*
 * Stores and reads values kept per server in the group slots/<address>. The digest's writer and
 * reader use the same system scope, group name and Base64 form, so they have to change together.
 * The host name goes to the format and scope that the caller names.
 */
#include "serverfingerprints.h"

#include <core/local/qsettingsex.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>

bool storeServerFingerprint(const QByteArray &sha256, const QHostAddress &address)
{
    QSettingsEx settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(address));
    settings.setValue(QLatin1String(SettingsKeys::certSha256), QVariant(sha256.toBase64()));
    settings.endGroup();
    settings.endGroup();
    return settings.changesStored(2000);
}

QByteArray storedFingerprint(const QHostAddress &address)
{
    // Plain QSettings is enough here, as nothing is written.
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(address));
    // A missing key gives an empty byte array, which decodes to an empty digest.
    return QByteArray::fromBase64(settings.value(QLatin1String(SettingsKeys::certSha256)).toByteArray());
}

void storeServerHostname(const QString &hostName, const QString &addressText, QSettings::Format format,
                         QSettings::Scope scope)
{
    QSettingsEx settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    // The text is used as the group name unchanged, without serverGroupName, so the caller has to
    // pass it in the form the group already has.
    settings.beginGroup(addressText);
    // QSettings' own setValue: the local file only.
    static_cast<QSettings &>(settings).setValue(QLatin1String(SettingsKeys::hostname), hostName);
}
