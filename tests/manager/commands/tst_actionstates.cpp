// The rules that enable and show the window's actions as a menu opens: the
// port rules by rights, display mode, what the port holds and the
// platform; the server rules by address, use, selection, ports and
// certificate; and the pane's line that follows a port row's countdown.

#include "menusrig.h"

#include <tests/support/datedcertificates.h>

#include <manager/src/cpropertieswidget.h>

#include <core/net/certificates.h>

#include <QSslCertificate>
#include <QSslError>

namespace {

// Chooses how portRules prepares its port row. Empty makes a bare port by hand under a cached
// server; the other kinds take port 3 of a live server and differ in the device's cached state,
// its serial number, its flags, a stored Auto-Disconnect bit or the row being disabled.
enum class PortKind { Empty, LiveDevice, Activated, ActivatedAutoDisconnect, Serial, KeyError, Disabled };

const QHostAddress PortServer(QStringLiteral("192.0.2.60"));
// Must differ from the addresses in serverRules_data, because serverRules adds it as the second
// server row when two are selected.
const QHostAddress Other(QStringLiteral("192.0.2.61"));

// What the rows show, in the order of the table's columns.
struct PortStates
{
    // Filled by position from the data row's list. The members are plain bools, so two swapped
    // entries would compile and be compared with the wrong actions. keysVisible also stands for
    // the user key being enabled, and hotkeyVisible for Hotkey being enabled.
    bool removeVisible, removeEnabled, autoConnect, vuvurov, autoDisconnect, keysVisible, systemKeyEnabled,
        hotkeyVisible;
};

} // namespace

// Has to stand at global scope and before portRules_data, because addColumn and QFETCH carry the
// kind through Qt's metatype system.
Q_DECLARE_METATYPE(PortKind)

class Tst_actionstates : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void portRules_data();
    void portRules();
    void serverRules_data();
    void serverRules();
    void emptyLists();
    void countdownLine();

private:
    // One window serves the tests in turn; init() clears its rows, not the window. The Wayland
    // rows of portRules replace it, so a test fetches the window from here and keeps no pointer
    // beyond its own run.
    std::unique_ptr<MenusRig> m_rig;
    DatedCertificates m_certificates;
    QSslCertificate m_certificate;
};

// Qt runs no test function when this fails, so the tests may rely on a started window and on a
// certificate that is not null.
void Tst_actionstates::initTestCase()
{
    setUpDeviceList();
    QVERIFY(m_certificates.create());
    // value(0) gives a null certificate when the file yields none, and the check below then
    // reports it.
    m_certificate = QSslCertificate::fromPath(m_certificates.path("current.pem")).value(0);
    QVERIFY(!m_certificate.isNull());
    m_rig = std::make_unique<MenusRig>();
    QVERIFY(m_rig->start());
}

// The window goes first, while the rights and the platform name of the last test still hold; the
// seams are reset after it.
void Tst_actionstates::cleanupTestCase()
{
    m_rig.reset();
    ManagerSeams::setAdministrator(std::nullopt);
    ManagerSeams::setPlatformName(std::nullopt);
}

// Qt calls this before each data row too. Without it the Auto-Disconnect bit and the options that
// one row writes to the settings would reach the rows after it.
void Tst_actionstates::init()
{
    m_rig->tree()->clear();
    QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .clear();
    QSettings().clear();
}

// The table in short: the port's Remove shows in display mode 0 and is enabled there for an
// administrator on an empty port. Auto-Connect follows the rights. Auto-Disconnect needs the
// rights and, on an activated port, a bit already stored. The key actions show on a key error, and
// Hotkey is hidden under Wayland.
void Tst_actionstates::portRules_data()
{
    QTest::addColumn<bool>("admin");
    // 0 lists all ports and 1 those with devices, as the row names say. Within this table the mode
    // decides just the two Remove columns.
    QTest::addColumn<int>("displayMode");
    QTest::addColumn<PortKind>("kind");
    QTest::addColumn<QString>("platform");
    // removeVisible, removeEnabled, autoConnect, vuvurov, autoDisconnect,
    // keysVisible, systemKeyEnabled, hotkeyVisible; Qt reads a hidden
    // action as disabled.
    QTest::addColumn<QVariantList>("states");
    using L = QVariantList;
    QTest::newRow("admin, all ports shown, empty port")
        << true << 0 << PortKind::Empty << "xcb" << L{true, true, true, false, true, false, false, true};
    QTest::newRow("admin, ports with devices only, empty port")
        << true << 1 << PortKind::Empty << "xcb" << L{false, false, true, false, true, false, false, true};
    // Same rights and mode as the first row, but the port holds a device: Remove stays visible and
    // is disabled.
    QTest::newRow("admin, all ports shown, live device")
        << true << 0 << PortKind::LiveDevice << "xcb" << L{true, false, true, false, true, false, false, true};
    QTest::newRow("user, all ports shown, empty port")
        << false << 0 << PortKind::Empty << "xcb" << L{true, false, false, false, false, false, false, true};
    // The one case here where an administrator finds Auto-Disconnect disabled. The next row
    // differs in the stored bit alone and has it enabled.
    QTest::newRow("admin, activated, no Auto-Disconnect")
        << true << 1 << PortKind::Activated << "xcb" << L{false, false, true, false, false, false, false, true};
    QTest::newRow("admin, activated, Auto-Disconnect set")
        << true << 1 << PortKind::ActivatedAutoDisconnect << "xcb"
        << L{false, false, true, false, true, false, false, true};
    QTest::newRow("user, activated, Auto-Disconnect set")
        << false << 1 << PortKind::ActivatedAutoDisconnect << "xcb"
        << L{false, false, false, false, false, false, false, true};
    // The fourth flag needs the serial number and the rights together: the user's row below has
    // the same device and expects false.
    QTest::newRow("admin, serial number") << true << 1 << PortKind::Serial << "xcb"
                                          << L{false, false, true, true, true, false, false, true};
    QTest::newRow("user, serial number") << false << 1 << PortKind::Serial << "xcb"
                                         << L{false, false, false, false, false, false, false, true};
    QTest::newRow("admin, key error") << true << 1 << PortKind::KeyError << "xcb"
                                      << L{false, false, true, false, true, true, true, true};
    // Without the rights both key actions are still shown on a key error, but just the user key is
    // enabled.
    QTest::newRow("user, key error") << false << 1 << PortKind::KeyError << "xcb"
                                     << L{false, false, false, false, false, true, false, true};
    QTest::newRow("admin, empty port, wayland")
        << true << 0 << PortKind::Empty << "wayland" << L{true, true, true, false, true, false, false, false};
    QTest::newRow("user, key error, wayland") << false << 1 << PortKind::KeyError << "wayland"
                                              << L{false, false, false, false, false, true, false, false};
    // A disabled row leaves these eight flags as they are for an enabled one. What it changes is
    // Activate, Deactivate and Request, which portRules checks apart from the table.
    QTest::newRow("admin, port row disabled")
        << true << 1 << PortKind::Disabled << "xcb" << L{false, false, true, false, true, false, false, true};
}

// Prepares the row for its kind, then runs the menu's slot and compares: with the port selected,
// for a key error also with two rows selected, and at the end with nothing selected. The slot
// works out the states from the current selection, so each change of selection needs a new call.
void Tst_actionstates::portRules()
{
    QFETCH(bool, admin);
    QFETCH(int, displayMode);
    QFETCH(PortKind, kind);
    QFETCH(QString, platform);
    QFETCH(QVariantList, states);
    // Set before the window may be rebuilt below, so that a Wayland window is also constructed
    // under this name.
    ManagerSeams::setPlatformName(platform);
    // Under Wayland Hotkey keeps the state it was built with: a window of
    // its own, whose rules never ran on another platform.
    if (platform == QLatin1String("wayland")) {
        // The old window is destroyed first; a plain assignment would build the new one while the
        // old one still existed.
        m_rig.reset();
        m_rig = std::make_unique<MenusRig>();
        QVERIFY(m_rig->start());
    }
    // Taken after the possible rebuild; a pointer fetched earlier would refer to the destroyed
    // rig.
    MenusRig *rig = m_rig.get();
    CVUsbManager *window = rig->window.get();
    setSystemOption(QStringLiteral("usbPortDisplayMode"), displayMode);

    CUsbHubItem *port = nullptr;
    if (kind == PortKind::Empty) {
        CUsbDevSrvItem *row = rig->cachedServer(PortServer, 8);
        // Made by hand and given no device, which is what the Remove rule takes for an empty port.
        port = new CUsbHubItem(5, row);
        port->updateText();
    } else {
        HandDevice hand;
        // Has to be filled in before liveServer builds the row from the description.
        hand.serial = kind == PortKind::Serial ? QStringLiteral("SN-42") : QString();
        VARADevice *record = nullptr;
        CUsbDevSrvItem *row = rig->liveServer(PortServer, hand, &record);
        if (kind == PortKind::KeyError)
            record->setFlags(1);
        // The device sits on port 3; the bit stored for Auto-Disconnect below has to name the same
        // port.
        port = row->hubItem(3);
        QVERIFY(port);
        // The two activated kinds get state 1, the others, the disabled row included, get 6.
        port->deviceItems().first()->setCachedState(
            kind == PortKind::Activated || kind == PortKind::ActivatedAutoDisconnect ? 1 : 6);
        if (kind == PortKind::ActivatedAutoDisconnect) {
            QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
            // One bit for each port, with port 1 at bit 0: port 3 is 1u << 2, which is 4. With the
            // bit of another port this kind would behave like Activated, and its row would fail.
            system.setValue(QStringLiteral("slots/%1/autoDisconnect").arg(PortServer.toString()), 1u << 2);
        }
        if (kind == PortKind::Disabled)
            port->setEnabled(false);
    }
    // Built as a privileged user; the rules ask afresh.
    ManagerSeams::setAdministrator(admin);
    rig->select({port});
    window->slotMenuAboutToShow();
    // Restored before the first comparison: a failing QCOMPARE leaves the function at once, and
    // the next row would then be built as an ordinary user.
    ManagerSeams::setAdministrator(true);

    const PortStates expected{states[0].toBool(), states[1].toBool(), states[2].toBool(), states[3].toBool(),
                              states[4].toBool(), states[5].toBool(), states[6].toBool(), states[7].toBool()};
    QCOMPARE(window->m_portRemoveAction->isVisible(), expected.removeVisible);
    QCOMPARE(window->m_portRemoveAction->isEnabled(), expected.removeEnabled);
    QCOMPARE(window->m_portAutoConnectAction->isEnabled(), expected.autoConnect);
    QCOMPARE(window->m_devAutoConnectAction->isEnabled(), expected.vuvurov);
    QCOMPARE(window->m_portAutoDisconnectAction->isEnabled(), expected.autoDisconnect);
    // The two key actions show and hide together; the rights make a difference just to whether the
    // system key is enabled.
    QCOMPARE(window->m_userPortKeyAction->isVisible(), expected.keysVisible);
    QCOMPARE(window->m_systemPortKeyAction->isVisible(), expected.keysVisible);
    // Qt reads a hidden action as disabled.
    QCOMPARE(window->m_userPortKeyAction->isEnabled(), expected.keysVisible);
    QCOMPARE(window->m_systemPortKeyAction->isEnabled(), expected.systemKeyEnabled);
    QCOMPARE(window->m_hotkeyAction->isVisible(), expected.hotkeyVisible);
    QCOMPARE(window->m_hotkeyAction->isEnabled(), expected.hotkeyVisible);
    // Not in the table, because a selected port row shows Settings and Favorite whatever its kind,
    // the rights or the platform.
    QVERIFY(window->m_settingsAction->isVisible());
    QVERIFY(window->m_settingsAction->isEnabled());
    QVERIFY(window->m_favoriteAction->isVisible());

    // These three expectations come from the port and not from the table: the window has to pass
    // on what actionStates answers. A disabled row is not asked, so the flags stay false and the
    // window must disable the three actions.
    bool activate = false;
    bool deactivate = false;
    bool request = false;
    if (port->isEnabled())
        port->actionStates(&activate, &deactivate, &request);
    QCOMPARE(window->m_activateAction->isEnabled(), activate);
    QCOMPARE(window->m_deactivateAction->isEnabled(), deactivate);
    QCOMPARE(window->m_requestAction->isEnabled(), request);
    if (kind == PortKind::Disabled)
        QVERIFY(!activate && !deactivate && !request);

    // Two rows selected: no port keys, whatever the port holds.
    if (kind == PortKind::KeyError) {
        // The port still has its key error, so it is the second selected row that has to hide the
        // keys.
        rig->select({port, port->serverItem()});
        window->slotMenuAboutToShow();
        QVERIFY(!window->m_userPortKeyAction->isVisible());
        QVERIFY(!window->m_systemPortKeyAction->isVisible());
    }

    // Without a port row only Hotkey may stay shown, and nothing is enabled.
    rig->tree()->clearSelection();
    window->slotMenuAboutToShow();
    for (QAction *action : {window->m_portRemoveAction, window->m_userPortKeyAction, window->m_systemPortKeyAction,
                            window->m_settingsAction, window->m_favoriteAction})
        QVERIFY2(!action->isVisible(), qPrintable(action->text()));
    // Hotkey is in this list but not in the one above: without a port row it may stay visible, yet
    // it must be disabled.
    for (QAction *action : {window->m_activateAction, window->m_deactivateAction, window->m_requestAction,
                            window->m_portRemoveAction, window->m_portAutoConnectAction,
                            window->m_devAutoConnectAction, window->m_portAutoDisconnectAction,
                            window->m_hotkeyAction, window->m_settingsAction})
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    // The platform alone decides this, so the value expected with a port selected holds here too.
    QCOMPARE(window->m_hotkeyAction->isVisible(), expected.hotkeyVisible);
}

// The table in short: a single selected row shows the port actions and enables Configure. Set IP
// also needs a link-local address and no activated device. Accept Certificate needs certificate
// errors with verification on, Remove Certificate a stored pin other than the insecure marker.
void Tst_actionstates::serverRules_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("activated");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("ports");
    // A keyword that serverRules turns into the state of the row. "none" matches no branch there
    // and leaves the row without certificate and pin.
    QTest::addColumn<QString>("certificate");
    // setIpVisible, setIpEnabled, portActionsVisible, acceptVisible,
    // removeCertVisible, configureEnabled. A row never counts 0 ports (an
    // unknown model counts 1), so that case has no row here.
    QTest::addColumn<QVariantList>("states");
    using L = QVariantList;
    QTest::newRow("link-local, idle, one row, 8 ports")
        << "169.254.10.1" << 0 << 1 << 8 << "none" << L{true, true, true, false, false, true};
    // Differs from the row above in one activated device: Set IP stays visible but is disabled.
    QTest::newRow("link-local, one activated") << "169.254.10.1" << 1 << 1 << 8 << "none"
                                               << L{true, false, true, false, false, true};
    QTest::newRow("routed address") << "192.168.1.5" << 0 << 1 << 8 << "none"
                                    << L{true, false, true, false, false, true};
    QTest::newRow("two rows selected") << "169.254.10.1" << 0 << 2 << 8 << "none"
                                       << L{false, false, false, false, false, false};
    QTest::newRow("certificate with errors") << "192.168.1.5" << 0 << 1 << 8 << "errors"
                                             << L{true, false, true, true, false, true};
    QTest::newRow("certificate with errors, verification off")
        << "192.168.1.5" << 0 << 1 << 8 << "errors, no verification" << L{true, false, true, false, false, true};
    QTest::newRow("certificate pinned") << "192.168.1.5" << 0 << 1 << 8 << "pinned"
                                        << L{true, false, true, false, true, true};
    // The marker is stored where a pin is stored but does not count as one, so Remove Certificate
    // stays hidden.
    QTest::newRow("insecure marker") << "192.168.1.5" << 0 << 1 << 8 << "marker"
                                     << L{true, false, true, false, false, true};
    QTest::newRow("a real fingerprint") << "192.168.1.5" << 0 << 1 << 8 << "fingerprint"
                                        << L{true, false, true, false, true, true};
    // A SHA-256 digest has 32 bytes. This pin has 20 and still shows Remove Certificate, so the
    // rule does not go by the length.
    QTest::newRow("a fingerprint of 20 bytes") << "192.168.1.5" << 0 << 1 << 8 << "short"
                                               << L{true, false, true, false, true, true};
}

// Builds one server row from the keywords and runs the menu's slot three times on it: as
// administrator, as ordinary user and with nothing selected. The options and the row's state must
// be in place before the first call, as the slot reads them.
void Tst_actionstates::serverRules()
{
    QFETCH(QString, address);
    QFETCH(int, activated);
    QFETCH(int, selected);
    QFETCH(int, ports);
    QFETCH(QString, certificate);
    QFETCH(QVariantList, states);
    CVUsbManager *window = m_rig->window.get();
    setSystemOption(QStringLiteral("certVerification"), certificate != QLatin1String("errors, no verification"));

    CUsbDevSrvItem *row = m_rig->cachedServer(QHostAddress(address), ports);
    row->setReachable(true);
    // Port 1 of a cached server comes with a device. Its state 1 makes the server count as in use,
    // which disables Set IP.
    if (activated)
        row->hubItem(1)->deviceItems().first()->setCachedState(1);
    // Covers both keywords that begin with "errors"; they differ in the verification option set
    // above.
    if (certificate.startsWith(QLatin1String("errors"))) {
        row->peerCertificate = m_certificate;
        row->sslErrors = {QSslError(QSslError::SelfSignedCertificate, m_certificate)};
    } else if (certificate == QLatin1String("pinned")) {
        row->peerCertificate = m_certificate;
        // The pin is the digest of the very certificate the row holds, and no errors are set:
        // Remove Certificate shows and Accept Certificate does not.
        row->setSha256(m_certificate.digest(QCryptographicHash::Sha256));
    } else if (certificate == QLatin1String("marker")) {
        row->setSha256(insecureCertificatePin());
    } else if (certificate == QLatin1String("fingerprint")) {
        // No peer certificate goes with this pin, so Remove Certificate has to depend on the
        // stored pin alone.
        row->setSha256(QByteArray(32, '\x5a'));
    } else if (certificate == QLatin1String("short")) {
        row->setSha256(QByteArray(20, '\x5a'));
    }
    QList<QTreeWidgetItem *> rows{row};
    if (selected == 2)
        rows.append(m_rig->cachedServer(Other, 8));
    m_rig->select(rows);
    window->serverMenuAboutToShow();

    QCOMPARE(window->m_setIpAction->isVisible(), states[0].toBool());
    QCOMPARE(window->m_setIpAction->isEnabled(), states[1].toBool());
    // One flag serves for the four port actions, which show and hide together.
    for (QAction *action : {window->m_serverAutoConnectAction, window->m_serverAutoDisconnectAction,
                            window->m_serverUserPortKeysAction, window->m_serverSystemPortKeysAction})
        QCOMPARE(action->isVisible(), states[2].toBool());
    QCOMPARE(window->m_acceptCertAction->isVisible(), states[3].toBool());
    QCOMPARE(window->m_removeCertAction->isVisible(), states[4].toBool());
    QCOMPARE(window->m_configureAction->isEnabled(), states[5].toBool());
    // Unlike Configure, these two stay enabled with two rows selected.
    QVERIFY(window->m_serverRefreshAction->isEnabled());
    QVERIFY(window->m_serverRemoveAction->isEnabled());

    // An ordinary user with the global list: the user keys stay his.
    ManagerSeams::setAdministrator(false);
    window->serverMenuAboutToShow();
    ManagerSeams::setAdministrator(true);
    QVERIFY(!window->m_serverRemoveAction->isEnabled());
    // The visibility flag doubles as the enabled state: with two rows selected the action is
    // hidden, which Qt reads as disabled.
    QCOMPARE(window->m_serverUserPortKeysAction->isEnabled(), states[2].toBool());
    for (QAction *action : {window->m_serverSystemPortKeysAction, window->m_serverAutoConnectAction,
                            window->m_serverAutoDisconnectAction, window->m_acceptCertAction,
                            window->m_removeCertAction})
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));

    // Without a server row: hidden and disabled, Add as it was built.
    m_rig->tree()->clearSelection();
    window->serverMenuAboutToShow();
    for (QAction *action : {window->m_setIpAction, window->m_serverAutoConnectAction,
                            window->m_serverAutoDisconnectAction, window->m_serverUserPortKeysAction,
                            window->m_serverSystemPortKeysAction, window->m_acceptCertAction,
                            window->m_removeCertAction})
        QVERIFY2(!action->isVisible(), qPrintable(action->text()));
    for (QAction *action : {window->m_serverRemoveAction, window->m_serverRefreshAction, window->m_configureAction})
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    QVERIFY(window->m_addAction->isEnabled());
}

// Refresh list follows the rows; Export and Check for updates the rights
// and the option as the menus open.
void Tst_actionstates::emptyLists()
{
    CVUsbManager *window = m_rig->window.get();
    // init() has emptied the tree, so this is the state without a server row.
    window->selectionListMenuAboutToShow();
    QVERIFY(!window->m_refreshListAction->isEnabled());
    m_rig->cachedServer(Other, 8);
    window->selectionListMenuAboutToShow();
    QVERIFY(window->m_refreshListAction->isEnabled());
    QVERIFY(window->m_exportAction->isEnabled());
    ManagerSeams::setAdministrator(false);
    window->selectionListMenuAboutToShow();
    ManagerSeams::setAdministrator(true);
    QVERIFY(!window->m_exportAction->isEnabled());

    setSystemOption(QStringLiteral("updateEnabled"), false);
    // The same window is asked with the option off and then on, so the entry must follow the
    // option as the menu opens and not as the window is built.
    window->helpMenuAboutToShow();
    QVERIFY(!window->m_checkUpdatesAction->isVisible());
    setSystemOption(QStringLiteral("updateEnabled"), true);
    window->helpMenuAboutToShow();
    QVERIFY(window->m_checkUpdatesAction->isVisible());
}

// Column 2 of a selected port row reaches the pane's line as it is; the
// pane is not rebuilt for it.
void Tst_actionstates::countdownLine()
{
    CVUsbManager *window = m_rig->window.get();
    CUsbDevSrvItem *row = m_rig->cachedServer(PortServer, 8);
    CUsbHubItem *port = row->hubItem(1);
    // The selection alone fills the pane; no menu slot runs in this test.
    m_rig->select({port});
    CPropertiesWidget *pane = window->m_propertiesWidget;
    // A foreign top-level item that does not survive a rebuild of the pane. While it is found, the
    // pane was updated in place.
    QTreeWidgetItem *marker = new QTreeWidgetItem(pane, {QStringLiteral("marker")});
    port->setForeground(2, QBrush(Qt::red));
    port->setText(2, QStringLiteral("00:04:59"));
    QVERIFY(pane->indexOfTopLevelItem(marker) >= 0);
    bool found = false;
    // The line may sit at any depth, so the whole pane is walked. Column 2 of the port row is
    // column 1 here, and the colour has to come along with the text.
    for (QTreeWidgetItemIterator it(pane); *it; ++it) {
        if ((*it)->text(1) == QLatin1String("00:04:59")) {
            found = true;
            QCOMPARE((*it)->foreground(1).color(), QColor(Qt::red));
        }
    }
    QVERIFY(found);
    // Another column rebuilds the pane for the row.
    port->setText(0, QStringLiteral("renamed"));
    // The marker is gone by now; its pointer serves as a value to look up and is not dereferenced.
    QCOMPARE(pane->indexOfTopLevelItem(marker), -1);
}

// The test class is declared in this .cpp, so the moc output has to be included below it.
QTEST_MAIN(Tst_actionstates)
#include "tst_actionstates.moc"
