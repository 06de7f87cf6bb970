#pragma once

// The logging category of the driver stand-in.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcVhci)
