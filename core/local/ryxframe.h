#pragma once

// The frame of the three local channels (request, notification, host-to-host):
// a big-endian version-10 data stream of magic, 16-bit type, 32-bit payload
// length N and the payload as a serialised byte array.
//   socket.write(RyxFrame::encode(type, RyxFrame::wrapRecord(DeviceInfoCodec::encode(info))));

#include <QByteArray>
#include <QByteArrayView>
#include <QDataStream>

namespace RyxFrame {

inline constexpr quint32 Magic = 0x7847AB1F;
// Older peers read and write the frame with this stream version.
inline constexpr int StreamVersion = QDataStream::Qt_4_4;

inline constexpr int OffMagic = 0;          // u32 BE
inline constexpr int OffType = 4;           // u16 BE
inline constexpr int OffLength = 6;         // u32 BE, N
inline constexpr int HeaderSize = 10;       // a frame without payload ends here
inline constexpr int OffPayloadPrefix = 10; // u32 BE, N again (0xFFFFFFFF for a null array)
inline constexpr int OffPayload = 14;
inline constexpr int PrefixedHeaderSize = 14;

static_assert(StreamVersion == 10, "the frame is a version-10 data stream");
static_assert(OffLength + 4 == HeaderSize && OffPayloadPrefix + 4 == OffPayload, "header is 10 + 4 bytes");

// Header and payload byte array, also for an empty payload: 14 + N bytes.
// Every command frame is written this way.
QByteArray encode(quint16 type, const QByteArray &payload);

// Header alone with N = 0: 10 bytes, as notifications and host-to-host
// frames without a record are sent.
QByteArray encodeHeader(quint16 type);

// A record's raw bytes as a serialised byte array (u32 BE length, bytes), the
// payload of most frames: 4 + L bytes.
QByteArray wrapRecord(QByteArrayView record);

} // namespace RyxFrame
