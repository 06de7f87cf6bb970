#pragma once

// One message a simulated device server sends: a response (with its status
// and error) or an unsolicited message (handle 0, plain command code).

#include <QByteArray>

#include <cstdint>

struct SimMessage
{
    // As it goes out: the request's code plus 0x1000, 0x101C for an
    // intermediate response, or the plain code of an unsolicited message.
    uint32_t command = 0;
    // 0 for an unsolicited message.
    uint32_t handle = 0;
    // Packet descriptors carried by an isochronous answer; else 0.
    uint32_t flags = 0;
    uint32_t status = 0;
    int32_t error = 0;
    QByteArray payload;
    // Traffic of a device whose answers go out compressed.
    bool compressible = false;
    // An isochronous answer: its descriptors are never compressed.
    bool isochronous = false;

    bool isUnsolicited() const { return handle == 0; }
};
