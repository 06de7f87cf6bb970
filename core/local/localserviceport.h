#pragma once

// The local service ports (options/requestSrvPort, options/notificationSrvPort)
// as every program reads them: from the manager's system-wide settings, also
// in the command-line tool, whose own application name differs.
//   const quint16 port = localServicePort(SettingsDefaults::requestSrvPort);

#include <core/util/settingskeys.h>

#include <QtGlobal>

// The stored port, or the key's default when it is missing, not a number or
// outside 1-65535.
quint16 localServicePort(const SettingDef<unsigned> &key);
