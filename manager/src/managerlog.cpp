/*
 * Defines the log category once for the files that include its header.
 */
#include "managerlog.h"

Q_LOGGING_CATEGORY(lcManager, "ryx.manager")
