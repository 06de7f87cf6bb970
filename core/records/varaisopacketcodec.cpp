/*
 * Converts one isochronous packet descriptor to and from its four little-endian words; a caller
 * with several descriptors calls it once for each.
 */
#include "varaisopacketcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraIsoPacketCodec {

ServiceResult decode(QByteArrayView bytes, VaraIsoPacket &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraIsoPacket packet;
    packet.word0 = getU32Le(p, OffWord0Le);
    // The offset is signed but travels as a u32: UnfilledDataOffset, -13, is stored as 0xFFFFFFF3
    // and becomes -13 again here.
    packet.dataOffset = int32_t(getU32Le(p, OffDataOffsetLe));
    packet.word2 = getU32Le(p, OffWord2Le);
    packet.word3 = getU32Le(p, OffWord3Le);
    out = packet;
    return ResultSuccess;
}

QByteArray encode(const VaraIsoPacket &packet)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU32Le(p, OffWord0Le, packet.word0);
    putU32Le(p, OffDataOffsetLe, uint32_t(packet.dataOffset));
    putU32Le(p, OffWord2Le, packet.word2);
    putU32Le(p, OffWord3Le, packet.word3);
    return bytes;
}

} // namespace VaraIsoPacketCodec
