// The main window's view filter and quick search: what the keys and buttons
// do to the history, what "search.ini" holds afterwards, what a new window
// finds, and that each change of either box filters the tree.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/mydeviceserver.h>

#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace {

// The folder depends on the test mode of QStandardPaths, so initTestCase() must have switched it
// on before the first call.
QString searchFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/search.ini");
}

// Reads the file through its own QSettings object and not through the window, so it reports what
// was really saved. A missing file and an empty array both give an empty list; keysAndButtons()
// tells them apart by checking that the file exists.
QStringList storedHistory()
{
    QSettings file(searchFilePath(), QSettings::IniFormat);
    QStringList history;
    const int count = file.beginReadArray(QStringLiteral("QuickSearch/Cache"));
    for (int i = 0; i < count; ++i) {
        file.setArrayIndex(i);
        history.append(file.value(QStringLiteral("Filter")).toString());
    }
    file.endArray();
    return history;
}

// Keeps the order of the items, so comparisons cover the order of the history as well as its
// content.
QStringList shownHistory(const QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items.append(box->itemText(i));
    return items;
}

// One step of a case: "type:<text>", "key:<key sequence>", "add", "del".
void play(CVUsbManager &window, const QString &step)
{
    QComboBox *box = window.m_quickSearchCB;
    if (step.startsWith(QLatin1String("type:"))) {
        // Text goes in at the cursor and does not replace what is there: "type:abc" followed by
        // "type:x" gives "abcx". A case that wants to replace the text selects it first with
        // "key:Ctrl+A".
        QTest::keyClicks(box->lineEdit(), step.mid(5));
    } else if (step.startsWith(QLatin1String("key:"))) {
        // The first combination of the sequence, split below into key and modifiers: "Ctrl+Del"
        // becomes the Delete key with the Control modifier.
        const QKeyCombination key = QKeySequence(step.mid(4))[0];
        // Sent to the combo box itself, unlike typed text, which goes straight to its line edit.
        QTest::keyClick(box, key.key(), key.keyboardModifiers());
    } else if (step == QLatin1String("add")) {
        window.m_quickSearchAddButton->click();
    } else if (step == QLatin1String("del")) {
        window.m_quickSearchDelButton->click();
    } else {
        // QFAIL leaves only this function. The caller goes on with its remaining steps, but the
        // test is already marked as failed.
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
}

} // namespace

class Tst_quicksearch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void keysAndButtons_data();
    void keysAndButtons();
    void acrossWindows();
    void storedFilter_data();
    void storedFilter();
    void eachChangeFilters();

private:
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

void Tst_quicksearch::initTestCase()
{
    // Moves the standard paths to test locations, so that init() does not delete the history of
    // the user who runs the tests.
    QStandardPaths::setTestModeEnabled(true);
    setUpDeviceList();
}

void Tst_quicksearch::init()
{
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    // With the file gone before each row, its existence at the end shows that this row's steps
    // wrote it.
    QFile::remove(searchFilePath());
}

// Each row lists the steps and then the expected history, the text left in the box and the stored
// history.
void Tst_quicksearch::keysAndButtons_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<QString>("text");
    // What the file holds; null when it must not have been written.
    QTest::addColumn<QStringList>("stored");

    const QStringList abc{QStringLiteral("abc")};
    QTest::newRow("typing adds nothing") << QStringList{"type:abc"} << QStringList() << "abc" << QStringList();
    QTest::newRow("Return adds") << QStringList{"type:abc", "key:Return"} << abc << "abc" << abc;
    QTest::newRow("keypad Enter adds") << QStringList{"type:abc", "key:Enter"} << abc << "abc" << abc;
    QTest::newRow("the add button adds") << QStringList{"type:abc", "add"} << abc << "abc" << abc;
    QTest::newRow("Return again keeps one entry")
        << QStringList{"type:abc", "key:Return", "key:Return"} << abc << "abc" << abc;
    // Ctrl+A selects "abc", so "ABC" replaces it. As the two differ in case, the second Return
    // appends a new entry after the first.
    QTest::newRow("the match is case-sensitive")
        << QStringList{"type:abc", "key:Return", "key:Ctrl+A", "type:ABC", "key:Return"}
        << QStringList{"abc", "ABC"} << "ABC" << QStringList{"abc", "ABC"};
    QTest::newRow("an empty text adds nothing") << QStringList{"key:Return", "add"} << QStringList() << ""
                                                << QStringList();
    // The text goes from "abc" to "abcx", is selected and typed again as "abc". It then matches
    // the entry once more, and Ctrl+Delete removes that entry and clears the box.
    QTest::newRow("Ctrl+Delete removes the shown entry")
        << QStringList{"type:abc", "key:Return", "type:x", "key:Ctrl+A", "type:abc", "key:Ctrl+Del"}
        << QStringList() << "" << QStringList();
    // "xyz" was never added, so the history keeps "abc" and only the box is cleared; the file must
    // still hold "abc" afterwards.
    QTest::newRow("Ctrl+Delete on a text not in the history clears and rewrites")
        << QStringList{"type:abc", "key:Return", "key:Ctrl+A", "type:xyz", "key:Ctrl+Del"} << abc << "" << abc;
    QTest::newRow("the delete button as Ctrl+Delete")
        << QStringList{"type:abc", "key:Return", "del"} << QStringList() << "" << QStringList();
    QTest::newRow("Ctrl+Shift+Delete does nothing special")
        << QStringList{"type:abc", "key:Return", "key:Ctrl+Shift+Del"} << abc << "abc" << abc;
    // Home puts the cursor before the "a", so a plain Delete leaves "bc" and touches neither
    // history nor file.
    QTest::newRow("Delete edits") << QStringList{"type:abc", "key:Home", "key:Del"} << QStringList() << "bc"
                                  << QStringList();
}

void Tst_quicksearch::keysAndButtons()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, history);
    QFETCH(QString, text);
    QFETCH(QStringList, stored);

    CVUsbManager window;
    for (const QString &step : std::as_const(steps))
        play(window, step);
    QCOMPARE(shownHistory(window.m_quickSearchCB), history);
    QCOMPARE(window.m_quickSearchCB->currentText(), text);
    QCOMPARE(storedHistory(), stored);
    // Deleting writes the file even when no entry is left, so an empty stored list alone does not
    // mean "not written". After "del" the file exists with no entries, while after typing alone it
    // must not exist.
    const bool written = steps.contains(QLatin1String("del")) || steps.contains(QLatin1String("key:Ctrl+Del"))
        || !stored.isEmpty();
    QCOMPARE(QFile::exists(searchFilePath()), written);
}

// The history comes back in its order, the pattern and the filter as they
// were at the quit.
void Tst_quicksearch::acrossWindows()
{
    {
        // The inner block destroys the first window before the file is read and the next window is
        // built, so nothing can pass between the two windows except through storage.
        CVUsbManager window;
        // Not in alphabetical order, so a history that came back sorted would fail the comparison.
        for (const char *pattern : {"zeta", "alpha", "mid"}) {
            window.m_quickSearchCB->setCurrentText(QLatin1String(pattern));
            window.onQuickSearchAddButtonClicked();
        }
        // Put in the box but never added: it must come back as the current pattern while the
        // history stays at three entries.
        window.m_quickSearchCB->setCurrentText(QStringLiteral("al.*"));
        window.m_filterCB->setCurrentIndex(1);
        // Called directly, because the application itself does not quit during the test.
        window.aboutToQuit();
    }
    QSettings file(searchFilePath(), QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("QuickSearch/Current")).toString(), QStringLiteral("al.*"));
    // QSettings keeps the length of an array under its "size" key.
    QCOMPARE(file.value(QStringLiteral("QuickSearch/Cache/size")).toInt(), 3);

    CVUsbManager next;
    QCOMPARE(shownHistory(next.m_quickSearchCB), (QStringList{"zeta", "alpha", "mid"}));
    QCOMPARE(next.m_quickSearchCB->currentText(), QStringLiteral("al.*"));
    QCOMPARE(next.m_filterCB->currentIndex(), 1);
    QCOMPARE(next.m_filterCB->itemText(0), QStringLiteral("All"));
    QCOMPARE(next.m_filterCB->itemText(1), QStringLiteral("Favorites"));
    // isHidden() reports an explicit hide. isVisible() would be false for every widget here, as
    // the window is never shown.
    QVERIFY(next.m_filterLabel->isHidden());
    QCOMPARE(next.m_quickSearchLabel->text(), QStringLiteral("Quick search"));
    QCOMPARE(next.m_quickSearchCB->lineEdit()->placeholderText(), QStringLiteral("Enter search pattern"));
}

// The invalid QVariant of the first row means that nothing is stored. A number other than 0 or 1,
// such as 5, selects index 1, while text that is no number falls back to 0.
void Tst_quicksearch::storedFilter_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("index");
    QTest::newRow("none") << QVariant() << 0;
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("1") << QVariant(1) << 1;
    QTest::newRow("5 is Favorites") << QVariant(5) << 1;
    QTest::newRow("not a number") << QVariant(QStringLiteral("x")) << 0;
}

void Tst_quicksearch::storedFilter()
{
    QFETCH(QVariant, stored);
    QFETCH(int, index);
    // The settings object ends with this block and so writes its value before the window is
    // constructed and reads it.
    if (stored.isValid()) {
        // An administrator's list: the native format of the user scope.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        settings.setValue(QStringLiteral("gui/filter"), stored);
    }
    CVUsbManager window;
    QCOMPARE(window.m_filterCB->currentIndex(), index);
}

// Every keystroke and every filter change re-filters the rows; an invalid
// pattern hides them until it is mended.
void Tst_quicksearch::eachChangeFilters()
{
    CVUsbManager window;
    // Declared after the window, so the entries are destroyed before it. The rows refer to them,
    // which is why the list is cleared at the end of the test.
    MyDeviceServer favourite;
    favourite.address = QHostAddress(QStringLiteral("192.0.2.70"));
    favourite.addOrUpdatePort(0x1111, 1, 1, false);
    MyDeviceServer other;
    other.address = QHostAddress(QStringLiteral("192.0.2.71"));
    other.addOrUpdatePort(0x1111, 2, 1, false);
    CUsbDevSrvItem *rowF = window.m_devSrvWidget->addMyDeviceServer(&favourite);
    CUsbDevSrvItem *rowO = window.m_devSrvWidget->addMyDeviceServer(&other);
    // Marks port 1 of the first server, which is enough to keep that server's row under the
    // Favorites filter.
    rowF->setFavorite(1, true);
    // Names the rows that are not hidden, "F" for the favourite and "O" for the other. It asks
    // isHidden() because the window is never shown.
    const auto shown = [&] {
        QStringList names;
        if (!rowF->isHidden())
            names.append(QStringLiteral("F"));
        if (!rowO->isHidden())
            names.append(QStringLiteral("O"));
        return names.join(QLatin1Char(' '));
    };

    // The addresses differ only in their last digit, so the complete pattern leaves just the
    // second row.
    QTest::keyClicks(window.m_quickSearchCB->lineEdit(), QStringLiteral("192.0.2.71"));
    QCOMPARE(shown(), QStringLiteral("O"));
    QTest::keyClick(window.m_quickSearchCB->lineEdit(), Qt::Key_A, Qt::ControlModifier);
    // Replaces the selected address with an unclosed group, which is not a valid regular
    // expression, so both rows disappear.
    QTest::keyClicks(window.m_quickSearchCB->lineEdit(), QStringLiteral("("));
    QCOMPARE(shown(), QString());
    // The box is empty again, and an empty pattern lets both rows through.
    QTest::keyClick(window.m_quickSearchCB->lineEdit(), Qt::Key_Backspace);
    QCOMPARE(shown(), QStringLiteral("F O"));
    window.m_filterCB->setCurrentIndex(1);
    QCOMPARE(shown(), QStringLiteral("F"));
    // Both conditions apply together: the favourite passes the filter but not the pattern, so no
    // row is left.
    QTest::keyClicks(window.m_quickSearchCB->lineEdit(), QStringLiteral("nomatch"));
    QCOMPARE(shown(), QString());
    window.m_devSrvWidget->clear();
}

QTEST_MAIN(Tst_quicksearch)
#include "tst_quicksearch.moc"
