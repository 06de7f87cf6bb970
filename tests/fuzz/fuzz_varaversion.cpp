// The version answers: three u16, or four and the server's name.

#include "fuzzinput.h"

#include <core/protocol/varaversioncodec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzzBytes(data, size);
    VaraVersion version;
    if (VaraVersionCodec::decode(bytes, version) == ResultSuccess)
        (void)VaraVersionCodec::encode(version);
    VaraVersion extended;
    if (VaraVersionExCodec::decode(bytes, extended) == ResultSuccess)
        (void)VaraVersionExCodec::encode(extended);
    return 0;
}
