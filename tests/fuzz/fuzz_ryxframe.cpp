// The frame cutter of the local channels under both rules for N = 0, fed in
// two parts so that a frame split across reads is cut too, and the payloads
// of the notifications that the notification client reads.

#include "fuzzinput.h"

#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>

#include <QBuffer>

#include <cstdlib>

// Decodes a cut frame's payload by its type; the fuzz entry point below calls it for each complete
// frame it takes from a QBuffer. The entry point first offers only part of the input, then appends
// the rest once and goes on from the same position. It aborts when a cut breaks the rules on
// consumed bytes or payload size, while decoder results are ignored.
static void readNotification(const RyxFrame::Frame &frame)
{
    switch (frame.type) {
    case 2: {
        DEVICE_INFO info;
        (void)LocalPayloadCodec::decodeDevice(frame.payload, info);
        break;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: {
        REQUEST_DEVICE_INFO request;
        (void)LocalPayloadCodec::decodeRequest(frame.payload, request);
        break;
    }
    case 9: {
        InAddr server;
        varaOusted ousted;
        (void)LocalPayloadCodec::decodeOwnerOusted(frame.payload, server, ousted);
        break;
    }
    default:
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const RyxFrame::EmptyPayload rule = (data[0] & 1) ? RyxFrame::EmptyPayload::Prefixed : RyxFrame::EmptyPayload::Absent;
    const QByteArrayView input = fuzzBytes(data + 2, size - 2);
    // The second byte is the split point, so the first part holds at most 255 bytes; with 10 and a
    // 30-byte input, 10 bytes come first and 20 later.
    const qsizetype split = qMin<qsizetype>(data[1], input.size());
    QByteArray stream = input.first(split).toByteArray();
    QBuffer device(&stream);
    device.open(QIODevice::ReadOnly);
    bool fed = false;
    for (;;) {
        RyxFrame::Frame frame;
        const qint64 before = device.bytesAvailable();
        const RyxFrame::CutResult cut = RyxFrame::readFrame(device, rule, frame);
        if (cut == RyxFrame::CutResult::Complete) {
            // A complete frame must consume bytes, or this loop would cut the same frame forever.
            if (device.bytesAvailable() >= before || frame.payload.size() > qsizetype(RyxFrame::MaxPayloadLength))
                std::abort();
            readNotification(frame);
            continue;
        }
        // Incomplete and Broken consume nothing.
        if (device.bytesAvailable() != before)
            std::abort();
        // Once the rest has been fed, an incomplete frame can never be completed, so the run ends.
        if (cut == RyxFrame::CutResult::Broken || fed)
            break;
        // The rest arrives.
        const qint64 position = device.pos();
        // QBuffer accepts a new buffer only while closed, and opening starts at position 0, so the
        // saved position is restored to avoid cutting earlier frames again.
        device.close();
        stream.append(input.sliced(split));
        device.setBuffer(&stream);
        device.open(QIODevice::ReadOnly);
        device.seek(position);
        fed = true;
    }
    return 0;
}
