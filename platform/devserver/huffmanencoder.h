#pragma once

// Builds compressed payloads the way a device server sends them, so tests
// can feed the client's decoder every kind of chunk.
//
//   QByteArray payload = HuffmanEncoder::encode(data, {/*forceRaw*/ false, /*skippedChunkFirst*/ true});

#include <QByteArray>
#include <QByteArrayView>

namespace HuffmanEncoder {

struct Options
{
    bool forceRaw = false;          // every chunk stored raw
    bool skippedChunkFirst = false; // a chunk without body before the first one
};

// Chunks of at most 32768 input bytes, each Huffman-coded with its own table,
// or raw when coding would not make it smaller. An empty input gives an
// empty payload.
QByteArray encode(QByteArrayView data, const Options &options = Options());

} // namespace HuffmanEncoder
