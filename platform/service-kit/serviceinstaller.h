#pragma once

// Installs a service: a record under the configuration directory and, where
// systemd runs, a unit that starts the program with "-e" (see
// servicelocations.h for the places and their test overrides).
//
//   ServiceRecord record{name, programPath, description, true};
//   if (!ServiceInstaller::install(record, &error)) ...

#include <QString>

struct ServiceRecord
{
    QString name;
    QString program;  // absolute path
    QString description;
    bool autoStartup = false;
    QString unitFile;  // file name of the unit written, empty without one
};

namespace ServiceInstaller {

// Writes the record and the unit (replacing older ones); on systemd enables
// the unit for an automatic start. Nothing is left behind on failure.
[[nodiscard]] bool install(ServiceRecord record, QString *error);
// Disables and removes the unit, then the record.
[[nodiscard]] bool uninstall(const QString &serviceName, QString *error);

// False when the service is not installed or its record is unreadable.
[[nodiscard]] bool readRecord(const QString &serviceName, ServiceRecord &record);

// The unit's text; false when the path cannot be written as a command line.
[[nodiscard]] bool unitText(const ServiceRecord &record, QString &text);

} // namespace ServiceInstaller
