/*
 * Installs and removes a service as text files: a record of "Key=value" lines and, where one is
 * wanted, a systemd unit. install clears an earlier installation through readRecord and uninstall,
 * writes the unit, then the record that names it, and only then calls systemctl. uninstall learns
 * the unit's name from the record alone, so the record is deleted after the unit.
 */
#include "serviceinstaller.h"

#include "servicekitlogcategory.h"
#include "servicelocations.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr int SystemctlTimeoutMs = 30000;

// Used to refuse a path rather than repair it, since a changed path would name another program.
bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// A value on one line of the record or the unit: line breaks would start
// lines of their own.
QString oneLine(QString text)
{
    // Each control character becomes one blank, so "My\nService\n" ends up as "My Service" once
    // trimmed.
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return text.trimmed();
}

// systemd expands '%' specifiers in every line and splits ExecStart at blanks.
QString escapeSpecifiers(QString text)
{
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// Builds the first word of ExecStart. "/opt/my app/run" comes back in double quotes,
// "/opt/app/run" unchanged. Blanks other than the space need no test for tabs, because unitText
// has already refused control characters.
QString quotedCommand(const QString &program)
{
    QString escaped = escapeSpecifiers(program);
    const bool quote = escaped.contains(QLatin1Char(' ')) || escaped.contains(QLatin1Char('"'))
        || escaped.contains(QLatin1Char('\\'));
    // Backslashes are doubled before quotes are escaped; the other way round, the backslashes
    // added for the quotes would be doubled as well.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return quote ? QLatin1Char('"') + escaped + QLatin1Char('"') : escaped;
}

bool writeFile(const QString &path, const QString &text, QString *error)
{
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure at an
    // earlier step leaves an existing file as it was. The permissions are set before the commit,
    // so the file appears with mode 0644 from the start.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) != text.toUtf8().size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                | QFileDevice::ReadOther)
        || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Blocks the caller until systemctl ends or its time is up; success needs a normal exit with code
// 0.
bool runSystemctl(const QStringList &arguments, QString *error)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (program.isEmpty()) {
        *error = QStringLiteral("systemctl is not installed");
        return false;
    }
    QProcess systemctl;
    // Merging the channels brings what systemctl prints on stderr into the error text below.
    systemctl.setProcessChannelMode(QProcess::MergedChannels);
    systemctl.start(program, arguments);
    const bool finished = systemctl.waitForStarted(5000) && systemctl.waitForFinished(SystemctlTimeoutMs);
    if (!finished)
        systemctl.kill();
    // Gives a killed process up to a second to end before its output is read; returns at once when
    // it has already finished.
    systemctl.waitForFinished(1000);
    if (finished && systemctl.exitStatus() == QProcess::NormalExit && systemctl.exitCode() == 0)
        return true;
    *error = QStringLiteral("systemctl %1 failed: %2")
                 .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(systemctl.readAll()).trimmed());
    return false;
}

// Decides about running systemctl, while writesUnit decides about the file. With an overridden
// unit directory the file is written but systemctl stays out of it; with neither override nor
// systemd both are false and the record is all there is.
bool manageUnits()
{
    return !ServiceLocations::unitDirectoryOverridden() && ServiceLocations::systemdRuns();
}

bool writesUnit()
{
    return ServiceLocations::unitDirectoryOverridden() || ServiceLocations::systemdRuns();
}

} // namespace

namespace ServiceInstaller {

bool unitText(const ServiceRecord &record, QString &text)
{
    if (hasControlCharacter(record.program) || !QDir::isAbsolutePath(record.program))
        return false;
    // Both values go into one arg call, which fills the places in a single pass. With chained
    // calls a "%2" inside the name would be taken for the second place.
    text = QStringLiteral("[Unit]\n"
                          "Description=%1\n"
                          "After=network.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=%2 -e\n"
                          "Restart=on-failure\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
               .arg(escapeSpecifiers(oneLine(record.name)), quotedCommand(record.program));
    return true;
}

// Takes the record by value because it fills in unitFile itself; the caller's copy does not learn
// the unit's name.
bool install(ServiceRecord record, QString *error)
{
    if (record.name.isEmpty() || hasControlCharacter(record.program) || !QDir::isAbsolutePath(record.program)) {
        *error = QStringLiteral("the program path cannot be recorded: ") + oneLine(record.program);
        return false;
    }
    // An older installation may name another unit; it goes first.
    ServiceRecord previous;
    // No readable record means a first installation. If the old one cannot be removed, the
    // function stops before writing anything new.
    if (readRecord(record.name, previous) && !uninstall(record.name, error))
        return false;

    const QString configDirectory = ServiceLocations::configDirectory(record.name);
    if (!QDir().mkpath(configDirectory)) {
        *error = QStringLiteral("cannot create ") + configDirectory;
        return false;
    }

    QString unitPath;
    if (writesUnit()) {
        QString text;
        if (!unitText(record, text)) {
            *error = QStringLiteral("the program path cannot be written to a unit: ") + record.program;
            return false;
        }
        // Has to be set before the record text is built, as uninstall finds the unit only through
        // the "Unit" line.
        record.unitFile = ServiceLocations::unitFileName(record.program, record.name);
        unitPath = ServiceLocations::unitDirectory() + QLatin1Char('/') + record.unitFile;
        if (!QDir().mkpath(ServiceLocations::unitDirectory()) || !writeFile(unitPath, text, error))
            return false;
    }

    const QString recordText = QStringLiteral("Name=%1\nProgram=%2\nDescription=%3\nStartupType=%4\nUnit=%5\n")
                                   .arg(oneLine(record.name), record.program, oneLine(record.description),
                                        record.autoStartup ? QStringLiteral("automatic") : QStringLiteral("manual"),
                                        record.unitFile);
    const QString recordPath = ServiceLocations::recordPath(record.name);
    bool done = writeFile(recordPath, recordText, error);
    if (done && !unitPath.isEmpty() && manageUnits()) {
        // The reload comes first so that systemd knows the new unit when it is enabled. A manual
        // start skips the enabling and still succeeds.
        done = runSystemctl({QStringLiteral("daemon-reload")}, error)
            && (!record.autoStartup || runSystemctl({QStringLiteral("enable"), record.unitFile}, error));
    }
    if (!done) {
        QFile::remove(recordPath);
        if (!unitPath.isEmpty())
            QFile::remove(unitPath);
        // The reload makes systemd drop the unit just deleted. Its own error goes to a separate
        // string, so that the caller sees the one that caused the failure.
        if (manageUnits()) {
            QString ignored;
            (void)runSystemctl({QStringLiteral("daemon-reload")}, &ignored);
        }
    }
    return done;
}

bool uninstall(const QString &serviceName, QString *error)
{
    ServiceRecord record;
    if (!readRecord(serviceName, record)) {
        *error = QStringLiteral("%1 is not installed").arg(serviceName);
        return false;
    }
    if (!record.unitFile.isEmpty()) {
        const QString unitPath = ServiceLocations::unitDirectory() + QLatin1Char('/') + record.unitFile;
        // Runs while the unit file still exists; if it fails, both unit and record stay in place.
        if (manageUnits() && !runSystemctl({QStringLiteral("disable"), record.unitFile}, error))
            return false;
        // A unit file that is already gone is no error, so the record can still be removed.
        if (QFile::exists(unitPath) && !QFile::remove(unitPath)) {
            *error = QStringLiteral("cannot remove ") + unitPath;
            return false;
        }
        // The unit is gone by now, so a failed reload is only logged. The error string may then
        // hold text although the result is true: callers must go by the result.
        if (manageUnits() && !runSystemctl({QStringLiteral("daemon-reload")}, error))
            qCWarning(lcServiceKit) << *error;
    }
    const QString recordPath = ServiceLocations::recordPath(serviceName);
    if (!QFile::remove(recordPath)) {
        *error = QStringLiteral("cannot remove ") + recordPath;
        return false;
    }
    // Only our own directory, and only when nothing else is in it.
    QDir().rmdir(ServiceLocations::configDirectory(serviceName));
    return true;
}

bool readRecord(const QString &serviceName, ServiceRecord &record)
{
    QFile file(ServiceLocations::recordPath(serviceName));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The record is a few short lines; a larger file is not ours.
    const QByteArray content = file.read(16384);
    // Clears what the caller passed in, so a key absent from the file leaves its default value.
    record = ServiceRecord();
    for (const QByteArray &line : content.split('\n')) {
        // Only the first '=' separates, so "Program=/opt/a=b" gives the value "/opt/a=b". Lines
        // with no '=' or nothing before it are skipped, and of a repeated key the last line wins.
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (key == "Name")
            record.name = value;
        else if (key == "Program")
            record.program = value;
        else if (key == "Description")
            record.description = value;
        else if (key == "StartupType")
            record.autoStartup = value == QLatin1String("automatic");
        else if (key == "Unit")
            record.unitFile = value;
    }
    // The unit's name comes from a file: only a plain name is removed later.
    if (record.unitFile.contains(QLatin1Char('/')) || record.unitFile.startsWith(QLatin1Char('.')))
        record.unitFile.clear();
    // An opened file is enough for success, even an empty one; the fields may then be empty.
    return true;
}

} // namespace ServiceInstaller
