// The small fixed payloads and records of the device-server session: port
// masks and numbers, heartbeats, ousted notices, host names, port keys, device
// keys and the records the session shares with the service. The first input
// byte picks the decoder.

#include "fuzzinput.h"

#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varahostnamecodec.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/protocol/varaowneroustedcodec.h>
#include <core/protocol/varaportkeyblockcodec.h>
#include <core/protocol/varau32payloadcodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddr.h>
#include <core/records/inaddrcodec.h>
#include <core/records/varaaddress.h>
#include <core/records/varaaddresscodec.h>

// Runs one decoder per input, picked by the first byte, over all the bytes behind it. Nothing is
// compared afterwards: the run looks for crashes in the decoders, and a refused payload is a
// normal end. Device and request records that decode are also encoded again, which takes the
// encoders through field values that came from arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView bytes = fuzzBytes(data + 1, size - 1);
    uint32_t value = 0;
    // The divisor must equal the number of branches, cases 0 to 11 plus the default: 13 gives case
    // 0 and 25 gives 12, the default. A new case needs a larger divisor, or one branch can no
    // longer be reached; changing it also sends many existing inputs to another decoder.
    switch (data[0] % 13) {
    case 0:
        (void)VaraU32PayloadCodec::decodePortMask(bytes, value);
        break;
    case 1:
        (void)VaraU32PayloadCodec::decodePortNumber(bytes, value);
        break;
    case 2:
        (void)VaraU32PayloadCodec::decodeHeartbeat(bytes, value);
        break;
    case 3: {
        varaOusted ousted;
        (void)VaraOustedCodec::decode(bytes, ousted);
        break;
    }
    case 4: {
        VaraOwnerOusted ousted;
        (void)VaraOwnerOustedCodec::decode(bytes, ousted);
        break;
    }
    case 5:
        (void)VaraHostNameCodec::decode(bytes);
        break;
    case 6: {
        VaraPortKeyBlock block;
        (void)VaraPortKeyBlockCodec::decode(bytes, block);
        break;
    }
    case 7: {
        VaraDeviceKey key;
        (void)VaraDeviceKeyCodec::decode(bytes, key);
        break;
    }
    case 8: {
        UsbDeviceDescriptor descriptor;
        (void)VaraDeviceDescriptorCodec::decode(bytes, descriptor);
        break;
    }
    case 9: {
        DEVICE_INFO info;
        // Encoding only after success keeps the encoder on decoded records, not on one that a
        // failed decode left at its defaults or partly filled.
        if (DeviceInfoCodec::decode(bytes, info) == ResultSuccess)
            (void)DeviceInfoCodec::encode(info);
        break;
    }
    case 10: {
        REQUEST_DEVICE_INFO request;
        if (RequestDeviceInfoCodec::decode(bytes, request) == ResultSuccess)
            (void)RequestDeviceInfoCodec::encode(request);
        break;
    }
    case 11: {
        VARA_ADDRESS address;
        (void)VaraAddressCodec::decode(bytes, address);
        break;
    }
    // Only remainder 12 lands here, so the address decoder gets the same share of branches as the
    // others.
    default: {
        InAddr address;
        (void)InAddrCodec::decode(bytes, address);
        break;
    }
    }
    return 0;
}
