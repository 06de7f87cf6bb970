#include "devicelisticons.h"

#include <QPixmap>

// Outside any namespace, as Q_INIT_RESOURCE needs: a static library's
// resources are linked in only when something refers to them.
static void initDeviceListResources()
{
    Q_INIT_RESOURCE(devicelist);
}

namespace {

constexpr int IconSize = 16;
constexpr int LastPluggedInState = 4;

DeviceListIcons &iconSet()
{
    static DeviceListIcons icons;
    return icons;
}

void loadPair(const char *resource, QIcon &normal, QIcon &greyed)
{
    const QIcon icon{QString::fromLatin1(resource)};
    normal = createIconVariants(icon, QIcon::Normal);
    greyed = createIconVariants(icon, QIcon::Disabled);
}

} // namespace

void loadDeviceListIcons()
{
    initDeviceListResources();
    DeviceListIcons &icons = iconSet();
    loadPair(":/res/server.png", icons.server, icons.serverGreyed);
    loadPair(":/res/device_plugged_in.png", icons.pluggedIn, icons.pluggedInGreyed);
    loadPair(":/res/device_plugged_out.png", icons.pluggedOut, icons.pluggedOutGreyed);
    loadPair(":/res/device_not_available.png", icons.notAvailable, icons.notAvailableGreyed);
    loadPair(":/res/favorite.png", icons.favorite, icons.favoriteGreyed);
}

const DeviceListIcons &deviceListIcons()
{
    return iconSet();
}

QIcon createIconVariants(const QIcon &icon, QIcon::Mode mode)
{
    // One rendering for every mode: a view draws a selected row in Selected
    // mode, which would otherwise turn a greyed icon back into colour.
    const QPixmap pixmap = icon.pixmap(IconSize, IconSize, mode, QIcon::Off);
    QIcon variants;
    for (const QIcon::Mode each : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
        variants.addPixmap(pixmap, each, QIcon::Off);
    return variants;
}

const QIcon &deviceRowIcon(bool invalidKey, bool unavailable, int state, bool reachable)
{
    const DeviceListIcons &icons = iconSet();
    if (invalidKey)
        return icons.notAvailableGreyed;
    if (unavailable)
        return reachable ? icons.notAvailable : icons.notAvailableGreyed;
    if (state > LastPluggedInState)
        return reachable ? icons.pluggedOut : icons.pluggedOutGreyed;
    return reachable ? icons.pluggedIn : icons.pluggedInGreyed;
}

const QIcon &serverRowIcon(bool enabled)
{
    return enabled ? iconSet().server : iconSet().serverGreyed;
}

const QIcon &favoriteRowIcon(bool enabled)
{
    return enabled ? iconSet().favorite : iconSet().favoriteGreyed;
}
