#pragma once

// Whether this user may do a thing that changes shared configuration. Asks
// the administrator check and the settings afresh on every call, so a new
// group membership or list mode shows the next time a menu opens.
//   action->setEnabled(hasPermission(PermissionKind::AutoConnect));

// The values are fixed; the numbers between them name nothing.
enum class PermissionKind : unsigned {
    EditSelectionList = 1,
    GlobalSelectionListOption = 4,
    SystemOptions = 5,
    UserPortKeys = 6,
    ExportSelectionList = 7,
    AutoConnect = 8,
    AutoConnectPortKeys = 9,
    AutoDisconnect = 10,
    Certificates = 12,
};

// False for any value that names nothing.
bool hasPermission(PermissionKind kind);
