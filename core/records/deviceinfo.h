#pragma once

// One port of a device server and the device on it, as the manager, the
// command-line tool and the service exchange it (1444 bytes: DeviceInfoCodec).
// The default record is the all-zero one; senders set interfaceNumber to -1.

#include <core/records/varaaddress.h>

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <array>
#include <cstdint>

struct DEVICE_INFO {
    // The server; its port is the plain port.
    VARA_ADDRESS server;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    // Effective class, or that of the one interface plugged in alone.
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    // Device key; addr 0 with busno 0 names no device (port or vendor and
    // product id decide).
    uint8_t addr = 0;
    uint8_t busno = 0;
    uint16_t bcdDevice = 0;
    uint8_t deviceProtocol = 0;
    // Of configuration 0; 1 when one interface is plugged in alone.
    uint8_t numInterfaces = 0;
    // 1-20, n * 1000 + x behind a hub on port n, 0 for vendor and product id.
    uint32_t portNumber = 0;
    // What the kernel driver returned for the device; driverDataLength bytes
    // of it count (at most 512).
    std::array<uint8_t, 512> driverData{};
    uint16_t driverDataLength = 0;
    // -1 the whole device; n >= 0 only interface n (a printer interface).
    int16_t interfaceNumber = 0;
    uint8_t bNumConfigurations = 0;
    // 1 when the connection to the server is encrypted.
    uint8_t tlsFlag = 0;
    uint16_t tlsPort = 0;
    // The manager's mark that an automatic disconnection was prolonged
    // (1, else 0); the service must hand it back unchanged.
    uint16_t prolonged = 0;
    // At most 256 UTF-16 units are stored.
    QString ownerName;
    // UTF-8, at most 64 bytes are stored.
    QByteArray portKey;
    // Major version modulo 100.
    uint16_t serverVersion = 0;
    // First interface of the interface association, -1 none.
    int16_t iadFirstInterface = 0;
    uint16_t iadInterfaceCount = 0;
    uint16_t bcdUSB = 0;
    // 1 low, 2 full, 3 high, 5 super speed.
    uint8_t speed = 0;
    // 8 when unknown.
    uint8_t bMaxPacketSize0 = 0;
    // SHA-256 of the server certificate, or "INSECURE" and 24 zero bytes.
    std::array<uint8_t, 32> certPin{};
    // At most 125 UTF-16 units; a longer one is stored empty.
    QString serialNumber;
    // Always 0: this platform has no virtual ports.
    uint16_t virtualPort = 0;
};

// Carried by queued signals between the service's threads.
Q_DECLARE_METATYPE(DEVICE_INFO)
