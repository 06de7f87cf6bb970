#include "huffmanencoder.h"

#include <core/protocol/huffman.h>
#include <core/util/bytes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace HuffmanEncoder {

using namespace CompressedChunk;

namespace {

constexpr int MaxCodeLength = (1 << LengthFieldBits) - 1;

// Appends bits most significant first, as the decoder reads them.
class BitWriter
{
public:
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (m_bits % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1u)
                m_bytes.back() |= uint8_t(0x80u >> (m_bits % 8));
            ++m_bits;
        }
    }
    uint64_t bits() const { return m_bits; }
    // Zero padding up to whole 32-bit words.
    QByteArray padded() const
    {
        QByteArray bytes(qsizetype(wordsForBits(m_bits) * 4), '\0');
        std::copy(m_bytes.begin(), m_bytes.end(), bytes.begin());
        return bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_bits = 0;
};

using Lengths = std::array<int, 256>;

// Huffman code lengths; a chunk of one distinct value still needs a 1-bit
// code, since length 0 means "does not occur".
Lengths codeLengths(QByteArrayView chunk)
{
    std::array<uint64_t, 256> counts{};
    for (char c : chunk)
        ++counts[uint8_t(c)];

    // Nodes 0..255 are the byte values, merged nodes follow.
    std::vector<int> parent(256, -1);
    using Entry = std::pair<uint64_t, int>; // weight, node; ties by node keep it deterministic
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (int value = 0; value < 256; ++value) {
        if (counts[size_t(value)] > 0)
            queue.push({counts[size_t(value)], value});
    }

    Lengths lengths{};
    if (queue.size() == 1) {
        lengths[size_t(queue.top().second)] = 1;
        return lengths;
    }
    while (queue.size() > 1) {
        const Entry a = queue.top();
        queue.pop();
        const Entry b = queue.top();
        queue.pop();
        const int merged = int(parent.size());
        parent.push_back(-1);
        parent[size_t(a.second)] = merged;
        parent[size_t(b.second)] = merged;
        queue.push({a.first + b.first, merged});
    }
    for (int value = 0; value < 256; ++value) {
        if (counts[size_t(value)] == 0)
            continue;
        int depth = 0;
        for (int node = value; parent[size_t(node)] >= 0; node = parent[size_t(node)])
            ++depth;
        lengths[size_t(value)] = depth;
    }
    return lengths;
}

// Canonical codes: shorter codes first, equal lengths by byte value.
std::array<uint32_t, 256> canonicalCodes(const Lengths &lengths)
{
    std::array<uint32_t, MaxCodeLength + 2> lengthCount{};
    for (int length : lengths)
        ++lengthCount[size_t(length)];
    lengthCount[0] = 0;
    std::array<uint32_t, MaxCodeLength + 2> next{};
    uint32_t code = 0;
    for (int length = 1; length <= MaxCodeLength; ++length) {
        code = (code + lengthCount[size_t(length - 1)]) << 1;
        next[size_t(length)] = code;
    }
    std::array<uint32_t, 256> codes{};
    for (int value = 0; value < 256; ++value) {
        if (lengths[size_t(value)] > 0)
            codes[size_t(value)] = next[size_t(lengths[size_t(value)])]++;
    }
    return codes;
}

QByteArray header(uint32_t rawLength, uint32_t totalBits, uint32_t tableBits)
{
    QByteArray bytes(qsizetype(HeaderSize), '\0');
    putU32Be(bytes.data(), OffRawLengthBe, rawLength);
    putU32Be(bytes.data(), OffTotalBitsBe, totalBits);
    putU32Be(bytes.data(), OffTableBitsBe, tableBits);
    return bytes;
}

QByteArray rawChunk(QByteArrayView chunk)
{
    return header(uint32_t(chunk.size()), 0, 0) + chunk.toByteArray();
}

QByteArray encodeChunk(QByteArrayView chunk, bool forceRaw)
{
    if (forceRaw)
        return rawChunk(chunk);

    const Lengths lengths = codeLengths(chunk);
    // Cannot happen for chunks of 32768 bytes (a depth of 32 needs millions
    // of input bytes), but the 5-bit field could not carry it.
    if (*std::max_element(lengths.begin(), lengths.end()) > MaxCodeLength)
        return rawChunk(chunk);
    const std::array<uint32_t, 256> codes = canonicalCodes(lengths);

    BitWriter table;
    for (int value = 0; value < 256; ++value) {
        table.put(uint32_t(lengths[size_t(value)]), LengthFieldBits);
        table.put(codes[size_t(value)], lengths[size_t(value)]);
    }
    BitWriter data;
    for (char c : chunk)
        data.put(codes[uint8_t(c)], lengths[uint8_t(c)]);

    const QByteArray tablePart = table.padded();
    const QByteArray dataPart = data.padded();
    if (tablePart.size() + dataPart.size() >= chunk.size())
        return rawChunk(chunk);
    // Counting the table's padded words lets the reader size the data part
    // as the words of the total less the words of the table.
    const uint64_t totalBits = wordsForBits(table.bits()) * 32 + data.bits();
    return header(uint32_t(chunk.size()), uint32_t(totalBits), uint32_t(table.bits())) + tablePart
           + dataPart;
}

} // namespace

QByteArray encode(QByteArrayView data, const Options &options)
{
    QByteArray payload;
    if (options.skippedChunkFirst)
        payload += header(1, 1, 0);
    for (qsizetype offset = 0; offset < data.size(); offset += qsizetype(MaxRawLength)) {
        const QByteArrayView chunk = data.sliced(offset, std::min<qsizetype>(MaxRawLength, data.size() - offset));
        payload += encodeChunk(chunk, options.forceRaw);
    }
    return payload;
}

} // namespace HuffmanEncoder
