/*
 * Turns a run of tagged, NUL-terminated texts into port entries and back. The decoder takes one
 * entry per pass and appends it only after its terminator, port and kind have been checked, which
 * is why earlier entries survive a bad one. The encoder checks nothing, so the caller has to keep
 * ports and text lengths within the limits.
 */
#include "varaporttagscodec.h"

#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <cstring>

namespace VaraPortTagsCodec {

ServiceResult decode(QByteArrayView bytes, std::vector<VaraPortTag> &out)
{
    out.clear();
    const char *p = bytes.data();
    const size_t size = size_t(bytes.size());
    size_t pos = 0;
    while (pos < size) {
        const uint8_t tag = getU8(p, pos);
        if (tag == EndTag)
            return ResultSuccess;
        const size_t textStart = pos + 1;
        const void *nul = textStart < size ? std::memchr(p + textStart, 0, size - textStart) : nullptr;
        if (!nul)
            return ResultInvalidParameter;
        const size_t textLength = size_t(static_cast<const char *>(nul) - (p + textStart));
        // Tag 0xC5 gives port 5 and a description, 0x05 the name of port 5; 0x45 also gives port 5
        // but is refused below.
        const uint8_t port = tag & PortBits;
        if (port > MaxPort)
            return ResultInvalidParameter;
        VaraPortTag entry;
        entry.port = port;
        if (tag < NameTagLimit) {
            if (textLength > NameLimit)
                return ResultInvalidParameter;
        } else if (tag >= DescriptionTag) {
            if (textLength > DescriptionLimit)
                return ResultInvalidParameter;
            entry.isDescription = true;
        } else {
            return ResultInvalidParameter;
        }
        entry.text = QByteArray(p + textStart, qsizetype(textLength));
        // Only tag 0xC0 gets here with port 0, since 0x00 has already ended the walk.
        if (port != 0)
            out.push_back(std::move(entry));
        pos = textStart + textLength + 1;
    }
    return ResultSuccess;
}

QByteArray encode(const std::vector<VaraPortTag> &tags)
{
    QByteArray bytes;
    for (const VaraPortTag &entry : tags) {
        bytes.append(char((entry.port & PortBits) | (entry.isDescription ? DescriptionTag : 0)));
        bytes.append(entry.text);
        bytes.append('\0');
    }
    bytes.append(char(EndTag));
    return bytes;
}

} // namespace VaraPortTagsCodec
