/*
 * Checks payloads made of one big-endian 32-bit number. The port mask decoder accepts longer input
 * and reads its first four bytes, while the port number and heartbeat decoders want exactly four.
 * Each row therefore carries two results, one per rule, and runs through all three decoders.
 */
#include <core/protocol/varau32payloadcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varau32payloadcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
};

void Tst_varau32payloadcodec::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("mask");
    QTest::addColumn<ServiceResult>("exact");
    QTest::addColumn<ServiceResult>("prefix");

    const ServiceResult ok = ResultSuccess;
    const ServiceResult bad = ResultInvalidParameter;
    QTest::newRow("four BE bytes") << QByteArray::fromHex("01020304") << uint32_t(0x01020304) << ok << ok;
    QTest::newRow("one byte short") << QByteArray::fromHex("010203") << uint32_t(0) << bad << bad;
    // The row that tells the two rules apart: five bytes give the mask 0x01020304 but fail as a
    // port number or heartbeat.
    QTest::newRow("one byte more: the mask only") << QByteArray::fromHex("0102030405") << uint32_t(0x01020304)
                                                  << bad << ok;
    QTest::newRow("empty") << QByteArray() << uint32_t(0) << bad << bad;
}

void Tst_varau32payloadcodec::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, mask);
    QFETCH(ServiceResult, exact);
    QFETCH(ServiceResult, prefix);

    uint32_t value = 0;
    QCOMPARE(VaraU32PayloadCodec::decodePortMask(bytes, value), prefix);
    // The rows that are too short expect 0 here, the value set before the call.
    QCOMPARE(value, mask);
    // Set back to 0 before the next decoder, since a number left by the one before could hide a
    // decoder that writes nothing.
    value = 0;
    QCOMPARE(VaraU32PayloadCodec::decodePortNumber(bytes, value), exact);
    // Where the exact length is missed, the value must still be 0, even if the mask decoder could
    // read a number from the same bytes.
    QCOMPARE(value, exact == ResultSuccess ? mask : uint32_t(0));
    value = 0;
    QCOMPARE(VaraU32PayloadCodec::decodeHeartbeat(bytes, value), exact);
    QCOMPARE(value, exact == ResultSuccess ? mask : uint32_t(0));
    // Encoding gives four bytes, so it can equal the input just where the input had exactly that
    // length.
    if (exact == ResultSuccess)
        QCOMPARE(VaraU32PayloadCodec::encode(value), bytes);
}

QTEST_GUILESS_MAIN(Tst_varau32payloadcodec)
#include "tst_varau32payloadcodec.moc"
