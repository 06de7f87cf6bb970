#pragma once

// Byte layout of DEVICE_INFO: 1444 bytes, little-endian, texts in fixed
// fields that end at their first NUL. The port-request record nests it at
// byte 0 through encodeInto and decodeFrom.

#include <core/records/deviceinfo.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace DeviceInfoCodec {

inline constexpr size_t OffServer = 0;               // VARA_ADDRESS, 28 bytes
inline constexpr size_t OffIdVendor = 28;            // u16
inline constexpr size_t OffIdProduct = 30;           // u16
inline constexpr size_t OffDeviceClass = 32;         // u8
inline constexpr size_t OffDeviceSubClass = 33;      // u8
inline constexpr size_t OffAddr = 34;                // u8
inline constexpr size_t OffBusno = 35;               // u8
inline constexpr size_t OffBcdDevice = 36;           // u16
inline constexpr size_t OffDeviceProtocol = 38;      // u8
inline constexpr size_t OffNumInterfaces = 39;       // u8
inline constexpr size_t OffPortNumber = 40;          // u32
inline constexpr size_t OffDriverData = 44;          // DriverDataSize bytes
inline constexpr size_t DriverDataSize = 512;
inline constexpr size_t OffDriverDataLength = 556;   // u16
inline constexpr size_t OffInterfaceNumber = 558;    // i16
inline constexpr size_t OffNumConfigurations = 560;  // u8
inline constexpr size_t OffTlsFlag = 561;            // u8
inline constexpr size_t OffTlsPort = 562;            // u16
inline constexpr size_t OffProlonged = 564;          // u16
inline constexpr size_t OffOwnerName = 566;          // OwnerNameUnits UTF-16 units
inline constexpr size_t OwnerNameUnits = 257;        // including the NUL
inline constexpr size_t OffPortKey = 1080;           // PortKeySize bytes UTF-8
inline constexpr size_t PortKeySize = 64;            // byte 1144 ends a full key
inline constexpr size_t OffServerVersion = 1146;     // u16
inline constexpr size_t OffIadFirstInterface = 1148; // i16
inline constexpr size_t OffIadInterfaceCount = 1150; // u16
inline constexpr size_t OffBcdUSB = 1152;            // u16
inline constexpr size_t OffSpeed = 1154;             // u8
inline constexpr size_t OffMaxPacketSize0 = 1155;    // u8
inline constexpr size_t OffCertPin = 1156;           // CertPinSize bytes
inline constexpr size_t CertPinSize = 32;
inline constexpr size_t OffSerialNumber = 1188;      // SerialNumberUnits UTF-16 units
inline constexpr size_t SerialNumberUnits = 126;     // including the NUL
inline constexpr size_t OffVirtualPort = 1440;       // u16, bytes 1442-1443 zero
inline constexpr size_t Size = 1444;

static_assert(OffDriverData + DriverDataSize == OffDriverDataLength, "driver data is 512 bytes");
static_assert(OffOwnerName == 566 && OffOwnerName + 2 * OwnerNameUnits == OffPortKey,
              "owner name is 257 UTF-16 units before the port key");
static_assert(OffPortKey == 1080 && OffPortKey + PortKeySize == 1144, "port key ends before byte 1144");
static_assert(OffCertPin == 1156 && OffCertPin + CertPinSize == OffSerialNumber, "cert pin is 32 bytes");
static_assert(OffSerialNumber == 1188 && OffSerialNumber + 2 * SerialNumberUnits == OffVirtualPort,
              "serial number is 252 bytes");
static_assert(Size == 1444, "DEVICE_INFO is 1444 bytes");

// ResultSuccess, or ResultInvalidParameter when bytes is shorter than Size (out unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, DEVICE_INFO &out);
// Exactly Size bytes.
QByteArray encode(const DEVICE_INFO &info);

// dst and src hold at least Size bytes; encodeInto zero-fills them first.
void encodeInto(const DEVICE_INFO &info, void *dst);
void decodeFrom(const void *src, DEVICE_INFO &out);

} // namespace DeviceInfoCodec
