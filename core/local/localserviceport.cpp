/*
 * Looks up one port in the manager's system-wide store and replaces a stored value that cannot
 * serve as a port with the key's default.
 */
#include "localserviceport.h"

#include <core/util/logcategories.h>

#include <QSettings>

quint16 localServicePort(const SettingDef<unsigned> &key)
{
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope,
                       QString::fromLatin1(SettingsKeys::organization),
                       QString::fromLatin1(SettingsKeys::managerApplication));
    const QString path = QString::fromLatin1(SettingsKeys::options) + QLatin1Char('/') + QString::fromLatin1(key.key);
    const QVariant stored = settings.value(path, key.defaultValue);
    bool ok = false;
    // Text converts too: "70000" gives ok and fails only the range test, while "abc" leaves ok
    // false.
    const uint port = stored.toUInt(&ok);
    // Cutting to 16 bits would reach some other port.
    if (!ok || port == 0 || port > 0xFFFF) {
        qCWarning(lcLocal) << "unusable" << path << stored << "- using" << key.defaultValue;
        return quint16(key.defaultValue);
    }
    return quint16(port);
}
