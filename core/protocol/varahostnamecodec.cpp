#include "varahostnamecodec.h"

#include <core/util/bytes.h>

#include <algorithm>

namespace VaraHostNameCodec {

QByteArray decode(QByteArrayView bytes)
{
    const size_t room = std::min<size_t>(size_t(bytes.size()), NameLimit);
    // An empty view may have no data pointer at all.
    if (room == 0)
        return QByteArray();
    return QByteArray(bytes.data(), qsizetype(fixedTextLength(bytes.data(), room)));
}

QByteArray encode(QByteArrayView name)
{
    return name.toByteArray();
}

} // namespace VaraHostNameCodec
