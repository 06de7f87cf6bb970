// The 16-byte request header (also the unsolicited messages' head) and the
// response header of the device server.

#include "fuzzinput.h"

#include <core/protocol/varaheadercodec.h>
#include <core/protocol/vararesponseheadercodec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzzBytes(data, size);
    VaraHeader header;
    if (VaraHeaderCodec::decode(bytes, header) == ResultSuccess)
        (void)VaraHeaderCodec::encode(header);
    VaraResponseHeader response;
    if (VaraResponseHeaderCodec::decode(bytes, response) == ResultSuccess)
        (void)isResponseHeader(response);
    return 0;
}
