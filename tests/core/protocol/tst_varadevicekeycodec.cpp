/*
 * Checks the two-byte wire form of a device key in both directions, address byte first and bus
 * number second, and the decimal port number worked out from a key. Qt Test runs each test slot
 * once per row of the slot with the same name plus _data, which sets the inputs and the expected
 * values.
 */
#include <core/protocol/varadevicekeycodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varadevicekeycodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void portNumber_data();
    void portNumber();
};

void Tst_varadevicekeycodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ServiceResult>("result");
    QTest::newRow("addr first, busno second") << QByteArray::fromHex("0703") << ResultSuccess;
    QTest::newRow("one byte") << QByteArray::fromHex("07") << ResultInvalidParameter;
    QTest::newRow("three bytes") << QByteArray::fromHex("070300") << ResultInvalidParameter;
    QTest::newRow("long Owner Ousted form") << QByteArray(8, '\x07') << ResultInvalidParameter;
}

void Tst_varadevicekeycodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ServiceResult, result);

    VaraDeviceKey key;
    // A value that no row carries, so a rejected decode that still writes to the key is noticed.
    key.addr = 0x55;
    QCOMPARE(VaraDeviceKeyCodec::decode(bytes, key), result);
    if (result != ResultSuccess) {
        QCOMPARE(key.addr, uint8_t(0x55));
        return;
    }
    QCOMPARE(key.addr, uint8_t(7));
    QCOMPARE(key.busno, uint8_t(3));
    QCOMPARE(VaraDeviceKeyCodec::encode(key), bytes);
}

void Tst_varadevicekeycodec::portNumber_data()
{
    QTest::addColumn<uint8_t>("addr");
    QTest::addColumn<uint8_t>("busno");
    QTest::addColumn<uint32_t>("portNumber");
    QTest::addColumn<uint32_t>("usbPort");
    QTest::newRow("port 5") << uint8_t(5) << uint8_t(0) << uint32_t(5) << uint32_t(5);
    // The number is busno * 1000 + addr, here 3 * 1000 + 2 = 3002; dividing by 1000 gives back USB
    // port 3, while a number below 1000 is the port itself.
    QTest::newRow("behind a hub on port 3") << uint8_t(2) << uint8_t(3) << uint32_t(3002) << uint32_t(3);
    QTest::newRow("highest key") << uint8_t(255) << uint8_t(255) << uint32_t(255255) << uint32_t(255);
}

void Tst_varadevicekeycodec::portNumber()
{
    QFETCH(uint8_t, addr);
    QFETCH(uint8_t, busno);
    QFETCH(uint32_t, portNumber);
    QFETCH(uint32_t, usbPort);

    VaraDeviceKey key;
    key.addr = addr;
    key.busno = busno;
    QCOMPARE(varaPortNumber(key), portNumber);
    QCOMPARE(varaUsbPort(portNumber), usbPort);
}

QTEST_GUILESS_MAIN(Tst_varadevicekeycodec)
#include "tst_varadevicekeycodec.moc"
