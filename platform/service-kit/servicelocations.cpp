/*
 * Builds paths by plain string work from the service's name and three environment variables.
 * fileNameFor supplies the folder name, overridden puts a variable's value in its place, and the
 * socket, lock and record functions append fixed names. Nothing is cached or created, so two
 * processes agree on a path only with the same name and the same variables.
 */
#include "servicelocations.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr char RuntimeDirVariable[] = "RYX_SERVICE_RUNTIME_DIR";
constexpr char ConfigDirVariable[] = "RYX_SERVICE_CONFIG_DIR";
constexpr char UnitDirVariable[] = "RYX_SYSTEMD_UNIT_DIR";

// An empty variable counts as unset. cleanPath drops a trailing slash, so "/tmp/x/" plus "/lock"
// gives "/tmp/x/lock".
QString overridden(const char *variable, const QString &fallback)
{
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? fallback : QDir::cleanPath(value);
}

} // namespace

namespace ServiceLocations {

QString fileNameFor(const QString &serviceName)
{
    QString name;
    // A dash is held back until the next kept character, so none appears at either end: " My
    // App!" becomes "my-app".
    bool pendingDash = false;
    for (const QChar c : serviceName) {
        // Characters outside Latin-1 turn into 0 here and so count as separators, like accented
        // letters.
        const char latin = c.toLatin1();
        const bool keep = (latin >= 'a' && latin <= 'z') || (latin >= 'A' && latin <= 'Z') || (latin >= '0' && latin <= '9');
        if (!keep) {
            pendingDash = !name.isEmpty();
            continue;
        }
        if (pendingDash)
            name += QLatin1Char('-');
        pendingDash = false;
        name += QChar::fromLatin1(latin).toLower();
    }
    return name.isEmpty() ? QStringLiteral("service") : name;
}

QString runtimeDirectory(const QString &serviceName)
{
    // With the variable set the service's name plays no part, so services that share its value
    // share the directory.
    return overridden(RuntimeDirVariable, QStringLiteral("/run/") + fileNameFor(serviceName));
}

QString controlSocketPath(const QString &serviceName)
{
    return runtimeDirectory(serviceName) + QStringLiteral("/control");
}

QString lockFilePath(const QString &serviceName)
{
    return runtimeDirectory(serviceName) + QStringLiteral("/lock");
}

QString configDirectory(const QString &serviceName)
{
    return overridden(ConfigDirVariable, QStringLiteral("/etc/") + fileNameFor(serviceName));
}

QString recordPath(const QString &serviceName)
{
    return configDirectory(serviceName) + QStringLiteral("/service.conf");
}

QString unitDirectory()
{
    return overridden(UnitDirVariable, QStringLiteral("/etc/systemd/system"));
}

bool unitDirectoryOverridden()
{
    return !qEnvironmentVariable(UnitDirVariable).isEmpty();
}

bool systemdRuns()
{
    // systemd makes this directory early in its boot; merely having systemd installed does not.
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
}

QString unitFileName(const QString &programPath, const QString &serviceName)
{
    // systemd takes letters, digits and ":_.-\" in unit names; the rest is dropped.
    QString base;
    for (const QChar c : QFileInfo(programPath).fileName()) {
        const char latin = c.toLatin1();
        if ((latin >= 'a' && latin <= 'z') || (latin >= 'A' && latin <= 'Z') || (latin >= '0' && latin <= '9')
            || latin == '_' || latin == '-' || latin == '.')
            base += c;
    }
    // readRecord discards unit names that start with a dot, so uninstall would not find such a
    // unit. ".my app.sh" becomes "myapp.sh.service".
    while (base.startsWith(QLatin1Char('.')))
        base.remove(0, 1);
    return (base.isEmpty() ? fileNameFor(serviceName) : base) + QStringLiteral(".service");
}

} // namespace ServiceLocations
