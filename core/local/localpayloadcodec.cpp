#include "localpayloadcodec.h"

#include "ryxframe.h"
#include "serviceresult.h"

#include <core/protocol/deviceinfocodec.h>
#include <core/protocol/inaddrcodec.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/util/bytes.h>
#include <core/util/logcategories.h>

#include <QDataStream>
#include <QIODevice>

namespace LocalPayloadCodec {

static_assert(OffExtraSeconds == DeviceInfoCodec::Size, "the extra seconds follow the DEVICE_INFO");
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

QByteArray streamBytes(QByteArrayView bytes)
{
    // QDataStream reads a QByteArray; fromRawData keeps it a view.
    return QByteArray::fromRawData(bytes.data(), bytes.size());
}

// The streamed fields behind a wrapped record, up to the end of the payload.
QByteArray tail(QByteArrayView payload, qsizetype rest)
{
    return streamBytes(payload.sliced(rest));
}

} // namespace

uint32_t unwrapRecord(QByteArrayView payload, QByteArray &record, qsizetype *rest)
{
    if (payload.size() < 4)
        return ResultInvalidParameter;
    const quint32 length = getU32Be(payload.data(), 0);
    if (length == RyxFrame::NullArrayLength) {
        record.clear();
        if (rest)
            *rest = 4;
        return ResultSuccess;
    }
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
    QDataStream stream(&payload, QIODevice::WriteOnly | QIODevice::Append);
    writeStream(stream) << user;
    return payload;
}

uint32_t decodeDevice(QByteArrayView payload, DEVICE_INFO &info, QString *user)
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

uint32_t decodeRequest(QByteArrayView payload, REQUEST_DEVICE_INFO &request)
{
    QByteArray record;
    if (unwrapRecord(payload, record) != ResultSuccess)
        return ResultInvalidParameter;
    return RequestDeviceInfoCodec::decode(record, request);
}

QByteArray encodeSetParameter(const DEVICE_INFO &info, const QString &key, const QVariant &value)
{
    QByteArray payload = encodeDevice(info);
    QDataStream stream(&payload, QIODevice::WriteOnly | QIODevice::Append);
    writeStream(stream) << key << value;
    return payload;
}

uint32_t decodeSetParameter(QByteArrayView payload, DEVICE_INFO &info, QString &key, QVariant &value)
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
    stream >> decodedKey >> decodedValue;
    if (stream.status() != QDataStream::Ok)
        return ResultInvalidParameter;
    info = decoded;
    key = decodedKey;
    value = decodedValue;
    return ResultSuccess;
}

QByteArray encodeRestartTimeout(const DEVICE_INFO &info, quint16 extraSeconds)
{
    QByteArray record(qsizetype(RestartTimeoutSize), '\0');
    DeviceInfoCodec::encodeInto(info, record.data());
    putU32Le(record.data(), OffExtraSeconds, extraSeconds);
    return RyxFrame::wrapRecord(record);
}

uint32_t decodeRestartTimeout(QByteArrayView payload, DEVICE_INFO &info, quint16 &extraSeconds)
{
    QByteArray record;
    if (unwrapRecord(payload, record) != ResultSuccess || size_t(record.size()) < RestartTimeoutSize)
        return ResultInvalidParameter;
    DeviceInfoCodec::decodeFrom(record.constData(), info);
    extraSeconds = getU16Le(record.constData(), OffExtraSeconds);
    return ResultSuccess;
}

QByteArray encodeStoreProperties(const QList<StoredProperty> &entries)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    writeStream(stream);
    for (const StoredProperty &entry : entries)
        stream << QVariant(entry.remove) << entry.key << entry.value;
    return payload;
}

uint32_t decodeStoreProperties(QByteArrayView payload, QList<StoredProperty> &entries)
{
    const QByteArray bytes = streamBytes(payload);
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    QList<StoredProperty> decoded;
    // Every entry takes bytes of the payload, so the loop ends with it.
    while (!stream.atEnd()) {
        QVariant remove;
        StoredProperty entry;
        stream >> remove >> entry.key >> entry.value;
        if (stream.status() != QDataStream::Ok) {
            qCWarning(lcLocal) << "settings change" << decoded.size() << "of the payload is broken";
            return ResultInvalidParameter;
        }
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
    writeStream(stream) << InAddrCodec::encode(server) << VaraOustedCodec::encode(ousted);
    return RyxFrame::wrapRecord(record);
}

uint32_t decodeOwnerOusted(QByteArrayView payload, InAddr &server, varaOusted &ousted)
{
    QByteArray record;
    qsizetype rest = 0;
    QByteArray serverBytes;
    QByteArray oustedBytes;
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
