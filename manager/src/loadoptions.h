#pragma once

// Fills the program's search settings (searchSettings()) from group options.
//   loadGlobalOptions(); // once, from the main window's constructor

#include <QSettings>

void loadOptions(QSettings::Scope scope);

// loadOptions with the system scope.
void loadGlobalOptions();

// The refresh timer's interval: autoRefreshValue seconds, at least one, as a
// hand-edited 0 or negative value would make the timer spin.
int autoRefreshIntervalMs();
