#include "permissions.h"

#include "managerseams.h"
#include "storagerule.h"

bool hasPermission(PermissionKind kind)
{
    switch (kind) {
    case PermissionKind::EditSelectionList:
        // An administrator may always edit, a global list too; for anybody
        // else a global list is read-only whatever the file modes say.
        if (ManagerSeams::isAdministrator())
            return true;
        return !isGlobalSelectionList() && isSettingsWritable();
    case PermissionKind::UserPortKeys:
        return true;
    case PermissionKind::GlobalSelectionListOption:
    case PermissionKind::SystemOptions:
    case PermissionKind::ExportSelectionList:
    case PermissionKind::AutoConnect:
    case PermissionKind::AutoConnectPortKeys:
    case PermissionKind::AutoDisconnect:
    case PermissionKind::Certificates:
        return ManagerSeams::isAdministrator();
    }
    return false;
}
