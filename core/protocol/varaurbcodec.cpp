/*
 * Converts a URB record between its wire bytes and a struct, field by field. On decoding, the
 * transfer type decides where the data ends: a control transfer follows its length field, the
 * other types take everything behind the head. Encoding writes the length as given, so the caller
 * must keep it in step with the data.
 */
#include "varaurbcodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

namespace VaraUrbCodec {

ServiceResult decode(QByteArrayView bytes, VaraUrbRecord &out)
{
    const size_t size = size_t(bytes.size());
    if (size < HeadSize)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VaraUrbRecord record;
    record.addr = getU8(p, OffAddr);
    record.busno = getU8(p, OffBusno);
    record.endpoint = getU8(p, OffEndpoint);
    record.transferType = getU8(p, OffTransferType);
    record.maxLength = getU32Be(p, OffMaxLengthBe);
    record.length = getU32Be(p, OffLengthBe);
    record.bmRequestType = getU8(p, OffBmRequestType);
    record.bRequest = getU8(p, OffBRequest);
    record.wValue = getU16Be(p, OffWValueBe);
    record.wIndex = getU16Be(p, OffWIndexBe);
    record.wLength = getU16Be(p, OffWLengthBe);
    if (record.transferType == TransferControl) {
        // The lower bound keeps the subtraction below from wrapping, and the 64-bit sum keeps a
        // huge length from passing. Length 12 needs 12 + 12 = 24 bytes and yields 4 data bytes.
        if (record.length < SetupSize || uint64_t(OffSetup) + record.length > size)
            return ResultInvalidParameter;
        record.data = QByteArray(p + OffData, qsizetype(record.length - SetupSize));
    } else {
        // The length field is not compared with the size here; the head check guarantees that size
        // is at least OffData.
        record.data = QByteArray(p + OffData, qsizetype(size - OffData));
    }
    out = std::move(record);
    return ResultSuccess;
}

QByteArray encode(const VaraUrbRecord &record)
{
    QByteArray bytes(qsizetype(HeadSize), '\0');
    char *p = bytes.data();
    putU8(p, OffAddr, record.addr);
    putU8(p, OffBusno, record.busno);
    putU8(p, OffEndpoint, record.endpoint);
    putU8(p, OffTransferType, record.transferType);
    putU32Be(p, OffMaxLengthBe, record.maxLength);
    putU32Be(p, OffLengthBe, record.length);
    putU8(p, OffBmRequestType, record.bmRequestType);
    putU8(p, OffBRequest, record.bRequest);
    putU16Be(p, OffWValueBe, record.wValue);
    putU16Be(p, OffWIndexBe, record.wIndex);
    putU16Be(p, OffWLengthBe, record.wLength);
    bytes.append(record.data);
    return bytes;
}

} // namespace VaraUrbCodec
