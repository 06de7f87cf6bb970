/*
 * Round-trips an 8-byte record through decode and encode: address, bus number, flags, a byte that
 * is zero in each row, then big-endian seconds. The rows concentrate on the top bit of the flags,
 * which decides whether the key expires.
 */
#include <core/protocol/varaoustedcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaoustedcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
};

void Tst_varaoustedcodec::codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint8_t>("addr");
    QTest::addColumn<uint8_t>("busno");
    QTest::addColumn<bool>("keyExpires");
    QTest::addColumn<uint32_t>("expirySeconds");

    // 0x80 is -128 as a signed byte, and 00000e10 is 3600 seconds.
    QTest::newRow("bit 7 set: key expires, BE seconds")
        << QByteArray::fromHex("05028000" "00000e10") << uint8_t(5) << uint8_t(2) << true << uint32_t(3600);
    QTest::newRow("flags 0xff count as negative")
        << QByteArray::fromHex("0603ff00" "00010203") << uint8_t(6) << uint8_t(3) << true << uint32_t(0x00010203);
    // 0x7f is the largest non-negative signed byte, so seven set bits without bit 7 still mean no
    // expiry.
    QTest::newRow("bit 7 clear: taken over")
        << QByteArray::fromHex("07047f00" "00000000") << uint8_t(7) << uint8_t(4) << false << uint32_t(0);
}

void Tst_varaoustedcodec::codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint8_t, addr);
    QFETCH(uint8_t, busno);
    QFETCH(bool, keyExpires);
    QFETCH(uint32_t, expirySeconds);

    varaOusted ousted;
    QCOMPARE(VaraOustedCodec::decode(bytes, ousted), ResultSuccess);
    QCOMPARE(ousted.addr, addr);
    QCOMPARE(ousted.busno, busno);
    // The sign carries the meaning, so this holds only while flags is a signed type.
    QCOMPARE(ousted.flags < 0, keyExpires);
    QCOMPARE(ousted.expirySeconds, expirySeconds);
    QCOMPARE(VaraOustedCodec::encode(ousted).toHex(' '), bytes.toHex(' '));
}

QTEST_GUILESS_MAIN(Tst_varaoustedcodec)
#include "tst_varaoustedcodec.moc"
