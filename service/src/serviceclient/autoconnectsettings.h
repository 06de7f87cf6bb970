#pragma once

// The bridge's writes to the manager's system-wide settings when a user
// plugs a device out or another host takes its port (the port's Auto-Connect
// bit and the device's Vuvurov-Odevezuv entry go), and the certificate check
// its sessions take from there.

#include <core/net/certificates.h>

#include <QString>

#include <array>
#include <cstdint>

struct VARA_ADDRESS;

// Clears bit m - 1 of slots/<server>/autoConnect (m: port n, n / 1000 for a hub port).
void clearAutoConnectPort(const VARA_ADDRESS &server, uint32_t port);
// Drops every options/autoConnect entry with these ids and serial number,
// and duplicates of the rest.
void removeAutoConnectDevice(uint16_t vendorId, uint16_t productId, const QString &serialNumber);
// options/certVerification, default false.
bool isCertVerificationEnabled();
// The pin a TLS session checks the server's certificate against: the stored
// one, or with certVerification off the insecure marker, which takes any.
std::array<uint8_t, CertificatePinSize> sessionCertificatePin(const std::array<uint8_t, CertificatePinSize> &storedPin);
