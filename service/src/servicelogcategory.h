#pragma once

// The service library's logging categories: "ryx.service" for its own
// classes; the bridge to the driver (serviceclient/) keeps the name that log
// filters already select it by.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcService)
Q_DECLARE_LOGGING_CATEGORY(lcServiceClient)
