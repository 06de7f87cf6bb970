/*
 * Builds frames through QDataStream and cuts them out of a device's buffered bytes. The stream
 * puts a byte array's own length before its bytes, so N stands twice in a frame with a payload.
 * readFrame judges magic, cap and prefix on a peeked header, and takes bytes from the device only
 * once the whole frame is buffered.
 */
#include "ryxframe.h"

#include <core/util/bytes.h>
#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <QIODevice>

#include <algorithm>

namespace RyxFrame {

QByteArray encode(quint16 type, const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(PrefixedHeaderSize + payload.size());
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(StreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
    // The last operator writes the prefix itself: 3 payload bytes make 4 + 2 + 4 + 4 + 3 = 17.
    stream << Magic << type << quint32(payload.size()) << payload;
    return frame;
}

QByteArray encodeHeader(quint16 type)
{
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(StreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << Magic << type << quint32(0);
    return frame;
}

QByteArray encodeNotification(quint16 type, const QByteArray &payload)
{
    return payload.isEmpty() ? encodeHeader(type) : encode(type, payload);
}

QByteArray wrapRecord(QByteArrayView record)
{
    // Payload streams use the library's default version; for a byte array it
    // is the same 32-bit length and raw bytes.
    QByteArray wrapped;
    wrapped.reserve(4 + record.size());
    QDataStream stream(&wrapped, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << record.toByteArray();
    return wrapped;
}

CutResult readFrame(QIODevice &device, EmptyPayload rule, Frame &frame, quint32 maxPayloadLength)
{
    frame.fault = Fault::None;
    uchar header[PrefixedHeaderSize];
    const qint64 peeked = device.peek(reinterpret_cast<char *>(header), PrefixedHeaderSize);
    // A failed peek (-1) ends here too, as a frame still to come.
    if (peeked < HeaderSize)
        return CutResult::Incomplete;
    if (getU32Be(header, OffMagic) != Magic) {
        qCWarning(lcLocal) << "frame with a wrong magic" << QByteArray(reinterpret_cast<char *>(header), 4).toHex();
        frame.fault = Fault::WrongMagic;
        return CutResult::Broken;
    }
    frame.type = getU16Be(header, OffType);
    frame.length = getU32Be(header, OffLength);
    const quint32 length = frame.length;
    // A caller can only lower the cap: a larger maxPayloadLength still leaves 1 MiB.
    if (length > std::min(maxPayloadLength, MaxPayloadLength)) {
        qCWarning(lcLocal) << "frame of" << length << "payload bytes refused";
        frame.fault = Fault::TooLong;
        return CutResult::Broken;
    }

    // Must precede the 14-byte test: a lone 10-byte frame would otherwise wait for a prefix that
    // is not sent, or take the next frame's first bytes for it.
    if (length == 0 && rule == EmptyPayload::Absent) {
        device.skip(HeaderSize);
        frame.payload.clear();
        return CutResult::Complete;
    }
    if (peeked < PrefixedHeaderSize)
        return CutResult::Incomplete;
    const quint32 prefix = getU32Be(header, OffPayloadPrefix);
    const bool prefixFits = length == 0 ? (prefix == 0 || prefix == NullArrayLength) : prefix == length;
    if (!prefixFits) {
        // The array would end somewhere else than the frame.
        qCWarning(lcLocal) << "frame of" << length << "payload bytes carries a byte array of" << prefix;
        frame.fault = Fault::WrongPrefix;
        return CutResult::Broken;
    }
    // N = 5 needs 19 buffered bytes; until then the header stays in the device and the next call
    // parses it again.
    const qint64 size = PrefixedHeaderSize + qint64(length);
    if (device.bytesAvailable() < size)
        return CutResult::Incomplete;
    QByteArray bytes = device.read(size);
    RYX_CHECK(bytes.size() == size, lcLocal, return CutResult::Broken, "short read of a buffered frame: %lld of %lld",
              static_cast<long long>(bytes.size()), static_cast<long long>(size));
    frame.payload = bytes.mid(PrefixedHeaderSize);
    return CutResult::Complete;
}

} // namespace RyxFrame
