/*
 * Checks how IPv4 text is judged and tidied up, and how the range and interface lists are written
 * to the settings. addressText() sends one text through two parsing functions and two validators,
 * whose answers differ on purpose in several rows. rangeEditSetsItsOwnRow() drives a real cell
 * editor, and storedLists() lets StoreRig record the changes made while a list is stored, then
 * compares them in order. The rig is started once for the whole class and its sandbox is cleared
 * after each row.
 */
#include <manager/src/addresslists.h>
#include <manager/src/ciprangevalidator.h>
#include <manager/src/cipvalidator.h>
#include <manager/src/cmctreewidget.h>
#include <manager/src/crangestreeitem.h>
#include <manager/src/crangestreewidget.h>
#include <manager/src/ipaddresstext.h>

#include <tests/support/storerig.h>

#include <QLineEdit>
#include <QtTest>

namespace {

using Change = LocalPayloadCodec::StoredProperty;

// Builds an expected write; the leading false is the remove flag. The expected removals are
// spelled out in the rows as {true, key, QVariant()}.
Change set(const QString &key, const QVariant &value)
{
    return {false, key, value};
}

} // namespace

// Needed for the column of type QList<Change>, which Qt registers from its element type.
Q_DECLARE_METATYPE(Change)

class Tst_addresslists : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void addressText_data();
    void addressText();
    void rangeEditSetsItsOwnRow();
    void storedLists_data();
    void storedLists();

private:
    StoreRig m_rig;
};

void Tst_addresslists::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

// Runs after each data row, so a list stored by one row is gone before the next one.
void Tst_addresslists::cleanup()
{
    m_rig.sandbox.clear();
}

// The columns do not follow from one another: a text can be acceptable to the validator without
// being a valid address, and fixup has a defined result even for texts that validate() rejects.
void Tst_addresslists::addressText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");          // isValidIPv4Address
    QTest::addColumn<QString>("address");     // ipv4FromText, empty for null
    QTest::addColumn<bool>("acceptable");     // CIpValidator::validate
    QTest::addColumn<QString>("fixed");       // CIpValidator::fixup
    QTest::addColumn<QString>("rangeFixed");  // CIpRangeValidator::fixup

    const QString zero = QStringLiteral(" -   0.  0.  0.  0");
    QTest::newRow("plain address") << QStringLiteral("192.168.0.1") << true << QStringLiteral("192.168.0.1") << true
                                   << QStringLiteral("192.168.  0.  1") << QStringLiteral("192.168.  0.  1") + zero;
    // Fixup only pads and does not clamp: 300 stays 300, and it is validate() that turns the text
    // down.
    QTest::newRow("octet above 255") << QStringLiteral("300.1.1.1") << false << QString() << false
                                     << QStringLiteral("300.  1.  1.  1") << QStringLiteral("300.  1.  1.  1") + zero;
    // A mask with nothing typed in is acceptable though it is no address; its blank sections
    // become 0 in fixup.
    QTest::newRow("blank mask") << QStringLiteral("   .   .   .   ") << false << QString() << true
                                << QStringLiteral("  0.  0.  0.  0") << QStringLiteral("  0.  0.  0.  0") + zero;
    // A missing last section is filled up with 0, but only by fixup: both parsing functions still
    // refuse the text.
    QTest::newRow("three sections") << QStringLiteral("1.2.3") << false << QString() << true
                                    << QStringLiteral("  1.  2.  3.  0") << QStringLiteral("  1.  2.  3.  0") + zero;
    // Here the two parsing functions disagree: isValidIPv4Address() says true while ipv4FromText()
    // gives a null address. Fixup keeps the first four sections and drops the fifth.
    QTest::newRow("five sections") << QStringLiteral("1.2.3.4.5") << true << QString() << true
                                   << QStringLiteral("  1.  2.  3.  4") << QStringLiteral("  1.  2.  3.  4") + zero;
    QTest::newRow("negative octet") << QStringLiteral("-1.2.3.4") << false << QString() << false
                                    << QStringLiteral(" -1.  2.  3.  4")
                                    << QStringLiteral("  0.  0.  0.  0 -   1.  2.  3.  4");
    QTest::newRow("leading blank") << QStringLiteral(" 10.0.0.1") << true << QStringLiteral("10.0.0.1") << true
                                   << QStringLiteral(" 10.  0.  0.  1") << QStringLiteral(" 10.  0.  0.  1") + zero;
    // 010 must come out as 10; read as octal, as some C functions do, it would be 8.
    QTest::newRow("leading zeros are decimal")
        << QStringLiteral("010.0.0.1") << true << QStringLiteral("10.0.0.1") << true
        << QStringLiteral(" 10.  0.  0.  1") << QStringLiteral(" 10.  0.  0.  1") + zero;
    // The single-address fixup splits at the dots alone, so the fourth section is "4-5", which is
    // no number and becomes 0, and the rest is dropped. The range fixup splits at the minus first
    // and keeps both addresses.
    QTest::newRow("a range") << QStringLiteral("1.2.3.4-5.6.7.8") << false << QString() << true
                             << QStringLiteral("  1.  2.  3.  0")
                             << QStringLiteral("  1.  2.  3.  4 -   5.  6.  7.  8");
}

void Tst_addresslists::addressText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, address);
    QFETCH(bool, acceptable);
    QFETCH(QString, fixed);
    QFETCH(QString, rangeFixed);

    QCOMPARE(isValidIPv4Address(text), valid);
    QCOMPARE(ipv4FromText(text), address.isEmpty() ? QHostAddress() : QHostAddress(address));

    CIpValidator validator;
    QString edited = text;
    int position = 0;
    QCOMPARE(validator.validate(edited, position), acceptable ? QValidator::Acceptable : QValidator::Invalid);
    validator.fixup(edited);
    QCOMPARE(edited, fixed);

    // The range validator gets a fresh copy, because fixup() rewrites its argument and edited
    // already holds the padded text.
    CIpRangeValidator rangeValidator;
    QString range = text;
    rangeValidator.fixup(range);
    QCOMPARE(range, rangeFixed);
}

// Qt commits an open editor only after the current row has moved on.
void Tst_addresslists::rangeEditSetsItsOwnRow()
{
    CRangesTreeWidget tree;
    const QHostAddress first(QStringLiteral("1.1.1.1"));
    const QHostAddress second(QStringLiteral("2.2.2.1"));
    const QHostAddress secondEnd(QStringLiteral("2.2.2.2"));
    CRangesTreeItem *row0 = newRangeItem(&tree, {first, first}, true);
    CRangesTreeItem *row1 = newRangeItem(&tree, {second, secondEnd}, true);
    // The editor is opened in a window that is really shown, so that it is created and closed as
    // it would be for a user.
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));

    tree.setCurrentItem(row0);
    tree.editItem(row0, 0);
    // The line edit exists only while a cell is being edited, so it can be looked up only after
    // editItem().
    auto *editor = tree.findChild<QLineEdit *>();
    QVERIFY(editor);
    editor->setText(QStringLiteral("010.000.000.001 - 010.000.000.009"));
    // Moving on closes the editor and commits its text while row1 is already current. A commit
    // that went to the current item would overwrite row1 instead of row0.
    tree.setCurrentItem(row1);

    QCOMPARE(row0->start, QHostAddress(QStringLiteral("10.0.0.1")));
    QCOMPARE(row0->end, QHostAddress(QStringLiteral("10.0.0.9")));
    // The text is rewritten from the parsed addresses: the leading zeros typed in give way to
    // blanks.
    QCOMPARE(row0->text(0), QStringLiteral(" 10.  0.  0.  1 -  10.  0.  0.  9"));
    QCOMPARE(row1->start, second);
    QCOMPARE(row1->end, secondEnd);
    // Row 1 keeps the unpadded text it was created with, which shows that the commit did not even
    // reformat it.
    QCOMPARE(row1->text(0), QStringLiteral("2.2.2.1 - 2.2.2.2"));
}

// Each list is expected to be stored the same way: first the whole old array is removed, so that
// rows of a longer earlier list cannot survive, then the rows follow, numbered from 1, and the
// size entry comes last.
void Tst_addresslists::storedLists_data()
{
    QTest::addColumn<int>("list"); // 0 ranges, 1 interfaces
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QList<Change>>("expected");

    const QString ranges = QStringLiteral("options/ipRanges");
    // The null row is stored too, with empty addresses and its own enabled flag. Rows are not
    // skipped, so their numbers match their places in the tree.
    QTest::newRow("ranges with an unchecked and a null row")
        << 0 << false
        << QList<Change>{{true, ranges, QVariant()},
                         set(ranges + QStringLiteral("/1/start"), QStringLiteral("1.1.1.1")),
                         set(ranges + QStringLiteral("/1/end"), QStringLiteral("1.1.1.9")),
                         set(ranges + QStringLiteral("/1/enabled"), false),
                         set(ranges + QStringLiteral("/2/start"), QString()),
                         set(ranges + QStringLiteral("/2/end"), QString()),
                         set(ranges + QStringLiteral("/2/enabled"), true),
                         set(ranges + QStringLiteral("/__endarray_size__"), -1)};
    // An empty list still removes the old array and writes the size entry; doing nothing would
    // leave the former ranges in force.
    QTest::newRow("no ranges") << 0 << true
                               << QList<Change>{{true, ranges, QVariant()},
                                                set(ranges + QStringLiteral("/__endarray_size__"), -1)};
    const QString interfaces = QStringLiteral("options/mcAddresses");
    // The scope after the percent sign belongs to the address and must be stored with it.
    QTest::newRow("interfaces, one unchecked")
        << 1 << false
        << QList<Change>{{true, interfaces, QVariant()},
                         set(interfaces + QStringLiteral("/1/addr"), QStringLiteral("192.168.0.5")),
                         set(interfaces + QStringLiteral("/1/enabled"), true),
                         set(interfaces + QStringLiteral("/2/addr"), QStringLiteral("fe80::1%lo")),
                         set(interfaces + QStringLiteral("/2/enabled"), false),
                         set(interfaces + QStringLiteral("/__endarray_size__"), -1)};
}

// What the service gets, key by key and with each value's type.
void Tst_addresslists::storedLists()
{
    QFETCH(int, list);
    QFETCH(bool, empty);
    QFETCH(QList<Change>, expected);

    CRangesTreeWidget ranges;
    CMcTreeWidget interfaces;
    // Both trees are filled whichever list is under test; the list column decides only which one
    // is stored.
    if (!empty) {
        newRangeItem(&ranges, {QHostAddress(QStringLiteral("1.1.1.1")), QHostAddress(QStringLiteral("1.1.1.9"))},
                     false);
        newRangeItem(&ranges, {QHostAddress(), QHostAddress()}, true);
        newAddressItem(&interfaces, QHostAddress(QStringLiteral("192.168.0.5")), true);
        newAddressItem(&interfaces, QHostAddress(QStringLiteral("fe80::1%lo")), false);
    }
    bool stored = false;
    // Only changes made while the lambda runs are collected, so building the trees is kept out of
    // it.
    const QList<Change> changes = m_rig.changesDuring([&] {
        stored = list == 0 ? storeIpRanges(&ranges, QSettings::SystemScope)
                           : storeMulticastAddresses(&interfaces, QSettings::SystemScope);
    });
    QVERIFY(stored);
    // Checked before the loop, as it is what keeps expected[i] in range.
    QCOMPARE(changes.size(), expected.size());
    for (qsizetype i = 0; i < changes.size(); ++i) {
        QCOMPARE(changes[i].remove, expected[i].remove);
        QCOMPARE(changes[i].key, expected[i].key);
        // Comparing the values is not enough: QVariant compares numbers across types, so false
        // would pass for 0.
        QCOMPARE(changes[i].value.typeId(), expected[i].value.typeId());
        QCOMPARE(changes[i].value, expected[i].value);
    }
}

// The trees and the editor are widgets, so this test needs a full application object and a
// platform to show windows on.
QTEST_MAIN(Tst_addresslists)
#include "tst_addresslists.moc"
