/*
 * Takes the device list through its life: rows are added, handed a new session object, rebuilt
 * from the cache, filtered, queried and dropped. Most tests build sessions with serverWith(), give
 * them to a CUsbDevSrvWidget and compare the port and device rows that result; the others need a
 * simulated server, a silent TCP peer, a fake service or a DNS server in a private network.
 * Session objects are shared between rows and deleted deferred, so tests watch them through
 * QPointer and call letServersGo() before they judge whether one is gone. Tests change settings
 * freely, and init() puts the closed request port back before each one.
 */
#include "devicerig.h"

#include <manager/src/cservercache.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/devicelistfilter.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>

#include <core/util/settingskeys.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/core/protocol/sessionpeers.h>
#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <manager/src/usbiddatabase.h>

#include <core/records/deviceinfocodec.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QHostInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// One device of a session: its record's port number, its second key byte
// (the USB port of newer servers) and its vendor id.
struct SessionDevice
{
    int port;
    int busno;
    int vendorId;
};

// Lets the data tables hold plain integer lists.
QList<SessionDevice> sessionDevices(const QList<int> &triples)
{
    QList<SessionDevice> result;
    // An incomplete triple at the end is dropped: four numbers give one device, an empty list
    // gives none.
    for (int i = 0; i + 2 < triples.size(); i += 3)
        result.append({triples[i], triples[i + 1], triples[i + 2]});
    return result;
}

// Builds a session without any network: four ports, the given major version, and one record for
// each device.
CUsbDeviceServer *serverWith(const QHostAddress &address, int major, const QList<SessionDevice> &devices,
                             const QString &dnsName = QString())
{
    CUsbDeviceServer *server = makeServer(address);
    KvxDeviceInfo info;
    info.product = QStringLiteral("KVX RYX Hub 4");
    // The cases with a device "above the port count" rest on this 4.
    info.numberOfPorts = 4;
    server->setDeviceInfo(info);
    server->setVersionWords(uint16_t(major), 0, 0, 0);
    server->dnsName = dnsName;
    // Counts up for each device, so records with the same key byte stay apart: the two devices
    // behind port 3 get 1 and 2.
    uint8_t addr = 1;
    for (const SessionDevice &device : devices) {
        HandDevice hand;
        hand.port = uint32_t(device.port);
        hand.busno = uint8_t(device.busno);
        hand.addr = addr++;
        // The product id is left as the rig sets it; the tests look these devices up with 0x5678.
        hand.vendorId = uint16_t(device.vendorId);
        addDevice(*server, hand);
    }
    return server;
}

QList<int> portNumbers(const CUsbDevSrvItem *row)
{
    QList<int> ports;
    for (const CUsbHubItem *port : row->hubItems())
        ports.append(port->portNumber());
    // Sorted, so that comparisons do not depend on the order in which the port rows were made.
    std::sort(ports.begin(), ports.end());
    return ports;
}

// Counts over every port row, so a device row left behind under a wrong port is noticed too.
int deviceRows(const CUsbDevSrvItem *row)
{
    int count = 0;
    for (const CUsbHubItem *port : row->hubItems())
        count += port->deviceItems().size();
    return count;
}

// The null receiver means all objects of this thread: whatever was given to deleteLater() is
// destroyed before this returns.
void letServersGo()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class FixedFilter : public DeviceListFilter
{
public:
    QString filterText() const override { return text; }
    int filterMode() const override { return mode; }
    QString text;
    int mode = 0;
};

// Takes the application's names at the time of the call, so initTestCase() must set them before
// the first use. QSettings cannot be copied; returning the temporary works because C++17 builds it
// directly in the caller's place.
QSettings systemSettings()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

} // namespace

class Tst_devicetree : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void addAndReplace_data();
    void addAndReplace();
    void sharedAcrossWidgets();
    void rebuild_data();
    void rebuild();
    void cacheRebuild();
    void cacheEntryDeleted_data();
    void cacheEntryDeleted();
    void lastRowDuringProbe();
    void filter_data();
    void filter();
    void statusLine();
    void liveRows_data();
    void liveRows();
    void queryState_data();
    void queryState();
    void reverseLookup_data();
    void reverseLookup();

private:
    // A member, so it is in place before initTestCase() writes the first setting and lasts until
    // the test object goes.
    TestSettingsSandbox m_sandbox;
};

void Tst_devicetree::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    // Nothing answers state requests: a closed port fails them at once.
    QSettings system = systemSettings();
    system.setValue(QStringLiteral("options/requestSrvPort"), 1);
    setUpDeviceList();
}

void Tst_devicetree::init()
{
    ManagerSeams::setAdministrator(true);
    // Written again for each test, because cleanup() clears the sandbox and queryState() points
    // the setting at its own service.
    systemSettings().setValue(QStringLiteral("options/requestSrvPort"), 1);
}

void Tst_devicetree::cleanup()
{
    // Sessions go first, while the settings and the administrator override of the test still
    // stand.
    letServersGo();
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.clear();
}

// These cases expect a new session with a DNS name to be matched by that name, and one without a
// name by its address. So "b.example." does not take over the row of "a.example." although both
// are at 192.0.2.50.
void Tst_devicetree::addAndReplace_data()
{
    QTest::addColumn<QString>("firstAddress");
    QTest::addColumn<QString>("firstDns");
    QTest::addColumn<QString>("secondAddress");
    QTest::addColumn<QString>("secondDns");
    QTest::addColumn<bool>("replaced");

    QTest::newRow("same address") << "192.0.2.50" << "" << "192.0.2.50" << "" << true;
    QTest::newRow("same DNS name, another address")
        << "192.0.2.50" << "srv.example." << "192.0.2.51" << "srv.example." << true;
    QTest::newRow("empty DNS name finds by address only")
        << "192.0.2.50" << "srv.example." << "192.0.2.51" << "" << false;
    QTest::newRow("another DNS name at the same address")
        << "192.0.2.50" << "a.example." << "192.0.2.50" << "b.example." << false;
}

void Tst_devicetree::addAndReplace()
{
    QFETCH(QString, firstAddress);
    QFETCH(QString, firstDns);
    QFETCH(QString, secondAddress);
    QFETCH(QString, secondDns);
    QFETCH(bool, replaced);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    // Both sessions have the same device on port 3, which lets the rebuild match the old device
    // row with the new record.
    QPointer<CUsbDeviceServer> first = serverWith(QHostAddress(firstAddress), 4, sessionDevices({3, 0, 0x1111}), firstDns);
    QPointer<CUsbDeviceServer> second = serverWith(QHostAddress(secondAddress), 4, sessionDevices({3, 0, 0x1111}), secondDns);
    CUsbDevSrvItem *row = widget.addDeviceServer(first, true);
    // Taken before the second session is added, to compare by identity whether the row survived.
    CUsbDeviceItem *device = row->hubItem(3)->deviceItems().value(0);
    QVERIFY(device);

    CUsbDevSrvItem *other = widget.addDeviceServer(second, true);
    QCOMPARE(widget.topLevelItemCount(), replaced ? 1 : 2);
    QCOMPARE(other == row, replaced);
    if (replaced) {
        QCOMPARE(row->deviceServer(), second.data());
        // The matched device row stays and holds the new session's record.
        QCOMPARE(row->hubItem(3)->deviceItems().value(0), device);
        // A row that still pointed to the old record would be left dangling as soon as the first
        // session is deleted.
        QCOMPARE(device->deviceRecord(), second->deviceList().locked()->at(0));
        QCOMPARE(row->address(), QHostAddress(secondAddress));
        QVERIFY2(first, "the old object goes only once the rebuild is over (deferred)");
    }
    letServersGo();
    // Gone exactly when it was replaced; otherwise its own row still holds it.
    QCOMPARE(first.isNull(), replaced);
    QVERIFY(second);
    widget.clear();
    letServersGo();
    QVERIFY(first.isNull() && second.isNull());
}

// Two lists show one object: only its last row lets it go.
void Tst_devicetree::sharedAcrossWidgets()
{
    CUsbDevSrvWidget mainList;
    CUsbDevSrvWidget selectionList;
    const QHostAddress address(QStringLiteral("192.0.2.52"));
    QPointer<CUsbDeviceServer> first = serverWith(address, 4, sessionDevices({1, 0, 0x1111}));
    QPointer<CUsbDeviceServer> second = serverWith(address, 4, sessionDevices({1, 0, 0x1111}));
    mainList.addDeviceServer(first, true);
    selectionList.addDeviceServer(first, true);
    // One use for each row that shows the object, not one for each list that could.
    QCOMPARE(first->useCount(), 2);

    // The count of the first object falls from 2 to 1, so it has to outlive the deferred deletes.
    mainList.addDeviceServer(second, true);
    letServersGo();
    QVERIFY2(first, "still shown by the selection list");
    QCOMPARE(first->useCount(), 1);
    selectionList.addDeviceServer(second, true);
    letServersGo();
    QVERIFY(first.isNull());
    QCOMPARE(second->useCount(), 2);

    // Deleting the row itself must give up its use just as clear() does: 2 becomes 1 and the
    // object stays.
    delete mainList.topLevelItem(0);
    letServersGo();
    QVERIFY(second);
    selectionList.clear();
    letServersGo();
    QVERIFY(second.isNull());
}

void Tst_devicetree::rebuild_data()
{
    QTest::addColumn<bool>("everyPort");
    QTest::addColumn<bool>("dropEmpty");
    QTest::addColumn<bool>("settingOn2");
    QTest::addColumn<int>("major");
    QTest::addColumn<QList<int>>("before"); // port, busno, vendor id per device
    QTest::addColumn<QList<int>>("after");
    QTest::addColumn<QList<int>>("ports");
    QTest::addColumn<int>("devices");

    // Two devices as triples: vendor 0x1111 on port 1 and vendor 0x2222 on port 2, both with key
    // byte 0.
    const QList<int> on1And2{1, 0, 0x1111, 2, 0, 0x2222};
    const QList<int> on1{1, 0, 0x1111};
    QTest::newRow("only ports with devices") << false << true << false << 4 << on1And2 << on1And2 << QList<int>{1, 2}
                                             << 2;
    QTest::newRow("every port") << true << true << false << 4 << on1 << on1 << QList<int>{1, 2, 3, 4} << 1;
    QTest::newRow("a device leaves, its empty port goes") << false << true << false << 4 << on1And2 << on1
                                                          << QList<int>{1} << 1;
    QTest::newRow("empty port with a setting, list that drops every empty port")
        << false << true << true << 4 << on1And2 << on1 << QList<int>{1} << 1;
    // Differs from the case above only in dropEmpty. Unless every port is shown, an emptied port
    // stays only if it has a setting and the list keeps such ports.
    QTest::newRow("empty port with a setting, list that keeps them")
        << false << false << true << 4 << on1And2 << on1 << QList<int>{1, 2} << 1;
    QTest::newRow("empty port without a setting, list that keeps them")
        << false << false << false << 4 << on1And2 << on1 << QList<int>{1} << 1;
    QTest::newRow("every port keeps the emptied one") << true << true << false << 4 << on1And2 << on1
                                                      << QList<int>{1, 2, 3, 4} << 1;
    QTest::newRow("a device comes") << false << true << false << 4 << on1 << on1And2 << QList<int>{1, 2} << 2;
    // Both records have key byte 3, so 3001 and 3002 share one port row with two device rows.
    QTest::newRow("major 5: two devices behind port 3")
        << false << true << false << 5 << QList<int>{3001, 3, 0x1111} << QList<int>{3001, 3, 0x1111, 3002, 3, 0x2222}
        << QList<int>{3} << 2;
    // Key byte 0 names no port here; the record's number 2, being below 1000, is the port itself.
    QTest::newRow("major 5: a device directly on a port, key byte 0")
        << false << true << false << 5 << QList<int>{2, 0, 0x2222} << QList<int>{2, 0, 0x2222} << QList<int>{2} << 1;
    // The key byte 9 must not count under major 4: the device belongs under port 3.
    QTest::newRow("major 4: the record's port number decides")
        << false << true << false << 4 << QList<int>{3, 9, 0x1111} << QList<int>{3, 9, 0x1111} << QList<int>{3} << 1;
    // Four ports are reported, yet the device on 6 still gets a row; ports 2 to 5 stay out because
    // they are empty.
    QTest::newRow("a device above the port count") << false << true << false << 4 << on1
                                                   << QList<int>{1, 0, 0x1111, 6, 0, 0x6666} << QList<int>{1, 6} << 2;
    QTest::newRow("every port and one above the count") << true << true << false << 4 << on1
                                                         << QList<int>{6, 0, 0x6666} << QList<int>{1, 2, 3, 4, 6} << 1;
}

void Tst_devicetree::rebuild()
{
    QFETCH(bool, everyPort);
    QFETCH(bool, dropEmpty);
    QFETCH(bool, settingOn2);
    QFETCH(int, major);
    QFETCH(QList<int>, before);
    QFETCH(QList<int>, after);
    QFETCH(QList<int>, ports);
    QFETCH(int, devices);

    // 0 shows every port, 1 only those with devices. Stored before the widget is made, so the
    // first build already goes by it.
    systemSettings().setValue(QStringLiteral("options/usbPortDisplayMode"), everyPort ? 0 : 1);
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    widget.dropEmptyPorts = dropEmpty;
    const QHostAddress address(QStringLiteral("192.0.2.70"));
    CUsbDevSrvItem *row = widget.addDeviceServer(serverWith(address, major, sessionDevices(before)), true);
    // Set between the two builds: port 2 has its device in the first and loses it in the second,
    // and only the setting can then keep it.
    if (settingOn2 && row->hubItem(2))
        row->hubItem(2)->setConnectOnDemand(true);

    // The first device of the first list, with a running timer.
    const SessionDevice firstDevice = sessionDevices(before).first();
    // The port row that holds the device: 3001 / 1000 = 3, while numbers below 1000 are the port
    // already.
    const int firstPort = firstDevice.port >= 1000 ? firstDevice.port / 1000 : firstDevice.port;
    CUsbDeviceItem *kept = row->findDeviceItem(uint16_t(firstDevice.vendorId), 0x5678, firstDevice.port);
    QVERIFY(kept);
    // The timer belongs to the row, so a rebuild that made a new row would lose it. A minute is
    // long enough that it cannot run out during the test.
    kept->waitAfterPlugoutTimer()->start(60000);
    CUsbHubItem *keptPort = row->hubItem(firstPort);

    // A refresh probes a new object and hands it over.
    QCOMPARE(widget.addDeviceServer(serverWith(address, major, sessionDevices(after)), true), row);
    QCOMPARE(portNumbers(row), ports);
    QCOMPARE(deviceRows(row), devices);
    // Comparing the first entries is enough, because the data lists a device that stays in first
    // place both times. If it left, kept and keptPort may be deleted and are not touched any more.
    const bool stillListed = sessionDevices(after).first().port == firstDevice.port
                             && sessionDevices(after).first().vendorId == firstDevice.vendorId;
    if (stillListed) {
        QCOMPARE(row->hubItem(firstPort), keptPort);
        QCOMPARE(row->findDeviceItem(uint16_t(firstDevice.vendorId), 0x5678, firstDevice.port), kept);
        QVERIFY(kept->waitAfterPlugoutTimer()->isActive());
    }
    // Whatever the case, each device row must hang under its own port. With major 5 and a number
    // from 1000 up that is the bus number (3001 with key byte 3 gives 3); otherwise it is the
    // number itself or its thousands.
    for (CUsbHubItem *port : row->hubItems()) {
        for (CUsbDeviceItem *device : port->deviceItems()) {
            const int expectedPort = device->portNumber() >= 1000 ? device->portNumber() / 1000 : device->portNumber();
            QCOMPARE(port->portNumber(),
                     major % 100 >= 5 && device->portNumber() >= 1000 ? int(device->busNumber()) : expectedPort);
        }
    }
}

void Tst_devicetree::cacheRebuild()
{
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CServerCache cache;
    KvxDeviceInfo info;
    info.product = QStringLiteral("KVX RYX Hub 4");
    info.numberOfPorts = 4;
    MyDeviceServer *entry = cache.addOrUpdateServer(info, QHostAddress(QStringLiteral("192.0.2.80")), QString(),
                                                    QString(), 9200, 9443);
    entry->addOrUpdatePort(0x4444, 0x0001, 4, false)->product = QStringLiteral("Cached four");
    PORT_CACHE_ENTRY *gone = entry->addOrUpdatePort(0x2222, 0x0002, 2, true);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(entry);
    // The entry reports four ports, but only those with a cached device have a row.
    QCOMPARE(portNumbers(row), (QList<int>{2, 4}));
    // A server known only from the cache is shown disabled.
    QVERIFY(!row->isEnabled());
    QCOMPARE(row->hubItem(4)->deviceItems().value(0)->text(0), QStringLiteral("Cached four"));

    // A device that left the cache keeps its row, with its key.
    CUsbDeviceItem *orphan = row->hubItem(2)->deviceItems().value(0);
    // The entry is not used after this; the checks on the vendor id and port number below must be
    // met by what the row itself keeps.
    entry->removePort(gone);
    QVERIFY(orphan->portEntry() != nullptr);
    // Adding the same entry again refreshes its row, and the orphan must come through that refresh
    // as the same object.
    widget.addMyDeviceServer(entry);
    QCOMPARE(row->hubItem(2)->deviceItems().value(0), orphan);
    QCOMPARE(orphan->vendorId(), uint16_t(0x2222));
    QCOMPARE(orphan->portNumber(), 2);
}

void Tst_devicetree::cacheEntryDeleted_data()
{
    QTest::addColumn<bool>("wholeServer");
    QTest::newRow("a cached port deleted") << false;
    QTest::newRow("the server entry deleted") << true;
}

// Run under AddressSanitizer: nothing below may touch the freed entry.
void Tst_devicetree::cacheEntryDeleted()
{
    QFETCH(bool, wholeServer);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CServerCache cache;
    MyDeviceServer *entry = cache.addOrUpdateServer(KvxDeviceInfo(), QHostAddress(QStringLiteral("192.0.2.81")),
                                                    QStringLiteral("cache.example."), QString(), 9200, 9443);
    PORT_CACHE_ENTRY *port = entry->addOrUpdatePort(0x3333, 0x0003, 3, true);
    // Has to be in place before the row is made: the port row must still show this text after the
    // entry is gone.
    port->statusText = QStringLiteral("Available");
    CUsbDevSrvItem *row = widget.addMyDeviceServer(entry);
    CUsbDeviceItem *device = row->hubItem(3)->deviceItems().value(0);
    QVERIFY(device);

    // Two ways to lose the entry: the whole server, which takes its ports with it, or just the one
    // port.
    if (wholeServer)
        cache.removeServer(entry);
    else
        entry->removePort(port);

    QCOMPARE(widget.topLevelItemCount(), 1);
    // These calls and the getters below go through rows whose entry is gone, so a pointer left
    // behind would be read here.
    row->updateChildrenFromCache();
    widget.refreshColors();
    row->hubItem(3)->updateStatus();
    QCOMPARE(row->hubItem(3)->text(1), QStringLiteral("Available"));
    QCOMPARE(device->vendorId(), uint16_t(0x3333));
    QCOMPARE(row->address(), QHostAddress(QStringLiteral("192.0.2.81")));
    QCOMPARE(row->dnsName(), QStringLiteral("cache.example."));
    QCOMPARE(device->deviceInfo().idVendor, uint16_t(0x3333));
    // In the case of the single port the server entry goes only now, again while its row still
    // stands.
    cache.clear();
}

// The last row lets its object go while the probe waits on a peer that
// accepts and never answers: the object goes once the probe has ended.
void Tst_devicetree::lastRowDuringProbe()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QSettings user;
    // Short limits, so that the probe gives up well within the 15 seconds waited below.
    user.setValue(QStringLiteral("options/waitForDescrTimeout"), 800);
    user.setValue(QStringLiteral("options/slpReplyTimeout1"), 200);
    user.setValue(QStringLiteral("options/slpReplyTimeout2"), 100);
    user.sync();

    CUsbDevSrvWidget widget;
    QPointer<CUsbDeviceServer> server = makeServer(QHostAddress::LocalHost, silent.serverPort(), 0);
    widget.addDeviceServer(server, true);
    server->startGetDescr();
    // Makes sure that clear() really falls into a running probe; otherwise the test would pass
    // without testing it.
    QVERIFY(server->isRefreshing());
    widget.clear();
    // The wait runs the event loop, which the end of the probe and the deferred delete both need.
    QVERIFY(QTest::qWaitFor([&] { return server.isNull(); }, 15000));
}

void Tst_devicetree::filter_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("shown"); // rows left visible: X, X1, X2, Y, Y1

    QTest::newRow("mode 0, empty pattern") << 0 << "" << "X X1 X2 Y Y1";
    // Port 1 of X is the only favourite, so its server stays as its parent and Y goes altogether.
    QTest::newRow("mode 1, empty pattern: favourites only") << 1 << "" << "X X1";
    // A match on the server's own text keeps the ports below it as well.
    QTest::newRow("a server's text") << 0 << "192\\.0\\.2\\.61" << "Y Y1";
    // A match on a port keeps that port and its server but not the sibling: X2 stays and X1 goes.
    QTest::newRow("case-insensitive, anywhere") << 0 << "PORT 2" << "X X2";
    QTest::newRow("a port's status text only") << 0 << "zed" << "X X2";
    // Y matches the pattern but has no favourite, and mode 1 asks for both.
    QTest::newRow("mode 1, a server without favourites") << 1 << "192\\.0\\.2\\.61" << "";
    QTest::newRow("mode 1, a matching port that is no favourite") << 1 << "zed" << "";
    // The lone bracket is no valid regular expression. It must hide everything instead of acting
    // like an empty pattern, which shows everything.
    QTest::newRow("an invalid pattern matches nothing") << 0 << "(" << "";
}

void Tst_devicetree::filter()
{
    QFETCH(int, mode);
    QFETCH(QString, pattern);
    QFETCH(QString, shown);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    MyDeviceServer x;
    x.address = QHostAddress(QStringLiteral("192.0.2.60"));
    x.addOrUpdatePort(0x1111, 1, 1, false);
    x.addOrUpdatePort(0x1111, 2, 2, false);
    MyDeviceServer y;
    y.address = QHostAddress(QStringLiteral("192.0.2.61"));
    y.addOrUpdatePort(0x1111, 3, 1, false);
    CUsbDevSrvItem *rowX = widget.addMyDeviceServer(&x);
    CUsbDevSrvItem *rowY = widget.addMyDeviceServer(&y);
    rowX->setFavorite(1, true);
    // "zed" stands only in this status column, so the case that looks for it proves that column 1
    // is searched.
    rowX->hubItem(2)->setText(1, QStringLiteral("Occupied by zed"));

    widget.applyFilter(mode, pattern);
    const QList<QPair<QString, QTreeWidgetItem *>> rows{{"X", rowX},
                                                         {"X1", rowX->hubItem(1)},
                                                         {"X2", rowX->hubItem(2)},
                                                         {"Y", rowY},
                                                         {"Y1", rowY->hubItem(1)}};
    QStringList visible;
    for (const auto &[name, row] : rows) {
        // A port row counts as shown only below a shown server.
        if (!row->isHidden() && !(row->parent() && row->parent()->isHidden()))
            visible.append(name);
    }
    // One joined string, so a failure shows at once which rows were visible.
    QCOMPARE(visible.join(QLatin1Char(' ')), shown);
    // x and y are declared after the widget and so destroyed before it; clearing here takes the
    // rows away while their entries still exist.
    widget.clear();
}

void Tst_devicetree::statusLine()
{
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    QSignalSpy tray(&widget, &CUsbDevSrvWidget::updateTrayIcon);
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.90"));
    entry.addOrUpdatePort(0x1111, 1, 1, false);
    entry.addOrUpdatePort(0x1111, 2, 2, false);
    entry.addOrUpdatePort(0x1111, 3, 2, false);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);

    widget.updateStatusLine();
    // takeLast() looks at the newest signal and so does not depend on how many came while the row
    // was built.
    QCOMPARE(tray.takeLast().at(0).toString(), QCoreApplication::applicationName() + QStringLiteral("\n0 device(s) connected."));
    // Two devices in state 1 and one in state 2 must give "2 device(s)". Two of the three share
    // port 2, so the count is of devices, not of ports.
    row->hubItem(1)->deviceItems().value(0)->setCachedState(1);
    row->hubItem(2)->deviceItems().value(1)->setCachedState(1);
    row->hubItem(2)->deviceItems().value(0)->setCachedState(2);
    widget.updateStatusLine();
    QCOMPARE(tray.takeLast().at(0).toString(), QCoreApplication::applicationName() + QStringLiteral("\n2 device(s) connected."));
    widget.clear();
}

void Tst_devicetree::liveRows_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS with its certificate pinned") << true;
}

// The simulated server's built-in table, probed as the main window probes a
// server; the plain case leaves devicetree.png beside the binary.
void Tst_devicetree::liveRows()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(bool, tls);
    QVERIFY(PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                 QStringLiteral("lo"), QStringLiteral("up")}));

    // The system list, and an override that names the echo device.
    (void)loadUsbIds(QStringLiteral(RYX_SYSTEM_USB_IDS));
    QTemporaryDir ids;
    const QString extra = ids.filePath(QStringLiteral("extra_usb.ids"));
    {
        // The block closes the file, and so writes it out, before loadUsbIds() opens it by its
        // path.
        QFile file(extra);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
        // An indented line is a product of the vendor above it. 0x0200 is not listed here; its row
        // is expected to read "Sim Mass Storage".
        file.write("3a5e  KVX Test Devices\n\t0100  Four-port Hub\n\t0600  Loopback Echo\n");
    }
    QCOMPARE(loadUsbIds(extra), 0);

    TestCertificate certificate;
    SimServerConfig config;
    config.ipv4Address = QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address();
    config.plainPort = 9200;
    config.tlsPort = 9443;
    // With TLS the plain port stays closed, so the probe cannot succeed by a plain connection.
    config.listenPlain = !tls;
    if (tls) {
        QVERIFY(certificate.create());
        config.certFile = certificate.certFile();
        config.keyFile = certificate.keyFile();
    }
    SimDeviceServer sim;
    QString error;
    QVERIFY2(sim.start(config, &error), qPrintable(error));
    sim.setTable(SimDeviceTable::builtIn());

    QSettings user;
    user.setValue(QStringLiteral("options/waitForDescrTimeout"), 3000);
    user.sync();
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress(QStringLiteral("127.0.0.2")), 9200);
    if (tls) {
        // The pin and the setting must be there before startGetDescr(), because the certificate is
        // checked while the probe connects.
        server->setPin(certificate.pin());
        systemSettings().setValue(QStringLiteral("options/certVerification"), true);
    }
    // Connected before the probe starts, so that its end cannot be missed.
    QSignalSpy finished(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(finished.wait(15000));
    QCOMPARE(server->isTls(), tls);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    // A count that fell back to 1 (build word 1200) still shows every port.
    QCOMPARE(row->numberOfPorts(), 1);
    QCOMPARE(portNumbers(row), (QList<int>{1, 2, 3, 4}));
    QCOMPARE(row->hubItem(1)->text(0), QStringLiteral("Hub (Port 1)"));
    QCOMPARE(row->hubItem(2)->text(0), QStringLiteral("Printer (Port 2)"));
    QCOMPARE(row->hubItem(3)->text(0), QStringLiteral("Audio (Port 3)"));
    QCOMPARE(row->hubItem(4)->text(0), QStringLiteral("Loopback Echo (Port 4)"));
    QCOMPARE(row->hubItem(1)->deviceItems().size(), 3);
    QCOMPARE(row->hubItem(2)->description(), QStringLiteral("Office printer, second floor"));

    QCOMPARE(row->hubItem(1)->deviceItems().value(0)->text(0), QStringLiteral("Four-port Hub"));
    // 1001 lies behind port 1 (1001 / 1000 = 1), which is one of the three devices counted there.
    CUsbDeviceItem *storage = row->findDeviceItem(0x3A5E, 0x0200, 1001);
    QVERIFY(storage);
    QCOMPARE(storage->text(0), QStringLiteral("Sim Mass Storage"));
    QCOMPARE(storage->deviceName(), QStringLiteral("KVX Test Devices Sim Mass Storage"));
    // The encoded record is checked at fixed byte offsets, so a field that moves or changes its
    // width fails here.
    const QByteArray bytes = DeviceInfoCodec::encode(storage->deviceInfo());
    // Reads a little-endian word: 9200 is 0x23F0 and lies there as F0 23. The cast to quint8 is
    // needed because a signed char F0 would be -16 and spoil the sum.
    auto u16 = [&bytes](int offset) { return int(quint8(bytes[offset])) | int(quint8(bytes[offset + 1])) << 8; };
    QCOMPARE(QHostAddress(qFromBigEndian<quint32>(bytes.constData())), QHostAddress(QStringLiteral("127.0.0.2")));
    QCOMPARE(u16(20), 9200);
    QCOMPARE(u16(28), 0x3A5E);
    QCOMPARE(u16(30), 0x0200);
    QCOMPARE(u16(40), 1001);
    QCOMPARE(u16(558), 0xFFFF);
    QCOMPARE(u16(562), 9443);
    QCOMPARE(u16(1146), 7);
    // Read as 16-bit units up to the terminating zero, as no length is passed.
    QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 1188)),
             QStringLiteral("SIM-MS-0001"));
    // Eight bytes in both cases: the start of the pin with TLS, or the word INSECURE, which is
    // just eight letters long, without it.
    QCOMPARE(bytes.mid(1156, 8), tls ? QByteArray(reinterpret_cast<const char *>(certificate.pin().data()), 8)
                                     : QByteArray("INSECURE"));
    QVERIFY(row->hasIsochronousDevice(3));

    if (!tls) {
        // Beside it a server of the selection list that is not live.
        MyDeviceServer cached;
        cached.address = QHostAddress(QStringLiteral("192.0.2.99"));
        cached.info.name = QStringLiteral("RYX-00A1B2");
        cached.addOrUpdatePort(0x3A5E, 0x0400, 2, false)->product = QStringLiteral("Label Printer");
        cached.addOrUpdatePort(0x3A5E, 0x0700, 3, false)->product = QStringLiteral("Document Scanner");
        CUsbDevSrvItem *greyed = widget.addMyDeviceServer(&cached);
        greyed->setFavorite(2, true);
        greyed->hubItem(2)->updateFavoriteIcon();
        // Port rows show in the picture only when their server is expanded.
        widget.expandAll();
        widget.resize(560, 420);
        widget.header()->resizeSection(0, 380);
        widget.show();
        QVERIFY(widget.grab().save(QCoreApplication::applicationDirPath() + QStringLiteral("/devicetree.png")));
        // The cached entry ends with this block, so its row has to go before the clear() further
        // down.
        widget.clear();
    }
    widget.clear();
    letServersGo();
}

void Tst_devicetree::queryState_data()
{
    QTest::addColumn<int>("delayMs"); // -1: no answer
    QTest::addColumn<int>("state");

    QTest::newRow("an answer after 50 ms gives its state") << 50 << 1;
    // 300 ms is beyond the 200 ms that the query waits for an answer, so it ends like no answer at
    // all.
    QTest::newRow("an answer after 300 ms: the cached state") << 300 << 4;
    QTest::newRow("no answer: the cached state") << -1 << 4;
}

// The one-off query holds the GUI thread at most 200 ms to connect and 200 ms
// for the answer.
void Tst_devicetree::queryState()
{
    QFETCH(int, delayMs);
    QFETCH(int, state);

    FakeService service;
    FakeService::Script script;
    script.notificationChannel = false;
    script.states.insert(3, VaraStateActivated);
    FakeService::Reply reply;
    reply.none = delayMs < 0;
    // Turns the -1 that means "no answer" into 0, so that no negative delay reaches the service.
    reply.delayMs = std::max(0, delayMs);
    script.replies[RyxLocal::CmdState] = {reply};
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    // Replaces the closed port that init() stored; it must be in place before the query connects.
    systemSettings().setValue(QStringLiteral("options/requestSrvPort"), unsigned(service.requestPort()));

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CUsbDevSrvItem *row = widget.addDeviceServer(serverWith(QHostAddress(QStringLiteral("192.0.2.95")), 4,
                                                            sessionDevices({3, 0, 0x1111})),
                                                 true);
    CUsbDeviceItem *device = row->findDeviceItem(0x1111, 0x5678, 3);
    QVERIFY(device);
    // 4 differs from the 1 that the service answers, so the result tells where it came from.
    device->setCachedState(4);
    // With true the cached state comes back even though the service is there to be asked.
    QCOMPARE(device->queryState(true), 4);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(device->queryState(false), state);
    // 200 ms to connect and 200 ms for the answer make 400; the other 50 allow for scheduling.
    QVERIFY2(timer.elapsed() < 450, qPrintable(QString::number(timer.elapsed())));
    // The answer goes to the caller only: even after a result of 1 the cached state is still 4.
    QCOMPARE(device->cachedState(), 4);
    widget.clear();
}

namespace {

// Set in the child's environment; reverseLookup() looks for it to tell whether it is the child.
constexpr char DnsMarker[] = "RYX_TEST_DNS_NAMESPACE";

// A network and mount namespace of its own, where the test's resolver file
// lies over the system one.
bool runDnsChild(const char *function, const char *tag, QByteArray &output, bool &skipped)
{
    return TestProcess::runInChild({QStringLiteral("-n"), QStringLiteral("-m")}, DnsMarker, QStringLiteral("1"),
                                   function, tag, output, skipped);
}

} // namespace

void Tst_devicetree::reverseLookup_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("dnsName"); // empty: the row stays as it was

    QTest::newRow("a name that resolves back") << "192.0.2.1" << "srv.example.test";
    QTest::newRow("a name that resolves elsewhere") << "192.0.2.2" << "";
    QTest::newRow("an unqualified name gets its dot") << "192.0.2.3" << "plainhost.";
    QTest::newRow("an address as name") << "192.0.2.4" << "";
    QTest::newRow("no answer") << "192.0.2.5" << "";
}

void Tst_devicetree::reverseLookup()
{
    // Without the marker this is the outer process: it only runs the same case again in a child,
    // or passes on the reason why it cannot. Everything after this block runs in the child.
    if (!qEnvironmentVariableIsSet(DnsMarker)) {
        const QString dnsmasq = QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {QStringLiteral("/usr/sbin")});
        QString reason = PrivateNetwork::unavailableReason();
        if (reason.isEmpty() && dnsmasq.isEmpty())
            reason = QStringLiteral("dnsmasq is not installed");
        // With CI set a missing dnsmasq is a failure, so the test cannot drop out there unnoticed.
        if (!reason.isEmpty() && qEnvironmentVariableIsSet("CI") && dnsmasq.isEmpty())
            QFAIL("dnsmasq is missing on CI");
        RYX_RERUN_IN_CHILD(reason, runDnsChild);
        return;
    }
    QFETCH(QString, address);
    QFETCH(QString, dnsName);

    QVERIFY(PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                 QStringLiteral("lo"), QStringLiteral("up")}));
    QTemporaryDir dir;
    const QString resolver = dir.filePath(QStringLiteral("resolv.conf"));
    {
        // Closed at the end of the block, so the content is complete before the file is mounted
        // over the system one.
        QFile file(resolver);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("nameserver 127.0.0.1\n");
    }
    // The mount is seen only inside the child's own mount namespace. It comes before the first
    // lookup, so the names are asked of 127.0.0.1.
    QVERIFY(PrivateNetwork::run({QStringLiteral("mount"), QStringLiteral("--bind"), resolver,
                                 QStringLiteral("/etc/resolv.conf")}));

    QProcess dnsmasq;
    dnsmasq.setProcessChannelMode(QProcess::MergedChannels);
    dnsmasq.start(QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {QStringLiteral("/usr/sbin")}),
                  {QStringLiteral("--keep-in-foreground"), QStringLiteral("--conf-file=/dev/null"),
                   QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--pid-file="),
                   QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--bind-interfaces"),
                   QStringLiteral("--host-record=srv.example.test,192.0.2.1"),
                   QStringLiteral("--ptr-record=2.2.0.192.in-addr.arpa,liar.example.test"),
                   QStringLiteral("--host-record=liar.example.test,192.0.2.99"),
                   QStringLiteral("--host-record=plainhost,192.0.2.3"),
                   QStringLiteral("--ptr-record=4.2.0.192.in-addr.arpa,192.0.2.44")});
    QVERIFY(dnsmasq.waitForStarted(5000));
    // Answers once it listens.
    QVERIFY(QTest::qWaitFor(
        [] { return QHostInfo::fromName(QStringLiteral("srv.example.test")).error() == QHostInfo::NoError; }, 5000));

    QSettings user;
    // Stored before the row is added, so that the lookup is already allowed when the row appears.
    user.setValue(QStringLiteral("options/dnsReverseLookup"), true);
    user.sync();
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(address);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    // Here nothing is expected to happen, so there is no event to wait for: a fixed 1.5 seconds
    // gives a wrong name time to show up.
    if (dnsName.isEmpty()) {
        QTest::qWait(1500);
        QCOMPARE(row->dnsName(), QString());
        QCOMPARE(row->text(0), address);
    } else {
        // The lookup ends some time after the row was added, so the name is polled for up to five
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(row->dnsName(), dnsName, 5000);
        QCOMPARE(row->text(0), dnsName + QStringLiteral(" (") + address + QLatin1Char(')'));
    }
    widget.clear();
    dnsmasq.kill();
    // Waits for the process to end, because a QProcess should not be destroyed while its process
    // still runs.
    dnsmasq.waitForFinished(2000);
}

QTEST_MAIN(Tst_devicetree)
#include "tst_devicetree.moc"
