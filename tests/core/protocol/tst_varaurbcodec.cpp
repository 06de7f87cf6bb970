/*
 * Checks the record that describes one USB transfer: a 20-byte head that includes the 8 setup
 * bytes, followed by data. For control transfers the length field counts the setup bytes plus the
 * data and must fit the bytes present. The bulk and interrupt samples carry lengths far beyond
 * their bytes and are still accepted. One test covers each field in both directions, the rows
 * cover the length rules.
 */
#include <core/protocol/varaurbcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaurbcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void golden();
    void decode_data();
    void decode();
};

void Tst_varaurbcodec::golden()
{
    // Every field distinct, so a swapped or misplaced one shows.
    const QByteArray bytes = QByteArray::fromHex("112283" "03" "01020304" "05060708" "09" "0a" "0b0c" "0d0e" "0f10")
                             + "zz";
    VaraUrbRecord record;
    QCOMPARE(VaraUrbCodec::decode(bytes, record), ResultSuccess);
    QCOMPARE(record.addr, uint8_t(0x11));
    QCOMPARE(record.busno, uint8_t(0x22));
    QCOMPARE(record.endpoint, uint8_t(0x83));
    QCOMPARE(record.transferType, VaraUrbCodec::TransferBulk);
    QCOMPARE(record.maxLength, uint32_t(0x01020304));
    // About 84 million, with two data bytes behind the head: for a bulk transfer decode hands the
    // field on without checking it against the bytes.
    QCOMPARE(record.length, uint32_t(0x05060708));
    QCOMPARE(record.bmRequestType, uint8_t(0x09));
    QCOMPARE(record.bRequest, uint8_t(0x0a));
    QCOMPARE(record.wValue, uint16_t(0x0b0c));
    QCOMPARE(record.wIndex, uint16_t(0x0d0e));
    QCOMPARE(record.wLength, uint16_t(0x0f10));
    QCOMPARE(record.data, QByteArray("zz"));
    QCOMPARE(VaraUrbCodec::encode(record).toHex(' '), bytes.toHex(' '));
}

void Tst_varaurbcodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<QByteArray>("data");

    // These 8 bytes count towards the control length, so the data length is the length field minus
    // 8.
    const QByteArray setup = QByteArray::fromHex("2109" "0200" "0000" "0003");
    // 0x0b is 11, which leaves 11 - 8 = 3 bytes of data.
    QTest::newRow("control with OUT data")
        << QByteArray::fromHex("05010002" "00000000" "0000000b") + setup + "abc" << ResultSuccess
        << QByteArray("abc");
    // Length 9 leaves 1 byte of data, so b and c are dropped without an error.
    QTest::newRow("control, bytes past the length left out")
        << QByteArray::fromHex("05010002" "00000000" "00000009") + setup + "abc" << ResultSuccess
        << QByteArray("a");
    // With 7 the subtraction of 8 would wrap around in unsigned arithmetic, so the length has to
    // be checked first.
    QTest::newRow("control length below the setup packet")
        << QByteArray::fromHex("05010002" "00000000" "00000007") + setup << ResultInvalidParameter
        << QByteArray("old");
    // Length 12 asks for 4 bytes of data where 3 are present.
    QTest::newRow("control length past the bytes")
        << QByteArray::fromHex("05010002" "00000000" "0000000c") + setup + "abc" << ResultInvalidParameter
        << QByteArray("old");
    // The largest length checks that the bounds test itself does not overflow, for example by
    // adding the head size to it.
    QTest::newRow("control length 0xffffffff")
        << QByteArray::fromHex("05010002" "00000000" "ffffffff") + setup << ResultInvalidParameter
        << QByteArray("old");
    QTest::newRow("head one byte short") << QByteArray(19, '\0') << ResultInvalidParameter
                                         << QByteArray("old");
    // The head ends after the 8 zero setup bytes, so the data is empty whatever the length field
    // says.
    QTest::newRow("interrupt IN, length not interpreted")
        << QByteArray::fromHex("05018101" "00000040" "ffffffff") + QByteArray(8, '\0') << ResultSuccess
        << QByteArray();
}

void Tst_varaurbcodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(QByteArray, data);

    VaraUrbRecord record;
    // Shows both outcomes: a failed decode must leave this text in place, and a successful one
    // without data must clear it.
    record.data = "old";
    QCOMPARE(VaraUrbCodec::decode(bytes, record), result);
    QCOMPARE(record.data, data);
}

QTEST_GUILESS_MAIN(Tst_varaurbcodec)
#include "tst_varaurbcodec.moc"
