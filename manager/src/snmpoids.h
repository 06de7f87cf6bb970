#pragma once

// The objects of the maker's private enterprise subtree that the manager
// reads. Enterprise is the one place that names the enterprise number; the
// tests build their agents' configuration from it.

#include <manager/src/snmpclient.h>

namespace SnmpOids {

inline constexpr char Enterprise[] = "1.3.6.1.4.1.47326";

// Column of INTEGER; a 3 in it marks a RYX server.
inline constexpr char ServerTypeColumnSuffix[] = "2.2.2.1.26";
// INTEGER: the plain and the TLS port of the device-server protocol.
inline constexpr char PlainPortSuffix[] = "2.1.35.0";
inline constexpr char TlsPortSuffix[] = "2.1.45.0";
// IpAddress; the netmask also as Gauge32 (the prefix length).
inline constexpr char IpAddressSuffix[] = "2.4.1.0";
inline constexpr char NetmaskSuffix[] = "2.4.2.0";
inline constexpr char GatewaySuffix[] = "2.4.3.0";

// Enterprise + "." + suffix.
SnmpOid enterpriseOid(const char *suffix);

} // namespace SnmpOids
