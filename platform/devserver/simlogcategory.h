#pragma once

// The logging category of the simulated device server.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDevServer)
