#pragma once

// Byte layout of the GetPortTags answer: entries of a tag byte and a
// NUL-terminated text, ended by a zero tag. The tag's low six bits are the
// USB port; below 0x40 the text is the port's name, from 0xC0 on its
// description.
//
//   std::vector<VaraPortTag> tags;
//   (void)VaraPortTagsCodec::decode(payload, tags); // apply tags in order, even after an error

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <vector>

struct VaraPortTag {
    // 1 to 20.
    uint8_t port = 0;
    bool isDescription = false;
    // Without its NUL; at most NameLimit or DescriptionLimit bytes.
    QByteArray text;
};

namespace VaraPortTagsCodec {

inline constexpr uint8_t EndTag = 0x00;
inline constexpr uint8_t PortBits = 0x3F;
inline constexpr uint8_t NameTagLimit = 0x40;   // names below
inline constexpr uint8_t DescriptionTag = 0xC0; // descriptions from here; 0x40-0xBF end the walk
inline constexpr uint8_t MaxPort = 20;
inline constexpr size_t NameLimit = 32;
inline constexpr size_t DescriptionLimit = 256;

// Walks the entries into out in wire order. 0 when the walk ends at a zero
// tag or at the end of the bytes. ResultInvalidParameter when it stops at an
// entry whose text has no NUL inside the bytes or is too long, whose port is
// above 20, or whose tag lies in 0x40-0xBF; out then holds the entries before
// it, which stand. Entries for port 0 are skipped.
[[nodiscard]] ServiceResult decode(QByteArrayView bytes, std::vector<VaraPortTag> &out);
// The entries and the zero tag; texts as given.
QByteArray encode(const std::vector<VaraPortTag> &tags);

} // namespace VaraPortTagsCodec
