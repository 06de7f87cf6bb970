/*
 * Checks that a device state travels as a 32-bit little-endian word, so that the bytes 01000000
 * stand for 1. The decoding rows pair input bytes with an expected result and state, and encoding
 * is checked with a single value. A number that has no name passes through unchanged, and bytes
 * behind the first four are ignored.
 */
#include <core/records/varadevicestatecodec.h>

#include <QtTest>

class Tst_varadevicestatecodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void encode();
};

void Tst_varadevicestatecodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<VaraDeviceState>("state");

    QTest::newRow("little-endian state") << QByteArray::fromHex("01000000") << ResultSuccess << VaraStateActivated;
    // A newer driver's state is the caller's to judge, not the codec's.
    QTest::newRow("value no state names") << QByteArray::fromHex("08000001") << ResultSuccess
                                          << VaraDeviceState(0x01000008u);
    QTest::newRow("bytes behind the state") << QByteArray::fromHex("05000000ff") << ResultSuccess
                                            << VaraStateReleased;
    // Three bytes cannot fill the word, so decoding fails, and the expected state is the value
    // decode() starts with.
    QTest::newRow("one byte short") << QByteArray::fromHex("010000") << ResultInvalidParameter
                                    << VaraStateAvailable;
}

void Tst_varadevicestatecodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);
    QFETCH(VaraDeviceState, state);

    VaraDeviceState decoded = VaraStateAvailable;
    QCOMPARE(VaraDeviceStateCodec::decode(bytes, decoded), result);
    QCOMPARE(decoded, state);
}

void Tst_varadevicestatecodec::encode()
{
    QCOMPARE(VaraDeviceStateCodec::encode(VaraStateUnknown).toHex(), QByteArray("07000000"));
}

QTEST_GUILESS_MAIN(Tst_varadevicestatecodec)
#include "tst_varadevicestatecodec.moc"
