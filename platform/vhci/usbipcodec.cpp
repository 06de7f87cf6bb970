/*
 * Converts USB/IP messages between structs and big-endian wire bytes, for the handshake that lists
 * and imports a device and for the URB traffic that follows. Encoders start from zero-filled
 * buffers, so padding is NUL, and write fields at fixed offsets. Decoders check lengths first,
 * fill a local value and assign the caller's output on success, so a failed call leaves it as it
 * was. A stream reader calls decodeHeader, sizes its next read with trailingSize and hands those
 * bytes to decodeTrailing; decodeMessage does the same on a buffer holding one whole message.
 */
#include "usbipcodec.h"

#include <core/util/bytes.h>

#include <algorithm>
#include <cstring>

namespace UsbipCodec {

namespace {

// The caller must have checked that off + size lies inside bytes; nothing is checked here.
QByteArray fixedText(QByteArrayView bytes, size_t off, size_t size)
{
    const char *field = bytes.data() + off;
    return QByteArray(field, qsizetype(fixedTextLength(field, size)));
}

// Writes the text only, so the rest of the field must already be zero for the NUL padding to hold.
// A 40-byte busid in the 32-byte field is cut to 31 bytes. The caller guarantees that out reaches
// off + size.
void putText(QByteArray &out, size_t off, size_t size, const QByteArray &text)
{
    // One byte stays NUL.
    const size_t length = std::min<size_t>(size_t(text.size()), size - 1);
    std::memcpy(out.data() + off, text.constData(), length);
}

// Lays the descriptors back to back in list order. Three packets give 48 bytes, the third starting
// at 32; an empty list gives an empty array, so encodeMessage can append the result for
// non-isochronous messages too.
QByteArray isoBytes(const QList<UsbipIsoPacket> &packets)
{
    QByteArray out(packets.size() * qsizetype(IsoPacketSize), '\0');
    size_t off = 0;
    for (const UsbipIsoPacket &packet : packets) {
        putU32Be(out.data(), off + OffIsoOffset, packet.offset);
        putU32Be(out.data(), off + OffIsoLength, packet.length);
        putU32Be(out.data(), off + OffIsoActualLength, packet.actualLength);
        putU32Be(out.data(), off + OffIsoStatus, uint32_t(packet.status));
        off += IsoPacketSize;
    }
    return out;
}

// A submit tells by its own direction whether data follows. A RET_SUBMIT does not, so the caller
// must remember the direction of the URB it answers. Unlink messages have none.
bool carriesData(const UsbipMessage &message, bool retSubmitData)
{
    if (message.command == CmdSubmit)
        return message.direction == DirectionOut;
    if (message.command == RetSubmit)
        return retSubmitData;
    return false;
}

// An IN submit asking for 4096 bytes yields 0: its transferBufferLength is the room for the
// answer, not bytes that follow the header.
uint32_t dataSize(const UsbipMessage &message, bool retSubmitData)
{
    if (!carriesData(message, retSubmitData))
        return 0;
    return message.command == CmdSubmit ? message.transferBufferLength : message.actualLength;
}

} // namespace

QByteArray encodeOpHeader(uint16_t code, uint32_t status)
{
    QByteArray out(qsizetype(OpHeaderSize), '\0');
    putU16Be(out.data(), OffOpVersion, Version);
    putU16Be(out.data(), OffOpCode, code);
    putU32Be(out.data(), OffOpStatus, status);
    return out;
}

// Accepts a buffer longer than the header, so the reply decoders can pass their whole message. The
// status is handed over unjudged.
UsbipError decodeOpHeader(QByteArrayView bytes, UsbipOpHeader &out)
{
    if (size_t(bytes.size()) < OpHeaderSize)
        return UsbipError::TooShort;
    UsbipOpHeader header;
    header.version = getU16Be(bytes.data(), OffOpVersion);
    header.code = getU16Be(bytes.data(), OffOpCode);
    header.status = getU32Be(bytes.data(), OffOpStatus);
    if (header.version != Version)
        return UsbipError::BadVersion;
    // Requests and replies both pass. The caller still has to check that the code fits its side of
    // the handshake.
    if (header.code != OpReqDevlist && header.code != OpRepDevlist && header.code != OpReqImport
        && header.code != OpRepImport)
        return UsbipError::UnknownCode;
    out = header;
    return UsbipError::None;
}

QByteArray encodeImportRequest(const QByteArray &busid)
{
    QByteArray out = encodeOpHeader(OpReqImport, 0);
    // The fill character matters: it zeroes the 32 busid bytes that putText then writes only in
    // part.
    out.resize(qsizetype(ImportRequestSize), '\0');
    putText(out, OpHeaderSize, BusidSize, busid);
    return out;
}

UsbipError decodeImportBody(QByteArrayView bytes, QByteArray &busid)
{
    if (size_t(bytes.size()) < BusidSize)
        return UsbipError::TooShort;
    busid = fixedText(bytes, 0, BusidSize);
    return UsbipError::None;
}

QByteArray encodeDevice(const UsbipDevice &device)
{
    QByteArray out(qsizetype(DeviceSize), '\0');
    putText(out, OffDevPath, PathSize, device.path);
    putText(out, OffDevBusid, BusidSize, device.busid);
    putU32Be(out.data(), OffDevBusnum, device.busnum);
    putU32Be(out.data(), OffDevDevnum, device.devnum);
    putU32Be(out.data(), OffDevSpeed, device.speed);
    putU16Be(out.data(), OffDevIdVendor, device.idVendor);
    putU16Be(out.data(), OffDevIdProduct, device.idProduct);
    putU16Be(out.data(), OffDevBcdDevice, device.bcdDevice);
    putU8(out.data(), OffDevClass, device.bDeviceClass);
    putU8(out.data(), OffDevClass + 1, device.bDeviceSubClass);
    putU8(out.data(), OffDevClass + 2, device.bDeviceProtocol);
    putU8(out.data(), OffDevConfigurationValue, device.bConfigurationValue);
    putU8(out.data(), OffDevNumConfigurations, device.bNumConfigurations);
    putU8(out.data(), OffDevNumInterfaces, device.bNumInterfaces);
    return out;
}

// Takes the first DeviceSize bytes and ignores what follows, which lets decodeDevlistReply pass
// everything from the current offset on.
UsbipError decodeDevice(QByteArrayView bytes, UsbipDevice &out)
{
    if (size_t(bytes.size()) < DeviceSize)
        return UsbipError::TooShort;
    const char *p = bytes.data();
    UsbipDevice device;
    device.path = fixedText(bytes, OffDevPath, PathSize);
    device.busid = fixedText(bytes, OffDevBusid, BusidSize);
    device.busnum = getU32Be(p, OffDevBusnum);
    device.devnum = getU32Be(p, OffDevDevnum);
    device.speed = getU32Be(p, OffDevSpeed);
    device.idVendor = getU16Be(p, OffDevIdVendor);
    device.idProduct = getU16Be(p, OffDevIdProduct);
    device.bcdDevice = getU16Be(p, OffDevBcdDevice);
    device.bDeviceClass = getU8(p, OffDevClass);
    device.bDeviceSubClass = getU8(p, OffDevClass + 1);
    device.bDeviceProtocol = getU8(p, OffDevClass + 2);
    device.bConfigurationValue = getU8(p, OffDevConfigurationValue);
    device.bNumConfigurations = getU8(p, OffDevNumConfigurations);
    device.bNumInterfaces = getU8(p, OffDevNumInterfaces);
    out = device;
    return UsbipError::None;
}

QByteArray encodeDevlistReply(const QList<UsbipListedDevice> &devices)
{
    QByteArray out = encodeOpHeader(OpRepDevlist, StatusOk);
    QByteArray count(qsizetype(DevlistCountSize), '\0');
    putU32Be(count.data(), 0, uint32_t(devices.size()));
    out += count;
    for (const UsbipListedDevice &entry : devices) {
        // The reader takes as many interfaces as bNumInterfaces says.
        UsbipDevice device = entry.device;
        // The list's size replaces the count in entry.device, so the count on the wire and the
        // entries behind it agree. With 300 interfaces, 255 are announced and 255 written.
        device.bNumInterfaces = uint8_t(std::min<qsizetype>(entry.interfaces.size(), 255));
        out += encodeDevice(device);
        for (qsizetype i = 0; i < qsizetype(device.bNumInterfaces); ++i) {
            // The fourth byte is padding and keeps the zero from the fill.
            QByteArray interface(qsizetype(InterfaceSize), '\0');
            interface[0] = char(entry.interfaces.at(i).bInterfaceClass);
            interface[1] = char(entry.interfaces.at(i).bInterfaceSubClass);
            interface[2] = char(entry.interfaces.at(i).bInterfaceProtocol);
            out += interface;
        }
    }
    return out;
}

UsbipError decodeDevlistReply(QByteArrayView bytes, QList<UsbipListedDevice> &out)
{
    UsbipOpHeader header;
    if (const UsbipError error = decodeOpHeader(bytes, header); error != UsbipError::None)
        return error;
    if (header.code != OpRepDevlist)
        return UsbipError::UnknownCode;
    if (size_t(bytes.size()) < OpHeaderSize + DevlistCountSize)
        return UsbipError::TooShort;
    const uint32_t count = getU32Be(bytes.data(), OpHeaderSize);
    // Checked before the loop, so a count field with a huge number costs no work.
    if (count > MaxListedDevices)
        return UsbipError::CountOverCap;
    QList<UsbipListedDevice> devices;
    // Runs over the variable-length entries and never passes the end: each step forward follows a
    // length check. A reply with one device of two interfaces ends at 8 + 4 + 312 + 2 * 4 = 332.
    size_t off = OpHeaderSize + DevlistCountSize;
    for (uint32_t i = 0; i < count; ++i) {
        UsbipListedDevice entry;
        if (const UsbipError error = decodeDevice(bytes.sliced(qsizetype(off)), entry.device);
            error != UsbipError::None)
            return error;
        off += DeviceSize;
        const uint64_t interfaces = uint64_t(entry.device.bNumInterfaces) * InterfaceSize;
        // The subtraction cannot wrap, because decodeDevice has just confirmed that the DeviceSize
        // bytes added to off are there.
        if (uint64_t(bytes.size()) - off < interfaces)
            return UsbipError::TooShort;
        for (uint8_t k = 0; k < entry.device.bNumInterfaces; ++k) {
            UsbipInterface interface;
            interface.bInterfaceClass = getU8(bytes.data(), off);
            interface.bInterfaceSubClass = getU8(bytes.data(), off + 1);
            interface.bInterfaceProtocol = getU8(bytes.data(), off + 2);
            entry.interfaces.append(interface);
            off += InterfaceSize;
        }
        devices.append(entry);
    }
    // Every byte must belong to a listed device; leftovers mean that the count and the content
    // disagree.
    if (off != size_t(bytes.size()))
        return UsbipError::TooLong;
    out = devices;
    return UsbipError::None;
}

// The device is ignored for a refusal, so callers may pass an empty one.
QByteArray encodeImportReply(uint32_t status, const UsbipDevice &device)
{
    QByteArray out = encodeOpHeader(OpRepImport, status);
    if (status == StatusOk)
        out += encodeDevice(device);
    return out;
}

UsbipError decodeImportReply(QByteArrayView bytes, uint32_t &status, UsbipDevice &out)
{
    UsbipOpHeader header;
    if (const UsbipError error = decodeOpHeader(bytes, header); error != UsbipError::None)
        return error;
    if (header.code != OpRepImport)
        return UsbipError::UnknownCode;
    // The status decides the only length accepted: 8 + 312 = 320 bytes for StatusOk, 8 for
    // anything else.
    const size_t expected = header.status == StatusOk ? OpHeaderSize + DeviceSize : OpHeaderSize;
    if (size_t(bytes.size()) < expected)
        return UsbipError::TooShort;
    if (size_t(bytes.size()) > expected)
        return UsbipError::TooLong;
    UsbipDevice device;
    if (header.status == StatusOk && decodeDevice(bytes.sliced(qsizetype(OpHeaderSize)), device) != UsbipError::None)
        return UsbipError::TooShort;
    status = header.status;
    // After a refusal this is an empty device. The call still returns None, so the caller has to
    // look at status.
    out = device;
    return UsbipError::None;
}

// Both markers for "no packets" must be ruled out before numberOfPackets is used as a count;
// 0xFFFFFFFF would otherwise ask for four thousand million descriptors.
bool isIsochronous(const UsbipMessage &message)
{
    // The kernel sends 0 for other URBs; the protocol's description says 0xFFFFFFFF.
    return (message.command == CmdSubmit || message.command == RetSubmit) && message.numberOfPackets != 0
        && message.numberOfPackets != 0xFFFFFFFFu;
}

// Reads the common fields, then the group that belongs to the command. The groups share bytes:
// offset 20 holds the transfer flags, a status or the sequence number to unlink, so reading the
// wrong group gives plausible nonsense.
UsbipError decodeHeader(QByteArrayView bytes, UsbipMessage &out)
{
    if (size_t(bytes.size()) < HeaderSize)
        return UsbipError::TooShort;
    const char *p = bytes.data();
    UsbipMessage message;
    message.command = getU32Be(p, OffCommand);
    message.seqnum = getU32Be(p, OffSeqnum);
    message.devid = getU32Be(p, OffDevid);
    message.direction = getU32Be(p, OffDirection);
    message.ep = getU32Be(p, OffEp);
    switch (message.command) {
    case CmdSubmit:
        message.transferFlags = getU32Be(p, OffTransferFlags);
        message.transferBufferLength = getU32Be(p, OffTransferBufferLength);
        message.startFrame = int32_t(getU32Be(p, OffStartFrame));
        message.numberOfPackets = getU32Be(p, OffNumberOfPackets);
        message.interval = int32_t(getU32Be(p, OffInterval));
        std::memcpy(message.setup.data(), p + OffSetup, message.setup.size());
        if (message.direction != DirectionOut && message.direction != DirectionIn)
            return UsbipError::BadDirection;
        // Endpoint numbers have four bits. A larger one would spill into other bits once it is
        // joined with the direction bit to form an endpoint address.
        if (message.ep > 15)
            return UsbipError::BadDirection;
        // Also catches a negative i32.
        if (message.transferBufferLength > MaxTransferLength)
            return UsbipError::LengthOverCap;
        break;
    case RetSubmit:
        message.status = int32_t(getU32Be(p, OffStatus));
        message.actualLength = getU32Be(p, OffActualLength);
        message.startFrame = int32_t(getU32Be(p, OffRetStartFrame));
        message.numberOfPackets = getU32Be(p, OffRetNumberOfPackets);
        message.errorCount = int32_t(getU32Be(p, OffErrorCount));
        if (message.actualLength > MaxTransferLength)
            return UsbipError::LengthOverCap;
        break;
    case CmdUnlink:
        message.unlinkSeqnum = getU32Be(p, OffUnlinkSeqnum);
        break;
    case RetUnlink:
        message.status = int32_t(getU32Be(p, OffStatus));
        break;
    default:
        return UsbipError::UnknownCode;
    }
    // Together with the length cap this bounds what trailingSize can ask a reader to allocate: 1
    // MiB of data plus 1024 * 16 bytes of descriptors, 1064960 bytes in all.
    if (isIsochronous(message) && message.numberOfPackets > MaxIsoPackets)
        return UsbipError::PacketsOverCap;
    out = message;
    return UsbipError::None;
}

// An isochronous IN submit carries no data yet still has descriptors: 8 packets give 128 bytes.
uint64_t trailingSize(const UsbipMessage &message, bool retSubmitData)
{
    uint64_t size = dataSize(message, retSubmitData);
    if (isIsochronous(message))
        size += uint64_t(message.numberOfPackets) * IsoPacketSize;
    return size;
}

// message must come from decodeHeader, whose caps keep the sizes small. Its data and iso are
// replaced only when all checks have passed.
UsbipError decodeTrailing(QByteArrayView bytes, UsbipMessage &message, bool retSubmitData)
{
    const uint64_t expected = trailingSize(message, retSubmitData);
    if (uint64_t(bytes.size()) < expected)
        return UsbipError::TooShort;
    if (uint64_t(bytes.size()) > expected)
        return UsbipError::TooLong;
    const uint32_t length = dataSize(message, retSubmitData);
    QList<UsbipIsoPacket> packets;
    if (isIsochronous(message)) {
        uint64_t actualTotal = 0;
        for (uint32_t i = 0; i < message.numberOfPackets; ++i) {
            // The descriptors come after the data, so each is found from the data's length: with
            // 3000 data bytes, packet 2 starts at 3032.
            const size_t off = length + size_t(i) * IsoPacketSize;
            UsbipIsoPacket packet;
            packet.offset = getU32Be(bytes.data(), off + OffIsoOffset);
            packet.length = getU32Be(bytes.data(), off + OffIsoLength);
            packet.actualLength = getU32Be(bytes.data(), off + OffIsoActualLength);
            packet.status = int32_t(getU32Be(bytes.data(), off + OffIsoStatus));
            // Summed in 64 bits: an offset of 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
            // bits and pass.
            if (message.command == CmdSubmit
                && uint64_t(packet.offset) + packet.length > message.transferBufferLength)
                return UsbipError::BadIsoPacket;
            actualTotal += packet.actualLength;
            packets.append(packet);
        }
        // IN data comes packed: the packets' actual lengths add up to it.
        if (message.command == RetSubmit && actualTotal != message.actualLength)
            return UsbipError::BadIsoPacket;
    }
    // A deep copy, so the message does not depend on the caller's receive buffer.
    message.data = bytes.first(qsizetype(length)).toByteArray();
    message.iso = packets;
    return UsbipError::None;
}

// The rest must match trailingSize exactly, so two messages in one buffer are refused with
// TooLong.
UsbipError decodeMessage(QByteArrayView bytes, UsbipMessage &out, bool retSubmitData)
{
    UsbipMessage message;
    if (const UsbipError error = decodeHeader(bytes, message); error != UsbipError::None)
        return error;
    if (const UsbipError error = decodeTrailing(bytes.sliced(qsizetype(HeaderSize)), message, retSubmitData);
        error != UsbipError::None)
        return error;
    out = message;
    return UsbipError::None;
}

// Writes the length and count fields as they stand and appends data and iso without comparing
// them. The caller keeps transferBufferLength or actualLength and numberOfPackets in step with the
// two, or the peer loses its place in the stream.
QByteArray encodeMessage(const UsbipMessage &message)
{
    QByteArray out(qsizetype(HeaderSize), '\0');
    // Stays valid through the switch because out is not resized before the return.
    char *p = out.data();
    putU32Be(p, OffCommand, message.command);
    putU32Be(p, OffSeqnum, message.seqnum);
    putU32Be(p, OffDevid, message.devid);
    putU32Be(p, OffDirection, message.direction);
    putU32Be(p, OffEp, message.ep);
    switch (message.command) {
    case CmdSubmit:
        putU32Be(p, OffTransferFlags, message.transferFlags);
        putU32Be(p, OffTransferBufferLength, message.transferBufferLength);
        putU32Be(p, OffStartFrame, uint32_t(message.startFrame));
        putU32Be(p, OffNumberOfPackets, message.numberOfPackets);
        putU32Be(p, OffInterval, uint32_t(message.interval));
        std::memcpy(p + OffSetup, message.setup.data(), message.setup.size());
        break;
    case RetSubmit:
        putU32Be(p, OffStatus, uint32_t(message.status));
        putU32Be(p, OffActualLength, message.actualLength);
        putU32Be(p, OffRetStartFrame, uint32_t(message.startFrame));
        putU32Be(p, OffRetNumberOfPackets, message.numberOfPackets);
        putU32Be(p, OffErrorCount, uint32_t(message.errorCount));
        break;
    case CmdUnlink:
        putU32Be(p, OffUnlinkSeqnum, message.unlinkSeqnum);
        break;
    case RetUnlink:
        putU32Be(p, OffStatus, uint32_t(message.status));
        break;
    // An unknown command gets the common fields, with zeros in the rest of the header.
    default:
        break;
    }
    // The order is fixed by the protocol: header, data, packet descriptors.
    return out + message.data + isoBytes(message.iso);
}

} // namespace UsbipCodec

// The switch has no default label, so a compiler can warn when a new error lacks its text. The
// return behind it serves values outside the enumeration.
QString usbipErrorText(UsbipError error)
{
    switch (error) {
    case UsbipError::None:
        return QStringLiteral("no error");
    case UsbipError::TooShort:
        return QStringLiteral("message cut short");
    case UsbipError::TooLong:
        return QStringLiteral("bytes beyond the message");
    case UsbipError::BadVersion:
        return QStringLiteral("not protocol version 1.1.1");
    case UsbipError::UnknownCode:
        return QStringLiteral("unknown command");
    case UsbipError::BadDirection:
        return QStringLiteral("bad direction or endpoint");
    case UsbipError::LengthOverCap:
        return QStringLiteral("transfer longer than the stand-in takes");
    case UsbipError::PacketsOverCap:
        return QStringLiteral("too many isochronous packets");
    case UsbipError::BadIsoPacket:
        return QStringLiteral("isochronous packet outside the transfer");
    case UsbipError::CountOverCap:
        return QStringLiteral("too many devices");
    }
    return QStringLiteral("unknown error");
}
