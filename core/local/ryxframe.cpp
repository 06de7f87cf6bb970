#include "ryxframe.h"

#include <QIODevice>

namespace RyxFrame {

QByteArray encode(quint16 type, const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(PrefixedHeaderSize + payload.size());
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(StreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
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

} // namespace RyxFrame
