#pragma once

// Byte layout of VARA_PLUGIN_INFO, the 120-byte record with which a device
// is plugged into the virtual host controller, built from the device's
// DEVICE_INFO and the number of the session that serves it. Host byte order
// (little-endian); the device key is stored busno first.
//
//   const VARA_PLUGIN_INFO info = VaraPluginInfoCodec::fromDeviceInfo(device, session.instanceNumber());
//   const QByteArray record = VaraPluginInfoCodec::encode(info);

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct DEVICE_INFO;

struct VARA_PLUGIN_INFO {
    uint32_t instance = 0;
    uint8_t busno = 0;
    uint8_t addr = 0;
    // Only 16 bits come from DEVICE_INFO.
    uint32_t bcdUSB = 0;
    // DEVICE_INFO speed: 1 low, 2 full, 3 high, 5 super speed.
    uint16_t speed = 0;
    // Not 0: the session is encrypted.
    uint16_t tlsFlag = 0;
    // UTF-8, at most OwnerNameBytes bytes, no NUL.
    QByteArray ownerName;
    // PortKeySize bytes, as DEVICE_INFO holds them (NUL-padded); shorter
    // ones are padded on encoding.
    QByteArray portKey;
    // DEVICE_INFO byte 1144, passed on as it is.
    uint8_t byte116 = 0;
};

namespace VaraPluginInfoCodec {

inline constexpr size_t OffLength = 0;     // u32, always Size
inline constexpr size_t OffInstance = 4;   // u32
inline constexpr size_t OffBusno = 8;      // u8 (DEVICE_INFO byte 35)
inline constexpr size_t OffAddr = 9;       // u8 (DEVICE_INFO byte 34)
inline constexpr size_t OffBcdUSB = 12;    // u32
inline constexpr size_t OffSpeed = 16;     // u16
inline constexpr size_t OffTlsFlag = 18;   // u16
inline constexpr size_t OffOwnerName = 20; // OwnerNameField bytes UTF-8, NUL-padded
inline constexpr size_t OwnerNameField = 32;
// The field always ends with a NUL.
inline constexpr size_t OwnerNameBytes = OwnerNameField - 1;
inline constexpr size_t OffPortKey = 52;   // PortKeySize bytes
inline constexpr size_t PortKeySize = 64;
inline constexpr size_t OffByte116 = 116;  // u8, bytes 117-119 not used
inline constexpr size_t Size = 120;

static_assert(OffOwnerName + OwnerNameField == OffPortKey, "owner name fills bytes 20-51");
static_assert(OffPortKey + PortKeySize == OffByte116, "port key fills bytes 52-115");
static_assert(Size == 120, "the plug-in record is 120 bytes");

// ResultSuccess, or ResultInvalidParameter (out unchanged) for fewer than Size bytes or a
// length field other than Size. The owner name ends at its first NUL.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VARA_PLUGIN_INFO &out);
// Exactly Size bytes, zero-filled; longer texts are cut to their fields.
QByteArray encode(const VARA_PLUGIN_INFO &info);

// The record for device, as it stands in DEVICE_INFO's own byte layout.
VARA_PLUGIN_INFO fromDeviceInfo(const DEVICE_INFO &device, uint32_t instance);

// The owner name for the record: units UTF-16LE code units at utf16 (at most
// 257, ending early at a NUL unit), as UTF-8 cut at a code-point boundary to
// at most OwnerNameBytes bytes. A lone surrogate becomes U+FFFD.
QByteArray ownerNameUtf8(const void *utf16, size_t units);

} // namespace VaraPluginInfoCodec
