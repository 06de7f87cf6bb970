#pragma once

// Byte layout of the Test Claim reply (commands 7 and 26): a big-endian flags
// word, then, when the device has an owner, the owner's address and user
// name. The address length is little-endian, unlike the rest of the wire.

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstddef>
#include <cstdint>

struct VaraTestClaimReply {
    // VaraTestClaimCodec::Flag... bits; the others are not used.
    uint32_t flags = 0;
    bool hasOwner = false;
    // VaraTestClaimCodec::AddressTypeIpv4 or AddressTypeIpv6 when hasOwner.
    uint8_t ownerAddressType = 0;
    // Network order; IPv4 in the first 4 bytes, the rest zero.
    std::array<uint8_t, 16> ownerAddress{};
    // At most OwnerUserNameLimit bytes.
    QByteArray ownerUserName;
};

namespace VaraTestClaimCodec {

inline constexpr size_t OffFlagsBe = 0;         // u32 big-endian
inline constexpr size_t FlagsSize = 4;          // a reply without owner
inline constexpr size_t OffAddressType = 4;     // u8
inline constexpr size_t OffAddressLengthLe = 5; // u32 little-endian
inline constexpr size_t OffAddress = 9;         // 4 or 16 bytes, then the user name
inline constexpr size_t OwnerHeadSize = 9;

inline constexpr uint32_t FlagInUse = 0x1;
inline constexpr uint32_t FlagEncrypted = 0x2;
inline constexpr uint32_t FlagAssignmentIncorrect = 0x4;
inline constexpr uint32_t FlagCompressed = 0x8;

inline constexpr uint8_t AddressTypeIpv4 = 3;
inline constexpr uint8_t AddressTypeIpv6 = 4;
inline constexpr size_t Ipv4AddressSize = 4;
inline constexpr size_t Ipv6AddressSize = 16;
// The device record keeps the name in 32 bytes with its NUL.
inline constexpr size_t OwnerUserNameLimit = 31;

static_assert(OffAddressType == FlagsSize && OffAddress == OwnerHeadSize, "owner follows the flags");

// ResultSuccess, or ResultInvalidParameter (out unchanged) for fewer than FlagsSize
// bytes, an owner part too short for its type and length, or an owner
// address that runs past the bytes. An address type other than 3 or 4, or a
// length that does not match the type, is a reply without owner. The user
// name runs to the end of the bytes or its first NUL, cut to
// OwnerUserNameLimit bytes.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraTestClaimReply &out);
// FlagsSize bytes without owner; with one: type, length, address and the
// name as given. An owner of an unknown type is left out.
QByteArray encode(const VaraTestClaimReply &reply);

} // namespace VaraTestClaimCodec
