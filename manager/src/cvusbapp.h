#pragma once

// The manager's application object: one running instance per user; a second
// start hands over to it within a second and ends with exit code 0.
//   CVUsbApp app(argc, argv);

#include <platform/single-instance/singleapplication.h>

// The names that select every settings file of the manager.
inline constexpr char ManagerOrganisationName[] = "KVX Systems GmbH";
// Only the single-instance key reads it; the same in every build.
inline constexpr char ManagerOrganisationDomain[] = "kvx-systems.invalid";
inline constexpr char ManagerApplicationName[] = "KVX RYX Manager";

class CVUsbApp : public SingleApplication
{
    Q_OBJECT

public:
    CVUsbApp(int &argc, char **argv);
};
