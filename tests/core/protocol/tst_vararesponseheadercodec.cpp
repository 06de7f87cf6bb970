/*
 * Checks the 24-byte response header in both directions, the test that tells a response header
 * from other data, and the helper that drops the sign of an error code. The codec rows decode
 * fixed bytes, compare the fields and encode them back to the same bytes. The validity rows ask
 * about the structure and about its encoded bytes, and both must give the same answer.
 */
#include <core/protocol/vararesponseheadercodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

#include <limits>

class Tst_vararesponseheadercodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
    void validity_data();
    void validity();
    void absoluteError_data();
    void absoluteError();
};

void Tst_vararesponseheadercodec::codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<uint32_t>("handle");
    QTest::addColumn<uint32_t>("payloadLength");
    QTest::addColumn<uint32_t>("status");
    QTest::addColumn<int32_t>("error");

    // The first word 0x0a0b0c01 splits into flags 0x0a0b0c and version 1. With no two fields
    // alike, a mixed-up pair cannot go unnoticed.
    QTest::newRow("distinct bytes in every field")
        << QByteArray::fromHex("0a0b0c01" "00001008" "01020304" "05060708" "11121314" "21222324")
        << uint32_t(0x0a0b0c) << uint32_t(0x1008) << uint32_t(0x01020304) << uint32_t(0x05060708)
        << uint32_t(0x11121314) << int32_t(0x21222324);
    // 0xffffffed is -19 in two's complement, so the error must be read as a signed number while
    // the other words are unsigned.
    QTest::newRow("negative error kept signed")
        << QByteArray::fromHex("00000001" "0000101b" "00000007" "00000000" "00000003" "ffffffed")
        << uint32_t(0) << uint32_t(0x101b) << uint32_t(7) << uint32_t(0) << uint32_t(VaraStatusSystemError)
        << int32_t(-19);
}

void Tst_vararesponseheadercodec::codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, flags);
    QFETCH(uint32_t, command);
    QFETCH(uint32_t, handle);
    QFETCH(uint32_t, payloadLength);
    QFETCH(uint32_t, status);
    QFETCH(int32_t, error);

    VaraResponseHeader header;
    QCOMPARE(VaraResponseHeaderCodec::decode(bytes, header), ResultSuccess);
    QCOMPARE(header.flags, flags);
    // Version has no column of its own, as the first word ends in 01 in both rows. A new row with
    // another version would fail here.
    QCOMPARE(header.version, uint8_t(1));
    QCOMPARE(header.command, command);
    QCOMPARE(header.handle, handle);
    QCOMPARE(header.payloadLength, payloadLength);
    QCOMPARE(header.status, status);
    QCOMPARE(header.error, error);
    QCOMPARE(VaraResponseHeaderCodec::encode(header).toHex(' '), bytes.toHex(' '));
}

void Tst_vararesponseheadercodec::validity_data()
{
    QTest::addColumn<uint8_t>("version");
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<bool>("valid");

    QTest::newRow("answer to Submit URB") << uint8_t(1) << uint32_t(0x1008) << true;
    // A response command is 0x1000 plus the command number, here 1. Numbers 1 to 31 are accepted,
    // so 0x101f is the last.
    QTest::newRow("first command") << uint8_t(1) << uint32_t(0x1001) << true;
    QTest::newRow("last command") << uint8_t(1) << uint32_t(0x101f) << true;
    QTest::newRow("intermediate response") << uint8_t(1) << uint32_t(0x101c) << true;
    QTest::newRow("plain command without response bit") << uint8_t(1) << uint32_t(0x0008) << false;
    // Command number 0 with the response bit is not a response.
    QTest::newRow("response bit alone") << uint8_t(1) << uint32_t(0x1000) << false;
    // 0x1020 is 0x1000 + 32, one past the last command number.
    QTest::newRow("command 32 above the table") << uint8_t(1) << uint32_t(0x1020) << false;
    // 0x3008 is 0x1008 with 0x2000 added. Masking out the response bit and the number without
    // looking at the remaining bits would wrongly accept it.
    QTest::newRow("another high bit set") << uint8_t(1) << uint32_t(0x3008) << false;
    // The lower 16 bits look like a valid answer, so this row fails if the command is checked at
    // less than its full 32 bits.
    QTest::newRow("bit in the top byte") << uint8_t(1) << uint32_t(0x01001008) << false;
    QTest::newRow("version 0") << uint8_t(0) << uint32_t(0x1008) << false;
    QTest::newRow("version 2") << uint8_t(2) << uint32_t(0x1008) << false;
}

void Tst_vararesponseheadercodec::validity()
{
    QFETCH(uint8_t, version);
    QFETCH(uint32_t, command);
    QFETCH(bool, valid);

    VaraResponseHeader header;
    header.version = version;
    header.command = command;
    header.handle = 5;
    QCOMPARE(isResponseHeader(header), valid);
    // The second overload works on raw bytes. Encoding the same header keeps the two checks from
    // drifting apart.
    QCOMPARE(isResponseHeader(VaraResponseHeaderCodec::encode(header)), valid);
}

void Tst_vararesponseheadercodec::absoluteError_data()
{
    QTest::addColumn<int32_t>("error");
    QTest::addColumn<int32_t>("absolute");
    QTest::newRow("positive") << int32_t(19) << int32_t(19);
    QTest::newRow("negative") << int32_t(-71) << int32_t(71);
    QTest::newRow("zero") << int32_t(0) << int32_t(0);
    // Negating INT32_MIN overflows a signed 32-bit integer, so the result is held at the maximum,
    // 2147483647.
    QTest::newRow("INT32_MIN has no positive twin")
        << std::numeric_limits<int32_t>::min() << std::numeric_limits<int32_t>::max();
    // -2147483647 can be negated, so this row reaches the same maximum by plain arithmetic.
    QTest::newRow("one above INT32_MIN") << std::numeric_limits<int32_t>::min() + 1
                                         << std::numeric_limits<int32_t>::max();
}

void Tst_vararesponseheadercodec::absoluteError()
{
    QFETCH(int32_t, error);
    QFETCH(int32_t, absolute);
    QCOMPARE(varaAbsoluteError(error), absolute);
}

QTEST_GUILESS_MAIN(Tst_vararesponseheadercodec)
#include "tst_vararesponseheadercodec.moc"
