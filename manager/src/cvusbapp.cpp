#include "cvusbapp.h"

namespace {

// The application's names are not set yet when the base needs them.
InstanceIdentity managerIdentity()
{
    return {QLatin1String(ManagerOrganisationName), QLatin1String(ManagerOrganisationDomain),
            QLatin1String(ManagerApplicationName)};
}

} // namespace

CVUsbApp::CVUsbApp(int &argc, char **argv)
    : SingleApplication(argc, argv, managerIdentity(), 1000)
{
}
