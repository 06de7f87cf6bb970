#pragma once

// The whole run of ryxm: options, start-up, rights, dispatch, output and
// exit status. main() only calls ryxmMain, so tests can run it in a child.

#include "commandresult.h"

#include <core/util/serviceresult.h>

#include <cstdint>

struct CLI_OPTIONS;

// Returns the exit status (also exits directly through printUsage and
// printVersion).
int ryxmMain(int argc, char **argv);

// Only critical messages of Qt's logging categories are printed. The tool
// logs nothing itself: what it has to say goes to stdout and stderr.
void setLoggingRules();

// ResultSuccess, or ResultMissingRights with its text when the command's
// rights rule asks for the administrator right and the user lacks it.
CommandResult checkRights(const CLI_OPTIONS &options);

// The exit status of a result: above 255 (protocolErrorResult() of a
// device-server error) gives 200; otherwise the result itself.
int exitStatusForResult(ServiceResult result);
