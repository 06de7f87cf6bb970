/*
 * Chooses the scope and format of the stored settings and tells whether they can be written. The
 * choice starts from a flag that is read from the system settings, so a user's own settings cannot
 * change it. isSettingsWritable() passes the chosen pair to isScopeWritable().
 */
#include "storagerule.h"

#include "managerseams.h"

#include <core/util/settingskeys.h>

#include <QCoreApplication>

bool isGlobalSelectionList()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(settings, SettingsDefaults::globalSelectionList);
}

void settingsScopeAndFormat(QSettings::Scope &scope, QSettings::Format &format)
{
    const bool global = isGlobalSelectionList();
    // The condition is (global || administrator). The scope must be set before the format, which
    // is derived from it.
    scope = global || ManagerSeams::isAdministrator() ? QSettings::SystemScope : QSettings::UserScope;
    format = global || scope == QSettings::SystemScope ? QSettings::NativeFormat : QSettings::IniFormat;
}

bool isScopeWritable(QSettings::Scope scope, QSettings::Format format)
{
    if (scope == QSettings::SystemScope)
        return ManagerSeams::isAdministrator();
    return QSettings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .isWritable();
}

bool isSettingsWritable()
{
    // Both values are placeholders that the next call overwrites.
    QSettings::Scope scope = QSettings::SystemScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    return isScopeWritable(scope, format);
}
