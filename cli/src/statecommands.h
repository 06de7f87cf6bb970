#pragma once

// The "state" and "set" commands of ryxm: the state in which the service
// holds the device of one USB port, and one per-server setting changed in
// the system-wide settings (through the service) or the user's own.
//   uint32_t state = 7;
//   uint8_t keyStatus = 0;
//   if (runStateCommand(options, state, keyStatus) == 0) ...

#include <QSettings>

#include <cstdint>

struct CLI_OPTIONS;

// state 7 and key status 0 unless a device is found; 0 also when no device
// matches. keyStatus: bit 0 the port key is missing or wrong.
[[nodiscard]] uint32_t runStateCommand(CLI_OPTIONS &options, uint32_t &state, uint8_t &keyStatus);

// 45 for a value the parser left invalid (its reason in the last-error
// text) or a per-port setting of port 0; else storeSystemSetting when
// options.systemScope, else storeUserSetting with the format of the
// storage rule.
[[nodiscard]] uint32_t runSetCommand(CLI_OPTIONS &options);

// CmdSetParameter to the service: 0, 45 for a key it does not take, a
// transport result or the service's result.
[[nodiscard]] uint32_t storeSystemSetting(CLI_OPTIONS &options);

// slots/<server>/<settingName> in the user scope; a port key as a stored
// secret. 0, or 44 when the settings cannot be written.
[[nodiscard]] uint32_t storeUserSetting(CLI_OPTIONS &options, QSettings::Format format);
