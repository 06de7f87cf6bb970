#pragma once

// Where the package's licence files are installed; RYX_DOC_DIR points tests
// at a folder of their own.

#include <QString>

QString documentationDirectory();
