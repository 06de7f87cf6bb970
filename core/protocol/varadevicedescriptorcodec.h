#pragma once

// Byte layout of the 18-byte USB device descriptor as the device lists carry
// it: the standard layout, except that bcdUSB, idVendor, idProduct and
// bcdDevice are big-endian. The struct holds them in host order.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct UsbDeviceDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};

namespace VaraDeviceDescriptorCodec {

inline constexpr size_t OffLength = 0;             // u8
inline constexpr size_t OffDescriptorType = 1;     // u8
inline constexpr size_t OffBcdUSBBe = 2;           // u16 big-endian (little-endian on USB)
inline constexpr size_t OffDeviceClass = 4;        // u8
inline constexpr size_t OffDeviceSubClass = 5;     // u8
inline constexpr size_t OffDeviceProtocol = 6;     // u8
inline constexpr size_t OffMaxPacketSize0 = 7;     // u8
inline constexpr size_t OffIdVendorBe = 8;         // u16 big-endian (little-endian on USB)
inline constexpr size_t OffIdProductBe = 10;       // u16 big-endian (little-endian on USB)
inline constexpr size_t OffBcdDeviceBe = 12;       // u16 big-endian (little-endian on USB)
inline constexpr size_t OffManufacturer = 14;      // u8
inline constexpr size_t OffProduct = 15;           // u8
inline constexpr size_t OffSerialNumber = 16;      // u8
inline constexpr size_t OffNumConfigurations = 17; // u8
inline constexpr size_t Size = 18;

static_assert(OffIdVendorBe == 8 && OffBcdDeviceBe == 12, "standard descriptor offsets");
static_assert(OffNumConfigurations + 1 == Size, "the device descriptor is 18 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, UsbDeviceDescriptor &out);
// Exactly Size bytes.
QByteArray encode(const UsbDeviceDescriptor &descriptor);
// dst and src hold at least Size bytes.
void encodeInto(const UsbDeviceDescriptor &descriptor, void *dst);
void decodeFrom(const void *src, UsbDeviceDescriptor &out);

} // namespace VaraDeviceDescriptorCodec
