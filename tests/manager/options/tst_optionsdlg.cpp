/*
 * Tests the options dialog from outside, through its widgets: which controls an administrator or
 * another user can use, which pages exist, how the protocol choice changes the search page, and
 * how device rows are shown and deleted. A test first writes the settings and sets the
 * ManagerSeams values, and only then builds the dialog, so that the dialog starts from them. Most
 * cases are data rows that hold the expected result beside the input. Before every row init puts a
 * new settings sandbox and default seams in place, so rows do not depend on their order. The last
 * test checks little and mainly saves pictures of the pages.
 */
#include "optionsfixture.h"

#include <manager/src/coptionsdlg.h>
#include <manager/src/crangestreeitem.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/managerseams.h>

#include <tests/support/testsettings.h>

#include <QStackedWidget>
#include <QtTest>

#include <memory>

using namespace OptionsFixture;

namespace {

// "hidden" when the control or a group around it is hidden on its page,
// else "enabled" or "disabled".
QString controlState(QWidget *widget)
{
    // Climbs from the control to its page, the widget whose parent is the tab widget's stack, and
    // stops before testing the page itself. Pages that are not current are hidden by the stack,
    // which says nothing about the control.
    for (QWidget *w = widget; w && !qobject_cast<QStackedWidget *>(w->parentWidget()); w = w->parentWidget()) {
        // isHidden and not isVisible: the rights test never shows its dialog, and there isVisible
        // would be false for every control.
        if (w->isHidden())
            return QStringLiteral("hidden");
    }
    // isEnabled also takes in the parents, so a control in a disabled group counts as disabled.
    return widget->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled");
}

// Takes in every tab the widget holds, even one made invisible, so a page counts as absent only
// when it is not in the tab widget at all.
QStringList tabTitles(const COptionsDlg &dialog)
{
    QStringList titles;
    for (int i = 0; i < dialog.m_tabWidget->count(); ++i)
        titles.append(dialog.m_tabWidget->tabText(i));
    return titles;
}

QStringList rowTexts(QTreeWidget *tree)
{
    QStringList rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = tree->topLevelItem(i);
        rows.append(item->text(0) + (item->checkState(0) == Qt::Checked ? QStringLiteral(" on") : QStringLiteral(" off")));
    }
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order of declaration and takes the rows for a test from
// the slot of the same name with _data. init runs before each row, not just once per test.
class Tst_optionsdlg : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void rights_data();
    void rights();
    void pageSet_data();
    void pageSet();
    void protocol_data();
    void protocol();
    void deviceRows();
    void deleteKey();
    void pagePictures_data();
    void pagePictures();

private:
    // Held by pointer because init needs a new sandbox for each row.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

// The names are part of the path of the settings files, so they must be set before the fixture
// opens one.
void Tst_optionsdlg::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
}

void Tst_optionsdlg::init()
{
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    // The default for tests that do not choose a user themselves, such as pageSet and deleteKey.
    ManagerSeams::setAdministrator(true);
    // pageSet sets a platform name and protocol a list of addresses; both are taken back here so
    // that the next row does not inherit them.
    ManagerSeams::setPlatformName(std::nullopt);
    ManagerSeams::setSystemTrayAvailable(true);
    ManagerSeams::setLocalAddresses(std::nullopt);
    // One object shared by the whole process, outside the sandbox, so it has to be reset by hand
    // after protocol has filled it.
    searchSettings() = CSearchSettings();
}

// Builds two rows for each control in the table, one per kind of user, under the same conditions:
// protocol 1, a tray, updates on. The rows after the loop change one condition at a time to show
// what else decides the state.
void Tst_optionsdlg::rights_data()
{
    // The object name that rights looks up with findChild. A misspelt or renamed control fails
    // there instead of passing unnoticed.
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("administrator");
    // Unsigned, so the values need the u suffix: Qt Test checks the type of each value against its
    // column.
    QTest::addColumn<unsigned>("protocol");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<bool>("protocolGroupEnabledAgain");
    QTest::addColumn<QString>("state");

    struct Control
    {
        const char *name;
        const char *administrator;
        const char *user;
    };
    // With the dialog filled as the main window does: IPv4, both proxies on.
    const QList<Control> controls = {
        {"m_mcGroupBox", "enabled", "disabled"},
        {"m_mcTreeWidget", "enabled", "disabled"},
        {"m_rangesGroupBox", "enabled", "disabled"},
        {"m_rangesTreeWidget", "enabled", "disabled"},
        {"m_addIpRangeButton", "enabled", "disabled"},
        {"m_removeIpRangeButton", "enabled", "disabled"},
        {"m_pluggedInPeriodCheckBox", "enabled", "disabled"},
        {"m_pluggedInPeriodSpinBox", "enabled", "disabled"},
        {"m_showConTimeoutMsgCheckBox", "enabled", "disabled"},
        {"m_updateCheckBox", "enabled", "disabled"},
        {"m_proxyCheckBox", "enabled", "disabled"},
        {"m_proxyAddrEdit", "enabled", "disabled"},
        {"m_proxyPortEdit", "enabled", "disabled"},
        {"m_proxyUserEdit", "enabled", "disabled"},
        {"m_proxyPassEdit", "enabled", "disabled"},
        {"m_ipProtSupGroupBox", "enabled", "disabled"},
        {"m_ipv4RB", "enabled", "disabled"},
        {"m_ipv6RB", "enabled", "disabled"},
        {"m_ipv4_and_ipv6RB", "enabled", "disabled"},
        {"m_dnsPreferIPv4RB", "disabled", "disabled"},
        {"m_dnsPreferIPv6RB", "disabled", "disabled"},
        {"m_usbstorOptStandardRB", "hidden", "hidden"},
        {"m_langComboBox", "hidden", "hidden"},
        {"m_autoStartCheckBox", "hidden", "hidden"},
        {"m_devAutoConTW", "enabled", "disabled"},
        {"m_removeDevAutoConButton", "enabled", "disabled"},
        {"m_globalSelectionListButton", "enabled", "disabled"},
        {"m_userSelectionListButton", "enabled", "disabled"},
        {"m_USBPortsViewModeShowAllRB", "enabled", "disabled"},
        {"m_USBPortsViewModeShowAttachedRB", "enabled", "disabled"},
        {"m_autoRefreshGroupBox", "enabled", "disabled"},
        {"m_autoRefreshEdit", "enabled", "disabled"},
        {"m_displayHostnameButton", "hidden", "hidden"},
        {"m_certificateVerificationCheckBox", "enabled", "disabled"},
        {"m_RYXProxyCB", "enabled", "disabled"},
        {"m_RYXProxyHostLE", "enabled", "disabled"},
        {"m_RYXProxyPortLE", "enabled", "disabled"},
        {"m_RYXProxyUserLE", "enabled", "disabled"},
        {"m_RYXProxyPassLE", "enabled", "disabled"},
        {"m_RYXProxyExceptionsLE", "enabled", "disabled"},
        {"m_hotkeyTW", "enabled", "enabled"},
        {"m_removeHotkeyButton", "enabled", "enabled"},
    };
    // The control's name is part of the row's tag, so a failure names the control and the user.
    for (const Control &control : controls) {
        QTest::addRow("%s, administrator", control.name)
            << QString::fromLatin1(control.name) << true << 1u << true << true << false
            << QString::fromLatin1(control.administrator);
        QTest::addRow("%s, other user", control.name)
            << QString::fromLatin1(control.name) << false << 1u << true << true << false
            << QString::fromLatin1(control.user);
    }
    // The table expects both DNS buttons disabled at protocol 1 even for an administrator. Only at
    // 3 does the user's right make a difference, hence a row for each user.
    QTest::newRow("DNS with IPv4 and IPv6, administrator")
        << QStringLiteral("m_dnsPreferIPv6RB") << true << 3u << true << true << false << QStringLiteral("enabled");
    QTest::newRow("DNS with IPv4 and IPv6, other user")
        << QStringLiteral("m_dnsPreferIPv6RB") << false << 3u << true << true << false << QStringLiteral("disabled");
    // Hidden although the user is an administrator: protocol 2 takes the ranges away, whoever is
    // logged in.
    QTest::newRow("ranges with IPv6 only") << QStringLiteral("m_rangesTreeWidget") << true << 2u << true << true
                                           << false << QStringLiteral("hidden");
    // Enabling a group box in Qt also enables its children, except those disabled on their own
    // account. This row and the three below show that the group can come back while its buttons
    // stay locked for an ordinary user.
    QTest::newRow("protocol group enabled again, other user")
        << QStringLiteral("m_ipProtSupGroupBox") << false << 1u << true << true << true << QStringLiteral("enabled");
    for (const char *button : {"m_ipv4RB", "m_ipv6RB", "m_ipv4_and_ipv6RB"}) {
        QTest::addRow("%s in the group enabled again, other user", button)
            << QString::fromLatin1(button) << false << 1u << true << true << true << QStringLiteral("disabled");
    }
    // Without a tray an administrator loses the period's check box and its minutes, but the
    // time-out message below stays enabled.
    QTest::newRow("plugged-in period without tray, check box")
        << QStringLiteral("m_pluggedInPeriodCheckBox") << true << 1u << false << true << false
        << QStringLiteral("disabled");
    QTest::newRow("plugged-in period without tray, minutes")
        << QStringLiteral("m_pluggedInPeriodSpinBox") << true << 1u << false << true << false
        << QStringLiteral("disabled");
    QTest::newRow("time-out message without tray") << QStringLiteral("m_showConTimeoutMsgCheckBox") << true << 1u
                                                   << false << true << false << QStringLiteral("enabled");
    // With updates off the expected state is hidden for both users. For the ordinary user this
    // also differs from the table, where the proxy box is merely disabled.
    QTest::newRow("updates switched off, administrator") << QStringLiteral("m_updateCheckBox") << true << 1u << true
                                                         << false << false << QStringLiteral("hidden");
    QTest::newRow("updates switched off, other user") << QStringLiteral("m_proxyCheckBox") << false << 1u << true
                                                      << false << false << QStringLiteral("hidden");
}

// Rebuilds the state the main window would give the dialog, then looks at a single control. One
// dialog per row keeps a control's state free of what earlier rows did.
void Tst_optionsdlg::rights()
{
    QFETCH(QString, control);
    QFETCH(bool, administrator);
    QFETCH(unsigned, protocol);
    QFETCH(bool, tray);
    QFETCH(bool, updateEnabled);
    QFETCH(bool, protocolGroupEnabledAgain);
    QFETCH(QString, state);

    // Both lists need an entry: pageSet shows that the pages for them are absent otherwise, and
    // the remove buttons are expected enabled for the administrator.
    writeDevices(twoDevices());
    writeHotkeys(QSettings::NativeFormat, oneHotkey());
    writeOptions({{QLatin1String(SettingsKeys::RYXProxyType), 5},
                  {QLatin1String(SettingsKeys::updateEnabled), updateEnabled}});
    // Both seams are set before the dialog exists, so that its constructor already works with
    // them.
    ManagerSeams::setAdministrator(administrator);
    ManagerSeams::setSystemTrayAvailable(tray);

    COptionsDlg dialog;
    WEB_PROXY_SETTINGS proxy;
    // Switches the web proxy on, since the table expects its address, port, user and password
    // fields enabled for an administrator.
    proxy.enabled = true;
    dialog.setWebProxySettings(proxy);
    dialog.setIpProtocolSupport(protocol);
    // Comes after setIpProtocolSupport, so that the setter cannot undo it.
    if (protocolGroupEnabledAgain)
        dialog.m_ipProtSupGroupBox->setEnabled(true);
    // Loads the proxy type written above; the table's states for this proxy's fields assume it is
    // on.
    dialog.loadRYXProxySettings();

    QWidget *widget = dialog.findChild<QWidget *>(control);
    QVERIFY(widget);
    QCOMPARE(controlState(widget), state);
}

// Works out the expected titles for every mix of platform, devices and hotkeys, eight rows in all.
// The order of the titles counts, as pageSet compares whole lists.
void Tst_optionsdlg::pageSet_data()
{
    QTest::addColumn<bool>("devices");
    QTest::addColumn<bool>("hotkeys");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QStringList>("titles");

    // English titles as shown on the tabs, so the test needs a run without a translation.
    const QString scan = QStringLiteral("Network Scan");
    const QString program = QStringLiteral("Program");
    const QString automatisms = QStringLiteral("Automatisms");
    const QString list = QStringLiteral("Selection List");
    const QString security = QStringLiteral("Security");
    const QString hotkeyPage = QStringLiteral("Hotkeys");
    for (const QString &platform : {QStringLiteral("offscreen"), QStringLiteral("wayland")}) {
        for (const bool devices : {false, true}) {
            for (const bool hotkeys : {false, true}) {
                // With devices and hotkeys on "wayland" this grows to Network Scan, Program,
                // Automatisms, Selection List, Security. On "offscreen" Hotkeys follows as the
                // sixth.
                QStringList titles = {scan, program};
                if (devices)
                    titles.append(automatisms);
                titles += {list, security};
                if (hotkeys && platform != QLatin1String("wayland"))
                    titles.append(hotkeyPage);
                QTest::addRow("%s, %s, %s", qPrintable(platform), devices ? "two devices" : "no device",
                              hotkeys ? "one hotkey" : "no hotkey")
                    << devices << hotkeys << platform << titles;
            }
        }
    }
}

void Tst_optionsdlg::pageSet()
{
    QFETCH(bool, devices);
    QFETCH(bool, hotkeys);
    QFETCH(QString, platform);
    QFETCH(QStringList, titles);

    // An empty list removes the stored array, so the row without devices tests a missing key and
    // not an array of size 0.
    writeDevices(devices ? twoDevices() : QList<Device>());
    writeHotkeys(QSettings::NativeFormat, hotkeys ? oneHotkey() : QList<Hotkey>());
    ManagerSeams::setPlatformName(platform);

    COptionsDlg dialog;
    // As both openers do.
    dialog.m_tabWidget->setCurrentIndex(0);
    QCOMPARE(tabTitles(dialog), titles);
    // The index alone would not tell which page is first; this ties index 0 to the search page.
    QCOMPARE(dialog.m_tabWidget->currentWidget(), dialog.m_searchTab);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Options"));
}

// The "set" rows choose the protocol by code, the "click" rows through a button, starting from a
// different mode so that the click changes something.
void Tst_optionsdlg::protocol_data()
{
    QTest::addColumn<int>("mode");    // setIpProtocolSupport, or 0
    QTest::addColumn<QString>("click"); // a protocol button, or empty
    QTest::addColumn<bool>("rangesShown");
    QTest::addColumn<bool>("dnsEnabled");
    QTest::addColumn<unsigned>("support");
    QTest::addColumn<QStringList>("rows");

    // No interface rows are expected although the test supplies three local addresses: setting the
    // mode leaves the list empty, and only a click on a button fills it.
    QTest::newRow("set 1") << 1 << QString() << true << false << 1u << QStringList();
    QTest::newRow("set 2") << 2 << QString() << false << false << 2u << QStringList();
    QTest::newRow("set 3") << 3 << QString() << true << true << 3u << QStringList();
    QTest::newRow("set 7 counts as 1") << 7 << QString() << true << false << 1u << QStringList();
    // 10.0.0.7 is off in the search settings and keeps that; new ones come on.
    QTest::newRow("click IPv4") << 3 << QStringLiteral("m_ipv4RB") << true << false << 1u
                                << QStringList{QStringLiteral("192.168.0.5 on"), QStringLiteral("10.0.0.7 off")};
    // Only the IPv6 address is left, and it comes on because the search settings hold no entry for
    // it.
    QTest::newRow("click IPv6") << 1 << QStringLiteral("m_ipv6RB") << false << false << 2u
                                << QStringList{QStringLiteral("2001:db8::5 on")};
    QTest::newRow("click IPv4 and IPv6")
        << 1 << QStringLiteral("m_ipv4_and_ipv6RB") << true << true << 3u
        << QStringList{QStringLiteral("192.168.0.5 on"), QStringLiteral("2001:db8::5 on"),
                       QStringLiteral("10.0.0.7 off")};
}

void Tst_optionsdlg::protocol()
{
    QFETCH(int, mode);
    QFETCH(QString, click);
    QFETCH(bool, rangesShown);
    QFETCH(bool, dnsEnabled);
    QFETCH(unsigned, support);
    QFETCH(QStringList, rows);

    // One address is new, one is IPv6 and one is already in the search settings, so a click has to
    // filter by protocol and keep a stored state at the same time.
    ManagerSeams::setLocalAddresses(QList<QHostAddress>{QHostAddress(QStringLiteral("192.168.0.5")),
                                                        QHostAddress(QStringLiteral("2001:db8::5")),
                                                        QHostAddress(QStringLiteral("10.0.0.7"))});
    const QList<CSearchSettings::MulticastInterface> before = {
        {QHostAddress(QStringLiteral("10.0.0.7")), false},
        {QHostAddress(QStringLiteral("172.16.0.1")), true},
    };
    searchSettings().mcAddresses = before;

    COptionsDlg dialog;
    dialog.setIpProtocolSupport(unsigned(mode));
    if (!click.isEmpty()) {
        auto *button = dialog.findChild<QAbstractButton *>(click);
        QVERIFY(button);
        button->click();
    }
    // isHidden again, as this dialog is not shown either.
    QCOMPARE(!dialog.m_rangesGroupBox->isHidden(), rangesShown);
    QCOMPARE(dialog.m_dnsGroupBox->isEnabled(), dnsEnabled);
    QCOMPARE(dialog.ipProtocolSupport(), support);
    QCOMPARE(rowTexts(dialog.m_mcTreeWidget), rows);

    // Cancelling must leave the shared search settings as they were, even after a click has
    // rebuilt the rows on the page.
    dialog.reject();
    // The size comes first: QCOMPARE leaves the test when it fails, so the loop below cannot index
    // past the end of a shorter list.
    QCOMPARE(searchSettings().mcAddresses.size(), before.size());
    for (int i = 0; i < before.size(); ++i) {
        QCOMPARE(searchSettings().mcAddresses[i].address, before[i].address);
        QCOMPARE(searchSettings().mcAddresses[i].enabled, before[i].enabled);
    }
}

void Tst_optionsdlg::deviceRows()
{
    writeDevices(twoDevices());
    COptionsDlg dialog;
    QTreeWidget *tree = dialog.m_devAutoConTW;
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->headerItem()->text(2), QStringLiteral("Serial number"));
    // With a name the label is the name plus the id in four hex digits; the second device has no
    // names, so its cells hold the bare ids. The leading zero matters: 0x46d would fail.
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Logi (0x046d)"));
    QCOMPARE(tree->topLevelItem(0)->text(1), QStringLiteral("Receiver (0xc52b)"));
    QCOMPARE(tree->topLevelItem(0)->text(2), QStringLiteral("A1"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("0x0781"));
    QCOMPARE(tree->topLevelItem(1)->text(1), QStringLiteral("0x5567"));
    // The first row is already current when the dialog opens.
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0));
}

// The Delete key reaches the remove button of the page on show only.
void Tst_optionsdlg::deleteKey()
{
    writeDevices(twoDevices());
    // The same hotkey twice gives two rows on the other page, so a Delete that also reached that
    // page would show as a lower count.
    writeHotkeys(QSettings::NativeFormat, {oneHotkey().first(), oneHotkey().first()});
    COptionsDlg dialog;
    dialog.show();
    dialog.activateWindow();
    // Qt delivers key shortcuts only in the active window, so the keys must wait for it.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The remove button answers the key only while its page is on show, so the page has to be
    // switched first.
    dialog.m_tabWidget->setCurrentWidget(dialog.m_autoTab);
    QTreeWidget *devices = dialog.m_devAutoConTW;
    devices->setFocus();
    // Picks the second row, not the one current at the start. If A1 is left afterwards, the key
    // removed the current row and not simply the first.
    devices->setCurrentItem(devices->topLevelItem(1));

    // A button's shortcut clicks it with an animation, 100 ms later.
    QTest::keyClick(devices, Qt::Key_Delete);
    QTRY_COMPARE(devices->topLevelItemCount(), 1);
    QCOMPARE(devices->topLevelItem(0)->text(2), QStringLiteral("A1"));
    QCOMPARE(dialog.m_hotkeyTW->topLevelItemCount(), 2);
    // One device is left, so the button must stay usable; it goes off only once the list is empty,
    // as checked below.
    QVERIFY(dialog.m_removeDevAutoConButton->isEnabled());

    // Selects the remaining row outright, so that the test does not rest on which row becomes
    // current after a removal.
    devices->setCurrentItem(devices->topLevelItem(0));
    QTest::keyClick(devices, Qt::Key_Delete);
    QTRY_COMPARE(devices->topLevelItemCount(), 0);
    QVERIFY(!dialog.m_removeDevAutoConButton->isEnabled());
    QCOMPARE(dialog.m_hotkeyTW->topLevelItemCount(), 2);
}

// The tags also become part of the picture names, so two rows must not share one.
void Tst_optionsdlg::pagePictures_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("devices");
    QTest::newRow("administrator") << true << true;
    QTest::newRow("other user") << false << true;
    QTest::newRow("other user, no device") << false << false;
}

// For the reviewer: every page as a PNG in the build tree.
void Tst_optionsdlg::pagePictures()
{
    QFETCH(bool, administrator);
    QFETCH(bool, devices);

    writeDevices(devices ? twoDevices() : QList<Device>());
    writeHotkeys(QSettings::NativeFormat, oneHotkey());
    // Adds to the options group, where the device list written above stays in place.
    writeOptions({{QLatin1String(SettingsKeys::RYXProxyType), 5},
                  {QLatin1String(SettingsKeys::RYXProxyHost), QStringLiteral("socks.example.com")},
                  {QLatin1String(SettingsKeys::RYXProxyPort), 1080}});
    ManagerSeams::setAdministrator(administrator);
    ManagerSeams::setLocalAddresses(QList<QHostAddress>{QHostAddress(QStringLiteral("192.168.0.5"))});

    COptionsDlg dialog;
    dialog.setWebProxySettings(WEB_PROXY_SETTINGS());
    dialog.setShowHostNames(true);
    dialog.setIpProtocolSupport(1);
    dialog.addMulticastAddress(QHostAddress(QStringLiteral("192.168.0.5")), true);
    dialog.addIpRange({QHostAddress(QStringLiteral("192.168.0.1")), QHostAddress(QStringLiteral("192.168.0.99"))},
                      true);
    dialog.loadRYXProxySettings();
    // Shrinks the height to the smallest the layout asks for and keeps the width, so the pictures
    // show the pages at their tightest.
    dialog.resize(dialog.width(), dialog.minimumSizeHint().height());

    // Makes sure the pictures cover the case their row names: Automatisms is there with devices
    // and missing without.
    QCOMPARE(tabTitles(dialog).contains(QStringLiteral("Automatisms")), devices);
    // Falls back to the current directory when the variable is not set, as in a run by hand.
    const QString folder = qEnvironmentVariable("RYX_TEST_BINARY_DIR", QDir::currentPath())
        + QStringLiteral("/options-dialog-pages");
    // mkpath also succeeds when the folder exists, so a repeated run writes over its earlier
    // pictures.
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < dialog.m_tabWidget->count(); ++i) {
        // grab renders the page that is current, without the dialog being shown, so each page has
        // to be made current first.
        dialog.m_tabWidget->setCurrentIndex(i);
        // Spaces turn into hyphens and commas go: the tag "other user, no device" gives files that
        // begin with "other-user-no-device-", followed by the object name of the page.
        const QString file = QStringLiteral("%1/%2-%3.png")
                                 .arg(folder, QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(',')))
                                 .arg(dialog.m_tabWidget->widget(i)->objectName());
        // save reports failure only through its result; the path in the message tells which
        // picture could not be written.
        QVERIFY2(dialog.grab().save(file), qPrintable(file));
    }
}

// Supplies main with the application object that widgets need. The include after it brings in the
// moc code, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_MAIN(Tst_optionsdlg)
#include "tst_optionsdlg.moc"
