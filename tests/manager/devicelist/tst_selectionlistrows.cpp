/*
 * Saves, exports and removes server rows of the selection list and compares the result with what
 * reached the system file, the user's list or an export file; the last tests check how a row shows
 * the state of its certificate. Most tests fill a MyDeviceServer with fillEntry, turn it into a
 * row with addMyDeviceServer and let the row do the writing, while m_rig records the changes sent
 * to its service. The program also runs as its own child: throughService starts it again under
 * another uid with HalfMarker set, and only managerHalf does its work there. In that half,
 * initTestCase and cleanup leave the rig alone.
 */
#include "devicerig.h"

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>

#include <core/util/adminuser.h>

#include <tests/support/datedcertificates.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/storerig.h>
#include <tests/support/testprocess.h>

#include <QPalette>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>

namespace {

// throughService creates this group and the user below and deletes both at its end.
constexpr char AdminGroup[] = "ryxusers";
constexpr char TestUser[] = "ryxrowsuser";
// Set in the environment of the manager half of throughService: the number
// of devices its server row saves.
constexpr char HalfMarker[] = "RYX_SERVERROWS_HALF";

bool isManagerHalf()
{
    // Only the presence of the variable counts here; its value, the number of devices, is read by
    // managerHalf.
    return qEnvironmentVariableIsSet(HalfMarker);
}

const QString Server = QStringLiteral("192.168.0.10");
// Has to agree with Server above and with the port number 3 that fillEntry uses.
const QString PortGroup = QStringLiteral("slots/192.168.0.10/slot 3");

QSettings systemSettings()
{
    // QSettings cannot be copied, so the object is built in place at the caller. A temporary, as
    // in systemSettings().setValue(), writes its change to the file when it is destroyed at the
    // end of the statement.
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

QSettings userList()
{
    // The user's list is in INI format, while the favourites are in the user's native-format
    // settings. A test that looks for one or clears it has to pick the matching format.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

// A server of the list with devices 1 to count on port 3, each named.
void fillEntry(MyDeviceServer &entry, int count)
{
    entry.address = QHostAddress(Server);
    entry.port = 9200;
    entry.sslPort = 9443;
    entry.info.name = QStringLiteral("RYX-00A1B2");
    entry.info.product = QStringLiteral("RYX-5000");
    entry.info.version = QStringLiteral("8.10");
    // Counts from 1, so device 2 gets the ids 0x1002 and 0x2002 and the name Gadget 2. The ids
    // differ from device to device, which keeps them separate entries on port 3. A count of 0
    // leaves a server without ports.
    for (int i = 1; i <= count; ++i) {
        PORT_CACHE_ENTRY *port = entry.addOrUpdatePort(ushort(0x1000 + i), ushort(0x2000 + i), 3, false);
        port->manufacturer = QStringLiteral("Maker %1").arg(i);
        port->product = QStringLiteral("Gadget %1").arg(i);
        port->serialNumber = QStringLiteral("SN-%1").arg(i);
    }
}

// The zeros match the fallbacks in readPorts, so a 0 in a number means that the key was absent or
// held no number.
struct StoredDevice
{
    uint vendorId = 0;
    uint productId = 0;
    uint portId = 0;
    QString product;
};

// The devices of one port group as the main window's list loader reads
// them: the group's slot value, then the array of the group's name.
QMap<uint, QList<StoredDevice>> readPorts(QSettings &settings, const QString &server)
{
    QMap<uint, QList<StoredDevice>> ports;
    settings.beginGroup(QStringLiteral("slots/") + server);
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        // A group without this value is filed under port 0, and a second such group would replace
        // the first in the map.
        const uint port = settings.value(QStringLiteral("slot"), 0).toUInt();
        // The group has to be closed before the array opens, because the array has the group's own
        // name. With the group still open, the array would be looked for one level too deep, in
        // "slot 3/slot 3".
        settings.endGroup();
        // Returns the stored size, and the loop stops there. Entries left in the file beyond that
        // size stay invisible here, so a test for leftovers must look at the raw keys.
        const int size = settings.beginReadArray(group);
        QList<StoredDevice> devices;
        for (int i = 0; i < size; ++i) {
            settings.setArrayIndex(i);
            devices.append({settings.value(QStringLiteral("vendorId"), 0).toUInt(),
                            settings.value(QStringLiteral("productId"), 0).toUInt(),
                            settings.value(QStringLiteral("portId"), 0).toUInt(),
                            settings.value(QStringLiteral("product")).toString()});
        }
        settings.endArray();
        ports.insert(port, devices);
    }
    settings.endGroup();
    return ports;
}

// "key=value" of every key below group, in key order.
QStringList groupLines(QSettings &settings, const QString &group)
{
    QStringList lines;
    settings.beginGroup(group);
    for (const QString &key : settings.allKeys())
        lines.append(key + QLatin1Char('=') + settings.value(key).toString());
    settings.endGroup();
    // Plain text order: "1/vendorId=4097" comes before "size=1". Expected lists compared with this
    // result must be in the same order.
    lines.sort();
    return lines;
}

QMap<QString, QVariant> allValues(const QString &fileName)
{
    // Opens the file by name, so it works for the export files, which lie outside the scopes of
    // QSettings.
    QSettings file(fileName, QSettings::IniFormat);
    QMap<QString, QVariant> values;
    for (const QString &key : file.allKeys())
        values.insert(key, file.value(key));
    return values;
}

// Every key of the system file but the rig's sentinels, which mark the end
// of each recorded stretch of changes.
QMap<QString, QVariant> systemValues()
{
    QSettings file = systemSettings();
    // Takes in what others have written to the file since this process last read it.
    file.sync();
    QMap<QString, QVariant> values;
    for (const QString &key : file.allKeys()) {
        if (!key.startsWith(QLatin1String("sentinel/")))
            values.insert(key, file.value(key));
    }
    return values;
}

// A user who is not an administrator, with a global list or one of his own.
void asOrdinaryUser(bool globalList)
{
    ManagerSeams::setAdministrator(false);
    // With true the list is the system-wide one, which this user may not change; with false it is
    // the user's own. cleanup removes the option again.
    systemSettings().setValue(QStringLiteral("options/globalSelectionList"), globalList);
}

} // namespace

class Tst_selectionlistrows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void shrinkRoundTrip_data();
    void shrinkRoundTrip();
    void systemScopeFrames();
    void staleGroups();
    void exportAgainstList();
    void removalTakesFavourites();
    void storedOutcome_data();
    void storedOutcome();
    void emptyAddress();
    void notWritable_data();
    void notWritable();
    void throughService();
    void managerHalf();
    void certificateStatus_data();
    void certificateStatus();
    void oneColumnTree();

private:
    StoreRig m_rig;
    DatedCertificates m_certificates;
    // Lasts for the whole run, so tests that write here first delete their file of the same name.
    QTemporaryDir m_exports;
};

void Tst_selectionlistrows::initTestCase()
{
    if (isManagerHalf()) {
        // The rig's sandbox stands aside: this half uses the files that
        // the service of its parent writes.
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            // The paths come from the environment that throughService prepared. They apply to
            // QSettings objects created afterwards, so they are set before anything in this half
            // opens one.
            QSettings::setPath(format, QSettings::SystemScope, qEnvironmentVariable("XDG_CONFIG_DIRS"));
            QSettings::setPath(format, QSettings::UserScope, qEnvironmentVariable("XDG_CONFIG_HOME"));
        }
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        setUpDeviceList();
        return;
    }
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();

    QVERIFY(m_exports.isValid());
    QVERIFY(m_certificates.create());
    // One certificate has a single day of validity long past, the other begins in 2099, so neither
    // is valid while the tests run.
    QVERIFY(m_certificates.makeDated("expired.pem", "20200101000000Z", "20200102000000Z"));
    QVERIFY(m_certificates.makeDated("future.pem", "20991231000000Z", "21000101000000Z"));
}

void Tst_selectionlistrows::cleanup()
{
    // The files belong to the parent, which reads them after this process has ended. Clearing them
    // here would delete the very result it checks.
    if (isManagerHalf())
        return;
    ManagerSeams::setAdministrator(std::nullopt);
    m_rig.service.setStoreResult(ResultSuccess);
    // Comes before the removals below, because storedOutcome may have left the system file
    // unwritable and the removals would then not reach it.
    m_rig.restoreSystemFile();
    // Takes back the path that notWritable bends to a blocked place; userList() below would
    // otherwise open the wrong file.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_rig.sandbox.userDir());
    QSettings system = systemSettings();
    system.remove(QStringLiteral("slots"));
    system.remove(QStringLiteral("options/certVerification"));
    system.remove(QStringLiteral("options/globalSelectionList"));
    userList().remove(QStringLiteral("slots"));
    // The favourites set by removalTakesFavourites are here, out of reach of userList().
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
              QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    // Carries out pending deleteLater calls now, so that no object of this test lives on into the
    // next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Tst_selectionlistrows::shrinkRoundTrip_data()
{
    QTest::addColumn<bool>("exported");
    QTest::newRow("user-scope list") << false;
    QTest::newRow("export file") << true;
}

// Three devices, then one: the loader reads exactly one, and the array's
// size in the file says 1.
void Tst_selectionlistrows::shrinkRoundTrip()
{
    QFETCH(bool, exported);
    // Not an administrator and no global list: saveSettings then writes to the user's own file,
    // the one userList() opens.
    asOrdinaryUser(false);
    const QString exportFile = m_exports.filePath(QStringLiteral("shrink.ini"));
    QFile::remove(exportFile);

    // Each pass has its own widget and entry, so the row of the second pass knows nothing of the
    // two devices that are gone. It has to clear them from the file without having seen them.
    for (int count : {3, 1}) {
        CUsbDevSrvWidget widget;
        MyDeviceServer entry;
        fillEntry(entry, count);
        CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
        QCOMPARE(row->hubItem(3)->portEntries().size(), count);
        if (exported)
            row->exportTo(exportFile);
        else
            QVERIFY(row->saveSettings());
        // entry is declared after widget and is therefore destroyed first; clearing the tree here
        // lets the row go while entry still exists. row dangles from here on.
        widget.clear();
    }

    QSettings file = exported ? QSettings(exportFile, QSettings::IniFormat) : userList();
    file.sync();
    qInfo("%s, port group after the shrink:\n  %s", exported ? "export file" : "user-scope list",
          qPrintable(groupLines(file, PortGroup).join(QLatin1String("\n  "))));
    QCOMPARE(file.value(PortGroup + QLatin1String("/size")).toInt(), 1);
    QVERIFY(file.contains(PortGroup + QLatin1String("/1/vendorId")));
    // readPorts stops at the stored size and would not notice leftovers, so the second and third
    // entries are looked for among the raw keys.
    for (const QString &key : groupLines(file, PortGroup))
        QVERIFY2(!key.startsWith(QLatin1String("2/")) && !key.startsWith(QLatin1String("3/")), qPrintable(key));

    const QMap<uint, QList<StoredDevice>> ports = readPorts(file, Server);
    QCOMPARE(ports.keys(), QList<uint>{3});
    const QList<StoredDevice> devices = ports.value(3);
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).vendorId, 0x1001u);
    QCOMPARE(devices.at(0).productId, 0x2001u);
    QCOMPARE(devices.at(0).portId, 3u);
    QCOMPARE(devices.at(0).product, QStringLiteral("Gadget 1"));
}

// Stale entries go before the array opens, and the array ends with the
// marker on which the service recounts it.
void Tst_selectionlistrows::systemScopeFrames()
{
    ManagerSeams::setAdministrator(true);
    {
        // The first save puts three devices into the system file. It lies outside the recorded
        // stretch, so only the shrink to one device shows in changes.
        CUsbDevSrvWidget widget;
        MyDeviceServer entry;
        fillEntry(entry, 3);
        QVERIFY(widget.addMyDeviceServer(&entry)->saveSettings());
    }
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    // A failing QVERIFY inside the lambda returns from the lambda only; the test then goes on to
    // the checks below.
    const auto changes = m_rig.changesDuring([row] { QVERIFY(row->saveSettings()); });
    QVERIFY(!changes.isEmpty());

    const QString prefix = PortGroup + QLatin1Char('/');
    QStringList portChanges;
    for (const auto &change : changes) {
        // Shortens each change to a sign and the key below the port group: a stored "slot
        // 3/1/portId" becomes "+1/portId", a removed "slot 3/2" becomes "-2". Changes elsewhere in
        // the list are left out.
        if (change.key.startsWith(prefix))
            portChanges.append((change.remove ? QLatin1String("-") : QLatin1String("+")) + change.key.mid(prefix.size()));
    }
    // The order is part of the check. Entries 2 and 3 go first; the port has no name and no
    // description, so these two keys are removed and not stored empty.
    const QStringList expected = {
        "-2", "-3", "+slot", "-name", "-description", "+1/manufacturer", "+1/product", "+1/serialNumber",
        "+1/vendorId", "+1/productId", "+1/portId", "+__endarray_size__",
    };
    QCOMPARE(portChanges, expected);
    // Looks at all changes, not just those of the port group: nothing may follow the marker.
    QCOMPARE(changes.last().key, prefix + QLatin1String("__endarray_size__"));
    QCOMPARE(changes.last().value, QVariant(-1));

    QSettings file = systemSettings();
    QCOMPARE(readPorts(file, Server).value(3).size(), 1);
    // No recorded change of the port group sets "size"; the 1 comes from the service's recount.
    QCOMPARE(file.value(prefix + QLatin1String("size")).toInt(), 1);
}

// Groups without a port row go; the groups of ports with rows stay with
// the keys their accessors wrote, also one written before the first save.
void Tst_selectionlistrows::staleGroups()
{
    ManagerSeams::setAdministrator(true);
    QSettings file = systemSettings();
    // Each line prepares one case: slot 7 has no row and must go, slot 4 has a notice but no slot
    // value yet, slot 3 has a setting next to its devices, and printer is no port group at all.
    file.setValue(QStringLiteral("slots/192.168.0.10/slot 7/slot"), 7u);
    file.setValue(QStringLiteral("slots/192.168.0.10/slot 4/trayicon messages/becomesAvailable/enabled"), true);
    file.setValue(QStringLiteral("slots/192.168.0.10/slot 3/slot"), 3u);
    file.setValue(QStringLiteral("slots/192.168.0.10/slot 3/connectOnDemand"), true);
    file.setValue(QStringLiteral("slots/192.168.0.10/printer/printerPort"), QStringLiteral("lp0"));
    file.sync();

    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    // Gives port 4 a row, which is what keeps its group in the list.
    entry.addOrUpdatePort(0x3333, 0x4444, 4, false);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    QVERIFY(row->hubItem(3) && row->hubItem(4));
    QVERIFY(row->saveSettings());

    // The save went through another object, so this one has to read the file again before it can
    // show the result.
    file.sync();
    file.beginGroup(QStringLiteral("slots/192.168.0.10"));
    // Neither "slot 7" nor "printer" is left. Slot 4 keeps its notice and gains the slot value it
    // did not have before.
    QCOMPARE(file.childGroups(), (QStringList{"slot 3", "slot 4"}));
    QCOMPARE(file.value(QStringLiteral("slot 4/trayicon messages/becomesAvailable/enabled")), QVariant(true));
    QCOMPARE(file.value(QStringLiteral("slot 4/slot")).toUInt(), 4u);
    QCOMPARE(file.value(QStringLiteral("slot 3/connectOnDemand")), QVariant(true));
    file.endGroup();
    // The row reads the surviving key through its own accessor, so the key also has to be where
    // the accessor looks.
    QVERIFY(row->hubItem(4)->isBecomesAvailableNotice());
}

// The two exports differ in pluginMode only; empty names and zero numbers
// are removed from what the file held.
void Tst_selectionlistrows::exportAgainstList()
{
    ManagerSeams::setAdministrator(true);
    const QString printerOnly = m_exports.filePath(QStringLiteral("printer-only.ini"));
    const QString allFunctions = m_exports.filePath(QStringLiteral("all-functions.ini"));
    // Both files start with the same old values, among them a pluginMode of 1. An export that only
    // added keys would leave them in place and fail below.
    for (const QString &name : {printerOnly, allFunctions}) {
        QFile::remove(name);
        QSettings stale(name, QSettings::IniFormat);
        stale.beginGroup(QStringLiteral("slots/192.168.0.10"));
        stale.setValue(QStringLiteral("hostname"), QStringLiteral("old.example"));
        stale.setValue(QStringLiteral("swId"), 7);
        stale.setValue(QStringLiteral("numberOfPorts"), 4);
        stale.setValue(QStringLiteral("slot 3/pluginMode"), 1);
    }

    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    CUsbHubItem *port = row->hubItem(3);
    QVERIFY(port);
    port->setPluginMode(1);
    row->exportTo(printerOnly);
    // Mode 0 is expressed by the absence of the key: the 1 already in the file must vanish and not
    // turn into 0.
    port->setPluginMode(0);
    row->exportTo(allFunctions);
    // Saving into the list never writes the mode.
    port->setPluginMode(1);
    QVERIFY(row->saveSettings());
    QSettings list = systemSettings();
    QCOMPARE(list.value(PortGroup + QLatin1String("/pluginMode")).toInt(), 1);

    QMap<QString, QVariant> withMode = allValues(printerOnly);
    const QMap<QString, QVariant> without = allValues(allFunctions);
    const QString modeKey = PortGroup + QLatin1String("/pluginMode");
    QCOMPARE(withMode.value(modeKey).toInt(), 1);
    QVERIFY(!without.contains(modeKey));
    // With this one key taken out the two maps must be equal, which proves that the mode changes
    // nothing else in the file.
    withMode.remove(modeKey);
    QCOMPARE(withMode, without);
    // fillEntry sets none of these. Three were planted as old values and must be gone;
    // tesmoHostname was never in the file and must not appear as an empty key.
    for (const char *key : {"hostname", "swId", "numberOfPorts", "tesmoHostname"})
        QVERIFY2(!without.contains(QStringLiteral("slots/192.168.0.10/") + QLatin1String(key)), key);
    QCOMPARE(without.value(QStringLiteral("slots/192.168.0.10/name")).toString(), QStringLiteral("RYX-00A1B2"));
    QCOMPARE(without.value(QStringLiteral("slots/192.168.0.10/port")).toInt(), 9200);
    QCOMPARE(without.value(PortGroup + QLatin1String("/size")).toInt(), 1);
}

// From a system-wide list the user's favourites of the server go too.
void Tst_selectionlistrows::removalTakesFavourites()
{
    ManagerSeams::setAdministrator(true);
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    QVERIFY(row->saveSettings());
    // The favourite is set after the save, so that the removal below has something to take from
    // the user's own file.
    row->setFavorite(3, true);
    QVERIFY(row->isFavorite(3));

    const auto changes = m_rig.changesDuring([row] { QVERIFY(row->removeSettings()); });
    // One removal of the server's group covers everything beneath it. The favourites do not show
    // up among the changes, as they are not in the system file.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).key, QStringLiteral("slots/192.168.0.10"));
    QVERIFY(changes.at(0).remove);
    QSettings file = systemSettings();
    QVERIFY(!file.childGroups().contains(QStringLiteral("slots")));
    QVERIFY(!row->isFavorite(3));
    // Opened afresh in native format, to check the file itself and not just the answer of
    // isFavorite.
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
    QVERIFY(!user.contains(QStringLiteral("slots/192.168.0.10/favorites")));
}

void Tst_selectionlistrows::storedOutcome_data()
{
    QTest::addColumn<int>("serviceResult");
    QTest::addColumn<bool>("fileWritable");
    QTest::addColumn<bool>("stored");
    // The expected result is true when either way works. Only the first row blocks both the
    // service and the file; the case where both work is met in other tests, such as
    // removalTakesFavourites.
    QTest::newRow("service refuses, file unwritable") << int(ResultMissingRights) << false << false;
    QTest::newRow("service stores, file unwritable") << int(ResultSuccess) << false << true;
    QTest::newRow("service refuses, file writable") << int(ResultMissingRights) << true << true;
}

// Callers tell the user when neither the service nor the file took it.
void Tst_selectionlistrows::storedOutcome()
{
    QFETCH(int, serviceResult);
    QFETCH(bool, fileWritable);
    QFETCH(bool, stored);
    ManagerSeams::setAdministrator(true);
    m_rig.service.setStoreResult(ServiceResult(serviceResult));
    // Has to happen before the row saves, and cleanup makes the file writable again.
    if (!fileWritable)
        QVERIFY(m_rig.makeSystemFileUnwritable());

    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    QCOMPARE(row->saveSettings(), stored);
    // Removing follows the same rule as saving: the result tells whether the change was taken, by
    // whichever way.
    QCOMPARE(row->removeSettings(), stored);
}

void Tst_selectionlistrows::emptyAddress()
{
    ManagerSeams::setAdministrator(true);
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    // Fills the list first, so that a removal that reached too far would have something to
    // destroy.
    QVERIFY(row->saveSettings());
    const QMap<QString, QVariant> before = systemValues();
    QVERIFY(before.contains(QStringLiteral("slots/192.168.0.10/port")));

    // An empty address turns "slots/" plus address into the parent group of all servers. A removal
    // with that key would wipe the whole list, so the row has to refuse before it sends anything.
    row->setAddress(QHostAddress());
    const auto changes = m_rig.changesDuring([row] { QVERIFY(!row->removeSettings()); });
    QVERIFY(changes.isEmpty());
    QCOMPARE(systemValues(), before);
}

void Tst_selectionlistrows::notWritable_data()
{
    QTest::addColumn<bool>("globalList");
    QTest::newRow("not an administrator, global list") << true;
    QTest::newRow("own list, file unwritable") << false;
}

void Tst_selectionlistrows::notWritable()
{
    QFETCH(bool, globalList);
    asOrdinaryUser(globalList);
    // Taken after asOrdinaryUser, which itself writes an option to the system file and would
    // otherwise count as a difference.
    const QMap<QString, QVariant> systemBefore = systemValues();
    QString blocked;
    if (!globalList) {
        // An ordinary file stands where the settings folder should be, so no list can be created
        // beneath it. Unlike file permissions, this also stops a process that runs as root.
        blocked = m_rig.sandbox.userDir() + QStringLiteral("/user-blocker");
        QFile blocker(blocked);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocked);
        // Makes sure that the block works before the row is tried; otherwise a failed save below
        // could have another cause.
        QVERIFY(!userList().isWritable());
    }

    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, 1);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    const auto changes = m_rig.changesDuring([row] { QVERIFY(!row->saveSettings()); });
    // In neither case may the row turn to the service instead: no request is sent and the system
    // file stays as it was.
    QVERIFY(changes.isEmpty());
    QCOMPARE(systemValues(), systemBefore);
    // The blocker was created empty and must still be empty: nothing was written into it in place
    // of a list.
    if (!globalList)
        QCOMPARE(QFileInfo(blocked).size(), 0);
}

// Against the real service: the manager runs as an administrator who is
// not root, so that only the service can write the system file.
void Tst_selectionlistrows::throughService()
{
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: namespaces and users of its own",
                                                  {"ip", "setpriv", "useradd", "groupadd", "cp", "mount"},
                                                  ServiceHost::isRoadLine));
    // Holds the private copy of /etc in which the test user and group are created; it has to
    // outlive all commands that look them up.
    QTemporaryDir etc;
    QString error;
    QVERIFY2(TestProcess::privateEtc(etc, &error), qPrintable(error));
    uid_t uid = 0;
    gid_t gid = 0;
    QVERIFY2(TestProcess::addUserWithGroup(etc, TestUser, AdminGroup, true, uid, gid, &error), qPrintable(error));

    ProgramRig rig(ProgramRig::Settings::Folder);
    QVERIFY(rig.isValid());
    // The service's folder must be open to the test user, because the manager half reads its
    // settings from there under that uid.
    QVERIFY(rig.openToUser(uid, gid, QLatin1String(SettingsKeys::organization)));
    const QString system = rig.path("system");
    const QString user = rig.path("user");
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(9301, &error), qPrintable(error));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), system);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), user);
    environment.insert(QStringLiteral("HOME"), user);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The service keeps running while two manager processes follow each other. The second one
    // saves a single device over the three of the first.
    for (int count : {3, 1}) {
        environment.insert(QLatin1String(HalfMarker), QString::number(count));
        // setpriv switches to the test user before the program starts. --init-groups gives the
        // process the user's supplementary groups from the group database. The last argument
        // limits the run to managerHalf, though initTestCase and cleanup run around it as usual.
        const TestProcess::Run half = TestProcess::run(
            {TestProcess::toolPath(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(uid),
             QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--init-groups"), QStringLiteral("--"),
             QCoreApplication::applicationFilePath(), QStringLiteral("managerHalf")},
            environment, 60000);
        // A skipped test also ends with exit code 0, so this check means something only because
        // HalfMarker is set in the environment.
        QVERIFY2(half.exitCode == 0, qPrintable(half.output + half.errors));
        ServiceHost::step(QStringLiteral("the manager, not root, saved a port with %1 devices").arg(count));
    }

    // Opened by its full path, since the QSettings paths of this process lead to its own sandbox
    // and not to the folder of this service.
    QSettings stored(system + QStringLiteral("/%1/%2.conf")
                                  .arg(QLatin1String(SettingsKeys::organization),
                                       QLatin1String(SettingsKeys::managerApplication)),
                     QSettings::IniFormat);
    const QStringList lines = groupLines(stored, PortGroup);
    ServiceHost::step(QStringLiteral("the service's port group: ") + lines.join(QLatin1String(", ")));
    // The numbers are decimal: 0x1001 is 4097 and 0x2001 is 8193. The list is complete, so it also
    // shows that no entry of the first save and no end marker was left in the file.
    const QStringList expected = {
        "1/manufacturer=Maker 1", "1/portId=3", "1/product=Gadget 1", "1/productId=8193",
        "1/serialNumber=SN-1", "1/vendorId=4097", "size=1", "slot=3",
    };
    QCOMPARE(lines, expected);
    QCOMPARE(readPorts(stored, Server).value(3).size(), 1);
    QCOMPARE(stored.value(QStringLiteral("slots/192.168.0.10/name")).toString(), QStringLiteral("RYX-00A1B2"));

    rig.service().terminate();
    QVERIFY(rig.service().waitForFinished(ProgramRig::StopTimeoutMs));
    // The user goes before the group, because groupdel refuses a group that is still the primary
    // group of an existing user.
    QVERIFY2(TestProcess::runCommand({QStringLiteral("userdel"), QStringLiteral("-f"), QLatin1String(TestUser)},
                                     &error)
                 == 0,
             qPrintable(error));
    QVERIFY2(TestProcess::runCommand({QStringLiteral("groupdel"), QLatin1String(AdminGroup)}, &error) == 0,
             qPrintable(error));
}

// The manager's side of throughService, started by it under another uid.
void Tst_selectionlistrows::managerHalf()
{
    if (!isManagerHalf())
        QSKIP("runs only as the manager half of throughService");
    // Three conditions make the result below meaningful: not root, yet an administrator, and no
    // write access to the system file. If one of them did not hold, a successful save would prove
    // nothing about the service.
    QVERIFY(::geteuid() != 0);
    QVERIFY(isAdminUser());
    QVERIFY(!systemSettings().isWritable());
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    fillEntry(entry, qEnvironmentVariableIntValue(HalfMarker));
    // True only through the service's answers: the local file refuses.
    QVERIFY(widget.addMyDeviceServer(&entry)->saveSettings());
    widget.clear();
}

void Tst_selectionlistrows::certificateStatus_data()
{
    QTest::addColumn<bool>("verification");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("status");

    // An empty status means that the column shows nothing. A matching pin replaces trust in the
    // issuer but not the dates, so the expired and the future certificate stay untrusted. Without
    // a certificate there is nothing to judge and the column stays empty.
    const QString untrusted = QStringLiteral("Untrusted certificate");
    QTest::newRow("verification off") << false << "current.pem" << false << true << QString();
    QTest::newRow("pinned and valid") << true << "current.pem" << true << true << QString();
    QTest::newRow("pinned and valid, row disabled") << true << "current.pem" << true << false << QString();
    QTest::newRow("pinned but expired") << true << "expired.pem" << true << true << untrusted;
    QTest::newRow("pinned but not yet valid") << true << "future.pem" << true << true << untrusted;
    QTest::newRow("self-signed, not pinned") << true << "current.pem" << false << true << untrusted;
    QTest::newRow("self-signed, not pinned, row disabled") << true << "current.pem" << false << false << untrusted;
    QTest::newRow("no certificate") << true << QString() << false << true << QString();
}

void Tst_selectionlistrows::certificateStatus()
{
    QFETCH(bool, verification);
    QFETCH(QString, certificate);
    QFETCH(bool, pinned);
    QFETCH(bool, enabled);
    QFETCH(QString, status);
    // Stored before the row exists, so that the setting is in place when the status is worked out.
    systemSettings().setValue(QStringLiteral("options/certVerification"), verification);

    QSslCertificate peer;
    QByteArray pin;
    if (!certificate.isEmpty()) {
        const QString file = m_certificates.folder() + QLatin1Char('/') + certificate;
        const QList<QSslCertificate> loaded = QSslCertificate::fromPath(file);
        // fromPath returns an empty list for a file it cannot read; the check stops the test
        // before first() is called on it.
        QCOMPARE(loaded.size(), 1);
        peer = loaded.first();
        QByteArray fingerprint;
        // The fingerprint comes from the openssl tool, so the expected pin does not depend on the
        // code under test.
        QVERIFY(m_certificates.runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), file,
                                           QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                           QStringLiteral("-sha256")},
                                          &fingerprint));
        // "sha256 Fingerprint=AB:CD:...".
        pin = QByteArray::fromHex(fingerprint.mid(fingerprint.indexOf('=') + 1).trimmed().replace(':', ""));
        QCOMPARE(pin.size(), 32);
    }

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    QPalette palette = widget.palette();
    // Active and inactive get the same colour, so the result does not depend on whether the widget
    // has the focus. The disabled colour differs, which lets the last check tell the two apart.
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(0x11, 0x22, 0x33));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(0x11, 0x22, 0x33));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x44, 0x55, 0x66));
    widget.setPalette(palette);
    MyDeviceServer entry;
    fillEntry(entry, 0);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    CUsbDevSrvItem::setEnabled(row, enabled);
    // A pin of other bytes where the certificate is not pinned.
    row->setSha256(pinned ? pin : QByteArray(32, '\x5a'));
    row->setCertificate(peer);
    // A matching pin is not enough: the expired and the future certificate do not count as pinned.
    QCOMPARE(row->isCertificatePinned(), pinned && certificate == QLatin1String("current.pem"));
    row->updateCertificateStatus();

    QCOMPARE(row->text(1), status);
    // The error list and the visible text must agree: both are empty or both are filled.
    QCOMPARE(row->sslErrors.isEmpty(), status.isEmpty());
    // The colour follows the enabled state alone; an untrusted certificate does not change it.
    QCOMPARE(row->foreground(1).color(), enabled ? QColor(0x11, 0x22, 0x33) : QColor(0x44, 0x55, 0x66));
}

void Tst_selectionlistrows::oneColumnTree()
{
    systemSettings().setValue(QStringLiteral("options/certVerification"), true);
    CUsbDevSrvWidget widget;
    // The status belongs in column 1, which does not exist in this tree.
    widget.setColumnCount(1);
    MyDeviceServer entry;
    fillEntry(entry, 0);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    // value(0) gives a null certificate if the file cannot be read. A row without a certificate
    // reports no errors, so the first check below would then fail.
    row->setCertificate(QSslCertificate::fromPath(m_certificates.path("current.pem")).value(0));
    row->updateCertificateStatus();
    QVERIFY(!row->sslErrors.isEmpty());
    // The errors are recorded all the same, but neither text nor colour may be stored for a column
    // that the tree does not have.
    QVERIFY(!row->data(1, Qt::DisplayRole).isValid());
    QVERIFY(!row->data(1, Qt::ForegroundRole).isValid());
}

QTEST_MAIN(Tst_selectionlistrows)
#include "tst_selectionlistrows.moc"
