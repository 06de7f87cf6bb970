// The record that the window's Request command sends, as the service gets
// it: every field at its offset in the 2016 bytes, every other byte zero,
// and the requester's own address chosen from the host's interfaces. Each
// row runs in a network of its own whose one link carries the addresses of
// the row.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/servicehost.h>
#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/ownername.h>

#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/records/addressutils.h>
#include <core/records/varadevicestate.h>

#include <QNetworkInterface>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress Server(QStringLiteral("192.0.2.10"));
const QString Link = QStringLiteral("rq0");
const QString Owner = QStringLiteral("bob@ownerhost");

// What the selected port row holds; the tree never selects a device row.
enum class Source { PortOfOneDevice, PortOfTwoDevices, PortOfFreeDevice };

QByteArray le16(unsigned value)
{
    QByteArray bytes(2, 0);
    bytes[0] = char(value & 0xFF);
    bytes[1] = char((value >> 8) & 0xFF);
    return bytes;
}

QByteArray le32(quint32 value)
{
    return le16(value & 0xFFFF) + le16(value >> 16);
}

QByteArray utf16(const QString &text)
{
    QByteArray bytes;
    for (const QChar unit : text)
        bytes += le16(unit.unicode());
    return bytes;
}

// The 28 bytes of an address: 16 address bytes, family u32, port u16, two
// zero bytes, interface index u32.
QByteArray addressBytes(const QHostAddress &address, quint16 port, quint32 interfaceIndex)
{
    QByteArray bytes(16, 0);
    quint32 family = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            bytes[i] = char(v4 >> (24 - 8 * i));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            bytes[i] = char(v6.c[i]);
        family = 1;
    }
    return bytes + le32(family) + le16(port) + QByteArray(2, 0) + le32(interfaceIndex);
}

struct Field
{
    int offset;
    QByteArray bytes;
};

// The first differing offset, -1 when equal.
int firstDifference(const QByteArray &a, const QByteArray &b)
{
    for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a.at(i) != b.at(i))
            return i;
    }
    return a.size() == b.size() ? -1 : int(std::min(a.size(), b.size()));
}

bool runIp(const QStringList &arguments, QString *error)
{
    return TestProcess::runCommand(QStringList{QStringLiteral("ip")} + arguments, error) == 0;
}

// A veth pair without automatic IPv6 addresses; the given addresses on its
// near end.
bool setUpLink(const QStringList &addresses, QString *error)
{
    const QString peer = QStringLiteral("rq1");
    if (!runIp({QStringLiteral("link"), QStringLiteral("add"), Link, QStringLiteral("type"), QStringLiteral("veth"),
                QStringLiteral("peer"), QStringLiteral("name"), peer},
               error))
        return false;
    for (const QString &end : {Link, peer}) {
        if (!runIp({QStringLiteral("link"), QStringLiteral("set"), end, QStringLiteral("addrgenmode"),
                    QStringLiteral("none")},
                   error))
            return false;
    }
    for (const QString &address : addresses) {
        QStringList add{QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), Link};
        if (address.contains(QLatin1Char(':')))
            add.append(QStringLiteral("nodad"));
        if (!runIp(add, error))
            return false;
    }
    for (const QString &end : {Link, peer}) {
        if (!runIp({QStringLiteral("link"), QStringLiteral("set"), end, QStringLiteral("up")}, error))
            return false;
    }
    return true;
}

} // namespace

class Tst_requestrecords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void record_data();
    void record();
};

void Tst_requestrecords::initTestCase()
{
    setUpDeviceList();
}

void Tst_requestrecords::record_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<QHostAddress>("ownerHost");
    QTest::addColumn<QStringList>("localAddresses"); // on the one link, in order
    QTest::addColumn<QHostAddress>("requester");     // expected at byte 1988

    const QHostAddress owner4(QStringLiteral("198.51.100.7"));
    const QHostAddress owner6(QStringLiteral("2001:db8::7"));
    const QStringList both4{QStringLiteral("169.254.7.7/16"), QStringLiteral("10.1.2.3/24")};
    const QHostAddress global4(QStringLiteral("10.1.2.3"));
    QTest::newRow("port with one occupied device") << int(Source::PortOfOneDevice) << owner4 << both4 << global4;
    QTest::newRow("port with two devices") << int(Source::PortOfTwoDevices) << owner4 << both4 << global4;
    QTest::newRow("port whose device is free: nothing sent")
        << int(Source::PortOfFreeDevice) << owner4 << both4 << QHostAddress();
    QTest::newRow("IPv4 link-local only") << int(Source::PortOfOneDevice) << owner4
                                          << QStringList{QStringLiteral("169.254.7.7/16")}
                                          << QHostAddress(QStringLiteral("169.254.7.7"));
    QTest::newRow("IPv6 link-local only")
        << int(Source::PortOfOneDevice) << owner6
        << QStringList{QStringLiteral("10.1.2.3/24"), QStringLiteral("fe80::7/64")}
        << QHostAddress(QStringLiteral("fe80::7"));
    QTest::newRow("IPv6 global before link-local")
        << int(Source::PortOfOneDevice) << owner6
        << QStringList{QStringLiteral("fe80::7/64"), QStringLiteral("2001:db8:1::5/64")}
        << QHostAddress(QStringLiteral("2001:db8:1::5"));
    QTest::newRow("no address of the owner's protocol")
        << int(Source::PortOfOneDevice) << owner6 << QStringList{QStringLiteral("10.1.2.3/24")} << QHostAddress();
}

void Tst_requestrecords::record()
{
    QFETCH(int, source);
    QFETCH(QHostAddress, ownerHost);
    QFETCH(QStringList, localAddresses);
    QFETCH(QHostAddress, requester);
    RYX_RUN_AS_SERVICE_HOST(ServiceHost::runChild("needs root: a network of its own", {"ip"}, ServiceHost::isRoadLine));

    QString error;
    QVERIFY2(setUpLink(localAddresses, &error), qPrintable(error));
    TestSettingsSandbox sandbox;
    FakeService service;
    FakeService::Script script;
    script.greet = true;
    // Held by another host, as the service answers the state cycle for a
    // device it does not hold.
    script.defaultState = VaraStateUnknown;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    QVERIFY(service.writePorts());
    FirstStartAnswer firstStart;
    auto window = std::make_unique<CVUsbManager>();
    QVERIFY(QTest::qWaitFor([&] { return service.greetings() == 1 && !QApplication::activeModalWidget(); }, 15000));

    CUsbDeviceServer *server = makeServer(Server);
    HandDevice first;
    first.inUse = source != int(Source::PortOfFreeDevice);
    HandDevice second = first;
    second.addr = 6;
    second.vendorId = 0x4321;
    for (VARADevice *device : {addDevice(*server, first), source == int(Source::PortOfTwoDevices)
                                                              ? addDevice(*server, second)
                                                              : nullptr}) {
        if (!device)
            continue;
        device->setOwnerAddress(toVaraAddress(ownerHost, 0));
        device->setOwnerUserName(Owner.toUtf8());
    }
    CUsbDevSrvWidget *tree = window->m_devSrvWidget;
    CUsbDevSrvItem *row = tree->addDeviceServer(server, true);
    QVERIFY(row && row->hubItem(3));
    CUsbHubItem *port = row->hubItem(3);
    tree->expandAll();
    tree->clearSelection();
    tree->setCurrentItem(port);
    QVERIFY(tree->selectedHubItem() == port);
    // A state cycle in between leaves the rows held by the other host.
    QVERIFY(service.notify(RyxLocal::NotifyDevStateChanged) == 1);
    QTRY_VERIFY(service.frames(RyxLocal::CmdState2).size() >= port->deviceItems().size());
    QTest::qWait(100);
    QCOMPARE(port->hasOccupiedDevice(), source != int(Source::PortOfFreeDevice));

    window->requestDevice();
    const QList<FakeService::Frame> frames = service.frames(RyxLocal::CmdRequestDevice);
    if (source == int(Source::PortOfFreeDevice)) {
        QVERIFY(frames.isEmpty());
        tree->clear();
        return;
    }
    QCOMPARE(frames.size(), 1);
    QByteArray record;
    QCOMPARE(LocalPayloadCodec::unwrapRecord(frames.first().payload, record), ResultSuccess);

    const bool linkLocal6 = requester.protocol() == QAbstractSocket::IPv6Protocol && requester.isLinkLocal();
    // The offsets as the other hosts' services read them.
    QList<Field> fields{
        {0, addressBytes(Server, 9200, 0)},
        {40, le32(3)},   // port number
        {561, {"\x01"}}, // the first device's connection is encrypted
        {562, le16(9443)},
        {566, utf16(Owner)},
        {1444, addressBytes(ownerHost, 0, 0)},
        {1472, utf16(ownerNameText(OwnerNameCapacity))},
        // A link-local IPv6 address carries the link's index as its scope.
        {1988, addressBytes(requester, 0, linkLocal6 ? quint32(QNetworkInterface::interfaceIndexFromName(Link)) : 0)},
    };
    if (source != int(Source::PortOfTwoDevices)) {
        // The device's own fields: ids (an association over two interfaces
        // has the effective class, subclass and protocol 0), address and
        // bus, versions, two interfaces, interface -1 (the whole device),
        // the insecure pin and the serial number.
        fields += {
            {28, le16(0x1234) + le16(0x5678) + QByteArray(2, 0) + QByteArray("\x05\x07", 2) + le16(0x0102)
                     + QByteArray("\x00\x02", 2)},
            {558, le16(0xFFFF) + QByteArray("\x01", 1)},
            {1148, le16(0) + le16(2) + le16(0x0200) + QByteArray("\x03\x40", 2)},
            {1156, QByteArray("INSECURE")},
            {1188, utf16(QStringLiteral("SN-42"))},
        };
    }
    QByteArray expected(2016, 0);
    for (const Field &field : std::as_const(fields))
        expected.replace(field.offset, field.bytes.size(), field.bytes);
    QCOMPARE(record.size(), 2016);
    const int differs = firstDifference(record, expected);
    QVERIFY2(differs < 0, qPrintable(QStringLiteral("byte %1: %2, expected %3")
                                          .arg(differs)
                                          .arg(QString::fromLatin1(record.mid(differs, 8).toHex(' ')))
                                          .arg(QString::fromLatin1(expected.mid(differs, 8).toHex(' ')))));
    tree->clear();
}

QTEST_MAIN(Tst_requestrecords)
#include "tst_requestrecords.moc"
