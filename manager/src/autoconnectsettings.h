#pragma once

// The Auto-Connect settings in the system scope, which the service reads
// when it next plugs a device in: the per-server port mask and the
// Vuvurov-Odevezuv device list. Writers go through the store, so a user
// without rights to the file still reaches it through the service; they
// return whether the change is stored (the service answered 0 or the local
// file took it, waiting at most 2 s).
//   if (!storeAutoConnectMask(address, withPortBit(readAutoConnectMask(address), 3, true))) ... // warn

#include <manager/src/dynamicactivateentry.h>

#include <QHostAddress>
#include <QList>

class QSettings;
class QSettingsEx;

// How long a writer waits for the service's answers, in ms.
inline constexpr int StoreAnswerWaitMs = 2000;

// slots/<address>/autoConnect of the system file; 0 when absent or for a null address.
unsigned readAutoConnectMask(const QHostAddress &server);
// Nothing is written for a null address (and true is returned).
[[nodiscard]] bool storeAutoConnectMask(const QHostAddress &server, unsigned mask);

// The array autoConnect of the open group options, as stored (duplicates
// included), at most as many entries as the service reads.
QList<DYNAMIC_ACTIVATE_ENTRY> readAutoConnectArray(QSettings &settings);
// Replaces the array in the open group options; an empty list removes it.
void writeAutoConnectArray(QSettingsEx &settings, const QList<DYNAMIC_ACTIVATE_ENTRY> &devices);

// The stored list without its duplicates, the first of each device kept.
QList<DYNAMIC_ACTIVATE_ENTRY> loadAutoConnectDevices();
// Replaces the whole array; an empty list removes it.
[[nodiscard]] bool storeAutoConnectDevices(const QList<DYNAMIC_ACTIVATE_ENTRY> &devices);
