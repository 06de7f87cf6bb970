/*
 * Defines the log category that the grab code writes to.
 */
#include "globalshortcutlogcategory.h"

Q_LOGGING_CATEGORY(lcGlobalShortcut, "ryx.platform.globalshortcut")
