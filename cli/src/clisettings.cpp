#include "clisettings.h"

#include <core/util/adminuser.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>

QString settingsApplicationName()
{
    return QCoreApplication::applicationName().remove(QLatin1String(" CLI"));
}

bool isGlobalSelectionList()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(), settingsApplicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(settings, SettingsDefaults::globalSelectionList);
}

void settingsScopeAndFormat(QSettings::Scope &scope, QSettings::Format &format)
{
    // The administrator test first: root never reads the option.
    if (isAdminUser() || isGlobalSelectionList()) {
        scope = QSettings::SystemScope;
        format = QSettings::NativeFormat;
    } else {
        scope = QSettings::UserScope;
        format = QSettings::IniFormat;
    }
}

bool isAutoConnectPort(const QString &server, uint32_t port)
{
    // A device behind a hub on port n carries n * 1000 + position; its
    // Auto-Connect bit is that of port n.
    if (port >= 1000)
        port /= 1000;
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(), settingsApplicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(server);
    const unsigned mask = readSetting(settings, SettingsDefaults::autoConnect);
    // Port 0 wraps to bit 31, as the mask has always been read.
    return (mask >> ((port - 1u) % 32u)) & 1u;
}

QString currentUserSid()
{
    return QStringLiteral("fixme");
}
