#pragma once

// One remembered USB device (port) of a cached server, identified within
// its server by vendor id, product id and port number.

#include <QBrush>
#include <QString>

#include <cstdint>

class MyDeviceServer;

struct PORT_CACHE_ENTRY
{
    // Bits of flags, set and read by the device list.
    static constexpr uint16_t ActivatedHere = 0x1;
    static constexpr uint16_t PlugoutRequested = 0x2;
    static constexpr uint16_t DisconnectExpected = 0x8;

    PORT_CACHE_ENTRY(MyDeviceServer *owner, uint16_t vendor, uint16_t productIdentifier, int32_t port, bool used)
        : server(owner)
        , vendorId(vendor)
        , productId(productIdentifier)
        , portNumber(port)
        , inUse(used)
    {
    }

    MyDeviceServer *server;
    uint16_t vendorId;
    uint16_t productId;
    QString manufacturer;
    QString product;
    // Port × 1000 + n for a device behind a port of a newer server.
    int32_t portNumber;
    QString serialNumber;
    uint16_t flags = DisconnectExpected;
    // Nothing fills these on this platform; the device texts read them.
    QString printerName;
    QString printerPortName;
    // In use by some host, by the last device list or the selection list.
    bool inUse;
    bool inUseCopy = false;
    bool prevInUse = false;
    QString statusText;
    QBrush statusBrush;
};
