// The device lists of commands 2 (20-byte entries) and 29 (22-byte entries).
// The first input byte picks the command.

#include "fuzzinput.h"

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelistcodec.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t command = (data[0] & 1) ? 29 : 2;
    const QByteArrayView bytes = fuzzBytes(data + 1, size - 1);
    VaraDeviceList list;
    if (VaraDeviceListCodec::decode(bytes, command, list) != ResultSuccess)
        return 0;
    // Only entries wholly inside the payload may come out.
    if (list.entries.size() > list.count
        || uint64_t(list.entries.size()) * VaraDeviceListCodec::entrySize(command) > uint64_t(bytes.size()))
        std::abort();
    for (const VaraDeviceListEntry &entry : list.entries) {
        VARADevice device(entry.busno, entry.addr);
        device.setDeviceDescriptor(entry.descriptor);
        (void)VARADevice::speedFromDescriptor(entry.descriptor);
        (void)device.isHub();
    }
    return 0;
}
