/*
 * Reads options straight from the system settings, without keeping them, so a changed value shows
 * on the next call. Most getters pass a definition with its default to one template helper; the
 * list of ignored SSL errors is read as plain text and parsed here. The multicast list differs: it
 * goes into the caller's search settings and is read through the default QSettings, which looks in
 * the user scope first.
 */
#include "manageroptions.h"

#include "csearchsettings.h"

#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QSettings>

namespace {

// Top-level keys when group is null.
template <class T>
auto readSystemOption(const SettingDef<T> &definition, const char *group = SettingsKeys::options)
{
    // The names must have been set on the application before, as main() does; otherwise another
    // location would be read.
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    if (group)
        settings.beginGroup(QLatin1String(group));
    return readSetting(settings, definition);
}

QString readTopLevelText(const char *key)
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName())
        .value(QLatin1String(key))
        .toString();
}

} // namespace

bool isUpdateEnabled()
{
    return readSystemOption(SettingsDefaults::updateEnabled);
}

bool isUpdateCheckEnabled()
{
    return readSystemOption(SettingsDefaults::updateCheck);
}

QString updateModeOption()
{
    // The null group reads the key from the top level, outside options, as the host, path and file
    // name below do.
    return readSystemOption(SettingsDefaults::updateMode, nullptr);
}

QString updateHostOption()
{
    return readSystemOption(SettingsDefaults::updateHost, nullptr);
}

QString updatePathOption()
{
    QString path = readSystemOption(SettingsDefaults::updatePath, nullptr);
    // "a/b" becomes "/a/b/". An empty path turns into "/" here, which already passes the check at
    // the end, so it does not become "//".
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    return path;
}

QString updateFilePath()
{
    // The path ends with "/", so the file name can follow without a separator.
    return updatePathOption() + readSystemOption(SettingsDefaults::updateFile, nullptr);
}

QList<int> ignoredUpdateSslErrors()
{
    QList<int> errors;
    // "10,x,,20" gives 10 and 20: the empty part is dropped by the split, "x" by the failed
    // conversion.
    const QStringList parts =
        readTopLevelText(SettingsKeys::updateIgnoreSslError).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        bool ok = false;
        const int error = part.toInt(&ok, 10);
        if (ok)
            errors.append(error);
    }
    return errors;
}

bool isCertVerificationEnabled()
{
    return readSystemOption(SettingsDefaults::certVerification);
}

bool usbPortDisplayMode()
{
    // Only the low byte counts: 256 is 0 again.
    return quint8(readSystemOption(SettingsDefaults::usbPortDisplayMode)) == 0;
}

bool isConTimeoutWarningEnabled()
{
    return readSystemOption(SettingsDefaults::showConTimeoutWarning);
}

void loadMulticastAddresses(CSearchSettings &searchSettings)
{
    searchSettings.mcAddresses.clear();
    // Nothing writes a user copy, so this reads the administrator's list.
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    const int count = settings.beginReadArray(QLatin1String(SettingsKeys::mcAddresses));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        const QHostAddress address(settings.value(QLatin1String(SettingsKeys::addr)).toString());
        // The entry is kept with its flag even if its address is null;
        // rebuildMulticastInterfaces() later keeps only flags whose address matches a local one.
        searchSettings.mcAddresses.append({address, readSetting(settings, SettingsDefaults::enabled)});
    }
    settings.endArray();
}

bool isAutostartEnabled()
{
    // A constant, so what is passed to setAutostartEnabled() never shows here.
    return false;
}

void setAutostartEnabled(bool)
{
}
