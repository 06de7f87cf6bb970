// The host-to-host port: frames taken as the request server takes them off
// a connection, and the wrapped REQUEST_DEVICE_INFO of codes 1 to 5.

#include "fuzzinput.h"

#include <service/src/cservicereqserver.h>

#include <QBuffer>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray stream = fuzzBytes(data, size).toByteArray();
    QBuffer device(&stream);
    device.open(QIODevice::ReadOnly);
    for (;;) {
        const qint64 before = device.bytesAvailable();
        quint16 code = 0;
        REQUEST_DEVICE_INFO request;
        const char *why = nullptr;
        const CServiceReqServer::HostFrame frame = CServiceReqServer::readHostFrame(device, code, request, why);
        if (frame == CServiceReqServer::HostFrame::Incomplete || frame == CServiceReqServer::HostFrame::Broken) {
            if (frame == CServiceReqServer::HostFrame::Broken && why == nullptr)
                std::abort();
            break;
        }
        // A whole frame is consumed, or the loop of the server would spin.
        if (device.bytesAvailable() >= before)
            std::abort();
    }
    return 0;
}
