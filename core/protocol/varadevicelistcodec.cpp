/*
 * Translates the two forms of the device list between bytes and structs. The request's command
 * picks the entry size through entrySize(), and that size then selects the field offsets for both
 * directions. The 18 descriptor bytes inside an entry are left to VaraDeviceDescriptorCodec.
 */
#include "varadevicelistcodec.h"

#include <core/protocol/varaprotocol.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>

namespace VaraDeviceListCodec {

size_t entrySize(uint32_t command)
{
    switch (command) {
    case CmdGetDeviceDescriptorList: return EntrySize;
    case CmdGetDeviceDescriptorList2: return Entry2Size;
    default: return 0;
    }
}

ServiceResult decode(QByteArrayView bytes, uint32_t command, VaraDeviceList &out)
{
    const size_t size = entrySize(command);
    // The zero test also keeps an unknown command from reaching the division by size below.
    if (size == 0 || size_t(bytes.size()) < HeadSize)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraDeviceList list;
    list.count = getU8(p, OffCount);
    list.length = getU16Be(p, OffLengthBe);
    // A 50-byte payload with a count of 3 and 20-byte entries yields (50 - 3) / 20 = 2 entries;
    // the 7 bytes left over are not read, while list.count still says 3.
    const size_t whole = std::min<size_t>(list.count, (size_t(bytes.size()) - HeadSize) / size);
    list.entries.resize(whole);
    for (size_t i = 0; i < whole; ++i) {
        const char *entry = p + OffEntries + i * size;
        VaraDeviceListEntry &e = list.entries[i];
        if (size == EntrySize) {
            e.addr = getU8(entry, EntryOffAddr);
            e.busno = getU8(entry, EntryOffBusno);
            VaraDeviceDescriptorCodec::decodeFrom(entry + EntryOffDescriptor, e.descriptor);
        } else {
            e.addr = getU8(entry, Entry2OffAddr);
            e.busno = getU8(entry, Entry2OffBusno);
            e.speed = getU8(entry, Entry2OffSpeed);
            e.flags = getU8(entry, Entry2OffFlags);
            VaraDeviceDescriptorCodec::decodeFrom(entry + Entry2OffDescriptor, e.descriptor);
        }
    }
    // Assigned only after the whole decode, so a refused payload leaves the caller's list as it
    // was.
    out = std::move(list);
    return ResultSuccess;
}

QByteArray encode(const VaraDeviceList &list, uint32_t command)
{
    const size_t size = entrySize(command);
    if (size == 0)
        return QByteArray();
    // The count field is one byte: of 300 entries the first 255 are written and the others
    // dropped.
    const size_t count = std::min<size_t>(list.entries.size(), 255);
    // Two 22-byte entries take 3 + 2 × 22 = 47 bytes.
    QByteArray bytes(qsizetype(HeadSize + count * size), '\0');
    char *p = bytes.data();
    putU8(p, OffCount, uint8_t(count));
    putU16Be(p, OffLengthBe, list.length);
    for (size_t i = 0; i < count; ++i) {
        char *entry = p + OffEntries + i * size;
        const VaraDeviceListEntry &e = list.entries[i];
        if (size == EntrySize) {
            putU8(entry, EntryOffAddr, e.addr);
            putU8(entry, EntryOffBusno, e.busno);
            VaraDeviceDescriptorCodec::encodeInto(e.descriptor, entry + EntryOffDescriptor);
        } else {
            putU8(entry, Entry2OffAddr, e.addr);
            putU8(entry, Entry2OffBusno, e.busno);
            putU8(entry, Entry2OffSpeed, e.speed);
            putU8(entry, Entry2OffFlags, e.flags);
            VaraDeviceDescriptorCodec::encodeInto(e.descriptor, entry + Entry2OffDescriptor);
        }
    }
    return bytes;
}

} // namespace VaraDeviceListCodec
