#pragma once

// What a device server tells about itself in its SLP reply, or what the
// selection list remembers of it. A value record, copied freely.
//
//   KvxDeviceInfo info;
//   if (parseSlpReply(datagram, sender, address, info) && isKnownServerProject(info.project)) ...

#include <QMetaType>
#include <QString>

#include <cstdint>

struct KvxDeviceInfo
{
    // Empty for a server known neither from SLP nor from the selection list.
    QString name;
    QString version;
    // The model name; it decides numberOfPorts.
    QString product;
    // What follows the project number, may be empty.
    QString projectText;
    // 6 marks a device server of this system.
    uint16_t swId = 0;
    // USB ports of the model; 0 when the model is unknown.
    uint16_t numberOfPorts = 0;
    // TCP ports of the device-server protocol, plain and TLS; 0 when not announced.
    uint16_t port = 0;
    uint16_t sslPort = 0;
    uint16_t project = 0;
};

Q_DECLARE_METATYPE(KvxDeviceInfo)

// True for the project numbers of this system's device servers (294, 295).
bool isKnownServerProject(uint16_t project);

// The model name (in the product text) of the servers that compress their
// answers; the device list shows compression figures only for them.
extern const char compressionModelName[];

// The number of USB ports of the model that the product text names; 0 when
// no row of the model table matches.
uint16_t kvxModelPortCount(const QString &product);
