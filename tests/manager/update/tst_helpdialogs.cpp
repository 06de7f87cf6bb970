/*
 * Shows the about dialog and the licences dialog, looks up the start page of the help, and
 * compares what each gives with fixed texts. The tests feed the code through an administrator
 * override, a directory of licence files and an environment variable naming the data directory.
 * Each test sets its input before it builds the dialog or asks for the page, and cleanup() takes
 * the override and the variable back after every row, so no row sees the state of another.
 */
#include <manager/src/caboutdlg.h>
#include <manager/src/clicensesdlg.h>
#include <manager/src/managerseams.h>
#include <manager/src/onlinehelp.h>

#include "../dialogs/dialogpicture.h"
#include "updatepeers.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

namespace {

// A file that cannot be opened and an empty file both give an empty array. licenses() relies on
// this to turn an absent GPL text into a test failure.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The licence titles, each on a line of its own, in the document's order.
QStringList titlesShown(const QString &text, const QStringList &candidates)
{
    // A line counts only when it equals a candidate as a whole, so a title inside a sentence is
    // passed over. A title shown twice is listed twice, which makes the comparison in licenses()
    // fail.
    QStringList titles;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (candidates.contains(line))
            titles.append(line);
    }
    return titles;
}

} // namespace

class TestHelpDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("KVX RYX Manager")); }

    void cleanup()
    {
        // Qt Test calls this after each data row, also after a failed one, so a forced
        // administrator state ends with its row.
        ManagerSeams::setAdministrator(std::nullopt);
        qunsetenv("RYX_MANAGER_DATA_DIR");
    }

    void about_data()
    {
        QTest::addColumn<bool>("administrator");
        QTest::addColumn<QString>("version");

        // QLabel::text() returns the label's source, not the rendered text, so the expected value
        // includes the html tags.
        QTest::newRow("administrator") << true << "<html>Version 4.0.7 - admin mode</html>";
        QTest::newRow("other user") << false << "<html>Version 4.0.7 - user mode</html>";
    }

    void about()
    {
        QFETCH(bool, administrator);
        QFETCH(QString, version);

        ManagerSeams::setAdministrator(administrator);
        CAboutDlg dialog;
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("versionLabel"))->text(), version);
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("copyrightLabel"))->text().contains(QLatin1String("2024")));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About %1").arg(QCoreApplication::applicationName()));
        QVERIFY(saveDialogPicture(dialog, QStringLiteral("aboutdlg")));
        // Fixed size: the dialog takes its contents' size.
        QCOMPARE(dialog.size(), dialog.sizeHint());
    }

    // Licence texts are shown as written, whatever they hold, and a file
    // that is not there is left out.
    void licenses_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("shown");

        // Three of the four files are written. The OpenSSL title must therefore be absent from the
        // result although allTitles in licenses() looks for it.
        QTest::newRow("OpenSSL's file missing")
            << QStringList{"LICENSE", "LICENSE.net-snmp", "ThirdPartySoftware_Listing.txt"}
            << QStringList{"GPLv3 and LGPLv3", "net-snmp", "3rd party licenses used in Qt"}
            << QStringList{"<https://fsf.org/>", "a<b && c>d", "J\u00e4ger and Andr\u00e9"};
        QTest::newRow("none installed") << QStringList{} << QStringList{} << QStringList{};
    }

    void licenses()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, shown);

        QTemporaryDir documentation;
        QVERIFY(documentation.isValid());
        const QByteArray gpl = readFile(QStringLiteral("/usr/share/common-licenses/GPL-3"));
        QVERIFY2(!gpl.isEmpty(), "Debian's base-files holds the GPL-3 text");
        // In the last entry the bytes e4 and e9 are single Latin-1 letters and not valid UTF-8
        // here. The expected names appear only if the text is decoded as Latin-1.
        const QHash<QString, QByteArray> contents = {
            {QStringLiteral("LICENSE"), gpl},
            {QStringLiteral("LICENSE.net-snmp"), QByteArray("Copyright: a<b && c>d\n")},
            // Latin-1: "Jäger and André".
            {QStringLiteral("ThirdPartySoftware_Listing.txt"), QByteArray("J\xe4ger and Andr\xe9\n")},
        };
        for (const QString &file : files)
            QVERIFY(writeFile(documentation.filePath(file), contents.value(file)));

        CLicensesDlg dialog;
        addShippedLicenses(dialog, documentation.path());
        dialog.adjustWidth();
        const QTextDocument *document = dialog.textEdit->document();
        // Plain text makes the check for "a<b && c>d" meaningful: had the licence been read as
        // markup, the part after "<" could be lost.
        const QString text = document->toPlainText();
        const QStringList allTitles = {"GPLv3 and LGPLv3", "OpenSSLv3 toolkit", "net-snmp",
                                       "3rd party licenses used in Qt"};
        // After the disclaimer, whose list names each component too.
        QCOMPARE(titlesShown(text.mid(text.indexOf(QLatin1String("Written Offer"))), allTitles), titles);
        QVERIFY(text.startsWith(QLatin1String("Open Source Software License Disclaimer and License Texts")));
        for (const QString &piece : shown)
            QVERIFY2(text.contains(piece), qPrintable(piece));
        // Opens at the disclaimer.
        QCOMPARE(dialog.textEdit->textCursor().position(), 0);
        // The row without files makes no picture, so it does not touch the one of the filled
        // dialog.
        if (!files.isEmpty())
            QVERIFY(saveDialogPicture(dialog, QStringLiteral("licensesdlg")));
    }

    void helpPage_data()
    {
        QTest::addColumn<bool>("germanPage");
        QTest::addColumn<QString>("language");

        QTest::newRow("German page installed") << true << "de";
        QTest::newRow("German page missing") << false << "en";
    }

    void helpPage()
    {
        QFETCH(bool, germanPage);
        QFETCH(QString, language);

        QTemporaryDir data;
        QVERIFY(data.isValid());
        // The English page exists in both rows. Asking for "de" must give doc/de when that page is
        // there and fall back to doc/en otherwise.
        QVERIFY(writeFile(data.filePath(QStringLiteral("doc/en/Start.htm")), "<html>en</html>"));
        if (germanPage)
            QVERIFY(writeFile(data.filePath(QStringLiteral("doc/de/Start.htm")), "<html>de</html>"));
        // Set before helpStartPage() is called, so the lookup finds the temporary directory.
        qputenv("RYX_MANAGER_DATA_DIR", QFile::encodeName(data.path()));

        const QUrl page = helpStartPage(QStringLiteral("de"));
        const QString expected = QStringLiteral("file://") + data.path() + QStringLiteral("/doc/") + language
                                 + QStringLiteral("/Start.htm");
        QCOMPARE(page.toString(), expected);
        QVERIFY(page.toString().startsWith(QLatin1String("file:///")) && !page.toString().startsWith(QLatin1String("file:////")));
        QCOMPARE(helpStatusText(page), QStringLiteral("Starting web browser ") + expected);
    }
};

QTEST_MAIN(TestHelpDialogs)
#include "tst_helpdialogs.moc"
