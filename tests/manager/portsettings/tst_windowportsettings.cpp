// The main window's port-setting slots against the fake service: which row
// each slot takes and what it does for any other, what reaches the service,
// the pane rebuilt and the server refreshed a second after OK, and the
// warning when a system-wide change was not stored.

#include "portsettingsrig.h"

#include <tests/manager/ports/portsrig.h>

#include <manager/src/cpropertieswidget.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portautocondlg.h>
#include <manager/src/portautodiscondlg.h>
#include <manager/src/setautoconnectdlg.h>
#include <manager/src/setautodisconnectdlg.h>
#include <manager/src/setportkeysdlg.h>

#include "ui_portautocondlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QtTest>

namespace {

const QHostAddress Listed(QStringLiteral("192.0.2.10"));
const QHostAddress Unlisted(QStringLiteral("192.0.2.11"));

QString listedKey(const QString &key)
{
    return QStringLiteral("slots/192.0.2.10/") + key;
}

enum class Slot { ServerAutoConnect, PortAutoConnect, ServerAutoDisconnect, PortAutoDisconnect, UserKeys, UserKey };
// Port means port 3 of the listed server, the one that select() picks; Nothing leaves the
// selection cleared.
enum class Selection { ListedServer, UnlistedServer, Port, Nothing };

// Calls the slot directly. A slot that opens a modal dialog returns only when the dialog is
// closed, so the caller has to arm onNextModal before.
void runSlot(CVUsbManager &window, Slot slot)
{
    switch (slot) {
    case Slot::ServerAutoConnect:
        window.setAutoConnect();
        break;
    case Slot::PortAutoConnect:
        window.onPortAutoConTriggered();
        break;
    case Slot::ServerAutoDisconnect:
        window.setAutoDisconnect();
        break;
    case Slot::PortAutoDisconnect:
        window.onPortAutoDisconTriggered();
        break;
    case Slot::UserKeys:
        window.setUserPortKeys();
        break;
    case Slot::UserKey:
        window.setUserPortKey();
        break;
    }
}

// The window and two server rows: one of the selection list with four
// ports (a device on port 2), one live server that the list does not hold.
// One for all cases: the store channel reads the service's port once.
struct WindowRig
{
    // Only port 2 gets vendor and product ids; ports 1, 3 and 4 get zeros. That gives the tree one
    // device whose state greyedPortInUse can set to in use.
    WindowRig()
    {
        entry.address = Listed;
        entry.port = 9200;
        entry.info.product = QStringLiteral("KVX RYX Hub 4");
        entry.info.numberOfPorts = 4;
        for (int port = 1; port <= 4; ++port)
            entry.addOrUpdatePort(port == 2 ? 0x1234 : 0, port == 2 ? 0x5678 : 0, port, false);
    }
    // Members are destroyed in reverse order, so entry would go before the window inside rig.
    // Clearing the tree first takes away the rows built on entry. The server made in start() is
    // let go after the row that shows it, and is null if start() failed early.
    ~WindowRig()
    {
        if (rig.window)
            rig.tree()->clear();
        if (unlistedServer)
            unlistedServer->release();
    }

    [[nodiscard]] bool start(QString *error)
    {
        if (!rig.start(FakeService::Script(), error))
            return false;
        // Not stopAutoRefresh: that also holds the pane as for an edit.
        rig.window->refreshTimer().stop();
        listed = rig.tree()->addMyDeviceServer(&entry);
        unlistedServer = makeServer(Unlisted);
        unlisted = rig.tree()->addDeviceServer(unlistedServer, true);
        rig.tree()->expandAll();
        return listed && unlisted;
    }

    // Clears first, so that one row at most is selected whatever the case before has left behind.
    void select(Selection selection)
    {
        rig.tree()->clearSelection();
        if (selection == Selection::ListedServer)
            listed->setSelected(true);
        else if (selection == Selection::UnlistedServer)
            unlisted->setSelected(true);
        else if (selection == Selection::Port)
            listed->hubItem(3)->setSelected(true);
    }

    // What reached the service while action ran, up to a sentinel sent
    // behind it on the same channel.
    QList<LocalPayloadCodec::StoredProperty> changesDuring(const std::function<void()> &action)
    {
        // The service keeps the changes of all earlier cases; this mark separates them from those
        // of the action.
        const qsizetype mark = rig.service.storedChanges().size();
        action();
        // A new number for each call, so that the sentinel of an earlier call cannot end the wait
        // at once.
        const QString sentinel = QStringLiteral("sentinel/%1").arg(++sentinels);
        QSettingsEx(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(sentinel, true);
        QList<LocalPayloadCodec::StoredProperty> changes;
        // The channel keeps the order, so once the sentinel is the last entry, all that the action
        // sent has arrived. After 5 s without it the result is an empty list.
        if (!QTest::qWaitFor(
                [&] {
                    changes = rig.service.storedChanges();
                    return !changes.isEmpty() && changes.last().key == sentinel;
                },
                5000))
            return {};
        // Cuts off what was there before and the sentinel itself. With 4 changes before, 2 from
        // the action and the sentinel, the list holds 7, and mid(4, 7 - 4 - 1) gives the 2.
        return changes.mid(mark, changes.size() - mark - 1);
    }

    PortsRig rig;
    MyDeviceServer entry;
    CUsbDeviceServer *unlistedServer = nullptr;
    CUsbDevSrvItem *listed = nullptr;
    CUsbDevSrvItem *unlisted = nullptr;
    int sentinels = 0;
};

} // namespace

// The enums are columns of the test data and travel in a QVariant, for which they must be known as
// meta types.
Q_DECLARE_METATYPE(Slot)
Q_DECLARE_METATYPE(Selection)

class Tst_windowportsettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void rowOfTheSlot_data();
    void rowOfTheSlot();
    void greyedPortInUse();
    void paneRebuiltAfterPortAutoConnect();
    void portKeysRefreshTheServer();
    void refusedChangeWarned_data();
    void refusedChangeWarned();

private:
    // Made in initTestCase and freed in cleanupTestCase, so the window lives only while the test
    // functions run and the application object exists.
    std::unique_ptr<WindowRig> m_rig;
};

void Tst_windowportsettings::initTestCase()
{
    setUpDeviceList();
    // Set before the window is made, so that it meets an administrator from its start.
    ManagerSeams::setAdministrator(true);
    m_rig = std::make_unique<WindowRig>();
    QString error;
    QVERIFY2(m_rig->start(&error), qPrintable(error));
}

// The window, its rows and the service are shared by all rows of all functions. Stored slots, the
// service's answer and the state of port 2's device are what the functions change, so they are put
// back before each row.
void Tst_windowportsettings::init()
{
    QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    m_rig->rig.service.setStoreResult(ResultSuccess);
    for (CUsbDeviceItem *device : m_rig->listed->hubItem(2)->deviceItems())
        device->setCachedState(0);
}

void Tst_windowportsettings::cleanupTestCase()
{
    m_rig.reset();
}

void Tst_windowportsettings::rowOfTheSlot_data()
{
    QTest::addColumn<Slot>("slot");
    QTest::addColumn<Selection>("selection");
    QTest::addColumn<QString>("dialogClass"); // empty: none opens
    QTest::addColumn<QStringList>("entries");

    // Port n has the bit 1 << (n - 1): 15 is ports 1 to 4, and 1 is port 1 alone.
    const QStringList mask15{listedKey(QStringLiteral("autoConnect=15"))};
    const QStringList mask1{listedKey(QStringLiteral("autoConnect=1"))};
    QTest::newRow("server Auto-Connect, listed server") << Slot::ServerAutoConnect << Selection::ListedServer
                                                        << QString("SetAutoConnectDlg") << mask15;
    QTest::newRow("server Auto-Connect, unlisted server")
        << Slot::ServerAutoConnect << Selection::UnlistedServer << QString() << QStringList();
    QTest::newRow("server Auto-Connect, a port row")
        << Slot::ServerAutoConnect << Selection::Port << QString() << QStringList();
    QTest::newRow("port Auto-Connect, port 3 unticked")
        << Slot::PortAutoConnect << Selection::Port << QString("PortAutoConDlg") << mask1;
    QTest::newRow("port Auto-Connect, a server row")
        << Slot::PortAutoConnect << Selection::ListedServer << QString() << QStringList();
    QTest::newRow("server Auto-Disconnect, a port row")
        << Slot::ServerAutoDisconnect << Selection::Port << QString() << QStringList();
    QTest::newRow("server Auto-Disconnect, unlisted server")
        << Slot::ServerAutoDisconnect << Selection::UnlistedServer << QString() << QStringList();
    QTest::newRow("port Auto-Disconnect, nothing selected")
        << Slot::PortAutoDisconnect << Selection::Nothing << QString() << QStringList();
    // The dialog is accepted as it opens, so these three entries are what OK stores for a port
    // whose Auto-Disconnect is off. The time-out has the port number in its key, the other two are
    // shared by the server's ports.
    QTest::newRow("port Auto-Disconnect, port 3")
        << Slot::PortAutoDisconnect << Selection::Port << QString("PortAutoDisconDlg")
        << QStringList{listedKey(QStringLiteral("autoDisconnect=0")),
                       listedKey(QStringLiteral("autoDisconnectProlongation=0")),
                       listedKey(QStringLiteral("autoDisconnectTimeout3=60"))};
    QTest::newRow("user port keys, unlisted server")
        << Slot::UserKeys << Selection::UnlistedServer << QString() << QStringList();
    QTest::newRow("user port key, a server row")
        << Slot::UserKey << Selection::ListedServer << QString() << QStringList();
}

// The stored mask is 0xFF with port 3's bit set: the server dialog keeps
// ports 1 to 4, the port dialog unticks port 3 and keeps port 1.
void Tst_windowportsettings::rowOfTheSlot()
{
    QFETCH(Slot, slot);
    QFETCH(Selection, selection);
    QFETCH(QString, dialogClass);
    QFETCH(QStringList, entries);

    WindowRig &rig = *m_rig;
    // A live server outside the selection list has no MyDeviceServer behind its row; the rows for
    // the unlisted server rest on this.
    QVERIFY(!rig.unlisted->myDeviceServer());
    // 5 has the bits of ports 1 and 3, so unticking port 3 leaves 1. 0xFF also has bits for ports
    // that a server with four ports does not have; the server dialog drops them and stores 15.
    writeSystemKeys({{listedKey(QStringLiteral("autoConnect")), slot == Slot::PortAutoConnect ? 5u : 0xFFu}});
    rig.select(selection);

    QString shownClass;
    QPointer<QTimer> poll;
    const auto changes = rig.changesDuring([&] {
        poll = onNextModal([&](QDialog *dialog) {
            shownClass = QString::fromLatin1(dialog->metaObject()->className());
            if (auto *port = qobject_cast<PortAutoConDlg *>(dialog))
                port->ui()->portAutoConCB->setChecked(false);
            dialog->accept();
        });
        runSlot(*rig.rig.window, slot);
    });
    // Where no dialog opens, the timer would go on waiting, answer a dialog of a later row and
    // write to variables that are gone by then. If it has already deleted itself, the QPointer is
    // null and the delete does nothing.
    delete poll;
    QCOMPARE(shownClass, dialogClass);
    QCOMPARE(entryTexts(changes), entries);
}

// A port whose device is in use and has no Auto-Disconnect is greyed; one
// that has it stays editable.
void Tst_windowportsettings::greyedPortInUse()
{
    WindowRig &rig = *m_rig;
    // With mask 0 no port has Auto-Disconnect, so being in use is enough to grey port 2.
    writeSystemKeys({{listedKey(QStringLiteral("autoDisconnect")), 0u}});
    const QList<CUsbDeviceItem *> devices = rig.listed->hubItem(2)->deviceItems();
    QCOMPARE(devices.size(), 1);
    devices.first()->setCachedState(1);
    rig.select(Selection::ListedServer);

    // Both start with the opposite of what is expected, so the checks also fail when the dialog
    // does not open.
    bool port1Enabled = false;
    bool port2Enabled = true;
    onNextModal([&](QDialog *dialog) {
        auto *disconnect = qobject_cast<SetAutoDisconnectDlg *>(dialog);
        QVERIFY(disconnect);
        port1Enabled = disconnect->findChild<QCheckBox *>(QStringLiteral("portCB_1"))->isEnabled();
        port2Enabled = disconnect->findChild<QCheckBox *>(QStringLiteral("portCB_2"))->isEnabled();
        dialog->reject();
    });
    rig.rig.window->setAutoDisconnect();
    QVERIFY(port1Enabled);
    QVERIFY(!port2Enabled);
}

void Tst_windowportsettings::paneRebuiltAfterPortAutoConnect()
{
    WindowRig &rig = *m_rig;
    rig.rig.window->show();
    rig.select(Selection::Port);
    rig.rig.tree()->setCurrentItem(rig.listed->hubItem(3));
    rig.rig.window->updateGUIItems();
    CPropertiesWidget *pane = rig.rig.window->m_propertiesWidget;
    // Gives an empty string when the pane has no such row, so a pane without the row is not taken
    // for one that says Off.
    auto autoConnectShown = [pane] {
        const QList<QTreeWidgetItem *> rows =
            pane->findItems(QStringLiteral("Auto-Connect"), Qt::MatchExactly | Qt::MatchRecursive);
        return rows.isEmpty() ? QString() : rows.first()->text(1);
    };
    QCOMPARE(autoConnectShown(), QStringLiteral("Off"));
    onNextModal([](QDialog *dialog) {
        qobject_cast<PortAutoConDlg *>(dialog)->ui()->portAutoConCB->setChecked(true);
        dialog->accept();
    });
    rig.rig.window->onPortAutoConTriggered();
    // Still the old text: the slot only schedules the rebuild, which the next check waits for.
    QCOMPARE(autoConnectShown(), QStringLiteral("Off"));
    QTRY_COMPARE_WITH_TIMEOUT(autoConnectShown(), QStringLiteral("On"), 3000);
    // For a reviewer: the window with the pane as the user sees it then.
    QVERIFY(rig.rig.window->grab().save(QStringLiteral("windowautoconnect.png")));
}

// Each accepted dialog refreshes the server once, a second later; Cancel
// refreshes nothing.
void Tst_windowportsettings::portKeysRefreshTheServer()
{
    WindowRig &rig = *m_rig;
    int refreshes = 0;
    // The context object of the connection. Declared after refreshes, it is destroyed first, so
    // the lambda cannot count into a variable that is gone. Each signal for the listed address
    // adds 1, one for another address adds 0.
    QObject counting;
    QObject::connect(rig.rig.window.get(),
                     qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::sig_AddDeviceServer),
                     &counting, [&refreshes](QHostAddress address) { refreshes += address == Listed; });
    rig.select(Selection::ListedServer);
    onNextModal([](QDialog *dialog) { dialog->accept(); });
    rig.rig.window->setUserPortKeys();
    rig.select(Selection::Port);
    onNextModal([](QDialog *dialog) { dialog->accept(); });
    rig.rig.window->setUserPortKey();
    onNextModal([](QDialog *dialog) { dialog->reject(); });
    rig.rig.window->setUserPortKey();
    // Three dialogs are closed by now, two with OK, but their refreshes are due only a second
    // after the OK.
    QCOMPARE(refreshes, 0);
    QTRY_COMPARE_WITH_TIMEOUT(refreshes, 2, 3000);
    // A refresh from the cancelled dialog would follow shortly after the second one, so it would
    // show up within this time.
    QTest::qWait(300);
    QCOMPARE(refreshes, 2);
}

void Tst_windowportsettings::refusedChangeWarned_data()
{
    QTest::addColumn<Slot>("slot");
    QTest::addColumn<Selection>("selection");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("warned");
    QTest::newRow("server Auto-Connect, answer 44") << Slot::ServerAutoConnect << Selection::ListedServer << 44 << true;
    // The system file is out of reach in this row too: a service that accepts the change is enough
    // to avoid the warning.
    QTest::newRow("server Auto-Connect, answer 0") << Slot::ServerAutoConnect << Selection::ListedServer << 0 << false;
    QTest::newRow("port Auto-Connect, answer 44") << Slot::PortAutoConnect << Selection::Port << 44 << true;
    QTest::newRow("server Auto-Disconnect, answer 44") << Slot::ServerAutoDisconnect << Selection::ListedServer << 44 << true;
    QTest::newRow("port Auto-Disconnect, answer 44") << Slot::PortAutoDisconnect << Selection::Port << 44 << true;
}

// With the system file out of reach the service's answer decides; the box
// is titled with the application name.
void Tst_windowportsettings::refusedChangeWarned()
{
    QFETCH(Slot, slot);
    QFETCH(Selection, selection);
    QFETCH(int, answer);
    QFETCH(bool, warned);

    WindowRig &rig = *m_rig;
    rig.select(selection);
    // A plain file in the place of the settings folder. Nothing can be created below it, not even
    // by root, whom permission bits would not stop.
    const QString blocker = rig.rig.sandbox.userDir() + QStringLiteral("/blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, blocker);
    rig.rig.service.setStoreResult(ServiceResult(answer));

    // Made before the slot runs, since the warning comes up inside the slot and has to be answered
    // there.
    BoxDriver boxes;
    onNextModal([](QDialog *dialog) { dialog->accept(); });
    runSlot(*rig.rig.window, slot);
    // Put back before the checks: a failing check returns at once and would leave the path blocked
    // for the rows that follow.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, rig.rig.sandbox.systemDir());
    QCOMPARE(boxes.seen.size(), warned ? 1 : 0);
    if (warned) {
        QCOMPARE(boxes.seen.first().title, QCoreApplication::applicationName());
        QCOMPARE(boxes.seen.first().text, QStringLiteral("The change could not be saved for all users. The RYX "
                                                         "service is not reachable or refused the change."));
    }
}

QTEST_MAIN(Tst_windowportsettings)
#include "tst_windowportsettings.moc"
