/*
 * Checks the decoding and encoding of a device list: a three-byte head with the count and a
 * big-endian length, followed by entries of 20 or 22 bytes. The command passed to the codec
 * chooses the entry form, so the same bytes can give different lists under different commands. The
 * two well-formed tests decode, compare the fields and encode back to the same bytes; the
 * malformed rows fix which input is refused and which is cut down to its whole entries.
 */
#include <core/protocol/varadevicelistcodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/serviceresult.h>

#include <QtTest>

namespace {

// bcdUSB 0x0210, idVendor 0x1234, idProduct 0x5678, bcdDevice 0x0123, all
// big-endian; read little-endian they would come out swapped.
const QByteArray Descriptor = QByteArray::fromHex("1201" "0210" "03040540" "1234" "5678" "0123" "0a0b0c0d");

// QCOMPARE returns only from this function when it fails, so the caller goes on with its own
// checks.
void checkDescriptor(const UsbDeviceDescriptor &d)
{
    QCOMPARE(d.bLength, uint8_t(0x12));
    QCOMPARE(d.bDescriptorType, uint8_t(0x01));
    QCOMPARE(d.bcdUSB, uint16_t(0x0210));
    QCOMPARE(d.bDeviceClass, uint8_t(0x03));
    QCOMPARE(d.bDeviceSubClass, uint8_t(0x04));
    QCOMPARE(d.bDeviceProtocol, uint8_t(0x05));
    QCOMPARE(d.bMaxPacketSize0, uint8_t(0x40));
    QCOMPARE(d.idVendor, uint16_t(0x1234));
    QCOMPARE(d.idProduct, uint16_t(0x5678));
    QCOMPARE(d.bcdDevice, uint16_t(0x0123));
    QCOMPARE(d.iManufacturer, uint8_t(0x0a));
    QCOMPARE(d.iProduct, uint8_t(0x0b));
    QCOMPARE(d.iSerialNumber, uint8_t(0x0c));
    QCOMPARE(d.bNumConfigurations, uint8_t(0x0d));
}

} // namespace

class Tst_varadevicelistcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entries20();
    void entries22();
    void malformed_data();
    void malformed();
};

void Tst_varadevicelistcodec::entries20()
{
    // An entry is address, bus number and the 18-byte descriptor, 20 bytes together. The length
    // 0x0a0b does not match the 40 bytes of entries: it must be kept as read and not be checked
    // against them.
    const QByteArray bytes = QByteArray::fromHex("02" "0a0b") + QByteArray::fromHex("0501") + Descriptor
                             + QByteArray::fromHex("0602") + Descriptor;
    VaraDeviceList list;
    QCOMPARE(VaraDeviceListCodec::decode(bytes, CmdGetDeviceDescriptorList, list), ResultSuccess);
    QCOMPARE(list.count, uint8_t(2));
    QCOMPARE(list.length, uint16_t(0x0a0b));
    QCOMPARE(list.entries.size(), size_t(2));
    QCOMPARE(list.entries[0].addr, uint8_t(5));
    QCOMPARE(list.entries[0].busno, uint8_t(1));
    QCOMPARE(list.entries[1].addr, uint8_t(6));
    QCOMPARE(list.entries[1].busno, uint8_t(2));
    // This form has no speed byte, so the field is expected to be 0.
    QCOMPARE(list.entries[1].speed, uint8_t(0));
    checkDescriptor(list.entries[0].descriptor);
    checkDescriptor(list.entries[1].descriptor);
    QCOMPARE(VaraDeviceListCodec::encode(list, CmdGetDeviceDescriptorList).toHex(' '), bytes.toHex(' '));
}

void Tst_varadevicelistcodec::entries22()
{
    // In the 22-byte form address and bus number are followed by speed and flags: 07 03 05 01 is
    // address 7, bus 3, speed 5 and flag bit 0.
    const QByteArray bytes = QByteArray::fromHex("01" "0016") + QByteArray::fromHex("07030501") + Descriptor;
    VaraDeviceList list;
    QCOMPARE(VaraDeviceListCodec::decode(bytes, CmdGetDeviceDescriptorList2, list), ResultSuccess);
    QCOMPARE(list.entries.size(), size_t(1));
    const VaraDeviceListEntry &e = list.entries[0];
    QCOMPARE(e.addr, uint8_t(7));
    QCOMPARE(e.busno, uint8_t(3));
    QCOMPARE(e.speed, uint8_t(5));
    QCOMPARE(e.flags & VaraDeviceListCodec::FlagKeyRejected, 1);
    checkDescriptor(e.descriptor);
    QCOMPARE(VaraDeviceListCodec::encode(list, CmdGetDeviceDescriptorList2).toHex(' '), bytes.toHex(' '));
}

void Tst_varadevicelistcodec::malformed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("entries");

    const QByteArray entry = QByteArray::fromHex("0501") + Descriptor;
    // -1 marks a value that is not looked at, since a refused input ends the test before the
    // counts.
    QTest::newRow("empty") << QByteArray() << uint32_t(CmdGetDeviceDescriptorList)
                           << ResultInvalidParameter << -1 << -1;
    QTest::newRow("head one byte short") << QByteArray::fromHex("0000") << uint32_t(CmdGetDeviceDescriptorList)
                                         << ResultInvalidParameter << -1 << -1;
    // The three bytes are a valid empty list, so here the command alone causes the refusal.
    QTest::newRow("not a device-list command") << QByteArray::fromHex("000000") << uint32_t(CmdGetVersion)
                                               << ResultInvalidParameter << -1 << -1;
    QTest::newRow("no entries") << QByteArray::fromHex("000000") << uint32_t(CmdGetDeviceDescriptorList)
                                << ResultSuccess << 0 << 0;
    // After two whole entries 19 bytes are left, one short of a third; the count stays 3 as sent
    // while the list gets two entries.
    QTest::newRow("count above the entries present: whole ones only")
        << QByteArray::fromHex("030000") + entry + entry + entry.left(19) << uint32_t(CmdGetDeviceDescriptorList)
        << ResultSuccess << 3 << 2;
    QTest::newRow("count 255 over one entry") << QByteArray::fromHex("ff0000") + entry
                                              << uint32_t(CmdGetDeviceDescriptorList) << ResultSuccess
                                              << 255 << 1;
    // Only 20 bytes follow the head, two fewer than this form needs, so the list is empty though
    // decoding succeeds.
    QTest::newRow("20-byte entry read as 22-byte") << QByteArray::fromHex("010000") + entry
                                                   << uint32_t(CmdGetDeviceDescriptorList2)
                                                   << ResultSuccess << 1 << 0;
    QTest::newRow("bytes past the count ignored") << QByteArray::fromHex("010000") + entry + entry
                                                  << uint32_t(CmdGetDeviceDescriptorList)
                                                  << ResultSuccess << 1 << 1;
}

void Tst_varadevicelistcodec::malformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint32_t, command);
    QFETCH(ServiceResult, result);
    QFETCH(int, count);
    QFETCH(int, entries);

    VaraDeviceList list;
    // A marker: on refused input the caller's count must be left as it was.
    list.count = 99;
    QCOMPARE(VaraDeviceListCodec::decode(bytes, command, list), result);
    if (result != ResultSuccess) {
        QCOMPARE(list.count, uint8_t(99));
        return;
    }
    QCOMPARE(int(list.count), count);
    QCOMPARE(int(list.entries.size()), entries);
}

QTEST_GUILESS_MAIN(Tst_varadevicelistcodec)
#include "tst_varadevicelistcodec.moc"
