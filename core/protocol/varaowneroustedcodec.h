#pragma once

// The payload of the unsolicited Owner Ousted message: a 2-byte device key
// (short form) or the 8-byte varaOusted record (long form), told apart by
// length.

#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varaousted.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

struct VaraOwnerOusted {
    bool longForm = false;
    // Short form.
    VaraDeviceKey key;
    // Long form.
    varaOusted ousted;
};

namespace VaraOwnerOustedCodec {

// 0 for a payload of exactly 2 or 8 bytes, else ResultInvalidParameter (out
// unchanged).
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, VaraOwnerOusted &out);
// 2 or 8 bytes by the form.
QByteArray encode(const VaraOwnerOusted &message);

} // namespace VaraOwnerOustedCodec
