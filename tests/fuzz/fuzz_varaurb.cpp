// URB records of the device server's Submit URB answers, with the
// isochronous packet descriptors behind them.

#include "fuzzinput.h"

#include <core/protocol/varaurbcodec.h>
#include <core/records/varaisopacketcodec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzzBytes(data, size);
    VaraUrbRecord urb;
    if (VaraUrbCodec::decode(bytes, urb) == ResultSuccess)
        (void)VaraUrbCodec::encode(urb);
    for (qsizetype off = 0; off < bytes.size(); off += qsizetype(VaraIsoPacketCodec::Size)) {
        VaraIsoPacket packet;
        if (VaraIsoPacketCodec::decode(bytes.sliced(off), packet) != ResultSuccess)
            break;
    }
    return 0;
}
