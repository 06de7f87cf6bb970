/*
 * Checks a message whose form is told by its length alone: 2 bytes hold a device key, 8 bytes a
 * full varaOusted record, and the other lengths tried are refused. Accepted rows are also encoded
 * again and must give back their input, so the form has to survive the round trip.
 */
#include <core/protocol/varaowneroustedcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaowneroustedcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
};

void Tst_varaowneroustedcodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<bool>("longForm");
    QTest::addColumn<uint8_t>("addr");
    QTest::addColumn<uint8_t>("busno");

    QTest::newRow("short form: device key") << QByteArray::fromHex("0902") << ResultSuccess << false
                                            << uint8_t(9) << uint8_t(2);
    // The flags byte ff reads as negative and 0000003c is 60 seconds; decode() checks both.
    QTest::newRow("long form: varaOusted") << QByteArray::fromHex("0a03ff00" "0000003c") << ResultSuccess
                                           << true << uint8_t(10) << uint8_t(3);
    QTest::newRow("empty") << QByteArray() << ResultInvalidParameter << false << uint8_t(0)
                           << uint8_t(0);
    // Lengths 3, 7 and 9 sit right beside the valid 2 and 8, so a decoder that merely checked for
    // a minimum size would fail here.
    QTest::newRow("3 bytes") << QByteArray::fromHex("090200") << ResultInvalidParameter << false
                             << uint8_t(0) << uint8_t(0);
    QTest::newRow("7 bytes") << QByteArray(7, '\x01') << ResultInvalidParameter << false << uint8_t(0)
                             << uint8_t(0);
    QTest::newRow("9 bytes") << QByteArray(9, '\x01') << ResultInvalidParameter << false << uint8_t(0)
                             << uint8_t(0);
}

void Tst_varaowneroustedcodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(bool, longForm);
    QFETCH(uint8_t, addr);
    QFETCH(uint8_t, busno);

    VaraOwnerOusted message;
    QCOMPARE(VaraOwnerOustedCodec::decode(bytes, message), result);
    // Compared before the early return, so a refused message must also leave longForm false.
    QCOMPARE(message.longForm, longForm);
    if (result != ResultSuccess)
        return;
    // longForm selects which member holds the result: ousted for 8 bytes, key for 2.
    QCOMPARE(longForm ? message.ousted.addr : message.key.addr, addr);
    QCOMPARE(longForm ? message.ousted.busno : message.key.busno, busno);
    if (longForm) {
        // These expected values are fixed rather than taken from columns, so another long row
        // needs negative flags and 60 seconds too.
        QVERIFY(message.ousted.flags < 0);
        QCOMPARE(message.ousted.expirySeconds, uint32_t(60));
    }
    QCOMPARE(VaraOwnerOustedCodec::encode(message).toHex(' '), bytes.toHex(' '));
}

QTEST_GUILESS_MAIN(Tst_varaowneroustedcodec)
#include "tst_varaowneroustedcodec.moc"
