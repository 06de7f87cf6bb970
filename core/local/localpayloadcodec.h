#pragma once

// Frame payloads of the local channels: the commands of the request channel,
// the notifications and the host-to-host requests. Most wrap one record as a
// serialised byte array; streams inside a payload use the library's default
// data-stream version, big-endian, not the frame's version 10.
//   request.sendFrame(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(info), &reply);
//   if (LocalPayloadCodec::decodeDevice(frame.payload, info) == ResultSuccess) ...
//
// Every decode returns ResultSuccess, or ResultInvalidParameter when the payload does not
// hold what its type needs (a record shorter than its size, a broken stream);
// its outputs are then unchanged.

#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>

namespace LocalPayloadCodec {

// The client's greeting on the notification channel (raw, no frame) and the
// payload of notification 0 (not wrapped).
inline constexpr char Hello[] = "Hello";
inline constexpr qsizetype HelloSize = 5;

// The record of "CmdRestartTimeout": a DEVICE_INFO, then the extra seconds
// as a u32 LE of which the service uses the low 16 bits.
inline constexpr size_t RestartTimeoutSize = 1448;
inline constexpr size_t OffExtraSeconds = 1444;

// Notification 9 wraps an 84-byte record of two serialised byte arrays:
// InAddr (4 + 68 bytes), then varaOusted (4 + 8 bytes).
inline constexpr size_t OwnerOustedSize = 84;

// The record at the start of a payload; rest is the offset behind it. A null
// array gives an empty record.
[[nodiscard]] ServiceResult unwrapRecord(QByteArrayView payload, QByteArray &record, qsizetype *rest = nullptr);

// Commands 1 to 5, 7, 8, 11 and 18, notification 2: a wrapped DEVICE_INFO.
QByteArray encodeDevice(const DEVICE_INFO &info);
// Commands 1 to 4 and 9 from the command-line tool: the record, then a QString.
QByteArray encodeDevice(const DEVICE_INFO &info, const QString &user);
// user (optional) is empty when the payload ends after the record.
[[nodiscard]] ServiceResult decodeDevice(QByteArrayView payload, DEVICE_INFO &info, QString *user = nullptr);

// Commands 13 to 16, notifications 3 to 8, every host-to-host request.
QByteArray encodeRequest(const REQUEST_DEVICE_INFO &request);
[[nodiscard]] ServiceResult decodeRequest(QByteArrayView payload, REQUEST_DEVICE_INFO &request);

// Command 10 ("CmdSetParameter"). The values of commands 10 and 17 are read
// only as settings hold them: numbers, texts, byte arrays, dates, URLs,
// sizes and points, and lists and maps of them nested at most 16 deep; any
// other type, or a count above the bytes left, is refused.
QByteArray encodeSetParameter(const DEVICE_INFO &info, const QString &key, const QVariant &value);
[[nodiscard]] ServiceResult decodeSetParameter(QByteArrayView payload, DEVICE_INFO &info, QString &key,
                                               QVariant &value);

// Command 12 ("CmdRestartTimeout").
QByteArray encodeRestartTimeout(const DEVICE_INFO &info, quint16 extraSeconds);
[[nodiscard]] ServiceResult decodeRestartTimeout(QByteArrayView payload, DEVICE_INFO &info, quint16 &extraSeconds);

// One change of command 17 ("CmdStoreProperties"); a removal carries an
// invalid value.
struct StoredProperty
{
    bool remove = false;
    QString key; // full path in the manager's settings
    QVariant value;
};

// Entries up to the end of the payload, not wrapped.
QByteArray encodeStoreProperties(const QList<StoredProperty> &entries);
[[nodiscard]] ServiceResult decodeStoreProperties(QByteArrayView payload, QList<StoredProperty> &entries);

// Notification 9 (owner ousted).
QByteArray encodeOwnerOusted(const InAddr &server, const varaOusted &ousted);
[[nodiscard]] ServiceResult decodeOwnerOusted(QByteArrayView payload, InAddr &server, varaOusted &ousted);

} // namespace LocalPayloadCodec
