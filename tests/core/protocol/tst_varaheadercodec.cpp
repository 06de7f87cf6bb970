/*
 * Decodes 16 raw bytes into a header, checks each field, then encodes the header again and expects
 * the same bytes back. Qt Test runs codec once per row of codec_data, pairing the two by the _data
 * suffix. A separate test only encodes, with flags too wide for their three bytes.
 */
#include <core/protocol/varaheadercodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

class Tst_varaheadercodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
    void flagsCutTo24Bits();
};

void Tst_varaheadercodec::codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<uint32_t>("handle");
    QTest::addColumn<uint32_t>("payloadLength");

    // The bytes of each multi-byte value differ, so a wrong byte order shows: 01020304 read
    // little-endian would give 0x04030201.
    QTest::newRow("distinct bytes in every field")
        << QByteArray::fromHex("0a0b0c01" "00000008" "01020304" "05060708")
        << uint32_t(0x0a0b0c) << uint32_t(CmdSubmitUrb) << uint32_t(0x01020304) << uint32_t(0x05060708);
    // The first word is 24 bits of flags followed by the version byte, so 00000101 means flags 1,
    // version 1, not flags 0x101.
    QTest::newRow("flag 1 of a forwarded CmdClaimDevice2")
        << QByteArray::fromHex("00000101" "00000019" "00000001" "00000000")
        << uint32_t(1) << uint32_t(CmdClaimDevice2) << uint32_t(1) << uint32_t(0);
    QTest::newRow("unsolicited Device Removed, handle 0")
        << QByteArray::fromHex("00000001" "00000011" "00000000" "00000002")
        << uint32_t(0) << uint32_t(CmdDeviceRemoved) << uint32_t(0) << uint32_t(2);
}

void Tst_varaheadercodec::codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, flags);
    QFETCH(uint32_t, command);
    QFETCH(uint32_t, handle);
    QFETCH(uint32_t, payloadLength);

    VaraHeader header;
    QCOMPARE(VaraHeaderCodec::decode(bytes, header), ResultSuccess);
    QCOMPARE(header.flags, flags);
    QCOMPARE(header.version, uint8_t(1));
    QCOMPARE(header.command, command);
    QCOMPARE(header.handle, handle);
    QCOMPARE(header.payloadLength, payloadLength);
    QCOMPARE(VaraHeaderCodec::encode(header).toHex(' '), bytes.toHex(' '));
}

void Tst_varaheadercodec::flagsCutTo24Bits()
{
    VaraHeader header;
    header.flags = 0x7f123456;
    header.command = CmdGetVersion;
    // payloadLength is left unset, so the zero last word expected below relies on the defaults of
    // a new VaraHeader.
    header.handle = 9;
    // The version byte stays 1 whatever the flags hold.
    QCOMPARE(VaraHeaderCodec::encode(header).toHex(' '),
             QByteArray::fromHex("12345601" "00000001" "00000009" "00000000").toHex(' '));
}

QTEST_GUILESS_MAIN(Tst_varaheadercodec)
#include "tst_varaheadercodec.moc"
