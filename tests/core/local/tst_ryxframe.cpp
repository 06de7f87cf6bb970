/*
 * Checks a frame format from both sides: encoded frames are compared with hex written out by hand,
 * and the cutter readFrame runs over incoming bytes until it completes a frame, waits for more or
 * refuses. Qt Test calls each _data function first, then its partner once per row. The stream rows
 * travel over a real local TCP connection, piece by piece, while the cap rows use a buffer that
 * holds all their bytes from the start. Both check that bytes leave the device only with a
 * complete frame.
 */
#include <core/local/ryxframe.h>

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

class Tst_ryxframe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encode_data();
    void encode();
    void encodeHeader_data();
    void encodeHeader();
    void readFrame_data();
    void readFrame();
    void payloadCap_data();
    void payloadCap();
};

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A record whose every byte differs from its neighbours, so a shift shows.
QByteArray patternRecord(int size)
{
    // The bytes start uninitialized, so the loop has to fill every one. Neighbours differ by 7
    // modulo 256: the record begins 1, 8, 15 and repeats only after 256 bytes.
    QByteArray record(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        record[i] = char(i * 7 + 1);
    return record;
}

// Two ends of one local TCP connection; bytes written on one end are read
// by the cutter from the other once they have arrived there.
struct SocketPair
{
    // Port 0 lets the system pick a free port, which serverPort() can report only after listen(),
    // so the server has to listen before the reader connects. The waits block up to 5 seconds each
    // because no event loop runs here. On false the writer is still null and send() must not be
    // called.
    bool open()
    {
        if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        reader.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        if (!reader.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        writer.reset(server.nextPendingConnection());
        return writer != nullptr;
    }

    bool send(const QByteArray &bytes)
    {
        // Counts what the cutter left unread from earlier pieces. With 12 bytes left over and 7
        // more sent, the loop waits for 19; waiting for 7 would end at once, before the new bytes
        // arrived.
        const qint64 expected = reader.bytesAvailable() + bytes.size();
        writer->write(bytes);
        writer->flush();
        while (reader.bytesAvailable() < expected) {
            if (!reader.waitForReadyRead(5000))
                return false;
        }
        return true;
    }

    QTcpServer server;
    QTcpSocket reader;
    // The server is the parent of this socket. Being declared last, the pointer is destroyed first
    // and takes the socket off its parent; with the server going first, the socket would be
    // deleted twice.
    std::unique_ptr<QTcpSocket> writer;
};

QByteArray frameOf(int type, const QByteArray &payload)
{
    return RyxFrame::encode(quint16(type), payload);
}

} // namespace

void Tst_ryxframe::encode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    // Empty and null payloads both have length 0 and differ only in the second length field, the
    // prefix: 0 for empty, FFFFFFFF for null.
    QTest::newRow("empty payload keeps its prefix")
        << 17 << QByteArray("") << hex("7847AB1F" "0011" "00000000" "00000000");
    QTest::newRow("null payload")
        << 6 << QByteArray() << hex("7847AB1F" "0006" "00000000" "FFFFFFFF");
    QTest::newRow("raw payload, hello")
        << 0 << QByteArray("Hello") << hex("7847AB1F" "0000" "00000005" "00000005") + "Hello";
    // The explicit size keeps the payload at exactly one byte. Type 0x1234 has two different
    // bytes, so a swapped byte order would show as 3412.
    QTest::newRow("type in both bytes")
        << 0x1234 << QByteArray("\x01", 1) << hex("7847AB1F" "1234" "00000001" "00000001" "01");

    // The record carries its own length inside the payload: 0x5A4 is 1444, and 4 more bytes make
    // the payload 0x5A8, or 1448. With 14 bytes of magic, type, length and prefix in front, the
    // frame is 1462 bytes.
    const QByteArray record = patternRecord(1444);
    QTest::newRow("wrapped 1444-byte record is 1462 bytes")
        << 1 << RyxFrame::wrapRecord(record)
        << hex("7847AB1F" "0001" "000005A8" "000005A8" "000005A4") + record;
}

void Tst_ryxframe::encode()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);
    const QByteArray encoded = RyxFrame::encode(quint16(type), payload);
    QCOMPARE(encoded.toHex(), frame.toHex());
}

void Tst_ryxframe::encodeHeader_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("frame");

    // The header form ends after the length: 4 bytes of magic, 2 of type and 4 of length make 10,
    // with no prefix following.
    QTest::newRow("device state changed") << 1 << hex("7847AB1F" "0001" "00000000");
    QTest::newRow("configuration changed") << 10 << hex("7847AB1F" "000A" "00000000");
}

void Tst_ryxframe::encodeHeader()
{
    QFETCH(int, type);
    QFETCH(QByteArray, frame);
    QCOMPARE(RyxFrame::encodeHeader(quint16(type)).toHex(), frame.toHex());
}

void Tst_ryxframe::readFrame_data()
{
    // Each piece is sent and fully received before the cutter runs; the log
    // holds "<type>:<payload hex>" per frame cut and "broken" where it stopped.
    QTest::addColumn<bool>("prefixed");
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QStringList>("log");

    const QByteArray hello = frameOf(0, "Hello");
    const QByteArray stateChanged = RyxFrame::encodeHeader(1);
    const QByteArray record = frameOf(2, RyxFrame::wrapRecord(patternRecord(1444)));
    const QString recordEntry = QStringLiteral("2:") + QString::fromLatin1(RyxFrame::wrapRecord(patternRecord(1444)).toHex());

    // The frame is 14 + 5 = 19 bytes, so the cutter runs 19 times and has to wait 18 times, at
    // each possible split, before it yields the single entry.
    QByteArrayList byteByByte;
    for (char byte : hello)
        byteByByte << QByteArray(1, byte);
    QTest::newRow("one frame byte by byte") << false << byteByByte << QStringList{"0:48656c6c6f"};

    QTest::newRow("two frames in one read")
        << false << QByteArrayList{hello + stateChanged} << QStringList{"0:48656c6c6f", "1:"};
    QTest::newRow("record frame split inside its record")
        << false << QByteArrayList{record.left(700), record.mid(700)} << QStringList{recordEntry};
    // Twelve bytes are the 10-byte header and half of the 4-byte prefix, so the cutter must not
    // judge the prefix yet.
    QTest::newRow("header complete, prefix still missing")
        << false << QByteArrayList{hello.left(12), hello.mid(12)} << QStringList{"0:48656c6c6f"};

    // The same 10 bytes mean different things under the two rules. With Absent a zero length ends
    // the frame, so 20 bytes are two frames; with Prefixed, as in the next row, the cutter has to
    // wait for 4 more bytes.
    QTest::newRow("notification without payload is 10 bytes")
        << false << QByteArrayList{stateChanged + stateChanged} << QStringList{"1:", "1:"};
    QTest::newRow("command without payload waits for its prefix")
        << true << QByteArrayList{frameOf(6, QByteArray()).left(10), frameOf(6, QByteArray()).mid(10)}
        << QStringList{"6:"};
    QTest::newRow("command with an empty, not null, payload")
        << true << QByteArrayList{frameOf(17, QByteArray(""))} << QStringList{"17:"};

    // Only the last magic byte is off, 1E for 1F. The good frame behind it must not be reached:
    // the cutter does not search for the next magic.
    QTest::newRow("wrong magic") << false << QByteArrayList{hex("7847AB1E" "0001" "00000000") + stateChanged}
                                 << QStringList{"broken"};
    QTest::newRow("wrong magic behind a good frame")
        << false << QByteArrayList{stateChanged + hex("00000000" "0001" "00000000")} << QStringList{"1:", "broken"};
    // The cap is 0x100000, or 1048576 bytes, and is itself allowed. One byte more is refused,
    // while a length at the cap with only 1000 bytes there is a plain wait and leaves the log
    // empty.
    QTest::newRow("length above the cap")
        << true << QByteArrayList{hex("7847AB1F" "0001" "00100001" "00100001")} << QStringList{"broken"};
    QTest::newRow("length at the cap waits for the rest")
        << true << QByteArrayList{hex("7847AB1F" "0001" "00100000" "00100000") + QByteArray(1000, 'x')}
        << QStringList{};
    // All 8 payload bytes are present, so the refusal can only come from prefix 4 against length
    // 8, not from a short read.
    QTest::newRow("prefix other than the length")
        << false << QByteArrayList{hex("7847AB1F" "0002" "00000008" "00000004" "0000000000000000")}
        << QStringList{"broken"};
}

void Tst_ryxframe::readFrame()
{
    QFETCH(bool, prefixed);
    QFETCH(QByteArrayList, pieces);
    QFETCH(QStringList, log);

    SocketPair pair;
    QVERIFY(pair.open());
    const RyxFrame::EmptyPayload rule = prefixed ? RyxFrame::EmptyPayload::Prefixed : RyxFrame::EmptyPayload::Absent;
    QStringList cut;
    bool broken = false;
    for (const QByteArray &piece : std::as_const(pieces)) {
        QVERIFY(pair.send(piece));
        // One piece may finish several frames, so the cutter runs until it stops yielding them.
        // The leftover stays in the socket and is joined by the next piece.
        for (;;) {
            const qint64 before = pair.reader.bytesAvailable();
            RyxFrame::Frame frame;
            const RyxFrame::CutResult result = RyxFrame::readFrame(pair.reader, rule, frame);
            if (result == RyxFrame::CutResult::Complete) {
                // A null and an empty payload both give empty hex, so the log shows "6:" or "17:"
                // without telling the two apart.
                cut << QString::number(frame.type) + QLatin1Char(':') + QString::fromLatin1(frame.payload.toHex());
                continue;
            }
            // Neither a wait nor a refusal consumes anything.
            QCOMPARE(pair.reader.bytesAvailable(), before);
            if (result == RyxFrame::CutResult::Broken) {
                cut << QStringLiteral("broken");
                broken = true;
            }
            break;
        }
        // The inner break leaves only the cutting loop. A refused stream gets no further pieces,
        // so "broken" can appear once at most and is the last entry.
        if (broken)
            break;
    }
    QCOMPARE(cut, log);
}

// QFETCH and addColumn need these types known to the meta-type system. The macro has to stand
// outside any namespace and ahead of the first use as a column.
Q_DECLARE_METATYPE(RyxFrame::CutResult)
Q_DECLARE_METATYPE(RyxFrame::Fault)

void Tst_ryxframe::payloadCap_data()
{
    // The bytes are all there is; type and length are what the frame says
    // back, also when it is refused.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("cap");
    QTest::addColumn<RyxFrame::CutResult>("result");
    QTest::addColumn<RyxFrame::Fault>("fault");
    QTest::addColumn<int>("type");
    QTest::addColumn<quint32>("length");

    using Cut = RyxFrame::CutResult;
    using Fault = RyxFrame::Fault;
    const QByteArray twenty = frameOf(3, QByteArray(20, 'r'));
    QTest::newRow("N at a lower cap: taken") << twenty << quint32(20) << Cut::Complete << Fault::None << 3
                                             << quint32(20);
    // 0x15 is 21, one above the cap of 20. Only the 14 bytes before the payload exist, so a cutter
    // that waited for the payload first would report a wait instead of TooLong.
    QTest::newRow("N above a lower cap: refused before its payload")
        << hex("7847AB1F" "0003" "00000015" "00000015") << quint32(20) << Cut::Broken << Fault::TooLong << 3
        << quint32(21);
    // The caller's cap can lower the limit but not raise it: even with 0xFFFFFFFF, a length of
    // 0x100001 is one above the frame cap and is refused.
    QTest::newRow("a cap above the frame cap is held to it")
        << hex("7847AB1F" "0001" "00100001" "00100001") << quint32(0xFFFFFFFF) << Cut::Broken << Fault::TooLong << 1
        << quint32(0x100001);
    // The bytes say type 1, yet 0 is expected: after a wrong magic nothing behind it is taken
    // over. A wrong prefix is found later, so the next row still reports type 2 and length 8.
    QTest::newRow("wrong magic") << hex("7847AB1E" "0001" "00000000") << quint32(20) << Cut::Broken
                                 << Fault::WrongMagic << 0 << quint32(0);
    QTest::newRow("prefix other than the length")
        << hex("7847AB1F" "0002" "00000008" "00000004" "0000000000000000") << quint32(20) << Cut::Broken
        << Fault::WrongPrefix << 2 << quint32(8);
}

void Tst_ryxframe::payloadCap()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, cap);
    QFETCH(RyxFrame::CutResult, result);
    QFETCH(RyxFrame::Fault, fault);
    QFETCH(int, type);
    QFETCH(quint32, length);

    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    // The same object is inspected after a refusal too, as fault, type and length are filled in
    // whether or not a frame was cut.
    RyxFrame::Frame frame;
    QCOMPARE(RyxFrame::readFrame(device, RyxFrame::EmptyPayload::Absent, frame, cap), result);
    QCOMPARE(frame.fault, fault);
    QCOMPARE(int(frame.type), type);
    QCOMPARE(frame.length, length);
    // A refusal consumes nothing.
    QCOMPARE(device.bytesAvailable(), result == RyxFrame::CutResult::Complete ? 0 : qint64(bytes.size()));
}

QTEST_GUILESS_MAIN(Tst_ryxframe)
#include "tst_ryxframe.moc"
