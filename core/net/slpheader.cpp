/*
 * Writes the start of a message header and recognises one by its version and function; neither
 * function knows the buffer's size, so callers must check it first.
 */
#include "slpheader.h"

#include <core/util/bytes.h>

namespace SlpHeader {

void encodeInto(uint8_t *datagram, uint8_t function, uint16_t length)
{
    putU8(datagram, OffVersion, Version);
    putU8(datagram, OffFunction, function);
    putU16Be(datagram, OffLength, length);
    datagram[OffLanguage] = 'e';
    datagram[OffLanguage + 1] = 'n';
}

bool isFunction(const uint8_t *datagram, uint8_t function)
{
    return getU8(datagram, OffVersion) == Version && getU8(datagram, OffFunction) == function;
}

} // namespace SlpHeader
