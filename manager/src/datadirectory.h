#pragma once

// The manager's installed data (ID files, help pages); RYX_DATA_DIR points
// tests at a folder of their own.

#include <QString>

QString dataDirectory();
