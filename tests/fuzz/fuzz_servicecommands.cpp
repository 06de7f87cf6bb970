// The request channel as the service reads it: frames cut from the stream
// (14 + N bytes each), and each command's payload through the record reader
// that the service uses for it (commands 1 to 18).

#include "fuzzinput.h"

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/records/deviceinfo.h>

#include <QBuffer>

// Chooses the payload decoder by the frame's command; the entry point below cuts frames from one
// in-memory stream and passes each here. Commands that share a payload layout share a branch.
// Decoder results are dropped, so a refused payload does not stop the frames behind it from being
// read.
static void readCommand(const RyxFrame::Frame &frame)
{
    const QByteArray &payload = frame.payload;
    DEVICE_INFO info;
    switch (frame.type) {
    case RyxLocal::CmdPlugin:
    case RyxLocal::CmdPluginEx:
    case RyxLocal::CmdPlugout:
    case RyxLocal::CmdEject:
    case RyxLocal::CmdDeactivate: {
        // These commands also ask decodeDevice for a user name, through the optional last argument
        // that the next group leaves out.
        QString user;
        (void)LocalPayloadCodec::decodeDevice(payload, info, &user);
        break;
    }
    case RyxLocal::CmdState:
    case RyxLocal::CmdMntServerInfo:
    case RyxLocal::CmdReactivateList:
    case RyxLocal::CmdCompressionInfo:
    case RyxLocal::CmdState2:
        (void)LocalPayloadCodec::decodeDevice(payload, info);
        break;
    case RyxLocal::CmdSetParameter: {
        QString key;
        QVariant value;
        (void)LocalPayloadCodec::decodeSetParameter(payload, info, key, value);
        break;
    }
    case RyxLocal::CmdRestartTimeout: {
        quint16 extraSeconds = 0;
        QByteArray record;
        // The record is unwrapped only from a payload that decodeRestartTimeout has accepted, so
        // unwrapRecord is not run here on refused bytes.
        if (LocalPayloadCodec::decodeRestartTimeout(payload, info, extraSeconds) == ResultSuccess)
            (void)LocalPayloadCodec::unwrapRecord(payload, record);
        break;
    }
    case RyxLocal::CmdRequestDevice:
    case RyxLocal::CmdRequestDeviceYes:
    case RyxLocal::CmdRequestDeviceNo:
    case RyxLocal::CmdRequestDeviceTimeout: {
        REQUEST_DEVICE_INFO request;
        (void)LocalPayloadCodec::decodeRequest(payload, request);
        break;
    }
    case RyxLocal::CmdStoreProperties: {
        QList<LocalPayloadCodec::StoredProperty> entries;
        (void)LocalPayloadCodec::decodeStoreProperties(payload, entries);
        break;
    }
    // Other types are skipped; their frame is already consumed, so the loop moves on to the next
    // one.
    default:
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray stream = fuzzBytes(data, size).toByteArray();
    QBuffer device(&stream);
    device.open(QIODevice::ReadOnly);
    RyxFrame::Frame frame;
    // Stops at the first incomplete or broken frame, since no more bytes will arrive. By the 14 +
    // N size, a 40-byte input whose first frame has N = 6 leaves 20 bytes for the next pass.
    while (RyxFrame::readFrame(device, RyxFrame::EmptyPayload::Prefixed, frame) == RyxFrame::CutResult::Complete)
        readCommand(frame);
    return 0;
}
