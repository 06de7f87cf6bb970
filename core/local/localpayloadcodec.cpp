/*
 * Builds and reads payload bytes without keeping any state between calls. An encoder has a record
 * codec turn the struct into bytes, puts a length in front and, where a command needs more,
 * streams further fields behind the record. A decoder goes the other way: unwrapRecord cuts the
 * record out and tells where it ends, the record codec reads it, and a stream reads what follows.
 * Settings changes have no record and are streamed from the first byte. Variants go through
 * readVariant, which checks type, count and nesting first. Where several steps can fail, results
 * collect in locals and reach the outputs after the last one.
 */
#include "localpayloadcodec.h"

#include "ryxframe.h"
#include <core/util/serviceresult.h>

#include <core/protocol/requestdeviceinfocodec.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/inaddrcodec.h>
#include <core/util/bytes.h>
#include <core/util/logcategories.h>

#include <QByteArrayList>
#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

namespace LocalPayloadCodec {

// encodeRestartTimeout writes the DEVICE_INFO at offset 0 and the seconds at 1444; with another
// record size the two would overlap or leave a gap.
static_assert(OffExtraSeconds == DeviceInfoCodec::Size, "the extra seconds follow the DEVICE_INFO");
// The inner length fields count, 4 + 68 + 4 + 8 = 84; the outer length that wraps the whole record
// does not.
static_assert(OwnerOustedSize == 4 + InAddrCodec::Size + 4 + VaraOustedCodec::Size,
              "two serialised records of 68 and 8 bytes");

namespace {

// Write and read streams of the payloads: big-endian, the library's default
// version, which the other programs of the same build read and write.
QDataStream &writeStream(QDataStream &stream)
{
    stream.setByteOrder(QDataStream::BigEndian);
    return stream;
}

// The result does not own its bytes, so the payload must outlive it and any stream that reads it.
QByteArray streamBytes(QByteArrayView bytes)
{
    // QDataStream reads a QByteArray; fromRawData keeps it a view.
    return QByteArray::fromRawData(bytes.data(), bytes.size());
}

// The streamed fields behind a wrapped record, up to the end of the payload.
QByteArray tail(QByteArrayView payload, qsizetype rest)
{
    // rest comes from a successful unwrapRecord and so is at most the payload's size. When they
    // are equal the result is empty, and the first read from it fails.
    return streamBytes(payload.sliced(rest));
}

// Qt reserves a list's announced count before it reads one element, and
// nests lists and maps without limit: a few bytes from a peer would have the
// service allocate gigabytes or run out of stack. These types are read here,
// with each count checked against the bytes left and the nesting capped.
// Of the others only plain values, as settings hold them, are left to Qt:
// its readers of the rest trust the peer too (a QBitArray of negative
// length writes out of bounds).
constexpr int MaxVariantDepth = 16;
// The fewest stream bytes of one element: a length or type field, and a
// variant's null flag.
constexpr qint64 MinTextBytes = 4;
constexpr qint64 MinVariantBytes = 5;

// Returns false so that a reader can mark the stream and fail in one expression.
bool corrupt(QDataStream &stream)
{
    stream.setStatus(QDataStream::ReadCorruptData);
    return false;
}

// Reads an element count and refuses one that the bytes left cannot hold. With 20 bytes left and 5
// per element, 4 passes and 5 is corrupt. The product is taken in 64 bits, as the largest count
// times the element size does not fit in 32.
bool readCount(QDataStream &stream, qint64 elementBytes, quint32 &count)
{
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return false;
    return qint64(count) * elementBytes <= stream.device()->bytesAvailable() || corrupt(stream);
}

// Serves string lists and byte array lists, which share one layout: a count, then the elements
// with their own lengths.
template <typename List>
bool readTexts(QDataStream &stream, List &list)
{
    quint32 count = 0;
    if (!readCount(stream, MinTextBytes, count))
        return false;
    // After readCount this reserves at most one element per four bytes left, whatever count the
    // peer announced.
    list.reserve(qsizetype(count));
    for (quint32 i = 0; i < count; ++i) {
        typename List::value_type text;
        stream >> text;
        if (stream.status() != QDataStream::Ok)
            return false;
        list.append(text);
    }
    return true;
}

// The types whose reading is left to Qt. Lists and maps are missing because readVariant takes them
// apart itself. A type named in neither place is refused, so a setting of a new type needs an
// entry here before it can be received.
bool isPlainValue(int typeId)
{
    switch (typeId) {
    case QMetaType::UnknownType: // the invalid value of a removal
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QUrl:
    case QMetaType::QUuid:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
    case QMetaType::QPoint:
    case QMetaType::QPointF:
        return true;
    default:
        return false;
    }
}

// Declared ahead because readVariantMap and readVariant call each other; callers outside the
// recursion start at depth 0.
bool readVariant(QDataStream &stream, QVariant &value, int depth = 0);

// Fills a QVariantMap or a QVariantHash. An entry takes at least 9 bytes, 4 for the key's length
// and 5 for the variant's head, so 40 bytes left allow 4 entries and a count of 5 is refused.
template <typename Map>
bool readVariantMap(QDataStream &stream, Map &map, int depth)
{
    quint32 count = 0;
    if (!readCount(stream, MinTextBytes + MinVariantBytes, count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant element;
        stream >> key;
        if (stream.status() != QDataStream::Ok || !readVariant(stream, element, depth + 1))
            return false;
        // A key that occurs twice keeps its last value.
        map.insert(key, element);
    }
    return true;
}

// Reads one variant, taking lists and maps apart here and leaving plain values to Qt. On false the
// value is not to be used and the stream has an error status.
bool readVariant(QDataStream &stream, QVariant &value, int depth)
{
    // Peeked, not read, because Qt's own reader needs the head again for a plain value. The int 7
    // is 00 00 00 02 for the type, 00 for the null flag, then 00 00 00 07.
    const QByteArray head = stream.device()->peek(MinVariantBytes);
    if (head.size() < MinVariantBytes) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    const int typeId = int(getU32Be(head.constData(), 0));
    switch (typeId) {
    case QMetaType::QStringList:
    case QMetaType::QByteArrayList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        break;
    default:
        // Refused before Qt sees any of it; a type number too large for an int turns negative and
        // ends here too.
        if (!isPlainValue(typeId))
            return corrupt(stream);
        stream >> value;
        return stream.status() == QDataStream::Ok;
    }
    // The outermost container has depth 0, so containers at depths 0 to 15 are read, 16 levels,
    // and one at depth 16 is corrupt. Plain values have returned above and may still stand at
    // depth 16. Text lists count as a level although they cannot nest further.
    if (depth >= MaxVariantDepth)
        return corrupt(stream);
    // The type and the null flag, which Qt reads past for these types too.
    if (stream.skipRawData(int(MinVariantBytes)) != MinVariantBytes)
        return corrupt(stream);
    // Just the five container types get this far, which is why the default case below can take the
    // hash.
    switch (typeId) {
    case QMetaType::QStringList: {
        QStringList list;
        if (!readTexts(stream, list))
            return false;
        value = list;
        return true;
    }
    case QMetaType::QByteArrayList: {
        QByteArrayList list;
        if (!readTexts(stream, list))
            return false;
        // QVariant has no constructor for this list type, unlike the others here.
        value = QVariant::fromValue(list);
        return true;
    }
    case QMetaType::QVariantList: {
        quint32 count = 0;
        if (!readCount(stream, MinVariantBytes, count))
            return false;
        QVariantList list;
        // Bounded by readCount to one element per five bytes left.
        list.reserve(qsizetype(count));
        for (quint32 i = 0; i < count; ++i) {
            QVariant element;
            if (!readVariant(stream, element, depth + 1))
                return false;
            list.append(element);
        }
        value = list;
        return true;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        if (!readVariantMap(stream, map, depth))
            return false;
        value = map;
        return true;
    }
    default: {
        QVariantHash hash;
        if (!readVariantMap(stream, hash, depth))
            return false;
        value = hash;
        return true;
    }
    }
}

} // namespace

// Copies out the array at the start of the payload. Bytes behind it are no error; rest tells where
// they begin. A payload of 10 bytes with length 4 gives bytes 4 to 7 as the record and a rest of
// 8.
ServiceResult unwrapRecord(QByteArrayView payload, QByteArray &record, qsizetype *rest)
{
    if (payload.size() < 4)
        return ResultInvalidParameter;
    const quint32 length = getU32Be(payload.data(), 0);
    // Tested before the length check, as the marker is not a length and no bytes follow it.
    if (length == RyxFrame::NullArrayLength) {
        record.clear();
        if (rest)
            *rest = 4;
        return ResultSuccess;
    }
    // The size is at least 4 here, so the subtraction cannot go below zero, while adding 4 to an
    // untrusted length could wrap in 32 bits.
    if (quint64(length) > quint64(payload.size() - 4))
        return ResultInvalidParameter;
    record = payload.sliced(4, qsizetype(length)).toByteArray();
    if (rest)
        *rest = 4 + qsizetype(length);
    return ResultSuccess;
}

QByteArray encodeDevice(const DEVICE_INFO &info)
{
    return RyxFrame::wrapRecord(DeviceInfoCodec::encode(info));
}

QByteArray encodeDevice(const DEVICE_INFO &info, const QString &user)
{
    QByteArray payload = encodeDevice(info);
    // Without Append the text would be written over the start of the record.
    QDataStream stream(&payload, QIODevice::WriteOnly | QIODevice::Append);
    writeStream(stream) << user;
    return payload;
}

// A caller that passes no user accepts trailing bytes unread. With user given, a payload that ends
// after the record leaves it empty, but a text that is cut short fails the whole payload.
ServiceResult decodeDevice(QByteArrayView payload, DEVICE_INFO &info, QString *user)
{
    QByteArray record;
    qsizetype rest = 0;
    DEVICE_INFO decoded;
    if (unwrapRecord(payload, record, &rest) != ResultSuccess || DeviceInfoCodec::decode(record, decoded) != ResultSuccess)
        return ResultInvalidParameter;
    QString decodedUser;
    if (user && rest < payload.size()) {
        const QByteArray fields = tail(payload, rest);
        QDataStream stream(fields);
        stream.setByteOrder(QDataStream::BigEndian);
        stream >> decodedUser;
        if (stream.status() != QDataStream::Ok)
            return ResultInvalidParameter;
    }
    info = decoded;
    if (user)
        *user = decodedUser;
    return ResultSuccess;
}

QByteArray encodeRequest(const REQUEST_DEVICE_INFO &request)
{
    return RyxFrame::wrapRecord(RequestDeviceInfoCodec::encode(request));
}

// Passes no rest, so bytes behind the record are ignored.
ServiceResult decodeRequest(QByteArrayView payload, REQUEST_DEVICE_INFO &request)
{
    QByteArray record;
    if (unwrapRecord(payload, record) != ResultSuccess)
        return ResultInvalidParameter;
    return RequestDeviceInfoCodec::decode(record, request);
}

// Streams key and value behind the wrapped record. Any QVariant can be passed in, but
// decodeSetParameter refuses the types that readVariant does not take.
QByteArray encodeSetParameter(const DEVICE_INFO &info, const QString &key, const QVariant &value)
{
    QByteArray payload = encodeDevice(info);
    QDataStream stream(&payload, QIODevice::WriteOnly | QIODevice::Append);
    writeStream(stream) << key << value;
    return payload;
}

// Key and value are both required: a payload that ends after the record fails at the key. Bytes
// behind the value are not looked at.
ServiceResult decodeSetParameter(QByteArrayView payload, DEVICE_INFO &info, QString &key, QVariant &value)
{
    QByteArray record;
    qsizetype rest = 0;
    DEVICE_INFO decoded;
    if (unwrapRecord(payload, record, &rest) != ResultSuccess || DeviceInfoCodec::decode(record, decoded) != ResultSuccess)
        return ResultInvalidParameter;
    const QByteArray fields = tail(payload, rest);
    QDataStream stream(fields);
    stream.setByteOrder(QDataStream::BigEndian);
    QString decodedKey;
    QVariant decodedValue;
    stream >> decodedKey;
    if (stream.status() != QDataStream::Ok || !readVariant(stream, decodedValue))
        return ResultInvalidParameter;
    info = decoded;
    key = decodedKey;
    value = decodedValue;
    return ResultSuccess;
}

// The seconds lie inside the wrapped record, unlike the user or the key of other commands, so its
// length field says 1448.
QByteArray encodeRestartTimeout(const DEVICE_INFO &info, quint16 extraSeconds)
{
    QByteArray record(qsizetype(RestartTimeoutSize), '\0');
    DeviceInfoCodec::encodeInto(info, record.data());
    // Widened to 32 bits, little-endian: 300 seconds are stored as 2C 01 00 00.
    putU32Le(record.data(), OffExtraSeconds, extraSeconds);
    return RyxFrame::wrapRecord(record);
}

ServiceResult decodeRestartTimeout(QByteArrayView payload, DEVICE_INFO &info, quint16 &extraSeconds)
{
    QByteArray record;
    // This check is all that guards the two reads below, which get a bare pointer and no length. A
    // longer record is accepted.
    if (unwrapRecord(payload, record) != ResultSuccess || size_t(record.size()) < RestartTimeoutSize)
        return ResultInvalidParameter;
    DeviceInfoCodec::decodeFrom(record.constData(), info);
    // In little-endian order the low half comes first, so 2C 01 00 00 gives 300 and the upper two
    // bytes are ignored.
    extraSeconds = getU16Le(record.constData(), OffExtraSeconds);
    return ResultSuccess;
}

// Entries follow each other without a count, so an empty list gives an empty payload, which
// decodes to an empty list again.
QByteArray encodeStoreProperties(const QList<StoredProperty> &entries)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    writeStream(stream);
    // The removal flag goes out as a variant, with type and null flag, not as a bare bool; the
    // decoder reads it with readVariant and the two must stay alike.
    for (const StoredProperty &entry : entries)
        stream << QVariant(entry.remove) << entry.key << entry.value;
    return payload;
}

// All or nothing: one broken entry discards those read before it, so no settings change is handed
// out by halves.
ServiceResult decodeStoreProperties(QByteArrayView payload, QList<StoredProperty> &entries)
{
    const QByteArray bytes = streamBytes(payload);
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    QList<StoredProperty> decoded;
    // Every entry takes bytes of the payload, so the loop ends with it.
    while (!stream.atEnd()) {
        QVariant remove;
        StoredProperty entry;
        bool read = readVariant(stream, remove);
        if (read) {
            stream >> entry.key;
            read = stream.status() == QDataStream::Ok && readVariant(stream, entry.value);
        }
        if (!read) {
            // The number logged is the zero-based index of the broken entry.
            qCWarning(lcLocal) << "settings change" << decoded.size() << "of the payload is broken";
            return ResultInvalidParameter;
        }
        // The flag may have any type readVariant takes; it is converted, so an int 1 counts as
        // true and an invalid value as false.
        entry.remove = remove.toBool();
        decoded.append(entry);
    }
    entries = decoded;
    return ResultSuccess;
}

QByteArray encodeOwnerOusted(const InAddr &server, const varaOusted &ousted)
{
    QByteArray record;
    QDataStream stream(&record, QIODevice::WriteOnly);
    // Streaming a byte array puts its length in front, which makes the two inner arrays that
    // decodeOwnerOusted unwraps.
    writeStream(stream) << InAddrCodec::encode(server) << VaraOustedCodec::encode(ousted);
    return RyxFrame::wrapRecord(record);
}

ServiceResult decodeOwnerOusted(QByteArrayView payload, InAddr &server, varaOusted &ousted)
{
    QByteArray record;
    qsizetype rest = 0;
    QByteArray serverBytes;
    QByteArray oustedBytes;
    // The first call opens the outer array, the second reads the server at offset 0 and sets rest
    // to 4 + 68 = 72, and the third reads from there. The order matters, as rest holds nothing
    // useful until the second has succeeded.
    if (unwrapRecord(payload, record) != ResultSuccess
        || unwrapRecord(record, serverBytes, &rest) != ResultSuccess
        || unwrapRecord(QByteArrayView(record).sliced(rest), oustedBytes) != ResultSuccess)
        return ResultInvalidParameter;
    InAddr decodedServer;
    varaOusted decodedOusted;
    if (InAddrCodec::decode(serverBytes, decodedServer) != ResultSuccess
        || VaraOustedCodec::decode(oustedBytes, decodedOusted) != ResultSuccess)
        return ResultInvalidParameter;
    server = decodedServer;
    ousted = decodedOusted;
    return ResultSuccess;
}

} // namespace LocalPayloadCodec
