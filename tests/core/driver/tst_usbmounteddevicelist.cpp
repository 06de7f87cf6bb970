/*
 * Tests a list of mounted USB devices: lookup by bus key and server, by vendor, product and port,
 * and by user, then the states, the snapshot and the ownership of the devices. Data functions
 * supply rows to the test of the same name, which fills a fresh list from the record helpers and
 * compares the pointer or state it gets back. The list owns what is appended, so a raw pointer
 * kept from append is good only until the device is erased or the list destroyed. No driver is
 * opened; the states are the ones the tests set.
 */
#include <core/driver/pluginreason.h>
#include <core/driver/plugoutorigin.h>
#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/records/deviceinfo.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>

#include <QtTest>

#include <memory>

namespace {

VARA_ADDRESS ipv4(uint8_t last)
{
    VARA_ADDRESS address;
    address.address = {192, 168, 1, last};
    address.port = 9200;
    return address;
}

// The IPv4-mapped IPv6 form of 192.168.1.last: the same server, another family.
VARA_ADDRESS mappedIpv6(uint8_t last)
{
    VARA_ADDRESS address;
    address.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, last};
    address.family = 1;
    address.port = 9200;
    return address;
}

// Vendor and product are fixed, so lookups by port or user can differ only in what a test passes
// or sets itself.
DEVICE_INFO record(uint8_t busno, uint8_t addr, const VARA_ADDRESS &server, uint32_t port = 4)
{
    DEVICE_INFO info;
    info.server = server;
    info.busno = busno;
    info.addr = addr;
    info.idVendor = 0x1234;
    info.idProduct = 0x5678;
    info.portNumber = port;
    return info;
}

} // namespace

// Lets the address travel through a column of a test table; the macro has to stand at global
// scope, outside the namespace above.
Q_DECLARE_METATYPE(VARA_ADDRESS)

class Tst_usbmounteddevicelist : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void findByDevice_data();
    void findByDevice();
    void findByPort_data();
    void findByPort();
    void findByUser_data();
    void findByUser();
    void states();
    void snapshot();
    void ownership();
    void driverDataIsCapped();
};

void Tst_usbmounteddevicelist::findByDevice_data()
{
    QTest::addColumn<uint8_t>("busno");
    QTest::addColumn<uint8_t>("addr");
    QTest::addColumn<VARA_ADDRESS>("server");
    QTest::addColumn<bool>("found");

    QTest::newRow("same key, same server") << uint8_t(1) << uint8_t(2) << ipv4(10) << true;
    // The server's port takes no part in the match: 9443 still finds the device stored with 9200.
    QTest::newRow("same key, other port of the server") << uint8_t(1) << uint8_t(2) << [] {
        VARA_ADDRESS a = ipv4(10);
        a.port = 9443;
        return a;
    }() << true;
    // Addresses are compared in the form they were stored, without turning the mapped form back
    // into IPv4.
    QTest::newRow("same server reached over IPv6") << uint8_t(1) << uint8_t(2) << mappedIpv6(10) << false;
    QTest::newRow("key bytes swapped") << uint8_t(2) << uint8_t(1) << ipv4(10) << false;
    QTest::newRow("other server") << uint8_t(1) << uint8_t(2) << ipv4(11) << false;
}

void Tst_usbmounteddevicelist::findByDevice()
{
    QFETCH(uint8_t, busno);
    QFETCH(uint8_t, addr);
    QFETCH(VARA_ADDRESS, server);
    QFETCH(bool, found);

    USBMountedDeviceList list;
    list.append(std::make_unique<USBMountedDevice>(record(1, 2, ipv4(10)), 7));
    USBMountedDevice *device = list.findByDevice(busno, addr, server);
    QCOMPARE(device != nullptr, found);
    // Unknown is the answer both for a miss and for a device just appended, so the state cannot
    // tell them apart; the pointer is compared first.
    QCOMPARE(list.getStateByDevice(busno, addr, server), VaraStateUnknown);
    if (device) {
        // The change made through the pointer has to show in the list's own answer, which proves
        // that the lookup gave the stored device and not a copy.
        device->setState(VaraStateActivated);
        QCOMPARE(list.getStateByDevice(busno, addr, server), VaraStateActivated);
    }
}

void Tst_usbmounteddevicelist::findByPort_data()
{
    QTest::addColumn<uint16_t>("vendorId");
    QTest::addColumn<uint32_t>("port");
    // An index into the test's list of first and hub; -1 stands for no match.
    QTest::addColumn<int>("expected");

    QTest::newRow("first of two on the port") << uint16_t(0x1234) << 4u << 0;
    QTest::newRow("hub port") << uint16_t(0x1234) << 4001u << 1;
    QTest::newRow("other vendor") << uint16_t(0x4321) << 4u << -1;
    QTest::newRow("other port") << uint16_t(0x1234) << 5u << -1;
}

void Tst_usbmounteddevicelist::findByPort()
{
    QFETCH(uint16_t, vendorId);
    QFETCH(uint32_t, port);
    QFETCH(int, expected);

    USBMountedDeviceList list;
    USBMountedDevice *first = list.append(std::make_unique<USBMountedDevice>(record(1, 2, ipv4(10), 4), 7));
    USBMountedDevice *hub = list.append(std::make_unique<USBMountedDevice>(record(1, 3, ipv4(10), 4001), 7));
    // Shares port 4 with the first device. Returning this one would fail the first row, so the
    // lookup has to keep to the order of appending.
    list.append(std::make_unique<USBMountedDevice>(record(1, 4, ipv4(10), 4), 7));
    const QList<USBMountedDevice *> devices{first, hub};
    USBMountedDevice *found = list.findByPort(ipv4(10), vendorId, 0x5678, port);
    // The sign is tested before the index is used, because at(-1) would be out of range.
    QCOMPARE(found, expected < 0 ? nullptr : devices.at(expected));
    if (expected < 0)
        QCOMPARE(list.getStateByPort(ipv4(10), vendorId, 0x5678, port), VaraStateUnknown);
}

void Tst_usbmounteddevicelist::findByUser_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("found");

    QTest::newRow("same user") << QStringLiteral("ann@pc") << QStringLiteral("ann@pc") << true;
    QTest::newRow("other user") << QStringLiteral("ann@pc") << QStringLiteral("bob@pc") << false;
    // User names are matched with their case.
    QTest::newRow("case differs") << QStringLiteral("ann@pc") << QStringLiteral("Ann@pc") << false;
    // An empty name finds nothing, even where the stored name is empty too; otherwise a request
    // without a user would match a device without one.
    QTest::newRow("empty name, stored empty too") << QString() << QString() << false;
}

void Tst_usbmounteddevicelist::findByUser()
{
    QFETCH(QString, stored);
    QFETCH(QString, asked);
    QFETCH(bool, found);

    USBMountedDeviceList list;
    USBMountedDevice *device = list.append(std::make_unique<USBMountedDevice>(record(1, 2, ipv4(10)), 7));
    device->setUserName(stored);
    QCOMPARE(list.findByUser(ipv4(10), 0x1234, 0x5678, asked) != nullptr, found);
}

void Tst_usbmounteddevicelist::states()
{
    USBMountedDeviceList list;
    QVERIFY(!list.hasActivatedDevice());
    USBMountedDevice *device = list.append(std::make_unique<USBMountedDevice>(record(1, 2, ipv4(10)), 7));
    QCOMPARE(device->getState(), VaraStateUnknown);
    QCOMPARE(device->plugoutOrigin(), PlugoutNotRequested);
    QCOMPARE(device->pluginReason(), PluginReconnection);

    // Stopped is a known state but does not count as activated.
    device->setState(VaraStateStopped);
    QVERIFY(!list.hasActivatedDevice());
    device->setState(VaraStateActivated);
    QVERIFY(list.hasActivatedDevice());

    // A new record means the driver has to be asked again.
    device->setDeviceInfo(record(1, 2, ipv4(10), 6));
    QCOMPARE(device->getState(), VaraStateUnknown);
    QCOMPARE(device->deviceInfo().portNumber, 6u);
    QVERIFY(!list.hasActivatedDevice());
}

// Every field, as the setters left it, from one read.
void Tst_usbmounteddevicelist::snapshot()
{
    USBMountedDevice device(record(1, 2, ipv4(10)), 7);
    // Has to come before setState, since a new record puts the state back to unknown. The new
    // values differ from the constructor's, address 3 for 2 and instance 9 for 7, so a stale field
    // would show.
    device.setDeviceInfo(record(1, 3, ipv4(11), 6));
    device.setState(VaraStateActivated);
    device.setInstance(9);
    device.setPluginReason(PluginByPort);
    device.setPlugoutOrigin(PlugoutRequested);
    device.setUserName(QStringLiteral("ann@pc"));

    const USBMountedDevice::Snapshot now = device.snapshot();
    QCOMPARE(now.info.addr, uint8_t(3));
    QCOMPARE(now.info.portNumber, 6u);
    QVERIFY(isSameVaraAddress(now.info.server, ipv4(11)));
    QCOMPARE(now.state, VaraStateActivated);
    QCOMPARE(now.instance, 9u);
    QCOMPARE(now.pluginReason, PluginByPort);
    QCOMPARE(now.plugoutOrigin, PlugoutRequested);
    QCOMPARE(now.userName, QStringLiteral("ann@pc"));
}

void Tst_usbmounteddevicelist::ownership()
{
    USBMountedDeviceList list;
    USBMountedDevice *first = list.append(std::make_unique<USBMountedDevice>(record(1, 2, ipv4(10)), 7));
    list.append(std::make_unique<USBMountedDevice>(record(1, 3, ipv4(10)), 7));
    QCOMPARE(first->list(), &list);
    QCOMPARE(list.count(), 2);

    {
        // A holder of the list's lock may destroy a device while it walks a copy.
        const USBMountedDeviceList::Locked locked = list.locked();
        for (USBMountedDevice *device : locked->devices()) {
            // Address 2 goes and address 3 stays. After the erase the loop does not touch the
            // pointer again.
            if (device->addr() == 2)
                QVERIFY(locked->erase(device));
        }
        // The device is gone by now, so the pointer serves only as a value to look for, and the
        // second erase has to report false.
        QVERIFY(!locked->erase(first));
    }
    QCOMPARE(list.count(), 1);
    QVERIFY(!list.findByDevice(1, 2, ipv4(10)));

    list.destroy();
    QCOMPARE(list.count(), 0);
    // A device without a list stands alone.
    USBMountedDevice alone(record(1, 2, ipv4(10)), 7);
    QVERIFY(!alone.list());
}

void Tst_usbmounteddevicelist::driverDataIsCapped()
{
    USBMountedDevice device(record(1, 2, ipv4(10)), 7);
    // Of 600 bytes 512 are kept, and the array's last byte shows that it is filled to its end.
    device.setDriverData(QByteArray(600, '\x5A'));
    const DEVICE_INFO info = device.deviceInfo();
    QCOMPARE(info.driverDataLength, uint16_t(512));
    QCOMPARE(info.driverData.back(), uint8_t(0x5A));

    device.setDriverData(QByteArray("\x01\x02", 2));
    QCOMPARE(device.deviceInfo().driverDataLength, uint16_t(2));
    // This byte held 0x5A after the first call, so shorter data must also clear what the longer
    // data left behind.
    QCOMPARE(device.deviceInfo().driverData[2], uint8_t(0));
}

QTEST_GUILESS_MAIN(Tst_usbmounteddevicelist)
#include "tst_usbmounteddevicelist.moc"
