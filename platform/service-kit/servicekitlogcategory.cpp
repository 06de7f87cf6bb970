/*
 * Defines lcServiceKit once for the files that include the header.
 */
#include "servicekitlogcategory.h"

Q_LOGGING_CATEGORY(lcServiceKit, "ryx.platform.servicekit")
