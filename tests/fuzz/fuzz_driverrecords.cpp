// The records the kernel driver hands up: notices, fetched requests
// (_VARA_GET_URB) as the URB bridge reads them and sizes their completions,
// plug-in records, device ids and states, ioctl blocks and the stand-in's
// messages. The first input byte picks the decoder.

#include "fuzzinput.h"

#include <core/records/varadeviceidcodec.h>
#include <core/records/varadevicestatecodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaioctlparamscodec.h>
#include <core/records/varanoticecodec.h>
#include <core/records/varaplugininfocodec.h>
#include <core/records/varaseturb.h>
#include <core/records/vhcimessagecodec.h>

#include <cstdlib>

static void readGetUrb(QByteArrayView record)
{
    (void)VaraGetUrb::size(record);
    (void)VaraGetUrb::noticeNumber(record);
    (void)VaraGetUrb::busno(record);
    (void)VaraGetUrb::addr(record);
    (void)VaraGetUrb::instance(record);
    (void)VaraGetUrb::urbId(record);
    (void)VaraGetUrb::kind(record);
    (void)VaraGetUrb::payloadLength(record);
    (void)VaraGetUrb::requestFlags(record);
    (void)VaraGetUrb::tlsFlag(record);
    (void)VaraGetUrb::urbTransferType(record);
    (void)VaraGetUrb::urbMaxLength(record);
    (void)VaraGetUrb::isIsochronousUrb(record);
    (void)VaraGetUrb::unlinkUrbId(record);
    QByteArrayView payload;
    if (VaraGetUrb::payload(record, payload) == ResultSuccess && !payload.isEmpty()
        && (payload.data() < record.data() || payload.data() + payload.size() > record.data() + record.size()))
        std::abort();
    uint32_t completionSize = 0;
    if (VaraSetUrb::recordSize(record, completionSize) == ResultSuccess && completionSize > VaraMaxRecordSize)
        std::abort();
    // Sized by the record: kept small here so that a run stays fast.
    if (completionSize <= (1u << 20)) {
        QByteArray completion;
        if (VaraSetUrb::createCompletion(record, completion) == ResultSuccess) {
            (void)VaraSetUrb::isoPacketCount(completion);
            (void)VaraSetUrb::payloadCapacity(completion);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView bytes = fuzzBytes(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0: {
        VARA_NOTICE notice;
        // Sizes up to the cap are allowed by design; only the cap's check
        // and small ones are run, so that a run stays fast.
        if (VaraNoticeCodec::decode(bytes, notice) == ResultSuccess
            && (notice.size <= (1u << 20) || notice.size > VaraMaxRecordSize)) {
            QByteArray record;
            if (VaraGetUrb::allocate(notice.size, notice.number, record) == ResultSuccess
                && record.size() != qsizetype(notice.size))
                std::abort();
        }
        break;
    }
    case 1:
        readGetUrb(bytes);
        break;
    case 2: {
        VARA_PLUGIN_INFO info;
        (void)VaraPluginInfoCodec::decode(bytes, info);
        break;
    }
    case 3: {
        VARA_DEVICE_ID id;
        (void)VaraDeviceIdCodec::decode(bytes, id);
        // The driver's answer to a state request of that device.
        VaraDeviceState state = VaraStateUnknown;
        (void)VaraDeviceStateCodec::decode(bytes, state);
        break;
    }
    case 4: {
        VARA_IOCTL_PARAMS params;
        (void)VaraIoctlParamsCodec::decode(bytes, params);
        break;
    }
    case 5: {
        VhciRequestHead head;
        QByteArrayView input;
        (void)VhciMessageCodec::decodeRequest(bytes, head, input);
        break;
    }
    default: {
        VhciReplyHead head;
        QByteArrayView output;
        (void)VhciMessageCodec::decodeReply(bytes, head, output);
        break;
    }
    }
    return 0;
}
