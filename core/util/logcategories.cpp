/*
 * Defines the logging categories, whose names filter rules use to switch output.
 */
#include "logcategories.h"

Q_LOGGING_CATEGORY(lcUtil, "ryx.core.util")
Q_LOGGING_CATEGORY(lcProtocol, "ryx.core.protocol")
Q_LOGGING_CATEGORY(lcNet, "ryx.core.net")
Q_LOGGING_CATEGORY(lcLocal, "ryx.core.local")
Q_LOGGING_CATEGORY(lcDriver, "ryx.core.driver")
