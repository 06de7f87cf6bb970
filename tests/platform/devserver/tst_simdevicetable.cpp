/*
 * Checks that a simulated device table is read correctly from JSON and that the USB descriptors of
 * the built-in table are consistent. Qt Test runs a slot once per row of its _data partner, and
 * QFETCH reads the columns by name, so names and types must agree between the two. The JSON tests
 * parse into a local table and return early on rows that expect a failure. The descriptor test has
 * no rows and walks the raw bytes instead.
 */
#include <platform/devserver/simdevicetable.h>

#include <QtTest>

class Tst_simdevicetable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fromJson_data();
    void fromJson();
    void builtInDescriptors();
    void diskBytes_data();
    void diskBytes();
};

void Tst_simdevicetable::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("addr");      // of the first device
    QTest::addColumn<int>("busno");
    QTest::addColumn<int>("vendorId");

    // A missing "devices" key selects the built-in table, here with six devices, rather than an
    // empty one.
    QTest::newRow("empty object: the built-in table") << QByteArray("{}") << true << 6 << 1 << 0 << 0x3A5E;
    QTest::newRow("storage on port 4 with a vendor id text")
        << QByteArray(R"({"devices":[{"kind":"storage","port":4,"vendorId":"0x1234","serial":"X1"}]})") << true << 1
        << 4 << 0 << 0x1234;
    QTest::newRow("echo on port 5") << QByteArray(R"({"devices":[{"kind":"echo","port":5}]})") << true << 1 << 5
                                    << 0 << 0x3A5E;
    // Port 2003 splits into busno 2003 / 1000 = 2 and addr 2003 % 1000 = 3. The vendor id 4660 is
    // 0x1234 given as a number, where the storage row gives it as text.
    QTest::newRow("behind the hub on port 2: n * 1000 + x")
        << QByteArray(R"({"devices":[{"kind":"hid","port":2003,"vendorId":4660}]})") << true << 1 << 3 << 2 << 0x1234;
    // From here on the rows expect a failure. fromJson() then returns before it uses the last four
    // columns, so their zeros are only fillers.
    QTest::newRow("not JSON") << QByteArray("{devices") << false << 0 << 0 << 0 << 0;
    QTest::newRow("array at the top") << QByteArray("[]") << false << 0 << 0 << 0 << 0;
    QTest::newRow("unknown kind") << QByteArray(R"({"devices":[{"kind":"toaster","port":1}]})") << false << 0 << 0
                                  << 0 << 0;
    QTest::newRow("port 21") << QByteArray(R"({"devices":[{"kind":"hid","port":21}]})") << false << 0 << 0 << 0 << 0;
    // 21001 stands for hub port 21 and device port 1. The second part is in range, so the hub's
    // number must be what gets refused.
    QTest::newRow("hub port 21") << QByteArray(R"({"devices":[{"kind":"hid","port":21001}]})") << false << 0 << 0
                                 << 0 << 0;
    QTest::newRow("two devices on one port")
        << QByteArray(R"({"devices":[{"kind":"hid","port":3},{"kind":"storage","port":3}]})") << false << 0 << 0 << 0
        << 0;
    // 65536 is 0x10000, the first value that does not fit; cut to 16 bits it would become 0.
    QTest::newRow("vendor id above 16 bits")
        << QByteArray(R"({"devices":[{"kind":"hid","port":3,"vendorId":65536}]})") << false << 0 << 0 << 0 << 0;
    QTest::newRow("port key outside 1 to 20") << QByteArray(R"({"ports":[{"port":0,"key":"k"}]})") << false << 0 << 0
                                              << 0 << 0;
}

void Tst_simdevicetable::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(int, devices);
    QFETCH(int, addr);
    QFETCH(int, busno);
    QFETCH(int, vendorId);

    SimDeviceTable table;
    // A marker: a parse that cleared or replaced the caller's table before it met the error would
    // lose it.
    table.hostName = "untouched";
    QString error;
    QCOMPARE(SimDeviceTable::fromJson(json, table, error), ok);
    if (!ok) {
        QVERIFY(!error.isEmpty());
        QCOMPARE(table.hostName, QByteArray("untouched"));
        return;
    }
    QCOMPARE(table.devices.size(), devices);
    const SimDevice &first = table.devices.first();
    QCOMPARE(int(first.addr), addr);
    QCOMPARE(int(first.busno), busno);
    QCOMPARE(int(first.vendorId()), vendorId);
    // The port must equal the sum of its parts, for example 3 + 1000 * 2 = 2003.
    QCOMPARE(int(first.port), addr + 1000 * busno);
}

void Tst_simdevicetable::builtInDescriptors()
{
    const SimDeviceTable table = SimDeviceTable::builtIn();
    for (const SimDevice &device : table.devices) {
        QCOMPARE(device.deviceDescriptor.size(), 18);
        // Byte 17 is bNumConfigurations. The casts to uint8_t matter here and below: char may be
        // signed, and a byte of 0x80 or more would turn negative.
        QCOMPARE(int(uint8_t(device.deviceDescriptor.at(17))), device.configurations.size());
        for (const QByteArray &config : device.configurations) {
            // wTotalLength must match, or a client's second read takes the wrong amount.
            QCOMPARE(int(uint8_t(config.at(2)) | (uint8_t(config.at(3)) << 8)), config.size());
            // The descriptors chain up to the end exactly.
            int pos = 0;
            // Each descriptor starts with its own length. Stopping at a length below 2 keeps a
            // zero byte from looping forever; pos then falls short of the size, while a length
            // that is too big overshoots it, and both fail the comparison.
            while (pos < config.size() && uint8_t(config.at(pos)) >= 2)
                pos += uint8_t(config.at(pos));
            QCOMPARE(pos, config.size());
        }
    }
    const SimDevice *hid = table.find(2, 1);
    QVERIFY(hid);
    // The HID descriptors announce the report descriptors' real lengths.
    const QByteArray config = hid->configurations.first();
    // 09 21 is the start of a HID descriptor: length 9, type 0x21. A missing one gives -1, and 0
    // is wrong too, as the configuration descriptor comes first.
    const qsizetype hidAt = config.indexOf(QByteArray::fromHex("0921"));
    QVERIFY(hidAt > 0);
    QCOMPARE(int(uint8_t(config.at(hidAt + 7)) | (uint8_t(config.at(hidAt + 8)) << 8)),
             hid->hidReportDescriptors.value(0).size());
}

void Tst_simdevicetable::diskBytes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qulonglong>("diskBytes"); // of the first device

    QTest::newRow("storage without the key: 8 MiB")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1}]})") << true << qulonglong(8 << 20);
    QTest::newRow("1 KiB") << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":1024}]})") << true
                           << qulonglong(1024);
    QTest::newRow("256 MiB") << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":268435456}]})")
                             << true << qulonglong(256 << 20);
    QTest::newRow("echo device: ignored, it echoes")
        << QByteArray(R"({"devices":[{"kind":"echo","port":1,"diskBytes":1024}]})") << true << qulonglong(0);
    QTest::newRow("below 1 KiB") << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":512}]})")
                                 << false << qulonglong(0);
    // 1500 is above the minimum of 1024 but leaves 476 bytes over after two blocks of 512.
    QTest::newRow("not whole blocks")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":1500}]})") << false << qulonglong(0);
    // 268435968 is 256 MiB plus one block of 512, so it is whole blocks and breaks the upper limit
    // alone.
    QTest::newRow("above 256 MiB")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":268435968}]})") << false
        << qulonglong(0);
    QTest::newRow("a text") << QByteArray(R"({"devices":[{"kind":"storage","port":1,"diskBytes":"1024"}]})")
                            << false << qulonglong(0);
}

void Tst_simdevicetable::diskBytes()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(qulonglong, diskBytes);

    SimDeviceTable table;
    QString error;
    QCOMPARE(SimDeviceTable::fromJson(json, table, error), ok);
    if (!ok) {
        // The message must name the key, so a row cannot pass because the JSON was refused for
        // another reason.
        QVERIFY(error.contains(QLatin1String("diskBytes")));
        return;
    }
    QCOMPARE(qulonglong(table.devices.first().diskBytes), diskBytes);
}

QTEST_GUILESS_MAIN(Tst_simdevicetable)
#include "tst_simdevicetable.moc"
