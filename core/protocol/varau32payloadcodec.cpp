/*
 * Reads and writes payloads of a single 32-bit number; the three decoders share one helper and
 * differ only in whether surplus bytes are accepted.
 */
#include "varau32payloadcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraU32PayloadCodec {

// With exact unset, Size is only a minimum: eight bytes yield a mask from the first four, but are
// refused as port number or heartbeat.
static ServiceResult decodeValue(QByteArrayView bytes, bool exact, uint32_t &value)
{
    const size_t size = size_t(bytes.size());
    if (size < Size || (exact && size != Size))
        return ResultInvalidParameter;
    value = getU32Be(bytes.data(), OffValueBe);
    return ResultSuccess;
}

ServiceResult decodePortMask(QByteArrayView bytes, uint32_t &mask)
{
    return decodeValue(bytes, false, mask);
}

ServiceResult decodePortNumber(QByteArrayView bytes, uint32_t &portNumber)
{
    return decodeValue(bytes, true, portNumber);
}

ServiceResult decodeHeartbeat(QByteArrayView bytes, uint32_t &counter)
{
    return decodeValue(bytes, true, counter);
}

QByteArray encode(uint32_t value)
{
    QByteArray bytes(qsizetype(Size), '\0');
    putU32Be(bytes.data(), OffValueBe, value);
    return bytes;
}

} // namespace VaraU32PayloadCodec
