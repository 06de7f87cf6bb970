/*
 * Turns a DEVICE_INFO into its fixed-size record and back. encode and decode deal with whole byte
 * arrays and leave the fields to encodeInto and decodeFrom, which take a bare pointer so that a
 * larger record can hold this one, and which check no length themselves. Those two mirror each
 * other: a field changed in one needs the same offset and width in the other. Texts and the driver
 * data length are fitted to their fields, so a round trip can shorten or drop them.
 */
#include "deviceinfocodec.h"

#include <core/records/varaaddresscodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <cstring>

namespace DeviceInfoCodec {

// The nested address has a codec of its own; if its size changed, it would run into idVendor or
// leave a gap, and this stops the build.
static_assert(VaraAddressCodec::Size == OffIdVendor - OffServer, "server address fills bytes 0-27");

// Reads UTF-16 units up to the first NUL or the end of the field.
static QString readUtf16(const uint8_t *p, size_t off, size_t units)
{
    QString text;
    for (size_t i = 0; i < units; ++i) {
        // A unit takes two bytes: unit 3 of the serial number at 1188 is read from byte 1194.
        const uint16_t unit = getU16Le(p, off + 2 * i);
        if (unit == 0)
            break;
        // The halves of a surrogate pair are appended one after the other and form the pair again,
        // as QString holds UTF-16 too.
        text.append(QChar(char16_t(unit)));
    }
    return text;
}

// Writes the first `units` units of text; the caller keeps the NUL's room.
static void writeUtf16(uint8_t *p, size_t off, const QString &text, size_t units)
{
    // units must not exceed the text's length, because at() takes no index past the end; both
    // callers see to that. No NUL is written, as the zero fill in encodeInto provides it.
    for (size_t i = 0; i < units; ++i)
        putU16Le(p, off + 2 * i, text.at(qsizetype(i)).unicode());
}

ServiceResult decode(QByteArrayView bytes, DEVICE_INFO &out)
{
    if (size_t(bytes.size()) < Size)
        return ResultInvalidParameter;
    // Only after the length check: decodeFrom reads at fixed offsets up to byte 1441 and cannot
    // tell how much data there is.
    decodeFrom(bytes.data(), out);
    return ResultSuccess;
}

QByteArray encode(const DEVICE_INFO &info)
{
    QByteArray bytes(qsizetype(Size), '\0');
    encodeInto(info, bytes.data());
    return bytes;
}

void encodeInto(const DEVICE_INFO &info, void *dst)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    // Must come before the fields. It ends the texts, clears what dst held before and zeroes the
    // bytes no field covers: 1144-1145 and 1442-1443.
    std::memset(p, 0, Size);
    VaraAddressCodec::encodeInto(info.server, p + OffServer);
    putU16Le(p, OffIdVendor, info.idVendor);
    putU16Le(p, OffIdProduct, info.idProduct);
    putU8(p, OffDeviceClass, info.deviceClass);
    putU8(p, OffDeviceSubClass, info.deviceSubClass);
    putU8(p, OffAddr, info.addr);
    putU8(p, OffBusno, info.busno);
    putU16Le(p, OffBcdDevice, info.bcdDevice);
    putU8(p, OffDeviceProtocol, info.deviceProtocol);
    putU8(p, OffNumInterfaces, info.numInterfaces);
    putU32Le(p, OffPortNumber, info.portNumber);
    // All 512 bytes are sent, also those beyond driverDataLength; the length alone tells the
    // reader how many count.
    std::memcpy(p + OffDriverData, info.driverData.data(), DriverDataSize);
    // A length of 600 is written as 512, so the record never announces more than its field holds.
    putU16Le(p, OffDriverDataLength, uint16_t(std::min<size_t>(info.driverDataLength, DriverDataSize)));
    // The cast keeps the bit pattern: -1 is written as 0xFFFF, and the int16_t cast in decodeFrom
    // makes it -1 again.
    putU16Le(p, OffInterfaceNumber, uint16_t(info.interfaceNumber));
    putU8(p, OffNumConfigurations, info.bNumConfigurations);
    putU8(p, OffTlsFlag, info.tlsFlag);
    putU16Le(p, OffTlsPort, info.tlsPort);
    putU16Le(p, OffProlonged, info.prolonged);

    // A longer owner name is cut so that its NUL still fits; a surrogate pair
    // is never split.
    size_t ownerUnits = std::min<size_t>(size_t(info.ownerName.size()), OwnerNameUnits - 1);
    // Only a cut name can lose half a pair. Of 300 units 256 would stay; if unit 255 is a high
    // surrogate, its partner is unit 256, so just 255 are written.
    if (ownerUnits > 0 && ownerUnits < size_t(info.ownerName.size())
        && info.ownerName.at(qsizetype(ownerUnits - 1)).isHighSurrogate())
        --ownerUnits;
    writeUtf16(p, OffOwnerName, info.ownerName, ownerUnits);

    // A key of the full 64 bytes is ended by the zero byte 1144.
    const size_t keyBytes = std::min<size_t>(size_t(info.portKey.size()), PortKeySize);
    std::memcpy(p + OffPortKey, info.portKey.constData(), keyBytes);

    putU16Le(p, OffServerVersion, info.serverVersion);
    putU16Le(p, OffIadFirstInterface, uint16_t(info.iadFirstInterface));
    putU16Le(p, OffIadInterfaceCount, info.iadInterfaceCount);
    putU16Le(p, OffBcdUSB, info.bcdUSB);
    putU8(p, OffSpeed, info.speed);
    putU8(p, OffMaxPacketSize0, info.bMaxPacketSize0);
    std::memcpy(p + OffCertPin, info.certPin.data(), CertPinSize);

    // A serial number without room for its NUL is left out, not cut: a cut
    // one would name another device.
    if (size_t(info.serialNumber.size()) < SerialNumberUnits)
        writeUtf16(p, OffSerialNumber, info.serialNumber, size_t(info.serialNumber.size()));

    putU16Le(p, OffVirtualPort, info.virtualPort);
}

void decodeFrom(const void *src, DEVICE_INFO &out)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    DEVICE_INFO info;
    VaraAddressCodec::decodeFrom(p + OffServer, info.server);
    info.idVendor = getU16Le(p, OffIdVendor);
    info.idProduct = getU16Le(p, OffIdProduct);
    info.deviceClass = getU8(p, OffDeviceClass);
    info.deviceSubClass = getU8(p, OffDeviceSubClass);
    info.addr = getU8(p, OffAddr);
    info.busno = getU8(p, OffBusno);
    info.bcdDevice = getU16Le(p, OffBcdDevice);
    info.deviceProtocol = getU8(p, OffDeviceProtocol);
    info.numInterfaces = getU8(p, OffNumInterfaces);
    info.portNumber = getU32Le(p, OffPortNumber);
    std::memcpy(info.driverData.data(), p + OffDriverData, DriverDataSize);
    // Bounded again on the way in, since the bytes may come from another writer: whoever reads
    // driverDataLength bytes stays inside the array.
    info.driverDataLength = uint16_t(std::min<size_t>(getU16Le(p, OffDriverDataLength), DriverDataSize));
    info.interfaceNumber = int16_t(getU16Le(p, OffInterfaceNumber));
    info.bNumConfigurations = getU8(p, OffNumConfigurations);
    info.tlsFlag = getU8(p, OffTlsFlag);
    info.tlsPort = getU16Le(p, OffTlsPort);
    info.prolonged = getU16Le(p, OffProlonged);
    // A field with no NUL at all is taken whole, as 257 units here and 126 for the serial number.
    // Both are one more than encodeInto stores, so encoding such a record again cuts the name and
    // leaves the serial number empty.
    info.ownerName = readUtf16(p, OffOwnerName, OwnerNameUnits);
    // The field size limits the search for the NUL, so a key of the full 64 bytes does not depend
    // on byte 1144.
    info.portKey = QByteArray(reinterpret_cast<const char *>(p + OffPortKey),
                              qsizetype(fixedTextLength(p + OffPortKey, PortKeySize)));
    info.serverVersion = getU16Le(p, OffServerVersion);
    info.iadFirstInterface = int16_t(getU16Le(p, OffIadFirstInterface));
    info.iadInterfaceCount = getU16Le(p, OffIadInterfaceCount);
    info.bcdUSB = getU16Le(p, OffBcdUSB);
    info.speed = getU8(p, OffSpeed);
    info.bMaxPacketSize0 = getU8(p, OffMaxPacketSize0);
    std::memcpy(info.certPin.data(), p + OffCertPin, CertPinSize);
    info.serialNumber = readUtf16(p, OffSerialNumber, SerialNumberUnits);
    info.virtualPort = getU16Le(p, OffVirtualPort);
    out = info;
}

} // namespace DeviceInfoCodec
