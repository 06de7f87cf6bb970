#pragma once

// Auto-Disconnect of a server's ports in slots/<address> of the system
// settings: the masks autoDisconnect and autoDisconnectProlongation, the
// minutes autoDisconnectTimeout<n>, and options/disconnectPopupTimeout, the
// warning's lead time that decides whether prolongation can be offered.
// Writers go through the store and return whether the change is stored.
//   PortAutoDisconnect values = readPortAutoDisconnect(address, 3);
//   values.minutes = 5;
//   if (!storePortAutoDisconnect(address, 3, values)) ... // warn

#include <QHostAddress>

class QSettingsEx;

// The dialogs' range of minutes.
inline constexpr unsigned MinDisconnectMinutes = 1;
inline constexpr unsigned MaxDisconnectMinutes = 9999;

// A stored timeout as the dialogs show it: 0 is 1, above 9999 is 9999.
unsigned clampDisconnectMinutes(unsigned storedMinutes);

// Prolongation is offered when the warning comes at least a minute after
// the activation. In 64 bits: a popup time set by hand near the int limit
// must not wrap round into "allowed".
constexpr bool isProlongationAllowed(int popupSeconds, int minutes)
{
    return qint64(popupSeconds) + 59 < qint64(minutes) * 60;
}

// options/disconnectPopupTimeout of the system file, in seconds.
int readDisconnectPopupTimeout();

struct PortAutoDisconnect
{
    bool enabled = false;
    bool prolongation = false;
    unsigned minutes = 60; // clamped as the dialogs show it
};

// The values of one port; the defaults for a null address.
PortAutoDisconnect readPortAutoDisconnect(const QHostAddress &server, unsigned port);

// Both masks with this port's bit as given and the other ports' bits as
// stored, and the port's minutes (60 included). Nothing for a null address.
[[nodiscard]] bool storePortAutoDisconnect(const QHostAddress &server, unsigned port,
                                           const PortAutoDisconnect &values);

// Carries the per-server switches of an older layout (disconnectEnable,
// prolongation, disconnectTime) and the top-level disconnectpopTime over
// into the keys above, and removes them. The store is the selection list's,
// with no group open. A new key is never overwritten; a legacy switch beside
// an existing new key stays. A server whose port count is unknown keeps its
// switches until a load knows it: converting them for no ports would turn
// the setting off, while the service takes an unknown count as 20.
void migrateAutoDisconnectSettings(QSettingsEx &store);
