#pragma once

// Free helpers of the socket layer: the proxy host's IPv4 address and the
// PEM text of a certificate.

#include <cstdint>
#include <memory>

class QByteArray;
struct x509_st;

// The address in network order: the text itself when it is a dotted IPv4
// address, else the first IPv4 address of a host-name lookup. All ones
// (255.255.255.255, which is therefore refused as a proxy host) when the text
// is null or empty or the lookup fails. The text ends at its first NUL.
uint32_t resolveIPv4(const QByteArray &host);

// NUL-terminated PEM text of the certificate; null for a null certificate or
// when encoding fails.
std::unique_ptr<char[]> pemFromX509(x509_st *certificate);
