/*
 * Checks the text "getlist" makes from a session's devices, as tab-separated lines and as two
 * aligned tables. Most tests fill a VARADeviceServer by hand through addDevice and format it
 * without connecting; againstSimulatedServer has the session filled by a simulated server first.
 * Names depend on two USB id files found through an environment variable, and states on a local
 * service whose port is read from the settings. Both are shared by all tests, so initTestCase sets
 * them before anything is formatted, and deviceRow sets the port again for each row.
 */
#include <tests/support/fakeservice.h>
#include <tests/support/freeport.h>

#include <cli/src/clioptions.h>
#include <cli/src/commandsession.h>
#include <cli/src/devicelistoutput.h>

#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/settingskeys.h>

#include <platform/devserver/simdeviceserver.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// No stand-in of the service answers the state queries.
constexpr VaraDeviceState NoService = VaraDeviceState(0xFFFFFFFFu);

// The tests fill this by position, as in {1, 0x1d6b, 0x0002, 0x09, ...}, so the order of the
// fields is part of its use: swapping two numbers would still compile.
struct DeviceSpec
{
    uint32_t port = 1;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
    // Null: the descriptor names no string.
    QString manufacturer;
    // Null and empty differ here as well: an empty product is still a string that the descriptor
    // names.
    QString product;
};

VARADevice *addDevice(VARADeviceServer &session, const DeviceSpec &wanted)
{
    // Static, so that devices get distinct addresses across sessions too. The tests add 22 devices
    // in all, well below the 255 at which the counter would wrap.
    static uint8_t nextAddr = 1;
    VARADevice *device = session.createDevice(0, nextAddr++);
    UsbDeviceDescriptor descriptor;
    // 18 bytes and type 1 are what USB lays down for a device descriptor.
    descriptor.bLength = 18;
    descriptor.bDescriptorType = 1;
    descriptor.idVendor = wanted.vendorId;
    descriptor.idProduct = wanted.productId;
    descriptor.bDeviceClass = wanted.deviceClass;
    // isNull, not isEmpty: an empty text must still be set under index 1, or the row on empty
    // strings would be the same as the one without strings. Index 0, the default left otherwise,
    // stands for no string in USB.
    if (!wanted.manufacturer.isNull()) {
        descriptor.iManufacturer = 1;
        device->setStringDescriptor(1, wanted.manufacturer);
    }
    if (!wanted.product.isNull()) {
        descriptor.iProduct = 2;
        device->setStringDescriptor(2, wanted.product);
    }
    device->setDeviceDescriptor(descriptor);
    device->setPortNumber(wanted.port);
    return device;
}

// SLP is off so that the address and ports are taken as given. The formatting tests pass 9200 and
// 9443 without starting a server there.
CLI_OPTIONS optionsFor(quint16 plainPort, quint16 tlsPort)
{
    CLI_OPTIONS options;
    options.command = QStringLiteral("getlist");
    options.server = QStringLiteral("127.0.0.1");
    options.port = plainPort;
    options.tlsPort = tlsPort;
    options.useSlp = false;
    return options;
}

// Uses the returned text and drops the output parameter; tableLayout checks that the two are
// equal.
QString machineLines(VARADeviceServer &session, const CLI_OPTIONS &options)
{
    QString output;
    return formatDeviceList(output, session, options, true);
}

// Vendors start at the margin and their products follow behind a tab. Vendor 3a5e and product 0300
// are in both files under different names, so "Public" or "Extra" in a line tells which file was
// used; product 0200 is in this one alone.
const QByteArray UsbIds = "# public list\n"
                          "1d6b  Linux Foundation\n\t0002  2.0 root hub\n"
                          "3a5e  Public Vendor\n\t0200  Public Storage\n\t0300  Public Product\n"
                          "C 09  Hub\n";
const QByteArray ExtraUsbIds = "3a5e  Extra Vendor\n\t0300  Extra Product\n";

} // namespace

class TestGetList : public QObject
{
    Q_OBJECT

private:
    TestSettingsSandbox m_sandbox;
    // Has to outlive all tests, because the environment variable keeps pointing to it.
    QTemporaryDir m_idsDir;
    quint16 m_servicePort = 0;

    void pointServiceAt(quint16 port)
    {
        // System scope and the manager's application name, not the command-line tool's own
        // settings. The object goes out of scope at the end of the function, which writes the
        // value out before the next formatting reads it.
        QSettings settings(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                           QLatin1String(SettingsKeys::managerApplication));
        settings.setValue(QStringLiteral("options/requestSrvPort"), unsigned(port));
    }

private Q_SLOTS:
    void initTestCase();
    void deviceRow_data();
    void deviceRow();
    void tableLayout();
    void ordering();
    void noDevices();
    void againstSimulatedServer_data();
    void againstSimulatedServer();
    void hexStrings_data();
    void hexStrings();
};

void TestGetList::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
    QVERIFY(m_idsDir.isValid());
    for (const auto &[name, content] : {std::pair{"usb.ids", UsbIds}, std::pair{"extra_usb.ids", ExtraUsbIds}}) {
        // Closed at the end of each pass, so both files are complete on disk before any test looks
        // up a name.
        QFile file(m_idsDir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Set before the first test so that names come from these two files and not from lists
    // installed on the host.
    qputenv("RYX_USB_IDS_DIR", m_idsDir.path().toLocal8Bit());
    // Nothing listens there; a row with a service state points the tool at a
    // stand-in of its own.
    m_servicePort = freePort();
    QVERIFY(m_servicePort != 0);
    pointServiceAt(m_servicePort);
}

// One device's machine-readable line: where its names come from, how its
// state column is chosen, and what becomes of hostile texts.
void TestGetList::deviceRow_data()
{
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<uint16_t>("vendorId");
    QTest::addColumn<uint16_t>("productId");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("useUsbIds");
    QTest::addColumn<VaraDeviceState>("serviceState"); // NoService: no stand-in
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QByteArray>("ownerName");
    QTest::addColumn<bool>("keyRejected");
    QTest::addColumn<QString>("expected");

    // Null, so as manufacturer or product it leaves the string out of the descriptor, and as owner
    // it leaves the owner address unset.
    const QString none;
    // Names are looked up in this order: extra_usb.ids, the device's string, usb.ids, "unknown".
    // Each name is looked up by itself: the extra file has vendor 3a5e but not product 0200, so
    // the vendor comes from the file and the product from the device. A cell must have exactly its
    // column's type, hence the casts.
    QTest::newRow("extra vendor beats the device's string")
        << 1u << uint16_t(0x3a5e) << uint16_t(0x0200) << "Own Maker" << "Own Stick" << true << NoService << none
        << QByteArray() << false << "1\t0x3a5e\t0x0200\tExtra Vendor\tOwn Stick\tNot activated\t\t0x00\t\t\n";
    QTest::newRow("extra product beats the device's string")
        << 1u << uint16_t(0x3a5e) << uint16_t(0x0300) << none << "Own Product" << true << NoService << none
        << QByteArray() << false << "1\t0x3a5e\t0x0300\tExtra Vendor\tExtra Product\tNot activated\t\t0x00\t\t\n";
    // Vendor 1d6b is in usb.ids alone, which ranks below the device's own strings.
    QTest::newRow("device strings beat usb.ids")
        << 2u << uint16_t(0x1d6b) << uint16_t(0x0002) << "Own Maker" << "Own Hub" << true << NoService << none
        << QByteArray() << false << "2\t0x1d6b\t0x0002\tOwn Maker\tOwn Hub\tNot activated\t\t0x00\t\t\n";
    QTest::newRow("usb.ids without strings")
        << 2u << uint16_t(0x1d6b) << uint16_t(0x0002) << none << none << true << NoService << none << QByteArray()
        << false << "2\t0x1d6b\t0x0002\tLinux Foundation\t2.0 root hub\tNot activated\t\t0x00\t\t\n";
    // An empty string counts as no name, so the search goes on as if the device had none.
    QTest::newRow("empty strings fall back to usb.ids")
        << 2u << uint16_t(0x1d6b) << uint16_t(0x0002) << "" << "" << true << NoService << none << QByteArray() << false
        << "2\t0x1d6b\t0x0002\tLinux Foundation\t2.0 root hub\tNot activated\t\t0x00\t\t\n";
    QTest::newRow("unknown to everyone")
        << 4u << uint16_t(0x1234) << uint16_t(0x5678) << "" << none << true << NoService << none << QByteArray()
        << false << "4\t0x1234\t0x5678\tunknown\tunknown\tNot activated\t\t0x00\t\t\n";
    // With the lists switched off the extra file is skipped too, although it has both ids.
    QTest::newRow("no usb ids: strings only")
        << 1u << uint16_t(0x3a5e) << uint16_t(0x0300) << "Own Maker" << none << false << NoService << none
        << QByteArray() << false << "1\t0x3a5e\t0x0300\tOwn Maker\tunknown\tNot activated\t\t0x00\t\t\n";
    // The length 10 covers "Maker", the NUL and "junk". Without it the conversion would stop at
    // the NUL and the row would test an ordinary string.
    QTest::newRow("string ends at its NUL")
        << 1u << uint16_t(0x1234) << uint16_t(0x0001) << QString::fromUtf16(u"Maker\0junk", 10) << "Thing" << true
        << NoService << none << QByteArray() << false << "1\t0x1234\t0x0001\tMaker\tThing\tNot activated\t\t0x00\t\t\n";
    // A tab left in place would shift the columns and a newline would start a line of its own. The
    // user name's final newline becomes a blank as well, and the name is printed although no owner
    // address is set.
    QTest::newRow("control characters become blanks")
        << 1u << uint16_t(0x1234) << uint16_t(0x0001) << "Evil\tMaker\nforged" << "A\rB" << true << NoService << none
        << QByteArray("al\tice\n") << false
        << "1\t0x1234\t0x0001\tEvil Maker forged\tA B\tNot activated\tal ice \t0x00\t\t\n";
    // The state is chosen in this order: what the service on this host says, the owner's address,
    // the rejected key, and "Not activated" when there is none of these.
    QTest::newRow("activated here")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << VaraStateActivated << none
        << QByteArray() << false << "3\t0x1234\t0x0001\tM\tP\tActivated\t\t0x03\t\t\n";
    QTest::newRow("held by another IPv4 host")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << NoService << "192.168.1.20"
        << QByteArray("alice") << false << "3\t0x1234\t0x0001\tM\tP\t192.168.1.20\talice\t0x03\t\t\n";
    QTest::newRow("held by another IPv6 host")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << NoService << "2001:db8::5"
        << QByteArray("bob") << false << "3\t0x1234\t0x0001\tM\tP\t2001:db8::5\tbob\t0x03\t\t\n";
    QTest::newRow("missing port key")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << NoService << none << QByteArray() << true
        << "3\t0x1234\t0x0001\tM\tP\tInvalid key\t\t0x03\t\t\n";
    // With both set the address is shown, so the key's state does not appear in the line.
    QTest::newRow("owner address beats a missing key")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << NoService << "192.168.1.20"
        << QByteArray() << true << "3\t0x1234\t0x0001\tM\tP\t192.168.1.20\t\t0x03\t\t\n";
    // All three sources are present here and the service's answer wins, even though it says that
    // the device is not active on this host.
    QTest::newRow("state from this host beats an owner")
        << 3u << uint16_t(0x1234) << uint16_t(0x0001) << "M" << "P" << true << VaraStateDeactivated << "192.168.1.20"
        << QByteArray() << true << "3\t0x1234\t0x0001\tM\tP\tDeactivated\t\t0x03\t\t\n";
}

void TestGetList::deviceRow()
{
    QFETCH(uint32_t, port);
    QFETCH(uint16_t, vendorId);
    QFETCH(uint16_t, productId);
    QFETCH(QString, manufacturer);
    QFETCH(QString, product);
    QFETCH(bool, useUsbIds);
    QFETCH(VaraDeviceState, serviceState);
    QFETCH(QString, owner);
    QFETCH(QByteArray, ownerName);
    QFETCH(bool, keyRejected);
    QFETCH(QString, expected);

    // Only the request channel; other ports are not held (7).
    std::unique_ptr<FakeService> service;
    // The other rows start no service, so the query goes to a port without a listener and the
    // state has to come from the device itself.
    if (serviceState != NoService) {
        FakeService::Script script;
        script.notificationChannel = false;
        // Just the row's port gets the state; a query for another port would be answered with
        // unknown, so asking for the wrong port fails the comparison.
        script.states.insert(port, serviceState);
        script.defaultState = VaraStateUnknown;
        service = std::make_unique<FakeService>();
        QString error;
        QVERIFY2(service->start(script, &error), qPrintable(error));
    }
    // Written for each row, also for those without a service, because the one of an earlier row
    // stopped when that row ended.
    pointServiceAt(service ? service->requestPort() : m_servicePort);

    VARADeviceServer session;
    // Follows the expected lines: the rows on port 3 show class 0x03 and the others 0x00.
    const uint8_t deviceClass = port == 3 ? 0x03 : 0x00;
    VARADevice *device = addDevice(session, {port, vendorId, productId, deviceClass, manufacturer, product});
    if (!owner.isEmpty()) {
        const QHostAddress address(owner);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 ipv4 = address.toIPv4Address();
            const uint8_t bytes[4] = {uint8_t(ipv4 >> 24), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 8), uint8_t(ipv4)};
            device->setOwnerIPv4(bytes);
        } else {
            device->setOwnerIPv6(address.toIPv6Address().c);
        }
    }
    device->setOwnerUserName(ownerName);
    // Bit 0x01 is what the list shows as "Invalid key" when neither the service nor an owner
    // address decides the state.
    device->setFlags(keyRejected ? 0x01 : 0x00);

    CLI_OPTIONS options = optionsFor(9200, 9443);
    options.useUsbIds = useUsbIds;
    QCOMPARE(machineLines(session, options), expected);
}

// The aligned tables: widths, the blank after every cell but the last of
// the second table, headings, and a long name that pushes its row.
void TestGetList::tableLayout()
{
    VARADeviceServer session;
    // Without strings of its own this device takes both names from usb.ids, so the table uses the
    // same lookup as the lines.
    addDevice(session, {1, 0x1d6b, 0x0002, 0x09, QString(), QString()});
    // The manufacturer is longer than its 29-character column. It is printed whole, and the
    // product moves right instead of the name being cut.
    addDevice(session, {2, 0x1234, 0x0001, 0x03, QStringLiteral("A manufacturer name of forty characters"),
                        QStringLiteral("Keyboard")});
    session.setPortName(2, "Desk");

    QString output;
    // The text is both stored in output and returned; callers may use either, so they must be the
    // same.
    const QString text = formatDeviceList(output, session, optionsFor(9200, 9443), false);
    QCOMPARE(output, text);
    // Empty cells are padded like the others. After 0x09 come one blank to fill the 5-wide class
    // column, one separator and 25 for the empty port name, so the row is as long as its heading.
    const QString expected = QStringLiteral(
        "\n"
        "Port VID    PID    Manufacturer                  Product                       \n"
        "---- ------ ------ ----------------------------- -----------------------------\n"
        "1    0x1d6b 0x0002 Linux Foundation              2.0 root hub                  \n"
        "2    0x1234 0x0001 A manufacturer name of forty characters Keyboard                      \n"
        "\n"
        "Port State           Owner                     Class Port name                \n"
        "---- --------------- ------------------------- ----- -------------------------\n"
        "1    Not activated                             0x09                           \n"
        "2    Not activated                             0x03  Desk                     \n");
    QCOMPARE(text, expected);
}

// Ascending port ids (so 5 before 3001), hub ports shown as the hub's,
// and equal ids in the reverse of their list order.
void TestGetList::ordering()
{
    VARADeviceServer session;
    // Added as 3002, 5, 3001, 3, 5. Sorting by the real id gives 3, 5, 5, 3001, 3002, and the last
    // two are then shown as 3. Sorting by the shown port would put all three 3s ahead of the 5s.
    addDevice(session, {3002, 0x1234, 0x0002, 0, QStringLiteral("M"), QStringLiteral("behind hub 2")});
    addDevice(session, {5, 0x1234, 0x0005, 0, QStringLiteral("M"), QStringLiteral("first on 5")});
    addDevice(session, {3001, 0x1234, 0x0001, 0, QStringLiteral("M"), QStringLiteral("behind hub 1")});
    addDevice(session, {3, 0x1234, 0x0009, 9, QStringLiteral("M"), QStringLiteral("hub")});
    addDevice(session, {5, 0x1234, 0x0006, 0, QStringLiteral("M"), QStringLiteral("second on 5")});
    session.setPortName(3, "Hub port");

    QStringList products;
    QStringList ports;
    const QStringList lines = machineLines(session, optionsFor(9200, 9443)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // A line has ten fields, empty ones included. Checking this first keeps the indexes 4 and
        // 8 below in range, since a failed comparison leaves the test.
        QCOMPARE(fields.size(), 10);
        ports << fields[0];
        products << fields[4];
        // True for three lines, the hub and both devices behind it, so the name given to port 3
        // has to reach devices whose real ids are 3001 and 3002.
        if (fields[0] == QLatin1String("3"))
            QCOMPARE(fields[8], QStringLiteral("Hub port"));
    }
    QCOMPARE(ports, QStringList({"3", "5", "5", "3", "3"}));
    // The two devices on port 5 come out in reverse order of adding, and the ones behind the hub
    // by their real ids.
    QCOMPARE(products,
             QStringList({"hub", "second on 5", "first on 5", "behind hub 1", "behind hub 2"}));
}

void TestGetList::noDevices()
{
    VARADeviceServer session;
    QString output;
    // The message has no newline of its own. The machine-readable form stays empty, so a script
    // reading lines sees none rather than a sentence to parse.
    QCOMPARE(formatDeviceList(output, session, optionsFor(9200, 9443), false), QStringLiteral("No device connected!"));
    QCOMPARE(formatDeviceList(output, session, optionsFor(9200, 9443), true), QString());
}

// The whole road of "getlist" against the simulated server: connect (TLS
// from the start, or after the plain port refused), list, claim, format.
void TestGetList::againstSimulatedServer_data()
{
    QTest::addColumn<bool>("listenPlain");
    QTest::addColumn<bool>("useTls");
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("expected");

    // The devices are out of order on purpose, so the result also shows the sorting. In the raw
    // literal the \t of "Tab\there" reaches the JSON parser as an escape, and the tab it yields
    // must become a blank in the line.
    const QByteArray hubTable = R"({"devices": [
        {"kind": "storage", "port": 3002, "vendorId": "0x3a5e", "productId": "0x0200",
         "manufacturer": "Maker B", "product": "Stick"},
        {"kind": "hub", "port": 3, "vendorId": "0x1d6b", "productId": "0x0002"},
        {"kind": "storage", "port": 3001, "vendorId": "0x1234", "productId": "0x0001",
         "manufacturer": "", "product": "Disk"},
        {"kind": "storage", "port": 1, "vendorId": "0x1234", "productId": "0x0003",
         "manufacturer": "Tab\there", "product": "Card"}],
        "ports": [{"port": 3, "name": "Desk hub"}]})";
    // The class follows from the kind: 0x08 for storage and 0x09 for a hub. An empty manufacturer
    // with an unlisted vendor gives "unknown", and "Maker B" gives way to the extra file's name.
    const QString hubLines = QStringLiteral(
        "1\t0x1234\t0x0003\tTab here\tCard\tNot activated\t\t0x08\t\t\n"
        "3\t0x1d6b\t0x0002\tLinux Foundation\t2.0 root hub\tNot activated\t\t0x09\tDesk hub\t\n"
        "3\t0x1234\t0x0001\tunknown\tDisk\tNot activated\t\t0x08\tDesk hub\t\n"
        "3\t0x3a5e\t0x0200\tExtra Vendor\tStick\tNot activated\t\t0x08\tDesk hub\t\n");

    QTest::newRow("plain") << true << false << hubTable << hubLines;
    QTest::newRow("TLS requested") << true << true << hubTable << hubLines;
    // TLS is not asked for here; the session has to try it by itself after the plain port refuses.
    QTest::newRow("plain refused, TLS taken") << false << false << hubTable << hubLines;
    QTest::newRow("no devices") << true << false << QByteArray(R"({"devices": []})") << QString();
}

void TestGetList::againstSimulatedServer()
{
    QFETCH(bool, listenPlain);
    QFETCH(bool, useTls);
    QFETCH(QByteArray, table);
    QFETCH(QString, expected);

    SimDeviceTable devices;
    QString error;
    QVERIFY2(SimDeviceTable::fromJson(table, devices, error), qPrintable(error));
    SimDeviceServer server;
    SimServerConfig config;
    config.selfSigned = true;
    config.listenPlain = listenPlain;
    QVERIFY2(server.start(config, &error), qPrintable(error));
    // The devices have to be in place before the fetch below asks for them.
    server.setTable(devices);

    // A refused plain port: one that a moment ago nothing listened on.
    CLI_OPTIONS options = optionsFor(listenPlain ? server.plainPort() : freePort(), server.tlsPort());
    options.useTls = useTls;
    // The server uses a self-signed certificate, which no authority vouches for, so the rows that
    // end up on TLS depend on this pin.
    options.fingerprint = insecureCertificatePin();

    VARADeviceServer session(verifyPeerCertificate);
    QCOMPARE(fetchDeviceList(session, options).result, ResultSuccess);
    // Also guards against a false pass: the expected lines are the same for plain and TLS, so they
    // alone would not show which way the session took.
    QCOMPARE(session.isTls(), useTls || !listenPlain);
    QCOMPARE(machineLines(session, options), expected);
    // The row without devices also checks the table form, whose message is not empty like the
    // machine-readable text.
    if (expected.isEmpty()) {
        QString output;
        QCOMPARE(formatDeviceList(output, session, options, false), QStringLiteral("No device connected!"));
    }
}

void TestGetList::hexStrings_data()
{
    QTest::addColumn<uint32_t>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("expected");

    // Zeros fill the number up to the wanted digits: 0x3a with four becomes 0x003a. The u suffix
    // gives the values the column's unsigned type.
    QTest::newRow("four digits padded") << 0x3au << 4 << "0x003a";
    QTest::newRow("lower case") << 0xABCDu << 4 << "0xabcd";
    QTest::newRow("class") << 9u << 2 << "0x09";
    // A digit count of 3 gives an empty text, not 0x009; the lists use four digits for ids and two
    // for the class.
    QTest::newRow("other digit count") << 9u << 3 << "";
}

void TestGetList::hexStrings()
{
    QFETCH(uint32_t, value);
    QFETCH(int, digits);
    QFETCH(QString, expected);
    QCOMPARE(hexString(value, digits), expected);
}

QTEST_GUILESS_MAIN(TestGetList)
#include "tst_getlist.moc"
