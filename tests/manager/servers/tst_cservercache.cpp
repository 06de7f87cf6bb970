/*
 * Tests how the server cache finds, updates and drops its entries, against servers and devices
 * built in memory. The address is the key: a second call with the same address has to hand back
 * the same entry with its ports kept. The first test feeds the cache single values, row by row.
 * The second merges a live CUsbDeviceServer, filled through addDevice, into an entry prepared
 * beforehand and then removes that entry.
 */
#include <manager/src/cservercache.h>
#include <manager/src/cusbdeviceserver.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicedescriptorcodec.h>

#include <QTest>

namespace {

// Filled by aggregate initialisation, so the order of the fields is the order of the braces in
// updateFromServer. The three index fields refer to a string descriptor by number, and 0 means
// that the device has none.
struct LiveDevice
{
    uint16_t vendorId;
    uint16_t productId;
    uint32_t port;
    bool inUse;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    // The string descriptors that arrived (index 1 to 3).
    QStringList strings;
};

// The first argument of createDevice stays 1, so the devices of one test have to differ in key.
void addDevice(CUsbDeviceServer &server, uint8_t key, const LiveDevice &live)
{
    VARADevice *device = server.createDevice(1, key);
    UsbDeviceDescriptor descriptor;
    descriptor.bLength = 18;
    descriptor.bDescriptorType = 1;
    descriptor.idVendor = live.vendorId;
    descriptor.idProduct = live.productId;
    descriptor.iManufacturer = live.iManufacturer;
    descriptor.iProduct = live.iProduct;
    descriptor.iSerialNumber = live.iSerialNumber;
    device->setDeviceDescriptor(descriptor);
    device->setPortNumber(live.port);
    device->setInUse(live.inUse ? 1 : 0);
    // List position 0 is string index 1. A null string is skipped and leaves its descriptor unset,
    // as does a list that ends early.
    for (int i = 0; i < live.strings.size(); ++i) {
        if (!live.strings.at(i).isNull())
            device->setStringDescriptor(i + 1, live.strings.at(i));
    }
}

KvxDeviceInfo info(const char *name, uint16_t port)
{
    KvxDeviceInfo result;
    result.name = QLatin1String(name);
    result.port = port;
    return result;
}

} // namespace

class TestCServerCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addOrUpdateServer_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("dnsName");
        QTest::addColumn<QString>("stored");

        // The rows rest on the difference between a null and an empty QString: null means that no
        // name is known and keeps the stored one, while empty is a value that overwrites it.
        const QString null;
        const QString empty(QLatin1String(""));
        QTest::newRow("absent, null name") << false << null << empty;
        QTest::newRow("absent, empty name") << false << empty << empty;
        QTest::newRow("absent, a name") << false << QStringLiteral("x") << QStringLiteral("x");
        QTest::newRow("present, null name keeps the stored one") << true << null << QStringLiteral("old");
        QTest::newRow("present, empty name clears it") << true << empty << empty;
        QTest::newRow("present, a name replaces it") << true << QStringLiteral("x") << QStringLiteral("x");
    }

    void addOrUpdateServer()
    {
        QFETCH(bool, present);
        QFETCH(QString, dnsName);
        QFETCH(QString, stored);

        CServerCache cache;
        const QHostAddress address(QStringLiteral("192.0.2.7"));
        // The values planted by the first call differ from those of the second, so a field that
        // the update does not write fails its comparison.
        MyDeviceServer *old = nullptr;
        if (present) {
            old = cache.addOrUpdateServer(info("OLD", 1), address, QStringLiteral("old"), QStringLiteral("oldhost"),
                                          1, 2);
            (void)old->addOrUpdatePort(1, 2, 3, false);
        }
        MyDeviceServer *entry = cache.addOrUpdateServer(info("NEW", 9200), address, dnsName,
                                                        QStringLiteral("newhost"), 9200, 9443);
        QCOMPARE(cache.servers().size(), 1);
        QCOMPARE(cache.findServer(address), entry);
        if (present)
            QCOMPARE(entry, old);
        // Compares emptiness alone, so the cache may hold either a null or an empty string where
        // no name is expected.
        QCOMPARE(entry->dnsName.isEmpty(), stored.isEmpty());
        if (!stored.isEmpty())
            QCOMPARE(entry->dnsName, stored);
        QCOMPARE(entry->hostName, QStringLiteral("newhost"));
        QCOMPARE(entry->info.name, QStringLiteral("NEW"));
        QCOMPARE(entry->port, uint16_t(9200));
        QCOMPARE(entry->sslPort, uint16_t(9443));
        // The port added to the old entry has to survive the update of the server's own fields.
        QCOMPARE(entry->ports.size(), present ? 1 : 0);
        QVERIFY(!cache.findServer(QHostAddress(QStringLiteral("192.0.2.8"))));
    }

    // Three cached ports; live: two of them and a new one. One live device
    // has iSerialNumber 0, one a serial string that never came.
    void updateFromServer()
    {
        CServerCache cache;
        const QHostAddress address(QStringLiteral("192.0.2.7"));
        MyDeviceServer *entry = cache.addOrUpdateServer(info("A", 9200), address, QStringLiteral("dns"),
                                                        QString(), 9200, 9443);
        // The pointer is held across updateFromServer. Its later comparison with the result of
        // findPort shows that a matching port is updated in place and not replaced.
        PORT_CACHE_ENTRY *kept = entry->addOrUpdatePort(0x1111, 0x0001, 1, false);
        kept->serialNumber = QStringLiteral("SN-FROM-LIST");
        (void)entry->addOrUpdatePort(0x2222, 0x0002, 2, true);
        (void)entry->addOrUpdatePort(0x3333, 0x0003, 3, false);

        CUsbDeviceServer server(info("A", 9200), address, 9210);
        server.setTlsPort(9453);
        server.setHostName("ryxsim");
        addDevice(server, 1, {0x1111, 0x0001, 1, true, 1, 2, 0, {QStringLiteral("Maker"), QStringLiteral("Widget")}});
        // Manufacturer index 0 and product index 1: the single string has to land in product. A
        // lookup by position instead of by index would put it in manufacturer.
        addDevice(server, 2, {0x2222, 0x0002, 2, false, 0, 1, 3, {QStringLiteral("Printer")}});
        addDevice(server, 3, {0x4444, 0x0004, 4001, true, 1, 2, 3,
                              {QStringLiteral("New maker"), QStringLiteral("New"), QStringLiteral("SN4")}});

        QCOMPARE(cache.updateFromServer(&server, QString()), entry);
        QCOMPARE(entry->dnsName, QStringLiteral("dns"));
        QCOMPARE(entry->hostName, QStringLiteral("ryxsim"));
        QCOMPARE(entry->port, uint16_t(9210));
        QCOMPARE(entry->sslPort, uint16_t(9453));
        // Three ports before, 0x3333 dropped and 0x4444 added make three again. The count alone
        // would also fit an unchanged list, hence the search for the dropped port.
        QCOMPARE(entry->ports.size(), 3);
        QVERIFY(!entry->findPort(0x3333, 0x0003, 3));

        const PORT_CACHE_ENTRY *first = entry->findPort(0x1111, 0x0001, 1);
        QCOMPARE(first, kept);
        QVERIFY(first->inUse);
        QCOMPARE(first->manufacturer, QStringLiteral("Maker"));
        QCOMPARE(first->product, QStringLiteral("Widget"));
        // With serial index 0 the device offers no serial, so the cached one stays.
        QCOMPARE(first->serialNumber, QStringLiteral("SN-FROM-LIST"));

        const PORT_CACHE_ENTRY *second = entry->findPort(0x2222, 0x0002, 2);
        QVERIFY(second);
        QVERIFY(!second->inUse);
        QCOMPARE(second->manufacturer, QString());
        QCOMPARE(second->product, QStringLiteral("Printer"));
        QVERIFY(second->serialNumber.isEmpty());

        // A new port is appended, so it is the last one.
        const PORT_CACHE_ENTRY *added = entry->ports.last();
        QCOMPARE(added->vendorId, uint16_t(0x4444));
        QCOMPARE(added->portNumber, 4001);
        QVERIFY(added->inUse);
        QCOMPARE(added->serialNumber, QStringLiteral("SN4"));
        QCOMPARE(added->flags, PORT_CACHE_ENTRY::DisconnectExpected);
        QCOMPARE(added->server, entry);

        cache.removeServer(entry);
        QVERIFY(cache.servers().isEmpty());
        cache.removeServer(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestCServerCache)
#include "tst_cservercache.moc"
