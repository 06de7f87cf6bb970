#include "huffman.h"

#include <core/util/bytes.h>
#include <core/util/logcategories.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

using namespace CompressedChunk;

uint32_t huffReadBits(const uint8_t *bits, size_t size, uint64_t &bitPosition, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t byte = bitPosition / 8;
        const unsigned bit = byte < size ? (bits[byte] >> (7 - bitPosition % 8)) & 1u : 0u;
        value = (value << 1) | bit;
        ++bitPosition;
    }
    return value;
}

int64_t huffReadTable(const uint8_t *table, size_t size, HuffTree &tree)
{
    for (auto &node : tree.child)
        node = {HuffTree::None, HuffTree::None};

    const uint64_t sizeBits = uint64_t(size) * 8;
    uint64_t position = 0;
    // The table's bits, most significant first, count of them valid: a
    // length field and its code (36 bits at most) are taken from it whole.
    uint64_t buffer = 0;
    int count = 0;
    size_t next = 0;
    const auto take = [&](int bits) {
        while (count < bits) {
            const uint64_t byte = next < size ? table[next] : 0;
            ++next;
            buffer |= byte << (56 - count);
            count += 8;
        }
        const uint32_t value = bits == 0 ? 0 : uint32_t(buffer >> (64 - bits));
        buffer <<= bits;
        count -= bits;
        position += uint64_t(bits);
        return value;
    };
    int nextInner = HuffTree::Root + 1;
    for (int value = 0; value < 256; ++value) {
        if (position + LengthFieldBits > sizeBits)
            return -1;
        const int length = int(take(LengthFieldBits));
        if (position + uint64_t(length) > sizeBits)
            return -1;
        const uint32_t code = take(length);

        int node = HuffTree::Root;
        for (int i = length - 1; i >= 0; --i) {
            const int bit = (code >> i) & 1;
            int16_t &child = tree.child[size_t(node)][size_t(bit)];
            if (child == HuffTree::None) {
                if (i == 0) {
                    child = int16_t(value);
                    break;
                }
                if (nextInner >= HuffTree::NodeCount)
                    return -1;
                child = int16_t(nextInner++);
            } else if (i == 0) {
                break; // a code that repeats another's keeps the first leaf
            }
            node = child;
        }
    }
    return int64_t(wordsForBits(position) * 4);
}

namespace {

// Codes are looked up LookupBits at a time, up to three short codes in one
// step; a code longer than the lookup finishes bit by bit.
constexpr int LookupBits = 11;
constexpr uint32_t LookupSize = 1u << LookupBits;
constexpr uint32_t LookupMask = LookupSize - 1;
// The decoder's bit buffer holds at least 32 valid bits at each lookup.
static_assert(LookupBits <= 32, "one lookup fits the refilled bit buffer");
static_assert(LookupBits < 16, "code lengths fit four bits");
// Below this many data bits building the lookup costs more than it saves.
constexpr uint64_t LookupMinBits = 4096;

// A lookup entry in one word, so that the table stays in the first-level
// cache. Leaves: the byte values in bits 0-7, 8-15 and 16-23, the bits
// they take together in 24-27, how many there are (1-3) in 28-29. No leaf:
// 0 for a missing child, or InnerFlag with the node reached in bits 0-8.
constexpr uint32_t InnerFlag = 1u << 30;
constexpr unsigned leafCount(uint32_t entry) { return (entry >> 28) & 3u; }
constexpr unsigned leafBits(uint32_t entry) { return (entry >> 24) & 0xFu; }

// One step of the walk: the child, or -1 when there is none to go to.
inline int stepTo(const HuffTree &tree, int node, int bit)
{
    const int next = tree.child[size_t(node)][size_t(bit)];
    return next < 0 || next >= HuffTree::NodeCount ? -1 : next;
}

void buildLookup(const HuffTree &tree, uint32_t *lookup)
{
    // First what the first code of each prefix is: its byte value and length
    // (a leaf), or an inner node at the last level, or nothing. The tree is
    // walked down to LookupBits levels, depth first; the depth bound keeps a
    // malformed tree (a child pointing back up) from looping.
    struct First
    {
        uint16_t value; // byte value, or the inner node
        uint8_t bits;   // 0: no leaf
        bool inner;
    };
    First first[LookupSize] = {};
    struct Step
    {
        int node;
        int depth;
        uint32_t path;
    };
    Step stack[2 * LookupBits + 2];
    int top = 0;
    stack[top++] = {HuffTree::Root, 0, 0};
    while (top > 0) {
        const Step step = stack[--top];
        for (int bit = 0; bit < 2; ++bit) {
            const int next = stepTo(tree, step.node, bit);
            if (next < 0)
                continue;
            const int depth = step.depth + 1;
            const uint32_t path = (step.path << 1) | uint32_t(bit);
            if (next < HuffTree::Root) {
                const uint32_t from = path << (LookupBits - depth);
                std::fill(first + from, first + from + (1u << (LookupBits - depth)),
                          First{uint16_t(next), uint8_t(depth), false});
            } else if (depth == LookupBits) {
                first[path] = {uint16_t(next), 0, true};
            } else {
                stack[top++] = {next, depth, path};
            }
        }
    }
    // Then each prefix takes as many whole codes as it holds, at most three.
    for (uint32_t prefix = 0; prefix < LookupSize; ++prefix) {
        const First &one = first[prefix];
        if (one.bits == 0) {
            lookup[prefix] = one.inner ? InnerFlag | one.value : 0;
            continue;
        }
        uint32_t entry = one.value;
        unsigned bits = one.bits;
        unsigned count = 1;
        while (count < 3 && bits < unsigned(LookupBits)) {
            const First &more = first[(prefix << bits) & LookupMask];
            if (more.bits == 0 || bits + more.bits > unsigned(LookupBits))
                break;
            entry |= uint32_t(more.value) << (8 * count);
            bits += more.bits;
            ++count;
        }
        lookup[prefix] = entry | (bits << 24) | (count << 28);
    }
}

} // namespace

int64_t huffDecode(const HuffTree &tree, const uint8_t *data, size_t size, uint8_t *destination,
                   size_t limit)
{
    if (limit == 0 || size == 0)
        return 0;

    size_t written = 0;
    int node = HuffTree::Root;
    const uint64_t sizeBits = uint64_t(size) * 8;
    uint64_t position = 0;
    // Walks bit by bit up to end; 1 for a leaf at the limit, -1 for a
    // missing child, 0 when the walk is back at the root or the bits ran out.
    const auto walk = [&](uint64_t end) {
        while (position < end) {
            const int bit = (data[position / 8] >> (7 - position % 8)) & 1;
            ++position;
            const int next = stepTo(tree, node, bit);
            if (next < 0)
                return -1;
            if (next < HuffTree::Root) {
                destination[written++] = uint8_t(next);
                node = HuffTree::Root;
                return written == limit ? 1 : 0;
            }
            node = next;
        }
        return 0;
    };

    if (sizeBits >= LookupMinBits) {
        uint32_t lookup[LookupSize];
        buildLookup(tree, lookup);
        // The next bits, most significant first: count of them are valid.
        uint64_t buffer = 0;
        int count = 0;
        size_t next = 0;
        for (;;) {
            // The hot loop: a refill of at least 56 bits without a branch,
            // then five lookups of at most LookupBits each. It reads eight
            // bytes ahead and writes fifteen, so the ends take the loop below.
            while (next + 8 <= size && limit - written >= 15) {
                buffer |= getU64Be(data, next) >> count;
                next += size_t((63 - count) >> 3);
                count |= 56;
                static_assert(5 * LookupBits <= 56, "five lookups per refill");
                uint32_t entry = 0;
                for (int step = 0; step < 5; ++step) {
                    entry = lookup[buffer >> (64 - LookupBits)];
                    if (leafCount(entry) == 0)
                        break;
                    destination[written] = uint8_t(entry);
                    destination[written + 1] = uint8_t(entry >> 8);
                    destination[written + 2] = uint8_t(entry >> 16);
                    written += leafCount(entry);
                    const unsigned bits = leafBits(entry);
                    buffer <<= bits;
                    count -= int(bits);
                }
                if (leafCount(entry) == 0)
                    break; // the loop below takes the entry again
            }
            if (limit - written < 3)
                break;
            if (count < 32) {
                if (next + 4 > size)
                    break;
                buffer |= uint64_t(getU32Be(data, next)) << (32 - count);
                next += 4;
                count += 32;
            }
            const uint32_t entry = lookup[buffer >> (64 - LookupBits)];
            if (leafCount(entry) != 0) {
                // Three bytes go out whatever the count; the loop leaves
                // before fewer than three are left of the limit.
                destination[written] = uint8_t(entry);
                destination[written + 1] = uint8_t(entry >> 8);
                destination[written + 2] = uint8_t(entry >> 16);
                written += leafCount(entry);
                const unsigned bits = leafBits(entry);
                buffer <<= bits;
                count -= int(bits);
                continue;
            }
            if (entry == 0)
                return -1;
            // A code longer than the lookup: on from the node it reached.
            position = uint64_t(next) * 8 - uint64_t(count) + LookupBits;
            node = int(entry & 0x1FFu);
            int outcome = 0;
            while (node != HuffTree::Root && position < sizeBits && outcome == 0)
                outcome = walk(position + 1);
            if (outcome < 0)
                return -1;
            if (outcome > 0)
                return int64_t(written);
            next = size_t(position / 8);
            buffer = 0;
            count = 0;
            if (const unsigned skip = unsigned(position % 8); skip != 0) {
                buffer = uint64_t(uint8_t(data[next] << skip)) << 56;
                count = int(8 - skip);
                ++next;
            }
        }
        if (written == limit)
            return int64_t(written);
        position = uint64_t(next) * 8 - uint64_t(count);
    }
    while (position < sizeBits) {
        const int outcome = walk(sizeBits);
        if (outcome < 0)
            return -1;
        if (outcome > 0)
            break;
    }
    return int64_t(written);
}

namespace {

// A payload already in memory, read front to back.
class MemorySource : public CompressedSource
{
public:
    explicit MemorySource(QByteArrayView payload) : m_payload(payload) {}

    int64_t readFully(void *buffer, size_t size) override
    {
        const size_t left = size_t(m_payload.size()) - m_position;
        const size_t count = std::min(size, left);
        if (count == 0)
            return size == 0 ? 0 : -1;
        std::memcpy(buffer, m_payload.data() + m_position, count);
        m_position += count;
        return int64_t(count);
    }

private:
    QByteArrayView m_payload;
    size_t m_position = 0;
};

// Counts what the source delivered, so a short read still keeps the
// consumed count right.
class PayloadReader
{
public:
    PayloadReader(CompressedSource &source, uint32_t wireLength)
        : m_source(source), m_wireLength(wireLength)
    {
    }

    uint64_t left() const { return m_wireLength - m_consumed; }
    uint64_t consumed() const { return m_consumed; }

    // True when all size bytes arrived; never asks for more than is left.
    bool read(void *buffer, size_t size)
    {
        if (size > left())
            return false;
        const int64_t got = size == 0 ? 0 : m_source.readFully(buffer, size);
        const uint64_t counted = got > 0 ? std::min<uint64_t>(uint64_t(got), size) : 0;
        m_consumed += counted;
        return counted == size;
    }

    // Discards the rest one byte per read: a peer that stops sending must not
    // have its missing bytes counted, or a stream out of step looks in step.
    void discardRest()
    {
        uint8_t byte;
        while (left() > 0 && read(&byte, 1)) {
        }
    }

private:
    CompressedSource &m_source;
    const uint64_t m_wireLength;
    uint64_t m_consumed = 0;
};

} // namespace

CompressedReadResult readCompressed(CompressedSource &source, uint8_t *destination, size_t room,
                                    uint32_t wireLength)
{
    PayloadReader reader(source, wireLength);
    CompressedReadResult result;
    bool failed = false;
    std::vector<uint8_t> body;
    HuffTree tree;

    while (reader.left() > HeaderSize) {
        uint8_t header[HeaderSize];
        if (!reader.read(header, sizeof header)) {
            qCWarning(lcProtocol) << "compressed payload: chunk header cut short";
            failed = true;
            break;
        }
        const uint32_t rawLength = getU32Be(header, OffRawLengthBe);
        const uint32_t totalBits = getU32Be(header, OffTotalBitsBe);
        const uint32_t tableBits = getU32Be(header, OffTableBitsBe);
        if (rawLength == 0 || rawLength > MaxRawLength) {
            qCWarning(lcProtocol) << "compressed payload: chunk raw length" << rawLength << "out of range";
            failed = true;
            break;
        }
        if (tableBits == 0 && totalBits != 0)
            continue; // skipped chunk: no body

        const size_t roomLeft = room - result.decoded;
        if (roomLeft <= rawLength) {
            qCWarning(lcProtocol) << "compressed payload: chunk of" << rawLength << "bytes, room left"
                                  << roomLeft;
            failed = true;
            break;
        }

        if (tableBits == 0) {
            if (uint64_t(rawLength) > reader.left()) {
                qCWarning(lcProtocol) << "compressed payload: raw chunk longer than the payload";
                failed = true;
                break;
            }
            if (!reader.read(destination + result.decoded, rawLength)) {
                failed = true;
                break;
            }
            result.decoded += rawLength;
            continue;
        }

        const uint64_t tableWords = wordsForBits(tableBits);
        const uint64_t totalWords = wordsForBits(totalBits);
        if (totalWords < tableWords) {
            qCWarning(lcProtocol) << "compressed payload: total bits" << totalBits << "below table bits"
                                  << tableBits;
            failed = true;
            break;
        }
        const uint64_t tableSize = tableWords * 4;
        const uint64_t dataSize = (totalWords - tableWords) * 4;
        // No code is longer than 31 bits, so a real chunk never needs more than
        // this; a larger claim would only make us allocate for the peer.
        const uint64_t maxTableSize = wordsForBits(256 * (LengthFieldBits + 31)) * 4;
        const uint64_t maxDataSize = wordsForBits(uint64_t(rawLength) * 31) * 4;
        if (tableSize > maxTableSize || dataSize > maxDataSize) {
            qCWarning(lcProtocol) << "compressed payload: coded chunk claims" << tableSize << "+" << dataSize
                                  << "bytes for" << rawLength << "raw bytes";
            failed = true;
            break;
        }
        if (tableSize + dataSize > reader.left()) {
            qCWarning(lcProtocol) << "compressed payload: coded chunk of" << tableSize + dataSize
                                  << "bytes, payload left" << reader.left();
            failed = true;
            break;
        }
        body.resize(size_t(tableSize + dataSize));
        if (!reader.read(body.data(), body.size())) {
            failed = true;
            break;
        }
        if (huffReadTable(body.data(), size_t(tableSize), tree) < 0) {
            qCWarning(lcProtocol) << "compressed payload: code table cannot be built";
            failed = true;
            break;
        }
        const int64_t written = huffDecode(tree, body.data() + tableSize, size_t(dataSize),
                                           destination + result.decoded, rawLength);
        if (written < 0) {
            qCWarning(lcProtocol) << "compressed payload: code leads to a missing node";
            failed = true;
            break;
        }
        result.decoded += size_t(written);
        if (uint64_t(written) != rawLength) {
            qCWarning(lcProtocol) << "compressed payload: chunk decoded" << written << "of" << rawLength
                                  << "bytes";
            failed = true;
            break;
        }
    }

    reader.discardRest();
    result.consumed = int64_t(reader.consumed());
    result.complete = !failed && reader.left() == 0;
    return result;
}

CompressedReadResult readCompressed(QByteArrayView payload, uint8_t *destination, size_t room)
{
    if (uint64_t(payload.size()) > std::numeric_limits<uint32_t>::max())
        return {};
    MemorySource source(payload);
    return readCompressed(source, destination, room, uint32_t(payload.size()));
}
