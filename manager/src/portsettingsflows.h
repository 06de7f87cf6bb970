#pragma once

// What the main window's port-setting slots do once they know their row:
// read the stored values into a dialog, run it modally with the window as
// parent, and store what was accepted. Each slot then only finds its row,
// calls one of these with the row's values, refreshes on anything but
// Cancelled, and warns on NotStored:
//   const PortEditOutcome outcome = editPortAutoConnect(this, hub->serverAddress(), hub->portNumber());
//   if (outcome == PortEditOutcome::NotStored) warnChangeNotStored(this);

#include <manager/src/dynamicactivateentry.h>

#include <QHostAddress>
#include <QList>

class QWidget;

enum class PortEditOutcome {
    Cancelled, // nothing written
    Stored,
    NotStored, // a system-scope change that neither the service nor the file took
};

enum class PortKeyKind {
    User,        // the user's own keys, user scope
    AutoConnect, // the keys the service uses, system scope
};

// A null address opens the dialog in its start state and stores nothing.
PortEditOutcome editPortAutoConnect(QWidget *parent, const QHostAddress &server, unsigned port);
PortEditOutcome editServerAutoConnect(QWidget *parent, const QHostAddress &server, unsigned portCount);

// portsInUse: the ports with an Activated device; those without
// Auto-Disconnect are greyed, so a device in use is not given a deadline here.
PortEditOutcome editServerAutoDisconnect(QWidget *parent, const QHostAddress &server, unsigned portCount,
                                         const QList<unsigned> &portsInUse);
PortEditOutcome editPortAutoDisconnect(QWidget *parent, const QHostAddress &server, unsigned port);

// Both do nothing (Cancelled) for AutoConnect without that right. The user
// variant also copies the system list's host name of the server into the
// user's store.
PortEditOutcome editPortKeys(QWidget *parent, const QHostAddress &server, unsigned portCount, PortKeyKind kind);
PortEditOutcome editPortKey(QWidget *parent, const QHostAddress &server, unsigned port, PortKeyKind kind);

// portDevices: the port's devices that report a serial number.
PortEditOutcome editAutoConnectDevices(QWidget *parent, const QList<DYNAMIC_ACTIVATE_ENTRY> &portDevices);

// The warning after NotStored, titled with the application name.
void warnChangeNotStored(QWidget *parent);
