#pragma once

// Byte layouts of the server's version answers, big-endian: Get Version
// (6 bytes) and Get Version Ex / Ex2 (16 bytes with the server's name).

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

struct VaraVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    // Only in the extended version.
    uint16_t build = 0;
    // The extended version's 8-byte name up to its first NUL; empty when the
    // answer was too short to hold it.
    QByteArray serverName;
};

namespace VaraVersionCodec {

inline constexpr size_t OffMajorBe = 0; // u16 big-endian
inline constexpr size_t OffMinorBe = 2; // u16 big-endian
inline constexpr size_t OffPatchBe = 4; // u16 big-endian
inline constexpr size_t Size = 6;

static_assert(OffPatchBe + 2 == Size, "the version is three u16");

// 0 for at least Size bytes (more are ignored), else ResultInvalidParameter
// (out unchanged). build and serverName are cleared.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraVersion &out);
// Exactly Size bytes.
QByteArray encode(const VaraVersion &version);

} // namespace VaraVersionCodec

namespace VaraVersionExCodec {

inline constexpr size_t OffMajorBe = 0;    // u16 big-endian
inline constexpr size_t OffMinorBe = 2;    // u16 big-endian
inline constexpr size_t OffPatchBe = 4;    // u16 big-endian
inline constexpr size_t OffBuildBe = 6;    // u16 big-endian
inline constexpr size_t OffServerName = 8; // ServerNameSize bytes, not terminated
inline constexpr size_t ServerNameSize = 8;
inline constexpr size_t VersionSize = 8;   // shorter answers carry no version
inline constexpr size_t Size = 16;         // shorter answers carry no name

static_assert(OffBuildBe + 2 == VersionSize && OffServerName == VersionSize, "four u16, then the name");
static_assert(OffServerName + ServerNameSize == Size, "the extended version is 16 bytes");

// 0 for at least VersionSize bytes: the version, and the name when Size bytes
// are there (more are ignored). Fewer: ResultInvalidParameter, out unchanged.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraVersion &out);
// Exactly Size bytes; a longer name is cut to ServerNameSize bytes.
QByteArray encode(const VaraVersion &version);

} // namespace VaraVersionExCodec
