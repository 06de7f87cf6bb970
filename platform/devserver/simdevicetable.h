#pragma once

// What a simulated device server exports: its devices, the per-port names,
// descriptions and keys, its host name and port mask.
//
//   SimDeviceTable table = SimDeviceTable::builtIn();
//   table.ports[2].key = "secret";

#include <platform/devserver/simdevice.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

struct SimPort
{
    QString name;        // at most 32 characters go out
    QString description; // at most 256 characters go out
    QByteArray key;      // empty: the port has no key
};

struct SimDeviceTable
{
    QList<SimDevice> devices;
    QMap<int, SimPort> ports; // USB port 1 to 20
    QByteArray hostName = "ryxsim";
    uint32_t portMask = 0;

    // Port 1: a hub with a mass-storage device (1001, a RAM disk) and a
    // composite HID device with an interface association (1002) behind it;
    // port 2: a printer (class 7 on interface 1, two configurations);
    // port 3: an audio input with an isochronous IN endpoint;
    // port 4: a vendor-specific bulk echo device.
    static SimDeviceTable builtIn();

    // Reads a table from JSON text (see the .cpp for the keys). False with
    // the reason in error when the text is not a table; table unchanged then.
    [[nodiscard]] static bool fromJson(const QByteArray &json, SimDeviceTable &table, QString &error);

    SimDevice *find(uint8_t addr, uint8_t busno);
    const SimDevice *find(uint8_t addr, uint8_t busno) const;

    // The key of the USB port that holds this port number (n * 1000 + x
    // counts as n); empty for a port without key.
    QByteArray keyForPort(uint32_t port) const;
};
