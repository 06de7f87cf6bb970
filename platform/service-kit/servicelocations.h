#pragma once

// Where the daemon kit keeps a service's files, all derived from the
// service's name so that any process can find them:
//
//   runtime directory   /run/<file name>   (RYX_SERVICE_RUNTIME_DIR)
//   install record      /etc/<file name>/service.conf   (RYX_SERVICE_CONFIG_DIR)
//   systemd unit        /etc/systemd/system/<program>.service   (RYX_SYSTEMD_UNIT_DIR)
//
// The variables name the directory itself, so that tests run several
// services at once without touching the host.

#include <QString>

namespace ServiceLocations {

// "KVX RYX Service" -> "kvx-ryx-service": lower-case letters and digits,
// every other run of characters one '-'; "service" when nothing is left.
QString fileNameFor(const QString &serviceName);

QString runtimeDirectory(const QString &serviceName);
QString controlSocketPath(const QString &serviceName);
// Held with flock by the running copy, so that two copies never serve at once.
QString lockFilePath(const QString &serviceName);

QString configDirectory(const QString &serviceName);
QString recordPath(const QString &serviceName);

QString unitDirectory();
// True when RYX_SYSTEMD_UNIT_DIR is set: the unit is written there and
// systemctl is never run.
bool unitDirectoryOverridden();
// systemd is the init system of this boot.
bool systemdRuns();

// The unit file's name for a program: "ryxservice" -> "ryxservice.service".
QString unitFileName(const QString &programPath, const QString &serviceName);

} // namespace ServiceLocations
