/*
 * Checks the parser that turns a service reply into an address and device details, the look-up of
 * one attribute by name, and the builder of such replies. Apart from the empty datagram, the
 * parser rows start from what the builder makes, some of them damaged in one place or followed by
 * stray bytes. Builder and parser could therefore share a mistake unnoticed, which is why
 * buildReply() compares the builder with bytes spelt out in hexadecimal. The tests share no
 * changing state and do not depend on their order.
 */
#include <core/net/slpreply.h>
#include <core/util/bytes.h>

#include <QTest>

namespace {

// Wraps a URL, well-formed or not, in a reply whose header fits it. A row with a bad URL is thus
// refused for the URL and not for a wrong length.
QByteArray reply(const QByteArray &url)
{
    return slpBuildReply(url);
}

// The datagram with one 16-bit field overwritten.
QByteArray patched(QByteArray datagram, size_t offset, uint16_t value)
{
    // The datagram is a copy, so the caller's bytes stay as they are. The field is written high
    // byte first, and the offset has to leave room for two bytes, because it is not checked here.
    putU16Be(datagram.data(), offset, value);
    return datagram;
}

// The one-byte counterpart of patched(), for header fields such as version and function.
QByteArray patchedByte(QByteArray datagram, qsizetype offset, char value)
{
    datagram[offset] = value;
    return datagram;
}

// The first parser row shows that this URL is accepted. The rows that damage a header field or cut
// the datagram start from it, so a refusal there comes from the damage.
const QByteArray Minimal = "service:x-kvxps://10.0.0.5;x-kvx-name=A;x-kvx-up=9200,9443";

} // namespace

class TestSlpReply : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseSlpReply_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("address");
        // name|product|version|projectText
        QTest::addColumn<QStringList>("texts");
        // swId, numberOfPorts, port, sslPort, project
        QTest::addColumn<QList<int>>("numbers");

        const QString v4Sender = QStringLiteral("10.0.0.5");
        // The scope eth7 is expected on link-local and site-local addresses of the reply, since
        // such an address is of use only together with an interface.
        const QString v6Sender = QStringLiteral("fe80::99%eth7");
        const QStringList noTexts{QString(), QString(), QString(), QString()};

        QTest::newRow("IPv4 with name and ports")
            << reply(Minimal) << v4Sender << true << "10.0.0.5" << QStringList{"A", "", "", ""}
            << QList<int>{0, 0, 9200, 9443, 0};
        // The port count comes from the product text: "KVX RYX Hub 4" gives 4. The project is read
        // as hexadecimal, so 0126 is 256 + 32 + 6 = 294, and the text after the colon is kept
        // apart.
        QTest::newRow("every attribute")
            << reply("service:x-kvxps://192.168.1.20;x-kvx-name=RYX-00C0FFEE;x-kvx-product=KVX RYX Hub 4;"
                     "x-kvx-ver=4.0.7;x-kvx-swid=0x6;x-kvx-up=9200,9443;x-kvx-project=0126:Demo")
            << v4Sender << true << "192.168.1.20" << QStringList{"RYX-00C0FFEE", "KVX RYX Hub 4", "4.0.7", "Demo"}
            << QList<int>{6, 4, 9200, 9443, 294};
        // The literal is split after \xbc because the following "c" is a hexadecimal digit and
        // would be taken into the escape.
        QTest::newRow("values as UTF-8, trimmed")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-name= K\xc3\xbc" "che ;x-kvx-ver=1") << v4Sender << true
            << "10.0.0.5" << QStringList{"K\u00fcche", "", "1", ""} << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("IPv6 link-local takes the sender's scope")
            << reply("service:x-kvxps://[fe80::1];x-kvx-name=A") << v6Sender << true << "fe80::1%eth7"
            << QStringList{"A", "", "", ""} << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("IPv6 site-local takes the sender's scope")
            << reply("service:x-kvxps://[fec0::5];") << v6Sender << true << "fec0::5%eth7" << noTexts
            << QList<int>{0, 0, 0, 0, 0};
        // The scope %9 inside the URL is dropped. A scope is taken from the sender alone, and this
        // sender has none.
        QTest::newRow("IPv6 link-local from a sender without scope")
            << reply("service:x-kvxps://[fe80::1%9];") << QStringLiteral("fe80::99") << true << "fe80::1" << noTexts
            << QList<int>{0, 0, 0, 0, 0};
        // The sender has a scope here as well, but a global address does not take it over.
        QTest::newRow("global IPv6 stays without scope")
            << reply("service:x-kvxps://[2001:db8::5];") << v6Sender << true << "2001:db8::5" << noTexts
            << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("IPv6 without brackets")
            << reply("service:x-kvxps://2001:db8::5;") << v6Sender << true << "2001:db8::5" << noTexts
            << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("address text trimmed")
            << reply("service:x-kvxps:// 10.0.0.5 ;") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 0, 0, 0};
        // The address ends at the first semicolon. A search for brackets across the whole URL
        // would return fe80::1 here.
        QTest::newRow("brackets after the semicolon are an attribute's")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-name=[fe80::1]") << v4Sender << true << "10.0.0.5"
            << QStringList{"[fe80::1]", "", "", ""} << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("no attributes") << reply("service:x-kvxps://10.0.0.5;") << v4Sender << true << "10.0.0.5"
                                       << noTexts << QList<int>{0, 0, 0, 0, 0};
        // Without a comma the attribute is passed over and both ports stay 0, even though 9200 is
        // a valid number.
        QTest::newRow("x-kvx-up with one field") << reply("service:x-kvxps://10.0.0.5;x-kvx-up=9200") << v4Sender
                                                 << true << "10.0.0.5" << noTexts << QList<int>{0, 0, 0, 0, 0};
        // Once there are two fields, one that is not a number falls back to its default, 9200 for
        // the plain port and 9443 for the SSL port.
        QTest::newRow("x-kvx-up with no numbers")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-up=abc,") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 9200, 9443, 0};
        QTest::newRow("x-kvx-up plain port not a number")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-up=abc,9443") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 9200, 9443, 0};
        // 70000 does not fit into 16 bits and gives the default 9200, not the cut-off value 4464.
        // The second field is kept, and the third is ignored.
        QTest::newRow("x-kvx-up above 16 bits")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-up=70000,1234,5") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 9200, 1234, 0};
        QTest::newRow("x-kvx-swid decimal") << reply("service:x-kvxps://10.0.0.5;x-kvx-swid=6") << v4Sender << true
                                            << "10.0.0.5" << noTexts << QList<int>{6, 0, 0, 0, 0};
        // The base follows the prefix as in C: 0x6 is hexadecimal, 6 is decimal, and 010 is octal
        // and gives 8.
        QTest::newRow("x-kvx-swid octal") << reply("service:x-kvxps://10.0.0.5;x-kvx-swid=010") << v4Sender << true
                                          << "10.0.0.5" << noTexts << QList<int>{8, 0, 0, 0, 0};
        QTest::newRow("x-kvx-swid no number") << reply("service:x-kvxps://10.0.0.5;x-kvx-swid=six") << v4Sender
                                              << true << "10.0.0.5" << noTexts << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("x-kvx-project without text")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-project=0126") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 0, 0, 294};
        // The number is the first four characters, and 0127 in hexadecimal is 295. Without a colon
        // behind them the rest is not taken as the text.
        QTest::newRow("x-kvx-project without a colon")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-project=0127Demo") << v4Sender << true << "10.0.0.5"
            << noTexts << QList<int>{0, 0, 0, 0, 295};
        QTest::newRow("x-kvx-project colon without text")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-project=0126:") << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 0, 0, 294};
        // Fewer than four digits give project 0, not 0x12.
        QTest::newRow("x-kvx-project short") << reply("service:x-kvxps://10.0.0.5;x-kvx-project=12") << v4Sender
                                             << true << "10.0.0.5" << noTexts << QList<int>{0, 0, 0, 0, 0};
        // Number and text are read independently: a number that does not parse gives 0, and the
        // text after the colon is still kept.
        QTest::newRow("x-kvx-project not hexadecimal")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-project=zz26:Demo") << v4Sender << true << "10.0.0.5"
            << QStringList{"", "", "", "Demo"} << QList<int>{0, 0, 0, 0, 0};

        // The attributes are the first URL's; nothing after it is read.
        QTest::newRow("attribute after the URL not read")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-ver=1") + ";x-kvx-name=EVIL;" << v4Sender << true
            << "10.0.0.5" << QStringList{"", "", "1", ""} << QList<int>{0, 0, 0, 0, 0};
        // The added bytes lie behind the length stated in the header, so the value is "A" and not
        // "ABC".
        QTest::newRow("value ends with the URL")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-name=A") + "BC;" << v4Sender << true << "10.0.0.5"
            << QStringList{"A", "", "", ""} << QList<int>{0, 0, 0, 0, 0};
        // Together with the added bytes the name would read x-kvx-name. The URL ends in the middle
        // of it, so no name is found.
        QTest::newRow("name cut by the URL's end")
            << reply("service:x-kvxps://10.0.0.5;x-kvx-na") + "me=EVIL" << v4Sender << true << "10.0.0.5" << noTexts
            << QList<int>{0, 0, 0, 0, 0};

        // Filler for the refused rows, whose address, texts and numbers are not compared.
        const QList<int> none{0, 0, 0, 0, 0};
        QTest::newRow("no //") << reply("service:x-kvxps:10.0.0.5;x-kvx-name=A") << v4Sender << false << "" << noTexts
                               << none;
        QTest::newRow("no ;") << reply("service:x-kvxps://10.0.0.5") << v4Sender << false << "" << noTexts << none;
        // Both separators are present, but the semicolon comes first, so no address lies between
        // them.
        QTest::newRow("; before //") << reply("service:x-kvxps:;//10.0.0.5") << v4Sender << false << "" << noTexts
                                     << none;
        QTest::newRow("empty address") << reply("service:x-kvxps://;x-kvx-name=A") << v4Sender << false << ""
                                       << noTexts << none;
        QTest::newRow("empty brackets") << reply("service:x-kvxps://[];x-kvx-name=A") << v4Sender << false << ""
                                        << noTexts << none;
        // The text has to be a literal address. A host name is refused and not looked up.
        QTest::newRow("no address") << reply("service:x-kvxps://server.example;x-kvx-name=A") << v4Sender << false
                                    << "" << noTexts << none;
        QTest::newRow("other service type") << reply("service:printer://10.0.0.5;x-kvx-name=A") << v4Sender << false
                                            << "" << noTexts << none;
        QTest::newRow("service type in other case") << reply("SERVICE:X-KVXPS://10.0.0.5;x") << v4Sender << false
                                                    << "" << noTexts << none;
        // The URL is still in the datagram. The count alone says that there is none, and the reply
        // is refused for it.
        QTest::newRow("URL count 0") << patched(reply(Minimal), SlpReplyCodec::OffUrlCount, 0) << v4Sender << false
                                     << "" << noTexts << none;
        QTest::newRow("error code non-zero") << patched(reply(Minimal), SlpReplyCodec::OffErrorCode, 1) << v4Sender
                                             << false << "" << noTexts << none;
        QTest::newRow("version 2") << patchedByte(reply(Minimal), SlpHeader::OffVersion, 2) << v4Sender << false
                                   << "" << noTexts << none;
        // Function 1 marks a request, which must not be taken for a reply even when the rest of it
        // would parse.
        QTest::newRow("a request") << patchedByte(reply(Minimal), SlpHeader::OffFunction, 1) << v4Sender << false
                                   << "" << noTexts << none;
        // One byte less than the 20 bytes that stand before the URL, so even the fixed part is
        // incomplete.
        QTest::newRow("19 bytes") << reply(Minimal).left(19) << v4Sender << false << "" << noTexts << none;
        // The stated length no longer fits the data. The reply is refused as a whole and not read
        // up to where it ends.
        QTest::newRow("URL one byte short") << reply(Minimal).chopped(1) << v4Sender << false << "" << noTexts << none;
        QTest::newRow("URL length past the end") << patched(reply(Minimal), SlpReplyCodec::OffUrlLength, 0xffff)
                                                 << v4Sender << false << "" << noTexts << none;
        QTest::newRow("empty datagram") << QByteArray() << v4Sender << false << "" << noTexts << none;
    }

    void parseSlpReply()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, sender);
        QFETCH(bool, ok);
        QFETCH(QString, address);
        QFETCH(QStringList, texts);
        QFETCH(QList<int>, numbers);

        QHostAddress parsed;
        // Left over from an earlier reply: a parse must overwrite every field.
        KvxDeviceInfo info{"old", "old", "old", "old", 1, 1, 1, 1, 1};
        QCOMPARE(::parseSlpReply(datagram, QHostAddress(sender), parsed, info), ok);
        // What a refused reply leaves in the two output arguments is not checked.
        if (!ok)
            return;
        // The text of a QHostAddress includes the scope, so this comparison also covers the rows
        // about %eth7.
        QCOMPARE(parsed.toString(), address);
        // QString compares null and empty as equal, so the rows may use "" and QString() alike for
        // a missing attribute.
        QCOMPARE(QStringList({info.name, info.product, info.version, info.projectText}), texts);
        QCOMPARE(QList<int>({info.swId, info.numberOfPorts, info.port, info.sslPort, info.project}), numbers);
    }

    void slpAttributeValue_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("endOffset");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("value");

        // 30 characters: the first name starts at 1 with its equals sign at 11, and the second
        // starts at 18 with its value at 29. The end offsets below refer to these positions.
        const QByteArray text = ";x-kvx-ver = 1.2 ;x-kvx-swid=6";
        const int end = int(text.size());
        QTest::newRow("blanks trimmed") << text << end << "x-kvx-ver" << QByteArray("1.2");
        QTest::newRow("last value runs to the end offset") << text << end << "x-kvx-swid" << QByteArray("6");
        // End offset 29 is exclusive and leaves out the "6", so the equals sign is found but
        // nothing follows it.
        QTest::newRow("end offset cuts the value") << text << end - 1 << "x-kvx-swid" << QByteArray("");
        QTest::newRow("name past the end offset") << text << 12 << "x-kvx-swid" << QByteArray();
        // The name ends at 9 and lies within the limit of 10, but the equals sign at 11 does not,
        // so there is no value.
        QTest::newRow("= past the end offset") << text << 10 << "x-kvx-ver" << QByteArray();
        // An end offset beyond the data is held to the size of the data.
        QTest::newRow("end offset beyond the data") << text << end + 100 << "x-kvx-swid" << QByteArray("6");
        QTest::newRow("negative end offset") << text << -1 << "x-kvx-ver" << QByteArray();
        QTest::newRow("missing name") << text << end << "x-kvx-name" << QByteArray();
        QTest::newRow("name without =") << QByteArray(";x-kvx-name;") << 12 << "x-kvx-name" << QByteArray();
        // The search finds the name inside x-kvx-namex, then goes on to the next equals sign and
        // returns "1". A longer name that begins with the wanted one therefore wins if it comes
        // first.
        QTest::newRow("first occurrence, no word boundary")
            << QByteArray(";x-kvx-namex=1;x-kvx-name=2") << 27 << "x-kvx-name" << QByteArray("1");
        QTest::newRow("empty value") << QByteArray(";x-kvx-name=;x") << 14 << "x-kvx-name" << QByteArray("");
    }

    void slpAttributeValue()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, endOffset);
        QFETCH(QString, name);
        QFETCH(QByteArray, value);
        QCOMPARE(::slpAttributeValue(data, endOffset, name), value);
    }

    void buildReply()
    {
        const QByteArray url = "service:x-kvxps://[fe80::1];x-kvx-name=A";
        // The scope is left out of the URL, and each name and value pair is added after a
        // semicolon.
        QCOMPARE(slpServiceUrl(QHostAddress(QStringLiteral("fe80::1%eth0")), {{"x-kvx-name", "A"}}), url);
        const QByteArray datagram = slpBuildReply(url);
        // The URL is 40 bytes long, which is the 0028 at the end. With the 20 bytes before it the
        // datagram has 60 bytes, which is the 003c after version and function.
        QCOMPARE(datagram.left(20), QByteArray::fromHex("0102003c0000656e00000000000000012a300028"));
        QCOMPARE(datagram.mid(20), url);
        // One byte above the limit gives an empty datagram rather than one with a cut URL or a
        // wrong length.
        QVERIFY(slpBuildReply(QByteArray(qsizetype(SlpReplyCodec::MaxUrlLength) + 1, 'u')).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSlpReply)
#include "tst_slpreply.moc"
