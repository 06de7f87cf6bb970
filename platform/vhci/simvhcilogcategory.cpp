/*
 * Defines the logging category that the USB/IP export code logs to.
 */
#include "simvhcilogcategory.h"

Q_LOGGING_CATEGORY(lcVhci, "ryx.platform.vhci")
