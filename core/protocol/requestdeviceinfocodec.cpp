/*
 * Converts a REQUEST_DEVICE_INFO to and from its fixed-size byte record. The nested device and
 * host records go to their own codecs at fixed offsets; only the requester's name is handled here,
 * unit by unit.
 */
#include "requestdeviceinfocodec.h"

#include <core/records/deviceinfocodec.h>
#include <core/records/varaaddresscodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>

namespace RequestDeviceInfoCodec {

static_assert(OffDevice + DeviceInfoCodec::Size == OffOwnerHost, "the owner host follows the DEVICE_INFO");
static_assert(OffOwnerHost + VaraAddressCodec::Size == OffRequesterName, "owner host is 28 bytes");
static_assert(OffRequesterHost + VaraAddressCodec::Size == Size, "requester host ends the record");

ServiceResult decode(QByteArrayView bytes, REQUEST_DEVICE_INFO &out)
{
    // Longer input is accepted, and the bytes after Size are ignored.
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
    // Filled apart from out, which changes in one assignment at the end.
    REQUEST_DEVICE_INFO request;
    DeviceInfoCodec::decodeFrom(p + OffDevice, request.device);
    VaraAddressCodec::decodeFrom(p + OffOwnerHost, request.ownerHost);
    // A name without a NUL is taken with all 257 units.
    for (size_t i = 0; i < RequesterNameUnits; ++i) {
        const uint16_t unit = getU16Le(p, OffRequesterName + 2 * i);
        if (unit == 0)
            break;
        request.requesterName.append(QChar(char16_t(unit)));
    }
    VaraAddressCodec::decodeFrom(p + OffRequesterHost, request.requesterHost);
    out = request;
    return ResultSuccess;
}

QByteArray encode(const REQUEST_DEVICE_INFO &request)
{
    // The zero fill supplies the name's NUL, the rest of its field and the two unused bytes;
    // nothing below writes them.
    QByteArray bytes(qsizetype(Size), '\0');
    uint8_t *p = reinterpret_cast<uint8_t *>(bytes.data());
    DeviceInfoCodec::encodeInto(request.device, p + OffDevice);
    VaraAddressCodec::encodeInto(request.ownerHost, p + OffOwnerHost);

    // Cut so that the NUL still fits, never between the halves of a surrogate pair.
    const QString &name = request.requesterName;
    // A name of 300 units is cut to 256, or to 255 when unit 255 is a high surrogate.
    size_t units = std::min<size_t>(size_t(name.size()), RequesterNameUnits - 1);
    if (units > 0 && units < size_t(name.size()) && name.at(qsizetype(units - 1)).isHighSurrogate())
        --units;
    for (size_t i = 0; i < units; ++i)
        putU16Le(p, OffRequesterName + 2 * i, name.at(qsizetype(i)).unicode());

    VaraAddressCodec::encodeInto(request.requesterHost, p + OffRequesterHost);
    return bytes;
}

} // namespace RequestDeviceInfoCodec
