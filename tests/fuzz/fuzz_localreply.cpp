// The replies of the request channel as the clients cut and read them. The
// first two input bytes are the command (big-endian) whose reply is read.

#include "fuzzinput.h"

#include <core/local/localreplycodec.h>
#include <core/records/deviceinfo.h>

#include <cstdlib>

// Measures one reply with cutReply and hands exactly that slice to each decoder below, whichever
// command was picked, so a decoder also meets replies meant for another. Their results are
// dropped: refusing bytes is a valid outcome, and only a crash or an impossible size counts as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The remainder keeps the command within 0 to 19: bytes 01 02 give 258, hence command 18.
    const quint16 command = quint16(data[0] << 8 | data[1]) % 20;
    const QByteArrayView buffered = fuzzBytes(data + 2, size - 2);
    qsizetype replySize = 0;
    if (LocalReplyCodec::cutReply(command, buffered, replySize) != LocalReplyCodec::ReplyCut::Complete)
        return 0;
    // Checked before first(), which requires a length within the view.
    if (replySize < 0 || replySize > buffered.size())
        std::abort();
    const QByteArrayView reply = buffered.first(replySize);
    ServiceResult result = ResultSuccess;
    DEVICE_INFO info;
    VaraDeviceState state = VaraStateActivating;
    bool set = false;
    LocalReplyCodec::TransferCounters transfer;
    LocalReplyCodec::CompressionCounters compression;
    (void)LocalReplyCodec::decodeResult(reply, result);
    (void)LocalReplyCodec::decodeResult(reply, result, info);
    (void)LocalReplyCodec::decodeState(reply, state);
    (void)LocalReplyCodec::decodeFlag(reply, set);
    (void)LocalReplyCodec::decodeTransferCounters(reply, transfer);
    (void)LocalReplyCodec::decodeCompressionCounters(reply, compression);
    (void)LocalReplyCodec::decodeState2(reply, info, state);
    return 0;
}
