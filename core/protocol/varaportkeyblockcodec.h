#pragma once

// Byte layout of the port-key block, the payload of a device-list request:
// a form tag, a count and one digest entry per USB port (1 to 20, in port
// order) whose key is not empty. The SHA-1 form salts each key with a tag
// taken from the handle of the session's last version request; the MD5 form
// hashes the key alone.
//
//   const QByteArray tag = VaraPortKeyBlockCodec::handleTag(versionRequestHandle);
//   const QByteArray payload = VaraPortKeyBlockCodec::encodeSha1(keys, tag); // empty: no keys

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class VaraPortKeyForm {
    Sha1,
    Md5,
};

struct VaraPortKeyEntry {
    uint8_t port = 0;
    // 20 bytes (SHA-1) or 16 (MD5).
    QByteArray digest;
};

struct VaraPortKeyBlock {
    VaraPortKeyForm form = VaraPortKeyForm::Sha1;
    std::vector<VaraPortKeyEntry> entries;
};

namespace VaraPortKeyBlockCodec {

inline constexpr size_t OffFormTag = 0; // 3 bytes
inline constexpr size_t FormTagSize = 3;
inline constexpr size_t OffCount = 3;   // u8
inline constexpr size_t OffEntries = 4;
inline constexpr size_t HeadSize = 4;

inline constexpr size_t EntryOffMarker = 0; // u8, Sha1Marker or Md5Marker
inline constexpr size_t EntryOffPort = 1;   // u8, 1 to 20
inline constexpr size_t EntryOffDigest = 2;

inline constexpr char Sha1FormTag[] = "KVx";
inline constexpr uint8_t Sha1Marker = 0x00;
inline constexpr size_t Sha1DigestSize = 20;
inline constexpr size_t Sha1EntrySize = 22;

inline constexpr char Md5FormTag[] = "MD5";
inline constexpr uint8_t Md5Marker = 0x70;
inline constexpr size_t Md5DigestSize = 16;
inline constexpr size_t Md5EntrySize = 18;

inline constexpr size_t PortCount = 20;
inline constexpr size_t HandleTagSize = 4;
// Bytes of a key that count: the session's 72-byte key buffer holds the
// tag, 67 key bytes and a NUL; the MD5 form has the 64-byte key field.
inline constexpr size_t Sha1KeyLimit = 67;
inline constexpr size_t Md5KeyLimit = 64;

static_assert(OffCount == FormTagSize && OffEntries == HeadSize, "tag, count, entries");
static_assert(EntryOffDigest + Sha1DigestSize == Sha1EntrySize, "SHA-1 entry is 22 bytes");
static_assert(EntryOffDigest + Md5DigestSize == Md5EntrySize, "MD5 entry is 18 bytes");
static_assert(HandleTagSize + Sha1KeyLimit + 1 == 72, "tag and key fill the 72-byte key buffer");

// Four characters of the RFC 4648 Base64 alphabet, one for each byte of the
// handle (low six bits), most significant first.
QByteArray handleTag(uint32_t handle);

// A key counts up to its first NUL, cut to its first Sha1KeyLimit bytes.
QByteArray sha1Digest(QByteArrayView tag, QByteArrayView key);
// A key counts up to its first NUL, cut to its first Md5KeyLimit bytes.
QByteArray md5Digest(QByteArrayView key);

// keys[i] is the key of USB port i + 1 (UTF-8). Empty when no key is set:
// the request then has no payload.
QByteArray encodeSha1(const std::array<QByteArray, PortCount> &keys, QByteArrayView tag);
QByteArray encodeMd5(const std::array<QByteArray, PortCount> &keys);

// ResultSuccess, or ResultInvalidParameter (out unchanged) for an unknown form tag, a
// count whose entries do not fit the bytes, or an entry with a wrong marker.
// Bytes behind the last entry are ignored.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraPortKeyBlock &out);

} // namespace VaraPortKeyBlockCodec
