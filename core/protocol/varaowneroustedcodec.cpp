/*
 * Picks the form of an Owner Ousted payload by its length and leaves the fields to the codec of
 * that form; encode picks by longForm alone.
 */
#include "varaowneroustedcodec.h"

#include <core/protocol/varaoustedcodec.h>
#include <core/util/serviceresult.h>

namespace VaraOwnerOustedCodec {

ServiceResult decode(QByteArrayView bytes, VaraOwnerOusted &out)
{
    VaraOwnerOusted message;
    // The length must match exactly: VaraOustedCodec by itself would take 9 bytes and ignore the
    // last, but here they are refused.
    if (size_t(bytes.size()) == VaraDeviceKeyCodec::Size) {
        if (VaraDeviceKeyCodec::decode(bytes, message.key) != ResultSuccess)
            return ResultInvalidParameter;
    } else if (size_t(bytes.size()) == VaraOustedCodec::Size) {
        message.longForm = true;
        if (VaraOustedCodec::decode(bytes, message.ousted) != ResultSuccess)
            return ResultInvalidParameter;
    } else {
        return ResultInvalidParameter;
    }
    out = message;
    return ResultSuccess;
}

QByteArray encode(const VaraOwnerOusted &message)
{
    return message.longForm ? VaraOustedCodec::encode(message.ousted) : VaraDeviceKeyCodec::encode(message.key);
}

} // namespace VaraOwnerOustedCodec
