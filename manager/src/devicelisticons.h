#pragma once

// The device list's icon set: five 16 x 16 pictures of :/res, each in a
// normal and a greyed form that stays greyed in selected and active rows.
// Made once by loadDeviceListIcons before any row exists.
//   loadDeviceListIcons();
//   row->setIcon(0, deviceRowIcon(invalidKey, unavailable, state, reachable));

#include <QIcon>

struct DeviceListIcons
{
    QIcon server;
    QIcon serverGreyed;
    QIcon pluggedIn;
    QIcon pluggedInGreyed;
    QIcon pluggedOut;
    QIcon pluggedOutGreyed;
    QIcon notAvailable;
    QIcon notAvailableGreyed;
    QIcon favorite;
    QIcon favoriteGreyed;
};

// Fills the set; needs a QGuiApplication. A second call makes it again.
void loadDeviceListIcons();

// The set; null icons before loadDeviceListIcons.
const DeviceListIcons &deviceListIcons();

// The icon's 16 x 16 pixmap rendered once in mode (state Off) and kept for
// all four modes.
QIcon createIconVariants(const QIcon &icon, QIcon::Mode mode);

// A device row's icon: an invalid key shows "not available" always greyed;
// else "not available" when unavailable, "plugged out" above state 4,
// "plugged in" otherwise, greyed when the row is not reachable.
const QIcon &deviceRowIcon(bool invalidKey, bool unavailable, int state, bool reachable);
// Server and favourite icons, greyed when the row is not enabled.
const QIcon &serverRowIcon(bool enabled);
const QIcon &favoriteRowIcon(bool enabled);
