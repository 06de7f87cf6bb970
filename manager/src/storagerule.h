#pragma once

// Where the selection list and the per-user data beside it live, and who may
// write there. A global list, or any administrator, gives (system scope,
// native format); a user with a list of his own gives (user scope, INI).
//   QSettings::Scope scope;
//   QSettings::Format format;
//   settingsScopeAndFormat(scope, format);

#include <QSettings>

// options/globalSelectionList of the system settings, default true.
bool isGlobalSelectionList();

void settingsScopeAndFormat(QSettings::Scope &scope, QSettings::Format &format);

// System scope: the administrator right, whatever the file's modes (the
// service writes that file); user scope: whether QSettings can write the file.
bool isScopeWritable(QSettings::Scope scope, QSettings::Format format);

// isScopeWritable for the place of settingsScopeAndFormat.
bool isSettingsWritable();
