#pragma once

// The service library's one logging category, "ryx.service", for its own
// classes and the bridge to the driver alike.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcService)
