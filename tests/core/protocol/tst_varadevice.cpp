#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// Standard USB descriptors, little-endian as a device sends them.
QByteArray configDescriptor(uint8_t numInterfaces, uint16_t totalLength, uint8_t iConfiguration = 0)
{
    QByteArray bytes = QByteArray::fromHex("0902") + QByteArray(2, '\0');
    bytes[2] = char(totalLength & 0xFF);
    bytes[3] = char(totalLength >> 8);
    bytes += char(numInterfaces);
    bytes += char(1); // bConfigurationValue
    bytes += char(iConfiguration);
    bytes += QByteArray::fromHex("80fa"); // bus powered, 500 mA
    return bytes;
}

QByteArray interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t sub,
                               uint8_t protocol, uint8_t iInterface = 0)
{
    QByteArray bytes = QByteArray::fromHex("0904");
    for (uint8_t b : {number, alternate, numEndpoints, cls, sub, protocol, iInterface})
        bytes += char(b);
    return bytes;
}

QByteArray associationDescriptor(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t protocol,
                                 uint8_t iFunction = 0)
{
    QByteArray bytes = QByteArray::fromHex("080b");
    for (uint8_t b : {first, count, cls, sub, protocol, iFunction})
        bytes += char(b);
    return bytes;
}

QByteArray endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    QByteArray bytes = QByteArray::fromHex("0705");
    bytes += char(address);
    bytes += char(attributes);
    bytes += char(maxPacket & 0xFF);
    bytes += char(maxPacket >> 8);
    bytes += char(interval);
    return bytes;
}

// A whole configuration reply with a matching wTotalLength.
QByteArray configuration(uint8_t numInterfaces, const QByteArray &body)
{
    return configDescriptor(numInterfaces, uint16_t(9 + body.size())) + body;
}

// As a device list carries it (VaraDeviceDescriptorCodec: 16-bit fields big-endian).
QByteArray listedDescriptor(uint8_t cls, uint8_t sub, uint8_t protocol, uint8_t numConfigurations,
                            uint16_t vendor = 0x1234, uint16_t product = 0x5678)
{
    UsbDeviceDescriptor d;
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = cls;
    d.bDeviceSubClass = sub;
    d.bDeviceProtocol = protocol;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vendor;
    d.idProduct = product;
    d.bNumConfigurations = numConfigurations;
    return VaraDeviceDescriptorCodec::encode(d);
}

// The parser sees exactly the bytes given: a QByteArray's hidden NUL would
// hide a one-byte over-read from the address sanitizer.
bool parseExact(VARADevice &device, const QByteArray &data, std::vector<uint8_t> &strings)
{
    std::unique_ptr<char[]> exact(new char[size_t(data.size()) + (data.isEmpty() ? 1 : 0)]);
    std::memcpy(exact.get(), data.constData(), size_t(data.size()));
    return device.parseConfigDescriptor(QByteArrayView(exact.get(), data.size()), strings);
}

void setUp(VARADevice &device, const QByteArray &descriptor, const QList<QByteArray> &configurations)
{
    if (!descriptor.isEmpty())
        QCOMPARE(device.setDeviceDescriptor(descriptor), ResultSuccess);
    for (const QByteArray &data : configurations) {
        std::vector<uint8_t> strings;
        QVERIFY(parseExact(device, data, strings));
    }
}

QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace

class Tst_varadevice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void newDevice();
    void deviceDescriptor_data();
    void deviceDescriptor();
    void speedFromDescriptor_data();
    void speedFromDescriptor();
    void effectiveClass_data();
    void effectiveClass();
    void interfaceAssociation_data();
    void interfaceAssociation();
    void parseConfiguration();
    void isochronousEndpoint_data();
    void isochronousEndpoint();
    void malformedConfiguration_data();
    void malformedConfiguration();
    void strings_data();
    void strings();
    void ownerUserName_data();
    void ownerUserName();
    void ownerAddress();
    void byteCounts_data();
    void byteCounts();
};

void Tst_varadevice::newDevice()
{
    VARADevice device(3, 7);
    QCOMPARE(device.busno(), uint8_t(3));
    QCOMPARE(device.addr(), uint8_t(7));
    // Taken until a Test Claim reply says otherwise.
    QCOMPARE(device.inUse(), uint32_t(1));
    QCOMPARE(device.encrypted(), uint32_t(0));
    QCOMPARE(device.compressed(), uint32_t(0));
    QCOMPARE(device.deviceAssignmentIncorrect(), uint32_t(0));
    QCOMPARE(device.claimError(), 0);
    QVERIFY(!device.deviceDescriptor());
    QVERIFY(device.configurations().empty());
    QVERIFY(device.getStringDescriptor(0).isNull());
    QCOMPARE(device.getByteCounts().uncompressed, uint32_t(0));
    QCOMPARE(device.ownerUserName(), QByteArray());
    QCOMPARE(device.ownerAddress().family, uint32_t(0));
    QCOMPARE(device.getDeviceClass(), uint8_t(0));
    QCOMPARE(device.getIadFirstInterface(0, 0), -1);
}

void Tst_varadevice::deviceDescriptor_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("setIds");
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<bool>("hasDescriptor");
    QTest::addColumn<uint16_t>("vendor");
    QTest::addColumn<uint16_t>("product");
    QTest::addColumn<uint16_t>("bcdUSB");

    // bcdUSB 0x0210, idVendor 0x1234, idProduct 0x5678, big-endian.
    const QByteArray wire = QByteArray::fromHex("1201" "0210" "00000040" "1234" "5678" "0100" "01020301");
    QTest::newRow("16-bit fields from big-endian") << wire << false << ResultSuccess << true
                                                   << uint16_t(0x1234) << uint16_t(0x5678) << uint16_t(0x0210);
    QTest::newRow("17 bytes: nothing stored") << wire.left(17) << false << ResultInvalidParameter
                                              << false << uint16_t(0) << uint16_t(0) << uint16_t(0);
    QTest::newRow("ids without descriptor: zero descriptor")
        << QByteArray() << true << ResultSuccess << true << uint16_t(0xabcd) << uint16_t(0x0102)
        << uint16_t(0);
    QTest::newRow("ids replace the listed ones") << wire << true << ResultSuccess << true
                                                 << uint16_t(0xabcd) << uint16_t(0x0102) << uint16_t(0x0210);
}

void Tst_varadevice::deviceDescriptor()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, setIds);
    QFETCH(ServiceResult, result);
    QFETCH(bool, hasDescriptor);
    QFETCH(uint16_t, vendor);
    QFETCH(uint16_t, product);
    QFETCH(uint16_t, bcdUSB);

    VARADevice device;
    if (!bytes.isEmpty())
        QCOMPARE(device.setDeviceDescriptor(bytes), result);
    if (setIds) {
        device.setVendorId(0xabcd);
        device.setProductId(0x0102);
    }
    QCOMPARE(device.deviceDescriptor() != nullptr, hasDescriptor);
    QCOMPARE(device.getVendorId(), vendor);
    QCOMPARE(device.getProductId(), product);
    QCOMPARE(device.getBcdUSB(), bcdUSB);
    if (setIds && bytes.isEmpty())
        QCOMPARE(device.deviceDescriptor()->bNumConfigurations, uint8_t(0));
}

void Tst_varadevice::speedFromDescriptor_data()
{
    QTest::addColumn<uint16_t>("bcdUSB");
    QTest::addColumn<uint8_t>("maxPacketSize0");
    QTest::addColumn<uint8_t>("speed");

    QTest::newRow("USB 1.0: low") << uint16_t(0x0100) << uint8_t(8) << uint8_t(1);
    QTest::newRow("0x10F: low") << uint16_t(0x010F) << uint8_t(64) << uint8_t(1);
    QTest::newRow("USB 1.1: full") << uint16_t(0x0110) << uint8_t(8) << uint8_t(2);
    QTest::newRow("0x1FF: full") << uint16_t(0x01FF) << uint8_t(64) << uint8_t(2);
    QTest::newRow("USB 2.0, 64-byte control: high") << uint16_t(0x0200) << uint8_t(64) << uint8_t(3);
    QTest::newRow("USB 2.0, 63-byte control: full") << uint16_t(0x0200) << uint8_t(63) << uint8_t(2);
    QTest::newRow("0x2FF, 64-byte control: high") << uint16_t(0x02FF) << uint8_t(64) << uint8_t(3);
    QTest::newRow("USB 3.0: super") << uint16_t(0x0300) << uint8_t(9) << uint8_t(5);
}

void Tst_varadevice::speedFromDescriptor()
{
    QFETCH(uint16_t, bcdUSB);
    QFETCH(uint8_t, maxPacketSize0);
    QFETCH(uint8_t, speed);

    UsbDeviceDescriptor descriptor;
    descriptor.bcdUSB = bcdUSB;
    descriptor.bMaxPacketSize0 = maxPacketSize0;
    QCOMPARE(VARADevice::speedFromDescriptor(descriptor), speed);
}

void Tst_varadevice::effectiveClass_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QList<QByteArray>>("configurations");
    QTest::addColumn<uint8_t>("deviceClass");
    QTest::addColumn<uint8_t>("deviceSubClass");
    QTest::addColumn<uint8_t>("deviceProtocol");
    QTest::addColumn<bool>("composite");
    QTest::addColumn<int>("printerInterface");
    QTest::addColumn<bool>("hub");

    const QByteArray massStorage = interfaceDescriptor(0, 0, 2, 0x08, 0x06, 0x50)
                                   + endpointDescriptor(0x81, 0x02, 512, 0) + endpointDescriptor(0x02, 0x02, 512, 0);
    const QByteArray keyboardAndMouse = interfaceDescriptor(0, 0, 1, 0x03, 0x01, 0x01)
                                        + interfaceDescriptor(1, 0, 1, 0x03, 0x01, 0x02);
    const QByteArray vendorInterface = interfaceDescriptor(0, 0, 0, 0xFF, 0x42, 0x01);
    const QByteArray video = associationDescriptor(0, 2, 0x0E, 0x03, 0x00)
                             + interfaceDescriptor(0, 0, 1, 0x0E, 0x01, 0x00)
                             + interfaceDescriptor(1, 0, 0, 0x0E, 0x02, 0x00);

    QTest::newRow("class 0, one mass-storage interface")
        << listedDescriptor(0, 0, 0, 1) << QList<QByteArray>{configuration(1, massStorage)} << uint8_t(0x08)
        << uint8_t(0x06) << uint8_t(0x50) << false << -1 << false;
    QTest::newRow("class 0, two interfaces: composite")
        << listedDescriptor(0, 0, 0, 1) << QList<QByteArray>{configuration(2, keyboardAndMouse)} << uint8_t(0)
        << uint8_t(0) << uint8_t(0) << true << -1 << false;
    QTest::newRow("class 0, two configurations: first interface of the last")
        << listedDescriptor(0, 0, 0, 2)
        << QList<QByteArray>{configuration(2, keyboardAndMouse), configuration(1, vendorInterface)} << uint8_t(0xFF)
        << uint8_t(0x42) << uint8_t(0x01) << false << -1 << false;
    QTest::newRow("two configurations, composite by vendor and product")
        << listedDescriptor(0, 0, 0, 2, 0x046D, 0x084B)
        << QList<QByteArray>{configuration(2, keyboardAndMouse), configuration(1, vendorInterface)} << uint8_t(0)
        << uint8_t(0) << uint8_t(0) << true << -1 << false;
    QTest::newRow("interface association device, one interface")
        << listedDescriptor(0xEF, 2, 1, 1)
        << QList<QByteArray>{configuration(1, interfaceDescriptor(0, 0, 1, 0x0E, 0x01, 0x00))} << uint8_t(0x0E)
        << uint8_t(0x01) << uint8_t(0x00) << false << -1 << false;
    QTest::newRow("interface association device, two interfaces")
        << listedDescriptor(0xEF, 2, 1, 1) << QList<QByteArray>{configuration(2, video)} << uint8_t(0) << uint8_t(0)
        << uint8_t(0) << true << -1 << false;
    QTest::newRow("printer on interface 1")
        << listedDescriptor(0, 0, 0, 1)
        << QList<QByteArray>{configuration(2, interfaceDescriptor(0, 0, 1, 0x03, 0x00, 0x00)
                                                  + interfaceDescriptor(1, 0, 2, 0x07, 0x01, 0x02))}
        << uint8_t(0) << uint8_t(0) << uint8_t(0) << true << 1 << false;
    QTest::newRow("printer class only on alternate setting 1")
        << listedDescriptor(0, 0, 0, 1)
        << QList<QByteArray>{configuration(1, interfaceDescriptor(0, 0, 0, 0x03, 0x00, 0x00)
                                                  + interfaceDescriptor(0, 1, 2, 0x07, 0x01, 0x02))}
        << uint8_t(0x03) << uint8_t(0) << uint8_t(0) << false << -1 << false;
    QTest::newRow("hub keeps its class")
        << listedDescriptor(9, 0, 1, 1)
        << QList<QByteArray>{configuration(1, interfaceDescriptor(0, 0, 1, 0x09, 0x00, 0x00))} << uint8_t(9)
        << uint8_t(0) << uint8_t(1) << false << -1 << true;
    QTest::newRow("vendor class keeps its own")
        << listedDescriptor(0xFF, 0xFF, 0xFF, 1) << QList<QByteArray>{configuration(2, keyboardAndMouse)}
        << uint8_t(0xFF) << uint8_t(0xFF) << uint8_t(0xFF) << false << -1 << false;
    QTest::newRow("no device descriptor") << QByteArray() << QList<QByteArray>{configuration(1, massStorage)}
                                          << uint8_t(0x08) << uint8_t(0x06) << uint8_t(0x50) << false << -1 << false;
    QTest::newRow("class 0 without configuration") << listedDescriptor(0, 0, 0, 1) << QList<QByteArray>{}
                                                   << uint8_t(0) << uint8_t(0) << uint8_t(0) << false << -1 << false;
}

void Tst_varadevice::effectiveClass()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QList<QByteArray>, configurations);
    QFETCH(uint8_t, deviceClass);
    QFETCH(uint8_t, deviceSubClass);
    QFETCH(uint8_t, deviceProtocol);
    QFETCH(bool, composite);
    QFETCH(int, printerInterface);
    QFETCH(bool, hub);

    VARADevice device;
    setUp(device, descriptor, configurations);
    QCOMPARE(device.getDeviceClass(), deviceClass);
    QCOMPARE(device.getDeviceSubClass(), deviceSubClass);
    QCOMPARE(device.getDeviceProtocol(), deviceProtocol);
    QCOMPARE(device.isComposite(), composite);
    QCOMPARE(device.findPrinterInterface(), printerInterface);
    QCOMPARE(device.isHub(), hub);
}

void Tst_varadevice::interfaceAssociation_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<int>("association");
    QTest::addColumn<int>("configurationIndex");
    QTest::addColumn<int>("firstInterface");
    QTest::addColumn<int>("interfaceCount");
    QTest::addColumn<bool>("hasAssociation");

    const QByteArray iad = listedDescriptor(0xEF, 2, 1, 1);
    const QByteArray plain = listedDescriptor(0, 0, 0, 1);
    const QByteArray interfaces = interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x00)
                                  + interfaceDescriptor(1, 0, 0, 0x01, 0x02, 0x00)
                                  + interfaceDescriptor(2, 0, 0, 0x01, 0x02, 0x00);
    const QByteArray twoFunctions = configuration(3, associationDescriptor(0, 2, 0x01, 0x00, 0x00) + interfaces
                                                         + associationDescriptor(2, 1, 0x01, 0x00, 0x00));
    const QByteArray groupOfTwo = configuration(3, associationDescriptor(1, 2, 0x01, 0x00, 0x00) + interfaces);
    const QByteArray groupOfOne = configuration(3, associationDescriptor(1, 1, 0x01, 0x00, 0x00) + interfaces);

    QTest::newRow("interface association device, association 0")
        << iad << groupOfTwo << 0 << 0 << 1 << 2 << true;
    QTest::newRow("interface association device, association 1")
        << iad << twoFunctions << 1 << 0 << 2 << 1 << true;
    QTest::newRow("interface association device without association")
        << iad << configuration(3, interfaces) << 0 << 0 << -1 << 0 << true;
    QTest::newRow("association beyond the list") << iad << groupOfTwo << 1 << 0 << -1 << 0 << true;
    QTest::newRow("configuration beyond the list") << iad << groupOfTwo << 0 << 1 << -1 << 0 << true;
    QTest::newRow("class 0 device: count but no first interface")
        << plain << groupOfTwo << 0 << 0 << -1 << 2 << true;
    QTest::newRow("class 0 device, association of one interface")
        << plain << groupOfOne << 0 << 0 << -1 << 1 << false;
    QTest::newRow("association not trusted for 0525:A4A2")
        << listedDescriptor(0, 0, 0, 1, 0x0525, 0xA4A2) << groupOfTwo << 0 << 0 << -1 << 2 << false;
}

void Tst_varadevice::interfaceAssociation()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QByteArray, configuration);
    QFETCH(int, association);
    QFETCH(int, configurationIndex);
    QFETCH(int, firstInterface);
    QFETCH(int, interfaceCount);
    QFETCH(bool, hasAssociation);

    VARADevice device;
    setUp(device, descriptor, {configuration});
    QCOMPARE(device.getIadFirstInterface(association, configurationIndex), firstInterface);
    QCOMPARE(device.getIadInterfaceCount(association, configurationIndex), interfaceCount);
    QCOMPARE(device.hasInterfaceAssociation(), hasAssociation);
}

void Tst_varadevice::parseConfiguration()
{
    // A camera with a microphone-style streaming endpoint: an association
    // over two interfaces, class-specific descriptors between the standard
    // ones, interface 1 with two alternate settings.
    const QByteArray config = configDescriptor(2, 0x0071, 4);
    const QByteArray association = associationDescriptor(0, 2, 0x0E, 0x03, 0x00, 5);
    const QByteArray control = interfaceDescriptor(0, 0, 1, 0x0E, 0x01, 0x00, 6);
    const QByteArray controlHeader = QByteArray::fromHex("0d24010001" "4d00" "80c3c901" "0101");
    const QByteArray interruptIn = endpointDescriptor(0x83, 0x03, 16, 6);
    const QByteArray interruptClass = QByteArray::fromHex("0525031000");
    const QByteArray streamIdle = interfaceDescriptor(1, 0, 1, 0x0E, 0x02, 0x00);
    const QByteArray bulkIn = endpointDescriptor(0x82, 0x02, 512, 0);
    const QByteArray streamActive = interfaceDescriptor(1, 1, 1, 0x0E, 0x02, 0x00, 7);
    // 9 bytes (bRefresh, bSynchAddress): all kept.
    const QByteArray isochronousIn = QByteArray::fromHex("090581050014010000");
    const QByteArray trailingClass = QByteArray::fromHex("0724010101" "0000");
    QByteArray data = config + association + control + controlHeader + interruptIn + interruptClass + streamIdle
                      + bulkIn + streamActive + isochronousIn + trailingClass;
    putU16Le(data.data(), 2, uint16_t(data.size()));

    VARADevice device;
    std::vector<uint8_t> strings;
    QVERIFY(parseExact(device, data, strings));

    QCOMPARE(device.configurations().size(), size_t(1));
    const VaraConfigurationNode &c = device.configurations()[0];
    QCOMPARE(bytesOf(c.bytes.data(), c.bytes.size()).toHex(' '), data.left(9).toHex(' '));
    QCOMPARE(c.totalLength(), uint16_t(data.size()));
    QCOMPARE(c.configurationString(), uint8_t(4));

    QCOMPARE(c.associations.size(), size_t(1));
    QCOMPARE(bytesOf(c.associations[0].bytes.data(), 8).toHex(' '), association.toHex(' '));

    QCOMPARE(c.interfaces.size(), size_t(3));
    const QByteArray interfaces[] = {control, streamIdle, streamActive};
    const QByteArray endpoints[] = {interruptIn, bulkIn, isochronousIn};
    for (size_t i = 0; i < 3; ++i) {
        const VaraInterfaceNode &node = c.interfaces[i];
        QCOMPARE(bytesOf(node.bytes.data(), node.bytes.size()).toHex(' '), interfaces[i].toHex(' '));
        QCOMPARE(node.endpoints.size(), size_t(1));
        const VaraEndpointNode &endpoint = node.endpoints[0];
        QCOMPARE(bytesOf(endpoint.bytes.data(), endpoint.size).toHex(' '), endpoints[i].toHex(' '));
    }

    // iFunction, then the iInterface values in walk order; iConfiguration is
    // the caller's to request.
    QCOMPARE(strings, (std::vector<uint8_t>{5, 6, 7}));
    QCOMPARE(device.getNumInterfaces(0), 2);
    QCOMPARE(device.getInterfaceSubClass(1, 0, 0), uint8_t(0x02));
    QCOMPARE(device.getInterfaceClass(1, 0, 1), uint8_t(0x0E));
    QCOMPARE(device.getInterfaceClass(1, 0, 2), uint8_t(0));
    QVERIFY(device.hasIsochronousEndpoint());
}

void Tst_varadevice::isochronousEndpoint_data()
{
    QTest::addColumn<QByteArray>("endpoint");
    QTest::addColumn<bool>("isochronous");

    QTest::newRow("isochronous") << endpointDescriptor(0x81, 0x01, 192, 1) << true;
    QTest::newRow("isochronous asynchronous") << endpointDescriptor(0x81, 0x05, 192, 1) << true;
    QTest::newRow("bulk") << endpointDescriptor(0x81, 0x02, 512, 0) << false;
    QTest::newRow("interrupt") << endpointDescriptor(0x81, 0x03, 8, 10) << false;
    QTest::newRow("control") << endpointDescriptor(0x00, 0x00, 64, 0) << false;
    QTest::newRow("3-byte endpoint has no attributes") << QByteArray::fromHex("030581") << false;
}

void Tst_varadevice::isochronousEndpoint()
{
    QFETCH(QByteArray, endpoint);
    QFETCH(bool, isochronous);

    VARADevice device;
    setUp(device, listedDescriptor(0, 0, 0, 1),
          {configuration(1, interfaceDescriptor(0, 0, 1, 0x01, 0x02, 0x00) + endpoint)});
    QCOMPARE(device.configurations()[0].interfaces[0].endpoints.size(), size_t(1));
    QCOMPARE(device.hasIsochronousEndpoint(), isochronous);
}

void Tst_varadevice::malformedConfiguration_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("configurations");
    QTest::addColumn<int>("interfaces");
    QTest::addColumn<int>("associations");
    QTest::addColumn<int>("endpoints");

    const QByteArray config = configDescriptor(1, 32);
    const QByteArray storage = interfaceDescriptor(0, 0, 2, 0x08, 0x06, 0x50);
    const QByteArray bulkIn = endpointDescriptor(0x81, 0x02, 512, 0);

    QTest::newRow("empty") << QByteArray() << true << 0 << 0 << 0 << 0;
    QTest::newRow("one byte") << QByteArray::fromHex("09") << true << 0 << 0 << 0 << 0;
    QTest::newRow("9 bytes only") << config << true << 1 << 0 << 0 << 0;
    QTest::newRow("wTotalLength larger than the data")
        << configDescriptor(1, 64) + storage + bulkIn << true << 1 << 1 << 0 << 1;
    QTest::newRow("bLength 0 ends the walk")
        << config + storage + QByteArray::fromHex("0005") + bulkIn << true << 1 << 1 << 0 << 0;
    QTest::newRow("bLength 1 ends the walk") << config + QByteArray::fromHex("01") + storage << true << 1 << 0 << 0
                                             << 0;
    QTest::newRow("endpoint running past the end") << config + storage + bulkIn.left(5) << true << 1 << 1 << 0 << 0;
    QTest::newRow("interface running past the end") << config + storage.left(8) << true << 1 << 0 << 0 << 0;
    QTest::newRow("configuration shorter than 9 bytes")
        << QByteArray::fromHex("04020900") + storage << true << 0 << 0 << 0 << 0;
    QTest::newRow("interface before configuration") << storage + config << false << 0 << 0 << 0 << 0;
    QTest::newRow("association before configuration")
        << associationDescriptor(0, 2, 1, 0, 0) + config << false << 0 << 0 << 0 << 0;
    QTest::newRow("endpoint before interface: dropped, walk goes on")
        << config + bulkIn + storage + bulkIn << true << 1 << 1 << 0 << 1;
    QTest::newRow("endpoint after a new configuration: dropped")
        << config + storage + config + bulkIn << true << 2 << 1 << 0 << 0;

    QByteArray manyEndpoints = config + storage;
    for (int i = 0; i < 40; ++i)
        manyEndpoints += bulkIn;
    QTest::newRow("endpoints above the cap") << manyEndpoints << true << 1 << 1 << 0
                                             << int(VaraConfigurationTree::MaxEndpoints);

    QByteArray manyInterfaces = config;
    for (int i = 0; i < 300; ++i)
        manyInterfaces += interfaceDescriptor(uint8_t(i), 0, 1, 0x08, 0x06, 0x50) + bulkIn;
    // The endpoints of interfaces above the cap must not pile onto the last one kept.
    QTest::newRow("interfaces above the cap")
        << manyInterfaces << true << 1 << int(VaraConfigurationTree::MaxInterfaces) << 0
        << int(VaraConfigurationTree::MaxInterfaces);

    QByteArray manyAssociations = config;
    for (int i = 0; i < 200; ++i)
        manyAssociations += associationDescriptor(0, 2, 1, 0, 0);
    QTest::newRow("associations above the cap") << manyAssociations << true << 1 << 0
                                                << int(VaraConfigurationTree::MaxInterfaceAssociations) << 0;
}

void Tst_varadevice::malformedConfiguration()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, result);
    QFETCH(int, configurations);
    QFETCH(int, interfaces);
    QFETCH(int, associations);
    QFETCH(int, endpoints);

    VARADevice device;
    std::vector<uint8_t> strings;
    QCOMPARE(parseExact(device, data, strings), result);

    int interfaceCount = 0;
    int associationCount = 0;
    int endpointCount = 0;
    for (const VaraConfigurationNode &c : device.configurations()) {
        interfaceCount += int(c.interfaces.size());
        associationCount += int(c.associations.size());
        for (const VaraInterfaceNode &node : c.interfaces)
            endpointCount += int(node.endpoints.size());
    }
    QCOMPARE(int(device.configurations().size()), configurations);
    QCOMPARE(interfaceCount, interfaces);
    QCOMPARE(associationCount, associations);
    QCOMPARE(endpointCount, endpoints);
}

void Tst_varadevice::strings_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");

    const QString longText(200, QLatin1Char('x'));
    QTest::newRow("index 0") << 0 << QStringLiteral("\u0409") << QStringLiteral("\u0409");
    QTest::newRow("index 127") << 127 << QStringLiteral("Serial") << QStringLiteral("Serial");
    QTest::newRow("index 128 ignored") << 128 << QStringLiteral("lost") << QString();
    QTest::newRow("negative index ignored") << -1 << QStringLiteral("lost") << QString();
    QTest::newRow("empty string arrived") << 3 << QString() << QStringLiteral("");
    QTest::newRow("longer than a descriptor holds") << 5 << longText << longText.left(126);
}

void Tst_varadevice::strings()
{
    QFETCH(int, index);
    QFETCH(QString, text);
    QFETCH(QString, stored);

    VARADevice device;
    device.setStringDescriptor(index, text);
    const QString got = device.getStringDescriptor(index);
    QCOMPARE(got, stored);
    QCOMPARE(got.isNull(), stored.isNull());
    for (int other = 0; other < VARADevice::StringCount; ++other) {
        if (other != index)
            QVERIFY2(device.getStringDescriptor(other).isNull(), qPrintable(QString::number(other)));
    }
}

void Tst_varadevice::ownerUserName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("short, nothing of the earlier name") << QByteArray("ana@pc") << QByteArray("ana@pc");
    QTest::newRow("31 bytes") << QByteArray(31, 'n') << QByteArray(31, 'n');
    QTest::newRow("32 bytes cut to 31") << QByteArray(32, 'n') << QByteArray(31, 'n');
    QTest::newRow("ends at a NUL") << QByteArray("ab\0cd", 5) << QByteArray("ab");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void Tst_varadevice::ownerUserName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, stored);

    VARADevice device;
    device.setOwnerUserName(QByteArray(31, 'o'));
    device.setOwnerUserName(name);
    QCOMPARE(device.ownerUserName(), stored);
}

void Tst_varadevice::ownerAddress()
{
    VARADevice device;
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    VARA_ADDRESS withPort;
    withPort.port = 9200;
    withPort.interfaceIndex = 3;
    device.setOwnerAddress(withPort);
    device.setOwnerIPv6(v6);
    VARA_ADDRESS owner = device.ownerAddress();
    QCOMPARE(owner.family, uint32_t(1));
    QCOMPARE(owner.port, uint16_t(0));
    QCOMPARE(owner.interfaceIndex, uint32_t(0));
    QCOMPARE(bytesOf(owner.address.data(), 16), bytesOf(v6, 16));

    // An IPv4 owner after an IPv6 one keeps nothing of it.
    const uint8_t v4[4] = {192, 168, 1, 2};
    device.setOwnerIPv4(v4);
    owner = device.ownerAddress();
    QCOMPARE(owner.family, uint32_t(0));
    QCOMPARE(varaAddressText(owner), QStringLiteral("192.168.1.2"));
    QCOMPARE(bytesOf(owner.address.data() + 4, 12), QByteArray(12, '\0'));
}

void Tst_varadevice::byteCounts_data()
{
    QTest::addColumn<uint32_t>("firstUncompressed");
    QTest::addColumn<uint32_t>("firstCompressed");
    QTest::addColumn<uint32_t>("uncompressed");
    QTest::addColumn<uint32_t>("compressed");
    QTest::addColumn<uint32_t>("expectedUncompressed");
    QTest::addColumn<uint32_t>("expectedCompressed");

    QTest::newRow("adds both") << 100u << 50u << 10u << 5u << 110u << 55u;
    QTest::newRow("uncompressed above the mark restarts both") << 0xFFFE0001u << 10u << 7u << 3u << 7u << 3u;
    QTest::newRow("compressed above the mark restarts both") << 10u << 0xFFFE0001u << 7u << 3u << 7u << 3u;
    QTest::newRow("at the mark still adds") << 0xFFFE0000u << 0u << 5u << 5u << 0xFFFE0005u << 5u;
    QTest::newRow("sum past 32 bits restarts both") << 0xFFFE0000u << 9u << 0x20000u << 1u << 0x20000u << 1u;
}

void Tst_varadevice::byteCounts()
{
    QFETCH(uint32_t, firstUncompressed);
    QFETCH(uint32_t, firstCompressed);
    QFETCH(uint32_t, uncompressed);
    QFETCH(uint32_t, compressed);
    QFETCH(uint32_t, expectedUncompressed);
    QFETCH(uint32_t, expectedCompressed);

    VARADevice device;
    device.addByteCounts(firstUncompressed, firstCompressed);
    device.addByteCounts(uncompressed, compressed);
    const VARADevice::ByteCounts counts = device.getByteCounts();
    QCOMPARE(counts.uncompressed, expectedUncompressed);
    QCOMPARE(counts.compressed, expectedCompressed);
}

QTEST_GUILESS_MAIN(Tst_varadevice)
#include "tst_varadevice.moc"
