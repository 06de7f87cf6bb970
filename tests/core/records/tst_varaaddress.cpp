/*
 * Tests the VARA_ADDRESS record: its layout of 28 bytes, the comparison of two addresses, the
 * conversion from and to InAddr, and the address text. The builders ipv4() and ipv6() make the
 * input for most rows. The tests lean on each other's subjects: results converted from InAddr are
 * compared in encoded form, and the way back from InAddr is judged with isSameVaraAddress(). If
 * the codec or the comparison breaks, those tests fail along with their own.
 */
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/records/varaaddresscodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

Q_DECLARE_METATYPE(VARA_ADDRESS)
Q_DECLARE_METATYPE(InAddr)

namespace {

// The family keeps its default of 0, which marks IPv4, and address bytes 4 to 15 stay zero.
VARA_ADDRESS ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    VARA_ADDRESS address;
    address.address = {a, b, c, d};
    address.port = port;
    return address;
}

VARA_ADDRESS ipv6(std::array<uint8_t, 16> bytes, uint16_t port, uint32_t interfaceIndex)
{
    VARA_ADDRESS address;
    address.address = bytes;
    address.family = 1;
    address.port = port;
    address.interfaceIndex = interfaceIndex;
    return address;
}

const std::array<uint8_t, 16> documentationIpv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

} // namespace

class Tst_varaaddress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
    void decodeShort();
    void nestedAtOffset();
    void isSame_data();
    void isSame();
    void fromInAddr_data();
    void fromInAddr();
    void toInAddr_data();
    void toInAddr();
    void text_data();
    void text();
};

void Tst_varaaddress::codec_data()
{
    QTest::addColumn<VARA_ADDRESS>("address");
    QTest::addColumn<QByteArray>("bytes");
    // The layout is 16 address bytes, then family, port and interface index with 4 bytes each. The
    // port has only 16 bits in the struct, so the upper half of its slot is zero.
    QTest::newRow("IPv4 in network order, port LE")
        << ipv4(192, 0, 2, 1, 9200)
        << QByteArray::fromHex("c0000201000000000000000000000000" "00000000" "f0230000" "00000000");
    // The port and the index are made of differing bytes, so a wrong byte order cannot go
    // unnoticed.
    QTest::newRow("IPv6 with family, port and interface index")
        << ipv6(documentationIpv6, 0x1234, 0x01020304)
        << QByteArray::fromHex("20010db8000000000000000000000001" "01000000" "34120000" "04030201");
}

void Tst_varaaddress::codec()
{
    QFETCH(VARA_ADDRESS, address);
    QFETCH(QByteArray, bytes);

    QCOMPARE(VaraAddressCodec::encode(address).toHex(' '), bytes.toHex(' '));

    VARA_ADDRESS decoded;
    QCOMPARE(VaraAddressCodec::decode(bytes, decoded), ResultSuccess);
    QCOMPARE(decoded.address, address.address);
    QCOMPARE(decoded.family, address.family);
    QCOMPARE(decoded.port, address.port);
    QCOMPARE(decoded.interfaceIndex, address.interfaceIndex);
}

void Tst_varaaddress::decodeShort()
{
    // The record starts with known content so that the test can see whether a failed decode
    // touches it.
    VARA_ADDRESS address = ipv4(10, 0, 0, 1, 1);
    // 27 bytes are one too few. Had they been decoded all the same, the port would have become
    // 0x0101 instead of staying 1.
    QCOMPARE(VaraAddressCodec::decode(QByteArray(27, '\x01'), address), ResultInvalidParameter);
    QCOMPARE(address.port, uint16_t(1));
}

// DEVICE_INFO and the port-request record write it between their own fields.
void Tst_varaaddress::nestedAtOffset()
{
    // Two marker bytes on each side of the 28 show a write outside the record.
    QByteArray outer(28 + 4, '\x55');
    VaraAddressCodec::encodeInto(ipv4(192, 0, 2, 1, 9200), outer.data() + 2);
    QCOMPARE(outer.left(2), QByteArray(2, '\x55'));
    QCOMPARE(outer.mid(2, 28), VaraAddressCodec::encode(ipv4(192, 0, 2, 1, 9200)));
    QCOMPARE(outer.right(2), QByteArray(2, '\x55'));
}

void Tst_varaaddress::isSame_data()
{
    QTest::addColumn<VARA_ADDRESS>("first");
    QTest::addColumn<VARA_ADDRESS>("second");
    QTest::addColumn<bool>("same");

    QTest::newRow("same IPv4, other port") << ipv4(192, 0, 2, 1, 9200) << ipv4(192, 0, 2, 1, 9443) << true;
    QTest::newRow("IPv4 differs in the last byte") << ipv4(192, 0, 2, 1, 9200) << ipv4(192, 0, 2, 2, 9200) << false;
    // Only the first four bytes count for family 0, so leftovers behind them must not make two
    // equal servers differ.
    VARA_ADDRESS padded = ipv4(192, 0, 2, 1, 9200);
    padded.address[15] = 0x7f;
    QTest::newRow("IPv4 ignores bytes 4-15") << ipv4(192, 0, 2, 1, 9200) << padded << true;
    // The short list leaves the other twelve bytes zero, so both records hold the same 16 bytes
    // and the family alone tells them apart.
    QTest::newRow("IPv4 and IPv6 with equal first four bytes")
        << ipv4(0x20, 0x01, 0x0d, 0xb8, 9200) << ipv6({0x20, 0x01, 0x0d, 0xb8}, 9200, 0) << false;
    QTest::newRow("same IPv6, other port")
        << ipv6(documentationIpv6, 9200, 1) << ipv6(documentationIpv6, 9443, 1) << true;
    // For IPv6 the interface index is part of the identity, because the same link-local address
    // can exist on several links.
    QTest::newRow("same IPv6, other scope")
        << ipv6(documentationIpv6, 9200, 1) << ipv6(documentationIpv6, 9200, 2) << false;
    std::array<uint8_t, 16> other = documentationIpv6;
    other[15] = 0x02;
    QTest::newRow("IPv6 differs in the last byte") << ipv6(documentationIpv6, 9200, 0) << ipv6(other, 9200, 0) << false;
}

void Tst_varaaddress::isSame()
{
    QFETCH(VARA_ADDRESS, first);
    QFETCH(VARA_ADDRESS, second);
    QFETCH(bool, same);
    QCOMPARE(isSameVaraAddress(first, second), same);
    // The result must not depend on the order of the arguments.
    QCOMPARE(isSameVaraAddress(second, first), same);
}

void Tst_varaaddress::fromInAddr_data()
{
    QTest::addColumn<InAddr>("source");
    QTest::addColumn<QByteArray>("bytes");

    InAddr both;
    both.ipv4Address = {192, 0, 2, 1};
    both.ipv4Port = 9200;
    both.ipv6Address = documentationIpv6;
    both.ipv6Port = 9443;
    both.ipv6ScopeId = 3;

    // Both halves are filled, so a mix-up of the kinds shows.
    InAddr kind1 = both;
    kind1.kind = InAddrIpv4;
    QTest::newRow("kind 1 takes the IPv4 half")
        << kind1 << QByteArray::fromHex("c0000201000000000000000000000000" "00000000" "f0230000" "00000000");
    InAddr kind4 = both;
    kind4.kind = InAddrIpv6;
    QTest::newRow("kind 4 takes the IPv6 half with its scope")
        << kind4 << QByteArray::fromHex("20010db8000000000000000000000001" "01000000" "e3240000" "03000000");
    // Neither filled half may leak into the result: address, port and scope must all be zero.
    InAddr kind0 = both;
    kind0.kind = InAddrNone;
    QTest::newRow("kind 0 gives the zero record") << kind0 << QByteArray(28, '\0');
    InAddr kind2 = both;
    kind2.kind = 2;
    QTest::newRow("unused kind 2 gives the zero record") << kind2 << QByteArray(28, '\0');
}

void Tst_varaaddress::fromInAddr()
{
    QFETCH(InAddr, source);
    QFETCH(QByteArray, bytes);
    // Encoding the result compares all 28 bytes at once, including the family and the address
    // bytes IPv4 does not use.
    QCOMPARE(VaraAddressCodec::encode(varaAddressFromInAddr(source)).toHex(' '), bytes.toHex(' '));
}

void Tst_varaaddress::toInAddr_data()
{
    QTest::addColumn<VARA_ADDRESS>("source");
    QTest::addColumn<uint32_t>("kind");

    VARA_ADDRESS padded = ipv4(192, 0, 2, 1, 9200);
    // Byte 4 and the interface index have no place in the IPv4 half, so they must be gone after
    // the conversion.
    padded.address[4] = 0x7f;
    padded.interfaceIndex = 3;
    QTest::newRow("family 0: the IPv4 half, bytes 4-15 and the scope left out") << padded << uint32_t(InAddrIpv4);
    QTest::newRow("family 1: IPv6 with its scope") << ipv6(documentationIpv6, 9443, 3) << uint32_t(InAddrIpv6);
    // InAddr knows only one IPv6 kind, so family 2 comes back as family 1. The final comparison
    // still has to call both the same address, which means that any family other than 0 counts as
    // IPv6 there too.
    VARA_ADDRESS family2 = ipv6(documentationIpv6, 9443, 0);
    family2.family = 2;
    QTest::newRow("any other family counts as IPv6") << family2 << uint32_t(InAddrIpv6);
}

void Tst_varaaddress::toInAddr()
{
    QFETCH(VARA_ADDRESS, source);
    QFETCH(uint32_t, kind);

    const InAddr address = inAddrFromVaraAddress(source);
    QCOMPARE(address.kind, kind);
    if (kind == InAddrIpv4) {
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(address.ipv4Address, (std::array<uint8_t, 4>{192, 0, 2, 1}));
        QCOMPARE(address.ipv4Port, source.port);
        // The half that is not in use must stay zero.
        QCOMPARE(address.ipv6Address, (std::array<uint8_t, 16>{}));
        QCOMPARE(address.ipv6ScopeId, 0u);
    } else {
        QCOMPARE(address.ipv6Address, source.address);
        QCOMPARE(address.ipv6Port, source.port);
        QCOMPARE(address.ipv6ScopeId, source.interfaceIndex);
        QCOMPARE(address.ipv4Port, uint16_t(0));
    }
    // Back again: the same server and port.
    const VARA_ADDRESS back = varaAddressFromInAddr(address);
    // A comparison of all fields would fail for the IPv4 row, whose byte 4 and interface index
    // were dropped on the way. isSameVaraAddress() ignores both for family 0.
    QVERIFY(isSameVaraAddress(back, source));
    // The port is checked on its own because isSameVaraAddress() does not look at it.
    QCOMPARE(back.port, source.port);
}

void Tst_varaaddress::text_data()
{
    QTest::addColumn<VARA_ADDRESS>("address");
    QTest::addColumn<QString>("text");
    // The text holds the address alone, without the port.
    QTest::newRow("IPv4 dotted") << ipv4(192, 0, 2, 1, 9200) << QStringLiteral("192.0.2.1");
    QTest::newRow("zero record") << VARA_ADDRESS() << QStringLiteral("0.0.0.0");
    QTest::newRow("IPv6 compressed") << ipv6(documentationIpv6, 9200, 0) << QStringLiteral("2001:db8::1");
    QTest::newRow("IPv6 all zero") << ipv6({}, 0, 0) << QStringLiteral("::");
}

void Tst_varaaddress::text()
{
    QFETCH(VARA_ADDRESS, address);
    QFETCH(QString, text);
    QCOMPARE(varaAddressText(address), text);
}

QTEST_GUILESS_MAIN(Tst_varaaddress)
#include "tst_varaaddress.moc"
