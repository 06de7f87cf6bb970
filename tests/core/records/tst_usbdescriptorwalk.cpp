/*
 * Checks walkUsbDescriptors(), which steps through a run of USB descriptors and calls a visitor
 * for each. Every row gives the data, the smallest length accepted and how the visitor behaves,
 * then the descriptors it should meet and how and where the walk should end. The visitor steers
 * the walk by its return value: a step in bytes, or Stop.
 */
#include <core/records/usbdescriptorwalk.h>

#include <QtTest>

using End = UsbDescriptorWalk::End;
Q_DECLARE_METATYPE(End)

class Tst_usbdescriptorwalk : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void walk_data();
    void walk();
};

void Tst_usbdescriptorwalk::walk_data()
{
    // The visitor steps by bLength, or by `step` where that is not 0, and
    // stops at a descriptor of type stopType. visited holds
    // "offset:type:length" per descriptor met.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("stopType");
    QTest::addColumn<QStringList>("visited");
    QTest::addColumn<End>("end");
    QTest::addColumn<int>("endOffset");

    const auto hex = [](const char *text) { return QByteArray::fromHex(text); };
    QTest::newRow("configuration and endpoint end to end")
        << hex("0902120001010080fa" "07058102400000") << 2 << 0 << -1 << QStringList{"0:2:9", "9:5:7"}
        << End::EndOfData << 16;
    QTest::newRow("empty data") << QByteArray() << 2 << 0 << -1 << QStringList{} << End::EndOfData << 0;
    // One byte cannot hold both a length and a type, so it counts as the end of the data and not
    // as a bad length, although it claims 9 bytes. The offset points at the leftover.
    QTest::newRow("lone byte behind the last descriptor")
        << hex("0205" "09") << 2 << 0 << -1 << QStringList{"0:5:2"} << End::EndOfData << 2;
    QTest::newRow("zero bLength ends the walk")
        << hex("0205" "0005" "0205") << 1 << 0 << -1 << QStringList{"0:5:2"} << End::BadLength << 2;
    QTest::newRow("minimum 0 counts as 1: zero bLength still ends it")
        << hex("0005" "0205") << 0 << 0 << -1 << QStringList{} << End::BadLength << 0;
    QTest::newRow("bLength below the minimum")
        << hex("0205" "0105") << 2 << 0 << -1 << QStringList{"0:5:2"} << End::BadLength << 2;
    // A descriptor of one byte has no type of its own. The type reported is the next byte, here
    // the 02 that is also the length of the second descriptor.
    QTest::newRow("one-byte descriptor walked at minimum 1")
        << hex("01" "0204") << 1 << 0 << -1 << QStringList{"0:2:1", "1:4:2"} << End::EndOfData << 3;
    // The length says 9, but only 4 bytes are left from offset 2.
    QTest::newRow("bLength past the data")
        << hex("0205" "0905" "0000") << 2 << 0 << -1 << QStringList{"0:5:2"} << End::BadLength << 2;
    QTest::newRow("bLength of 255 on 2 bytes") << hex("ff02") << 2 << 0 << -1 << QStringList{} << End::BadLength << 0;
    // The stopping descriptor has been visited, and the result offset stays on it.
    QTest::newRow("visitor stops")
        << hex("0205" "0204" "0205") << 2 << 0 << 4 << QStringList{"0:5:2", "2:4:2"} << End::Stopped << 2;
    // A step of 9 in 4 bytes of data ends at offset 4, not 9.
    QTest::newRow("step past the data ends it")
        << hex("0202" "0000") << 2 << 9 << -1 << QStringList{"0:2:2"} << End::EndOfData << 4;
}

void Tst_usbdescriptorwalk::walk()
{
    QFETCH(QByteArray, data);
    QFETCH(int, minimum);
    QFETCH(int, step);
    QFETCH(int, stopType);
    QFETCH(QStringList, visited);
    QFETCH(End, end);
    QFETCH(int, endOffset);

    QStringList met;
    // The check is gathered here because QVERIFY returns without a value, which a lambda returning
    // size_t does not allow.
    bool viewsRight = true;
    const UsbDescriptorWalk::Result result =
        walkUsbDescriptors(data, size_t(minimum), [&](const UsbDescriptor &descriptor) -> size_t {
            met << QStringLiteral("%1:%2:%3").arg(descriptor.offset).arg(descriptor.type).arg(descriptor.length);
            const qsizetype at = qsizetype(descriptor.offset);
            // bytes is the descriptor alone, rest runs from its start to the end of the data: 9
            // and 16 bytes for the first descriptor of the first row.
            viewsRight = viewsRight && descriptor.bytes == data.mid(at, descriptor.length)
                         && descriptor.rest == data.mid(at);
            if (descriptor.type == stopType)
                return UsbDescriptorWalk::Stop;
            return step != 0 ? size_t(step) : descriptor.length;
        });
    QCOMPARE(met, visited);
    QVERIFY(viewsRight);
    QCOMPARE(result.end, end);
    QCOMPARE(result.offset, size_t(endOffset));
    // At the end of the data the length is 0, and the byte is not read, since endOffset may equal
    // the data size. Otherwise it is the length byte the walk ended on.
    QCOMPARE(result.length, end == End::EndOfData ? uint8_t(0) : uint8_t(data.at(endOffset)));
}

QTEST_GUILESS_MAIN(Tst_usbdescriptorwalk)
#include "tst_usbdescriptorwalk.moc"
