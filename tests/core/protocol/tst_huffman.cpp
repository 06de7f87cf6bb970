/*
 * Checks the reader of compressed payloads from single bits up to whole payloads. Small helpers
 * build code tables and chunks by hand, so damaged ones can be made that an encoder would not
 * produce; the round trips use HuffmanEncoder instead. Payloads go through readCompressed both
 * from a source that hands out bytes piece by piece and from memory, and viaSource and inMemory
 * bring both results into one Outcome for the same checks. Buffers are sized exactly, so a step
 * beyond them shows under ASan. The last test compares the fast decoder with a plain walk bit by
 * bit.
 */
#include <core/protocol/huffman.h>
#include <core/util/bytes.h>
#include <platform/devserver/huffmanencoder.h>

#include <QRandomGenerator>
#include <QtTest>

#include <vector>

using namespace CompressedChunk;

namespace {

// One entry of a code table: the byte value it stands for and its code, right-aligned in the
// lowest length bits. The highest of these bits is sent first.
struct Code
{
    int value;
    int length;
    uint32_t code;
};
using Codes = QList<Code>;

// Bytes of the next message behind a payload: the reader must leave them.
const QByteArray NextMessage("NEXT");

// Appends the lowest count bits of value, highest first. bitCount is the number of bits written so
// far and must belong to bytes, since it decides when a new byte starts. Putting the value 1 with
// 5 bits into an empty array gives 00001 and thus the byte 0x08.
void putBits(QByteArray &bytes, uint64_t &bitCount, uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i, ++bitCount) {
        if (bitCount % 8 == 0)
            bytes.append('\0');
        if ((value >> i) & 1u)
            bytes[bytes.size() - 1] = char(uint8_t(bytes.back()) | (0x80u >> (bitCount % 8)));
    }
}

QByteArray padToWords(QByteArray bytes)
{
    // The outer modulo keeps a length that already fits: 161 bytes get 3 more, while 164 get (4 -
    // 0) % 4 = 0.
    bytes.append(QByteArray((4 - bytes.size() % 4) % 4, '\0'));
    return bytes;
}

// The table part for the given codes; bits gets the meaningful bits.
QByteArray tablePart(const Codes &codes, uint64_t &bits)
{
    QByteArray bytes;
    bits = 0;
    // Every byte value has an entry in ascending order: 5 bits of length and, unless that is 0,
    // the code itself. Unused values thus still cost 5 bits, 1280 for all 256. Five bits limit a
    // code to 31 bits.
    for (int value = 0; value < 256; ++value) {
        const auto it = std::find_if(codes.begin(), codes.end(), [value](const Code &c) { return c.value == value; });
        putBits(bytes, bits, it == codes.end() ? 0 : uint32_t(it->length), 5);
        if (it != codes.end())
            putBits(bytes, bits, it->code, it->length);
    }
    // bits was counted before the padding, because the header names the meaningful bits while the
    // data part starts at the next word.
    return padToWords(bytes);
}

QByteArray chunkHeader(uint32_t rawLength, uint32_t totalBits, uint32_t tableBits)
{
    QByteArray bytes(qsizetype(HeaderSize), '\0');
    putU32Be(bytes.data(), OffRawLengthBe, rawLength);
    putU32Be(bytes.data(), OffTotalBitsBe, totalBits);
    putU32Be(bytes.data(), OffTableBitsBe, tableBits);
    return bytes;
}

// Zero in both bit counts marks the body as plain bytes. With zero table bits but total bits other
// than zero the chunk would count as skipped and have no body.
QByteArray rawChunk(const QByteArray &bytes)
{
    return chunkHeader(uint32_t(bytes.size()), 0, 0) + bytes;
}

// data is taken as whole bytes of coded bits and padded to words.
QByteArray codedChunk(uint32_t rawLength, const Codes &codes, const QByteArray &data)
{
    uint64_t tableBits = 0;
    const QByteArray table = tablePart(codes, tableBits);
    // The table counts with its padding, the data without: abCodes() and one data byte give 164 *
    // 8 + 8 = 1320 total bits next to 1282 table bits.
    const uint64_t totalBits = uint64_t(table.size()) * 8 + uint64_t(data.size()) * 8;
    return chunkHeader(rawLength, uint32_t(totalBits), uint32_t(tableBits)) + table + padToWords(data);
}

// Works on a copy, so one good chunk can serve many rows, and calls can be nested to spoil two
// fields.
QByteArray withField(QByteArray chunk, size_t offset, uint32_t value)
{
    putU32Be(chunk.data(), offset, value);
    return chunk;
}

// 0x41 is "0", 0x42 is "1".
Codes abCodes()
{
    return {{0x41, 1, 0}, {0x42, 1, 1}};
}

// Values 0..count-1 with 8-bit codes equal to their value.
Codes eightBitCodes(int count)
{
    Codes codes;
    for (int value = 0; value < count; ++value)
        codes.append({value, 8, uint32_t(value)});
    return codes;
}

// Every inner node 257..511 in use: a full 8-bit tree takes 254, the 9-bit
// code of 0xff the last one.
Codes lastInnerNodeCodes()
{
    Codes codes = eightBitCodes(255);
    // The code is eight ones and a zero. Its first eight bits are the one 8-bit pattern the other
    // codes leave free, and this prefix becomes inner node 511.
    codes.append({0xff, 9, 0x1fe});
    return codes;
}

// One inner node more than there are: 254 8-bit codes leave 510 and 511
// free, 0xfe's 10-bit code needs three.
Codes tooManyInnerNodesCodes()
{
    Codes codes = eightBitCodes(254);
    // The code is eight ones and two zeros. Its prefixes of 7, 8 and 9 bits are not part of any
    // other code, so each of them needs a new node.
    codes.append({0xfe, 10, 0x3fc});
    return codes;
}

// Hands out a payload from an exactly sized heap block, so that any read
// beyond what it holds shows under ASan.
class VectorSource : public CompressedSource
{
public:
    explicit VectorSource(const QByteArray &bytes) : m_bytes(bytes.begin(), bytes.end()) {}

    int64_t readFully(void *buffer, size_t size) override
    {
        // Gives what is left when less than size remains, and -1 once nothing is. With 20 bytes
        // held, three reads of 12 return 12, 8 and -1. A read of size 0 returns 0 even at the end.
        const size_t count = std::min(size, m_bytes.size() - m_position);
        if (count == 0)
            return size == 0 ? 0 : -1;
        std::memcpy(buffer, m_bytes.data() + m_position, count);
        m_position += count;
        return int64_t(count);
    }
    size_t position() const { return m_position; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

struct Outcome
{
    CompressedReadResult result;
    QByteArray data;
    // Set by viaSource alone; it stays 0 for a payload read from memory.
    size_t sourcePosition = 0;
};

QByteArray decodedBytes(const std::vector<uint8_t> &destination, size_t decoded)
{
    return QByteArray(reinterpret_cast<const char *>(destination.data()), qsizetype(decoded));
}

// The source holds the first `available` payload bytes; a complete payload
// is followed by the next message.
Outcome viaSource(const QByteArray &payload, qsizetype available, size_t room)
{
    // With NextMessage behind a complete payload, a reader that takes too much finds real bytes
    // and its position gives it away. A cut payload has nothing behind it, so the source runs dry.
    VectorSource source(available < payload.size() ? payload.left(available) : payload + NextMessage);
    std::vector<uint8_t> destination(room);
    Outcome outcome;
    // Announces the full payload size even when the source holds less, which is how a connection
    // that breaks off looks to the reader.
    outcome.result = readCompressed(source, destination.data(), room, uint32_t(payload.size()));
    outcome.data = decodedBytes(destination, outcome.result.decoded);
    outcome.sourcePosition = source.position();
    return outcome;
}

Outcome inMemory(const QByteArray &payload, size_t room)
{
    // A heap copy of exactly the payload's size. Unlike in viaSource nothing follows it, so here
    // it is ASan that would show a read past the end.
    const std::vector<uint8_t> bytes(payload.begin(), payload.end());
    std::vector<uint8_t> destination(room);
    Outcome outcome;
    outcome.result = readCompressed(QByteArrayView(bytes.data(), qsizetype(bytes.size())), destination.data(), room);
    outcome.data = decodedBytes(destination, outcome.result.decoded);
    return outcome;
}

// "raw/total/table" of every chunk header, walked as the reader walks them.
QStringList chunkHeaders(const QByteArray &payload)
{
    QStringList headers;
    qsizetype offset = 0;
    // A rest no longer than a header is not taken as a chunk. The lengths are used as they stand,
    // so this suits well-formed payloads.
    while (payload.size() - offset > qsizetype(HeaderSize)) {
        const char *h = payload.constData() + offset;
        const uint32_t raw = getU32Be(h, OffRawLengthBe);
        const uint32_t total = getU32Be(h, OffTotalBitsBe);
        const uint32_t table = getU32Be(h, OffTableBitsBe);
        headers << QStringLiteral("%1/%2/%3").arg(raw).arg(total).arg(table);
        offset += qsizetype(HeaderSize);
        // Table bits mean a coded body in whole words: 2312 total bits take 73 words, 292 bytes.
        // Without table bits a total of 0 means raw bytes, and another total means a skipped chunk
        // whose next header follows at once.
        if (table != 0)
            offset += qsizetype(wordsForBits(total) * 4);
        else if (total == 0)
            offset += qsizetype(raw);
    }
    return headers;
}

QByteArray randomBytes(quint32 seed, int size, bool skewed)
{
    // A fixed seed gives the same bytes in each run, so a failing row can be repeated.
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (char &c : bytes) {
        // When skewed, about nine bytes in ten lie in 0..7 and the rest reach up to 7 + 247 = 254.
        // Such input compresses well, while evenly spread bytes don't.
        const quint32 value = skewed ? generator.bounded(8u) + (generator.bounded(10u) == 0 ? generator.bounded(248u) : 0u)
                                     : generator.bounded(256u);
        c = char(value);
    }
    return bytes;
}

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

QByteArray text()
{
    return QByteArray("The device server sends the descriptors of every port it exports, "
                      "and the client reads them back into its list.\n")
        .repeated(60);
}

} // namespace

// Lets Codes be a column of test data. It specialises a Qt template and so has to stand outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Codes)

class Tst_huffman : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readBits_data();
    void readBits();
    void tableAndDecode_data();
    void tableAndDecode();
    void roundTrip_data();
    void roundTrip();
    void encoderChunks_data();
    void encoderChunks();
    void payload_data();
    void payload();
    void hugeClaimIsRefusedBeforeReading();
    void decodeMatchesBitWalk_data();
    void decodeMatchesBitWalk();
};

void Tst_huffman::readBits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<uint32_t>("value");
    QTest::addColumn<int>("end");

    QTest::newRow("most significant bit first") << QByteArray::fromHex("a5") << 0 << 4 << uint32_t(0xa) << 4;
    // Bits 4 to 11 of 0000 1111 1111 0000 are the eight ones, half from each byte.
    QTest::newRow("across a byte boundary") << QByteArray::fromHex("0ff0") << 4 << 8 << uint32_t(0xff) << 12;
    QTest::newRow("31 bits") << QByteArray::fromHex("ffffffff") << 1 << 31 << uint32_t(0x7fffffff) << 32;
    QTest::newRow("count 0 reads nothing") << QByteArray::fromHex("ff") << 3 << 0 << uint32_t(0) << 3;
    QTest::newRow("negative count reads nothing") << QByteArray::fromHex("ff") << 3 << -2 << uint32_t(0) << 3;
    // Four ones are left and four zeros are made up, giving 1111 0000. The position still moves by
    // the full count, to 12 in a buffer of 8 bits.
    QTest::newRow("past the end reads zeros") << QByteArray::fromHex("ff") << 4 << 8 << uint32_t(0xf0) << 12;
}

void Tst_huffman::readBits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(uint32_t, value);
    QFETCH(int, end);

    const std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    uint64_t position = uint64_t(start);
    QCOMPARE(huffReadBits(buffer.data(), buffer.size(), position, count), value);
    QCOMPARE(position, uint64_t(end));
}

void Tst_huffman::tableAndDecode_data()
{
    QTest::addColumn<Codes>("codes");
    QTest::addColumn<int>("tableSize"); // -1: the whole table part
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("limit");
    QTest::addColumn<qint64>("tableResult");
    QTest::addColumn<qint64>("decodeResult");
    QTest::addColumn<QByteArray>("decoded");

    // 256 × 5 + 2 bits are 161 bytes, 164 in words.
    QTest::newRow("0110 with 0x41 = 0, 0x42 = 1")
        << abCodes() << -1 << QByteArray::fromHex("60") << 4 << qint64(164) << qint64(4)
        << QByteArray::fromHex("41424241");
    QTest::newRow("limit reached before the padding")
        << abCodes() << -1 << QByteArray::fromHex("60") << 2 << qint64(164) << qint64(2) << QByteArray("AB");
    // 0x60 is 0110 0000, so after ABBA the four padding zeros decode as four more A. The decoder
    // can't tell padding from data; the limit is what stops it.
    QTest::newRow("bits run out before the limit")
        << abCodes() << -1 << QByteArray::fromHex("60") << 10 << qint64(164) << qint64(8) << QByteArray("ABBAAAAA");
    // 0x40 is 0100 0000: the first bit gives 0x41, the second is a 1 that leads nowhere. The whole
    // decode then counts as failed, although one byte was already found.
    QTest::newRow("missing child") << Codes{{0x41, 1, 0}} << -1 << QByteArray::fromHex("40") << 4 << qint64(164)
                                   << qint64(-1) << QByteArray();
    // The table takes 256 * 5 + 256 * 8 = 3328 bits, exactly 416 bytes.
    QTest::newRow("full 8-bit tree") << eightBitCodes(256) << -1 << QByteArray::fromHex("00ff41") << 3
                                     << qint64(416) << qint64(3) << QByteArray::fromHex("00ff41");
    // One code is a bit longer than in the full tree, so the table has 3329 bits, 417 bytes, and
    // is padded to 420. Nine of the data bits ff00 are the code for 0xff.
    QTest::newRow("inner node 511 is the last one")
        << lastInnerNodeCodes() << -1 << QByteArray::fromHex("ff00") << 1 << qint64(420) << qint64(1)
        << QByteArray::fromHex("ff");
    // From 512 data bytes on codes are looked up ten bits at a time: a
    // longer code, the limit, a missing child and the end of the bits each
    // have to come out as they do bit by bit.
    const Codes longCodes{{0x41, 1, 0}, {0x42, 2, 2}, {0xff, 12, 0xfff}};
    // Each fff0 is the 12-bit code of 0xff and four zeros for four times 0x41, so 600 bytes decode
    // to 300 * 5 = 1500.
    const QByteArray longPattern = QByteArray::fromHex("fff0").repeated(300);
    const QByteArray longDecoded = QByteArray::fromHex("ff41414141").repeated(300);
    QTest::newRow("codes longer than the lookup") << longCodes << -1 << longPattern << 1500 << qint64(164)
                                                  << qint64(1500) << longDecoded;
    QTest::newRow("limit inside a long data part") << longCodes << -1 << longPattern << 7 << qint64(164) << qint64(7)
                                                   << longDecoded.left(7);
    // 600 zero bytes give 4800 times 0x41 before the 1 that has no child. The limit of 10000 lies
    // beyond that point, so the error has to be reached.
    QTest::newRow("missing child deep in a long data part")
        << Codes{{0x41, 1, 0}} << -1 << QByteArray(600, '\0') + QByteArray::fromHex("80") << 10000 << qint64(164)
        << qint64(-1) << QByteArray();
    // The final eight ones begin the 12-bit code but don't complete it. An unfinished code at the
    // end is dropped and is no error, so the 4800 bytes before it stand.
    QTest::newRow("bits run out inside a long code")
        << longCodes << -1 << QByteArray(600, '\0') + QByteArray::fromHex("ff") << 10000 << qint64(164)
        << qint64(4800) << QByteArray(4800, 'A');
    QTest::newRow("inner node beyond 511")
        << tooManyInnerNodesCodes() << -1 << QByteArray() << 0 << qint64(-1) << qint64(0) << QByteArray();
    // 100 bytes hold 800 bits of a table that needs 1282.
    QTest::newRow("table runs past its part")
        << abCodes() << 100 << QByteArray() << 0 << qint64(-1) << qint64(0) << QByteArray();
    // The length field of 0xff ends at bit 1280, its 31-bit code behind it.
    QTest::newRow("last code runs past its part")
        << Codes{{0xff, 31, 0x7fffffff}} << 160 << QByteArray() << 0 << qint64(-1) << qint64(0) << QByteArray();
}

void Tst_huffman::tableAndDecode()
{
    QFETCH(Codes, codes);
    QFETCH(int, tableSize);
    QFETCH(QByteArray, data);
    QFETCH(int, limit);
    QFETCH(qint64, tableResult);
    QFETCH(qint64, decodeResult);
    QFETCH(QByteArray, decoded);

    uint64_t bits = 0;
    const QByteArray table = tablePart(codes, bits);
    // Cuts the table to tableSize bytes in a buffer of just that size, so reading on would leave
    // the heap block.
    const std::vector<uint8_t> tableBytes(table.begin(), tableSize < 0 ? table.end() : table.begin() + tableSize);
    HuffTree tree;
    QCOMPARE(huffReadTable(tableBytes.data(), tableBytes.size(), tree), tableResult);
    // There is no usable tree then; such rows carry a decodeResult of 0 that is not looked at.
    if (tableResult < 0)
        return;

    const std::vector<uint8_t> dataBytes(data.begin(), data.end());
    // The static_cast matters: with size_t(limit) in its place the line would declare a function
    // instead of a vector.
    std::vector<uint8_t> destination(static_cast<size_t>(limit));
    const int64_t written = huffDecode(tree, dataBytes.data(), dataBytes.size(), destination.data(), size_t(limit));
    QCOMPARE(written, decodeResult);
    if (written >= 0)
        QCOMPARE(decodedBytes(destination, size_t(written)).toHex(' '), decoded.toHex(' '));
}

void Tst_huffman::roundTrip_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("forceRaw");
    QTest::addColumn<bool>("skippedChunkFirst");
    QTest::addColumn<bool>("coded"); // at least one chunk is coded

    QTest::newRow("empty") << QByteArray() << false << false << false;
    QTest::newRow("one byte") << QByteArray("x") << false << false << false;
    QTest::newRow("single repeated byte value") << QByteArray(5000, 'z') << false << false << true;
    // With 8-bit codes the table alone would take 416 bytes, more than the 256 bytes of input, so
    // raw is expected.
    QTest::newRow("all 256 values once") << allByteValues() << false << false << false;
    // The run of zero bytes makes one value far more frequent than the others, which is what makes
    // coding pay off here.
    QTest::newRow("all 256 values, many times") << allByteValues().repeated(200) + QByteArray(30000, '\0') << false
                                                << false << true;
    QTest::newRow("random 100 KB") << randomBytes(7, 100 * 1024, false) << false << false << false;
    QTest::newRow("skewed random 100 KB") << randomBytes(11, 100 * 1024, true) << false << false << true;
    QTest::newRow("text") << text() << false << false << true;
    QTest::newRow("text, raw chunks forced") << text() << true << false << false;
    QTest::newRow("skipped chunk first") << text() << false << true << true;
}

void Tst_huffman::roundTrip()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, forceRaw);
    QFETCH(bool, skippedChunkFirst);
    QFETCH(bool, coded);

    HuffmanEncoder::Options options;
    options.forceRaw = forceRaw;
    options.skippedChunkFirst = skippedChunkFirst;
    const QByteArray payload = HuffmanEncoder::encode(input, options);

    const QStringList headers = chunkHeaders(payload);
    // A header ending in "/0" has no table bits, so its chunk is raw or skipped; any other ending
    // means a coded chunk.
    const bool anyCoded = std::any_of(headers.begin(), headers.end(),
                                      [](const QString &h) { return !h.endsWith(QLatin1String("/0")); });
    QCOMPARE(anyCoded, coded);
    if (coded)
        QVERIFY(payload.size() < input.size());

    // Room one byte above the input: the last chunk must be taken.
    const size_t room = size_t(input.size()) + 1;
    // Both ways of reading get the same payload and room, and have to agree on all that the loop
    // checks.
    const Outcome fromSource = viaSource(payload, payload.size(), room);
    const Outcome fromMemory = inMemory(payload, room);
    for (const Outcome &outcome : {fromSource, fromMemory}) {
        QVERIFY(outcome.result.complete);
        QCOMPARE(outcome.result.consumed, qint64(payload.size()));
        QCOMPARE(outcome.result.decoded, size_t(input.size()));
        QVERIFY(outcome.data == input);
    }
    // NextMessage still lies behind the payload in the source, so an equal position proves that
    // none of it was taken.
    QCOMPARE(fromSource.sourcePosition, size_t(payload.size()));
}

void Tst_huffman::encoderChunks_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("forceRaw");
    QTest::addColumn<bool>("skippedChunkFirst");
    QTest::addColumn<QStringList>("headers");

    // Table: 256 × 5 + 1 bits in 41 words; total counts the words and the
    // 1000 data bits.
    QTest::newRow("single value takes a 1-bit code")
        << QByteArray(1000, 'z') << false << false << QStringList{"1000/2312/1281"};
    // 100 KB are 102400 bytes: three chunks of 32768 make 98304 and leave 4096. Raw chunks are
    // forced to keep the totals at 0 and the split easy to read.
    QTest::newRow("split at 32768 bytes") << randomBytes(3, 100 * 1024, false) << true << false
                                          << QStringList{"32768/0/0", "32768/0/0", "32768/0/0", "4096/0/0"};
    // "1/1/0" has total bits without table bits, so no body follows it and the raw chunk's header
    // comes directly after.
    QTest::newRow("skipped chunk without body first")
        << QByteArray("abc") << false << true << QStringList{"1/1/0", "3/0/0"};
}

void Tst_huffman::encoderChunks()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, forceRaw);
    QFETCH(bool, skippedChunkFirst);
    QFETCH(QStringList, headers);

    HuffmanEncoder::Options options;
    options.forceRaw = forceRaw;
    options.skippedChunkFirst = skippedChunkFirst;
    // Compares the layout alone; the bodies are left to roundTrip.
    QCOMPARE(chunkHeaders(HuffmanEncoder::encode(input, options)), headers);
}

void Tst_huffman::payload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("available"); // bytes the source holds; -1: all
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("decoded");
    QTest::addColumn<QByteArray>("data"); // checked when complete

    // 180 bytes in all: 12 of header, 164 of table and one data word, of which 8 bits count.
    const QByteArray abChunk = codedChunk(4, abCodes(), QByteArray::fromHex("60"));
    const QByteArray hello = rawChunk("hello");

    QTest::newRow("empty payload") << QByteArray() << -1 << 1 << true << 0 << QByteArray();
    // The first 12 bytes of hello are its header alone. A payload this short counts as complete
    // with nothing decoded, not as an error.
    QTest::newRow("12 bytes or less decode nothing")
        << hello.left(12) << -1 << 100 << true << 0 << QByteArray();
    QTest::newRow("raw chunk, room one more than its length") << hello << -1 << 6 << true << 5 << QByteArray("hello");
    // A chunk is taken when its raw length is below the room left, so equal sizes are refused; the
    // row above needs just one byte more.
    QTest::newRow("raw chunk, room equal to its length") << hello << -1 << 5 << false << 0 << QByteArray();
    QTest::newRow("coded chunk, room one more than its length") << abChunk << -1 << 5 << true << 4 << QByteArray("ABBA");
    QTest::newRow("coded chunk, room equal to its length") << abChunk << -1 << 4 << false << 0 << QByteArray();
    // The skipped chunk claims 500 raw bytes yet uses up no room: 4 bytes leave 6 of the 10, which
    // is enough for the 5 of hello.
    QTest::newRow("skipped chunk between two chunks")
        << abChunk + chunkHeader(500, 7, 0) + hello << -1 << 10 << true << 9 << QByteArray("ABBAhello");
    // After the first chunk 5 bytes of room are left, one too few for hello. The 4 bytes already
    // decoded are still reported.
    QTest::newRow("room runs out at the second chunk") << abChunk + hello << -1 << 9 << false << 4 << QByteArray();

    QTest::newRow("raw length 0") << chunkHeader(0, 0, 0) + hello << -1 << 100 << false << 0 << QByteArray();
    QTest::newRow("raw length above 32768")
        << rawChunk(QByteArray(int(MaxRawLength) + 1, 'x')) << -1 << 40000 << false << 0 << QByteArray();
    QTest::newRow("raw chunk longer than the payload")
        << chunkHeader(100, 0, 0) + QByteArray(50, 'x') << -1 << 1000 << false << 0 << QByteArray();
    // The table bits are raised as well and stay below the total, so the size is what is wrong and
    // not the relation of the two fields.
    QTest::newRow("coded chunk larger than the payload")
        << withField(withField(abChunk, OffTotalBitsBe, 0xffffffff), OffTableBitsBe, 0xfffffff0) << -1 << 100
        << false << 0 << QByteArray();
    // 32 total bits can't hold the 1282 table bits the header still names.
    QTest::newRow("total bits smaller than table bits")
        << withField(abChunk, OffTotalBitsBe, 32) << -1 << 100 << false << 0 << QByteArray();
    // 8 table bits give a 4-byte table part: the table itself needs 1282.
    QTest::newRow("table bits past the table part")
        << withField(withField(abChunk, OffTableBitsBe, 8), OffTotalBitsBe, 64) << -1 << 100 << false << 0
        << QByteArray();
    QTest::newRow("inner nodes beyond 511")
        << codedChunk(4, tooManyInnerNodesCodes(), QByteArray::fromHex("00000000")) << -1 << 100 << false << 0
        << QByteArray();
    QTest::newRow("missing child") << codedChunk(4, {{0x41, 1, 0}}, QByteArray::fromHex("40")) << -1 << 100 << false
                                   << 0 << QByteArray();
    // Four data bytes hold 32 one-bit codes where the header promises 40 bytes. The 32 count as
    // decoded, but the payload is not complete and hello is discarded.
    QTest::newRow("data part decodes short, later chunk not taken")
        << codedChunk(40, abCodes(), QByteArray::fromHex("60606060")) + hello << -1 << 100 << false << 32
        << QByteArray();
    // The total ends exactly where the table part does, so no data bit is left for the 4 promised
    // bytes.
    QTest::newRow("empty data part") << withField(abChunk, OffTotalBitsBe, 164 * 8) << -1 << 100 << false << 0
                                     << QByteArray();

    // The source stops after 8 of the header's 12 bytes. In the next row 15 bytes are a whole
    // header and 3 bytes of its body.
    QTest::newRow("source ends inside a header") << hello + hello << 8 << 100 << false << 0 << QByteArray();
    QTest::newRow("source ends inside a raw body") << hello + hello << 15 << 100 << false << 0 << QByteArray();
    QTest::newRow("source ends inside a coded body") << abChunk << 40 << 100 << false << 0 << QByteArray();
    // Raw length 0 already spoils the first chunk. The reader then discards the other 30 bytes, of
    // which the source still has 8.
    QTest::newRow("source ends inside the discarded rest")
        << chunkHeader(0, 0, 0) + QByteArray(30, 'x') << 20 << 100 << false << 0 << QByteArray();
}

void Tst_huffman::payload()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, available);
    QFETCH(int, room);
    QFETCH(bool, complete);
    QFETCH(int, decoded);
    QFETCH(QByteArray, data);

    const qsizetype held = available < 0 ? payload.size() : available;
    QList<Outcome> outcomes{viaSource(payload, held, size_t(room))};
    // A cut source has no counterpart in memory, where the payload's size is simply what is there.
    if (available < 0)
        outcomes.append(inMemory(payload, size_t(room)));
    for (const Outcome &outcome : outcomes) {
        QCOMPARE(outcome.result.complete, complete);
        QCOMPARE(outcome.result.decoded, size_t(decoded));
        // Whatever went wrong, every byte the source had is consumed and no more.
        QCOMPARE(outcome.result.consumed, qint64(held));
        if (complete)
            QCOMPARE(outcome.data, data);
    }
    // Holds for failed payloads too: the rest is read away, so a connection would stand at the
    // start of the next message.
    QCOMPARE(outcomes.first().sourcePosition, size_t(held));
}

// A peer announcing a huge payload and a huge coded chunk must not make the
// reader ask for (and allocate) that much before a single body byte arrived.
class LargestReadSource : public VectorSource
{
public:
    using VectorSource::VectorSource;
    int64_t readFully(void *buffer, size_t size) override
    {
        // Notes what was asked for, not what was delivered, since a reader has to have the memory
        // ready for the size it asks for.
        m_largest = std::max(m_largest, size);
        return VectorSource::readFully(buffer, size);
    }
    size_t largest() const { return m_largest; }

private:
    size_t m_largest = 0;
};

void Tst_huffman::hugeClaimIsRefusedBeforeReading()
{
    // The chunk claims nearly 512 MB, which is less than the 4 GB announced for the payload below,
    // so comparing it with the payload length would not refuse it. The raw length of 100 fits the
    // room of 200 and gives no ground either.
    const QByteArray header = chunkHeader(100, 0xfffffff0, 8);
    LargestReadSource source(header + QByteArray(64, 'x'));
    std::vector<uint8_t> destination(200);
    const CompressedReadResult result =
        readCompressed(source, destination.data(), destination.size(), 0xffffffffu);
    QVERIFY(!result.complete);
    // Covers the whole call, the discarding after the refusal included: no single read asks for
    // more than a header.
    QVERIFY(source.largest() <= size_t(CompressedChunk::HeaderSize));
}

QTEST_GUILESS_MAIN(Tst_huffman)
#include "tst_huffman.moc"

namespace {

// The decoder's contract walked one bit at a time, with nothing clever in it.
int64_t bitWalk(const HuffTree &tree, const std::vector<uint8_t> &data, std::vector<uint8_t> &out, size_t limit)
{
    size_t written = 0;
    // Numbers below Root are byte values, those from Root on are inner nodes, so one integer tells
    // both a finished code and the place to go on from.
    int node = HuffTree::Root;
    // Ends when the bits run out or the limit is reached. A code begun but not finished adds
    // nothing and is no error.
    for (uint64_t position = 0; position < uint64_t(data.size()) * 8 && written < limit; ++position) {
        const int bit = (data[position / 8] >> (7 - position % 8)) & 1;
        const int next = tree.child[size_t(node)][size_t(bit)];
        // A missing child is negative. The bytes written before it don't matter, since the whole
        // result becomes -1.
        if (next < 0 || next >= HuffTree::NodeCount)
            return -1;
        if (next < HuffTree::Root) {
            out[written++] = uint8_t(next);
            node = HuffTree::Root;
        } else {
            node = next;
        }
    }
    return int64_t(written);
}

// Codes of the given lengths in canonical order; lengths of 0 leave the
// value out. An over-full set just gives some values codes that repeat.
Codes canonicalCodes(const std::vector<int> &lengths)
{
    Codes codes;
    uint32_t code = 0;
    int previous = 0;
    // Lengths stop at 31, the largest the table's 5-bit field can hold.
    for (int length = 1; length <= 31; ++length) {
        for (int value = 0; value < 256; ++value) {
            if (lengths[size_t(value)] != length)
                continue;
            // Widens the next free code to the new length. Lengths 1, 2, 2 give 0, then 1 shifted
            // to 10, then 11. previous skips lengths without values, so the shift may be by
            // several bits.
            code <<= (length - previous);
            previous = length;
            // The mask keeps the code within its length when an over-full set has pushed the
            // counter beyond it.
            codes.append({value, length, code & ((1u << length) - 1u)});
            ++code;
        }
    }
    return codes;
}

} // namespace

void Tst_huffman::decodeMatchesBitWalk_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<int>("limit");

    // Shapes: 0 short codes only (pairs in one lookup), 1 skewed with codes
    // beyond the lookup, 2 an incomplete tree (missing children), 3 one code.
    const int sizes[] = {600, 4096, 40000};
    for (int shape = 0; shape < 4; ++shape) {
        for (const int size : sizes) {
            // The limits 1, 2 and 3 stop within the first lookups. At 200000, shape 0 runs out of
            // bits first, as 40000 bytes hold 80000 codes of 4 bits.
            for (const int limit : {1, 2, 3, 1001, 32768, 200000}) {
                QTest::addRow("shape %d, %d bytes, limit %d", shape, size, limit) << shape << size << limit;
            }
        }
    }
}

void Tst_huffman::decodeMatchesBitWalk()
{
    QFETCH(int, shape);
    QFETCH(int, dataBytes);
    QFETCH(int, limit);

    // The seed comes from the row's own numbers, so each row has its own data and meets the same
    // in every run.
    QRandomGenerator random(quint32(shape * 7919 + dataBytes + limit));
    std::vector<int> lengths(256, 0);
    switch (shape) {
    case 0: // 16 values of 4 bits: a full tree of short codes
        for (int value = 0; value < 16; ++value)
            lengths[size_t(value * 16)] = 4;
        break;
    // The lengths 1 to 19 leave 1/2^19 of the code space, which two codes of 20 bits fill exactly.
    // No bit sequence can then meet a missing child.
    case 1: // a full, skewed tree: value v has length v + 1 up to 19, two of 20
        for (int value = 0; value < 19; ++value)
            lengths[size_t(value)] = value + 1;
        lengths[20] = 20;
        lengths[21] = 20;
        break;
    case 2: // seven values of 3 bits: code 111 is missing
        for (int value = 0; value < 7; ++value)
            lengths[size_t(value + 40)] = 3;
        break;
    // A single code, the bit 0, so the first 1 in the random data ends the decode with -1 unless
    // the limit comes first.
    default:
        lengths[65] = 1;
        break;
    }
    uint64_t tableBits = 0;
    const QByteArray table = tablePart(canonicalCodes(lengths), tableBits);
    HuffTree tree;
    QVERIFY(huffReadTable(reinterpret_cast<const uint8_t *>(table.constData()), size_t(table.size()), tree) >= 0);

    std::vector<uint8_t> data(static_cast<size_t>(dataBytes));
    for (uint8_t &byte : data)
        byte = uint8_t(random.bounded(256));
    if (shape == 2) {
        // 110 repeated keeps every code but 111, so the walk gets to the
        // last byte, which is left as it came, before it can meet 111.
        const uint8_t mask[] = {0xDB, 0x6D, 0xB6};
        // Eight codes of 3 bits fill three bytes, so the mask repeats every three: DB 6D B6 is 110
        // eight times and clears the third bit of each code.
        for (size_t i = 0; i + 1 < data.size(); ++i)
            data[i] &= mask[i % 3];
    }

    std::vector<uint8_t> expected(static_cast<size_t>(limit)), actual(static_cast<size_t>(limit));
    const int64_t want = bitWalk(tree, data, expected, size_t(limit));
    const int64_t got = huffDecode(tree, data.data(), data.size(), actual.data(), size_t(limit));
    QCOMPARE(got, want);
    // With 0 or -1 there are no bytes to compare; the check of the results above is then the whole
    // test.
    if (got > 0)
        QVERIFY(std::equal(actual.begin(), actual.begin() + got, expected.begin()));
}
