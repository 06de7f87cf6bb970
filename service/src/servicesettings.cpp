/*
 * Opens the two system-wide settings stores and does the service's work on them. Each routine
 * creates its own QSettings object and relies on its destruction to write changes to the file, so
 * no store stays open between calls. Migration works on the manager's store, while the two logging
 * routines share the service's: one writes the keys that the other reads.
 */
#include "servicesettings.h"

#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <climits>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

std::unique_ptr<QSettings> openSettings(const char *application)
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                       QString::fromLatin1(K::organization), QString::fromLatin1(application));
}

// The log takes int; a stored value above INT_MAX must not turn negative.
int toLogValue(unsigned value)
{
    // 3000000000, for example, is handed on as 2147483647.
    return int(std::min<unsigned>(value, INT_MAX));
}

} // namespace

std::unique_ptr<QSettings> managerSettings()
{
    return openSettings(K::managerApplication);
}

std::unique_ptr<QSettings> serviceSettings()
{
    return openSettings(K::serviceApplication);
}

void prepareSettingsDirectory()
{
    const QString directory = QFileInfo(managerSettings()->fileName()).absolutePath();
    // Failures go unreported: programs that cannot read the file see defaults.
    if (!QFileInfo::exists(directory))
        (void)QDir().mkpath(directory);
    // Adds to the rights that the directory has: others need read to list it and execute to enter
    // it. Parents that mkpath() created are not changed here.
    const QFile::Permissions permissions = QFile::permissions(directory);
    (void)QFile::setPermissions(directory, permissions | QFile::ReadOther | QFile::ExeOther);
}

void migrateAutoConnectSettings()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    const QString maskKey = QString::fromLatin1(K::autoConnect);
    const QString slotKey = QString::fromLatin1(K::slot);

    settings->beginGroup(QString::fromLatin1(K::slots));
    const QStringList servers = settings->childGroups();
    for (const QString &server : servers) {
        settings->beginGroup(server);
        // A stored mask wins over the per-port keys, so a second run does not compute it again.
        // The group must be closed before the continue, or the next server would be looked up
        // inside this one.
        if (settings->contains(maskKey)) {
            settings->endGroup();
            continue;
        }
        uint32_t mask = 0;
        const QStringList ports = settings->childGroups();
        for (const QString &port : ports) {
            settings->beginGroup(port);
            if (settings->contains(maskKey)) {
                const bool on = readSetting(*settings, D::legacyPortAutoConnect);
                // The port number comes from the slot value, not from the group's name. Without a
                // positive number the port is skipped and keeps its key.
                const int number = settings->value(slotKey, 0).toInt();
                if (number > 0) {
                    // Older versions shifted by the port without a range check.
                    const uint32_t bit = 1u << ((unsigned(number) - 1) % 32);
                    // Port 1 gives bit 0 and port 3 gives mask 4; port 33 falls on bit 0 again,
                    // where the port read later decides.
                    mask = on ? (mask | bit) : (mask & ~bit);
                    settings->remove(maskKey);
                }
            }
            settings->endGroup();
        }
        // A zero mask is not stored, so a server with all ports off ends up without the key.
        if (mask != 0)
            settings->setValue(maskKey, uint(mask));
        settings->endGroup();
    }
    settings->endGroup();
}

void applyLoggingSettings()
{
    const std::unique_ptr<QSettings> settings = serviceSettings();
    const unsigned logging = readSetting(*settings, D::logging);
    const unsigned level = readSetting(*settings, D::loggingLevel);
    const unsigned maxFiles = readSetting(*settings, D::loggingMaximumFiles);
    const unsigned maxFileSize = readSetting(*settings, D::loggingMaximumFileSize);
    const QString path = readLoggingPath(*settings);

    logSetEnabled(logging != 0, toLogValue(level));
    logSetMaxFiles(toLogValue(maxFiles));
    logSetMaxFileSize(toLogValue(maxFileSize));
    // An empty path leaves the log's directory as it is.
    if (!path.isEmpty())
        logSetDirectory(path);
}

void storeLoggingCommand(int code)
{
    const std::unique_ptr<QSettings> settings = serviceSettings();
    // Code 2 stores logging 0 and loggingLevel 1, code 3 stores 1 and 1; higher bits are dropped.
    // The running log does not change until applyLoggingSettings() reads the keys.
    settings->setValue(QString::fromLatin1(K::logging), code & 1);
    settings->setValue(QString::fromLatin1(K::loggingLevel), (code >> 1) & 1);
}
