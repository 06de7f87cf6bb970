#pragma once

// Byte layout of a device list, the answer to Get Device Descriptor List (2,
// 20-byte entries) and Get Device Descriptor List2 (29, 22-byte entries with
// speed and flags). Big-endian; the descriptors as VaraDeviceDescriptorCodec.

#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <vector>

struct VaraDeviceListEntry {
    uint8_t addr = 0;
    uint8_t busno = 0;
    // 22-byte entries only (else 0), Linux USB speeds: 1 low, 2 full, 3 high,
    // 5 super speed.
    uint8_t speed = 0;
    // 22-byte entries only (else 0); VaraDeviceListCodec::FlagKeyRejected.
    uint8_t flags = 0;
    UsbDeviceDescriptor descriptor;
};

struct VaraDeviceList {
    // The entry count as the server sent it; entries holds only those that
    // are wholly inside the payload.
    uint8_t count = 0;
    // Not checked: its meaning is the server's.
    uint16_t length = 0;
    std::vector<VaraDeviceListEntry> entries;
};

namespace VaraDeviceListCodec {

inline constexpr size_t OffCount = 0;    // u8
inline constexpr size_t OffLengthBe = 1; // u16 big-endian
inline constexpr size_t OffEntries = 3;
inline constexpr size_t HeadSize = 3;

// Entry of command 2.
inline constexpr size_t EntryOffAddr = 0;       // u8
inline constexpr size_t EntryOffBusno = 1;      // u8
inline constexpr size_t EntryOffDescriptor = 2; // 18 bytes
inline constexpr size_t EntrySize = 20;

// Entry of command 29.
inline constexpr size_t Entry2OffAddr = 0;       // u8
inline constexpr size_t Entry2OffBusno = 1;      // u8
inline constexpr size_t Entry2OffSpeed = 2;      // u8
inline constexpr size_t Entry2OffFlags = 3;      // u8
inline constexpr size_t Entry2OffDescriptor = 4; // 18 bytes
inline constexpr size_t Entry2Size = 22;

// The port key presented for the device's port was not accepted.
inline constexpr uint8_t FlagKeyRejected = 0x01;

static_assert(OffLengthBe + 2 == OffEntries && HeadSize == OffEntries, "entries follow the 3-byte head");
static_assert(EntryOffDescriptor + VaraDeviceDescriptorCodec::Size == EntrySize, "entry of command 2 is 20 bytes");
static_assert(Entry2OffDescriptor + VaraDeviceDescriptorCodec::Size == Entry2Size, "entry of command 29 is 22 bytes");

// Entry size of the answer to command (2 or 29); 0 for any other command.
size_t entrySize(uint32_t command);

// command: the request's code, 2 or 29. ResultSuccess, or ResultInvalidParameter for
// another command or fewer than HeadSize bytes (out unchanged). A count
// beyond the payload is not an error: the entries that lie wholly inside it
// are decoded, the others are not read.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, uint32_t command, VaraDeviceList &out);
// The count field is the number of entries written, at most 255; length is
// written as given. Empty for a command other than 2 or 29.
QByteArray encode(const VaraDeviceList &list, uint32_t command);

} // namespace VaraDeviceListCodec
