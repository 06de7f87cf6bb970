#pragma once

// The program version shown by the manager and the command-line tool.

#include <QString>

// "4.0.7" from the built-in "v4.0.7"; "***invalid version***" when the
// built-in text is empty.
QString getVersionString();
