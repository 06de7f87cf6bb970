// The port tags reply: names and descriptions walked in wire order.

#include "fuzzinput.h"

#include <core/protocol/varaporttagscodec.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<VaraPortTag> tags;
    (void)VaraPortTagsCodec::decode(fuzzBytes(data, size), tags);
    // Entries before an error stand, so they must hold even then.
    for (const VaraPortTag &tag : tags) {
        const size_t limit = tag.isDescription ? VaraPortTagsCodec::DescriptionLimit : VaraPortTagsCodec::NameLimit;
        if (tag.port == 0 || tag.port > VaraPortTagsCodec::MaxPort || size_t(tag.text.size()) > limit)
            std::abort();
    }
    return 0;
}
