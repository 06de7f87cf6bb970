/*
 * Holds the InAddr codec against two hand-written records of 68 bytes, one per address kind, and
 * runs each row through encode() and decode().
 */
#include <core/records/inaddrcodec.h>
#include <core/util/serviceresult.h>

#include <QtTest>

Q_DECLARE_METATYPE(InAddr)

class Tst_inaddrcodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codec_data();
    void codec();
};

void Tst_inaddrcodec::codec_data()
{
    QTest::addColumn<InAddr>("address");
    QTest::addColumn<QByteArray>("bytes");

    InAddr v4;
    v4.kind = InAddrIpv4;
    v4.ipv4Address = {192, 0, 2, 1};
    v4.ipv4Port = 9200;
    // The kind is at byte 0, the IPv4 address at byte 12 and its port at byte 16. The IPv6 half
    // behind them stays zero.
    QTest::newRow("IPv4 in network order, port LE")
        << v4
        << QByteArray::fromHex("01000000" "00000000" "00000000" "c0000201" "f0230000")
               + QByteArray(48, '\0');

    InAddr v6;
    v6.kind = InAddrIpv6;
    v6.ipv6Address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    v6.ipv6Port = 9443;
    v6.ipv6ScopeId = 0x01020304;
    // The IPv6 half starts at byte 20. Scope 0x01020304 has four different bytes, so its
    // little-endian order is visible.
    QTest::newRow("IPv6 with port and scope")
        << v6
        << QByteArray::fromHex("04000000" "00000000" "00000000" "00000000" "00000000"
                               "20010db8000000000000000000000001" "e3240000" "04030201")
               + QByteArray(24, '\0');
}

void Tst_inaddrcodec::codec()
{
    QFETCH(InAddr, address);
    QFETCH(QByteArray, bytes);

    QCOMPARE(InAddrCodec::encode(address).toHex(' '), bytes.toHex(' '));

    InAddr decoded;
    QCOMPARE(InAddrCodec::decode(bytes, decoded), ResultSuccess);
    // The half that is not in use is compared too and must decode to its defaults.
    QCOMPARE(decoded.kind, address.kind);
    QCOMPARE(decoded.ipv4Address, address.ipv4Address);
    QCOMPARE(decoded.ipv4Port, address.ipv4Port);
    QCOMPARE(decoded.ipv6Address, address.ipv6Address);
    QCOMPARE(decoded.ipv6Port, address.ipv6Port);
    QCOMPARE(decoded.ipv6ScopeId, address.ipv6ScopeId);
}

QTEST_GUILESS_MAIN(Tst_inaddrcodec)
#include "tst_inaddrcodec.moc"
