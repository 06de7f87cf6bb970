// Names, texts and looks of the device list's rows: the USB ID reader and
// its naming rules, the text formats at their boundaries, the owner text of
// request records and the icon set.

#include <manager/src/devicelisticons.h>
#include <manager/src/devicelooks.h>
#include <manager/src/ownername.h>
#include <manager/src/rowtexts.h>
#include <manager/src/usbiddatabase.h>

#include <tests/support/testprocess.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// Environment variable that marks the child process; its presence is what ownerNameOfThisHost()
// tests, not its value.
constexpr char OwnerChildMarker[] = "RYX_TEST_OWNER_CHILD";

// Every entry of the tables, one line each, in the tables' order.
QStringList dump(const UsbIdDatabase &database)
{
    QStringList lines;
    // Both vendor tables have the same shape and differ in the leading word. The maps iterate by
    // ascending number, so the lines come out sorted and not in the order of the file.
    const auto vendors = [&lines](const char *table, const std::map<quint16, UsbIdDatabase::Vendor> &map) {
        for (const auto &[vendorId, vendor] : map) {
            const QString id = QLatin1String(table) + QLatin1Char(' ') + hexWordText(vendorId, false);
            lines << id + QLatin1Char('=') + vendor.name;
            for (const auto &[productId, product] : vendor.products) {
                // Keys grow by one number per level: vendor 0x1234 of the base table gives "base
                // 0x1234", its product 0x5678 gives "base 0x1234:0x5678", and a code adds a third
                // number.
                const QString productKey = id + QLatin1Char(':') + hexWordText(productId, false);
                lines << productKey + QLatin1Char('=') + product.name;
                for (const auto &[code, text] : product.codes)
                    lines << productKey + QLatin1Char(':') + hexWordText(code, false) + QLatin1Char('=') + text;
            }
        }
    };
    vendors("base", database.baseVendors());
    vendors("override", database.overrideVendors());
    // Class lines carry no table word, because base and override files fill one common class
    // table. They come last, even where the file has them first, and expected lists must follow
    // that.
    for (const auto &[code, usbClass] : database.classes()) {
        const QString id = QStringLiteral("class ") + hexByteText(code, false);
        lines << id + QLatin1Char('=') + usbClass.name;
        for (const auto &[subCode, subClass] : usbClass.subClasses) {
            const QString subKey = id + QLatin1Char(':') + hexByteText(subCode, false);
            lines << subKey + QLatin1Char('=') + subClass.name;
            for (const auto &[protocol, name] : subClass.protocols)
                lines << subKey + QLatin1Char(':') + hexByteText(protocol, false) + QLatin1Char('=') + name;
        }
    }
    return lines;
}

// True when the whole content was taken. The file is closed, and so flushed, as the function
// returns, before load() opens it.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Reads base and then extra, as the manager's start does; a null text
// leaves that file out.
bool loadFiles(const QTemporaryDir &dir, const QByteArray &base, const QByteArray &extra, UsbIdDatabase &database)
{
    // The names matter: load() gets nothing but the path, and a row that loads extra_usb.ids alone
    // still expects its vendors in the override table.
    const QString basePath = dir.filePath(QStringLiteral("usb.ids"));
    const QString extraPath = dir.filePath(QStringLiteral("extra_usb.ids"));
    // Tests for null, not for empty: QByteArray() skips the file, while QByteArray("") would write
    // and load an empty one. The chain stops at the first failure, so extra is not read after a
    // failed base.
    return (base.isNull() || (writeFile(basePath, base) && database.load(basePath) == 0))
        && (extra.isNull() || (writeFile(extraPath, extra) && database.load(extraPath) == 0));
}

// Why the owner-name child cannot run here; empty when it can.
QString ownerChildUnavailable()
{
    // The effective user counts here, since the child changes its host name, mounts and adds a
    // user.
    if (::geteuid() != 0)
        return QStringLiteral("a UTS namespace and useradd need root");
    for (const char *tool : {"unshare", "useradd", "mount", "cp"}) {
        if (TestProcess::toolPath(QLatin1String(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    return QString();
}

// Runs one data row of one test function again under new UTS and mount namespaces, with the marker
// set. Private propagation keeps the child's mounts from showing up in the parent's namespace.
bool runOwnerChild(const char *function, const char *tag, QByteArray &output, bool &skipped)
{
    return TestProcess::runInChild({QStringLiteral("--uts"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                                    QStringLiteral("private")},
                                   OwnerChildMarker, QStringLiteral("1"), function, tag, output, skipped);
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls a slot's _data function
// first to get its rows.
class Tst_devicenames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void reader_data();
    void reader();
    void unreadableFile();
    void systemUsbIds();
    void naming_data();
    void naming();
    void classText_data();
    void classText();

    void texts_data();
    void texts();

    void composedOwnerName_data();
    void composedOwnerName();
    void ownerNameOfThisHost_data();
    void ownerNameOfThisHost();

    void iconVariants_data();
    void iconVariants();
    void deviceIcon_data();
    void deviceIcon();
    void statusBrushes_data();
    void statusBrushes();

private:
    // Handed to privateEtc() in the child. As a member it lives as long as the test object, not
    // just for one function call.
    QTemporaryDir m_etc;
};

void Tst_devicenames::initTestCase()
{
    // Has to happen before the _data functions of the icon tests, which copy icons out of the
    // loaded set while building their rows.
    loadDeviceListIcons();
}

void Tst_devicenames::reader_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QStringList>("expected");

    // A comment is dropped before the nesting is looked at: the indented one between 1234 and 5678
    // does not close the vendor, so 5678 still becomes its product.
    QTest::newRow("comments, also indented")
        << QByteArray("# list\n1234  Vendor\n\t# product comment\n\t5678  Product\n  # spaced comment\n"
                      "\t\t# code comment\nabcd  Second\n")
        << QByteArray() << QStringList{"base 0x1234=Vendor", "base 0x1234:0x5678=Product", "base 0xabcd=Second"};
    // The blanks after "Vendor Name" are lost, a tab may separate code and name as well as spaces,
    // and FFFF is stored as a number, which the dump prints as 0xffff.
    QTest::newRow("vendor, product and code, names trimmed, either case")
        << QByteArray("1234  Vendor Name  \n\t5678  Product\n\t\tabcd  Code text\n\tFFFF\tUpper\n") << QByteArray()
        << QStringList{"base 0x1234=Vendor Name", "base 0x1234:0x5678=Product", "base 0x1234:0x5678:0xabcd=Code text",
                       "base 0x1234:0xffff=Upper"};
    // An empty line leaves the vendor open, so 5678 still belongs to 1234. A line of spaces
    // behaves quite differently, see below.
    QTest::newRow("empty lines skipped") << QByteArray("\n1234  V\n\n\t5678  P\n") << QByteArray()
                                         << QStringList{"base 0x1234=V", "base 0x1234:0x5678=P"};
    // The entry exists with an empty name, which is not the same as no entry: naming() relies on
    // that for vendor 2222.
    QTest::newRow("vendor without name") << QByteArray("1234\n") << QByteArray() << QStringList{"base 0x1234="};
    // Below a class line the codes have two digits, not four: one tab makes a subclass, two tabs a
    // protocol of the subclass above.
    QTest::newRow("class, subclass and protocol")
        << QByteArray("C 09  Hub\n\t00  Unused\n\t\t01  Single TT\n\t\t02  TT per port\n\t01  Other\n")
        << QByteArray()
        << QStringList{"class 0x09=Hub", "class 0x09:0x00=Unused", "class 0x09:0x00:0x01=Single TT",
                       "class 0x09:0x00:0x02=TT per port", "class 0x09:0x01=Other"};
    // "C 9" has one digit where two are needed. The line opens no class, so 00 and 01 have no
    // parent and are dropped, and reading goes on to take C 03 normally.
    QTest::newRow("indented line after a bad class line")
        << QByteArray("C 9  Bad\n\t00  Lost\n\t\t01  Lost too\nC 03  HID\n\t01  Boot\n") << QByteArray()
        << QStringList{"class 0x03=HID", "class 0x03:0x01=Boot"};
    // After the class line, 0006 is neither a product of 1234 nor a two-digit subclass, so it is
    // dropped without closing the class; 06 then fits.
    QTest::newRow("a class line ends the vendor")
        << QByteArray("1234  V\nC 08  Storage\n\t0006  Not a product\n\t06  SCSI\n") << QByteArray()
        << QStringList{"base 0x1234=V", "class 0x08=Storage", "class 0x08:0x06=SCSI"};
    // The mirror case: 06 is too short for a product of 1234 and no longer a subclass of 08, while
    // 0006 is a product.
    QTest::newRow("a vendor line ends the class")
        << QByteArray("C 08  Storage\n1234  V\n\t06  Not a subclass\n\t0006  P\n") << QByteArray()
        << QStringList{"base 0x1234=V", "base 0x1234:0x0006=P", "class 0x08=Storage"};
    // 56 is too short for a product code, so the abcd line below it has no product to join. The
    // vendor stays open, and 5678 and its own abcd are taken.
    QTest::newRow("code line without its product")
        << QByteArray("1234  V\n\t56  Short\n\t\tabcd  Lost\n\t5678  P\n\t\tabcd  Kept\n") << QByteArray()
        << QStringList{"base 0x1234=V", "base 0x1234:0x5678=P", "base 0x1234:0x5678:0xabcd=Kept"};
    // Lines without a parent are skipped and do not stop the reading, so 1234 is still found.
    QTest::newRow("indented line before any section") << QByteArray("\t5678  Orphan\n\t\t01  Orphan\n1234  V\n")
                                                      << QByteArray() << QStringList{"base 0x1234=V"};
    // Three spaces are not an empty line: they count as a top-level line without a valid code, and
    // 5678 after it is not read.
    QTest::newRow("a spaces-only line stops the reading")
        << QByteArray("1234  Before\n   \n5678  After\n") << QByteArray() << QStringList{"base 0x1234=Before"};
    // "AT" is neither a class line nor a hexadecimal code. Valid vendor and class lines after it
    // are ignored too, which systemUsbIds() checks against the real list.
    QTest::newRow("an unknown top-level word stops the reading")
        << QByteArray("1234  V\nAT 0100  USB Undefined\n5678  After\nC 09  After\n") << QByteArray()
        << QStringList{"base 0x1234=V"};
    // Stopping is not a failure: reader() requires load() to have returned 0 for this row as well.
    QTest::newRow("a code that is not hexadecimal stops the reading")
        << QByteArray("1234  V\n0x12  Prefixed\n5678  After\n") << QByteArray() << QStringList{"base 0x1234=V"};
    // Nesting is by tabs alone. 5678 becomes a vendor beside 1234, and the tabbed abcd after it is
    // a product of 5678.
    QTest::newRow("a line indented with spaces is a top-level line")
        << QByteArray("1234  V\n    5678  Spaced\n\tabcd  P\n") << QByteArray()
        << QStringList{"base 0x1234=V", "base 0x5678=Spaced", "base 0x5678:0xabcd=P"};
    // The second 1234 line starts from an empty entry, so product 0001 goes with the old name. The
    // same holds one level down, where Newer replaces New.
    QTest::newRow("a later duplicate replaces the whole entry")
        << QByteArray("1234  First\n\t0001  Old product\n1234  Second\n\t0002  New\n\t0002  Newer\n") << QByteArray()
        << QStringList{"base 0x1234=Second", "base 0x1234:0x0002=Newer"};
    // The null base leaves usb.ids out, so nothing but the file name can have chosen the override
    // table.
    QTest::newRow("the override file fills the override table")
        << QByteArray() << QByteArray("1234  Maker\n\t0001  Maker product\nC 09  Maker hub\n")
        << QStringList{"override 0x1234=Maker", "override 0x1234:0x0001=Maker product", "class 0x09=Maker hub"};
    // Vendor 1234 is kept in both tables side by side, but classes share one: the second C 09
    // drops the base entry with its subclass 00, and class 03, not mentioned again, stays.
    QTest::newRow("override class lines replace base ones")
        << QByteArray("1234  Base\nC 09  Hub\n\t00  Unused\nC 03  HID\n")
        << QByteArray("1234  Maker\nC 09  Maker hub\n")
        << QStringList{"base 0x1234=Base", "override 0x1234=Maker", "class 0x03=HID", "class 0x09=Maker hub"};
}

// The tables after reading crafted files, entry by entry.
void Tst_devicenames::reader()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, extra);
    QFETCH(QStringList, expected);
    // A directory and a database per row, so nothing read for one row can show in the next.
    QTemporaryDir dir;
    UsbIdDatabase database;
    QVERIFY(loadFiles(dir, base, extra, database));
    // Comparing the whole dump catches entries that should not be there as well as missing ones.
    QCOMPARE(dump(database), expected);
}

// A file that cannot be read as text gives -1 and leaves the tables alone.
void Tst_devicenames::unreadableFile()
{
    QTemporaryDir dir;
    UsbIdDatabase database;
    // Fills the base table first, so that a failed load has something to damage.
    QVERIFY(loadFiles(dir, QByteArray("1234  Kept\n"), QByteArray(), database));
    // The directory does not exist, so opening fails. Both names are tried because they lead to
    // different tables.
    QCOMPARE(database.load(dir.filePath(QStringLiteral("missing/usb.ids"))), -1);
    QCOMPARE(database.load(dir.filePath(QStringLiteral("missing/extra_usb.ids"))), -1);
    QCOMPARE(dump(database), QStringList{"base 0x1234=Kept"});
}

// Debian's list read whole: everything before its first "AT" section, and
// nothing after it, even a vendor line appended at the end.
void Tst_devicenames::systemUsbIds()
{
    QFile system(QStringLiteral(RYX_SYSTEM_USB_IDS));
    // A missing list fails the test instead of skipping it, and the message names the package that
    // brings the file.
    QVERIFY2(system.open(QIODevice::ReadOnly), qPrintable(system.fileName() + QStringLiteral(" (package hwdata)")));
    const QByteArray whole = system.readAll();
    // The match starts at the newline, so the index is that of the line break before "AT".
    // Requiring more than 0 also rules out -1, without which the cut below would be meaningless.
    const qsizetype terminals = whole.indexOf("\nAT ");
    QVERIFY(terminals > 0);

    UsbIdDatabase database;
    QCOMPARE(database.load(system.fileName()), 0);
    // The device string is null, so the name can come from the table alone.
    QCOMPARE(database.manufacturerName(0x1d6b, QString(), true, false), QStringLiteral("Linux Foundation"));
    QCOMPARE(database.productName(0x1d6b, 0x0002, QString(), true, false), QStringLiteral("2.0 root hub"));
    QCOMPARE(database.classText(0x09, true, false), QStringLiteral("Hub"));
    // A lower bound and not an exact count, since the system's list changes with its package.
    QVERIFY(database.baseVendors().size() > 1000);
    QVERIFY(database.overrideVendors().empty());

    QTemporaryDir dir;
    UsbIdDatabase before;
    UsbIdDatabase extended;
    // One byte more than the index keeps the line break and cuts just before "AT", so the last
    // line of the copy is complete.
    QVERIFY(loadFiles(dir, whole.left(terminals + 1), QByteArray(), before));
    // Both calls write a file called usb.ids, so each copy gets its own directory.
    QTemporaryDir otherDir;
    // The appended line would be a valid vendor if reading had gone on past the "AT" section.
    QVERIFY(loadFiles(otherDir, whole + "\nffee  Past the end\n", QByteArray(), extended));
    const QStringList lines = dump(database);
    // Equal dumps from the full, the cut and the extended list show that the reading ends at the
    // first "AT" and loses nothing before it.
    QCOMPARE(lines, dump(before));
    QCOMPARE(dump(extended), lines);
}

void Tst_devicenames::naming_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<uint>("vendorId");
    QTest::addColumn<uint>("productId");
    QTest::addColumn<QString>("manufacturerString");
    QTest::addColumn<QString>("productString");
    QTest::addColumn<bool>("withUnknown");
    QTest::addColumn<bool>("html");
    QTest::addColumn<QString>("expected");

    // A null string stands for a device that reports no such descriptor.
    const QString none;
    const QString m = QStringLiteral("manufacturer");
    const QString p = QStringLiteral("product");
    const QString d = QStringLiteral("device");
    // Vendor 046d is in the override table, so the descriptor is not used. Html is on and the
    // brackets still stay: override names are passed through as they are.
    QTest::newRow("override vendor over the descriptor, unescaped")
        << m << 0x046du << 0u << QStringLiteral("Desc\r") << none << true << true << QStringLiteral("Maker <Own>");
    // An override entry with an empty name still wins over the descriptor, and the unknown text is
    // not put in its place although it was asked for.
    QTest::newRow("override vendor without a name") << m << 0x2222u << 0u << QStringLiteral("Something") << none
                                                    << true << false << QString();
    QTest::newRow("override product") << p << 0x046du << 0x0001u << none << QStringLiteral("Desc") << true << false
                                      << QStringLiteral("Maker product");
    // The override vendor has product 0001 but not c52b. The search goes on to the descriptor,
    // which comes before the base table's "Base receiver".
    QTest::newRow("override vendor without its product: descriptor")
        << p << 0x046du << 0xc52bu << none << QStringLiteral("Desc product") << true << false
        << QStringLiteral("Desc product");
    // Same product without a descriptor: now the base table answers.
    QTest::newRow("override vendor without its product: base name")
        << p << 0x046du << 0xc52bu << none << none << true << false << QStringLiteral("Base receiver");
    // 9999 is in neither table and there is no descriptor, so the last step gives the unknown
    // text.
    QTest::newRow("override vendor without its product: unknown")
        << p << 0x046du << 0x9999u << none << none << true << false << QStringLiteral("<Unknown product>");
    QTest::newRow("descriptor before base name") << m << 0x1d6bu << 0u << QStringLiteral("Own") << none << true
                                                 << false << QStringLiteral("Own");
    // The characters are removed, not replaced by blanks: A, tab, B, CR, LF, C, 0x1f leaves ABC.
    QTest::newRow("descriptor loses control characters")
        << m << 0x1111u << 0u << QStringLiteral("A\tB\r\nC\x1f") << none << true << false << QStringLiteral("ABC");
    // The length 9 covers four letters, the NUL and four more letters; without it fromUtf16()
    // would stop at the NUL and the row would test nothing.
    QTest::newRow("descriptor ends at its NUL") << m << 0x1111u << 0u << QString::fromUtf16(u"Name\0junk", 9) << none
                                                << true << false << QStringLiteral("Name");
    // Cleaning comes before the check for emptiness: CR and LF leave nothing, and that counts as
    // no descriptor.
    QTest::newRow("descriptor of control characters only: base name")
        << m << 0x1d6bu << 0u << QStringLiteral("\r\n") << none << true << false << QStringLiteral("Linux Foundation");
    QTest::newRow("base vendor name") << m << 0x1d6bu << 0u << none << none << false << false
                                      << QStringLiteral("Linux Foundation");
    QTest::newRow("base product name") << p << 0x1d6bu << 0x0002u << none << none << false << false
                                       << QStringLiteral("2.0 root hub");
    // Product 0002 exists under 1d6b, but products are looked up within their own vendor, and 1111
    // has no entry.
    QTest::newRow("base product of another vendor") << p << 0x1111u << 0x0002u << none << none << false << false
                                                    << QString();
    QTest::newRow("unknown manufacturer") << m << 0x9999u << 0u << none << none << true << false
                                          << QStringLiteral("<Unknown manufacturer>");
    // Without withUnknown the caller gets an empty string and can tell that no name was found.
    QTest::newRow("unknown manufacturer not asked for") << m << 0x9999u << 0u << none << none << false << false
                                                        << QString();
    // The unknown text has angle brackets itself and would be taken for a tag in rich text, so
    // html escapes it too.
    QTest::newRow("unknown product escaped") << p << 0x9999u << 0x0001u << none << none << true << true
                                             << QStringLiteral("&lt;Unknown product&gt;");
    // The ampersand stays as it is, so this is not the full escaping of QString::toHtmlEscaped().
    QTest::newRow("descriptor escaped, only its angle brackets")
        << m << 0x1111u << 0u << QStringLiteral("a<b>&c") << none << true << true << QStringLiteral("a&lt;b&gt;&c");
    QTest::newRow("base name escaped") << p << 0x1d6bu << 0x0003u << none << none << true << true
                                       << QStringLiteral("3.0 &lt;root&gt; hub");
    // For the device kind the withUnknown and html columns have no effect, since deviceName()
    // takes neither.
    QTest::newRow("device: manufacturer, blank, product")
        << d << 0x1d6bu << 0x0002u << none << none << false << false << QStringLiteral("Linux Foundation 2.0 root hub");
    // The two halves differ: a missing manufacturer leaves no text and no leading blank, while a
    // missing product gives the unknown text.
    QTest::newRow("device: no manufacturer, unknown product")
        << d << 0x9999u << 0x0001u << none << none << false << false << QStringLiteral("<Unknown product>");
    // Each half is cleaned by itself, "A<" and "B>", and then joined with one blank.
    QTest::newRow("device: descriptors cleaned, nothing escaped")
        << d << 0x1111u << 0x0001u << QStringLiteral("A<\r") << QStringLiteral("B\t>") << false << false
        << QStringLiteral("A< B>");
    // The empty override name hides "Ignored", and the blank is left out because there is nothing
    // before it.
    QTest::newRow("device: empty override name leaves no blank")
        << d << 0x2222u << 0x0001u << QStringLiteral("Ignored") << QStringLiteral("Own") << false << false
        << QStringLiteral("Own");
}

// Override table, device strings, base table, unknown texts, escaping.
void Tst_devicenames::naming()
{
    QFETCH(QString, kind);
    QFETCH(uint, vendorId);
    QFETCH(uint, productId);
    QFETCH(QString, manufacturerString);
    QFETCH(QString, productString);
    QFETCH(bool, withUnknown);
    QFETCH(bool, html);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    UsbIdDatabase database;
    // The rows depend on this data: 046d is in both tables with different products, 1d6b in the
    // base alone, 2222 is an override without a name, and 1111 and 9999 are in neither.
    QVERIFY(loadFiles(dir,
                      QByteArray("046d  Base vendor\n\tc52b  Base receiver\n"
                                 "1d6b  Linux Foundation\n\t0002  2.0 root hub\n\t0003  3.0 <root> hub\n"),
                      QByteArray("046d  Maker <Own>\n\t0001  Maker product\n2222\n"), database));
    // Kinds other than manufacturer and product go to deviceName(), so a misspelt kind in a row
    // would end up there.
    const QString name = kind == QLatin1String("manufacturer")
        ? database.manufacturerName(quint16(vendorId), manufacturerString, withUnknown, html)
        : kind == QLatin1String("product")
        ? database.productName(quint16(vendorId), quint16(productId), productString, withUnknown, html)
        : database.deviceName(quint16(vendorId), quint16(productId), manufacturerString, productString);
    QCOMPARE(name, expected);
}

void Tst_devicenames::classText_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("withUnknown");
    QTest::addColumn<bool>("html");
    QTest::addColumn<QString>("expected");
    // Class 09 is in both files, and the one read last supplies the name.
    QTest::newRow("table entry over the built-in name") << 0x09u << false << false << QStringLiteral("Maker hub");
    // Html is on, yet the brackets of a table entry stay; in this function html changes just the
    // unknown text.
    QTest::newRow("table entry kept unescaped") << 0x0au << true << true << QStringLiteral("<CDC> data");
    QTest::newRow("built-in name without table entry") << 0x07u << false << false << QStringLiteral("Printer");
    // A built-in name counts as known, so asking for the unknown text changes nothing.
    QTest::newRow("built-in name over the unknown text") << 0x08u << true << true << QStringLiteral("Storage");
    QTest::newRow("vendor specific") << 0xffu << false << false << QStringLiteral("Vendor specific");
    // Code 6 has neither a table entry nor a built-in name, which makes it the one to show the
    // last step: empty, plain or escaped.
    QTest::newRow("code 6 without entry") << 0x06u << false << true << QString();
    QTest::newRow("code 6 unknown") << 0x06u << true << false << QStringLiteral("<Unknown>");
    QTest::newRow("code 6 unknown, html") << 0x06u << true << true << QStringLiteral("&lt;Unknown&gt;");
}

void Tst_devicenames::classText()
{
    QFETCH(uint, code);
    QFETCH(bool, withUnknown);
    QFETCH(bool, html);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    UsbIdDatabase database;
    // Codes 06, 07, 08 and ff are left out on purpose of these tables, so their rows reach the
    // built-in names or the unknown text.
    QVERIFY(loadFiles(dir, QByteArray("C 09  Hub\nC 0a  <CDC> data\n"), QByteArray("C 09  Maker hub\n"), database));
    QCOMPARE(database.classText(quint8(code), withUnknown, html), expected);
}

void Tst_devicenames::texts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qlonglong>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QString>("expected");

    const QString none;
    const QString size = QStringLiteral("size");
    const QString duration = QStringLiteral("duration");
    QTest::newRow("size 0") << size << 0LL << none << false << QStringLiteral("0 Bytes");
    // The limits are exclusive: exactly 1024 still counts as bytes, and 1025 is the first value in
    // KByte, cut to a whole 1.
    QTest::newRow("size 1024") << size << 1024LL << none << false << QStringLiteral("1024 Bytes");
    QTest::newRow("size 1025") << size << 1025LL << none << false << QStringLiteral("1 KByte");
    // The same one step up: 1048576 / 1024 = 1024 KByte, and one byte more changes to MByte with
    // one decimal.
    QTest::newRow("size 1048576") << size << 1048576LL << none << false << QStringLiteral("1024 KByte");
    QTest::newRow("size 1048577") << size << 1048577LL << none << false << QStringLiteral("1.0 MByte");
    QTest::newRow("size 1.5 MiB") << size << 1572864LL << none << false << QStringLiteral("1.5 MByte");
    // MByte is the largest unit: 5497558138880 / 1048576 = 5242880. The value does not fit in 32
    // bits, so it also shows that the size is not narrowed.
    QTest::newRow("size 5 TiB") << size << 5497558138880LL << none << false << QStringLiteral("5242880.0 MByte");
    // No time and negative time both give an empty text, not "0 seconds".
    QTest::newRow("duration 0") << duration << 0LL << none << false << QString();
    QTest::newRow("duration negative") << duration << -5LL << none << false << QString();
    // The unit keeps its plural form for 1.
    QTest::newRow("duration 1") << duration << 1LL << none << false << QStringLiteral("1 seconds");
    QTest::newRow("duration 59") << duration << 59LL << none << false << QStringLiteral("59 seconds");
    QTest::newRow("duration 60") << duration << 60LL << none << false << QStringLiteral("1 minutes");
    // Rest seconds are cut, not rounded: 3599 / 60 is 59.98 and shows as 59, one second before the
    // format changes to hours.
    QTest::newRow("duration 3599") << duration << 3599LL << none << false << QStringLiteral("59 minutes");
    QTest::newRow("duration 3600") << duration << 3600LL << none << false << QStringLiteral("1h:00m");
    QTest::newRow("duration 86399") << duration << 86399LL << none << false << QStringLiteral("23h:59m");
    // The day form starts at exactly 86400 and keeps the hour even when it is 0; minutes have two
    // digits, hours do not.
    QTest::newRow("duration 86400") << duration << 86400LL << none << false << QStringLiteral("1d 0h:00m");
    // 90061 = 86400 + 3600 + 60 + 1: one day, one hour, one minute, and the last second is
    // dropped.
    QTest::newRow("duration 90061") << duration << 90061LL << none << false << QStringLiteral("1d 1h:01m");
    QTest::newRow("duration 11 days") << duration << 954000LL << none << false << QStringLiteral("11d 1h:00m");
    QTest::newRow("hex byte") << QStringLiteral("byte") << 0x0aLL << none << false << QStringLiteral("0x0a");
    // The flag adds the leading blank with the parentheses, so the text can be appended to a name
    // directly.
    QTest::newRow("hex byte in parentheses") << QStringLiteral("byte") << 0xffLL << none << true
                                             << QStringLiteral(" (0xff)");
    QTest::newRow("hex word zero") << QStringLiteral("word") << 0LL << none << false << QStringLiteral("0x0000");
    QTest::newRow("hex word lower case") << QStringLiteral("word") << 0xABCDLL << none << false
                                         << QStringLiteral("0xabcd");
    QTest::newRow("hex word in parentheses") << QStringLiteral("word") << 0x046dLL << none << true
                                             << QStringLiteral(" (0x046d)");
    QTest::newRow("rate 0") << QStringLiteral("rate") << 0LL << none << false << QStringLiteral("0.00 KByte/s");
    // 1536 / 1024 = 1.5, with two decimals; a rate stays in KByte even at 0.
    QTest::newRow("rate 1536") << QStringLiteral("rate") << 1536LL << none << false << QStringLiteral("1.50 KByte/s");
    QTest::newRow("plug-in mode 1") << QStringLiteral("mode") << 1LL << none << false << QStringLiteral("Printer only");
    QTest::newRow("plug-in mode 0") << QStringLiteral("mode") << 0LL << none << false
                                    << QStringLiteral("All functions");
    // Mode 1 is the special one; 0 and 255 share a text.
    QTest::newRow("plug-in mode 255") << QStringLiteral("mode") << 255LL << none << false
                                      << QStringLiteral("All functions");
    // Three fixed bytes come first, then the last six characters of the name as three pairs in
    // lower case: A1B2C3 gives a1:b2:c3.
    QTest::newRow("mac of a default name") << QStringLiteral("mac") << 0LL << QStringLiteral("RYX-A1B2C3") << false
                                           << QStringLiteral("02:4b:56:a1:b2:c3");
    // Six characters are enough, and no prefix is needed; with five there is no address at all.
    QTest::newRow("mac of six characters") << QStringLiteral("mac") << 0LL << QStringLiteral("abcdef") << false
                                           << QStringLiteral("02:4b:56:ab:cd:ef");
    QTest::newRow("mac of five characters") << QStringLiteral("mac") << 0LL << QStringLiteral("ABCDE") << false
                                            << QString();
    QTest::newRow("mac without name") << QStringLiteral("mac") << 0LL << none << false << QString();
    // The literal is split after \x01 because a hex escape takes as many digits as follow, and the
    // A would become part of it.
    QTest::newRow("device string cleaned") << QStringLiteral("clean") << 0LL << QStringLiteral("\x01" "A\tB\r\nC\x1f")
                                           << false << QStringLiteral("ABC");
    // DEL, 0x7f, is not among the removed characters, and brackets are left for the caller to
    // escape.
    QTest::newRow("device string keeps DEL and brackets") << QStringLiteral("clean") << 0LL
                                                          << QStringLiteral("a\x7f<b>") << false
                                                          << QStringLiteral("a\x7f<b>");
    // Nine units: six letters, the NUL, 0x01 and x. The explicit length carries the part after the
    // NUL into the function.
    QTest::newRow("device string ends at NUL") << QStringLiteral("clean") << 0LL
                                               << QString::fromUtf16(u"Serial\0\x01x", 9) << false
                                               << QStringLiteral("Serial");
    QTest::newRow("state 0") << QStringLiteral("state") << 0LL << none << false << QStringLiteral("Activating");
    QTest::newRow("state 1") << QStringLiteral("state") << 1LL << none << false << QStringLiteral("Activated");
    // Some states share a text: 3 reads like 2, and 5 like 4.
    QTest::newRow("state 3 like 2") << QStringLiteral("state") << 3LL << none << false
                                    << QStringLiteral("Activated/Stopped");
    QTest::newRow("state 5 like 4") << QStringLiteral("state") << 5LL << none << true << QStringLiteral("Deactivated");
    QTest::newRow("state 7") << QStringLiteral("state") << 7LL << none << true << QStringLiteral("Available");
    // A number past the last state gives the empty brackets, and so does -1 below; html escapes
    // them as in the naming functions.
    QTest::newRow("state 8") << QStringLiteral("state") << 8LL << none << false << QStringLiteral("<>");
    QTest::newRow("state 8, html") << QStringLiteral("state") << 8LL << none << true << QStringLiteral("&lt;&gt;");
    QTest::newRow("state -1") << QStringLiteral("state") << -1LL << none << false << QStringLiteral("<>");
    QTest::newRow("state -1, html") << QStringLiteral("state") << -1LL << none << true << QStringLiteral("&lt;&gt;");
}

// Every text format at its boundaries.
void Tst_devicenames::texts()
{
    QFETCH(QString, kind);
    QFETCH(qlonglong, value);
    QFETCH(QString, text);
    QFETCH(bool, flag);
    QFETCH(QString, expected);
    QString result;
    // The flag means parentheses for byte and word and html for state; the other kinds ignore it.
    // An unknown kind fails, so a misspelt row cannot pass unnoticed.
    if (kind == QLatin1String("size"))
        result = byteSizeText(quint64(value));
    else if (kind == QLatin1String("duration"))
        result = durationText(qint32(value));
    else if (kind == QLatin1String("byte"))
        result = hexByteText(quint8(value), flag);
    else if (kind == QLatin1String("word"))
        result = hexWordText(quint16(value), flag);
    else if (kind == QLatin1String("rate"))
        result = rateText(int(value));
    else if (kind == QLatin1String("mode"))
        result = pluginModeText(quint8(value));
    else if (kind == QLatin1String("mac"))
        result = macAddressText(text);
    else if (kind == QLatin1String("clean"))
        result = cleanedDeviceString(text);
    else if (kind == QLatin1String("state"))
        result = usbStateText(int(value), flag);
    else
        QFAIL(qPrintable(kind));
    QCOMPARE(result, expected);
}

void Tst_devicenames::composedOwnerName_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<uint>("capacity");
    QTest::addColumn<QString>("expected");

    // Outside the basic plane, so it takes two UTF-16 units, a surrogate pair, which the cut must
    // not split.
    const QString grin = QString::fromUtf16(u"\U0001F600");
    // The host name ends at its first dot: h.example becomes h.
    QTest::newRow("user and a domain") << QStringLiteral("user") << QStringLiteral("h.example") << 257u
                                       << QStringLiteral("user@h");
    QTest::newRow("host name without dot") << QStringLiteral("user") << QStringLiteral("host") << 257u
                                           << QStringLiteral("user@host");
    // Without a login the @ goes too, so the text is the bare host name.
    QTest::newRow("no login name") << QString() << QStringLiteral("h.example") << 257u << QStringLiteral("h");
    QTest::newRow("neither") << QString() << QString() << 257u << QString();
    // The capacity includes the closing NUL: 257 leaves room for 256 units, which the login fills,
    // so @ and host are lost.
    QTest::newRow("cut at 256 units") << QString(300, QLatin1Char('u')) << QStringLiteral("h") << 257u
                                      << QString(256, QLatin1Char('u'));
    // 255 letters and the pair make 257 units. A cut at 256 would leave half a pair, so the result
    // is one unit shorter than the space allows.
    QTest::newRow("pair at the cut dropped whole") << QString(255, QLatin1Char('u')) + grin << QStringLiteral("h")
                                                   << 257u << QString(255, QLatin1Char('u'));
    // 254 + 2 = 256 fits exactly, so the pair stays and just the rest is cut.
    QTest::newRow("pair ending at the cut kept") << QString(254, QLatin1Char('u')) + grin << QStringLiteral("h")
                                                 << 257u << QString(254, QLatin1Char('u')) + grin;
    // Capacity 4 leaves three units and the NUL; capacity 1 in the next row leaves the NUL alone.
    QTest::newRow("small buffer") << QStringLiteral("user") << QStringLiteral("h") << 4u << QStringLiteral("use");
    QTest::newRow("room for the NUL only") << QStringLiteral("user") << QStringLiteral("h") << 1u << QString();
}

void Tst_devicenames::composedOwnerName()
{
    QFETCH(QString, login);
    QFETCH(QString, hostName);
    QFETCH(uint, capacity);
    QFETCH(QString, expected);
    QCOMPARE(composeOwnerName(login, hostName, capacity), expected);
}

void Tst_devicenames::ownerNameOfThisHost_data()
{
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<bool>("withEntry");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a user and h.example") << QStringLiteral("h.example") << true << QStringLiteral("ryxowner@h");
    QTest::newRow("host name without domain") << QStringLiteral("h") << true << QStringLiteral("ryxowner@h");
    // No user is created for the uid here, so there is no login name and the text is the host name
    // without its domain.
    QTest::newRow("uid without password entry") << QStringLiteral("h.example") << false << QStringLiteral("h");
}

// The real sources in a child of its own: a UTS namespace for the host name,
// a private /etc for the user, and the real uid changed (the effective one
// stays root, so the child can still report).
void Tst_devicenames::ownerNameOfThisHost()
{
    QFETCH(QString, hostName);
    QFETCH(bool, withEntry);
    QFETCH(QString, expected);

    // The parent takes this branch, starts the child for the current row and returns. The child
    // finds the marker and goes on below.
    if (!qEnvironmentVariableIsSet(OwnerChildMarker)) {
        RYX_RERUN_IN_CHILD(ownerChildUnavailable(), runOwnerChild);
        return;
    }

    const QByteArray host = hostName.toLatin1();
    // Changes the name in the child's UTS namespace and not that of the machine.
    QVERIFY2(::sethostname(host.constData(), size_t(host.size())) == 0, "sethostname");
    QString output;
    // Has to come before useradd, which would otherwise write the new user into the machine's own
    // /etc.
    QVERIFY2(TestProcess::privateEtc(m_etc, &output), qPrintable(output));
    // The first uid above the usual ranges that nobody has.
    uid_t uid = 61000;
    while (::getpwuid(uid) != nullptr)
        ++uid;
    if (withEntry) {
        // -M makes no home directory and -N no group of the same name, so the user is little more
        // than the password entry that the test needs.
        QVERIFY2(TestProcess::runTool({QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"),
                                       QStringLiteral("-u"), QString::number(uid), QStringLiteral("ryxowner")},
                                      &output),
                 qPrintable(output));
    }
    // Sets the real uid; -1 leaves the effective one as it is. It comes last because the steps
    // above need root.
    QVERIFY(::setreuid(uid, uid_t(-1)) == 0);
    QCOMPARE(::getuid(), uid);

    // Both forms are compared with the same text, so they cannot drift apart.
    QCOMPARE(ownerNameText(OwnerNameCapacity), expected);
    // The buffer form: terminated, nothing written past the capacity.
    constexpr char16_t Guard = u'#';
    // Four units more than the capacity passed on, all filled with the guard, make a write past
    // the end visible.
    std::vector<char16_t> buffer(OwnerNameCapacity + 4, Guard);
    getOwnerName(buffer.data(), OwnerNameCapacity);
    // fromUtf16() without a length reads up to the NUL, so this also shows that the text is
    // terminated.
    QCOMPARE(QString::fromUtf16(buffer.data()), expected);
    QCOMPARE(buffer[OwnerNameCapacity], Guard);
    // Two units and the NUL: "ryxowner@h" becomes "ry", while the one-letter "h" fits whole.
    getOwnerName(buffer.data(), 3);
    QCOMPARE(QString::fromUtf16(buffer.data()), expected.left(2));
    // With capacity 0 there is no room even for the NUL, so the first unit must keep the guard.
    buffer[0] = Guard;
    getOwnerName(buffer.data(), 0);
    QCOMPARE(buffer[0], Guard);
}

void Tst_devicenames::iconVariants_data()
{
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QIcon>("normal");
    QTest::addColumn<QIcon>("greyed");
    // Filled by initTestCase(), which Qt Test runs before it asks for these rows.
    const DeviceListIcons &icons = deviceListIcons();
    QTest::newRow("server") << QStringLiteral(":/res/server.png") << icons.server << icons.serverGreyed;
    QTest::newRow("plugged in") << QStringLiteral(":/res/device_plugged_in.png") << icons.pluggedIn
                                << icons.pluggedInGreyed;
    QTest::newRow("plugged out") << QStringLiteral(":/res/device_plugged_out.png") << icons.pluggedOut
                                 << icons.pluggedOutGreyed;
    QTest::newRow("not available") << QStringLiteral(":/res/device_not_available.png") << icons.notAvailable
                                   << icons.notAvailableGreyed;
    QTest::newRow("favourite") << QStringLiteral(":/res/favorite.png") << icons.favorite << icons.favoriteGreyed;
}

// Each picture is there at 16 x 16; its greyed icon shows the style's greyed
// rendering in every mode, Selected included, and its normal icon the plain
// picture in every mode.
void Tst_devicenames::iconVariants()
{
    QFETCH(QString, resource);
    QFETCH(QIcon, normal);
    QFETCH(QIcon, greyed);
    const QImage picture(resource);
    // A resource that is missing gives a null image of size 0 x 0 and fails here.
    QCOMPARE(picture.size(), QSize(16, 16));
    // The reference icon, made from the plain picture alone: Qt derives its Disabled look from the
    // application's style, and that is the grey the greyed icons must match.
    const QIcon source(resource);
    const QImage plain = source.pixmap(16, QIcon::Normal).toImage();
    const QImage grey = source.pixmap(16, QIcon::Disabled).toImage();
    // If the style's grey looked like the picture, the loop below could not tell the two icons
    // apart.
    QVERIFY(plain != grey);
    // An icon built from one picture changes with the mode, for example in a selected row. Both
    // icons must therefore hold a picture for each mode, or the row's look would say something
    // else than its state.
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
        QCOMPARE(greyed.pixmap(16, mode).toImage(), grey);
        QCOMPARE(normal.pixmap(16, mode).toImage(), plain);
    }
}

void Tst_devicenames::deviceIcon_data()
{
    QTest::addColumn<bool>("invalidKey");
    QTest::addColumn<bool>("unavailable");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QIcon>("expected");
    const DeviceListIcons &icons = deviceListIcons();
    // The invalid key is decisive: state 1 and a reachable server would otherwise give the
    // plugged-in icon in full colour.
    QTest::newRow("invalid key greyed while reachable") << true << false << 1 << true << icons.notAvailableGreyed;
    // Being unavailable also hides the state, but here reachability still chooses between normal
    // and greyed.
    QTest::newRow("unavailable") << false << true << 1 << true << icons.notAvailable;
    QTest::newRow("unavailable, unreachable") << false << true << 7 << false << icons.notAvailableGreyed;
    // 4 is the last state shown as plugged in and 5 the first as plugged out, whether or not the
    // server can be reached.
    QTest::newRow("state 4 plugged in") << false << false << 4 << true << icons.pluggedIn;
    QTest::newRow("state 4 unreachable") << false << false << 4 << false << icons.pluggedInGreyed;
    QTest::newRow("state 5 plugged out") << false << false << 5 << true << icons.pluggedOut;
    QTest::newRow("state 7 unreachable") << false << false << 7 << false << icons.pluggedOutGreyed;
}

void Tst_devicenames::deviceIcon()
{
    QFETCH(bool, invalidKey);
    QFETCH(bool, unavailable);
    QFETCH(int, state);
    QFETCH(bool, reachable);
    QFETCH(QIcon, expected);
    // Copies of a QIcon share the cache key, so this checks that the very icon of the set is
    // returned, without comparing pixels.
    QCOMPARE(deviceRowIcon(invalidKey, unavailable, state, reachable).cacheKey(), expected.cacheKey());
}

void Tst_devicenames::statusBrushes_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("invalidKey");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QColor>("expected");
    // The expected colours come from the running palette, so the rows hold under light and dark
    // themes alike.
    const QPalette palette = QGuiApplication::palette();
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::Text);
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    QTest::newRow("activated green") << true << false << 1 << false << QColor(QStringLiteral("green"));
    QTest::newRow("other state in the text colour") << true << false << 7 << false << text;
    // State 1 would be green; the error comes first.
    QTest::newRow("error red over activated") << true << false << 1 << true << QColor(QStringLiteral("red"));
    // The invalid key comes before the error, so the row is greyed and not red.
    QTest::newRow("invalid key disabled, error or not") << true << true << 1 << true << disabled;
    // Out of reach, state 1 is not shown in green, since the row counts as disabled.
    QTest::newRow("unreachable disabled") << false << false << 1 << false << disabled;
}

void Tst_devicenames::statusBrushes()
{
    QFETCH(bool, reachable);
    QFETCH(bool, invalidKey);
    QFETCH(int, state);
    QFETCH(bool, error);
    QFETCH(QColor, expected);
    const QBrush brush = statusBrush(reachable, invalidKey, state, error);
    // A default QBrush is black with style NoBrush. Checking the colour alone could let it pass
    // where the text colour is black.
    QCOMPARE(brush.style(), Qt::SolidPattern);
    QCOMPARE(brush.color(), expected);
}

// Creates the application object before the tests run; the pixmaps, the style and the palette used
// above need it.
QTEST_MAIN(Tst_devicenames)
#include "tst_devicenames.moc"
