#pragma once

// The frame of the three local channels (request, notification, host-to-host):
// a big-endian version-10 data stream of magic, 16-bit type, 32-bit payload
// length N and the payload as a serialised byte array.
//   socket.write(RyxFrame::encode(type, RyxFrame::wrapRecord(DeviceInfoCodec::encode(info))));
//   RyxFrame::Frame frame;
//   while (RyxFrame::readFrame(socket, RyxFrame::EmptyPayload::Absent, frame) == RyxFrame::CutResult::Complete) ...

#include <QByteArray>
#include <QByteArrayView>
#include <QDataStream>

class QIODevice;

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

// The serialised length of a null byte array.
inline constexpr quint32 NullArrayLength = 0xFFFFFFFF;
// The largest record is 2016 bytes: a longer frame only comes from a broken
// or hostile peer, and waiting for it would let the peer make us buffer 4 GiB.
inline constexpr quint32 MaxPayloadLength = 1024 * 1024;

static_assert(StreamVersion == 10, "the frame is a version-10 data stream");
static_assert(OffLength + 4 == HeaderSize && OffPayloadPrefix + 4 == OffPayload, "header is 10 + 4 bytes");

// Header and payload byte array, also for an empty payload: 14 + N bytes.
// Every command frame is written this way.
QByteArray encode(quint16 type, const QByteArray &payload);

// Header alone with N = 0: 10 bytes, as notifications and host-to-host
// frames without a record are sent.
QByteArray encodeHeader(quint16 type);

// Notification and host-to-host frames: encode, or the header alone when the
// payload is empty, since their receivers take N = 0 as a 10-byte frame.
QByteArray encodeNotification(quint16 type, const QByteArray &payload);

// A record's raw bytes as a serialised byte array (u32 BE length, bytes), the
// payload of most frames: 4 + L bytes.
QByteArray wrapRecord(QByteArrayView record);

// How a receiver sizes a frame whose N is 0.
enum class EmptyPayload {
    Prefixed, // the request server: every command frame is 14 + N bytes
    Absent,   // the notification client and the host-to-host server: 10 bytes
};

enum class CutResult {
    Complete,   // frame holds the next frame, which has been consumed
    Incomplete, // nothing consumed; try again when more bytes have arrived
    Broken,     // wrong magic, N above the cap or a prefix other than N:
                // nothing consumed; the caller closes the connection, since
                // no later byte of it can be trusted
};

// What made a frame Broken, for a caller that tells its peer so.
enum class Fault {
    None,
    WrongMagic,
    TooLong,     // N above the cap
    WrongPrefix, // the byte array would end elsewhere than the frame
};

// type and length are set as well when a frame is Broken past its magic.
struct Frame
{
    quint16 type = 0;
    QByteArray payload; // without its prefix; empty when the frame has none
    quint32 length = 0; // N of the header
    Fault fault = Fault::None;
};

// Takes the next frame from device only once all of it has arrived. A frame
// whose N is above maxPayloadLength is Broken before its payload is awaited;
// a channel whose frames are smaller caps them lower.
[[nodiscard]] CutResult readFrame(QIODevice &device, EmptyPayload rule, Frame &frame,
                                  quint32 maxPayloadLength = MaxPayloadLength);

} // namespace RyxFrame
