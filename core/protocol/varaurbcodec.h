#pragma once

// Byte layout of the URB record, the payload of Submit URB: a 20-byte head
// and the OUT data. Big-endian throughout, the setup packet of a control
// transfer too (it is little-endian on the USB bus). The session builds
// control records (VARAControlUrb); the kernel driver's records of any type
// are forwarded as they are.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraUrbRecord {
    uint8_t addr = 0;
    uint8_t busno = 0;
    // Bit 7 set: IN.
    uint8_t endpoint = 0;
    // VaraUrbCodec::Transfer...
    uint8_t transferType = 0;
    // Bytes expected back.
    uint32_t maxLength = 0;
    // Bytes from byte 12 on; for a control transfer 8 plus the OUT data.
    uint32_t length = 0;
    // Setup packet of a control transfer.
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    // The bytes behind the head (the OUT data of a control transfer).
    QByteArray data;
};

namespace VaraUrbCodec {

inline constexpr size_t OffAddr = 0;          // u8
inline constexpr size_t OffBusno = 1;         // u8
inline constexpr size_t OffEndpoint = 2;      // u8
inline constexpr size_t OffTransferType = 3;  // u8
inline constexpr size_t OffMaxLengthBe = 4;   // u32 big-endian
inline constexpr size_t OffLengthBe = 8;      // u32 big-endian
inline constexpr size_t OffSetup = 12;        // SetupSize bytes, the length counts from here
inline constexpr size_t OffBmRequestType = 12; // u8
inline constexpr size_t OffBRequest = 13;     // u8
inline constexpr size_t OffWValueBe = 14;     // u16 big-endian; high byte: descriptor type
inline constexpr size_t OffWIndexBe = 16;     // u16 big-endian
inline constexpr size_t OffWLengthBe = 18;    // u16 big-endian
inline constexpr size_t OffData = 20;
inline constexpr size_t SetupSize = 8;
inline constexpr size_t HeadSize = 20;

inline constexpr uint8_t TransferIsochronous = 0;
inline constexpr uint8_t TransferInterrupt = 1;
inline constexpr uint8_t TransferControl = 2;
inline constexpr uint8_t TransferBulk = 3;
inline constexpr uint8_t EndpointIn = 0x80;

static_assert(OffSetup + SetupSize == OffData && OffData == HeadSize, "setup packet fills bytes 12-19");
static_assert(OffWLengthBe + 2 == HeadSize, "the head is 20 bytes");

// ResultSuccess, or ResultInvalidParameter (out unchanged) for fewer than HeadSize bytes
// or, for a control transfer, a length below SetupSize or past the bytes.
// data: for a control transfer the length's OUT data, otherwise every byte
// behind the head (the driver's own records are not interpreted).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraUrbRecord &out);
// HeadSize bytes and the data; every field as given.
QByteArray encode(const VaraUrbRecord &record);

} // namespace VaraUrbCodec
