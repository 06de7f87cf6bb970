/*
 * Defines the category through which the single-instance code logs messages.
 */
#include "singleinstancelogcategory.h"

Q_LOGGING_CATEGORY(lcSingleInstance, "ryx.platform.singleinstance")
