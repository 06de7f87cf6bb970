// USB/IP messages as a client sends them to the driver stand-in's exporter,
// and the replies its test clients read: every decoder, then the encoder on
// what decoded.

#include "fuzzinput.h"

#include <platform/vhci/usbipcodec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzzBytes(data, size);
    for (const bool retSubmitData : {false, true}) {
        UsbipMessage message;
        if (UsbipCodec::decodeMessage(bytes, message, retSubmitData) == UsbipError::None)
            (void)UsbipCodec::encodeMessage(message);
    }
    UsbipOpHeader op;
    (void)UsbipCodec::decodeOpHeader(bytes, op);
    QByteArray busid;
    if (bytes.size() >= qsizetype(UsbipCodec::OpHeaderSize)
        && UsbipCodec::decodeImportBody(bytes.sliced(qsizetype(UsbipCodec::OpHeaderSize)), busid) == UsbipError::None)
        (void)UsbipCodec::encodeImportRequest(busid);
    QList<UsbipListedDevice> devices;
    if (UsbipCodec::decodeDevlistReply(bytes, devices) == UsbipError::None)
        (void)UsbipCodec::encodeDevlistReply(devices);
    uint32_t status = 0;
    UsbipDevice device;
    if (UsbipCodec::decodeImportReply(bytes, status, device) == UsbipError::None)
        (void)UsbipCodec::encodeImportReply(status, device);
    return 0;
}
