#pragma once

// The manager's log category, ryx.manager.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcManager)
