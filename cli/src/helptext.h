#pragma once

// The help page and the version block of ryxm. Both print on standard output
// and end the process with exit status 0.

#include <QString>

// The help page as printed, without the final line break.
QString usageText();
// The version block as printed.
QString versionText();

[[noreturn]] void printUsage();
[[noreturn]] void printVersion();
