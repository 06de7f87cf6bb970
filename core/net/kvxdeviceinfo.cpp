#include "kvxdeviceinfo.h"

#include <QLatin1String>

namespace {

struct ModelRow
{
    const char *name;
    uint16_t ports;
};

// Servers announce their model inside a longer product text ("KVX RYX Hub 4
// rev. B"), so these match anywhere in it; a name that contains another
// ("RYX Hub 20" holds "RYX Hub 2") stands first, so the longer one decides.
const ModelRow ContainedModels[] = {
    {"RYX Hub 20", 20},
    {"RYX Hub 2", 2},
    {"RYX Hub 3", 3},
    {"RYX Hub 4", 4},
    {"RYX Hub 5", 5},
    {"RYX Hub 8", 8},
    {"RYX Dongle", 1},
};

// The short names are parts of each other and of other products' texts, so
// only the whole product text counts.
const ModelRow ExactModels[] = {
    {"RYX-1", 1},
    {"RYX-2", 2},
    {"RYX-4", 4},
    {"RYX-20", 20},
};

} // namespace

// The one model whose servers compress what they send.
const char compressionModelName[] = "RYX Hub 20";

bool isKnownServerProject(uint16_t project)
{
    return project == 294 || project == 295;
}

uint16_t kvxModelPortCount(const QString &product)
{
    for (const ModelRow &row : ContainedModels) {
        if (product.contains(QLatin1String(row.name)))
            return row.ports;
    }
    for (const ModelRow &row : ExactModels) {
        if (product == QLatin1String(row.name))
            return row.ports;
    }
    return 0;
}
