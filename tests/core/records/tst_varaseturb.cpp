/*
 * Checks how a reply record is sized and prepared from a request, and how its fields are read and
 * written. The size is 164 bytes plus the URB's maximum length, plus 16 bytes a packet if the
 * transfer is isochronous, and may not exceed the cap. urbRequest() builds the requests, varying
 * transfer type, maximum length and packet count. A completion echoes the request's identifying
 * fields, and its payload area starts at byte 35.
 */
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QtTest>

#include <algorithm>

namespace {

// A kind-1 request whose URB record has the transfer type and maximum length.
QByteArray urbRequest(uint8_t transferType, uint32_t maxLength, uint32_t packets)
{
    // These 20 bytes land at byte 29 of the request, so the transfer type ends up at byte 32 and
    // the big-endian maximum length at bytes 33 to 36.
    QByteArray urb(20, '\0');
    putU8(urb.data(), 2, 0x81);
    putU8(urb.data(), 3, transferType);
    putU32Be(urb.data(), 4, maxLength);
    VaraGetUrbHead head;
    head.noticeNumber = 0x04030201;
    head.busno = 0x05;
    head.addr = 0x06;
    head.instance = 0x0a090807;
    head.urbId = 0x0e0d0c0b;
    head.kind = VaraKindUrb;
    // This field carries the packet count: it adds to the size of an isochronous reply and
    // reappears in the reply as isoPacketCount.
    head.requestFlags = packets;
    return VaraGetUrb::encode(head, urb);
}

} // namespace

class Tst_varaseturb : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void recordSize_data();
    void recordSize();
    void isochronousCompletion();
    void controlCompletion();
    void internalReplyBuffer();
    void fields();
};

void Tst_varaseturb::recordSize_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<uint32_t>("size");

    // 8 packets take 8 × 16 = 128 bytes, which gives 1316 in total.
    QTest::newRow("isochronous, 8 packets, 1024 bytes") << urbRequest(0, 1024, 8) << ResultSuccess
                                                        << uint32_t(164 + 1024 + 128);
    // Transfer type 2 has no packet slots, so the size is 164 + 64 = 228 whatever the count says.
    QTest::newRow("control, 64 bytes, packet count ignored") << urbRequest(2, 64, 8) << ResultSuccess
                                                             << uint32_t(228);
    QTest::newRow("bulk without maximum length") << urbRequest(3, 0, 0) << ResultSuccess << uint32_t(164);
    QTest::newRow("at the cap") << urbRequest(3, VaraMaxRecordSize - 164, 0) << ResultSuccess
                                << VaraMaxRecordSize;
    // 164 + (cap - 163) is cap + 1. The size stays 0 here, as in the other rejected rows.
    QTest::newRow("one above the cap") << urbRequest(3, VaraMaxRecordSize - 163, 0)
                                       << ResultInvalidParameter << uint32_t(0);
    // In 32 bits 164 + 0xffffffff wraps to 163, which would look like an acceptable size.
    QTest::newRow("maximum length 0xffffffff") << urbRequest(2, 0xffffffff, 0) << ResultInvalidParameter
                                               << uint32_t(0);
    // 16 × 0xffffffff wraps to 0xfffffff0, and adding 164 + 16 wraps again to 164, so the sum
    // needs more than 32 bits.
    QTest::newRow("0xffffffff packets, no 32-bit wrap") << urbRequest(0, 16, 0xffffffff)
                                                        << ResultInvalidParameter << uint32_t(0);
    // 16 × 0x10000000 is 2^32, which becomes 0 in 32 bits and would give a size of 180 without
    // room for a single slot.
    QTest::newRow("packets that wrap 16 × N to a small u32") << urbRequest(0, 16, 0x10000000)
                                                             << ResultInvalidParameter << uint32_t(0);
    // The last byte kept is 35, so the maximum length lacks one byte and no size can be worked
    // out.
    QTest::newRow("request ends before bytes 33-36") << urbRequest(2, 64, 0).left(36)
                                                     << ResultInvalidParameter << uint32_t(0);
}

void Tst_varaseturb::recordSize()
{
    QFETCH(QByteArray, request);
    QFETCH(ServiceResult, result);
    QFETCH(uint32_t, size);

    uint32_t computed = 0;
    QCOMPARE(VaraSetUrb::recordSize(request, computed), result);
    QCOMPARE(computed, size);
}

void Tst_varaseturb::isochronousCompletion()
{
    const QByteArray request = urbRequest(0, 1024, 8);
    QByteArray reply;
    QCOMPARE(VaraSetUrb::createCompletion(request, reply), ResultSuccess);

    QCOMPARE(reply.size(), 164 + 1024 + 128);
    QCOMPARE(VaraSetUrb::size(reply), uint32_t(reply.size()));
    // The notice number is compared first, then bytes 8 to 17 with busno, addr, instance and
    // urbId. These keep their request offsets, but byte 18, the kind in a request, begins the
    // status in a reply.
    QCOMPARE(reply.mid(4, 4), request.mid(4, 4));
    QCOMPARE(reply.mid(8, 10).toHex(' '), request.mid(8, 10).toHex(' '));
    QCOMPARE(VaraSetUrb::status(reply), 0);
    QCOMPARE(VaraSetUrb::error(reply), 0);
    QCOMPARE(VaraSetUrb::kind(reply), uint8_t(VaraKindUrb));
    QCOMPARE(VaraSetUrb::dataLength(reply), uint32_t(0));
    QCOMPARE(VaraSetUrb::isoPacketCount(reply), uint32_t(8));
    for (int i = 0; i < 8; ++i) {
        VaraIsoPacket packet;
        // Slots follow one another from byte 35 at 16 bytes each, so the eighth starts at 147 and
        // ends before 163. The marker sets an unwritten slot apart from one whose data really
        // begins at offset 0.
        QCOMPARE(VaraIsoPacketCodec::decode(QByteArrayView(reply).sliced(35 + 16 * i, 16), packet),
                 ResultSuccess);
        QCOMPARE(packet.dataOffset, VaraIsoPacketCodec::UnfilledDataOffset);
        QCOMPARE(packet.word0, uint32_t(0));
        QCOMPARE(packet.word2, uint32_t(0));
        QCOMPARE(packet.word3, uint32_t(0));
    }
    QVERIFY(std::all_of(reply.cbegin() + 35 + 128, reply.cend(), [](char c) { return c == 0; }));
}

void Tst_varaseturb::controlCompletion()
{
    QByteArray reply;
    QCOMPARE(VaraSetUrb::createCompletion(urbRequest(2, 64, 8), reply), ResultSuccess);
    QCOMPARE(reply.size(), 228);
    // Copied all the same, but no slots are marked.
    QCOMPARE(VaraSetUrb::isoPacketCount(reply), uint32_t(8));
    QVERIFY(std::all_of(reply.cbegin() + 35, reply.cend(), [](char c) { return c == 0; }));

    QByteArray untouched("old");
    // 164 + 0xffffffff is over the cap, and the failure must come before the reply is touched.
    QCOMPARE(VaraSetUrb::createCompletion(urbRequest(2, 0xffffffff, 0), untouched),
             ResultInvalidParameter);
    QCOMPARE(untouched, QByteArray("old"));
}

void Tst_varaseturb::internalReplyBuffer()
{
    const QByteArray reply = VaraSetUrb::internalReplyBuffer();
    QCOMPARE(reply.size(), 8192);
    // 8192 is 0x2000, stored as 00 20 00 00. Nothing else in this buffer is set.
    QCOMPARE(reply.left(4).toHex(' '), QByteArray::fromHex("00200000").toHex(' '));
    QVERIFY(std::all_of(reply.cbegin() + 4, reply.cend(), [](char c) { return c == 0; }));
    QCOMPARE(VaraSetUrb::payloadCapacity(reply), size_t(8192 - 35));
}

void Tst_varaseturb::fields()
{
    QByteArray reply = VaraSetUrb::internalReplyBuffer();
    VaraSetUrb::setStatus(reply, 0x04030201);
    // -19 is 0xffffffed in two's complement and appears in the record as ed ff ff ff.
    VaraSetUrb::setError(reply, -19);
    VaraSetUrb::setDataLength(reply, 0x0c0b0a09);
    VaraSetUrb::setIsoPacketCount(reply, 0x100f0e0d);
    QCOMPARE(reply.mid(18, 4).toHex(' '), QByteArray::fromHex("01020304").toHex(' '));
    QCOMPARE(reply.mid(22, 4).toHex(' '), QByteArray::fromHex("edffffff").toHex(' '));
    QCOMPARE(reply.mid(27, 4).toHex(' '), QByteArray::fromHex("090a0b0c").toHex(' '));
    QCOMPARE(reply.mid(31, 4).toHex(' '), QByteArray::fromHex("0d0e0f10").toHex(' '));
    QCOMPARE(VaraSetUrb::error(reply), -19);

    // The size field, not the allocation, bounds the payload area, and the
    // other way round.
    putU32Le(reply.data(), 0, 100);
    // The smaller bound counts: 100 - 35 = 65, although 8192 bytes are allocated.
    QCOMPARE(VaraSetUrb::payloadCapacity(reply), size_t(65));
    putU32Le(reply.data(), 0, 0xffffffff);
    QCOMPARE(VaraSetUrb::payloadCapacity(reply), size_t(8192 - 35));
    // Twenty bytes do not reach the payload at byte 35. As a size_t, 20 - 35 would wrap to a huge
    // number, so the result has to be cut off at 0.
    QCOMPARE(VaraSetUrb::payloadCapacity(reply.left(20)), size_t(0));
}

QTEST_GUILESS_MAIN(Tst_varaseturb)
#include "tst_varaseturb.moc"
