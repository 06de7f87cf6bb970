/*
 * Checks the request side: building a request around a predicate, the predicate texts themselves,
 * writing a request to a device and reading the predicate back out. The builder is compared with
 * headers spelt out in hexadecimal, and the reader gets such bytes as well as requests from the
 * builder. writeRequest() takes its expected bytes from the builder and so relies on
 * buildRequest() for the format. Some builder rows also use the predicate functions, so a change
 * in a predicate text shows up in buildRequest() as well as in predicates().
 */
#include <core/net/slprequest.h>

#include <QBuffer>
#include <QTest>

class TestSlpRequest : public QObject
{
    Q_OBJECT

private:
    // The 16-byte header for a predicate of the given length, spelt out.
    static QByteArray header(const char *lengthsHex)
    {
        // The rows pass the last byte, the low half of the predicate length, as a literal of its
        // own so that it stands out. The compiler joins the two parts.
        return QByteArray::fromHex(lengthsHex);
    }

private Q_SLOTS:
    void buildRequest_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QByteArray>("predicate");
        QTest::addColumn<QByteArray>("expected");

        // version, function, length (16 + P), flags, dialect, "en", encoding,
        // transaction id, previous responders, P
        const QByteArray ipv4 = "service:x-kvxps://x-kvx-ip == 192.168.1.11/";
        // The predicate has 43 bytes, hexadecimal 2b. With the 16 bytes of the header the whole
        // request has 59, which is the 3b in the length field.
        QTest::newRow("IPv4 discovery") << QByteArray() << slpDiscoveryPredicate(QHostAddress(QStringLiteral("192.168.1.10")))
                                        << header("0101003b0000656e00000000000000" "2b") + ipv4;
        const QByteArray ipv6 = "service:x-kvxps://x-kvx-ipv6 == [fe80::1]/";
        QTest::newRow("IPv6 discovery") << QByteArray() << slpDiscoveryPredicate(QHostAddress(QStringLiteral("fe80::1%eth0")))
                                        << header("0101003a0000656e00000000000000" "2a") + ipv6;
        const QByteArray range = "service:x-kvxps://x-kvx-ip == 10.0.0.7/";
        QTest::newRow("range target") << QByteArray() << slpServerPredicate(QHostAddress(QStringLiteral("10.0.0.7")))
                                      << header("010100370000656e00000000000000" "27") + range;
        QTest::newRow("20-byte predicate") << QByteArray() << QByteArray(20, 'p')
                                           << header("010100240000656e00000000000000" "14") + QByteArray(20, 'p');
        // An empty predicate still makes a complete request of 16 bytes, hexadecimal 10.
        QTest::newRow("empty predicate") << QByteArray() << QByteArray()
                                         << header("010100100000656e00000000000000" "00");
        // The length field is 0x11, 16 + 1, and does not count the two bytes that were already in
        // the output.
        QTest::newRow("appended to what the output holds") << QByteArray("xy") << QByteArray("p")
                                                            << "xy" + header("010100110000656e00000000000000" "01") + "p";
        // Predicates stay far below this; the fields keep their low 16 bits.
        QTest::newRow("lengths keep their low 16 bits") << QByteArray() << QByteArray(0x10000, 'p')
                                                         << header("010100100000656e00000000000000" "00") + QByteArray(0x10000, 'p');
    }

    void buildRequest()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, predicate);
        QFETCH(QByteArray, expected);

        QByteArray out = prefix;
        slpBuildRequest(out, predicate);
        // Comes first because a difference is easier to find in hexadecimal. The 200 characters
        // cover the first 67 bytes and keep the message short for the row with 65536 bytes. The
        // comparison after it covers the rest.
        QCOMPARE(out.toHex(' ').left(200), expected.toHex(' ').left(200));
        QCOMPARE(out, expected);
    }

    void predicates_data()
    {
        QTest::addColumn<QByteArray>("predicate");
        QTest::addColumn<QByteArray>("expected");

        const auto discovery = [](const char *local) { return slpDiscoveryPredicate(QHostAddress(QLatin1String(local))); };
        QTest::newRow("IPv4 discovery names the next address")
            << discovery("192.168.1.10") << QByteArray("service:x-kvxps://x-kvx-ip == 192.168.1.11/");
        QTest::newRow("IPv4 plus one carries into the next byte")
            << discovery("10.0.0.255") << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.1.0/");
        QTest::newRow("IPv4 plus one wraps at the top")
            << discovery("255.255.255.255") << QByteArray("service:x-kvxps://x-kvx-ip == 0.0.0.0/");
        // Unlike IPv4, an IPv6 address is named as it is, without adding one.
        QTest::newRow("IPv6 discovery names the local address without scope")
            << discovery("fe80::1%3") << QByteArray("service:x-kvxps://x-kvx-ipv6 == [fe80::1]/");
        // Leading zeros go, the run of zero groups becomes ::, and the letters turn to lower case.
        QTest::newRow("IPv6 in Qt's compressed form")
            << discovery("2001:0DB8:0:0:0:0:0:0001") << QByteArray("service:x-kvxps://x-kvx-ipv6 == [2001:db8::1]/");
        // Here the address is the wanted server itself, so nothing is added to it as in the
        // discovery form.
        QTest::newRow("one IPv4 server")
            << slpServerPredicate(QHostAddress(QStringLiteral("127.0.0.5")))
            << QByteArray("service:x-kvxps://x-kvx-ip == 127.0.0.5/");
        QTest::newRow("one IPv6 server without its scope")
            << slpServerPredicate(QHostAddress(QStringLiteral("fe80::1%eth0")))
            << QByteArray("service:x-kvxps://x-kvx-ipv6 == [fe80::1]/");
        QTest::newRow("set-IP: a blank after the first comma only")
            << slpSetIpPredicate(QStringLiteral("srv"), QHostAddress(QStringLiteral("10.0.0.5")),
                                 QHostAddress(QStringLiteral("255.255.255.0")), QHostAddress(QStringLiteral("10.0.0.1")))
            << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.0.5, x-kvx-name == srv,x-kvx-ipmask == 255.255.255.0,"
                          "x-kvx-ipgate == 10.0.0.1/");
        // The expected literal is split after \xbc, because the "c" that follows would otherwise
        // be read as part of the escape.
        QTest::newRow("set-IP name as UTF-8")
            << slpSetIpPredicate(QStringLiteral("K\u00fcche"), QHostAddress(QStringLiteral("10.0.0.5")),
                                 QHostAddress(QStringLiteral("255.0.0.0")), QHostAddress(QStringLiteral("10.0.0.1")))
            << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.0.5, x-kvx-name == K\xc3\xbc" "che,"
                          "x-kvx-ipmask == 255.0.0.0,x-kvx-ipgate == 10.0.0.1/");
    }

    void predicates()
    {
        QFETCH(QByteArray, predicate);
        QFETCH(QByteArray, expected);
        // The predicates were already built in the data slot, so just the comparison is left. It
        // is byte for byte, blanks included.
        QCOMPARE(predicate, expected);
    }

    void writeRequest()
    {
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        const QByteArray predicate = slpServerPredicate(QHostAddress(QStringLiteral("10.0.0.7")));
        // The device has to be open for writing. Comparing its whole content also shows that
        // nothing is written before or after the request.
        slpWriteRequest(&device, predicate);
        QByteArray expected;
        slpBuildRequest(expected, predicate);
        QCOMPARE(device.data(), expected);
    }

    void readRequest_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("predicate");

        QByteArray own;
        slpBuildRequest(own, "service:x-kvxps://x-kvx-ip == 10.0.0.7/");
        QTest::newRow("own request") << own << true << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.0.7/");
        // An empty predicate is a valid request, which is why success is reported apart from the
        // predicate.
        QTest::newRow("empty predicate") << header("010100100000656e00000000000000" "00") << true << QByteArray("");
        // The list length 3 covers "abc", and the predicate length 2 follows after it. A reader
        // that took the predicate length from a fixed place would go wrong here. The total is 12 +
        // 2 + 3 + 2 + 2 = 21, hexadecimal 15.
        QTest::newRow("previous responders passed over")
            << header("010100150000656e00000000" "0003") + "abc" + QByteArray::fromHex("0002") + "pq" << true
            << QByteArray("pq");
        QTest::newRow("trailing bytes ignored") << own + "zz" << true
                                                << QByteArray("service:x-kvxps://x-kvx-ip == 10.0.0.7/");
        // One byte less than the smallest request, which is the 16-byte header with an empty
        // predicate.
        QTest::newRow("15 bytes") << own.left(15) << false << QByteArray();
        QTest::newRow("predicate one byte short") << own.chopped(1) << false << QByteArray();
        // The header promises 255 bytes of predicate, and none follow.
        QTest::newRow("predicate length past the end")
            << header("010100100000656e00000000000000" "ff") << false << QByteArray();
        QTest::newRow("responder list past the end")
            << header("010100100000656e00000000" "ffff") + "abc" << false << QByteArray();
        // The list itself fits, but the datagram ends right behind it, so the two bytes of the
        // predicate length cannot be read.
        QTest::newRow("responder list leaves no predicate length")
            << header("010100130000656e00000000" "0003") + "abc" << false << QByteArray();
        // Changes the function byte alone, at index 1, where a request has 1. The next case does
        // the same with the version at index 0.
        QByteArray reply = own;
        reply[1] = 2;
        QTest::newRow("a reply") << reply << false << QByteArray();
        QByteArray version2 = own;
        version2[0] = 2;
        QTest::newRow("version 2") << version2 << false << QByteArray();
    }

    void readRequest()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, ok);
        QFETCH(QByteArray, predicate);

        // A refused datagram must leave the caller's predicate as it was, and this value would
        // show a write that came before the refusal.
        QByteArray read = "untouched";
        QCOMPARE(slpReadRequest(datagram, read), ok);
        QCOMPARE(read, ok ? predicate : QByteArray("untouched"));
    }
};

QTEST_GUILESS_MAIN(TestSlpRequest)
#include "tst_slprequest.moc"
