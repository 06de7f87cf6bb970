/*
 * Checks request records as raw bytes, which pins the layout independently of the accessors: a
 * 29-byte head, then a payload at byte 29 for a URB or at byte 50 for the claim and reset
 * requests. distinctHead() supplies the head for the encoding tests, and its byte pattern makes
 * swapped or shifted fields visible. The data-driven tests cover allocation from an announced size
 * and the bounds of the payload length. Failed calls must leave the caller's output alone.
 */
#include <core/records/varageturb.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QtTest>

#include <algorithm>

namespace {

// Gives the fields running byte values in record order: noticeNumber 0x04030201 is written as 01
// 02 03 04, busno continues with 05, and urbId ends at 0e. A field at the wrong offset or in the
// wrong byte order therefore changes the dump.
VaraGetUrbHead distinctHead(uint8_t kind)
{
    VaraGetUrbHead head;
    head.noticeNumber = 0x04030201;
    head.busno = 0x05;
    head.addr = 0x06;
    head.instance = 0x0a090807;
    head.urbId = 0x0e0d0c0b;
    head.kind = kind;
    head.requestFlags = 0x1a191817;
    head.tlsFlag = 0x1c1b;
    return head;
}

} // namespace

class Tst_varageturb : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void layout();
    void urbFields();
    void allocate_data();
    void allocate();
    void payload_data();
    void payload();
    void shortRecordReadsNothing();
};

void Tst_varageturb::layout()
{
    const QByteArray record = VaraGetUrb::encode(distinctHead(VaraKindClaimDevice), "pq");
    // The leading 0x34 is 52, the whole record including the size field itself: 29 head bytes, 21
    // zero bytes and the two of "pq". The zero bytes are what moves the payload from byte 29 to
    // byte 50.
    const QByteArray expected = QByteArray::fromHex("34000000" "01020304" "05" "06" "0708090a" "0b0c0d0e" "09"
                                                    "02000000" "1718191a" "1b1c")
                                + QByteArray(21, '\0') + "pq";
    QCOMPARE(record.toHex(' '), expected.toHex(' '));

    QCOMPARE(VaraGetUrb::size(record), uint32_t(52));
    QCOMPARE(VaraGetUrb::noticeNumber(record), uint32_t(0x04030201));
    QCOMPARE(VaraGetUrb::busno(record), uint8_t(0x05));
    QCOMPARE(VaraGetUrb::addr(record), uint8_t(0x06));
    QCOMPARE(VaraGetUrb::instance(record), uint32_t(0x0a090807));
    QCOMPARE(VaraGetUrb::urbId(record), uint32_t(0x0e0d0c0b));
    QCOMPARE(VaraGetUrb::kind(record), uint8_t(VaraKindClaimDevice));
    QCOMPARE(VaraGetUrb::payloadLength(record), uint32_t(2));
    QCOMPARE(VaraGetUrb::requestFlags(record), uint32_t(0x1a191817));
    QCOMPARE(VaraGetUrb::tlsFlag(record), uint16_t(0x1c1b));
}

void Tst_varageturb::urbFields()
{
    // URB record: isochronous IN, maximum length 0x00000400 big-endian.
    const QByteArray urb = QByteArray::fromHex("06058100" "00000400" "00000000") + QByteArray(8, '\0');
    // A URB gets no padding, so its 20 bytes follow the head directly. That puts its transfer type
    // at record byte 32 and its maximum length at bytes 33 to 36.
    const QByteArray record = VaraGetUrb::encode(distinctHead(VaraKindUrb), urb);
    QCOMPARE(record.mid(29).toHex(' '), urb.toHex(' '));
    QCOMPARE(VaraGetUrb::urbTransferType(record), uint8_t(0));
    QCOMPARE(VaraGetUrb::urbMaxLength(record), uint32_t(1024));
    QVERIFY(VaraGetUrb::isIsochronousUrb(record));

    // The same bytes in a request that is not a URB are no isochronous URB.
    QVERIFY(!VaraGetUrb::isIsochronousUrb(VaraGetUrb::encode(distinctHead(VaraKindAbortPipe), urb)));

    // The id to unlink is little-endian, unlike the URB's maximum length: 78 56 34 12 reads as
    // 0x12345678.
    const QByteArray unlink = VaraGetUrb::encode(distinctHead(VaraKindUnlinkUrb), QByteArray::fromHex("78563412"));
    QCOMPARE(VaraGetUrb::unlinkUrbId(unlink), uint32_t(0x12345678));
}

void Tst_varageturb::allocate_data()
{
    QTest::addColumn<uint32_t>("announced");
    QTest::addColumn<ServiceResult>("result");
    // The 29 bytes of the head are the lower limit and VaraMaxRecordSize is the upper one, both
    // inclusive. As a signed 32-bit number 0xffffffff would be -1 and slip under the cap, so the
    // last row needs an unsigned comparison.
    QTest::newRow("one byte below the head") << uint32_t(28) << ResultInvalidParameter;
    QTest::newRow("zero") << uint32_t(0) << ResultInvalidParameter;
    QTest::newRow("just the head") << uint32_t(29) << ResultSuccess;
    QTest::newRow("a control URB") << uint32_t(49 + 64) << ResultSuccess;
    QTest::newRow("at the cap") << VaraMaxRecordSize << ResultSuccess;
    QTest::newRow("one above the cap") << VaraMaxRecordSize + 1 << ResultInvalidParameter;
    QTest::newRow("0xffffffff") << uint32_t(0xffffffff) << ResultInvalidParameter;
}

void Tst_varageturb::allocate()
{
    QFETCH(uint32_t, announced);
    QFETCH(ServiceResult, result);

    // Starts non-empty, so that a rejected size shows whether the buffer was cleared or resized.
    QByteArray record("old");
    QCOMPARE(VaraGetUrb::allocate(announced, 0x01020304, record), result);
    if (result != ResultSuccess) {
        QCOMPARE(record, QByteArray("old"));
        return;
    }
    QCOMPARE(uint32_t(record.size()), announced);
    // The size comes first, then the notice number 0x01020304, stored as 04 03 02 01. Zeroes from
    // byte 8 on show that nothing of the old content or of raw memory is left in the unfilled
    // fields.
    QCOMPARE(getU32Le(record.constData(), 0), announced);
    QCOMPARE(record.mid(4, 4).toHex(' '), QByteArray::fromHex("04030201").toHex(' '));
    QVERIFY(std::all_of(record.cbegin() + 8, record.cend(), [](char c) { return c == 0; }));
}

void Tst_varageturb::payload_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<QByteArray>("payload");

    const QByteArray urb = QByteArray::fromHex("06050102" "00000040" "00000008") + QByteArray(8, '\x01');
    QTest::newRow("URB record at byte 29") << VaraGetUrb::encode(distinctHead(VaraKindUrb), urb)
                                           << ResultSuccess << urb;
    QTest::newRow("other kinds at byte 50") << VaraGetUrb::encode(distinctHead(VaraKindResetPipe), "xyz")
                                            << ResultSuccess << QByteArray("xyz");
    QTest::newRow("no payload") << VaraGetUrb::encode(distinctHead(VaraKindGetVersion), QByteArray())
                                << ResultSuccess << QByteArray();

    QByteArray tooLong = VaraGetUrb::encode(distinctHead(VaraKindResetPipe), "xyz");
    // Byte 19 is the low byte of the payload length. The record has 50 + 3 = 53 bytes, so a length
    // of 4 would end at 54.
    tooLong[19] = 4;
    QTest::newRow("payload length one past the record") << tooLong << ResultInvalidParameter
                                                        << QByteArray("old");
    QByteArray huge = VaraGetUrb::encode(distinctHead(VaraKindUrb), urb);
    // Fills all four length bytes. In 32 bits 29 + 0xffffffff wraps to 28, which would seem to fit
    // the 49-byte record, so the bound must hold without relying on that sum.
    huge[19] = huge[20] = huge[21] = huge[22] = char(0xff);
    QTest::newRow("payload length 0xffffffff") << huge << ResultInvalidParameter << QByteArray("old");
    // The length field covers bytes 19 to 22, so a record of 22 bytes ends one short of it.
    QTest::newRow("record without the length field") << QByteArray(22, '\0') << ResultInvalidParameter
                                                     << QByteArray("old");
}

void Tst_varageturb::payload()
{
    QFETCH(QByteArray, record);
    QFETCH(ServiceResult, result);
    QFETCH(QByteArray, payload);

    // A view owns no bytes, so record has to outlive it. The starting text shows whether a failed
    // call left the view alone.
    QByteArrayView view("old");
    QCOMPARE(VaraGetUrb::payload(record, view), result);
    QCOMPARE(view.toByteArray(), payload);
}

void Tst_varageturb::shortRecordReadsNothing()
{
    // A record cut after the kind: fields behind the cut read as 0.
    QByteArray record = VaraGetUrb::encode(distinctHead(VaraKindUrb), QByteArray(20, '\x7f')).left(19);
    QCOMPARE(VaraGetUrb::kind(record), uint8_t(VaraKindUrb));
    QCOMPARE(VaraGetUrb::payloadLength(record), uint32_t(0));
    QCOMPARE(VaraGetUrb::tlsFlag(record), uint16_t(0));
    QCOMPARE(VaraGetUrb::urbMaxLength(record), uint32_t(0));
    // Transfer type 0 means isochronous, so a missing type byte taken as 0 must not turn this
    // record into an isochronous URB.
    QVERIFY(!VaraGetUrb::isIsochronousUrb(record));
}

QTEST_GUILESS_MAIN(Tst_varageturb)
#include "tst_varageturb.moc"
