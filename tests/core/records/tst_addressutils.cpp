/*
 * Tests the conversions between VARA_ADDRESS and QHostAddress, and the helpers that pick an
 * address by protocol, turn IPv4 netmasks into prefix lengths and back, and print a number of
 * seconds as text. Each slot ending in _data fills a table, and Qt Test then runs the slot of the
 * same name once per row, which reads its columns with QFETCH. Column names and types therefore
 * have to match in both slots of a pair. The rows with a scope depend on the host's own loopback
 * interface and are left out where none is found.
 */
#include <core/records/addressutils.h>

#include <QNetworkInterface>
#include <QtTest>

#include <climits>

// QTest::addColumn and QFETCH carry values in a QVariant, so the struct must be known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(VARA_ADDRESS)

namespace {

// The bytes are in network order. A shorter list such as {10, 0, 0, 1} fills bytes 0 to 3 and
// leaves bytes 4 to 15 zero, which is what the IPv4 rows rely on.
VARA_ADDRESS record(std::array<uint8_t, 16> bytes, uint32_t family, uint16_t port, uint32_t interfaceIndex)
{
    VARA_ADDRESS address;
    address.address = bytes;
    address.family = family;
    address.port = port;
    address.interfaceIndex = interfaceIndex;
    return address;
}

// This is fe80::1. Link-local addresses are ambiguous without a scope, which makes them the
// natural input for the interface index cases.
const std::array<uint8_t, 16> linkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// The loopback interface exists on every host the tests run on and gives a
// real index and name for the scope cases.
QNetworkInterface loopbackInterface()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        // An index of 0 is Qt's answer for an unknown index and also means "no scope" in the
        // record, so such an interface could not show that the index was carried over.
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack) && interface.index() > 0)
            return interface;
    }
    // An invalid interface tells the callers to skip their scope row.
    return QNetworkInterface();
}

} // namespace

class Tst_addressutils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void toVara_data();
    void toVara();
    void fromVara_data();
    void fromVara();
    void firstAddress_data();
    void firstAddress();
    void prefixLength_data();
    void prefixLength();
    void netmask_data();
    void netmask();
    void timeSpan_data();
    void timeSpan();
};

void Tst_addressutils::toVara_data()
{
    QTest::addColumn<QHostAddress>("address");
    QTest::addColumn<uint16_t>("port");
    QTest::addColumn<VARA_ADDRESS>("expected");

    QTest::newRow("10.0.0.1:9200 in network order")
        << QHostAddress(QStringLiteral("10.0.0.1")) << uint16_t(9200) << record({10, 0, 0, 1}, 0, 9200, 0);
    QTest::newRow("IPv6 without scope")
        << QHostAddress(QStringLiteral("fe80::1")) << uint16_t(9443) << record(linkLocal, 1, 9443, 0);
    // A scope that cannot be resolved is no error: the address bytes and the port are kept and the
    // index is 0, just as without a scope.
    QTest::newRow("IPv6 whose scope names no interface")
        << QHostAddress(QStringLiteral("fe80::1%nosuchif0")) << uint16_t(1) << record(linkLocal, 1, 1, 0);
    QTest::newRow("IPv4-mapped IPv6 stays IPv6")
        << QHostAddress(QStringLiteral("::ffff:192.0.2.1")) << uint16_t(5)
        << record({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 1, 5, 0);
    // The port 9200 is dropped as well, so the result cannot be told from a default-constructed
    // record.
    QTest::newRow("null address gives the zero record, port too")
        << QHostAddress() << uint16_t(9200) << VARA_ADDRESS();
    QTest::newRow("any-protocol address gives the zero record")
        << QHostAddress(QHostAddress::Any) << uint16_t(9200) << VARA_ADDRESS();

    const QNetworkInterface loopback = loopbackInterface();
    if (loopback.isValid()) {
        // The scope goes in as a name and is expected back as an index, so this row passes only if
        // the conversion looks the name up among the host's interfaces.
        QHostAddress scoped(QStringLiteral("fe80::1"));
        scoped.setScopeId(loopback.name());
        QTest::newRow("IPv6 scoped to the loopback interface")
            << scoped << uint16_t(2) << record(linkLocal, 1, 2, uint32_t(loopback.index()));
    }
}

void Tst_addressutils::toVara()
{
    QFETCH(QHostAddress, address);
    QFETCH(uint16_t, port);
    QFETCH(VARA_ADDRESS, expected);

    const VARA_ADDRESS actual = toVaraAddress(address, port);
    QCOMPARE(actual.address, expected.address);
    QCOMPARE(actual.family, expected.family);
    QCOMPARE(actual.port, expected.port);
    QCOMPARE(actual.interfaceIndex, expected.interfaceIndex);
}

void Tst_addressutils::fromVara_data()
{
    QTest::addColumn<VARA_ADDRESS>("address");
    // What parsing the record's address text gives.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("scopeId");

    QTest::newRow("IPv4") << record({192, 0, 2, 1}, 0, 9200, 0) << QStringLiteral("192.0.2.1") << QString();
    // Family 0 with zero bytes is a valid IPv4 address. A null QHostAddress therefore does not
    // survive a round trip: it becomes the zero record, which comes back as 0.0.0.0.
    QTest::newRow("zero record is 0.0.0.0, not null") << VARA_ADDRESS() << QStringLiteral("0.0.0.0") << QString();
    QTest::newRow("IPv4 ignores an interface index") << record({192, 0, 2, 1}, 0, 0, 1)
                                                     << QStringLiteral("192.0.2.1") << QString();
    QTest::newRow("IPv6 with index 0 has no scope") << record(linkLocal, 1, 0, 0) << QStringLiteral("fe80::1")
                                                    << QString();
    QTest::newRow("IPv4-mapped IPv6 as the text route gives it")
        << record({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 1, 0, 0)
        << QStringLiteral("::ffff:192.0.2.1") << QString();

    const QNetworkInterface loopback = loopbackInterface();
    if (loopback.isValid()) {
        QTest::newRow("IPv6 with the loopback's index carries its name")
            << record(linkLocal, 1, 0, uint32_t(loopback.index())) << QStringLiteral("fe80::1") << loopback.name();
    }
}

void Tst_addressutils::fromVara()
{
    QFETCH(VARA_ADDRESS, address);
    QFETCH(QString, text);
    QFETCH(QString, scopeId);

    // The expected address is parsed from text, so the protocol must be the one QHostAddress
    // itself chooses, also for the IPv4-mapped row.
    const QHostAddress expected(text);
    const QHostAddress actual = fromVaraAddress(address);
    QCOMPARE(actual.protocol(), expected.protocol());
    // Without a scope both sides go through toString(), so Qt's own spelling of an address does
    // not matter. With one, the text is put together by hand, for example fe80::1%lo for an
    // interface named lo.
    QCOMPARE(actual.toString(), scopeId.isEmpty() ? expected.toString() : text + QLatin1Char('%') + scopeId);
    QCOMPARE(actual.scopeId(), scopeId);
}

void Tst_addressutils::firstAddress_data()
{
    QTest::addColumn<QList<QHostAddress>>("addresses");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QHostAddress>("expected");

    const QHostAddress v4a(QStringLiteral("192.0.2.1"));
    const QHostAddress v4b(QStringLiteral("192.0.2.2"));
    const QHostAddress v6a(QStringLiteral("2001:db8::1"));
    const QHostAddress v6b(QStringLiteral("2001:db8::2"));
    // Two IPv4 entries follow the IPv6 one, so the row fails both if the first entry is taken
    // blindly and if the last match wins.
    QTest::newRow("IPv4 behind IPv6 entries") << QList<QHostAddress>{v6a, v4a, v4b}
                                              << int(QAbstractSocket::IPv4Protocol) << v4a;
    QTest::newRow("first of two IPv6") << QList<QHostAddress>{v4a, v6a, v6b}
                                       << int(QAbstractSocket::IPv6Protocol) << v6a;
    QTest::newRow("only IPv6, asked for IPv4") << QList<QHostAddress>{v6a, v6b}
                                               << int(QAbstractSocket::IPv4Protocol) << QHostAddress();
    QTest::newRow("empty lookup") << QList<QHostAddress>() << int(QAbstractSocket::IPv6Protocol) << QHostAddress();
}

void Tst_addressutils::firstAddress()
{
    QFETCH(QList<QHostAddress>, addresses);
    QFETCH(int, protocol);
    QFETCH(QHostAddress, expected);

    const QHostAddress actual
        = firstAddressOfProtocol(addresses, QAbstractSocket::NetworkLayerProtocol(protocol));
    QCOMPARE(actual.isNull(), expected.isNull());
    QCOMPARE(actual, expected);
}

void Tst_addressutils::prefixLength_data()
{
    QTest::addColumn<QHostAddress>("netmask");
    QTest::addColumn<int>("length");
    // 8 + 8 + 4 leading one bits make 20, since 240 is 11110000 in binary.
    QTest::newRow("255.255.240.0") << QHostAddress(QStringLiteral("255.255.240.0")) << 20;
    // The mask has gaps, and the eight ones in its third byte are not counted.
    QTest::newRow("stops at the first zero bit") << QHostAddress(QStringLiteral("255.0.255.0")) << 8;
    QTest::newRow("255.255.255.255") << QHostAddress(QStringLiteral("255.255.255.255")) << 32;
    QTest::newRow("0.0.0.0") << QHostAddress(QStringLiteral("0.0.0.0")) << 0;
    QTest::newRow("IPv6 address") << QHostAddress(QStringLiteral("ffff:ffff::")) << 0;
    QTest::newRow("null address") << QHostAddress() << 0;
}

void Tst_addressutils::prefixLength()
{
    QFETCH(QHostAddress, netmask);
    QFETCH(int, length);
    QCOMPARE(prefixLengthFromNetmask(netmask), length);
}

void Tst_addressutils::netmask_data()
{
    QTest::addColumn<unsigned>("length");
    QTest::addColumn<QString>("netmask");
    QTest::newRow("0") << 0u << QStringLiteral("0.0.0.0");
    QTest::newRow("1") << 1u << QStringLiteral("128.0.0.0");
    // 20 one bits fill two bytes and the upper half of the third: 255, 255, 240, 0.
    QTest::newRow("20") << 20u << QStringLiteral("255.255.240.0");
    QTest::newRow("32") << 32u << QStringLiteral("255.255.255.255");
    QTest::newRow("33 is null") << 33u << QString();
    QTest::newRow("largest unsigned is null") << UINT_MAX << QString();
}

void Tst_addressutils::netmask()
{
    QFETCH(unsigned, length);
    QFETCH(QString, netmask);

    const QHostAddress actual = netmaskFromPrefixLength(length);
    // An empty text in the table stands for a null address, which has no IPv4 protocol and so
    // cannot pass the checks in the other branch.
    if (netmask.isEmpty()) {
        QVERIFY(actual.isNull());
    } else {
        QCOMPARE(actual.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(actual.toString(), netmask);
    }
}

void Tst_addressutils::timeSpan_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << QStringLiteral("0s");
    QTest::newRow("59 seconds") << 59 << QStringLiteral("59s");
    QTest::newRow("one minute") << 60 << QStringLiteral("1m:00s");
    QTest::newRow("last second below an hour") << 3599 << QStringLiteral("59m:59s");
    QTest::newRow("one hour") << 3600 << QStringLiteral("1h:00m:00s");
    // 90061 seconds are 25 hours, 1 minute and 1 second. Hours are not folded into days, and the
    // units behind the first one are padded to two digits.
    QTest::newRow("hours beyond a day") << 25 * 3600 + 61 << QStringLiteral("25h:01m:01s");
    QTest::newRow("negative seconds") << -5 << QStringLiteral("-5s");
    // The sign stands once in front, and the units are taken from the magnitude 3661.
    QTest::newRow("negative hours") << -3661 << QStringLiteral("-1h:01m:01s");
    // 596523 hours are 2147482800 seconds, which leaves 847 of 2147483647, or 14 minutes and 7
    // seconds.
    QTest::newRow("largest int") << INT_MAX << QStringLiteral("596523h:14m:07s");
    // The magnitude 2147483648 needs a type wider than int or an unsigned one. It is one second
    // more than in the row above, hence 08s.
    QTest::newRow("smallest int, whose negation overflows an int") << INT_MIN << QStringLiteral("-596523h:14m:08s");
}

void Tst_addressutils::timeSpan()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(timeSpanText(seconds), text);
}

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(Tst_addressutils)
#include "tst_addressutils.moc"
