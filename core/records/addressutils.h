#pragma once

// Conversions between Qt's address types and VARA_ADDRESS, interface names,
// IPv4 netmasks, and the count-down text of a span of seconds.

#include <core/records/varaaddress.h>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

// IPv4 or IPv6 (with the interface index of its scope id); any other
// protocol, a null address among them, gives the zero record.
VARA_ADDRESS toVaraAddress(const QHostAddress &address, uint16_t port);

// Family 0 gives the IPv4 address, any other the IPv6 one with the name of
// its interface index as scope id; the port is not used.
QHostAddress fromVaraAddress(const VARA_ADDRESS &address);

QString scopeIdFromIndex(uint32_t interfaceIndex);

// Null, 0.0.0.0 or ::: the zero record converts to the latter two, and none
// of them names a server.
bool isNoServerAddress(const QHostAddress &address);

// The name of a server's group under slots: the text form of its whole
// address (IPv6 with its scope), the same in every program.
QString serverGroupName(const QHostAddress &address);
QString serverGroupName(const VARA_ADDRESS &address);

// The first address of that protocol in a host lookup's result, else null.
QHostAddress firstAddressOfProtocol(const QList<QHostAddress> &addresses,
                                    QAbstractSocket::NetworkLayerProtocol protocol);

// Leading one bits of an IPv4 netmask, 0 to 32; 0 for any other address.
int prefixLengthFromNetmask(const QHostAddress &netmask);

// A null address for a length above 32.
QHostAddress netmaskFromPrefixLength(unsigned prefixLength);

// "59s", "1m:00s", "25h:01m:01s"; a negative span starts with "-".
QString timeSpanText(int seconds);

// This platform has no virtual ports.
uint16_t virtualPortCount();
uint16_t virtualPortOfPort(uint32_t port);
