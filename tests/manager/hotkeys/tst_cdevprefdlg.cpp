// The port settings dialog and what its opener does with it: which groups
// show, are enabled and checked for a port's rows and settings, what OK
// writes (only the shown groups), the pane's rows afterwards, Cancel, and a
// store that cannot be written.

#include "../dialogs/dialogpicture.h"

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/storerig.h>

#include <manager/src/cdevprefdlg.h>
#include <manager/src/cpropertieswidget.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portpreferences.h>
#include <manager/src/storagerule.h>

#include <QSettings>
#include <QtTest>

#include <optional>

namespace {

// The live and the cached server need different addresses, because portGroup() builds the store
// key from the address.
const QHostAddress LiveAddress(QStringLiteral("192.0.2.10"));
const QHostAddress CachedAddress(QStringLiteral("192.0.2.20"));

enum class Rows {
    None,       // a port row without device rows
    Live,       // one device row with the session's record
    CachedOnly, // one device row from the selection list, no record
};

// What a port has in the store before the dialog is filled. The defaults stand for a port with
// nothing switched on; a pluginMode of 0 leaves its key unwritten, see store().
struct Stored
{
    bool connectOnDemand = false;
    int pluginMode = 0;
    bool notice = false;
};

// A tree with the port under test; its settings are written through the
// row's own setters, so they land where the storage rule says.
struct PortRig
{
    // Builds the tree so that port is slot 3 in each of the three cases. CachedOnly goes through
    // the selection list entry and returns early, so server stays null; the other two make a real
    // server object.
    explicit PortRig(Rows rows)
    {
        addMainColumns(tree);
        if (rows == Rows::CachedOnly) {
            entry.address = CachedAddress;
            entry.port = 9200;
            entry.addOrUpdatePort(0x1234, 0x5678, 3, false);
            port = tree.addMyDeviceServer(&entry)->hubItem(3);
            return;
        }
        server = makeServer(LiveAddress);
        if (rows == Rows::Live)
            addDevice(*server, HandDevice());
        CUsbDevSrvItem *row = tree.addDeviceServer(server, true);
        // With a live device the port row already exists and is looked up. Without one it is
        // created by hand as a child of the server row, so it has no device rows below it.
        port = rows == Rows::Live ? row->hubItem(3) : new CUsbHubItem(3, row);
    }
    ~PortRig()
    {
        // The rows go while entry and server still exist. Members are destroyed in reverse order,
        // so entry would be gone before the tree's own destructor got to delete the rows.
        tree.clear();
        if (server)
            server->release();
    }

    // Must run after the administrator and global list choices are made, because they decide which
    // store the values land in.
    void store(const Stored &stored)
    {
        port->setConnectOnDemand(stored.connectOnDemand);
        // Written straight to the store as a raw number, so that a mode of 2 can be set up too.
        // Mode 0 writes nothing, which leaves the key absent.
        if (stored.pluginMode != 0)
            writePortKey(QStringLiteral("pluginMode"), stored.pluginMode);
        port->setBecomesAvailableNotice(stored.notice);
    }

    // The group ends in a slash, so a key can be appended directly; the slot number is fixed at 3
    // like the port in the constructor.
    QString portGroup() const
    {
        return QStringLiteral("slots/%1/slot 3/").arg(port->serverAddress().toString());
    }

    // The value in the store of the storage rule; invalid when absent.
    QVariant storedValue(const QString &key) const
    {
        QSettings::Scope scope;
        QSettings::Format format;
        settingsScopeAndFormat(scope, format);
        QSettings settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
        // Without this QSettings would go on to search the system-wide and organization-wide
        // places, and a key absent from this store could still come back with a value.
        settings.setFallbacksEnabled(false);
        return settings.value(portGroup() + key);
    }

    // Opens the same place as storedValue(). The local QSettings object writes its change out when
    // it is destroyed at the end of the function.
    void writePortKey(const QString &key, const QVariant &value)
    {
        QSettings::Scope scope;
        QSettings::Format format;
        settingsScopeAndFormat(scope, format);
        QSettings settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
        settings.setValue(portGroup() + key, value);
    }

    // The pane with the rows the flow sets, and a visible "Printer" row
    // that only updatePrinter hides (no printer is ever detected here).
    void preparePane()
    {
        // The pane has to show this port, and its rows start with the text "before", so an updated
        // row can be told from an untouched one. Print-On-Demand and Plugin mode start hidden,
        // which lets a test see that storing made them visible.
        pane.shownItem = port;
        pane.clear();
        for (const char *label : {"Print-On-Demand", "Plugin mode", "Printer"})
            (new QTreeWidgetItem(&pane, {QObject::tr(label), QStringLiteral("before")}))->setHidden(true);
        paneRow("Printer")->setHidden(false);
    }
    // Finds a top-level row by its translated label, the same text preparePane() used. The result
    // is null when there is no such row, and the tests use it unchecked, so preparePane() has to
    // come first.
    QTreeWidgetItem *paneRow(const char *label) const
    {
        return pane.findItems(QObject::tr(label), Qt::MatchExactly).value(0);
    }

    CUsbDevSrvWidget tree;
    CPropertiesWidget pane;
    MyDeviceServer entry;
    // Stays null for CachedOnly; otherwise the destructor releases it after the rows are gone.
    CUsbDeviceServer *server = nullptr;
    // Points to a row in the tree and is not valid after tree.clear().
    CUsbHubItem *port = nullptr;
};

// The switch is kept in the system scope whatever the user, so it needs no storage rule to be
// found. It takes part in choosing the store, hence tests set it before they store anything.
void setGlobalList(bool global)
{
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.setValue(QStringLiteral("options/globalSelectionList"), global);
}

const char *rowsName(Rows rows)
{
    switch (rows) {
    case Rows::None:
        return "no device row";
    case Rows::Live:
        return "a live device";
    case Rows::CachedOnly:
        return "a device row without record";
    }
    // Reached only for a value outside the enum. Leaving out a default label lets compilers warn
    // when an enumerator is added without a name.
    return "";
}

} // namespace

// Test data columns are kept by metatype, so both types need one. The macro specialises a Qt
// template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Rows)
Q_DECLARE_METATYPE(Stored)

class Tst_cdevprefdlg : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void constructedTexts();
    void visibility_data();
    void visibility();
    void writeOnOk_data();
    void writeOnOk();
    void cancelWritesNothing();
    void readOnlyWhenNotWritable();
    void picture();

private:
    // Shared by all tests of the run; besides setting up the store it reports what changes while a
    // given function runs.
    StoreRig m_rig;
};

// The store rig starts before anything reads or writes settings. When this slot fails, Qt Test
// skips the test functions, so none of them runs without the rig.
void Tst_cdevprefdlg::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();
}

// Runs before each data row, not just before each test function. A test that needs another user,
// tray or list overrides these values afterwards.
void Tst_cdevprefdlg::init()
{
    ManagerSeams::setAdministrator(true);
    ManagerSeams::setSystemTrayAvailable(true);
    setGlobalList(true);
}

// Both scopes are emptied because a row may have written to either. All rows use slot 3 and share
// two addresses, so a leftover value would appear as a stored setting in a later row.
void Tst_cdevprefdlg::cleanup()
{
    ManagerSeams::setAdministrator(std::nullopt);
    ManagerSeams::setSystemTrayAvailable(std::nullopt);
    QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
              QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    // Qt handles deleteLater() only in an event loop or on request. Sending these events here
    // destroys such objects before the next row begins.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Checks the dialog before fillPortPreferences() has touched it: only the message group is showing
// and neither plugin mode button is chosen.
void Tst_cdevprefdlg::constructedTexts()
{
    CDevPrefDlg dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Port Settings"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    // The dialog is never shown here, so isVisible() would be false for every group. isHidden()
    // tells whether the group itself was hidden.
    QVERIFY(dialog.m_autoModeGroupBox->isHidden());
    QVERIFY(dialog.m_connectOnDemandFrame->isHidden());
    QVERIFY(dialog.m_startApplicationGroupBox->isHidden());
    QVERIFY(dialog.m_pluginModeGroupBox->isHidden());
    QVERIFY(!dialog.m_messageGroupBox->isHidden());
    QCOMPARE(dialog.m_messageDescriptionLabel->text(), QStringLiteral("Display a message in the following case:"));
    QVERIFY(dialog.m_connectOnDemandDescription->text().startsWith(QStringLiteral("Note: In order to use")));
    QCOMPARE(dialog.m_startAppEditWidget->m_lineEdit->maxLength(), 4096);
    QCOMPARE(dialog.m_startAppDelaySpinBox->maximum(), 99);
    QCOMPARE(dialog.m_printerOnlyButton->toolTip(), QStringLiteral("Only use the print function"));
    QVERIFY(!dialog.m_printerOnlyButton->isChecked());
    QVERIFY(!dialog.m_allFunctionsButton->isChecked());
    QCOMPARE(dialog.m_okButton->text(), QStringLiteral("OK"));
}

void Tst_cdevprefdlg::visibility_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("tray");

    // 3 row kinds x 2 on-demand values x 3 modes x 2 users x 2 tray states make 72 rows. The
    // notice is tied to mode 1, so both of its values occur without doubling that number.
    for (const Rows rows : {Rows::None, Rows::Live, Rows::CachedOnly}) {
        for (const bool onDemand : {false, true}) {
            for (const int mode : {0, 1, 2}) {
                for (const bool administrator : {true, false}) {
                    for (const bool tray : {true, false}) {
                        // Starting with a QByteArray makes each + join text; the bare literals are
                        // pointers and could not be added. One result is "no device row, on
                        // demand, plugin mode 2, ordinary user, no tray".
                        const QByteArray name = QByteArray(rowsName(rows)) + (onDemand ? ", on demand" : "")
                                                + ", plugin mode " + QByteArray::number(mode)
                                                + (administrator ? ", administrator" : ", ordinary user")
                                                + (tray ? ", tray" : ", no tray");
                        QTest::newRow(name.constData())
                            << rows << Stored{onDemand, mode, mode == 1} << administrator << tray;
                    }
                }
            }
        }
    }
}

void Tst_cdevprefdlg::visibility()
{
    QFETCH(Rows, rows);
    QFETCH(Stored, stored);
    QFETCH(bool, administrator);
    QFETCH(bool, tray);

    ManagerSeams::setAdministrator(administrator);
    ManagerSeams::setSystemTrayAvailable(tray);
    // An ordinary user here keeps a list of his own, which he may write.
    setGlobalList(administrator);
    // User and list are settled before the rig stores, so store() and fillPortPreferences() look
    // in the same place.
    PortRig rig(rows);
    rig.store(stored);

    CDevPrefDlg dialog;
    const PortPreferenceGroups shown = fillPortPreferences(dialog, *rig.port);
    // True for both users: the administrator may write the global list and the ordinary user his
    // own.
    QVERIFY(shown.writable);

    // Print-On-Demand: only a port that is not live, shown greyed (no printer
    // is ever detected), checked.
    const bool onDemandShown = stored.connectOnDemand && rows != Rows::Live;
    QCOMPARE(shown.connectOnDemand, onDemandShown);
    QCOMPARE(!dialog.m_autoModeGroupBox->isHidden(), onDemandShown);
    QCOMPARE(!dialog.m_connectOnDemandFrame->isHidden(), onDemandShown);
    if (onDemandShown) {
        QVERIFY(!dialog.m_connectOnDemandFrame->isEnabled());
        QVERIFY(dialog.m_connectOnDemandCheckBox->isChecked());
    }

    // Plugin mode: only a port without device rows; any stored mode but 0 is "Printer only".
    const bool pluginShown = stored.pluginMode != 0 && rows == Rows::None;
    QCOMPARE(shown.pluginMode, pluginShown);
    QCOMPARE(!dialog.m_pluginModeGroupBox->isHidden(), pluginShown);
    if (pluginShown) {
        // An ordinary user sees this group greyed although his settings are writable, so writable
        // alone does not decide it.
        QCOMPARE(dialog.m_pluginModeGroupBox->isEnabled(), administrator);
        QVERIFY(dialog.m_printerOnlyButton->isChecked());
        QVERIFY(!dialog.m_allFunctionsButton->isChecked());
    }

    QVERIFY(dialog.m_startApplicationGroupBox->isHidden());
    QVERIFY(!dialog.m_messageGroupBox->isHidden());
    // Without a tray the message group stays visible and is only greyed, and its check box still
    // shows the stored notice.
    QCOMPARE(dialog.m_messageGroupBox->isEnabled(), tray);
    QCOMPARE(dialog.m_becomesAvailableCheckBox->isChecked(), stored.notice);
    QVERIFY(dialog.m_okButton->isEnabled());
}

// Each row gives the starting state, an edit made between filling and storing, and then the
// expected store values, pane texts and whether the Printer row was refreshed.
void Tst_cdevprefdlg::writeOnOk_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<std::function<void(CDevPrefDlg &)>>("edit");
    QTest::addColumn<QVariant>("connectOnDemand"); // invalid: absent
    QTest::addColumn<QVariant>("pluginMode");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<QString>("paneOnDemand");
    QTest::addColumn<QString>("panePluginMode");
    QTest::addColumn<bool>("printerRefreshed");

    using Edit = std::function<void(CDevPrefDlg &)>;
    const Edit none = [](CDevPrefDlg &) {};
    const Edit noticeOn = [](CDevPrefDlg &dialog) { dialog.m_becomesAvailableCheckBox->setChecked(true); };
    const Edit allFunctions = [](CDevPrefDlg &dialog) { dialog.m_allFunctionsButton->setChecked(true); };
    // A default QVariant is invalid, just as storedValue() returns for an absent key.
    const QVariant absent;
    const QString on = QStringLiteral("On");
    const QString off = QStringLiteral("Off");
    const QString printerOnly = QStringLiteral("Printer only");
    const QString all = QStringLiteral("All functions");

    QTest::newRow("nothing stored, notice checked")
        << Rows::None << Stored{} << true << noticeOn << absent << absent << true << off << all << false;
    QTest::newRow("nothing stored, notice left off: false is written")
        << Rows::None << Stored{} << true << none << absent << absent << false << off << all << false;
    QTest::newRow("no device row, on demand: kept")
        << Rows::None << Stored{true, 0, false} << true << none << QVariant(true) << absent << false << on << all
        << false;
    QTest::newRow("live device, on demand: hidden group keeps it")
        << Rows::Live << Stored{true, 0, false} << true << none << QVariant(true) << absent << false << on << all
        << false;
    QTest::newRow("live device, plugin mode 1: hidden group keeps it")
        << Rows::Live << Stored{false, 1, false} << true << none << absent << QVariant(1) << false << off
        << printerOnly << false;
    QTest::newRow("device row without record, plugin mode 1: kept")
        << Rows::CachedOnly << Stored{false, 1, false} << true << none << absent << QVariant(1) << false << off
        << printerOnly << false;
    // All functions is expressed by removing the key, not by writing 0.
    QTest::newRow("no device row, plugin mode 1, all functions chosen: removed, printer rows refreshed")
        << Rows::None << Stored{false, 1, false} << true << allFunctions << absent << absent << false << off << all
        << true;
    // The dialog knows only two choices, so 2 is shown as Printer only and stored as 1. The
    // printer rows are refreshed because the group was shown, even though nothing was edited.
    QTest::newRow("no device row, plugin mode 2 kept: written back as 1")
        << Rows::None << Stored{false, 2, false} << true << none << absent << QVariant(1) << false << off
        << printerOnly << true;
    // The counterpart of the row before: the device hides the group, so the 2 is neither
    // normalised nor are the printer rows refreshed, yet the pane still reads Printer only.
    QTest::newRow("live device, plugin mode 2: left as stored")
        << Rows::Live << Stored{false, 2, false} << true << none << absent << QVariant(2) << false << off
        << printerOnly << false;
    // The message group is greyed here but still shown, so storing writes its check box, which has
    // kept the stored true.
    QTest::newRow("no tray: the stored notice written back")
        << Rows::None << Stored{false, 0, true} << false << none << absent << absent << true << off << all << false;
}

void Tst_cdevprefdlg::writeOnOk()
{
    QFETCH(Rows, rows);
    QFETCH(Stored, stored);
    QFETCH(bool, tray);
    QFETCH(std::function<void(CDevPrefDlg &)>, edit);
    QFETCH(QVariant, connectOnDemand);
    QFETCH(QVariant, pluginMode);
    QFETCH(bool, notice);
    QFETCH(QString, paneOnDemand);
    QFETCH(QString, panePluginMode);
    QFETCH(bool, printerRefreshed);

    ManagerSeams::setSystemTrayAvailable(tray);
    PortRig rig(rows);
    rig.store(stored);
    rig.preparePane();

    CDevPrefDlg dialog;
    // The groups found while filling are handed on to storePortPreferences(), which needs them to
    // leave hidden settings alone. The dialog is never executed; the two calls stand for opening
    // it and pressing OK.
    const PortPreferenceGroups shown = fillPortPreferences(dialog, *rig.port);
    edit(dialog);
    storePortPreferences(dialog, shown, *rig.port, rig.pane);

    // Presence is compared before the value, since an absent key would also read as false, or as 0
    // for the plugin mode below.
    QCOMPARE(rig.storedValue(QStringLiteral("connectOnDemand")).isValid(), connectOnDemand.isValid());
    if (connectOnDemand.isValid())
        QCOMPARE(rig.storedValue(QStringLiteral("connectOnDemand")).toBool(), connectOnDemand.toBool());
    QCOMPARE(rig.storedValue(QStringLiteral("pluginMode")).isValid(), pluginMode.isValid());
    if (pluginMode.isValid())
        QCOMPARE(rig.storedValue(QStringLiteral("pluginMode")).toInt(), pluginMode.toInt());
    QCOMPARE(rig.storedValue(QStringLiteral("trayicon messages/becomesAvailable/enabled")).toBool(), notice);

    // These two rows began hidden and with the text "before", so both text and visibility show
    // that the pane was updated.
    QCOMPARE(rig.paneRow("Print-On-Demand")->text(1), paneOnDemand);
    QVERIFY(!rig.paneRow("Print-On-Demand")->isHidden());
    QCOMPARE(rig.paneRow("Plugin mode")->text(1), panePluginMode);
    QVERIFY(!rig.paneRow("Plugin mode")->isHidden());
    // Hidden means refreshed: the row started visible and no printer is detected.
    QCOMPARE(rig.paneRow("Printer")->isHidden(), printerRefreshed);
}

void Tst_cdevprefdlg::cancelWritesNothing()
{
    // The slot only stores on Accepted; the dialog itself writes nothing.
    PortRig rig(Rows::None);
    rig.store(Stored{true, 1, false});
    CDevPrefDlg dialog;
    (void)fillPortPreferences(dialog, *rig.port);
    // A failing QCOMPARE inside the lambda returns only from the lambda, so the checks after it
    // still run.
    const auto changes = m_rig.changesDuring([&dialog]() {
        dialog.m_becomesAvailableCheckBox->setChecked(true);
        dialog.m_allFunctionsButton->setChecked(true);
        // exec() blocks until the dialog closes, so the click is queued beforehand and arrives
        // once its event loop runs.
        QTimer::singleShot(0, &dialog, [&dialog]() { dialog.m_cancelButton->click(); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    });
    QVERIFY(changes.isEmpty());
    // The stored 1 survives although All functions was checked, a choice that would have removed
    // the key on OK.
    QCOMPARE(rig.storedValue(QStringLiteral("pluginMode")).toInt(), 1);
    QVERIFY(!rig.storedValue(QStringLiteral("trayicon messages/becomesAvailable/enabled")).toBool());
}

void Tst_cdevprefdlg::readOnlyWhenNotWritable()
{
    // An ordinary user with the global list: the system store is the
    // administrators' (and the service's).
    PortRig rig(Rows::None);
    // Stored while init() still has an administrator in force; only then is the right taken away,
    // leaving values in a store that can be read but not written.
    rig.store(Stored{true, 1, true});
    ManagerSeams::setAdministrator(false);
    // Makes sure the setup gives the read-only case, as the checks below depend on it.
    QVERIFY(!isSettingsWritable());
    rig.preparePane();

    CDevPrefDlg dialog;
    const PortPreferenceGroups shown = fillPortPreferences(dialog, *rig.port);
    QVERIFY(!shown.writable);
    QVERIFY(!dialog.m_okButton->isEnabled());
    QVERIFY(dialog.m_cancelButton->isEnabled());
    QVERIFY(!dialog.m_messageGroupBox->isEnabled());
    QVERIFY(!dialog.m_pluginModeGroupBox->isEnabled());
    QVERIFY(!dialog.m_autoModeGroupBox->isEnabled());
    // The values still show as stored.
    QVERIFY(dialog.m_becomesAvailableCheckBox->isChecked());
    QVERIFY(dialog.m_printerOnlyButton->isChecked());

    // Storing is called although OK is disabled. With writable false it has to leave both the
    // store and the pane alone, which the text "before" confirms.
    const auto changes = m_rig.changesDuring(
        [&]() { storePortPreferences(dialog, shown, *rig.port, rig.pane); });
    QVERIFY(changes.isEmpty());
    QCOMPARE(rig.paneRow("Plugin mode")->text(1), QStringLiteral("before"));
}

void Tst_cdevprefdlg::picture()
{
    PortRig rig(Rows::None);
    // Without device rows, these values bring up the Print-On-Demand, plugin mode and message
    // groups together; only the start application group stays hidden.
    rig.store(Stored{true, 1, true});
    CDevPrefDlg dialog;
    dialog.setWindowTitle(dialog.windowTitle() + QStringLiteral(" - Port 3"));
    (void)fillPortPreferences(dialog, *rig.port);
    // The size is taken after filling, because the groups that filling shows change the size hint.
    dialog.resize(dialog.sizeHint());
    QVERIFY(saveDialogPicture(dialog, QStringLiteral("CDevPrefDlg")));
}

QTEST_MAIN(Tst_cdevprefdlg)
#include "tst_cdevprefdlg.moc"
