// The main window's Help members against a real file server on 127.0.0.1 and
// the fake service: the check after the service wait, manual and automatic
// checks through the window, a reconnection while a dialog is open, the
// about box with and without a visible window, the licences and the help
// page. Pictures of the update dialog and the about box opened from the
// window are left beside the binary (window-updatedlg.png, window-aboutdlg.png).

#include <manager/src/caboutdlg.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/languagecode.h>

#include <core/util/settingskeys.h>

#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include "modalwatcher.h"
#include "updatepeers.h"

#include <QApplication>
#include <QDesktopServices>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The URLs handed to the desktop.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Kept in order of arrival, so onlineHelp() can compare the whole list and would also notice a
    // second open.
    QList<QUrl> urls;
public Q_SLOTS:
    // Found by name through the meta object: the string "open" in onlineHelp() has to match this
    // slot, and a rename is not caught by the compiler.
    void open(const QUrl &url) { urls.append(url); }
};

// Markup and all, this is compared with the dialog's text, so a change to the dialog's wording or
// tags has to be repeated here.
const QString NewerNotice = QStringLiteral("<b><font color=\"darkred\">A new version is available.</b></font>");
const QString LatestNotice = QStringLiteral("<b><font color=\"darkred\">You already have the latest version.</b>");

// The setting decides whether a finished service wait is followed by an automatic check. Tests
// that turn it on turn it off again at their end, because a check started by the wait would add to
// the signals and dialogs that later tests count.
void setUpdateCheckAfterWait(bool on)
{
    setSystemSetting(QStringLiteral("options/updateCheck"), on);
}

} // namespace

// Qt Test runs the slots in the order of their declaration and they share one window.
// checkAfterWait() creates it and has to stay ahead of the tests that use it.
class Tst_windowhelp : public QObject
{
    Q_OBJECT

    TestSettingsSandbox m_sandbox;
    // Declared before m_server, and so destroyed after it: the file server is killed before the
    // directory it serves is removed.
    QTemporaryDir m_root;
    // Its port is chosen when the member is constructed, which is why initTestCase() can put it
    // into the program's arguments before the start.
    Peer m_server;
    FakeService m_service;
    FirstStartAnswer m_firstStart;
    std::unique_ptr<CVUsbManager> m_window;

private Q_SLOTS:
    void initTestCase();
    void checkAfterWait();
    void check_data();
    void check();
    void reconnectionWhileDialogOpen();
    void about_data();
    void about();
    void licenses();
    void onlineHelp_data();
    void onlineHelp();
    void cleanupTestCase();
};

void Tst_windowhelp::initTestCase()
{
    QVERIFY(m_root.isValid());
    const QString tools = m_root.filePath(QStringLiteral("download/tools/"));
    // A list file holds one line of date and package name. The program reports 4.0.7 (see
    // about()), so 4.1.0 counts as newer and the 4.0.7 in the file "equal" does not. The notes lie
    // beside the list as "readme-" plus the package name without its extension.
    QVERIFY(writeFile(tools + QStringLiteral("newer"), "2024/06/03: tool-lnx-4.1.0.deb\n"));
    QVERIFY(writeFile(tools + QStringLiteral("readme-tool-lnx-4.1.0.html"),
                      "<h3>4.1.0</h3><ul><li>Faster port activation.</li><li>Fewer reconnects.</li></ul>\n"));
    QVERIFY(writeFile(tools + QStringLiteral("equal"), "2024/06/03: tool-lnx-4.0.7.deb\n"));
    // start() returns only once the port accepts a connection, so a check cannot run ahead of the
    // server.
    QVERIFY(m_server.start(TestProcess::toolPath(QStringLiteral("python3")),
                           {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                            QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), m_root.path(),
                            QString::number(m_server.port)}));
    setSystemSetting(QStringLiteral("updateMode"), QStringLiteral("http"));
    setSystemSetting(QStringLiteral("updateHost"), QStringLiteral("127.0.0.1:%1").arg(m_server.port));
    setSystemSetting(QStringLiteral("updatePath"), QStringLiteral("/download/tools/"));
    setSystemSetting(QStringLiteral("updateFile"), QStringLiteral("newer"));
    setUpdateCheckAfterWait(true);

    FakeService::Script script;
    script.greet = true;
    QString error;
    QVERIFY2(m_service.start(script, &error), qPrintable(error));
    QVERIFY(m_service.writePorts());
}

// The wait calls the automatic check a second after the load: a newer
// release shows the dialog with both versions and the notes.
void Tst_windowhelp::checkAfterWait()
{
    // Made before the window, so that it is already watching when the wait's check opens the
    // dialog.
    ModalWatcher watcher;
    watcher.pictureName = QStringLiteral("window-updatedlg.png");
    m_window = std::make_unique<CVUsbManager>();
    QSignalSpy finished(m_window.get(), &CVUsbManager::updateCheckFinished);
    m_window->show();
    // Two separate limits: the load has to come first, and the dialog follows about a second after
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->initialSettingsLoads(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 10000);
    const Seen &seen = watcher.seen.first();
    QCOMPARE(seen.kind, QStringLiteral("dialog"));
    QCOMPARE(seen.text, NewerNotice);
    QCOMPARE(seen.latest, QStringLiteral("4.1.0"));
    QVERIFY(seen.notes);
    QCOMPARE(seen.parent, m_window.get());
    QCOMPARE(finished.count(), 1);
    QTRY_VERIFY(!m_window->updateCheckDlg());
    setUpdateCheckAfterWait(false);
}

void Tst_windowhelp::check_data()
{
    QTest::addColumn<QString>("listFile");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("kind"); // empty: nothing shows
    QTest::addColumn<QString>("text");

    QTest::newRow("manual, newer") << "newer" << false << "dialog" << NewerNotice;
    QTest::newRow("manual, equal") << "equal" << false << "dialog" << LatestNotice;
    // The text ends at the opening bracket because only the beginning is compared; the reason
    // behind it depends on how the request failed.
    QTest::newRow("manual, list missing") << "absent" << false << "failed box" << "Update failed.\n(";
    QTest::newRow("automatic, equal") << "equal" << true << "" << "";
    QTest::newRow("automatic, list missing") << "absent" << true << "" << "";
}

void Tst_windowhelp::check()
{
    QFETCH(QString, listFile);
    QFETCH(bool, automatic);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    // Written before each check, so the list file can change from row to row while the window
    // stays the same.
    setSystemSetting(QStringLiteral("updateFile"), listFile);
    ModalWatcher watcher;
    QSignalSpy finished(m_window.get(), &CVUsbManager::updateCheckFinished);
    if (automatic)
        m_window->automaticCheckForUpdates();
    else
        m_window->manualCheckForUpdates();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    if (kind.isEmpty()) {
        // The finished signal alone does not prove silence. The extra 300 ms give a dialog opened
        // after the signal the time to be noticed.
        QTest::qWait(300);
        QVERIFY(watcher.seen.isEmpty());
        QVERIFY(!m_window->updateCheckDlg());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 5000);
    QCOMPARE(watcher.seen.first().kind, kind);
    QVERIFY2(watcher.seen.first().text.startsWith(text), qPrintable(watcher.seen.first().text));
    QTRY_VERIFY(!m_window->updateCheckDlg());
}

// The service drops and returns while the manual "latest version" dialog is
// open: the wait's automatic check replaces the dialog, and nothing is used
// after it went (this runs under AddressSanitizer in CI).
void Tst_windowhelp::reconnectionWhileDialogOpen()
{
    setSystemSetting(QStringLiteral("updateFile"), QStringLiteral("equal"));
    setUpdateCheckAfterWait(true);
    ModalWatcher watcher;
    // Becomes null when the dialog is destroyed, so the test can watch it go without touching a
    // deleted widget.
    QPointer<QWidget> firstDialog;
    // Runs when the watcher meets the dialog, which guarantees that the connection drops while it
    // is open. A QVERIFY in here returns from the lambda only, but still marks the test as failed.
    watcher.onModal = [this, &firstDialog](QWidget *modal) {
        firstDialog = modal;
        m_service.stop(FakeService::Channel::Notification);
        QVERIFY(m_service.resume(FakeService::Channel::Notification));
    };
    QSignalSpy finished(m_window.get(), &CVUsbManager::updateCheckFinished);
    // Taken before the check, as earlier tests have already loaded settings: the reconnection has
    // to add exactly one.
    const int loads = m_window->initialSettingsLoads();
    m_window->manualCheckForUpdates();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->initialSettingsLoads(), loads + 1, 15000);
    // The automatic check after the new wait: not newer, silent.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QTRY_VERIFY(!firstDialog);
    QTRY_VERIFY(!m_window->updateCheckDlg());
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // Two checks finished but one dialog was seen, the manual one: the automatic check found
    // nothing newer and stayed silent.
    QCOMPARE(watcher.seen.size(), 1);
    setUpdateCheckAfterWait(false);
}

void Tst_windowhelp::about_data()
{
    QTest::addColumn<bool>("visible");

    QTest::newRow("window shown") << true;
    QTest::newRow("window hidden in the tray") << false;
}

void Tst_windowhelp::about()
{
    QFETCH(bool, visible);

    m_window->setVisible(visible);
    ModalWatcher watcher;
    if (visible)
        watcher.pictureName = QStringLiteral("window-aboutdlg.png");
    // Started from the event loop that the next line spins, so the test function does not sit
    // inside the call while the box is open.
    QTimer::singleShot(0, m_window.get(), &CVUsbManager::showAboutDlg);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 5000);
    QCOMPARE(watcher.seen.first().kind, QStringLiteral("about"));
    QVERIFY(watcher.seen.first().text.startsWith(QLatin1String("<html>Version 4.0.7 - ")));
    // A hidden window is not used as the parent; the box then stands alone.
    QCOMPARE(watcher.seen.first().parent, visible ? m_window.get() : nullptr);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // The row with the hidden window would otherwise hand that state on to the next test.
    m_window->show();
}

void Tst_windowhelp::licenses()
{
    QTemporaryDir documentation;
    QVERIFY(documentation.isValid());
    QVERIFY(writeFile(documentation.filePath(QStringLiteral("LICENSE")), "see <https://fsf.org/>\n"));
    qputenv("RYX_DOC_DIR", QFile::encodeName(documentation.path()));
    ModalWatcher watcher;
    QTimer::singleShot(0, m_window.get(), &CVUsbManager::showLicenses);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 5000);
    // Unset as soon as the dialog was seen and before the comparisons, since a failing one returns
    // at once and would leave the variable to later tests.
    qunsetenv("RYX_DOC_DIR");
    const Seen &seen = watcher.seen.first();
    QCOMPARE(seen.kind, QStringLiteral("licenses"));
    QCOMPARE(seen.parent, m_window.get());
    QVERIFY(seen.text.contains(QLatin1String("GPLv3 and LGPLv3\n")));
    QVERIFY(seen.text.contains(QLatin1String("see <https://fsf.org/>")));
    QTRY_VERIFY(!QApplication::activeModalWidget());
}

void Tst_windowhelp::onlineHelp_data()
{
    QTest::addColumn<bool>("germanPage");
    QTest::addColumn<QString>("language");

    QTest::newRow("German page installed") << true << "de";
    QTest::newRow("German page missing") << false << "en";
}

void Tst_windowhelp::onlineHelp()
{
    QFETCH(bool, germanPage);
    QFETCH(QString, language);

    // main started the process under a German locale.
    QCOMPARE(systemLanguageCode(), QStringLiteral("de"));
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // The English page is there in both rows; it is what the missing German page falls back to.
    QVERIFY(writeFile(data.filePath(QStringLiteral("doc/en/Start.htm")), "<html>en</html>"));
    if (germanPage)
        QVERIFY(writeFile(data.filePath(QStringLiteral("doc/de/Start.htm")), "<html>de</html>"));
    qputenv("RYX_MANAGER_DATA_DIR", QFile::encodeName(data.path()));
    UrlCatcher catcher;
    // Replaces the real browser for file URLs. The handler is removed right after the call, before
    // catcher goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    m_window->showOnlineDoc();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    qunsetenv("RYX_MANAGER_DATA_DIR");

    const QString expected =
        QStringLiteral("file://") + data.path() + QStringLiteral("/doc/") + language + QStringLiteral("/Start.htm");
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl(expected)});
    QCOMPARE(catcher.urls.first().toString(), expected);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Starting web browser ") + expected);
}

void Tst_windowhelp::cleanupTestCase()
{
    // Null when checkAfterWait() failed before it made the window.
    if (m_window)
        m_window->close();
    m_window.reset();
}

int main(int argc, char *argv[])
{
    // Read by QLocale::system() once the application exists.
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    QApplication app(argc, argv);
    // setSystemSetting() builds its QSettings from these two names, so they have to be set before
    // the test object writes its first setting.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    Tst_windowhelp test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowhelp.moc"
