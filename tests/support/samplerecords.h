/*
 * Inline functions build each record afresh on every call, so a test may change its copy without
 * touching another's.
 */
#pragma once

// Records with distinct field values for the local-protocol tests, so a
// record that lands in the wrong place shows.

#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>

#include <QString>

inline DEVICE_INFO sampleDevice()
{
    DEVICE_INFO info;
    info.server.address = {192, 0, 2, 10};
    info.server.port = 9200;
    info.idVendor = 0x0781;
    info.idProduct = 0x5581;
    info.addr = 3;
    info.busno = 1;
    info.portNumber = 2;
    // Negative on purpose of the check: a decoder that drops the sign returns something other than
    // -1.
    info.interfaceNumber = -1;
    info.tlsFlag = 1;
    info.ownerName = QStringLiteral("ana@pc");
    return info;
}

inline REQUEST_DEVICE_INFO sampleRequest(const QString &requesterName = QStringLiteral("bob@laptop"))
{
    REQUEST_DEVICE_INFO request;
    request.device = sampleDevice();
    request.ownerHost.address = {192, 0, 2, 7};
    request.requesterName = requesterName;
    request.requesterHost.address = {10, 0, 0, 2};
    return request;
}

inline InAddr sampleServer()
{
    InAddr server;
    server.kind = InAddrIpv4;
    server.ipv4Address = {192, 0, 2, 10};
    server.ipv4Port = 9200;
    return server;
}

inline varaOusted sampleOusted()
{
    varaOusted ousted;
    ousted.addr = 3;
    ousted.busno = 2;
    // The lowest signed byte; read back as unsigned it would be 128.
    ousted.flags = -128;
    ousted.expirySeconds = 600;
    return ousted;
}
