/*
 * Builds a list of four devices that share ids and key bytes, then checks look-up by key and by
 * port, the handing over of ownership, and locking against a second thread. Positions in the
 * Entries table serve as the expected list indexes, with -1 for not found. The list owns what is
 * appended; remove() passes ownership back to the caller, while erase() and clear() hand no device
 * back. The last test shows that a held lock keeps a removal by another thread waiting.
 */
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>

#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace {

struct Entry {
    uint8_t busno;
    uint8_t addr;
    uint32_t port;
    uint16_t vendor;
    uint16_t product;
};

// Two devices behind the hub on port 2 and two with equal ids on ports 1 and 3.
const Entry Entries[] = {
    {1, 2, 1, 0x1234, 0x0001},
    {1, 3, 2001, 0x1234, 0x0001},
    {2, 1, 2002, 0x1234, 0x0002},
    {2, 2, 3, 0x1234, 0x0001},
};

// Appends in table order, because the data rows refer to devices by their index in Entries.
// append() takes the ownership and returns a plain pointer, through which the device is completed
// while it is already in the list.
void fill(VARADeviceList &list)
{
    for (const Entry &entry : Entries) {
        VARADevice *device = list.append(std::make_unique<VARADevice>(entry.busno, entry.addr));
        device->setPortNumber(entry.port);
        device->setVendorId(entry.vendor);
        device->setProductId(entry.product);
    }
}

// Compares pointers, not keys or ids, so two devices with equal ids are told apart.
int indexOf(const VARADeviceList &list, const VARADevice *device)
{
    for (size_t i = 0; i < list.count(); ++i) {
        if (list.at(i) == device)
            return int(i);
    }
    return -1;
}

enum Removal { EraseDevice, RemoveDevice, ClearList };

} // namespace

Q_DECLARE_METATYPE(Removal)

class Tst_varadevicelist : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void find_data();
    void find();
    void findByPort_data();
    void findByPort();
    void membership();
    void clear();
    void removalWaitsForWalker_data();
    void removalWaitsForWalker();
};

void Tst_varadevicelist::find_data()
{
    QTest::addColumn<int>("busno");
    QTest::addColumn<int>("addr");
    QTest::addColumn<int>("index");

    QTest::newRow("first") << 1 << 2 << 0;
    QTest::newRow("same bus, next address") << 1 << 3 << 1;
    QTest::newRow("same address, other bus") << 2 << 2 << 3;
    // (2, 1) and (1, 2) both exist, so a look-up that mixed up its arguments would return index 0
    // here instead of 2.
    QTest::newRow("busno and addr swapped") << 2 << 1 << 2;
    QTest::newRow("absent") << 3 << 1 << -1;
}

void Tst_varadevicelist::find()
{
    QFETCH(int, busno);
    QFETCH(int, addr);
    QFETCH(int, index);

    VARADeviceList list;
    fill(list);
    VARADevice *device = list.find(uint8_t(busno), uint8_t(addr));
    QCOMPARE(device ? indexOf(list, device) : -1, index);
    if (device) {
        QCOMPARE(device->busno(), uint8_t(busno));
        QCOMPARE(device->addr(), uint8_t(addr));
    }
}

void Tst_varadevicelist::findByPort_data()
{
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<uint16_t>("vendor");
    QTest::addColumn<uint16_t>("product");
    QTest::addColumn<int>("index");

    QTest::newRow("port and ids") << 3u << uint16_t(0x1234) << uint16_t(0x0001) << 3;
    QTest::newRow("behind a hub") << 2002u << uint16_t(0x1234) << uint16_t(0x0002) << 2;
    QTest::newRow("ids of another port") << 2002u << uint16_t(0x1234) << uint16_t(0x0001) << -1;
    QTest::newRow("vendor differs") << 1u << uint16_t(0x4321) << uint16_t(0x0001) << -1;
    // No entry has port 2 itself, only 2001 and 2002 behind it; the search must compare the full
    // number and not 2001 / 1000 = 2.
    QTest::newRow("hub port is not its device's") << 2u << uint16_t(0x1234) << uint16_t(0x0001) << -1;
}

void Tst_varadevicelist::findByPort()
{
    QFETCH(uint32_t, port);
    QFETCH(uint16_t, vendor);
    QFETCH(uint16_t, product);
    QFETCH(int, index);

    VARADeviceList list;
    fill(list);
    VARADevice *device = list.findByPort(port, vendor, product);
    QCOMPARE(device ? indexOf(list, device) : -1, index);
}

void Tst_varadevicelist::membership()
{
    VARADeviceList list;
    fill(list);
    VARADevice *second = list.at(1);
    QCOMPARE(second->list(), &list);

    // Unlinked, not destroyed: the caller owns it now.
    std::unique_ptr<VARADevice> owned = list.remove(second);
    QCOMPARE(owned.get(), second);
    // The device still exists in owned but is in no list now, so a second remove() gives back an
    // empty pointer instead of a second owner.
    QVERIFY(!list.remove(second));
    QCOMPARE(list.count(), size_t(3));
    QCOMPARE(second->list(), nullptr);
    QVERIFY(!list.find(1, 3));
    QCOMPARE(second->addr(), uint8_t(3));

    // Appended at the end, once: none is nothing to append.
    QCOMPARE(list.append(std::move(owned)), second);
    QCOMPARE(list.append(nullptr), nullptr);
    QCOMPARE(list.count(), size_t(4));
    QCOMPARE(list.at(3), second);
    QCOMPARE(list.at(4), nullptr);

    // A device moved to another list leaves the first one.
    VARADeviceList other;
    QCOMPARE(other.append(list.remove(second)), second);
    QCOMPARE(list.count(), size_t(3));
    QCOMPARE(other.find(1, 3), second);
    QCOMPARE(second->list(), &other);

    // Erasing a device takes it out of its list; an absent key erases nothing.
    QVERIFY(list.erase(1, 2));
    QVERIFY(!list.erase(1, 2));
    QCOMPARE(list.count(), size_t(2));
    QVERIFY(!list.find(1, 2));
}

void Tst_varadevicelist::clear()
{
    VARADeviceList list;
    fill(list);
    {
        // Under the (recursive) lock, as a caller that walks the list would.
        const VARADeviceList::Locked held = list.locked();
        QCOMPARE(list.clear(), size_t(4));
        QCOMPARE(list.count(), size_t(0));
    }
    QCOMPARE(list.clear(), size_t(0));

    // The list's destructor frees what is left: the leak checker would see it.
    VARADeviceList owner;
    fill(owner);
}

void Tst_varadevicelist::removalWaitsForWalker_data()
{
    QTest::addColumn<Removal>("removal");

    QTest::newRow("erase") << EraseDevice;
    QTest::newRow("remove") << RemoveDevice;
    QTest::newRow("clear") << ClearList;
}

void Tst_varadevicelist::removalWaitsForWalker()
{
    QFETCH(Removal, removal);

    VARADeviceList list;
    fill(list);
    // Held in an optional so that the lock can be given up at a chosen point, before the end of
    // the scope.
    std::optional<VARADeviceList::Locked> walker(list.locked());
    VARADevice *device = (*walker)->find(2, 1);
    QVERIFY(device);

    std::atomic<bool> done{false};
    // Outside the thread function, so that a removed device still exists when its address is
    // compared at the end.
    std::unique_ptr<VARADevice> removed;
    std::thread other([&] {
        switch (removal) {
        case EraseDevice:
            (void)list.erase(2, 1);
            break;
        case RemoveDevice:
            removed = list.remove(device);
            break;
        case ClearList:
            (void)list.clear();
            break;
        }
        done = true;
    });

    // The walker holds the lock: the device must stay listed and whole.
    QTest::qWait(100);
    QVERIFY(!done);
    QCOMPARE(list.find(2, 1), device);
    QCOMPARE(device->portNumber(), uint32_t(2002));
    // The lock has to go before join(): the other thread waits for it, and joining first would
    // never end.
    walker.reset();
    other.join();

    QVERIFY(done);
    QVERIFY(!list.find(2, 1));
    QCOMPARE(list.count(), removal == ClearList ? size_t(0) : size_t(3));
    // Only remove() hands the device back; after the other two removals the old pointer is not
    // looked at.
    QCOMPARE(removed.get(), removal == RemoveDevice ? device : nullptr);
}

QTEST_GUILESS_MAIN(Tst_varadevicelist)
#include "tst_varadevicelist.moc"
