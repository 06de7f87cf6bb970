#pragma once

// Reads a server's IPv4 configuration by SNMP before the user changes it.

#include <QHostAddress>

// One GET of address, netmask (IpAddress, or Gauge32 prefix length) and
// gateway, 1 s per try and one retry, blocking the caller for about 2 s at
// most. True when the agent answered: address is replaced by an IpAddress
// answer, *prefixLength set (0 for a value of another type), *gateway set
// (null for another type). False leaves all three as passed in.
[[nodiscard]] bool snmpGetIpConfig(QHostAddress &address, int *prefixLength, QHostAddress *gateway);
