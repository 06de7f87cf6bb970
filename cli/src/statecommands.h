#pragma once

// The "state" and "set" commands of ryxm: the state in which the service
// holds the device of one USB port, and one per-server setting changed in
// the system-wide settings (through the service) or the user's own.
//   VaraDeviceState state = VaraStateUnknown;
//   uint8_t keyStatus = 0;
//   if (runStateCommand(options, state, keyStatus).succeeded()) ...

#include "commandresult.h"

#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QSettings>

#include <cstdint>

struct CLI_OPTIONS;

// state VaraStateUnknown and key status 0 unless a device is found;
// ResultSuccess also when no device matches. keyStatus: bit 0 the port key
// is missing or wrong.
CommandResult runStateCommand(CLI_OPTIONS &options, VaraDeviceState &state, uint8_t &keyStatus);

// ResultInvalidParameter for a value the parser left invalid (with the
// parser's settingRefusal) or a per-port setting of port 0; else
// storeSystemSetting when options.systemScope, else storeUserSetting with
// the format of the storage rule.
CommandResult runSetCommand(const CLI_OPTIONS &options);

// CmdSetParameter to the service: ResultSuccess, ResultInvalidParameter for
// a key it does not take, a transport result or the service's result.
CommandResult storeSystemSetting(const CLI_OPTIONS &options);

// slots/<server>/<settingName> in the user scope; a port key as a stored
// secret. ResultSuccess, or ResultMissingRights when the settings cannot be
// written.
CommandResult storeUserSetting(const CLI_OPTIONS &options, QSettings::Format format);
