/*
 * Writes and reads the replies of the request channel, which carry no frame around them. cutReply
 * therefore needs the command to tell from the bytes received so far whether the reply is whole
 * and where it ends. The encoders stream through ReplyWriter, except the one-character replies,
 * and their layout must match what cutReply expects for the command. The decoders check lengths
 * again themselves, with cutArray where a reply holds an array, and ignore bytes behind the reply.
 */
#include "localreplycodec.h"

#include "cryxservicerequest.h"
#include "ryxframe.h"

#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QDataStream>
#include <QIODevice>

namespace LocalReplyCodec {

namespace {

// The reply starts with its own command code, 18, as the two bytes 00 12.
constexpr quint16 State2Lead = RyxLocal::CmdState2;
constexpr qsizetype CounterBytes = PackedTransferCountersSize;

// Collects one reply in memory. Length fields and plain numbers come out big-endian, whatever the
// byte order inside a record.
class ReplyWriter
{
public:
    ReplyWriter()
        : m_stream(&m_bytes, QIODevice::WriteOnly)
    {
        // Pinned, unlike the payload streams with their default version, so that replies keep
        // their form when the library's default changes.
        m_stream.setVersion(RyxFrame::StreamVersion);
        m_stream.setByteOrder(QDataStream::BigEndian);
    }
    QDataStream &stream() { return m_stream; }
    QByteArray bytes() const { return m_bytes; }

private:
    // Must be declared before the stream, which is constructed with a pointer to it and destroyed
    // first.
    QByteArray m_bytes;
    QDataStream m_stream;
};

// Size of a serialised byte array whose length field is at off; the array is
// in bytes only when the result is Complete.
ReplyCut cutArray(QByteArrayView bytes, qsizetype off, qsizetype trailer, qsizetype &size)
{
    // off counts the bytes before the length field and trailer the fixed bytes behind the array;
    // size covers them all. For CmdState2 that is 2 + 4 + 1444 + 4 = 1454. size is set on Complete
    // alone.
    if (bytes.size() < off + 4)
        return ReplyCut::Incomplete;
    const quint32 length = getU32Be(bytes.data(), size_t(off));
    // Held in 64 bits, so that a length near the 32-bit limit neither turns negative nor wraps in
    // the sum below.
    const qint64 arrayBytes = length == RyxFrame::NullArrayLength ? 0 : qint64(length);
    // Same cap as a frame: the service never sends more than one record.
    if (arrayBytes > qint64(RyxFrame::MaxPayloadLength))
        return ReplyCut::Malformed;
    const qint64 total = off + 4 + arrayBytes + trailer;
    if (bytes.size() < total)
        return ReplyCut::Incomplete;
    size = qsizetype(total);
    return ReplyCut::Complete;
}

// The bytes of the serialised array at off of a reply that cutArray accepted.
QByteArrayView arrayAt(QByteArrayView bytes, qsizetype off)
{
    // The length is not checked again, and the result is a view into the reply, not a copy. A null
    // array gives an empty view.
    const quint32 length = getU32Be(bytes.data(), size_t(off));
    if (length == RyxFrame::NullArrayLength)
        return {};
    return bytes.sliced(off + 4, qsizetype(length));
}

ReplyCut cutFixed(QByteArrayView bytes, qsizetype fixed, qsizetype &size)
{
    if (bytes.size() < fixed)
        return ReplyCut::Incomplete;
    size = fixed;
    return ReplyCut::Complete;
}

} // namespace

// Looks at the buffer without consuming it; bytes beyond size are left for the caller. Incomplete
// asks for more bytes, while Malformed and NoForm cannot be mended by waiting.
ReplyCut cutReply(quint16 command, QByteArrayView buffered, qsizetype &size)
{
    switch (command) {
    case RyxLocal::CmdPlugin:
    case RyxLocal::CmdPlugout:
    case RyxLocal::CmdEject:
    case RyxLocal::CmdDeactivate:
    case RyxLocal::CmdPluginEx:
        if (buffered.size() < ResultSize)
            return ReplyCut::Incomplete;
        // Only a success carries the record.
        if (getU32Be(buffered.data(), 0) != 0)
            return cutFixed(buffered, ResultSize, size);
        // A success is whole at 4 + 4 + 1444 = 1452 bytes for a DEVICE_INFO; until then it is
        // incomplete, even though the result can already be read.
        return cutArray(buffered, ResultSize, 0, size);
    // These end after four bytes whatever the value; for CmdState the value is a device state, not
    // a result.
    case RyxLocal::CmdState:
    case RyxLocal::CmdSetParameter:
    case RyxLocal::CmdStoreProperties:
        return cutFixed(buffered, ResultSize, size);
    case RyxLocal::CmdMntDevices:
    case RyxLocal::CmdReactivateList:
    case RyxLocal::CmdRestartTimeout:
    case RyxLocal::CmdRequestDevice:
    case RyxLocal::CmdRequestDeviceYes:
    case RyxLocal::CmdRequestDeviceNo:
    case RyxLocal::CmdRequestDeviceTimeout:
        return cutFixed(buffered, CharacterSize, size);
    case RyxLocal::CmdMntServerInfo:
    case RyxLocal::CmdCompressionInfo:
        return cutArray(buffered, 0, 0, size);
    case RyxLocal::CmdState2:
        if (buffered.size() < 2)
            return ReplyCut::Incomplete;
        // Checked as soon as two bytes are there, so a reply that is out of step is refused
        // without waiting for its array.
        if (getU16Be(buffered.data(), 0) != State2Lead)
            return ReplyCut::Malformed;
        return cutArray(buffered, 2, 4, size);
    default:
        return ReplyCut::NoForm;
    }
}

// For a success: with any other result cutReply ends the reply after four bytes, and the record
// would be left in the buffer.
QByteArray encodeResult(ServiceResult result, const DEVICE_INFO &info)
{
    ReplyWriter writer;
    writer.stream() << qint32(result) << DeviceInfoCodec::encode(info);
    return writer.bytes();
}

QByteArray encodeResult(ServiceResult result)
{
    ReplyWriter writer;
    writer.stream() << qint32(result);
    return writer.bytes();
}

// The return value tells whether the reply could be read, not whether the command succeeded; that
// is in result.
ServiceResult decodeResult(QByteArrayView reply, ServiceResult &result)
{
    if (reply.size() < ResultSize)
        return ResultInvalidParameter;
    result = ServiceResult(getU32Be(reply.data(), 0));
    return ResultSuccess;
}

// A failure code leaves updated as it was. A success whose record is missing or broken counts as
// an unreadable reply, and then result stays unchanged too.
ServiceResult decodeResult(QByteArrayView reply, ServiceResult &result, DEVICE_INFO &updated)
{
    if (reply.size() < ResultSize)
        return ResultInvalidParameter;
    const ServiceResult code = ServiceResult(getU32Be(reply.data(), 0));
    if (code == ResultSuccess) {
        qsizetype size = 0;
        DEVICE_INFO info;
        if (cutArray(reply, ResultSize, 0, size) != ReplyCut::Complete
            || DeviceInfoCodec::decode(arrayAt(reply, ResultSize), info) != ResultSuccess)
            return ResultInvalidParameter;
        updated = info;
    }
    result = code;
    return ResultSuccess;
}

QByteArray encodeState(VaraDeviceState state)
{
    ReplyWriter writer;
    writer.stream() << quint32(state);
    return writer.bytes();
}

ServiceResult decodeState(QByteArrayView reply, VaraDeviceState &state)
{
    if (reply.size() < ResultSize)
        return ResultInvalidParameter;
    // Cast as received, so the number may match no enumerator.
    state = VaraDeviceState(getU32Be(reply.data(), 0));
    return ResultSuccess;
}

QByteArray encodeFlag(bool set)
{
    return QByteArray(set ? "1" : "0");
}

// Judges the first character, '0' or '1', and ignores what follows it.
ServiceResult decodeFlag(QByteArrayView reply, bool &set)
{
    if (reply.isEmpty() || (reply.front() != '1' && reply.front() != '0'))
        return ResultInvalidParameter;
    set = reply.front() == '1';
    return ResultSuccess;
}

// The same byte as encodeFlag(true), so decodeFlag reads it as set.
QByteArray encodeAcknowledge()
{
    return QByteArray("1");
}

// Both counter replies are one serialised 16-byte array.
static QByteArray serialisedCounters(const QByteArray &array)
{
    ReplyWriter writer;
    writer.stream() << array;
    return writer.bytes();
}

// Gives a view of the counters inside the reply. A null or short array fails; a longer one passes
// and its extra bytes are ignored.
static bool counterArray(QByteArrayView reply, QByteArrayView &array)
{
    qsizetype size = 0;
    if (cutArray(reply, 0, 0, size) != ReplyCut::Complete)
        return false;
    array = arrayAt(reply, 0);
    return array.size() >= CounterBytes;
}

// The counters are little-endian although the length in front of them is big-endian: a sentBytes
// of 1 goes out as 00 00 00 10, then 01 00 00 00.
void packTransferCounters(const TransferCounters &counters, uint8_t out[PackedTransferCountersSize])
{
    putU32Le(out, 0, counters.sentBytes);
    putU32Le(out, 4, counters.sentGiga);
    putU32Le(out, 8, counters.receivedBytes);
    putU32Le(out, 12, counters.receivedGiga);
}

QByteArray encodeTransferCounters(const TransferCounters &counters)
{
    uint8_t packed[PackedTransferCountersSize];
    packTransferCounters(counters, packed);
    return encodePackedTransferCounters(packed);
}

// Takes counters already laid out by packTransferCounters, so both ways give the same reply.
QByteArray encodePackedTransferCounters(const uint8_t packed[PackedTransferCountersSize])
{
    return serialisedCounters(QByteArray(reinterpret_cast<const char *>(packed), PackedTransferCountersSize));
}

ServiceResult decodeTransferCounters(QByteArrayView reply, TransferCounters &counters)
{
    QByteArrayView array;
    if (!counterArray(reply, array))
        return ResultInvalidParameter;
    counters.sentBytes = getU32Le(array.data(), 0);
    counters.sentGiga = getU32Le(array.data(), 4);
    counters.receivedBytes = getU32Le(array.data(), 8);
    counters.receivedGiga = getU32Le(array.data(), 12);
    return ResultSuccess;
}

// Two 64-bit counters also fill 16 bytes, so the two counter replies look alike and just the
// command tells which decoder fits.
QByteArray encodeCompressionCounters(const CompressionCounters &counters)
{
    QByteArray array(CounterBytes, '\0');
    putU64Le(array.data(), 0, counters.uncompressed);
    putU64Le(array.data(), 8, counters.compressed);
    return serialisedCounters(array);
}

ServiceResult decodeCompressionCounters(QByteArrayView reply, CompressionCounters &counters)
{
    QByteArrayView array;
    if (!counterArray(reply, array))
        return ResultInvalidParameter;
    counters.uncompressed = getU64Le(array.data(), 0);
    counters.compressed = getU64Le(array.data(), 8);
    return ResultSuccess;
}

QByteArray encodeState2(const DEVICE_INFO &info, VaraDeviceState state)
{
    ReplyWriter writer;
    writer.stream() << qint16(State2Lead) << DeviceInfoCodec::encode(info) << quint32(state);
    return writer.bytes();
}

ServiceResult decodeState2(QByteArrayView reply, DEVICE_INFO &info, VaraDeviceState &state)
{
    qsizetype size = 0;
    if (reply.size() < 2 || getU16Be(reply.data(), 0) != State2Lead
        || cutArray(reply, 2, 4, size) != ReplyCut::Complete)
        return ResultInvalidParameter;
    DEVICE_INFO decoded;
    if (DeviceInfoCodec::decode(arrayAt(reply, 2), decoded) != ResultSuccess)
        return ResultInvalidParameter;
    info = decoded;
    // Located from the size cutArray gave, not from the end of the buffer: 1454 - 4 = 1450 for a
    // DEVICE_INFO, even when more bytes follow.
    state = VaraDeviceState(getU32Be(reply.data(), size_t(size - 4)));
    return ResultSuccess;
}

} // namespace LocalReplyCodec
