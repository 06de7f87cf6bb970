#pragma once

// The logging category of the single-instance layer.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSingleInstance)
