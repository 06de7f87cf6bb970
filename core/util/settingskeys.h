#pragma once

// Every settings key name of the system, shared unchanged by the manager, the
// service and the command-line tool.

namespace SettingsKeys {

inline constexpr char organization[] = "KVX Systems GmbH";
inline constexpr char managerApplication[] = "KVX RYX Manager";
inline constexpr char serviceApplication[] = "KVX RYX Service";
inline constexpr char cliApplication[] = "KVX RYX Manager CLI";

inline constexpr char options[] = "options";
inline constexpr char slots[] = "slots";

inline constexpr char requestSrvPort[] = "requestSrvPort";
inline constexpr char notificationSrvPort[] = "notificationSrvPort";

// Key material of the stored secrets (group options of the manager settings,
// system part); its default is the value older versions compiled in.
inline constexpr char storedSecretKey[] = "storedSecretKey";

} // namespace SettingsKeys
