#pragma once

// The logging category of the daemon kit.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServiceKit)
