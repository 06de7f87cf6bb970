/*
 * Defines the logging category that the header declares for other code.
 */
#include "simlogcategory.h"

Q_LOGGING_CATEGORY(lcDevServer, "ryx.platform.devserver")
