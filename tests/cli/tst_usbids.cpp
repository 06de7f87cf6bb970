/*
 * Pins down the rules of the usb.ids format by loading small texts and comparing the resulting
 * table with its dump as text. parse() writes a row's bytes to a temporary file, loads that file
 * with loadUsbIds() and passes the table to dump(). The lookups by id are tested on the empty
 * table of a missing file and on the real list, where that is installed.
 */
#include <cli/src/usbids.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The table as text: "vvvv=name" per vendor, " pppp=name" per product.
QString dump(const UsbIdTable &table)
{
    QStringList lines;
    // The expected texts rely on ascending ids: the first row has 1d6b before 046d in its file and
    // expects them the other way round.
    for (auto vendor = table.cbegin(); vendor != table.cend(); ++vendor) {
        // Ids are padded to four lower-case hex digits, so 0x2 becomes 0002.
        lines << QStringLiteral("%1=%2").arg(vendor.key(), 4, 16, QLatin1Char('0')).arg(vendor->name);
        for (auto product = vendor->products.cbegin(); product != vendor->products.cend(); ++product)
            lines << QStringLiteral(" %1=%2").arg(product.key(), 4, 16, QLatin1Char('0')).arg(product.value());
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestUsbIds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void missingFile();
    void debianFile();
};

void TestUsbIds::parse_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    // Comments and empty lines are passed over without ending the list, and the blanks after
    // "Logitech, Inc." are cut off.
    QTest::newRow("vendors and products")
        << QByteArray("# comment\n\n1d6b  Linux Foundation\n\t0002  2.0 root hub\n\t0003  3.0 root hub\n"
                      "046d  Logitech, Inc.  \n\tc52b  Unifying Receiver\n")
        << QStringLiteral("046d=Logitech, Inc.\n c52b=Unifying Receiver\n"
                          "1d6b=Linux Foundation\n 0002=2.0 root hub\n 0003=3.0 root hub");
    // "C 00" is no vendor id, so reading stops there. The well-formed vendor after it is not
    // loaded.
    QTest::newRow("class section ends the list")
        << QByteArray("abcd  Vendor\nC 00  (Defined at Interface level)\n\t01  Audio\nbcde  After\n")
        << QStringLiteral("abcd=Vendor");
    QTest::newRow("class section first gives nothing")
        << QByteArray("# classes\nC 03  Human Interface Device\nabcd  Vendor\n") << QString();
    QTest::newRow("upper-case id") << QByteArray("ABCD  Upper\n\tEF01  Product\n")
                                   << QStringLiteral("abcd=Upper\n ef01=Product");
    QTest::newRow("product before any vendor is skipped")
        << QByteArray("\t0001  Orphan\n1234  Vendor\n") << QStringLiteral("1234=Vendor");
    // The later line starts the vendor afresh: product 0001 is gone, not merged with 0002.
    QTest::newRow("second vendor line replaces the first")
        << QByteArray("1234  First\n\t0001  Old product\n1234  Second\n\t0002  New product\n")
        << QStringLiteral("1234=Second\n 0002=New product");
    // Unlike an empty line, one made of blanks counts as a line without a valid id and ends the
    // list.
    QTest::newRow("line of blanks ends the list")
        << QByteArray("1234  Vendor\n   \n5678  Lost\n") << QStringLiteral("1234=Vendor");
    QTest::newRow("tab-indented comment") << QByteArray("1234  Vendor\n\t# 0001  commented out\n")
                                          << QStringLiteral("1234=Vendor");
    QTest::newRow("interface lines skipped")
        << QByteArray("1234  Vendor\n\t0001  Product\n\t\t00  Interface\n")
        << QStringLiteral("1234=Vendor\n 0001=Product");
    // A bad product line costs only itself, while a bad vendor line ends the list, as the next row
    // shows.
    QTest::newRow("malformed product ignored")
        << QByteArray("1234  Vendor\n\t001  Short\n\tzzzz  Not hex\n\t0002  Good\n")
        << QStringLiteral("1234=Vendor\n 0002=Good");
    QTest::newRow("vendor id of five digits ends the list")
        << QByteArray("1234  Vendor\n12345  Long\n") << QStringLiteral("1234=Vendor");
    // Four characters long, and a usual base-16 number parser would accept it as 31. Each
    // character has to be a hex digit, which also rules out the sign in the next row.
    QTest::newRow("hex prefix is no id") << QByteArray("1234  Vendor\n0x1f  Prefixed\n")
                                         << QStringLiteral("1234=Vendor");
    QTest::newRow("signed id is no id") << QByteArray("+fff  Signed\n") << QString();
    // A tab separates id and name as well as blanks do. Blanks inside the name stay, the tab at
    // its end goes.
    QTest::newRow("product name keeps inner blanks and UTF-8")
        << QByteArray("1234  M\xc3\xbcller  GmbH\n\t0001\tTab  separated\t\n")
        << QStringLiteral("1234=M\u00fcller  GmbH\n 0001=Tab  separated");
    QTest::newRow("CRLF line ends") << QByteArray("1234  Vendor\r\n\t0001  Product\r\n")
                                    << QStringLiteral("1234=Vendor\n 0001=Product");
}

void TestUsbIds::parse()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("usb.ids"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the bytes to disk before loadUsbIds() opens the path by itself.
    file.close();

    const std::unique_ptr<UsbIdTable> table = loadUsbIds(path);
    QVERIFY(table);
    QCOMPARE(dump(*table), expected);
}

// A missing file gives an empty table, not a null pointer, so callers can look up names without a
// check and get empty strings.
void TestUsbIds::missingFile()
{
    QTemporaryDir dir;
    const std::unique_ptr<UsbIdTable> table = loadUsbIds(dir.filePath(QStringLiteral("absent.ids")));
    QVERIFY(table);
    QVERIFY(table->isEmpty());
    QCOMPARE(usbVendorName(*table, 0x1d6b), QString());
    QCOMPARE(usbProductName(*table, 0x1d6b, 0x0002), QString());
}

void TestUsbIds::debianFile()
{
    const QString path = QStringLiteral("/usr/share/hwdata/usb.ids");
    if (!QFile::exists(path))
        QSKIP("Debian's usb.ids (package hwdata) is not installed");

    const std::unique_ptr<UsbIdTable> table = loadUsbIds(path);
    // A loose lower bound, since the installed list changes between package versions.
    QVERIFY2(table->size() > 1000, qPrintable(QString::number(table->size())));
    QCOMPARE(usbVendorName(*table, 0x1d6b), QStringLiteral("Linux Foundation"));
    QCOMPARE(usbProductName(*table, 0x1d6b, 0x0002), QStringLiteral("2.0 root hub"));
    QCOMPARE(usbProductName(*table, 0x1d6b, 0x0003), QStringLiteral("3.0 root hub"));
    QCOMPARE(usbVendorName(*table, 0x046d), QStringLiteral("Logitech, Inc."));
    QCOMPARE(usbVendorName(*table, 0x8087), QStringLiteral("Intel Corp."));
    // The last vendor before the class section: the whole list was read.
    QVERIFY(!usbVendorName(*table, 0xffee).isEmpty());
    // A known vendor with an unlisted product gives an empty name.
    QCOMPARE(usbProductName(*table, 0x1d6b, 0xfffe), QString());
}

QTEST_GUILESS_MAIN(TestUsbIds)
#include "tst_usbids.moc"
