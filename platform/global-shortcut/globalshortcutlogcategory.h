#pragma once

// The logging category of the global-shortcut layer.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcGlobalShortcut)
