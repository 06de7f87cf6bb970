// The compressed payload: chunk headers, code tables and coded bodies. The
// first input byte scales the destination room, so that the fit checks are
// met from both sides.

#include "fuzzinput.h"

#include <core/protocol/huffman.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t room = size_t(data[0]) * 512;
    const QByteArrayView payload = fuzzBytes(data + 1, size - 1);
    // Exactly room bytes, so that ASan sees a write past it.
    std::vector<uint8_t> destination(room);
    const CompressedReadResult result = readCompressed(payload, destination.data(), room);
    if (result.decoded > room || result.consumed > payload.size())
        std::abort();
    if (result.complete && result.consumed != payload.size())
        std::abort();

    // The table and body readers on their own, over the whole input.
    HuffTree tree;
    const int64_t tableBytes = huffReadTable(data + 1, size - 1, tree);
    if (tableBytes > int64_t(size - 1) + 3)
        std::abort();
    if (tableBytes >= 0 && size_t(tableBytes) <= size - 1) {
        std::vector<uint8_t> out(CompressedChunk::MaxRawLength);
        (void)huffDecode(tree, data + 1 + tableBytes, size - 1 - size_t(tableBytes), out.data(), out.size());
    }
    return 0;
}
