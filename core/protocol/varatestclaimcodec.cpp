/*
 * Converts the claim reply between bytes and a record whose owner part is optional. On decoding,
 * the size picks the form: four bytes are flags alone, and anything longer must hold a complete
 * owner head. Both directions use the same address sizes to decide whether an owner is known.
 */
#include "varatestclaimcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <cstring>

namespace VaraTestClaimCodec {

// 0 marks an unknown type, which both callers treat as having no owner.
static size_t addressSize(uint8_t type)
{
    switch (type) {
    case AddressTypeIpv4: return Ipv4AddressSize;
    case AddressTypeIpv6: return Ipv6AddressSize;
    default: return 0;
    }
}

ServiceResult decode(QByteArrayView bytes, VaraTestClaimReply &out)
{
    const size_t size = size_t(bytes.size());
    if (size < FlagsSize)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraTestClaimReply reply;
    reply.flags = getU32Be(p, OffFlagsBe);
    if (size > FlagsSize) {
        if (size < OwnerHeadSize)
            return ResultInvalidParameter;
        const uint8_t type = getU8(p, OffAddressType);
        const uint32_t length = getU32Le(p, OffAddressLengthLe);
        const size_t expected = addressSize(type);
        // The match also bounds the copy below to the 16 bytes of ownerAddress. Without a match
        // the flags are still delivered.
        if (expected != 0 && length == expected) {
            if (uint64_t(OffAddress) + length > size)
                return ResultInvalidParameter;
            reply.hasOwner = true;
            reply.ownerAddressType = type;
            std::memcpy(reply.ownerAddress.data(), p + OffAddress, length);
            const char *name = p + OffAddress + length;
            // Cannot go below zero after the check above. A 50-byte IPv4 reply leaves 50 - 9 - 4 =
            // 37 bytes, cut to 31.
            const size_t room = std::min(size - OffAddress - length, OwnerUserNameLimit);
            reply.ownerUserName = QByteArray(name, qsizetype(fixedTextLength(name, room)));
        }
    }
    out = std::move(reply);
    return ResultSuccess;
}

QByteArray encode(const VaraTestClaimReply &reply)
{
    const size_t length = reply.hasOwner ? addressSize(reply.ownerAddressType) : 0;
    QByteArray bytes(qsizetype(length ? OffAddress + length : FlagsSize), '\0');
    char *p = bytes.data();
    putU32Be(p, OffFlagsBe, reply.flags);
    if (length) {
        putU8(p, OffAddressType, reply.ownerAddressType);
        putU32Le(p, OffAddressLengthLe, uint32_t(length));
        std::memcpy(p + OffAddress, reply.ownerAddress.data(), length);
        // Appended last, because growing the array may move its storage and leave p dangling.
        bytes.append(reply.ownerUserName);
    }
    return bytes;
}

} // namespace VaraTestClaimCodec
