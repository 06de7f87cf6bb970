#pragma once

// The local interface addresses that the multicast discovery sends from, and
// the rebuild of the search settings' interface list from them.

#include <QHostAddress>
#include <QList>

class CSearchSettings;

// Every address of every interface that is up, can multicast and is neither a
// loopback nor virtual, in the system's order; the list is emptied first.
void localAddresses(QList<QHostAddress> &addresses);

// The interface list becomes the local addresses of the allowed protocols
// (ipProtocolSupport 0: the stored option); an address keeps the flag of its
// last old entry, a new one is enabled, a vanished one is dropped.
void rebuildMulticastInterfaces(CSearchSettings &settings, int ipProtocolSupport);
