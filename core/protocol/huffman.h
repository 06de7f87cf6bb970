#pragma once

// Decoder of compressed response payloads (status Compressed): chunks that
// are stored raw or Huffman-coded with their code table inside the chunk.
//
//   CompressedReadResult r = readCompressed(source, buffer, room, wireLength);
//   if (!r.complete) ...fail the request...; // r.decoded bytes are valid only when complete

#include <QByteArrayView>

#include <array>
#include <cstddef>
#include <cstdint>

// Chunk header: three big-endian u32, then the body.
namespace CompressedChunk {
inline constexpr size_t OffRawLengthBe = 0;  // bytes the chunk stands for, 1..MaxRawLength
inline constexpr size_t OffTotalBitsBe = 4;  // table words × 32 plus data bits
inline constexpr size_t OffTableBitsBe = 8;  // meaningful bits of the code table; 0 = not coded
inline constexpr size_t HeaderSize = 12;
inline constexpr uint32_t MaxRawLength = 32768;
inline constexpr int LengthFieldBits = 5;    // code length 0..31 per byte value

static_assert(OffTableBitsBe + 4 == HeaderSize, "chunk header is three u32");

// 32-bit words that hold `bits` bits: both parts of a coded body are padded to them.
constexpr uint64_t wordsForBits(uint64_t bits)
{
    return ((bits + 7) / 8 + 3) / 4;
}
} // namespace CompressedChunk

// Decoding tree: nodes 0..255 are the leaves (one per byte value), 256 the
// root, 257..511 inner nodes in the order the table needs them.
struct HuffTree
{
    static constexpr int NodeCount = 512;
    static constexpr int Root = 256;
    static constexpr int16_t None = -1;

    std::array<std::array<int16_t, 2>, NodeCount> child; // [node][bit]
};

// The next `count` bits from bitPosition on, most significant bit first
// (bit p is bit 7 - p % 8 of byte p / 8); bitPosition advances by count.
// 0 for a count of 0 or less; above 32 only the last 32 bits are kept. Bits
// past `size` bytes are never touched and read as 0: callers check the
// position against the size to see that they ran past the end.
uint32_t huffReadBits(const uint8_t *bits, size_t size, uint64_t &bitPosition, int count);

// Builds the tree from the code table at the start of a table part of
// `size` bytes. Returns the bytes the table takes, rounded up to a multiple
// of 4, or -1 when it cannot be built: it needs an inner node beyond 511 or
// its reading runs past the table part.
[[nodiscard]] int64_t huffReadTable(const uint8_t *table, size_t size, HuffTree &tree);

// Decodes the data part (`size` bytes, padding included) into destination,
// at most `limit` bytes. Returns the bytes written (fewer than limit when the
// bits run out), or -1 for a bit sequence that leads to a missing child.
[[nodiscard]] int64_t huffDecode(const HuffTree &tree, const uint8_t *data, size_t size,
                                 uint8_t *destination, size_t limit);

// Where the payload comes from; the connection wraps its readFully in it.
class CompressedSource
{
public:
    virtual ~CompressedSource() = default;
    // Reads exactly size bytes; fewer (or -1 when none) means the source
    // failed or ended, and is not retried.
    virtual int64_t readFully(void *buffer, size_t size) = 0;
};

struct CompressedReadResult
{
    int64_t consumed = 0;  // payload bytes taken from the source
    size_t decoded = 0;    // bytes written to the destination
    // True only when every chunk was taken whole and all of the wire length
    // was consumed. When false the request fails: decoded then counts the
    // bytes of the chunks before the fault (and of one that decoded short)
    // and is good for the log only.
    bool complete = false;
};

// Decodes a compressed payload of wireLength bytes into destination (room
// bytes). A chunk is taken only when the room left is greater than its raw
// length. A chunk that is malformed, claims more than is left of the wire
// length, does not fit or decodes short fails the payload; the rest of the
// wire length is then read and discarded so the stream stays at the next
// message. Chunks are read while more than 12 bytes are left; a shorter
// rest (or a payload of 12 bytes or less) is discarded and decodes nothing.
[[nodiscard]] CompressedReadResult readCompressed(CompressedSource &source, uint8_t *destination,
                                                  size_t room, uint32_t wireLength);

// The same over a payload in memory; the wire length is payload.size().
[[nodiscard]] CompressedReadResult readCompressed(QByteArrayView payload, uint8_t *destination,
                                                  size_t room);
