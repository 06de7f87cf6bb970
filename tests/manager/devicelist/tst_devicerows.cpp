/*
 * Builds device list rows either from a live CUsbDeviceServer filled with hand-made devices or
 * from a cached MyDeviceServer entry, and checks what the rows, their ports and their devices
 * report. A typical test prepares settings and server first, adds the server to a
 * CUsbDevSrvWidget, fetches the port with hubItem() and then compares text, state or encoded
 * bytes. The data functions supply the cases and the expected results. The tests share the
 * application's system settings and the service started once by initTestCase(), so cleanup()
 * clears shared keys after every case to keep one from deciding the next.
 */
#include "devicerig.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/ownername.h>

#include <core/records/deviceinfocodec.h>

#include <tests/support/storerig.h>

#include <QApplication>
#include <QDataStream>
#include <QNetworkInterface>
#include <QPointer>
#include <QtTest>

#include <memory>

namespace {

// The record's layout as the service reads it, written out here rather than
// taken from the codec.
namespace At {
// Byte offsets into the 1444-byte record. Text is stored as UTF-16 units of two bytes, so the 256
// bytes from Serial to the end have space for 128 units, and the 32 bytes from Pin to Serial hold
// exactly one 32-byte digest. The gaps between named fields are expected to stay zero, because
// records() compares every byte and not just the named ones.
constexpr int Address = 0, Family = 16, Port = 20, Scope = 24, Vendor = 28, Product = 30, Class = 32,
              SubClass = 33, Addr = 34, Bus = 35, BcdDevice = 36, Protocol = 38, Interfaces = 39,
              PortNumber = 40, Interface = 558, Configurations = 560, Tls = 561, TlsPort = 562, Owner = 566,
              Version = 1146, IadFirst = 1148, IadCount = 1150, BcdUsb = 1152, Speed = 1154, MaxPacket = 1155,
              Pin = 1156, Serial = 1188;
} // namespace At

void put8(QByteArray &bytes, int offset, int value)
{
    // The cast keeps the low eight bits. The helpers here overwrite bytes in place, so the array
    // must already have its full size.
    bytes[offset] = char(value);
}

void put16(QByteArray &bytes, int offset, int value)
{
    // Low byte first, whatever the host's byte order: port 9200 is 0x23F0 and is stored as F0 23.
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char((value >> 8) & 0xFF);
}

void put32(QByteArray &bytes, int offset, quint32 value)
{
    // Byte i takes bits 8 * i to 8 * i + 7, so the lowest byte comes first and port number 3
    // becomes 03 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

void putText(QByteArray &bytes, int offset, const QString &text)
{
    // Each UTF-16 unit takes two bytes, so character i starts at offset + 2 * i. No terminator is
    // written: the zero-filled buffer supplies it, and the caller has to make sure that the text
    // fits its field.
    for (int i = 0; i < text.size(); ++i)
        put16(bytes, offset + 2 * i, text.at(i).unicode());
}

// Writes the server's address and port. An IPv4 address fills the first four address bytes and
// leaves Family and Scope at the buffer's zero; an IPv6 address fills sixteen bytes and sets both.
void putServer(QByteArray &bytes, const QHostAddress &address, int port)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        put32(bytes, At::Address, qToBigEndian(address.toIPv4Address()));
    } else {
        const Q_IPV6ADDR raw = address.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            put8(bytes, At::Address + i, raw[i]);
        put32(bytes, At::Family, 1);
        // The record carries the scope as an interface index, not as a name. The index of "lo" is
        // looked up at run time because it belongs to the machine that runs the test; Qt returns 0
        // for a name it can't find.
        put32(bytes, At::Scope, quint32(QNetworkInterface::interfaceIndexFromName(address.scopeId())));
    }
    put16(bytes, At::Port, port);
}

// The source a record is taken from: a live device as a whole, its interface 1, the port it sits
// on, or a device known just from the cache. The value travels through the data table as an int
// and is cast back in records().
enum class Record { Device, Interface1, Port, Cached };

QSettings systemSettings()
{
    // Returned as a temporary, which C++17 builds directly in the caller although QSettings can't
    // be copied. QSettings objects on the same location share their values within a process, so a
    // value set through one temporary is visible to the next.
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

} // namespace

// Qt Test runs the private slots in their order of declaration. A slot with a partner ending in
// _data runs once for each row of that table, the others once. initTestCase() and cleanup() are
// called by the framework under these names, so renaming them would turn them into ordinary tests.
class Tst_devicerows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void records_data();
    void records();
    void numberOfPorts_data();
    void numberOfPorts();
    void setSha256_data();
    void setSha256();
    void portSettings_data();
    void portSettings();
    void storedFrames();
    void favoritesAndMasks();
    void autoConnectDevice();
    void description();
    void statusText_data();
    void statusText();
    void portSummary_data();
    void portSummary();
    void emptyPortGreyed();
    void supportsPortKeys_data();
    void supportsPortKeys();
    void portText_data();
    void portText();
    void sorting();

private:
    // A tree with one live server row of hand-made devices on port 3.
    CUsbDevSrvItem *liveRow(CUsbDevSrvWidget &widget, const QHostAddress &address, const HandDevice &device);

    // A member, so the service outlives the single test: it's started once and then serves all the
    // cases. storedFrames() reads the frames the service has received from here.
    StoreRig m_rig;
};

void Tst_devicerows::initTestCase()
{
    QString error;
    // A failure here returns before the device list is set up, and Qt Test then runs none of the
    // tests, so a service that didn't start shows up once with its reason and not as a series of
    // unrelated failures.
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();
}

void Tst_devicerows::cleanup()
{
    // This runs after each data row and also after a failed one, so a test that returns early at a
    // failed check still leaves these keys clean. An empty optional takes back the administrator
    // answer that a test has forced.
    ManagerSeams::setAdministrator(std::nullopt);
    QSettings system = systemSettings();
    system.remove(QStringLiteral("slots"));
    system.remove(QStringLiteral("options/certVerification"));
    system.remove(QStringLiteral("options/autoConnect"));
    system.remove(QStringLiteral("options/globalSelectionList"));
    // Port settings and favorites land in the user's INI file when a test runs without
    // administrator rights, so the slots group has to go from there as well as from the system
    // scope.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
              QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    // Server objects let go by their last row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

CUsbDevSrvItem *Tst_devicerows::liveRow(CUsbDevSrvWidget &widget, const QHostAddress &address,
                                        const HandDevice &device)
{
    // The device is added before the server is handed to the widget, so the row is built from a
    // session that already has its device and needs no later update.
    CUsbDeviceServer *server = makeServer(address);
    // Major 104: version 4 in the records, devices keyed by their port number.
    server->setVersionWords(104, 0, 0, 0);
    addDevice(*server, device);
    return widget.addDeviceServer(server, true);
}

void Tst_devicerows::records_data()
{
    QTest::addColumn<int>("record");
    QTest::addColumn<bool>("verification");
    QTest::addColumn<int>("fingerprint");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("address");

    const QString serial = QStringLiteral("SN-42");
    const QString ipv4 = QStringLiteral("192.0.2.10");
    const struct {
        const char *name;
        Record record;
    } records[] = {{"device", Record::Device}, {"interface 1", Record::Interface1}, {"port", Record::Port}};
    // Three sources, two verification settings and three fingerprint sizes give 18 rows. They
    // cover the pin rule: with verification off the fingerprint doesn't matter, with it on just
    // the 32-byte one is used, and 20 or 0 bytes leave the pin field zero. The port's record is
    // expected without a pin in all six of its combinations.
    for (const auto &record : records) {
        for (const bool verification : {false, true}) {
            for (const int fingerprint : {32, 20, 0}) {
                QTest::addRow("%s, verification %s, fingerprint of %d", record.name, verification ? "on" : "off",
                              fingerprint)
                    << int(record.record) << verification << fingerprint << serial << ipv4;
            }
        }
    }
    QTest::newRow("serial of 125 characters") << int(Record::Device) << true << 32 << QString(125, QLatin1Char('s'))
                                              << ipv4;
    // One character over the limit drops the serial number altogether; it isn't cut to 125. The
    // expected field is therefore all zero in this row.
    QTest::newRow("serial of 126 characters is left out")
        << int(Record::Device) << true << 32 << QString(126, QLatin1Char('s')) << ipv4;
    QTest::newRow("cached row without record") << int(Record::Cached) << true << 32 << serial << ipv4;
    QTest::newRow("IPv6 server with a scope") << int(Record::Device) << false << 0 << serial
                                              << QStringLiteral("fe80::10%lo");
}

void Tst_devicerows::records()
{
    QFETCH(int, record);
    QFETCH(bool, verification);
    QFETCH(int, fingerprint);
    QFETCH(QString, serial);
    QFETCH(QString, address);

    // Set before the row exists, so that the verification choice is in force for everything the
    // row does. cleanup() removes it again.
    systemSettings().setValue(QStringLiteral("options/certVerification"), verification);
    const QHostAddress server(address);
    const QByteArray digest(fingerprint, '\x5A');
    HandDevice hand;
    hand.serial = serial;

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    MyDeviceServer entry;
    CUsbDevSrvItem *row = nullptr;
    // The cached entry gets the ports 9200 and 9443 by hand because the expected bytes below are
    // the same for cached and live rows. The serial number is set through the pointer that
    // addOrUpdatePort() returns, before the row is made from the entry.
    if (Record(record) == Record::Cached) {
        entry.address = server;
        entry.port = 9200;
        entry.sslPort = 9443;
        PORT_CACHE_ENTRY *port = entry.addOrUpdatePort(hand.vendorId, hand.productId, 3, false);
        port->serialNumber = serial;
        row = widget.addMyDeviceServer(&entry);
    } else {
        row = liveRow(widget, server, hand);
    }
    QVERIFY(row);
    // Given to the row after it was built and before any record is taken, since the record's pin
    // is derived from it. For the sizes 20 and 0 the call is made too, to show that they put
    // nothing in the pin field.
    row->setSha256(digest);
    CUsbHubItem *port = row->hubItem(3);
    QVERIFY(port);
    // Checked first because first() must not be called on an empty list.
    QCOMPARE(port->deviceItems().size(), 1);
    CUsbDeviceItem *device = port->deviceItems().first();

    DEVICE_INFO info;
    switch (Record(record)) {
    case Record::Device:
    case Record::Cached:
        info = device->deviceInfo();
        break;
    case Record::Interface1:
        info = device->interfaceDeviceInfo(1);
        break;
    case Record::Port:
        info = port->deviceInfo();
        break;
    }

    // Starts all zero, so a field that isn't set below is expected to be zero, and a stray value
    // in the record fails the test. The server, port number, TLS port and owner are common to the
    // four sources.
    QByteArray expected(1444, '\0');
    putServer(expected, server, 9200);
    put32(expected, At::PortNumber, 3);
    put16(expected, At::TlsPort, 9443);
    putText(expected, At::Owner, ownerNameText(OwnerNameCapacity));
    // The version comes from the live session, where major 104 is expected as 4. The cached row
    // has no session, and the interface's record is expected to leave the field at zero.
    if (Record(record) == Record::Device || Record(record) == Record::Port)
        put16(expected, At::Version, 4);
    if (Record(record) == Record::Port) {
        // A port's record names no device: vendor, product, pin and serial number stay zero, and
        // just the TLS flag is added to the common fields.
        put8(expected, At::Tls, 1);
    } else {
        put16(expected, At::Vendor, hand.vendorId);
        put16(expected, At::Product, hand.productId);
        // Turning verification off wins over any fingerprint, even a complete one. The text has
        // eight characters and replaces eight bytes, so the array keeps its length and the offsets
        // after it stay valid; the other 24 bytes of the field remain zero.
        if (!verification)
            expected.replace(At::Pin, 8, "INSECURE");
        else if (fingerprint == 32)
            expected.replace(At::Pin, 32, digest);
        if (serial.size() <= 125)
            putText(expected, At::Serial, serial);
    }
    if (Record(record) == Record::Device) {
        // An association device of two interfaces has the effective class 0.
        put8(expected, At::Addr, hand.addr);
        put8(expected, At::Bus, hand.busno);
        put16(expected, At::BcdDevice, hand.bcdDevice);
        put8(expected, At::Interfaces, 2);
        // 0xFFFF in Interface stands for the whole device, while the interface's record below has
        // the number 1 there. The association starts at interface 0 and covers 2, which matches
        // the two interfaces counted.
        put16(expected, At::Interface, 0xFFFF);
        put8(expected, At::Configurations, 1);
        put8(expected, At::Tls, 1);
        put16(expected, At::IadFirst, 0);
        put16(expected, At::IadCount, 2);
        put16(expected, At::BcdUsb, hand.bcdUSB);
        put8(expected, At::Speed, hand.speed);
        put8(expected, At::MaxPacket, hand.maxPacketSize0);
    } else if (Record(record) == Record::Interface1) {
        // An interface reports its own class, subclass and protocol, where the whole device leaves
        // them zero. In return Configurations, IadCount, Speed and MaxPacket stay zero here, and
        // IadFirst is 0xFFFF because a single interface carries no association.
        put8(expected, At::Class, 8);
        put8(expected, At::SubClass, 6);
        put8(expected, At::Protocol, 0x50);
        put8(expected, At::Addr, hand.addr);
        put8(expected, At::Bus, hand.busno);
        put16(expected, At::BcdDevice, hand.bcdDevice);
        put8(expected, At::Interfaces, 1);
        put16(expected, At::Interface, 1);
        put8(expected, At::Tls, 1);
        put16(expected, At::IadFirst, 0xFFFF);
        put16(expected, At::BcdUsb, hand.bcdUSB);
    } else if (Record(record) == Record::Cached) {
        // Without record: one configuration, whole device, no association.
        put16(expected, At::Interface, 0xFFFF);
        // Addr, Bus, Interfaces and the TLS flag stay zero although the TLS port was written
        // above: the cache knows the port, but there is no live device to fill the rest.
        put8(expected, At::Configurations, 1);
        put16(expected, At::IadFirst, 0xFFFF);
    }

    const QByteArray actual = DeviceInfoCodec::encode(info);
    // Equal sizes are required before the loop, which indexes both arrays by the same i. The loop
    // then reports the first differing offset, which can be looked up in At. The casts to quint8
    // make the message show numbers from 0 to 255 and not characters.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i])
            QFAIL(qPrintable(QStringLiteral("byte %1: %2, expected %3")
                                 .arg(i)
                                 .arg(quint8(actual[i]))
                                 .arg(quint8(expected[i]))));
    }
}

void Tst_devicerows::numberOfPorts_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<QList<int>>("words"); // major, minor, patch, build
    QTest::addColumn<QString>("product");
    QTest::addColumn<int>("modelPorts");
    QTest::addColumn<int>("expected");

    // The rows show which source of the count wins. A third word above 0 counts if the second is
    // above 9, so 5.10.7 gives 7 despite a model with 4. Otherwise a product with a port count
    // decides, and after that the code in the fourth word.
    const QString hub4 = QStringLiteral("KVX RYX Hub 4");
    QTest::newRow("no session, no description") << false << QList<int>{0, 0, 0, 0} << QString() << 0 << 1;
    QTest::newRow("no session, product with a port count") << false << QList<int>{0, 0, 0, 0} << hub4 << 4 << 4;
    // A port count is believed only together with a product name: 8 ports without one still give
    // 1, the same as a server nothing is known about.
    QTest::newRow("no session, port count without product") << false << QList<int>{0, 0, 0, 0} << QString() << 8
                                                             << 1;
    QTest::newRow("third word, second above 9") << true << QList<int>{5, 10, 7, 0} << hub4 << 4 << 7;
    QTest::newRow("third word ignored, second 9") << true << QList<int>{5, 9, 7, 0} << hub4 << 4 << 4;
    QTest::newRow("third word 0") << true << QList<int>{5, 10, 0, 8} << QString() << 0 << 4;
    QTest::newRow("code 8") << true << QList<int>{5, 0, 0, 8} << QString() << 0 << 4;
    QTest::newRow("code 9") << true << QList<int>{5, 0, 0, 9} << QString() << 0 << 3;
    QTest::newRow("code 12") << true << QList<int>{5, 0, 0, 12} << QString() << 0 << 3;
    QTest::newRow("code 10") << true << QList<int>{5, 0, 0, 10} << QString() << 0 << 2;
    QTest::newRow("code 5") << true << QList<int>{5, 0, 0, 5} << QString() << 0 << 2;
    QTest::newRow("code 7") << true << QList<int>{5, 0, 0, 7} << QString() << 0 << 1;
    QTest::newRow("code 16") << true << QList<int>{5, 0, 0, 16} << QString() << 0 << 8;
    // 64 gives 32, the largest count in this table. The next row's 66 doesn't give more but falls
    // back to 1, and so does 1200, which is a build number and not a code.
    QTest::newRow("code 64: 32 ports") << true << QList<int>{5, 0, 0, 64} << QString() << 0 << 32;
    QTest::newRow("code 66: more than the masks name") << true << QList<int>{5, 0, 0, 66} << QString() << 0 << 1;
    QTest::newRow("build 1200 of an extended reply") << true << QList<int>{5, 0, 0, 1200} << QString() << 0 << 1;
    QTest::newRow("product without a port count, code 8") << true << QList<int>{5, 0, 0, 8}
                                                          << QStringLiteral("Unknown") << 0 << 4;
}

void Tst_devicerows::numberOfPorts()
{
    QFETCH(bool, live);
    QFETCH(QList<int>, words);
    QFETCH(QString, product);
    QFETCH(int, modelPorts);
    QFETCH(int, expected);

    CUsbDevSrvWidget widget;
    KvxDeviceInfo info;
    info.product = product;
    info.numberOfPorts = uint16_t(modelPorts);
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.20"));
    entry.info = info;
    // Both branches use the same address and model data. The live server must have its model and
    // version words before it's added; the cached entry has no version words at all, which is why
    // the rows without a session leave them at zero.
    CUsbDevSrvItem *row = nullptr;
    if (live) {
        CUsbDeviceServer *server = makeServer(entry.address);
        server->setDeviceInfo(info);
        server->setVersionWords(uint16_t(words[0]), uint16_t(words[1]), uint16_t(words[2]), uint16_t(words[3]));
        row = widget.addDeviceServer(server, true);
    } else {
        row = widget.addMyDeviceServer(&entry);
    }
    QCOMPARE(row->numberOfPorts(), expected);
}

void Tst_devicerows::setSha256_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("pinned");

    QTest::newRow("32 bytes become the session's pin") << 32 << true;
    QTest::newRow("20 bytes leave the pin, replace the row's copy") << 20 << false;
    // "pinned" is false for two different outcomes: 20 bytes keep the old pin and an empty
    // fingerprint zeroes it. The test tells them apart by the size.
    QTest::newRow("empty clears the pin") << 0 << false;
}

void Tst_devicerows::setSha256()
{
    QFETCH(int, size);
    QFETCH(bool, pinned);

    CUsbDevSrvWidget widget;
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.30")));
    std::array<uint8_t, 32> old{};
    // A pin that is neither zero nor the new digest, so that "kept", "replaced" and "cleared" give
    // three different results: 0x11, 0x77 and 0x00.
    old.fill(0x11);
    server->setPin(old);
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    const QByteArray digest(size, '\x77');
    row->setSha256(digest);

    std::array<uint8_t, 32> expectedPin = old;
    if (pinned)
        expectedPin.fill(0x77);
    else if (size == 0)
        expectedPin.fill(0);
    // With 20 bytes the pin stays at 0x11, so sha256() answers with those 32 bytes and not with
    // the 20 just set. With an empty fingerprint the pin is all zero, which counts as none, and
    // the row's own empty copy is returned.
    QVERIFY(server->pin() == expectedPin);
    // The session's fingerprint answers first; without one the row's copy.
    QCOMPARE(row->sha256(), size == 20 ? QByteArray(32, '\x11') : digest);
}

void Tst_devicerows::portSettings_data()
{
    QTest::addColumn<bool>("system");
    QTest::newRow("user scope, INI") << false;
    QTest::newRow("system scope") << true;
}

// Read back with a plain QSettings on the file the storage rule names.
void Tst_devicerows::portSettings()
{
    QFETCH(bool, system);
    // The administrator answer selects the storage: true means the system scope, false the user's
    // INI file. It's set before the row is made and before the file to read back is chosen by the
    // same flag.
    ManagerSeams::setAdministrator(system);
    systemSettings().setValue(QStringLiteral("options/globalSelectionList"), false);

    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.168.0.10"));
    entry.addOrUpdatePort(0x1111, 0x2222, 3, false);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    CUsbHubItem *port = row->hubItem(3);
    QVERIFY(port);

    QSettings file = system ? systemSettings()
                            : QSettings(QSettings::IniFormat, QSettings::UserScope,
                                        QCoreApplication::organizationName(), QCoreApplication::applicationName());
    const QString group = QStringLiteral("slots/192.168.0.10/slot 3/");

    port->setConnectOnDemand(true);
    // sync() makes this object load what was written elsewhere since its last read. It's repeated
    // before each look at the file, or an older value could be compared.
    file.sync();
    QCOMPARE(file.value(group + QLatin1String("connectOnDemand")), QVariant(true));
    QVERIFY(port->isConnectOnDemand());
    QVERIFY(!port->hasNoSettings());
    // Switching off removes the key and doesn't store false, so a port back at its default leaves
    // nothing behind. The plug-in mode 0 further down follows the same rule.
    port->setConnectOnDemand(false);
    file.sync();
    QVERIFY(!file.contains(group + QLatin1String("connectOnDemand")));
    QVERIFY(!port->isConnectOnDemand());

    // This setting differs from connectOnDemand: switched off, it stays in the file as an explicit
    // false.
    port->setBecomesAvailableNotice(true);
    port->setBecomesAvailableNotice(false);
    file.sync();
    QVERIFY(file.contains(group + QLatin1String("trayicon messages/becomesAvailable/enabled")));
    QCOMPARE(file.value(group + QLatin1String("trayicon messages/becomesAvailable/enabled")).toBool(), false);

    port->setPluginMode(1);
    file.sync();
    QCOMPARE(file.value(group + QLatin1String("pluginMode")).toInt(), 1);
    QCOMPARE(port->pluginMode(), uint8_t(1));
    port->setPluginMode(0);
    file.sync();
    QVERIFY(!file.contains(group + QLatin1String("pluginMode")));
    // The notice's false is still in the file at this point, yet the port counts as having no
    // settings. A stored false therefore doesn't make a port configured.
    QVERIFY(port->hasNoSettings());

    // Switched on again so that the port qualifies for Print-On-Demand and removeSettings() has a
    // real setting to delete beside the stored false.
    port->setConnectOnDemand(true);
    // One cached device without record: a Print-On-Demand port.
    QVERIFY(port->isPrintOnDemandPort());
    port->removeSettings();
    file.sync();
    // The whole port group goes, the notice's false with it.
    QVERIFY(!file.contains(group + QLatin1String("trayicon messages/becomesAvailable/enabled")));
    QVERIFY(!port->isConnectOnDemand());
}

// In the system scope every change reaches the service as it was made.
void Tst_devicerows::storedFrames()
{
    ManagerSeams::setAdministrator(true);
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.168.0.10"));
    entry.addOrUpdatePort(0x1111, 0x2222, 3, false);
    CUsbHubItem *port = widget.addMyDeviceServer(&entry)->hubItem(3);
    QVERIFY(port);

    // The service keeps the frames of earlier tests as well, so their number is noted and the
    // search below starts behind them.
    const qsizetype framesBefore = m_rig.service.frames().size();
    const auto changes = m_rig.changesDuring([port] {
        port->setConnectOnDemand(true);
        port->setConnectOnDemand(false);
    });
    // One change for each call, even though the second undoes the first: the two aren't merged.
    QCOMPARE(changes.size(), 2);

    // The expected payload is built independently of the code that sends it: a variant telling
    // whether the key is removed, the key, then the value. A removal carries an invalid QVariant
    // in place of a value.
    auto expectedPayload = [](bool remove, const QString &key, const QVariant &value) {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::BigEndian);
        stream << QVariant(remove) << key << value;
        return bytes;
    };
    const QString key = QStringLiteral("slots/192.168.0.10/slot 3/connectOnDemand");
    QList<QByteArray> stores;
    const QList<FakeService::Frame> frames = m_rig.service.frames();
    for (qsizetype i = framesBefore; i < frames.size(); ++i) {
        // Frames with other commands may lie between the two stores, so just the store commands
        // are collected. Their order is kept, and the setting must come before the removal.
        if (frames.at(i).command == RyxLocal::CmdStoreProperties)
            stores.append(frames.at(i).payload);
    }
    QVERIFY(stores.size() >= 2);
    QCOMPARE(stores.at(0), expectedPayload(false, key, QVariant(true)));
    QCOMPARE(stores.at(1), expectedPayload(true, key, QVariant()));
}

void Tst_devicerows::favoritesAndMasks()
{
    ManagerSeams::setAdministrator(false);
    systemSettings().setValue(QStringLiteral("options/globalSelectionList"), false);
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.168.0.11"));
    entry.addOrUpdatePort(0x1111, 0x2222, 2, false);
    CUsbDevSrvItem *row = widget.addMyDeviceServer(&entry);
    CUsbHubItem *port = row->hubItem(2);
    QVERIFY(port);

    row->setFavorite(2, true);
    QVERIFY(row->isFavorite(2));
    QVERIFY(!row->isFavorite(1));
    // Taking the favorite back leaves the key with the value 0 instead of removing it, unlike
    // connectOnDemand. The check for the key comes first because a missing key would also read as
    // 0.
    row->setFavorite(2, false);
    QSettings user(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
    QVERIFY(user.contains(QStringLiteral("slots/192.168.0.11/favorites")));
    QCOMPARE(user.value(QStringLiteral("slots/192.168.0.11/favorites")).toUInt(), 0u);

    // The masks are the system's, whatever the storage rule says.
    systemSettings().setValue(QStringLiteral("slots/192.168.0.11/autoConnect"), 2u);
    // Port n is bit n - 1 of the mask. The value 2 is 1 << 1 and so names port 2, which is the
    // port under test; the value 1 names port 1 and leaves it out. Both are written after the row
    // was built, and the port must still answer by them.
    systemSettings().setValue(QStringLiteral("slots/192.168.0.11/autoDisconnect"), 1u);
    QVERIFY(port->isAutoConnect());
    QVERIFY(!port->isAutoDisconnect());
}

void Tst_devicerows::autoConnectDevice()
{
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.168.0.12"));
    // The serial number is set through the returned pointer before the row is made, since the
    // comparison below needs a device with vendor, product and serial number.
    entry.addOrUpdatePort(0x1111, 0x2222, 1, false)->serialNumber = QStringLiteral("abc");
    CUsbHubItem *port = widget.addMyDeviceServer(&entry)->hubItem(1);
    QVERIFY(port);

    QSettings system = systemSettings();
    system.beginGroup(QStringLiteral("options"));
    system.beginWriteArray(QStringLiteral("autoConnect"));
    // Index 0 is the array's first entry. Vendor and product match the device, so the serial
    // number alone decides the result.
    system.setArrayIndex(0);
    system.setValue(QStringLiteral("vendorId"), 0x1111);
    system.setValue(QStringLiteral("productId"), 0x2222);
    system.setValue(QStringLiteral("serialNumber"), QStringLiteral("ABC"));
    system.endArray();
    system.endGroup();
    system.sync();
    QVERIFY2(!port->hasAutoConnectDevice(), "a serial differing only in case matches nothing");

    system.beginGroup(QStringLiteral("options"));
    system.beginWriteArray(QStringLiteral("autoConnect"));
    // The same index addresses the same entry, so just its serial number is overwritten; vendor
    // and product remain from the first round. With "abc" the three values match.
    system.setArrayIndex(0);
    system.setValue(QStringLiteral("serialNumber"), QStringLiteral("abc"));
    system.endArray();
    system.endGroup();
    system.sync();
    QVERIFY(port->hasAutoConnectDevice());
}

// A live session answers for its ports 1 to 20; the store for the others.
void Tst_devicerows::description()
{
    ManagerSeams::setAdministrator(true);
    // Both ports have a stored text, so the result shows which source was asked: port 3 must
    // ignore its text in favor of the session's, and port 21, one past the session's range, must
    // use it.
    systemSettings().setValue(QStringLiteral("slots/192.0.2.40/slot 3/description"), QStringLiteral("stored 3"));
    systemSettings().setValue(QStringLiteral("slots/192.0.2.40/slot 21/description"), QStringLiteral("stored 21"));
    CUsbDevSrvWidget widget;
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.40")));
    server->setPortDescription(3, "from the server");
    HandDevice on3;
    addDevice(*server, on3);
    HandDevice on21;
    // The second device gets its own port and address, which keeps it distinct from the first one
    // on the same server.
    on21.port = 21;
    on21.addr = 6;
    addDevice(*server, on21);
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    QVERIFY(row->hubItem(3) && row->hubItem(21));
    QCOMPARE(row->hubItem(3)->description(), QStringLiteral("from the server"));
    QCOMPARE(row->hubItem(21)->description(), QStringLiteral("stored 21"));
}

void Tst_devicerows::statusText_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("assignmentError");
    QTest::addColumn<bool>("invalidKey");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("ownerName");
    QTest::addColumn<bool>("occupied");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");

    const QString server = QStringLiteral("192.0.2.10");
    const QString other = QStringLiteral("192.0.2.77");
    // The first three rows leave the weaker conditions switched on, so they prove an order and not
    // just a text: unreachable beats an assignment error, that beats an invalid key, and that
    // beats an owner. The state counts when none of these applies and the device isn't occupied.
    QTest::newRow("unreachable over everything")
        << false << true << true << other << "zed" << true << 1 << "Unreachable" << "Unreachable";
    QTest::newRow("assignment error over an invalid key") << true << true << true << other << "zed" << true << 1
                                                          << "Device assignment incorrect"
                                                          << "Device assignment incorrect";
    QTest::newRow("invalid key") << true << false << true << other << "zed" << true << 1 << "Invalid key"
                                 << "Invalid key";
    // The owner is the server's own address, so the device is in use by the server itself. The
    // name "zed" is ignored in this case.
    QTest::newRow("owner equal to the server") << true << false << false << server << "zed" << true << 7
                                               << "Print server mode" << "Print server mode";
    QTest::newRow("owner all zero") << true << false << false << QString() << "" << true << 7 << "Occupied"
                                    << "Occupied";
    QTest::newRow("named owner") << true << false << false << other << "zed" << true << 7
                                 << "Occupied by zed (192.0.2.77)" << "Occupied by zed (192.0.2.77)";
    QTest::newRow("unnamed owner") << true << false << false << other << "" << true << 7
                                   << "Occupied by 192.0.2.77" << "Occupied by 192.0.2.77";
    QTest::newRow("an owner but not occupied") << true << false << false << other << "zed" << false << 7
                                               << "Available" << "Available";
    QTest::newRow("state 5") << true << false << false << QString() << "" << false << 5 << "Deactivated"
                             << "Deactivated";
    QTest::newRow("state 3") << true << false << false << QString() << "" << false << 3 << "Activated/Stopped"
                             << "Activated/Stopped";
    // States outside the known range show "<>". These are the rows where plain text and HTML
    // differ, and they prove that the markup characters are escaped.
    QTest::newRow("state -1") << true << false << false << QString() << "" << false << -1 << "<>" << "&lt;&gt;";
    QTest::newRow("state 8") << true << false << false << QString() << "" << false << 8 << "<>" << "&lt;&gt;";
}

void Tst_devicerows::statusText()
{
    QFETCH(bool, reachable);
    QFETCH(bool, assignmentError);
    QFETCH(bool, invalidKey);
    QFETCH(QString, owner);
    QFETCH(QString, ownerName);
    QFETCH(bool, occupied);
    QFETCH(int, state);
    QFETCH(QString, text);
    QFETCH(QString, html);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.10")));
    VARADevice *record = addDevice(*server, HandDevice());
    record->setDeviceAssignmentIncorrect(assignmentError ? 1 : 0);
    record->setFlags(invalidKey ? 1 : 0);
    if (!owner.isEmpty()) {
        // The record takes the owner as four bytes in network order. After the conversion they lie
        // in memory as C0 00 02 4D for 192.0.2.77. An empty owner skips this step and leaves the
        // address unset.
        const quint32 ownerBytes = qToBigEndian(QHostAddress(owner).toIPv4Address());
        record->setOwnerIPv4(reinterpret_cast<const uint8_t *>(&ownerBytes));
    }
    record->setOwnerUserName(ownerName.toUtf8());
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    CUsbDeviceItem *device = row->findDeviceItem(0x1234, 0x5678, 3);
    QVERIFY(device);
    // Reachability belongs to the row's item and not to the record, so it can be set only once the
    // item exists. The last argument of statusText() then selects plain text or HTML.
    device->setReachable(reachable);
    QCOMPARE(device->statusText(state, occupied, false), text);
    QCOMPARE(device->statusText(state, occupied, true), html);
}

void Tst_devicerows::portSummary_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QList<bool>>("inUse");
    QTest::addColumn<QString>("shown");

    // A port with several devices shows the status of one of them. The rows give the ranking: 7 in
    // use comes before 6, 6 before a free 7, and 1 before 5, whichever device was added first.
    QTest::newRow("7 free, then 6: the second row") << QList<int>{7, 6} << QList<bool>{false, false} << "row 2";
    QTest::newRow("7 occupied, then 6: the first row") << QList<int>{7, 6} << QList<bool>{true, false} << "row 1";
    QTest::newRow("5, then 1: the activated row") << QList<int>{5, 1} << QList<bool>{false, false} << "row 2";
    QTest::newRow("6, then 7 occupied: the occupied row") << QList<int>{6, 7} << QList<bool>{false, true} << "row 2";
    QTest::newRow("no devices: empty") << QList<int>{} << QList<bool>{} << "";
}

void Tst_devicerows::portSummary()
{
    QFETCH(QList<int>, states);
    QFETCH(QList<bool>, inUse);
    QFETCH(QString, shown);

    systemSettings().setValue(QStringLiteral("options/usbPortDisplayMode"), 0);
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.11")));
    KvxDeviceInfo info;
    info.product = QStringLiteral("KVX RYX Hub 4");
    info.numberOfPorts = 4;
    server->setDeviceInfo(info);
    // Each device gets its own vendor number, 0x1000 + i, so that findDeviceItem() can find it
    // again below although they share port 3. The address differs for the same reason of keeping
    // them apart.
    for (int i = 0; i < states.size(); ++i) {
        HandDevice hand;
        hand.vendorId = uint16_t(0x1000 + i);
        hand.addr = uint8_t(1 + i);
        hand.inUse = inUse[i];
        addDevice(*server, hand);
    }
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    CUsbHubItem *port = row->hubItem(3);
    QVERIFY(port);
    // Without devices the expected text is empty, which an untouched cell would be too. The old
    // text makes sure that updateStatus() really clears it.
    port->setText(1, QStringLiteral("stale"));
    for (int i = 0; i < states.size(); ++i) {
        CUsbDeviceItem *device = row->findDeviceItem(uint16_t(0x1000 + i), 0x5678, 3);
        device->setCachedState(states[i]);
        // The texts are numbered from 1, so the text that arrives in the port's column 1 tells
        // which device was chosen. State and text are set for every device before updateStatus()
        // compares them.
        device->setCachedStatus(1, QStringLiteral("row %1").arg(i + 1));
    }
    port->updateStatus();
    QCOMPARE(port->text(1), shown);
    systemSettings().remove(QStringLiteral("options/usbPortDisplayMode"));
}

void Tst_devicerows::emptyPortGreyed()
{
    // With this value and a model of four ports, the test counts on a row for port 1 although the
    // only device is on port 3.
    systemSettings().setValue(QStringLiteral("options/usbPortDisplayMode"), 0);
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.12")));
    KvxDeviceInfo info;
    info.product = QStringLiteral("KVX RYX Hub 4");
    info.numberOfPorts = 4;
    server->setDeviceInfo(info);
    addDevice(*server, HandDevice());
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    QVERIFY(row->isEnabled());
    const QColor disabled = QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
    QVERIFY(!row->hubItem(1)->isEnabled());
    // Being disabled isn't enough: the text color must be set to the palette's disabled one too.
    // Both colors come from the running application's palette, so the test doesn't depend on a
    // theme.
    QCOMPARE(row->hubItem(1)->foreground(0).color(), disabled);
    QVERIFY(row->hubItem(3)->isEnabled());
    QCOMPARE(row->hubItem(3)->foreground(0).color(),
             QApplication::palette().color(QPalette::Active, QPalette::WindowText));
    systemSettings().remove(QStringLiteral("options/usbPortDisplayMode"));
}

void Tst_devicerows::supportsPortKeys_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("offered");

    // With a product name the version words are zero, so the name alone decides. The number after
    // the hyphen is compared as a number: 2500 and 80 are accepted, 52 isn't, and one that doesn't
    // fit 32 bits is refused. A name without such a number is accepted.
    QTest::newRow("X-52") << "KVX X-52" << 0 << 0 << false;
    QTest::newRow("X-2500") << "KVX X-2500" << 0 << 0 << true;
    QTest::newRow("X-80") << "KVX X-80" << 0 << 0 << true;
    QTest::newRow("no hyphen and digits") << "KVX RYX Hub" << 0 << 0 << true;
    QTest::newRow("a number beyond 32 bits") << "KVX X-99999999999" << 0 << 0 << false;
    // Without a product the version decides: major 8 is enough, while major 3 needs a suitable
    // code, with 7 accepted and 0 and 5 not.
    QTest::newRow("no product, version 8") << "" << 8 << 0 << true;
    QTest::newRow("no product, version 3, code 0") << "" << 3 << 0 << false;
    QTest::newRow("no product, version 3, code 5") << "" << 3 << 5 << false;
    QTest::newRow("no product, version 3, code 7") << "" << 3 << 7 << true;
}

void Tst_devicerows::supportsPortKeys()
{
    QFETCH(QString, product);
    QFETCH(int, major);
    QFETCH(int, code);
    QFETCH(bool, offered);

    CUsbDevSrvWidget widget;
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.13")));
    KvxDeviceInfo info;
    info.product = product;
    server->setDeviceInfo(info);
    // The code goes into the fourth version word, the same place from which numberOfPorts()
    // expects its port count code.
    server->setVersionWords(uint16_t(major), 0, 0, uint16_t(code));
    CUsbDevSrvItem *row = widget.addDeviceServer(server, true);
    QCOMPARE(row->supportsPortKeys(), offered);
}

void Tst_devicerows::portText_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("text");

    // The rows go from the strongest source to the weakest. A live port uses its tag and then the
    // device's own product name, and ignores the stored name; a cached port uses the stored name
    // and then a placeholder. Without device and name just the port number is left.
    QTest::newRow("a tag name") << true << "Scanner" << "" << true << "Scanner (Port 3)";
    QTest::newRow("live, no tag, despite a stored name") << true << "" << "Stored" << true << "Gadget (Port 3)";
    QTest::newRow("cached, a stored name") << false << "" << "Stored" << true << "Stored (Port 3)";
    QTest::newRow("cached, an unknown product") << false << "" << "" << true << "<Unknown product> (Port 3)";
    QTest::newRow("no devices, no name") << false << "" << "" << false << "Port 3";
}

void Tst_devicerows::portText()
{
    QFETCH(bool, live);
    QFETCH(QString, tag);
    QFETCH(QString, stored);
    QFETCH(bool, device);
    QFETCH(QString, text);

    // Makes the system scope the storage in use, which is where the stored name is written below.
    // It has to be there before the row is built, because the text is read from the row without
    // any further update.
    ManagerSeams::setAdministrator(true);
    systemSettings().setValue(QStringLiteral("options/usbPortDisplayMode"), 0);
    if (!stored.isEmpty())
        systemSettings().setValue(QStringLiteral("slots/192.0.2.14/slot 3/name"), stored);
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.14"));
    entry.info.product = QStringLiteral("KVX RYX Hub 4");
    entry.info.numberOfPorts = 4;
    CUsbDevSrvItem *row = nullptr;
    if (live) {
        CUsbDeviceServer *server = makeServer(entry.address);
        server->setDeviceInfo(entry.info);
        server->setPortName(3, tag.toUtf8());
        if (device)
            addDevice(*server, HandDevice());
        row = widget.addDeviceServer(server, true);
    } else {
        if (device)
            entry.addOrUpdatePort(0xFFF0, 0xFFF1, 3, false);
        row = widget.addMyDeviceServer(&entry);
    }
    QVERIFY(row->hubItem(3));
    QCOMPARE(row->hubItem(3)->text(0), text);
    systemSettings().remove(QStringLiteral("options/usbPortDisplayMode"));
}

// Bare addresses sort by value; a name with its address by text.
void Tst_devicerows::sorting()
{
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    MyDeviceServer nine, ten, named;
    nine.address = QHostAddress(QStringLiteral("10.0.0.9"));
    ten.address = QHostAddress(QStringLiteral("10.0.0.10"));
    named.address = QHostAddress(QStringLiteral("10.0.0.11"));
    named.dnsName = QStringLiteral("alpha.example.");
    CUsbDevSrvItem *rowNine = widget.addMyDeviceServer(&nine);
    CUsbDevSrvItem *rowTen = widget.addMyDeviceServer(&ten);
    CUsbDevSrvItem *rowNamed = widget.addMyDeviceServer(&named);
    // A new cached row shows its address; the host names come with the refresh.
    widget.refreshHostnames();
    QCOMPARE(rowNamed->text(0), QStringLiteral("alpha.example. (10.0.0.11)"));
    QVERIFY(*rowNine < *rowTen);
    QVERIFY(!(*rowTen < *rowNine));
    // The named row compares by its text, where the digits of a bare address come before the
    // letter "a". It therefore sorts behind both addresses because of its name, not because of the
    // 11 at its end.
    QVERIFY(*rowTen < *rowNamed);
    QVERIFY(!(*rowNamed < *rowNine));
    QCOMPARE(widget.indexOfTopLevelItem(rowNine), 0);
    QCOMPARE(widget.indexOfTopLevelItem(rowTen), 1);
    QCOMPARE(widget.indexOfTopLevelItem(rowNamed), 2);
}

// Supplies main() with the application object that the widgets need before any of them is created.
// The include below brings in the moc output, which is needed here because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_MAIN(Tst_devicerows)
#include "tst_devicerows.moc"
