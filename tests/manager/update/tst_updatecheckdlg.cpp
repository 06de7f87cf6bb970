/*
 * Tests the steps between a downloaded release list and the filled update dialog, without any
 * network. A list is parsed into version, date and file name, the version is compared with the
 * installed one, and the file name gives the name of the release notes. The later tests join these
 * steps through fillUpdateCheckDlg(), click links in the notes and save pictures of the dialog in
 * both states. The expected values rest on an installed version 4.0.7 with the build date 4 April
 * 2024.
 */
#include <manager/src/cupdatecheckdlg.h>
#include <manager/src/updatelist.h>
#include <manager/src/updaterequests.h>

#include "../dialogs/dialogpicture.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

namespace {

// Receives what the dialog hands to the desktop.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public Q_SLOTS:
    void openUrl(const QUrl &url) { urls.append(url); }
};

// A label that is not found gives a text with its name. The comparison then fails with a readable
// message instead of the test crashing on a null pointer.
QString labelText(const QDialog &dialog, const char *name)
{
    const auto *label = dialog.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("(no label %1)").arg(QLatin1String(name));
}

} // namespace

class TestUpdateCheckDlg : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void updateList_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("fileName");

        QTest::newRow("one entry") << QByteArray("2024/06/03: tool-lnx-4.1.0.deb\n") << true << "4.1.0"
                                   << "2024/06/03"
                                   << "tool-lnx-4.1.0.deb";
        // The commented line holds a complete entry with a higher version. It must be skipped
        // although blanks stand before the "#".
        QTest::newRow("comment with leading blanks")
            << QByteArray("   # 2024/06/01: tool-lnx-9.9.9.deb\n2024/06/03: tool-lnx-4.1.0.deb\n") << true << "4.1.0"
            << "2024/06/03"
            << "tool-lnx-4.1.0.deb";
        // A "#" after the entry does not make the line a comment, and the file name ends at the
        // blank before it.
        QTest::newRow("# later in a line") << QByteArray("2024/06/03: tool-lnx-4.1.0.deb # the newest\n") << true
                                           << "4.1.0"
                                           << "2024/06/03"
                                           << "tool-lnx-4.1.0.deb";
        // Lines for other platforms are passed over even with higher versions. "LNX" matches in
        // any case, the file name keeps its spelling, and the first match wins: the result is
        // 4.1.0, not the 4.2.0 below it.
        QTest::newRow("other platforms before LNX")
            << QByteArray("2024/06/01: tool-win-5.0.0.exe\n2024/06/02 : tool-mac-5.0.1.dmg\n"
                          "2024/06/03: tool-LNX-4.1.0.deb\n2024/06/04: tool-lnx-4.2.0.deb\n")
            << true << "4.1.0"
            << "2024/06/03"
            << "tool-LNX-4.1.0.deb";
        // Text may stand before the date and blanks may surround the colon. None of them may end
        // up in the date or the file name.
        QTest::newRow("text before the date") << QByteArray("Linux: 2024/06/03 :  tool-lnx-4.1.0.deb\n") << true
                                              << "4.1.0"
                                              << "2024/06/03"
                                              << "tool-lnx-4.1.0.deb";
        // The carriage return must not stick to the file name, and a line holding nothing else is
        // skipped.
        QTest::newRow("CRLF line ends") << QByteArray("# list\r\n\r\n2024/06/03: tool-lnx-4.1.0.deb\r\n") << true
                                        << "4.1.0"
                                        << "2024/06/03"
                                        << "tool-lnx-4.1.0.deb";
        // The first line has no date and the second writes it with dashes, so neither is an entry.
        QTest::newRow("no match") << QByteArray("tool-lnx-4.1.0.deb\n2024-06-03: tool-lnx-4.1.0.deb\n") << false << ""
                                  << ""
                                  << "";
        QTest::newRow("other platforms only") << QByteArray("2024/06/01: tool-win-5.0.0.exe\n") << false << ""
                                              << ""
                                              << "";
        QTest::newRow("empty body") << QByteArray() << false << ""
                                    << ""
                                    << "";
    }

    void updateList()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, found);
        QFETCH(QString, version);
        QFETCH(QString, date);
        QFETCH(QString, fileName);

        // The outputs start with a value no list holds. In the rows without a match this proves
        // that the parser empties them and does not leave old values behind.
        QString gotVersion = QStringLiteral("stale");
        QString gotDate = QStringLiteral("stale");
        QString gotFileName = QStringLiteral("stale");
        QCOMPARE(parseUpdateList(data, gotVersion, gotDate, gotFileName), found);
        QCOMPARE(gotVersion, version);
        QCOMPARE(gotDate, date);
        QCOMPARE(gotFileName, fileName);
    }

    void newerVersion_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QString>("listedDate");
        QTest::addColumn<bool>("newer");

        // Compared as text, "4.0.10" would sort before "4.0.9". Compared as numbers, 10 is greater
        // than 9.
        QTest::newRow("4.0.10 after 4.0.9, by numbers") << "4.0.9" << "4.0.10" << "" << true;
        // A listed version needs three numbers to count as newer. The late date does not help,
        // because dates matter only when the installed version is 4.0.
        QTest::newRow("4.1 has two numbers") << "4.0.7" << "4.1" << "2030/01/01" << false;
        QTest::newRow("4.0.8-beta reads as 4.0.8") << "4.0.7" << "4.0.8-beta" << "" << true;
        QTest::newRow("equal") << "4.0.7" << "4.0.7" << "2030/01/01" << false;
        // The first number decides: 3 is less than 4, so the greater 9s behind it do not count.
        QTest::newRow("older major, newer minor") << "4.0.7" << "3.9.9" << "2030/01/01" << false;
        QTest::newRow("empty listed version") << "4.0.7" << "" << "" << false;
        // With 4.0 installed the date decides and the listed version is ignored. 3 June is after
        // the build date of 4 April, so even an equal version is newer.
        QTest::newRow("installed 4.0: a later date") << "4.0" << "4.0" << "2024/06/03" << true;
        QTest::newRow("installed 4.0: an earlier date") << "4.0" << "9.9.9" << "2024/01/01" << false;
        // The comparison is strict: a release of the build's own day is not newer, whatever its
        // version.
        QTest::newRow("installed 4.0: the build's own date") << "4.0" << "9.9.9" << "2024/04/04" << false;
        QTest::newRow("installed 4.0: no date") << "4.0" << "9.9.9" << "" << false;
        // The numbers must be separated by real dots. This version is neither a triple nor 4.0, so
        // neither way of comparing finds an update.
        QTest::newRow("installed 4x0y7 is no number triple") << "4x0y7" << "9.9.9" << "2030/01/01" << false;
    }

    void newerVersion()
    {
        QFETCH(QString, installed);
        QFETCH(QString, listed);
        QFETCH(QString, listedDate);
        QFETCH(bool, newer);

        CUpdateCheckDlg dialog;
        dialog.setInstalledVersion(installed);
        // The build date is fixed here so that the date rows stay on their side of the limit.
        dialog.m_installedBuildDate = QDate(2024, 4, 4);
        QCOMPARE(dialog.isNewerVersion(listed, listedDate, QStringLiteral("yyyy/MM/dd")), newer);
    }

    void readmeFileName_data()
    {
        QTest::addColumn<QString>("releaseFile");
        QTest::addColumn<QString>("readme");

        // Only the last extension is cut, so the dots within 1.2.3 stay.
        QTest::newRow("package") << "a-lnx-1.2.3.deb" << "readme-a-lnx-1.2.3.html";
        QTest::newRow("no extension") << "a-lnx-1" << "readme-a-lnx-1.html";
        // The blanks go before the extension is cut. Otherwise they would end up inside the name
        // of the notes.
        QTest::newRow("blanks around") << " x.deb " << "readme-x.html";
        QTest::newRow("empty") << "" << "readme-.html";
    }

    void readmeFileName()
    {
        QFETCH(QString, releaseFile);
        QFETCH(QString, readme);

        CUpdateCheckDlg dialog;
        dialog.m_releaseFileName = releaseFile;
        QCOMPARE(dialog.readmeFileName(), readme);
    }

    void filledFromList_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("notice");

        QTest::newRow("newer") << QByteArray("2024/06/03: tool-lnx-4.1.0.deb\n") << true << "4.1.0"
                               << "<b><font color=\"darkred\">A new version is available.</b></font>";
        QTest::newRow("equal") << QByteArray("2024/06/03: tool-lnx-4.0.7.deb\n") << false << "4.0.7"
                               << "<b><font color=\"darkred\">You already have the latest version.</b>";
        // A list without a Linux entry is no error: the notice says that the version is the
        // latest, and the latest version stays empty.
        QTest::newRow("no Linux entry") << QByteArray("2024/06/03: tool-win-9.0.0.exe\n") << false << ""
                                        << "<b><font color=\"darkred\">You already have the latest version.</b>";
    }

    void filledFromList()
    {
        QFETCH(QByteArray, list);
        QFETCH(bool, newer);
        QFETCH(QString, latest);
        QFETCH(QString, notice);

        CUpdateCheckDlg dialog;
        // One call parses the list, fills the labels and tells whether the release is newer. The
        // checks below read the labels back from the dialog, so they cover what the user sees.
        QCOMPARE(fillUpdateCheckDlg(dialog, list), newer);
        QCOMPARE(labelText(dialog, "m_installedVers"), QStringLiteral("4.0.7"));
        QCOMPARE(labelText(dialog, "m_latestVers"), latest);
        QCOMPARE(labelText(dialog, "m_updateInfo"), notice);
        QCOMPARE(dialog.m_installedBuildDate, QDate(2024, 4, 4));
    }

    // Notes come from a web server: only web links go to the desktop.
    void notesLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");

        QTest::newRow("https") << "web page" << "https://example.org/notes" << true;
        QTest::newRow("file") << "local file" << "file:///etc/hostname" << false;
        QTest::newRow("mailto") << "mail us" << "mailto:support@example.org" << false;
    }

    void notesLinks()
    {
        QFETCH(QString, text);
        QFETCH(QString, url);
        QFETCH(bool, opened);

        UrlRecorder recorder;
        // All four schemes go to the recorder, also those that must not be opened. A link that
        // wrongly gets through is then recorded and fails the row, and no browser or mail program
        // starts on the test machine.
        for (const char *scheme : {"https", "http", "file", "mailto"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "openUrl");

        CUpdateCheckDlg dialog;
        // The two-argument arg() replaces both places in one pass, so a percent sign in the
        // address could not be taken for a place marker.
        dialog.appendInfoHtml(QStringLiteral("<p>Release notes</p><p><a href=\"%1\">%2</a></p>").arg(url, text));
        dialog.showInfo();
        dialog.show();
        // The link's position on screen is asked for below, and that needs a window that is shown
        // and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *browser = dialog.findChild<QTextBrowser *>(QStringLiteral("m_infoText"));
        QVERIFY(browser);
        const QString before = browser->toPlainText();
        QTextCursor link = browser->document()->find(text);
        QVERIFY(!link.isNull());
        // find() selects the link's text. Two characters past its start the cursor is inside the
        // link and not at its edge, where a click could miss.
        link.setPosition(link.selectionStart() + 2);
        const QPoint point = browser->cursorRect(link).center();
        // Proves that the point lies on the link. Without this, a click beside it would let the
        // rows that expect no opening pass for the wrong reason.
        QCOMPARE(browser->anchorAt(point), url);
        // cursorRect() and anchorAt() use the viewport's coordinates, so the click goes to the
        // viewport and not to the browser widget.
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, point);
        QCoreApplication::processEvents();
        QCOMPARE(recorder.urls, opened ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
        // The notes must still be there: following the link inside the browser would have replaced
        // them, even with nothing handed to the desktop.
        QCOMPARE(browser->toPlainText(), before);

        // The recorder is a local object, so the handlers are removed before it goes.
        for (const char *scheme : {"https", "http", "file", "mailto"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }

    void pictures()
    {
        CUpdateCheckDlg newer;
        QVERIFY(fillUpdateCheckDlg(newer, QByteArray("2024/06/03: tool-lnx-4.1.0.deb\n")));
        newer.appendInfoHtml(QStringLiteral("<h3>KVX RYX Manager 4.1.0</h3><ul><li>Port requests time out "
                                            "sooner.</li><li>The update check follows safe redirects.</li></ul>"
                                            "<p><a href=\"https://www.example.com/news\">All news</a></p>"));
        newer.showInfo();
        QVERIFY(saveDialogPicture(newer, QStringLiteral("updatecheckdlg-newer")));

        CUpdateCheckDlg latest;
        QVERIFY(!fillUpdateCheckDlg(latest, QByteArray("2024/06/03: tool-lnx-4.0.7.deb\n")));
        // A size hint can be invalid, with -1 for width and height. The lower bound of one pixel
        // keeps the size given to resize() usable.
        latest.resize(latest.minimumSizeHint().expandedTo(QSize(1, 1)));
        QVERIFY(saveDialogPicture(latest, QStringLiteral("updatecheckdlg-latest")));
        // Without a newer release no notes are added and showInfo() is not called, so the group
        // for the notes must stay hidden.
        QVERIFY(!latest.findChild<QGroupBox *>(QStringLiteral("m_infoGroupBox"))->isVisible());
    }
};

QTEST_MAIN(TestUpdateCheckDlg)
#include "tst_updatecheckdlg.moc"
