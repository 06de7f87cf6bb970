/*
 * Defines the category object behind lcService, which the header merely declares.
 */
#include "servicelogcategory.h"

Q_LOGGING_CATEGORY(lcService, "ryx.service")
