#pragma once

// The manager's installed data: translations, the USB ID files.
//   const QString translations = managerDataDirectory() + QLatin1String("/translations");

#include <QString>

inline constexpr char ManagerDataDirectory[] = "/usr/share/kvx-ryx-manager";

// ManagerDataDirectory, unless the environment variable RYX_MANAGER_DATA_DIR
// names another folder: tests give the program fixture files that way.
QString managerDataDirectory();
