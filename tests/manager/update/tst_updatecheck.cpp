/*
 * Runs whole update checks, from the request to the dialog or message box the user sees, against a
 * local web server that offers small release lists. initTestCase() writes the lists and notes,
 * starts the server and points the update settings at it; each test then only chooses a list file
 * through updateFile. A watcher records the modal windows that come up, and a signal spy tells
 * when a check has ended. Both are created before the check starts, so that nothing it does early
 * is missed.
 */
#include <manager/src/cupdatecheckdlg.h>
#include <manager/src/updatecheck.h>

#include <core/util/settingskeys.h>

#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include "modalwatcher.h"
#include "updatepeers.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

class TestUpdateCheck : public QObject
{
    Q_OBJECT

    TestSettingsSandbox m_sandbox;
    // Members are destroyed in reverse order, so the server object goes before the directory it
    // serves and before the settings sandbox.
    QTemporaryDir m_root;
    Peer m_server;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        QVERIFY(m_root.isValid());
        const QString tools = m_root.filePath(QStringLiteral("download/tools/"));
        // The notes belong to a list entry by name: tool-lnx-4.1.0.deb leads to
        // readme-tool-lnx-4.1.0.html. The other lists follow the same pattern.
        QVERIFY(writeFile(tools + QStringLiteral("newer"), "2024/06/03: tool-lnx-4.1.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("readme-tool-lnx-4.1.0.html"), "<p>Faster.</p>\n"));
        // No readme is written for 4.2.0, so the list loads but the request for its notes fails.
        QVERIFY(writeFile(tools + QStringLiteral("no-notes"), "2024/06/03: tool-lnx-4.2.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("blank-notes"), "2024/06/03: tool-lnx-4.3.0.deb\n"));
        QVERIFY(writeFile(tools + QStringLiteral("readme-tool-lnx-4.3.0.html"), "  \n\t\n"));
        QVERIFY(writeFile(tools + QStringLiteral("equal"), "2024/06/03: tool-lnx-4.0.7.deb\n"));
        QVERIFY(m_server.start(TestProcess::toolPath(QStringLiteral("python3")),
                               {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                                QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), m_root.path(),
                                QString::number(m_server.port)}));
        setSystemSetting(QStringLiteral("updateMode"), QStringLiteral("http"));
        // The port is part of the host setting, because the server listens on a port of its own
        // and not on the standard one.
        setSystemSetting(QStringLiteral("updateHost"), QStringLiteral("127.0.0.1:%1").arg(m_server.port));
        setSystemSetting(QStringLiteral("updatePath"), QStringLiteral("/download/tools/"));
    }

    // One table for both kinds of check: what the user gets to see.
    void check_data()
    {
        QTest::addColumn<QString>("listFile");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("notes");
        QTest::addColumn<bool>("shrunk");

        const QString newer = QStringLiteral("<b><font color=\"darkred\">A new version is available.</b></font>");
        const QString latest = QStringLiteral("<b><font color=\"darkred\">You already have the latest version.</b>");
        // The five cases run for both kinds of check, ten rows in all. An empty kind means that no
        // window may appear, which is how the automatic check treats an equal version and a list
        // that cannot be loaded. The manual check reports both.
        for (const bool automatic : {false, true}) {
            const char *mode = automatic ? "automatic" : "manual";
            QTest::addRow("%s, newer with notes", mode) << "newer" << automatic << "dialog" << newer << "4.1.0" << true
                                                              << false;
            QTest::addRow("%s, newer, notes missing", mode)
                << "no-notes" << automatic << "dialog" << newer << "4.2.0" << false << true;
            QTest::addRow("%s, newer, white-space notes", mode)
                << "blank-notes" << automatic << "dialog" << newer << "4.3.0" << false << true;
            QTest::addRow("%s, equal version", mode)
                << "equal" << automatic << (automatic ? "" : "dialog") << latest << "4.0.7" << false << true;
            // The text is only the start of the message. The reason in the brackets comes from the
            // network error, so check() tests the beginning and the closing bracket.
            QTest::addRow("%s, list missing", mode)
                << "absent" << automatic << (automatic ? "" : "failed box") << "Update failed.\n(" << "" << false
                << false;
        }
    }

    void check()
    {
        QFETCH(QString, listFile);
        QFETCH(bool, automatic);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, latest);
        QFETCH(bool, notes);
        QFETCH(bool, shrunk);

        // Stored before the check starts, since the list's address is made from the settings.
        setSystemSetting(QStringLiteral("updateFile"), listFile);
        QWidget window;
        auto *check = new UpdateCheck(&window);
        QSignalSpy finished(check, &UpdateCheck::updateCheckFinished);
        ModalWatcher watcher;
        if (automatic)
            check->automaticCheckForUpdates();
        else
            check->manualCheckForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        if (kind.isEmpty()) {
            // An absent window cannot be waited for. The pause lets a window that comes up after
            // the finished signal still be seen and fail the row.
            QTest::qWait(300);
            QVERIFY(watcher.seen.isEmpty());
            QVERIFY(!check->updateDialog());
            return;
        }
        // The end of the check and the recording of its window are waited for separately, so the
        // test does not depend on which comes first.
        QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 5000);
        const Seen &seen = watcher.seen.first();
        QCOMPARE(seen.kind, kind);
        // A message box has no version or notes to compare, so this row ends here.
        if (kind == QLatin1String("failed box")) {
            QVERIFY2(seen.text.startsWith(text) && seen.text.endsWith(QLatin1Char(')')), qPrintable(seen.text));
            return;
        }
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.latest, latest);
        QCOMPARE(seen.notes, notes);
        QCOMPARE(seen.shrunk, shrunk);
        // Deleted once it was closed.
        QTRY_VERIFY(!check->updateDialog());
    }

    // A second check while the first one's "latest version" dialog is open:
    // the first dialog goes, the second is shown, nothing is used after
    // being freed (this test runs under AddressSanitizer in CI).
    void secondCheckWhileDialogOpen()
    {
        setSystemSetting(QStringLiteral("updateFile"), QStringLiteral("equal"));
        QWidget window;
        auto *check = new UpdateCheck(&window);
        QSignalSpy finished(check, &UpdateCheck::updateCheckFinished);
        ModalWatcher watcher;
        // The second check starts from the watcher's callback, while the first dialog is up.
        // Started after the first call instead, it might find that dialog already closed.
        watcher.onModal = [check](QWidget *) { check->manualCheckForUpdates(); };
        check->manualCheckForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 2, 10000);
        // Both checks must report their end, including the one whose dialog was replaced. Two
        // windows with one signal would leave a caller waiting.
        QTRY_COMPARE(finished.count(), 2);
        QTRY_VERIFY(!check->updateDialog());
        // Index 1 is the window of the second check, which must be filled like any other and not
        // left empty.
        QCOMPARE(watcher.seen.at(1).latest, QStringLiteral("4.0.7"));
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
