// The placement of a device server's answer into the request it answers:
// plain data behind what came before, a compressed payload decoded, and the
// parts of an isochronous answer with their packet descriptors. Input: one
// byte of choices, the 24-byte response header as on the wire, four bytes
// of the URB's maximum length (LE), two of the reply's packet slots (LE),
// two of the data already received (LE), then the payload; a second byte of
// choices may split the payload into two parts, placed one after the other.

#include "fuzzinput.h"

#include <core/protocol/varaclient.h>
#include <core/protocol/vararequest.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Keeps the reply buffers small, so that runs stay fast.
constexpr uint32_t MaxLengthCap = 1 << 16;
constexpr uint32_t SlotCap = 64;

void check(const VARARequest &request)
{
    // Whatever the bytes, the data length never points past the record.
    const uint64_t capacity = VaraSetUrb::payloadCapacity(request.replyBuffer);
    if (VaraSetUrb::dataLength(request.replyBuffer) > capacity)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t Fixed = 1 + VaraResponseHeaderCodec::Size + 4 + 2 + 2;
    if (size < Fixed + 1)
        return 0;
    const uint8_t choices = data[0];
    VaraResponseHeader header;
    (void)VaraResponseHeaderCodec::decode(fuzzBytes(data + 1, VaraResponseHeaderCodec::Size), header);
    const uint8_t *p = data + 1 + VaraResponseHeaderCodec::Size;
    const uint32_t maxLength = getU32Le(p, 0) % (MaxLengthCap + 1);
    const uint32_t slots = getU16Le(p, 4) % (SlotCap + 1);
    const uint32_t received = getU16Le(p, 6);
    const uint8_t split = data[Fixed];
    const QByteArrayView payload = fuzzBytes(data + Fixed + 1, size - Fixed - 1);

    VaraUrbRecord urb;
    urb.transferType = (choices & 1) ? VaraUrbCodec::TransferIsochronous : VaraUrbCodec::TransferBulk;
    urb.endpoint = VaraUrbCodec::EndpointIn | 1;
    urb.maxLength = maxLength;
    urb.length = uint32_t(VaraUrbCodec::SetupSize);
    VaraGetUrbHead head;
    head.kind = VaraKindUrb;
    head.requestFlags = (choices & 1) ? slots : 0;
    VARARequest request;
    request.origin = (choices & 2) ? VaraOriginSession : VaraOriginDriver;
    request.driverRequest = VaraGetUrb::encode(head, VaraUrbCodec::encode(urb));
    if (VaraSetUrb::createCompletion(request.driverRequest, request.replyBuffer) != ResultSuccess)
        return 0;
    // A reply whose slot count differs from the request's, as a buggy
    // caller or a second answer could leave it.
    if (choices & 4)
        VaraSetUrb::setIsoPacketCount(request.replyBuffer, (slots + split) % (SlotCap + 1));
    if (choices & 8)
        VaraSetUrb::setDataLength(request.replyBuffer, received);
    // A size field above or below the buffer's length.
    if (choices & 16)
        putU32Le(request.replyBuffer.data(), VaraSetUrb::OffSize, received);

    const qsizetype cut = (choices & 32) ? std::min<qsizetype>(split, payload.size()) : payload.size();
    const QByteArrayView parts[2] = {payload.first(cut), payload.sliced(cut)};
    for (const QByteArrayView &part : parts) {
        if (part.isEmpty())
            continue;
        VaraResponseHeader partHeader = header;
        partHeader.payloadLength = uint32_t(part.size());
        VaraPlacement placement;
        const uint32_t before = VaraSetUrb::dataLength(request.replyBuffer);
        if (VARAClient::placePayload(request, partHeader, part, placement))
            check(request);
        else if (VaraSetUrb::dataLength(request.replyBuffer) != before)
            std::abort();
        // A header that disagrees with its payload is refused.
        VaraResponseHeader wrong = partHeader;
        wrong.payloadLength = partHeader.payloadLength + 1;
        if (VARAClient::placePayload(request, wrong, part, placement))
            std::abort();
    }
    return 0;
}
