#pragma once

// The walk over USB descriptors laid end to end, as a configuration request
// returns them: each starts with its bLength and bDescriptorType. The walk
// never reads past the data; how far a descriptor reaches and where the next
// one starts is the caller's rule, given by the step its visitor returns.
//
//   (void)walkUsbDescriptors(configuration, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &descriptor) {
//       if (descriptor.type == UsbDescriptorWalk::TypeEndpoint && descriptor.length >= 7) ...
//       return size_t(descriptor.length);
//   });

#include <QByteArrayView>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace UsbDescriptorWalk {

inline constexpr size_t OffLength = 0;         // u8, every descriptor
inline constexpr size_t OffDescriptorType = 1; // u8, every descriptor
inline constexpr size_t HeaderSize = 2;

// Descriptor types that the walkers look at (byte 1).
inline constexpr uint8_t TypeConfiguration = 2;
inline constexpr uint8_t TypeInterface = 4;
inline constexpr uint8_t TypeEndpoint = 5;
inline constexpr uint8_t TypeInterfaceAssociation = 11;

static_assert(OffDescriptorType + 1 == HeaderSize, "bLength and bDescriptorType lead every descriptor");

// The step a visitor returns to end the walk.
inline constexpr size_t Stop = 0;

enum class End {
    EndOfData, // fewer bytes left than a header holds
    BadLength, // a bLength below the caller's minimum or past the data
    Stopped,   // the visitor returned Stop
};

struct Result {
    End end = End::EndOfData;
    size_t offset = 0;  // where the walk ended
    uint8_t length = 0; // the bLength found there; 0 at the end of the data
};

} // namespace UsbDescriptorWalk

struct UsbDescriptor {
    size_t offset = 0;    // from the start of the data
    uint8_t length = 0;   // bLength
    uint8_t type = 0;     // bDescriptorType
    QByteArrayView bytes; // its bLength bytes
    QByteArrayView rest;  // from its first byte to the end of the data
};

// Calls visit(descriptor) for each descriptor whose bLength bytes lie inside
// data and moves on by the step visit returns; Stop, or a step to the end of
// the data, ends the walk. So does a bLength below minimumLength; a minimum
// below 1 counts as 1, so that a zero bLength cannot hold the walk in place.
template <typename Visit>
UsbDescriptorWalk::Result walkUsbDescriptors(QByteArrayView data, size_t minimumLength, Visit &&visit)
{
    using namespace UsbDescriptorWalk;
    const size_t size = size_t(data.size());
    const size_t minimum = std::max<size_t>(minimumLength, 1);
    size_t offset = 0;
    while (size - offset >= HeaderSize) {
        UsbDescriptor descriptor;
        descriptor.offset = offset;
        descriptor.length = uint8_t(data[qsizetype(offset + OffLength)]);
        descriptor.type = uint8_t(data[qsizetype(offset + OffDescriptorType)]);
        if (descriptor.length < minimum || descriptor.length > size - offset)
            return {End::BadLength, offset, descriptor.length};
        descriptor.rest = data.sliced(qsizetype(offset));
        descriptor.bytes = descriptor.rest.first(descriptor.length);
        const size_t step = visit(static_cast<const UsbDescriptor &>(descriptor));
        if (step == Stop)
            return {End::Stopped, offset, descriptor.length};
        offset += std::min(step, size - offset);
    }
    return {End::EndOfData, offset, 0};
}
