/*
 * Converts the plug-in record to and from bytes and derives it from a DEVICE_INFO. fromDeviceInfo
 * first lays the device out in its own byte format and picks the fields from there, with
 * ownerNameUtf8 turning the UTF-16 owner name into UTF-8 that fits the record. encode then writes
 * the result into a zeroed buffer, so padding and unused bytes need no code of their own.
 */
#include "varaplugininfocodec.h"

#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace VaraPluginInfoCodec {

namespace {

// The lead byte tells the sequence length and each following byte carries six bits: U+20AC becomes
// E2 82 AC. Surrogates are not filtered here; ownerNameUtf8 replaces them before the call.
void appendUtf8(QByteArray &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.append(char(codePoint));
    } else if (codePoint < 0x800) {
        out.append(char(0xC0 | (codePoint >> 6)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.append(char(0xE0 | (codePoint >> 12)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else {
        out.append(char(0xF0 | (codePoint >> 18)));
        out.append(char(0x80 | ((codePoint >> 12) & 0x3F)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    }
}

// The limits must match the branches of appendUtf8, as ownerNameUtf8 relies on this count to stay
// within the field.
size_t utf8Length(char32_t codePoint)
{
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

} // namespace

ServiceResult decode(QByteArrayView bytes, VARA_PLUGIN_INFO &out)
{
    if (size_t(bytes.size()) < Size || getU32Le(bytes.data(), OffLength) != Size)
        return ResultInvalidParameter;
    const char *p = bytes.data();
    VARA_PLUGIN_INFO info;
    info.instance = getU32Le(p, OffInstance);
    info.busno = getU8(p, OffBusno);
    info.addr = getU8(p, OffAddr);
    info.bcdUSB = getU32Le(p, OffBcdUSB);
    info.speed = getU16Le(p, OffSpeed);
    info.tlsFlag = getU16Le(p, OffTlsFlag);
    info.ownerName = QByteArray(p + OffOwnerName, qsizetype(fixedTextLength(p + OffOwnerName, OwnerNameField)));
    info.portKey = QByteArray(p + OffPortKey, qsizetype(PortKeySize));
    info.byte116 = getU8(p, OffByte116);
    out = std::move(info);
    return ResultSuccess;
}

QByteArray encode(const VARA_PLUGIN_INFO &info)
{
    QByteArray bytes(qsizetype(Size), '\0');
    char *p = bytes.data();
    putU32Le(p, OffLength, uint32_t(Size));
    putU32Le(p, OffInstance, info.instance);
    putU8(p, OffBusno, info.busno);
    putU8(p, OffAddr, info.addr);
    putU32Le(p, OffBcdUSB, info.bcdUSB);
    putU16Le(p, OffSpeed, info.speed);
    putU16Le(p, OffTlsFlag, info.tlsFlag);
    // At most 31 of the 32 bytes are copied, so the zero fill leaves the closing NUL. The cut
    // counts bytes, not code points; names from ownerNameUtf8 already fit and are not cut.
    std::memcpy(p + OffOwnerName, info.ownerName.constData(),
                std::min<size_t>(size_t(info.ownerName.size()), OwnerNameBytes));
    std::memcpy(p + OffPortKey, info.portKey.constData(), std::min<size_t>(size_t(info.portKey.size()), PortKeySize));
    putU8(p, OffByte116, info.byte116);
    return bytes;
}

VARA_PLUGIN_INFO fromDeviceInfo(const DEVICE_INFO &device, uint32_t instance)
{
    // The record is defined on DEVICE_INFO's bytes, so it is built from them.
    std::array<uint8_t, DeviceInfoCodec::Size> raw;
    DeviceInfoCodec::encodeInto(device, raw.data());
    const uint8_t *p = raw.data();

    VARA_PLUGIN_INFO info;
    info.instance = instance;
    info.busno = getU8(p, DeviceInfoCodec::OffBusno);
    info.addr = getU8(p, DeviceInfoCodec::OffAddr);
    info.bcdUSB = getU16Le(p, DeviceInfoCodec::OffBcdUSB);
    // Speed and TLS flag are single bytes in DEVICE_INFO and widen to the record's u16 fields.
    info.speed = getU8(p, DeviceInfoCodec::OffSpeed);
    info.tlsFlag = getU8(p, DeviceInfoCodec::OffTlsFlag);
    info.ownerName = ownerNameUtf8(p + DeviceInfoCodec::OffOwnerName, DeviceInfoCodec::OwnerNameUnits);
    info.portKey = QByteArray(reinterpret_cast<const char *>(p + DeviceInfoCodec::OffPortKey),
                              qsizetype(PortKeySize));
    info.byte116 = getU8(p, DeviceInfoCodec::OffPortKey + DeviceInfoCodec::PortKeySize);
    return info;
}

QByteArray ownerNameUtf8(const void *utf16, size_t units)
{
    units = std::min(units, DeviceInfoCodec::OwnerNameUnits);
    QByteArray out;
    for (size_t i = 0; i < units; ++i) {
        // The index counts code units, the reader takes a byte offset, hence the doubling.
        const char16_t unit = getU16Le(utf16, 2 * i);
        if (unit == 0)
            break;
        char32_t codePoint = unit;
        // A high surrogate in the last unit has no partner to read, so the bound on i + 1 keeps
        // the look-ahead inside the input.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char16_t low = getU16Le(utf16, 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half gives ten bits: D83D DE00 yields 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of i then skips the low half.
                codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                ++i;
            }
        }
        // A joined pair is at least 0x10000, so only a surrogate left without its partner is
        // caught here.
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
            codePoint = 0xFFFD;
        // The length is tested before appending, so a character goes in whole or not at all. With
        // 30 bytes written, a two-byte character would make 32, over the limit of 31, and the name
        // ends at 30.
        if (size_t(out.size()) + utf8Length(codePoint) > OwnerNameBytes)
            break;
        appendUtf8(out, codePoint);
    }
    return out;
}

} // namespace VaraPluginInfoCodec
