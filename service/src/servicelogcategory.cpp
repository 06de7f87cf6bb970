#include "servicelogcategory.h"

Q_LOGGING_CATEGORY(lcService, "ryx.service")
Q_LOGGING_CATEGORY(lcServiceClient, "ryx.service.serviceclient")
