/*
 * Checks the codec that turns a DEVICE_INFO into a record of 1444 bytes and back. The same golden
 * record is described twice, as values in goldenInfo() and as hand-written bytes in
 * goldenFields(), and each direction of the codec is held against the description it did not start
 * from. Encoding is compared field by field and then as a whole, decoding through compareInfo().
 * The remaining slots cover what happens at the limits of the text fields, the cap on the driver
 * data length, and a record placed inside a larger buffer.
 */
#include <core/records/deviceinfocodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

#include <vector>

namespace {

// Every field holds its own value, so a field written to a neighbour's
// offset or in the wrong order shows in the bytes.
DEVICE_INFO goldenInfo()
{
    // A changed value here needs the matching bytes in goldenFields(), and a new field also needs
    // a line in compareInfo().
    DEVICE_INFO info;
    info.server.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    info.server.family = 1;
    info.server.port = 9200;
    info.server.interfaceIndex = 7;
    info.idVendor = 0x1234;
    info.idProduct = 0x5678;
    info.deviceClass = 0x09;
    info.deviceSubClass = 0x0a;
    info.addr = 0x0b;
    info.busno = 0x0c;
    info.bcdDevice = 0x0210;
    info.deviceProtocol = 0x0d;
    info.numInterfaces = 0x0e;
    info.portNumber = 3005;
    // Neighbouring bytes differ, so a shifted copy shows. The values wrap at 256, for example 37 *
    // 7 + 1 = 260 is stored as 4, and because 7 is odd the pattern repeats only after 256 bytes.
    for (size_t i = 0; i < info.driverData.size(); ++i)
        info.driverData[i] = uint8_t(i * 7 + 1);
    // 291 stays below the cap of 512, so the codec has to pass it on unchanged.
    info.driverDataLength = 0x0123;
    // A negative value shows that the sign survives decoding: -2 is stored as fe ff.
    info.interfaceNumber = -2;
    info.bNumConfigurations = 0x0f;
    info.tlsFlag = 1;
    info.tlsPort = 9443;
    info.prolonged = 1;
    info.ownerName = QStringLiteral("ana@pc-\u00e9");
    // The key is already UTF-8 here and is stored byte for byte, unlike the owner name and serial
    // number, which are stored as UTF-16.
    info.portKey = QByteArrayLiteral("Key-\xc3\xa4");
    info.serverVersion = 0x1105;
    info.iadFirstInterface = -3;
    info.iadInterfaceCount = 0x0003;
    info.bcdUSB = 0x0320;
    info.speed = 5;
    info.bMaxPacketSize0 = 0x40;
    // The 32 bytes run from 0xa0 to 0xbf.
    for (size_t i = 0; i < info.certPin.size(); ++i)
        info.certPin[i] = uint8_t(0xa0 + i);
    info.serialNumber = QStringLiteral("SN-\u03a942");
    info.virtualPort = 0x0707;
    return info;
}

// Has to follow the same formula as the driverData loop in goldenInfo(), over all 512 bytes of the
// field.
QByteArray driverDataBytes()
{
    QByteArray bytes(512, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(uint8_t(i * 7 + 1));
    return bytes;
}

QByteArray certPinBytes()
{
    QByteArray bytes(32, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(uint8_t(0xa0 + i));
    return bytes;
}

// The offset counts from the start of the record. The bytes may be shorter than the field they
// belong to: a text is listed only up to its NUL, and the zero tail behind it is checked by the
// comparison of the whole record.
struct GoldenField {
    const char *name;
    int offset;
    QByteArray bytes;
};

// The golden record's fields as the layout places them, written out by hand.
std::vector<GoldenField> goldenFields()
{
    // Integers are little-endian, so port 9200 = 0x23f0 reads f0 23 00 00, while the address keeps
    // network order. The offsets give the field sizes: the owner name has 1080 - 566 = 514 bytes,
    // or 257 UTF-16 units, and the serial number 1440 - 1188 = 252 bytes, or 126 units.
    return {
        {"server address", 0, QByteArray::fromHex("20010db800000000000000000000abcd")},
        {"server family", 16, QByteArray::fromHex("01000000")},
        {"server port", 20, QByteArray::fromHex("f0230000")},
        {"server interface index", 24, QByteArray::fromHex("07000000")},
        {"idVendor", 28, QByteArray::fromHex("3412")},
        {"idProduct", 30, QByteArray::fromHex("7856")},
        {"class, subclass, addr, busno", 32, QByteArray::fromHex("090a0b0c")},
        {"bcdDevice", 36, QByteArray::fromHex("1002")},
        {"protocol, interfaces", 38, QByteArray::fromHex("0d0e")},
        {"port number", 40, QByteArray::fromHex("bd0b0000")},
        {"driver data", 44, driverDataBytes()},
        {"driver data length", 556, QByteArray::fromHex("2301")},
        {"interface number signed", 558, QByteArray::fromHex("feff")},
        {"configurations, TLS flag", 560, QByteArray::fromHex("0f01")},
        {"TLS port", 562, QByteArray::fromHex("e324")},
        {"prolonged flag", 564, QByteArray::fromHex("0100")},
        {"owner name UTF-16 with NUL", 566, QByteArray::fromHex("61006e0061004000700063002d00e9000000")},
        {"port key UTF-8 with NUL", 1080, QByteArray::fromHex("4b65792dc3a400")},
        {"server version", 1146, QByteArray::fromHex("0511")},
        {"IAD first interface signed", 1148, QByteArray::fromHex("fdff")},
        {"IAD interface count", 1150, QByteArray::fromHex("0300")},
        {"bcdUSB", 1152, QByteArray::fromHex("2003")},
        {"speed, bMaxPacketSize0", 1154, QByteArray::fromHex("0540")},
        {"cert pin", 1156, certPinBytes()},
        {"serial number UTF-16 with NUL", 1188, QByteArray::fromHex("53004e002d00a903340032000000")},
        {"virtual port", 1440, QByteArray::fromHex("07070000")},
    };
}

QByteArray goldenBytes()
{
    // The last field starts at 1440 and takes 4 bytes. Starting from zeros gives the gaps between
    // fields and the text tails their expected value.
    QByteArray bytes(1444, '\0');
    // Each replacement is as long as what it replaces, so the size stays 1444 and the later
    // offsets stay right.
    for (const auto &field : goldenFields())
        bytes.replace(field.offset, field.bytes.size(), field.bytes);
    return bytes;
}

// A failing QCOMPARE returns from this helper, not from the test that called it. Both callers use
// it as their last step, so nothing runs on after a failure.
void compareInfo(const DEVICE_INFO &actual, const DEVICE_INFO &expected)
{
    QCOMPARE(actual.server.address, expected.server.address);
    QCOMPARE(actual.server.family, expected.server.family);
    QCOMPARE(actual.server.port, expected.server.port);
    QCOMPARE(actual.server.interfaceIndex, expected.server.interfaceIndex);
    QCOMPARE(actual.idVendor, expected.idVendor);
    QCOMPARE(actual.idProduct, expected.idProduct);
    QCOMPARE(actual.deviceClass, expected.deviceClass);
    QCOMPARE(actual.deviceSubClass, expected.deviceSubClass);
    QCOMPARE(actual.addr, expected.addr);
    QCOMPARE(actual.busno, expected.busno);
    QCOMPARE(actual.bcdDevice, expected.bcdDevice);
    QCOMPARE(actual.deviceProtocol, expected.deviceProtocol);
    QCOMPARE(actual.numInterfaces, expected.numInterfaces);
    QCOMPARE(actual.portNumber, expected.portNumber);
    QCOMPARE(actual.driverData, expected.driverData);
    QCOMPARE(actual.driverDataLength, expected.driverDataLength);
    QCOMPARE(actual.interfaceNumber, expected.interfaceNumber);
    QCOMPARE(actual.bNumConfigurations, expected.bNumConfigurations);
    QCOMPARE(actual.tlsFlag, expected.tlsFlag);
    QCOMPARE(actual.tlsPort, expected.tlsPort);
    QCOMPARE(actual.prolonged, expected.prolonged);
    QCOMPARE(actual.ownerName, expected.ownerName);
    QCOMPARE(actual.portKey, expected.portKey);
    QCOMPARE(actual.serverVersion, expected.serverVersion);
    QCOMPARE(actual.iadFirstInterface, expected.iadFirstInterface);
    QCOMPARE(actual.iadInterfaceCount, expected.iadInterfaceCount);
    QCOMPARE(actual.bcdUSB, expected.bcdUSB);
    QCOMPARE(actual.speed, expected.speed);
    QCOMPARE(actual.bMaxPacketSize0, expected.bMaxPacketSize0);
    QCOMPARE(actual.certPin, expected.certPin);
    QCOMPARE(actual.serialNumber, expected.serialNumber);
    QCOMPARE(actual.virtualPort, expected.virtualPort);
}

// The count is in UTF-16 units, the measure the field limits use, and not in characters.
QString units(int count, char16_t unit)
{
    return QString(count, QChar(unit));
}

} // namespace

class Tst_deviceinfocodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encodeGoldenField_data();
    void encodeGoldenField();
    void encodeGoldenWhole();
    void decodeGolden();
    void encodeZeroRecord();
    void encodeTextLimits_data();
    void encodeTextLimits();
    void decodeTexts_data();
    void decodeTexts();
    void driverDataLengthCapped();
    void nestedAtOffset();
};

void Tst_deviceinfocodec::encodeGoldenField_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("expected");
    for (const auto &field : goldenFields())
        QTest::newRow(field.name) << field.offset << field.bytes;
}

void Tst_deviceinfocodec::encodeGoldenField()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, expected);
    const QByteArray bytes = DeviceInfoCodec::encode(goldenInfo());
    // Hex text makes a failure readable. A record that is too short fails too, because mid() then
    // returns fewer bytes than expected.
    QCOMPARE(bytes.mid(offset, expected.size()).toHex(' '), expected.toHex(' '));
}

// Also proves that every byte no field names stays zero.
void Tst_deviceinfocodec::encodeGoldenWhole()
{
    const QByteArray bytes = DeviceInfoCodec::encode(goldenInfo());
    const QByteArray expected = goldenBytes();
    // The size has to be checked before the loop, which indexes both arrays up to the expected
    // size.
    QCOMPARE(bytes.size(), 1444);
    // Comparing byte by byte lets the failure name the offset.
    for (int i = 0; i < expected.size(); ++i) {
        if (bytes[i] != expected[i])
            QFAIL(qPrintable(QStringLiteral("byte %1 differs").arg(i)));
    }
}

void Tst_deviceinfocodec::decodeGolden()
{
    DEVICE_INFO info;
    // The input is the hand-written record and not the output of encode(), so the same mistake in
    // both directions cannot cancel itself out.
    QCOMPARE(DeviceInfoCodec::decode(goldenBytes(), info), ResultSuccess);
    compareInfo(info, goldenInfo());
}

void Tst_deviceinfocodec::encodeZeroRecord()
{
    // This also depends on the defaults of DEVICE_INFO: a member that started out with another
    // value than zero would show up here.
    QCOMPARE(DeviceInfoCodec::encode(DEVICE_INFO()), QByteArray(1444, '\0'));
}

void Tst_deviceinfocodec::encodeTextLimits_data()
{
    QTest::addColumn<QString>("ownerName");
    QTest::addColumn<QByteArray>("portKey");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("expected");

    // The key bytes take 1080 to 1143, and byte 1144 is kept for the NUL.
    const QByteArray key64(64, 'k');
    QTest::newRow("port key of exactly 64 bytes ended by byte 1144")
        << QString() << key64 << QString() << 1080 << key64 + QByteArray(1, '\0');
    // The 65th byte is cut off. Two zeros are expected, so byte 1145 in front of the server
    // version is covered as well.
    QTest::newRow("port key of 65 bytes never reaches byte 1144")
        << QString() << QByteArray(65, 'k') << QString() << 1080 << key64 + QByteArray(2, '\0');

    // Each round adds one 'S' as a little-endian UTF-16 unit, 250 bytes in all.
    QByteArray serial125;
    for (int i = 0; i < 125; ++i)
        serial125 += QByteArray::fromHex("5300");
    // With its NUL the text fills the 252 bytes of the field. The other four expected zeros are
    // the virtual port at 1440, which the text must not reach.
    QTest::newRow("serial of 125 characters stored with its NUL")
        << QString() << QByteArray() << units(125, u'S') << 1188 << serial125 + QByteArray(6, '\0');
    // 126 units would fill the field and leave no room for the NUL. A serial number that does not
    // fit is dropped as a whole, whereas the owner name and the port key are cut.
    QTest::newRow("serial of 126 characters left empty")
        << QString() << QByteArray() << units(126, u'S') << 1188 << QByteArray(252, '\0');

    // 256 units take bytes 566 to 1077, and the NUL takes the last two bytes before the port key.
    QByteArray owner256;
    for (int i = 0; i < 256; ++i)
        owner256 += QByteArray::fromHex("6f00");
    QTest::newRow("owner name of 300 units cut to 256 and NUL")
        << units(300, u'o') << QByteArray() << QString() << 566 << owner256 + QByteArray(2, '\0');
    // The emoji is two units, which makes 257. A plain cut at 256 would keep half of the pair, so
    // the whole pair goes: 255 units or 510 bytes remain, followed by zeros.
    QTest::newRow("owner name cut does not split a surrogate pair")
        << units(255, u'o') + QStringLiteral("\U0001F600") << QByteArray() << QString() << 566
        << owner256.left(510) + QByteArray(4, '\0');
}

void Tst_deviceinfocodec::encodeTextLimits()
{
    QFETCH(QString, ownerName);
    QFETCH(QByteArray, portKey);
    QFETCH(QString, serialNumber);
    QFETCH(int, offset);
    QFETCH(QByteArray, expected);

    DEVICE_INFO info;
    info.ownerName = ownerName;
    info.portKey = portKey;
    info.serialNumber = serialNumber;
    const QByteArray bytes = DeviceInfoCodec::encode(info);
    QCOMPARE(bytes.size(), 1444);
    QCOMPARE(bytes.mid(offset, expected.size()).toHex(' '), expected.toHex(' '));
}

void Tst_deviceinfocodec::decodeTexts_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("fieldBytes");
    QTest::addColumn<QString>("ownerName");
    QTest::addColumn<QByteArray>("portKey");
    QTest::addColumn<QString>("serialNumber");

    QTest::newRow("owner name ends at the first NUL")
        << 566 << QByteArray::fromHex("610062000000630064000000") << QStringLiteral("ab") << QByteArray() << QString();
    // Two 'x' bytes form one unit 0x7878. All 514 bytes give 257 units, one more than encode()
    // writes, and reading must stop at 1080 instead of running on in search of a NUL.
    QTest::newRow("owner name without NUL ends with its field")
        << 566 << QByteArray(514, 'x') << units(257, u'\u7878') << QByteArray() << QString();
    // QByteArrayLiteral takes its size from the literal, so the NUL and the bytes behind it really
    // reach the record.
    QTest::newRow("port key ends at the first NUL")
        << 1080 << QByteArrayLiteral("k1\0zz") << QString() << QByteArrayLiteral("k1") << QString();
    // Byte 1144 is filled too, but the key is read from its 64 bytes only.
    QTest::newRow("port key of 64 bytes ignores byte 1144")
        << 1080 << QByteArray(65, 'k') << QString() << QByteArray(64, 'k') << QString();
    QTest::newRow("serial number ends at the first NUL")
        << 1188 << QByteArray::fromHex("530000007800") << QString() << QByteArray() << QStringLiteral("S");
}

void Tst_deviceinfocodec::decodeTexts()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, fieldBytes);
    QFETCH(QString, ownerName);
    QFETCH(QByteArray, portKey);
    QFETCH(QString, serialNumber);

    // Everything but the one field is zero, so the two other texts must come back empty. That also
    // catches a text read from the wrong offset.
    QByteArray bytes(1444, '\0');
    bytes.replace(offset, fieldBytes.size(), fieldBytes);
    DEVICE_INFO info;
    QCOMPARE(DeviceInfoCodec::decode(bytes, info), ResultSuccess);
    QCOMPARE(info.ownerName, ownerName);
    QCOMPARE(info.portKey, portKey);
    QCOMPARE(info.serialNumber, serialNumber);
}

// A length above the 512 bytes of the field never leaves the codec, either way.
void Tst_deviceinfocodec::driverDataLengthCapped()
{
    QByteArray bytes(1444, '\0');
    // The two bytes read as 65535, and decode() still succeeds with the length lowered to 512.
    bytes[556] = char(0xff);
    bytes[557] = char(0xff);
    DEVICE_INFO info;
    QCOMPARE(DeviceInfoCodec::decode(bytes, info), ResultSuccess);
    QCOMPARE(info.driverDataLength, uint16_t(512));

    info.driverDataLength = 600;
    // 512 is 0x0200, stored as 00 02.
    QCOMPARE(DeviceInfoCodec::encode(info).mid(556, 2), QByteArray::fromHex("0002"));
}

// The port-request record carries the DEVICE_INFO at byte 0 and its own
// fields right behind it: encodeInto must stay inside its 1444 bytes.
void Tst_deviceinfocodec::nestedAtOffset()
{
    // Four marker bytes on each side show a write outside the record. They are not zero, so stray
    // zeros would show as well.
    QByteArray outer(1444 + 8, '\x55');
    // The target is filled with 0x55 and then compared with goldenBytes(), so encodeInto() must
    // write the zeros of gaps and text tails itself and cannot count on a cleared buffer.
    DeviceInfoCodec::encodeInto(goldenInfo(), outer.data() + 4);
    QCOMPARE(outer.left(4), QByteArray(4, '\x55'));
    QCOMPARE(outer.mid(4, 1444), goldenBytes());
    QCOMPARE(outer.right(4), QByteArray(4, '\x55'));

    DEVICE_INFO info;
    // Only a pointer is passed, so the caller has to make sure that 1444 bytes follow it.
    DeviceInfoCodec::decodeFrom(outer.constData() + 4, info);
    compareInfo(info, goldenInfo());
}

QTEST_GUILESS_MAIN(Tst_deviceinfocodec)
#include "tst_deviceinfocodec.moc"
