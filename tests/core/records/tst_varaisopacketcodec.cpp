/*
 * Checks the 16-byte slot of one isochronous packet: four little-endian words, the second of them
 * signed. codec() decodes a row, compares the fields and encodes the result again, so both
 * directions have to agree on the same bytes. decodeShort() covers input that is one byte too
 * small.
 */
#include <core/records/varaisopacketcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaisopacketcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
    void decodeShort();
};

void Tst_varaisopacketcodec::codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("word0");
    QTest::addColumn<int32_t>("dataOffset");
    QTest::addColumn<uint32_t>("word2");
    QTest::addColumn<uint32_t>("word3");

    QTest::newRow("little-endian words") << QByteArray::fromHex("01020304" "05060708" "090a0b0c" "0d0e0f10")
                                         << uint32_t(0x04030201) << int32_t(0x08070605) << uint32_t(0x0c0b0a09)
                                         << uint32_t(0x100f0e0d);
    // The bytes f3ffffff are 0xfffffff3, which is -13 as a signed number, and the marker constant
    // must equal it.
    QTest::newRow("unfilled slot") << QByteArray::fromHex("00000000" "f3ffffff" "00000000" "00000000")
                                   << uint32_t(0) << VaraIsoPacketCodec::UnfilledDataOffset << uint32_t(0)
                                   << uint32_t(0);
}

void Tst_varaisopacketcodec::codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, word0);
    QFETCH(int32_t, dataOffset);
    QFETCH(uint32_t, word2);
    QFETCH(uint32_t, word3);

    VaraIsoPacket packet;
    QCOMPARE(VaraIsoPacketCodec::decode(bytes, packet), ResultSuccess);
    QCOMPARE(packet.word0, word0);
    QCOMPARE(packet.dataOffset, dataOffset);
    QCOMPARE(packet.word2, word2);
    QCOMPARE(packet.word3, word3);
    QCOMPARE(VaraIsoPacketCodec::encode(packet).toHex(' '), bytes.toHex(' '));
}

void Tst_varaisopacketcodec::decodeShort()
{
    VaraIsoPacket packet;
    // The 0x01 bytes of the input would decode to 0x01010101, so a 5 afterwards shows that the
    // rejected input did not reach dataOffset.
    packet.dataOffset = 5;
    QCOMPARE(VaraIsoPacketCodec::decode(QByteArray(15, '\x01'), packet), ResultInvalidParameter);
    QCOMPARE(packet.dataOffset, 5);
}

QTEST_GUILESS_MAIN(Tst_varaisopacketcodec)
#include "tst_varaisopacketcodec.moc"
