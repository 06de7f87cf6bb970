#pragma once

// One device of the Vuvurov-Odevezuv list (options/autoConnect of the system
// settings), which the service activates on whichever port it shows up.
// A device is its ids and serial number; the names are only what was shown
// when it was listed.

#include <QString>
#include <QtGlobal>

struct DYNAMIC_ACTIVATE_ENTRY
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    QString serialNumber;
    QString manufacturer;
    QString product;
};

// Serial numbers compare exactly: "abc" and "ABC" are two devices.
inline bool isSameDevice(const DYNAMIC_ACTIVATE_ENTRY &a, const DYNAMIC_ACTIVATE_ENTRY &b)
{
    return a.vendorId == b.vendorId && a.productId == b.productId && a.serialNumber == b.serialNumber;
}
