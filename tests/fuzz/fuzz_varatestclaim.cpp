// The Test Claim reply: flags, and with an owner its address and user name.

#include "fuzzinput.h"

#include <core/protocol/varatestclaimcodec.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VaraTestClaimReply reply;
    if (VaraTestClaimCodec::decode(fuzzBytes(data, size), reply) != ResultSuccess)
        return 0;
    if (qsizetype(reply.ownerUserName.size()) > qsizetype(size))
        std::abort();
    return 0;
}
