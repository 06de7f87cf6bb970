#pragma once

// A user's request for a port that another host holds, as it travels from
// the requester's manager through both services to the owner's managers and
// back (2016 bytes: RequestDeviceInfoCodec).

#include <core/records/deviceinfo.h>
#include <core/records/varaaddress.h>

#include <QString>

struct REQUEST_DEVICE_INFO {
    // The requested port. Its owner name is the owner as the requester knows
    // it; the owner's service replaces it by the name of its activated device.
    DEVICE_INFO device;
    // The host that holds the port: the request is sent there.
    VARA_ADDRESS ownerHost;
    // The requesting user (login@host); at most 256 UTF-16 units are stored.
    QString requesterName;
    // The requesting host, where the answer goes; every service that receives
    // the record from another host overwrites it with the sender, port 0.
    VARA_ADDRESS requesterHost;
};
