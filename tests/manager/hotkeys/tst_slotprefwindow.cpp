// The port settings dialog opened from the main window: its title for the
// selected port row, and where OK stores the becomes-available message,
// also when the tree is rebuilt or the port goes while the dialog is open
// (the port is found again by its key; under AddressSanitizer a write
// through the row from before the dialog shows as a use after free).

#include "windowrig.h"

#include <tests/manager/devicelist/devicerig.h>
#include <tests/manager/portsettings/portsettingsrig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include <manager/src/cdevprefdlg.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/managerseams.h>

#include <core/util/settingskeys.h>

#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

namespace {

constexpr int TimeoutMs = 10000;
const QHostAddress ServerAddress(QStringLiteral("192.0.2.10"));

enum class WhileOpen {
    Nothing,
    Rebuild,    // the server row deleted and built again
    RemovePort, // the server row deleted
};

QString noticeKey(int port)
{
    return QStringLiteral("slots/%1/slot %2/trayicon messages/becomesAvailable/enabled")
        .arg(ServerAddress.toString())
        .arg(port);
}

QSettings userIniFile()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

// "system", "user" or "" for the file that holds key; "both" is a fault.
QString whereStored(const QString &key)
{
    QSettings system = systemFile();
    QSettings user = userIniFile();
    system.setFallbacksEnabled(false);
    user.setFallbacksEnabled(false);
    if (system.contains(key) && user.contains(key))
        return QStringLiteral("both");
    if (system.contains(key))
        return QStringLiteral("system");
    return user.contains(key) ? QStringLiteral("user") : QString();
}

} // namespace

Q_DECLARE_METATYPE(WhileOpen)

class Tst_slotprefwindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void title_data();
    void title();
    void storedOnOk_data();
    void storedOnOk();
    void cancelStoresNothing();

private:
    // Port 3 with its device ("Gadget"), 4 without, 5 with no text yet.
    void makeWindow()
    {
        QVERIFY(m_rig.open(m_service, ServerAddress));
        m_window = m_rig.window.get();
        addDevice(*m_rig.server, HandDevice());
        buildRows();
    }
    void buildRows()
    {
        CUsbDevSrvItem *row = m_rig.addServerRow();
        (new CUsbHubItem(4, row))->updateText();
        new CUsbHubItem(5, row);
    }
    void selectPort(int number) { QVERIFY(m_rig.selectPort(number)); }

    // One of each for the process: the store channel reads the service's
    // request port once.
    TestSettingsSandbox m_sandbox;
    FakeService m_service;
    // The fixture's selection list is empty.
    FirstStartAnswer m_firstStart;
    WindowRig m_rig;
    CVUsbManager *m_window = nullptr; // m_rig's
};

void Tst_slotprefwindow::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
    FakeService::Script script;
    script.greet = true;
    QString error;
    QVERIFY2(m_service.start(script, &error), qPrintable(error));
}

void Tst_slotprefwindow::init()
{
    m_sandbox.clear();
    QVERIFY(m_service.writePorts());
    ManagerSeams::setAdministrator(true);
    ManagerSeams::setSystemTrayAvailable(true);
}

void Tst_slotprefwindow::cleanup()
{
    m_rig.close();
    m_window = nullptr;
    ManagerSeams::setAdministrator(std::nullopt);
    ManagerSeams::setSystemTrayAvailable(std::nullopt);
}

void Tst_slotprefwindow::title_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("title");

    QTest::newRow("port with a device") << 3 << "Port Settings - Gadget (Port 3)";
    QTest::newRow("port without device rows") << 4 << "Port Settings - Port 4";
    QTest::newRow("empty display text") << 5 << "Port Settings";
}

void Tst_slotprefwindow::title()
{
    QFETCH(int, port);
    QFETCH(QString, title);

    makeWindow();
    selectPort(port);
    QString shown;
    onNextModal([&shown](QDialog *dialog) {
        QVERIFY(qobject_cast<CDevPrefDlg *>(dialog));
        shown = dialog->windowTitle();
        dialog->reject();
    });
    m_window->showSlotPrefDlg();
    QCOMPARE(shown, title);
}

void Tst_slotprefwindow::storedOnOk_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("globalList");
    QTest::addColumn<WhileOpen>("whileOpen");
    QTest::addColumn<QString>("where"); // the file that holds the message flag afterwards

    QTest::newRow("administrator: system file") << true << false << WhileOpen::Nothing << "system";
    QTest::newRow("ordinary user, global list: read-only") << false << true << WhileOpen::Nothing << "";
    QTest::newRow("ordinary user, own list: user file") << false << false << WhileOpen::Nothing << "user";
    QTest::newRow("tree rebuilt while open: the new row's port") << true << false << WhileOpen::Rebuild
                                                                 << "system";
    QTest::newRow("tree rebuilt while open, own list") << false << false << WhileOpen::Rebuild << "user";
    QTest::newRow("port gone while open: nothing") << true << false << WhileOpen::RemovePort << "";
}

void Tst_slotprefwindow::storedOnOk()
{
    QFETCH(bool, administrator);
    QFETCH(bool, globalList);
    QFETCH(WhileOpen, whileOpen);
    QFETCH(QString, where);

    makeWindow();
    // Set once the window is up: an ordinary user without a list to load
    // is told so and the program closes at its start.
    ManagerSeams::setAdministrator(administrator);
    systemFile().setValue(QStringLiteral("options/globalSelectionList"), globalList);
    selectPort(4);
    const qsizetype changesBefore = m_service.storedChanges().size();
    bool okEnabled = false;
    onNextModal([&](QDialog *dialog) {
        auto *prefs = qobject_cast<CDevPrefDlg *>(dialog);
        QVERIFY(prefs);
        prefs->m_becomesAvailableCheckBox->setChecked(true);
        okEnabled = prefs->m_okButton->isEnabled();
        if (whileOpen != WhileOpen::Nothing) {
            delete m_window->m_devSrvWidget->findServerItem(ServerAddress);
            if (whileOpen == WhileOpen::Rebuild)
                buildRows();
        }
        // Accepted also when read-only: the opener must still not store.
        prefs->accept();
    });
    m_window->showSlotPrefDlg();

    QCOMPARE(okEnabled, administrator || !globalList);
    QCOMPARE(whereStored(noticeKey(4)), where);
    if (where == QLatin1String("system")) {
        QCOMPARE(systemFile().value(noticeKey(4)).toBool(), true);
        // The service holds the shared file, so it gets the change too.
        QTRY_VERIFY_WITH_TIMEOUT(m_service.storedChanges().size() > changesBefore, TimeoutMs);
        const auto changes = m_service.storedChanges().mid(changesBefore);
        QVERIFY2(std::any_of(changes.cbegin(), changes.cend(),
                             [](const auto &change) { return change.key.endsWith(noticeKey(4)); }),
                 qPrintable(entryTexts(changes).join(QLatin1Char(','))));
    } else if (where == QLatin1String("user")) {
        QSettings user = userIniFile();
        QVERIFY(user.fileName().startsWith(m_sandbox.userDir()));
        QCOMPARE(user.value(noticeKey(4)).toBool(), true);
    }
    if (whileOpen == WhileOpen::Rebuild) {
        CUsbHubItem *port = m_window->m_devSrvWidget->findHubItem(ServerAddress, 4);
        QVERIFY(port);
        QVERIFY(port->isBecomesAvailableNotice());
    }
    // No other port took the flag.
    for (int other : {3, 5})
        QCOMPARE(whereStored(noticeKey(other)), QString());
}

void Tst_slotprefwindow::cancelStoresNothing()
{
    makeWindow();
    selectPort(4);
    onNextModal([](QDialog *dialog) {
        auto *prefs = qobject_cast<CDevPrefDlg *>(dialog);
        QVERIFY(prefs);
        prefs->m_becomesAvailableCheckBox->setChecked(true);
        prefs->m_cancelButton->click();
    });
    m_window->showSlotPrefDlg();
    QCOMPARE(whereStored(noticeKey(4)), QString());
}

QTEST_MAIN(Tst_slotprefwindow)
#include "tst_slotprefwindow.moc"
