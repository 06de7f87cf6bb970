// The bridge between the driver and the device servers, in process: the
// driver stand-in raises the requests, simulated device servers answer them,
// and a recording host takes the system-log messages and notifications.

#include <service/src/serviceclient/autoconnectsettings.h>
#include <service/src/serviceclient/cdeviceinfolist.h>
#include <service/src/serviceclient/serviceclient.h>
#include <service/src/serviceclient/serviceclienthost.h>
#include <service/src/serviceclient/varadeviceserverlist.h>
#include <service/src/servicesettings.h>

#include <tests/support/testsettings.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/vhci/simvhci.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/driver/varanodetransport.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/records/varageturb.h>
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/cevent.h>
#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>

// Both types appear as columns of the data tables below, and QTest::addColumn and QFETCH carry
// values through QVariant, which needs them registered as metatypes. The macro specialises a Qt
// template, so it has to stand at global scope, ahead of the unnamed namespace.
Q_DECLARE_METATYPE(VaraUrbRecord)
Q_DECLARE_METATYPE(VARA_ADDRESS)

namespace {

// Time limit in milliseconds for one wait. The QTRY macros poll and go on as soon as their
// condition holds, so a larger value costs time in failing runs, not in passing ones.
constexpr int WaitMs = 5000;

struct HostMessage {
    int id = 0;
    QString text;
};

// Takes what the bridge hands upwards, from any of its threads.
class RecordingHost : public ServiceClientHost
{
public:
    // The log type is dropped, so the tests compare the id and the text and would not notice a
    // message logged with another type.
    void systemLog(int id, LogType, const QString &text) override
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.append({id, text});
    }
    // Keeps the type as an int and drops the payload and the last argument. The order of arrival
    // is kept, which lets a test compare the whole list and catch an unexpected second
    // notification.
    void sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &,
                          quint32) override
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_notifications.append(int(type));
    }
    void ownerOusted(const varaOusted &ousted, const InAddr &) override
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_ousted.append(ousted);
    }
    void driverLinkRestored() override
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        ++m_restored;
    }

    // Hands out copies made under the lock, so a test can compare them at leisure while bridge
    // threads go on appending. The texts stay in order of arrival, and an id that was not logged
    // gives an empty list.
    QStringList messages(int id) const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        QStringList texts;
        for (const HostMessage &message : m_messages) {
            if (message.id == id)
                texts.append(message.text);
        }
        return texts;
    }
    // Counts messages of every id. A test that expects silence uses this, because messages(id)
    // would miss a message with an id it did not think of.
    int messageCount() const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return int(m_messages.size());
    }
    QList<int> notifications() const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_notifications;
    }
    int oustedCount() const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return int(m_ousted.size());
    }
    int restoredCount() const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_restored;
    }
    // The host outlives the single tests while the client does not. init() calls this before it
    // builds the next client, so what the last test recorded cannot count for the new one.
    void clear()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.clear();
        m_notifications.clear();
        m_ousted.clear();
        m_restored = 0;
    }

private:
    // Guards the four members below. It is mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    QList<HostMessage> m_messages;
    QList<int> m_notifications;
    QList<varaOusted> m_ousted;
    int m_restored = 0;
};

VARA_ADDRESS ipv4Loopback(uint16_t port)
{
    VARA_ADDRESS address;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    return address;
}

// Gives ::1, where only the last of the sixteen bytes is set. Family 1 is what tells such a record
// from an IPv4 one, since both kinds share the byte array.
VARA_ADDRESS ipv6Loopback(uint16_t port)
{
    VARA_ADDRESS address;
    address.address[15] = 1;
    address.family = 1;
    address.port = port;
    return address;
}

// The record a manager sends for one device of a simulated server.
DEVICE_INFO deviceRecord(const SimDevice &device, const VARA_ADDRESS &server)
{
    // The TLS fields stay at their initial values, so the record means the plain connection until
    // a test sets tlsFlag and tlsPort. The server, the two ids and portNumber matter most, because
    // mountedState() and inReactivationList() look devices up by them.
    DEVICE_INFO info;
    info.server = server;
    info.idVendor = device.vendorId();
    info.idProduct = device.productId();
    info.addr = device.addr;
    info.busno = device.busno;
    info.portNumber = device.port;
    info.bcdUSB = 0x0200;
    info.speed = device.speed;
    info.bMaxPacketSize0 = 64;
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("tester@host");
    // Entry 3 is the one testTable() overwrites for its extra device. value() gives an empty
    // string when a device has no such entry.
    info.serialNumber = device.strings.value(3);
    return info;
}

// The built-in table and a second storage device behind the hub of port 3,
// for the port-3001 case of the Auto-Connect mask.
SimDeviceTable testTable()
{
    SimDeviceTable table = SimDeviceTable::builtIn();
    // A copy, not a reference, since the append below may move the elements of the list. The copy
    // keeps address 1 and gets bus number 3, so simDevice(1, 3) finds it while simDevice(1, 1)
    // still gives the original.
    SimDevice extra = *table.find(1, 1);
    extra.port = 3001;
    extra.busno = 3;
    extra.addr = 1;
    extra.strings[3] = QStringLiteral("SIM-MS-3001");
    table.devices.append(extra);
    return table;
}

// Four bytes with the lowest first: 0x4444 becomes 44 44 00 00. It builds the payload of the
// unlink request in completion_data().
QByteArray u32Le(uint32_t value)
{
    QByteArray bytes(4, '\0');
    putU32Le(bytes.data(), 0, value);
    return bytes;
}

// A standard GET_DESCRIPTOR request for the device descriptor: 0x80 is device to host, 6 the
// request, 0x0100 descriptor type 1 with index 0. The length goes both into the setup packet and
// into maxLength, and the latter decides how large the reply is: 64 gives 164 + 64 = 228 bytes.
VaraUrbRecord controlRead(uint16_t length)
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferControl;
    urb.endpoint = VaraUrbCodec::EndpointIn;
    urb.maxLength = length;
    urb.length = uint32_t(VaraUrbCodec::SetupSize);
    urb.bmRequestType = 0x80;
    urb.bRequest = 6;
    urb.wValue = 0x0100;
    urb.wLength = length;
    return urb;
}

// Bit 7 of the endpoint address marks the IN direction, so 0x82 is IN endpoint 2. The number of
// packets is not part of this record; the caller passes it to transfer() separately.
VaraUrbRecord isochronousRead(uint32_t length)
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferIsochronous;
    urb.endpoint = 0x82;
    urb.maxLength = length;
    return urb;
}

// The Auto-Connect list as the manager stores it, one map of keys an entry.
void writeAutoConnectEntries(const QList<QVariantMap> &entries)
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    // The explicit size is stored even for an empty list. A reader goes by that number, so entries
    // left over from a longer list would be ignored.
    settings->beginWriteArray(QLatin1String(SettingsKeys::autoConnect), int(entries.size()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        settings->setArrayIndex(int(i));
        // Every map brings its own keys, so the entries need not have the same fields.
        // autoConnectDeviceList() uses this to store a manufacturer that writeAutoConnectList()
        // does not write.
        for (auto it = entries[i].cbegin(); it != entries[i].cend(); ++it)
            settings->setValue(it.key(), it.value());
    }
    settings->endArray();
    settings->endGroup();
}

// The product text carries the index, so two entries for the same device still differ in that
// field. The ids are widened to unsigned because the settings store them as plain numbers.
void writeAutoConnectList(const QList<DEVICE_INFO> &devices)
{
    QList<QVariantMap> entries;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        entries.append({{QLatin1String(SettingsKeys::vendorId), unsigned(devices[i].idVendor)},
                        {QLatin1String(SettingsKeys::productId), unsigned(devices[i].idProduct)},
                        {QLatin1String(SettingsKeys::serialNumber), devices[i].serialNumber},
                        {QLatin1String(SettingsKeys::product), QStringLiteral("entry %1").arg(i)}});
    }
    writeAutoConnectEntries(entries);
}

// "vid:pid:serial" of every entry, in order.
QStringList autoConnectList()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    QStringList entries;
    // A store without the array gives a count of 0 and so an empty list, the same as a list whose
    // last entry was removed.
    const int count = settings->beginReadArray(QLatin1String(SettingsKeys::autoConnect));
    for (int i = 0; i < count; ++i) {
        settings->setArrayIndex(i);
        // The ids are printed in hexadecimal at their full stored width, without leading zeros. An
        // entry stored as 0x11234 that wrongly survived would show up as 11234 and not pass for
        // 1234.
        entries.append(QStringLiteral("%1:%2:%3")
                           .arg(settings->value(QLatin1String(SettingsKeys::vendorId)).toUInt(), 0, 16)
                           .arg(settings->value(QLatin1String(SettingsKeys::productId)).toUInt(), 0, 16)
                           .arg(settings->value(QLatin1String(SettingsKeys::serialNumber)).toString()));
    }
    settings->endArray();
    return entries;
}

// Has to produce the same form as autoConnectList(), hexadecimal ids without padding and the
// serial number last, because the tests compare the two as strings.
QString entryText(const DEVICE_INFO &info)
{
    return QStringLiteral("%1:%2:%3").arg(info.idVendor, 0, 16).arg(info.idProduct, 0, 16).arg(info.serialNumber);
}

// The key of one server's mask: the slots group, the server's own group, then the autoConnect key,
// which the options group uses for the device list as well. The three texts go into one arg()
// call, which replaces in a single pass, so a percent sign in a server name is not taken for a
// placeholder.
QString slotKey(const VARA_ADDRESS &server)
{
    return QStringLiteral("%1/%2/%3")
        .arg(QLatin1String(SettingsKeys::slots), serverGroupName(server), QLatin1String(SettingsKeys::autoConnect));
}

// Bit 0 stands for USB port 1, bit 1 for port 2 and so on. The settings object is a temporary that
// ends with the statement, and QSettings writes pending changes when it is destroyed.
void setAutoConnectMask(const VARA_ADDRESS &server, unsigned mask)
{
    managerSettings()->setValue(slotKey(server), mask);
}

// A mask that was not stored reads as 0, the same as one with every bit cleared. The tests
// therefore store a mask with bits set first and expect some of them to remain.
unsigned storedAutoConnectMask(const VARA_ADDRESS &server)
{
    return managerSettings()->value(slotKey(server), 0u).toUInt();
}

} // namespace

class TestServiceClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name plus _data, which fills the rows the test
    // then fetches by column name. Renaming one without the other, or a column in one place, shows
    // up at run time and not at compile time.
    void completion_data();
    void completion();
    void impossibleSizes();
    void pluginRoad();
    void pluginReplacesStaleState_data();
    void pluginReplacesStaleState();
    void refusals_data();
    void refusals();
    void plugoutByUser_data();
    void plugoutByUser();
    void serverMessages_data();
    void serverMessages();
    void lostConnection();
    void driverNodeLost();
    void heartbeatDropsSilentServer();
    void heartbeatSettings_data();
    void heartbeatSettings();
    void plugoutAll_data();
    void plugoutAll();
    void reactivationList_data();
    void reactivationList();
    void sessionOutlivesRemoval();
    void reconnectPauseClear_data();
    void reconnectPauseClear();
    void autoConnectDeviceList_data();
    void autoConnectDeviceList();
    void autoConnectMask_data();
    void autoConnectMask();

private:
    // Plugs the device in and waits until the stand-in and the bridge both
    // have it activated. Empty on success, else what went wrong.
    QString plugIn(const DEVICE_INFO &info, int *number = nullptr);
    std::shared_ptr<VARADeviceServer> session(const VARA_ADDRESS &server, bool tls = false);
    VaraDeviceState mountedState(const DEVICE_INFO &info);
    bool inReactivationList(const DEVICE_INFO &info);
    // The reference points into m_table, which stays unchanged after initTestCase().
    const SimDevice &simDevice(uint8_t addr, uint8_t busno) const;

    // First: every settings object of the test lands in its folder.
    TestSettingsSandbox m_sandbox;
    QTemporaryDir m_dir;
    SimDeviceServer m_server;
    SimVhci m_vhci;
    RecordingHost m_host;
    SimDeviceTable m_table;
    // Declared last and therefore destroyed first. The client keeps the address of m_host and
    // calls it from its own threads, so it must not outlive the members above.
    std::unique_ptr<ServiceClient> m_client;
};

void TestServiceClient::initTestCase()
{
    // The service reads the Vuvurov-Odevezuv list of the store it runs under.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    QVERIFY(m_dir.isValid());
    // The test keeps its own copy of the table, from which simDevice() builds expectations and
    // which the servers started inside single tests get as well. Server and test thus speak of the
    // same devices.
    m_table = testTable();
    m_server.setTable(m_table);
    SimServerConfig config;
    // Belongs to the TLS side, which completion() reaches through tlsPort(). The servers that
    // other tests start for themselves leave it at its default and are used through their plain
    // port.
    config.selfSigned = true;
    QString error;
    QVERIFY2(m_server.start(config, &error), qPrintable(error));
    const QString socketPath = m_dir.filePath(QStringLiteral("vhci.sock"));
    QVERIFY2(m_vhci.start(socketPath, &error), qPrintable(error));
    qputenv(VaraNodeTransport::SocketVariable, socketPath.toLocal8Bit());
    // Written only while a test switches the log on.
    logSetDirectory(m_dir.path());
}

void TestServiceClient::cleanupTestCase()
{
    m_client.reset();
    m_vhci.stop();
    m_server.stop();
}

void TestServiceClient::init()
{
    // The tests leave masks, device lists and heartbeat times behind. Both stores are emptied
    // before the client exists, so it cannot pick up values of the previous row.
    managerSettings()->clear();
    serviceSettings()->clear();
    m_host.clear();
    m_client = std::make_unique<ServiceClient>();
    // Set ahead of open(), so that the host is in place for whatever the bridge reports from then
    // on.
    m_client->setHost(&m_host);
    QVERIFY(m_client->open());
    QVERIFY(m_vhci.waitForLink(true, WaitMs));
}

void TestServiceClient::cleanup()
{
    // The link goes with the client; the stand-in lets go of its devices.
    m_client.reset();
    // Without this wait the next init() could take the old link for the new one and go on before
    // its own client is connected.
    QVERIFY(m_vhci.waitForLink(false, WaitMs));
}

// Returns text instead of using QVERIFY, because that macro leaves only the function it stands in,
// and with a plain return that does not fit a QString result. The caller checks the text with
// QVERIFY2 and so ends the test itself.
QString TestServiceClient::plugIn(const DEVICE_INFO &info, int *number)
{
    // pluginDevice() takes a pointer to a record it may change. The copy keeps the caller's record
    // as it was, so it still serves for later lookups.
    DEVICE_INFO record = info;
    const ServiceResult result = m_client->pluginDevice(&record, PluginByDeviceKey, L"tester");
    if (result != ResultSuccess)
        return QStringLiteral("plug-in gave %1").arg(result);
    const std::shared_ptr<VARADeviceServer> found = session(info.server, info.tlsFlag != 0);
    if (!found)
        return QStringLiteral("no session");
    // The instance number tells apart devices with the same bus number and address on different
    // servers, as heartbeatDropsSilentServer() has with (1, 1) on two of them. A result of 0 means
    // that none appeared in time.
    const int device = m_vhci.waitForDevice(info.busno, info.addr, found->instanceNumber(), WaitMs);
    if (device == 0)
        return QStringLiteral("the stand-in got no device");
    if (!m_vhci.waitForState(device, VaraStateActivated, WaitMs))
        return QStringLiteral("not activated: ") + m_vhci.device(device)->problem;
    QElapsedTimer timer;
    timer.start();
    while (mountedState(info) != VaraStateActivated) {
        if (timer.hasExpired(WaitMs))
            return QStringLiteral("the bridge saw state %1").arg(mountedState(info));
        QTest::qWait(10);
    }
    if (number)
        *number = device;
    return QString();
}

// Gives an empty pointer if there is no session for the address with this TLS setting. A plain and
// a TLS session to one server are different sessions. The shared pointer keeps the session alive
// even if the bridge drops it meanwhile.
std::shared_ptr<VARADeviceServer> TestServiceClient::session(const VARA_ADDRESS &server, bool tls)
{
    return m_client->sessions().findByAddress(server, tls);
}

// Looks the device up by server, ids and port, not by the number the driver gave it, so it works
// before and after a new plug-in of the same device.
VaraDeviceState TestServiceClient::mountedState(const DEVICE_INFO &info)
{
    return m_client->mountedDevices().getStateByPort(info.server, info.idVendor, info.idProduct, info.portNumber);
}

bool TestServiceClient::inReactivationList(const DEVICE_INFO &info)
{
    return m_client->reactivationList().contains(info, info.idVendor, info.idProduct, info.portNumber);
}

// The address comes first, then the bus number. The pair has to be in the table, since the result
// is dereferenced unchecked: (1, 1) is the storage device, (2, 0) the printer, (3, 0) the audio
// device, (4, 0) the echo device and (1, 3) the copy behind the hub.
const SimDevice &TestServiceClient::simDevice(uint8_t addr, uint8_t busno) const
{
    return *m_table.find(addr, busno);
}

// Chooses what completion() sets up and how the request gets in. Storage and AudioWithoutSession
// send it through a mounted device with transfer(); the other three hand a ready payload to
// raiseRequest() with an instance number of their own.
enum class Route {
    // The request names a session the bridge does not have.
    Raised,
    // The TLS session's instance, raised with TLS flag 0.
    TlsSession,
    // Through the plain session's storage device.
    Storage,
    // The plain session's storage device, raised with its instance.
    StorageRaised,
    // The audio device of a session that is gone.
    AudioWithoutSession,
};
Q_DECLARE_METATYPE(Route)

void TestServiceClient::completion_data()
{
    // The columns serve two ways in: payload and instance are for raised requests, urb for
    // transfers. For TlsSession and StorageRaised the 0 under instance is a filler that the
    // session's real number replaces. The packet count is both sent and expected back, and size,
    // status and error describe the reply.
    QTest::addColumn<Route>("route");
    QTest::addColumn<uint32_t>("instance");
    QTest::addColumn<uint8_t>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<VaraUrbRecord>("urb");
    QTest::addColumn<uint32_t>("packets");
    QTest::addColumn<uint32_t>("size");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");

    const VaraUrbRecord control = controlRead(64);
    const QByteArray controlRecord = VaraUrbCodec::encode(control);
    // The size is 164 bytes of header plus the 64 bytes the URB allows, although no data came.
    // Status 3 with error 19 is the answer in the rows where no session is found.
    QTest::newRow("no session with the instance") << Route::Raised << 0x7FFF0001u << uint8_t(VaraKindUrb)
                                                  << controlRecord << control << 0u << 228u << 3 << 19;
    QTest::newRow("instance 0") << Route::Raised << 0u << uint8_t(VaraKindUrb) << controlRecord << control << 0u
                                << 228u << 3 << 19;
    // A session with this instance does exist here. The lookup still fails because the TLS flag is
    // part of the key, as sessionOutlivesRemoval() shows on the list itself.
    QTest::newRow("TLS flag differs from the session's") << Route::TlsSession << 0u << uint8_t(VaraKindUrb)
                                                          << controlRecord << control << 0u << 228u << 3 << 19;
    // Five packet descriptors of 16 bytes would make the reply 80 bytes longer. It stays at 164 +
    // 64 = 228 since descriptors belong to isochronous transfers, while the count of 5 is still
    // returned in the header.
    QTest::newRow("control read ignores the packet count") << Route::Storage << 0u << uint8_t(VaraKindUrb)
                                                            << QByteArray() << control << 5u << 228u << 0 << 0;
    // The reply has room for the data and for eight descriptors of 16 bytes, 164 + 1024 + 128 =
    // 1316 bytes, even though no server filled them.
    QTest::newRow("isochronous without session") << Route::AudioWithoutSession << 0u << uint8_t(VaraKindUrb)
                                                 << QByteArray() << isochronousRead(1024) << 8u
                                                 << 164u + 1024u + 128u << 3 << 19;
    // The payload is the number of the URB to unlink. That it is no longer pending is not an
    // error: the reply is the bare header with status 0.
    QTest::newRow("unlink of an answered URB") << Route::StorageRaised << 0u << uint8_t(VaraKindUnlinkUrb)
                                               << u32Le(0x4444) << VaraUrbRecord() << 0u << 164u << 0 << 0;
    // The session and the device are both there, so it is the kind that gets refused, with an
    // error of its own, 71 instead of 19. The request is still completed, with the bare header.
    QTest::newRow("kind that is not forwarded") << Route::StorageRaised << 0u << uint8_t(6) << QByteArray(2, '\1')
                                                << VaraUrbRecord() << 0u << 164u << 3 << 71;
}

void TestServiceClient::completion()
{
    QFETCH(Route, route);
    QFETCH(uint32_t, instance);
    QFETCH(uint8_t, kind);
    QFETCH(QByteArray, payload);
    QFETCH(VaraUrbRecord, urb);
    QFETCH(uint32_t, packets);
    QFETCH(uint32_t, size);
    QFETCH(int, status);
    QFETCH(int, error);

    const SimDevice &storage = simDevice(1, 1);
    const DEVICE_INFO storageInfo = deviceRecord(storage, ipv4Loopback(m_server.plainPort()));
    // Used as they are for Raised and TlsSession, where the missing session settles the outcome.
    // StorageRaised replaces them with the numbers of the plugged-in device.
    uint8_t busno = 9;
    uint8_t addr = 9;
    SimVhciOutcome outcome;
    switch (route) {
    case Route::Raised:
        break;
    case Route::TlsSession: {
        DEVICE_INFO tls = storageInfo;
        tls.tlsFlag = 1;
        tls.tlsPort = m_server.tlsPort();
        QString problem = plugIn(tls);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The instance of a live TLS session, while the request below is raised without the TLS
        // flag. The session is looked up with true, since the default would search for a plain
        // one.
        instance = session(tls.server, true)->instanceNumber();
        break;
    }
    case Route::Storage:
    case Route::StorageRaised: {
        int number = 0;
        const QString problem = plugIn(storageInfo, &number);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        if (route == Route::Storage) {
            outcome = m_vhci.transfer(number, urb, packets, WaitMs);
        } else {
            instance = session(storageInfo.server)->instanceNumber();
            busno = storage.busno;
            addr = storage.addr;
        }
        break;
    }
    case Route::AudioWithoutSession: {
        int number = 0;
        const QString problem = plugIn(deviceRecord(simDevice(3, 0), storageInfo.server), &number);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Takes the session off the list behind the bridge's back while the driver keeps its
        // device. The transfer therefore still starts at the device and finds no session once it
        // reaches the bridge.
        QVERIFY(m_client->sessions().remove(session(storageInfo.server).get()));
        outcome = m_vhci.transfer(number, urb, packets, WaitMs);
        break;
    }
    }
    if (route != Route::Storage && route != Route::AudioWithoutSession)
        outcome = m_vhci.raiseRequest(kind, payload, instance, busno, addr, 0x5150, WaitMs);

    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    const QByteArray &reply = outcome.reply;
    // The number of bytes received and the size field inside the header are separate values, so
    // both are compared with the expected size.
    QCOMPARE(uint32_t(reply.size()), size);
    QCOMPARE(VaraSetUrb::size(reply), size);
    QCOMPARE(VaraSetUrb::kind(reply), kind);
    QCOMPARE(VaraSetUrb::status(reply), status);
    QCOMPARE(VaraSetUrb::error(reply), error);
    QCOMPARE(VaraSetUrb::isoPacketCount(reply), packets);
    // The reply is sized by the maximum length, but the data length tells how much the server
    // really delivered. A device descriptor is shorter than the 64 bytes asked for, so the two
    // differ here.
    if (route == Route::Storage)
        QCOMPARE(VaraSetUrb::dataLength(reply), uint32_t(storage.deviceDescriptor.size()));
    if (urb.transferType == VaraUrbCodec::TransferIsochronous) {
        // Nobody answered: every descriptor still says so.
        for (uint32_t i = 0; i < packets; ++i) {
            // The descriptors are read from the start of the payload, 16 bytes each, so the last
            // of eight begins 112 bytes in.
            VaraIsoPacket packet;
            QCOMPARE(VaraIsoPacketCodec::decode(reply.mid(qsizetype(VaraSetUrb::OffPayload + i * 16), 16), packet),
                     ResultSuccess);
            QCOMPARE(packet.dataOffset, VaraIsoPacketCodec::UnfilledDataOffset);
        }
    }
    QCOMPARE(m_vhci.counters().badCompletions, uint64_t(0));
}

// Sizes the driver link would never hand over: the bridge still completes
// the request, without allocating what the numbers ask for.
void TestServiceClient::impossibleSizes()
{
    VaraGetUrbHead head;
    head.noticeNumber = 0x7FFFFFF0;
    head.kind = VaraKindUrb;
    head.requestFlags = 0xFFFFFFFF;
    // The largest trap is the sum: 0xFFFFFFF0 plus the 164 bytes of header wraps to 148 in 32
    // bits, so a size computed that way would look small and valid.
    VaraUrbRecord urb = isochronousRead(0xFFFFFFF0);
    const uint64_t strays = m_vhci.counters().strays;
    // Calls the bridge's entry point directly, past the driver link. Each of the two calls must
    // end in one completion, hence the two additional strays expected below.
    m_client->cb_processURB(VaraGetUrb::encode(head, VaraUrbCodec::encode(urb)));
    // Too short for the URB's maximum length.
    m_client->cb_processURB(QByteArray(20, '\x7f'));
    QTRY_COMPARE_WITH_TIMEOUT(m_vhci.counters().strays, strays + 2, WaitMs);
}

void TestServiceClient::pluginRoad()
{
    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const DEVICE_INFO echoDevice = deviceRecord(simDevice(4, 0), server);
    const DEVICE_INFO audio = deviceRecord(simDevice(3, 0), server);
    int echoNumber = 0;
    int audioNumber = 0;
    QString problem = plugIn(echoDevice, &echoNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = plugIn(audio, &audioNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Both devices are on the same server and share one session. The claim count of 2 shows that
    // each of them was claimed through it.
    QCOMPARE(m_client->sessions().count(), 1);
    const std::shared_ptr<VARADeviceServer> forwarding = session(server);
    QCOMPARE(forwarding->claimCount(), 2u);
    QCOMPARE(m_vhci.device(echoNumber)->plugin.instance, forwarding->instanceNumber());
    // A time-out of 0 asks for the present state without waiting. The plug-ins must already have
    // set the event.
    QCOMPARE(waitForEvent(m_client->stateChangeEvent(), 0), 0);
    {
        // findMountedDevice() returns a plain pointer into the list, which stays valid while the
        // list is locked. The block ends the lock before the transfers below begin.
        const USBMountedDeviceList::Locked locked = m_client->mountedDevices().locked();
        const USBMountedDevice *device = m_client->findMountedDevice(echoDevice);
        QVERIFY(device);
        // The stand-in answers the query with its own number.
        const DEVICE_INFO stored = device->deviceInfo();
        QCOMPARE(stored.driverDataLength, uint16_t(4));
        QCOMPARE(getU32Le(stored.driverData.data(), 0), uint32_t(echoNumber));
        QCOMPARE(device->userName(), QStringLiteral("tester"));
    }

    // Sixteen rounds of 4096 bytes make 65536 bytes each way, the figure the counters are compared
    // with further down.
    const SimVhciEchoResult echo = m_vhci.echo(echoNumber, 16, 4096, WaitMs);
    QVERIFY2(echo.problem.isEmpty(), qPrintable(echo.problem));
    QCOMPARE(echo.mismatches, 0u);
    QCOMPARE(echo.failures, 0u);
    QCOMPARE(echo.bytesIn, uint64_t(16 * 4096));

    const SimVhciOutcome iso = m_vhci.transfer(audioNumber, isochronousRead(8 * 96), 8, WaitMs);
    QVERIFY2(iso.completed, qPrintable(iso.problem));
    // Eight packets of 96 bytes give 768 bytes of data, and the eight descriptors another 128, so
    // the reply has 1060 bytes. For isochronous transfers the data length counts the descriptors
    // too, unlike the reply to a control read.
    QCOMPARE(uint32_t(iso.reply.size()), 164u + 768u + 128u);
    QCOMPARE(VaraSetUrb::status(iso.reply), 0);
    QCOMPARE(VaraSetUrb::isoPacketCount(iso.reply), 8u);
    QCOMPARE(VaraSetUrb::dataLength(iso.reply), 768u + 128u);

    uint64_t sent = 0;
    uint64_t received = 0;
    m_client->getTransferCounters(server, false, sent, received);
    QVERIFY(sent >= 16 * 4096);
    // The comma expression reads the counters anew at every attempt, since the received count may
    // lag behind the completions. The inner parentheses keep the macro from splitting it into
    // several arguments.
    QTRY_VERIFY_WITH_TIMEOUT((m_client->getTransferCounters(server, false, sent, received), received >= 16 * 4096),
                             WaitMs);
    uint64_t uncompressed = 0;
    uint64_t compressed = 0;
    m_client->getCompressionInfo(server, echoDevice.busno, echoDevice.addr, false, uncompressed, compressed);
    QVERIFY(uncompressed >= 16 * 4096);
    // The variable still holds the figure of the previous call, so the 0 shows that the result is
    // overwritten even when there is nothing to report.
    m_client->getCompressionInfo(server, echoDevice.busno, echoDevice.addr, true, uncompressed, compressed);
    QCOMPARE(uncompressed, uint64_t(0));
    QCOMPARE(m_vhci.counters().badCompletions, uint64_t(0));
}

void TestServiceClient::pluginReplacesStaleState_data()
{
    QTest::addColumn<bool>("staleSession");

    QTest::newRow("mounted device of a session that is gone") << false;
    QTest::newRow("session that lost its connection") << true;
}

void TestServiceClient::pluginReplacesStaleState()
{
    QFETCH(bool, staleSession);

    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const DEVICE_INFO storage = deviceRecord(simDevice(1, 1), server);
    uint32_t staleInstance = 0x4242;
    // A different device opens the session, which is then disconnected under the bridge. The
    // storage device is not mounted yet, so what its plug-in meets is the dead session and nothing
    // of its own.
    if (staleSession) {
        const QString problem = plugIn(deviceRecord(simDevice(2, 0), server));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const std::shared_ptr<VARADeviceServer> old = session(server);
        staleInstance = old->instanceNumber();
        old->disconnect();
    } else {
        // What a failed plug-in leaves: state 7, the instance of its session.
        m_client->mountedDevices().append(std::make_unique<USBMountedDevice>(storage, staleInstance));
    }

    const QString problem = plugIn(storage);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const std::shared_ptr<VARADeviceServer> current = session(server);
    QVERIFY(current->isConnected());
    QVERIFY(current->instanceNumber() != staleInstance);
    // Still one session, so the dead one was replaced and not merely joined by a second.
    QCOMPARE(m_client->sessions().count(), 1);
    const USBMountedDeviceList::Locked locked = m_client->mountedDevices().locked();
    // The entry has to name the new session. With the old instance the device's requests would
    // find no session, as the rows of completion() show.
    QCOMPARE(m_client->findMountedDevice(storage)->instance(), current->instanceNumber());
}

enum class Refusal { PluginNoRecord, PluginNoLink, PlugoutNoLink, PlugoutAllNoLink, PlugoutNone, PlugoutUnknown,
                     EjectUnknown };
Q_DECLARE_METATYPE(Refusal)

void TestServiceClient::refusals_data()
{
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<ServiceResult>("result");

    QTest::newRow("plug-in without a record") << Refusal::PluginNoRecord << ResultInvalidParameter;
    QTest::newRow("plug-in without the driver link") << Refusal::PluginNoLink << ResultInvalidParameter;
    QTest::newRow("plug-out without the driver link") << Refusal::PlugoutNoLink << ResultInvalidParameter;
    QTest::newRow("plug-out of all without the driver link") << Refusal::PlugoutAllNoLink << ResultInvalidParameter;
    QTest::newRow("plug-out of no device") << Refusal::PlugoutNone << ResultNotActivated;
    QTest::newRow("plug-out of a device in state 7") << Refusal::PlugoutUnknown << ResultNotActivated;
    // Asked all the same: the driver does not know it.
    QTest::newRow("eject of a device in state 7") << Refusal::EjectUnknown << ResultDriverError;
}

void TestServiceClient::refusals()
{
    QFETCH(Refusal, refusal);
    QFETCH(ServiceResult, result);

    if (refusal == Refusal::PluginNoLink || refusal == Refusal::PlugoutNoLink || refusal == Refusal::PlugoutAllNoLink) {
        m_client.reset();
        QVERIFY(m_vhci.waitForLink(false, WaitMs));
        m_client = std::make_unique<ServiceClient>();
    }
    DEVICE_INFO info = deviceRecord(simDevice(1, 1), ipv4Loopback(m_server.plainPort()));
    // The list takes ownership and returns a plain pointer to the entry. No session has the
    // instance 0x4343 and the driver was not told of the device, so this is an entry that exists
    // in the bridge alone.
    auto *unknown = m_client->mountedDevices().append(std::make_unique<USBMountedDevice>(info, 0x4343));
    ServiceResult got = ResultSuccess;
    switch (refusal) {
    case Refusal::PluginNoRecord:
        got = m_client->pluginDevice(nullptr, PluginByDeviceKey, L"tester");
        break;
    case Refusal::PluginNoLink:
        got = m_client->pluginDevice(&info, PluginByDeviceKey, L"tester");
        // The refusal comes before any connection is made, so no session may be left behind.
        QCOMPARE(m_client->sessions().count(), 0);
        break;
    case Refusal::PlugoutNoLink:
    case Refusal::PlugoutUnknown:
        // The same entry gives two results: without the link ResultInvalidParameter, with it
        // ResultNotActivated. The link is thus checked ahead of the device's state, and reordering
        // the two would change what callers see.
        got = m_client->plugoutDevice(unknown, true);
        break;
    case Refusal::PlugoutAllNoLink:
        got = m_client->plugoutAllDevices();
        break;
    case Refusal::PlugoutNone:
        got = m_client->plugoutDevice(nullptr, true);
        break;
    case Refusal::EjectUnknown:
        got = m_client->ejectDevice(unknown, false);
        break;
    }
    QCOMPARE(got, result);
}

void TestServiceClient::plugoutByUser_data()
{
    QTest::addColumn<bool>("eject");

    QTest::newRow("plug-out") << false;
    QTest::newRow("eject") << true;
}

void TestServiceClient::plugoutByUser()
{
    QFETCH(bool, eject);

    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const DEVICE_INFO hubbed = deviceRecord(simDevice(1, 3), server);
    // Checks the table first, because the expected mask further down holds for a device behind the
    // hub of port 3.
    QCOMPARE(hubbed.portNumber, 3001u);
    DEVICE_INFO other = deviceRecord(simDevice(2, 0), server);
    // Ports 1 to 3 are set. Removing USB port 3 leaves 0x7 without 0x4, which is 0x3.
    setAutoConnectMask(server, 0x7);
    // The other device is listed twice on purpose. Rewriting the list drops the hub's device and
    // merges the duplicates, so one entry is expected afterwards.
    writeAutoConnectList({other, hubbed, other});
    int number = 0;
    const QString problem = plugIn(hubbed, &number);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The request log covers the whole run, so the release is recognised as one more than before.
    const int releases = m_server.requestLog().count(CmdReleaseDevice);

    {
        // The lock is held across the call and the reading of the origin. Once it is free, the
        // release may take the device off the list and leave the pointer dangling.
        const USBMountedDeviceList::Locked locked = m_client->mountedDevices().locked();
        USBMountedDevice *device = m_client->findMountedDevice(hubbed);
        QVERIFY(device);
        const ServiceResult result =
            eject ? m_client->ejectDevice(device, true) : m_client->plugoutDevice(device, true);
        QCOMPARE(result, ResultSuccess);
        QCOMPARE(device->plugoutOrigin(), PlugoutRequested);
    }
    // Port 3001 is USB port 3: bit 2.
    QCOMPARE(storedAutoConnectMask(server), 0x3u);
    QCOMPARE(autoConnectList(), QStringList{entryText(other)});
    // The mask and the list both changed, yet one notification goes out for the two.
    QCOMPARE(m_host.notifications(), QList<int>{RyxLocal::NotifyConfigChanged});

    QVERIFY(m_vhci.waitForState(number, VaraStateReleased, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->mountedDevices().count(), 0, WaitMs);
    QVERIFY(m_server.requestLog().waitForCount(CmdReleaseDevice, releases + 1, WaitMs));
    QVERIFY(!inReactivationList(hubbed));
    // A plug-out the user asked for is not an incident, so the system log stays empty, in contrast
    // to the removals in serverMessages() and lostConnection().
    QCOMPARE(m_host.messageCount(), 0);
}

enum class ServerMessage { DeviceRemoved, OwnerOusted, OwnerOustedTaken, OwnerOustedKeyExpires };
Q_DECLARE_METATYPE(ServerMessage)

void TestServiceClient::serverMessages_data()
{
    // Every row starts from the mask 0x3 with the device on port 1. The columns tell whether the
    // device leaves the driver, whether it is kept for a reconnection, what remains of the mask,
    // how often the host is told and which text message 106 has.
    QTest::addColumn<ServerMessage>("message");
    QTest::addColumn<bool>("leaves");
    QTest::addColumn<bool>("reactivated");
    QTest::addColumn<unsigned>("mask");
    QTest::addColumn<int>("passedOn");
    QTest::addColumn<QString>("systemLog");

    // The device may come back, so port 1 stays in the mask and the device goes on the
    // reactivation list.
    QTest::newRow("device removed")
        << ServerMessage::DeviceRemoved << true << true << 0x3u << 0
        << QStringLiteral("127.0.0.1, port 1: The device has been removed unintentionally.");
    // Another user has the device now. Bit 0 is cleared, 0x3 becoming 0x2, and the device is not
    // kept, so the bridge does not try to take it back.
    QTest::newRow("owner ousted") << ServerMessage::OwnerOusted << true << false << 0x2u << 0 << QString();
    QTest::newRow("owner ousted, long form") << ServerMessage::OwnerOustedTaken << true << false << 0x2u << 1
                                             << QString();
    QTest::newRow("port key expires") << ServerMessage::OwnerOustedKeyExpires << false << false << 0x3u << 1
                                      << QString();
}

void TestServiceClient::serverMessages()
{
    QFETCH(ServerMessage, message);
    QFETCH(bool, leaves);
    QFETCH(bool, reactivated);
    QFETCH(unsigned, mask);
    QFETCH(int, passedOn);
    QFETCH(QString, systemLog);

    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const SimDevice &sim = simDevice(1, 1);
    const DEVICE_INFO storage = deviceRecord(sim, server);
    setAutoConnectMask(server, 0x3);
    int number = 0;
    const QString problem = plugIn(storage, &number);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The plug-in just made opened the newest connection, so the last id is the client's. Opening
    // another one in between would send the message to the wrong peer.
    const int connection = m_server.connectionIds().last();

    varaOusted ousted;
    ousted.addr = sim.addr;
    ousted.busno = sim.busno;
    switch (message) {
    case ServerMessage::DeviceRemoved:
        QVERIFY(m_server.sendDeviceRemoved(connection, sim.addr, sim.busno));
        break;
    case ServerMessage::OwnerOusted:
        QVERIFY(m_server.sendOwnerOusted(connection, sim.addr, sim.busno));
        break;
    case ServerMessage::OwnerOustedTaken:
        QVERIFY(m_server.sendOwnerOustedEx(connection, ousted));
        break;
    case ServerMessage::OwnerOustedKeyExpires:
        // As a signed byte, -128 has just the top bit set. Together with the 60 seconds it makes
        // this message a warning instead of the loss of the device.
        ousted.flags = int8_t(-128);
        ousted.expirySeconds = 60;
        QVERIFY(m_server.sendOwnerOustedEx(connection, ousted));
        break;
    }

    if (leaves) {
        QVERIFY(m_vhci.waitForState(number, VaraStateReleased, WaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(m_client->mountedDevices().count(), 0, WaitMs);
    } else {
        // First waits until the bridge has handled the message, then grants another 200 ms in
        // which a wrong plug-out would show. Checking at once would pass simply because nothing
        // had happened yet.
        QTRY_COMPARE_WITH_TIMEOUT(m_host.oustedCount(), passedOn, WaitMs);
        QTest::qWait(200);
        QCOMPARE(m_vhci.device(number)->state, VaraStateActivated);
        QCOMPARE(mountedState(storage), VaraStateActivated);
    }
    QCOMPARE(m_host.oustedCount(), passedOn);
    QCOMPARE(inReactivationList(storage), reactivated);
    QCOMPARE(storedAutoConnectMask(server), mask);
    QCOMPARE(m_host.messages(106), systemLog.isEmpty() ? QStringList() : QStringList{systemLog});
}

// A server that goes away: its devices leave the driver and come back on the
// reactivation list, except those the Vuvurov-Odevezuv list plugs in anyway.
void TestServiceClient::lostConnection()
{
    // A server of its own, because stopping the shared one would break the tests that follow.
    SimDeviceServer lost;
    lost.setTable(m_table);
    QString error;
    QVERIFY2(lost.start(SimServerConfig(), &error), qPrintable(error));
    const VARA_ADDRESS server = ipv4Loopback(lost.plainPort());
    const DEVICE_INFO storage = deviceRecord(simDevice(1, 1), server);
    const DEVICE_INFO audio = deviceRecord(simDevice(3, 0), server);
    writeAutoConnectList({audio});
    int storageNumber = 0;
    int audioNumber = 0;
    QString problem = plugIn(storage, &storageNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = plugIn(audio, &audioNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    lost.stop();
    QVERIFY(m_vhci.waitForState(storageNumber, VaraStateReleased, WaitMs));
    QVERIFY(m_vhci.waitForState(audioNumber, VaraStateReleased, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->mountedDevices().count(), 0, WaitMs);
    // Two devices are lost but the server is reported once, by its address and without a port.
    QCOMPARE(m_host.messages(107),
             QStringList{QStringLiteral("127.0.0.1: The server has been removed unintentionally.")});
    QVERIFY(inReactivationList(storage));
    QVERIFY(!inReactivationList(audio));
    // The count shows that the storage device is on the list once, although both the lost
    // connection and the release of the device pass through the bridge.
    QCOMPARE(m_client->reactivationList().entries().size(), 1);
    // The release found the session disconnected and dropped it.
    QTRY_COMPARE_WITH_TIMEOUT(m_client->sessions().count(), 0, WaitMs);
}

// The stand-in restarted: message 109 once per failure however many
// attempts it takes, the devices gone and released at the server, the one
// not in the Vuvurov-Odevezuv list kept for the reconnection, plug-ins
// refused meanwhile; message 110 and the host told once the node answers.
void TestServiceClient::driverNodeLost()
{
    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const DEVICE_INFO storage = deviceRecord(simDevice(1, 1), server);
    const DEVICE_INFO audio = deviceRecord(simDevice(3, 0), server);
    writeAutoConnectList({audio});
    QString problem = plugIn(storage);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = plugIn(audio);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The plug-ins have set the event. Unless it is reset here, the wait below would succeed
    // without the failure having signalled anything.
    resetEvent(m_client->stateChangeEvent());

    const QString socketPath = m_vhci.socketPath();
    m_vhci.stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_client->mountedDevices().count(), 0, WaitMs);
    // The event follows the list, from the reader thread.
    QCOMPARE(waitForEvent(m_client->stateChangeEvent(), WaitMs), 0);
    QVERIFY(inReactivationList(storage));
    QVERIFY(!inReactivationList(audio));
    // Owner 0 means that the server considers the device free. The sessions to the server are
    // still intact, so the bridge can give the devices back although the driver is gone.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.state().owner(storage.addr, storage.busno) == 0
                                 && m_server.state().owner(audio.addr, audio.busno) == 0,
                             WaitMs);
    DEVICE_INFO record = audio;
    QCOMPARE(m_client->pluginDevice(&record, PluginByDeviceKey, L"tester"), ResultDriverError);
    // The attempts 1 s and 3 s after the failure have failed by now.
    QTest::qWait(3500);
    QCOMPARE(m_host.messages(109).size(), 1);
    QCOMPARE(m_host.messages(110).size(), 0);

    QVERIFY(m_vhci.start(socketPath));
    // Longer than WaitMs because the gaps between the attempts grow, from 1 s to 2 s at first, and
    // the next one may come late.
    QVERIFY(m_vhci.waitForLink(true, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(m_host.restoredCount(), 1, WaitMs);
    QCOMPARE(m_host.messages(110),
             QStringList{QStringLiteral("The USB host controller driver answers again.")});
    // A successful plug-in also takes the device off the reactivation list, so it is not plugged
    // in a second time.
    problem = plugIn(storage);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!inReactivationList(storage));

    // A second failure is a second message.
    m_vhci.stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_host.messages(109).size(), 2, WaitMs);
    QVERIFY(m_vhci.start(socketPath));
    QVERIFY(m_vhci.waitForLink(true, 10000));
}

void TestServiceClient::heartbeatDropsSilentServer()
{
    // One second between heartbeats keeps the test short. It is set before start(), which begins
    // the heartbeat.
    serviceSettings()->setValue(QLatin1String(SettingsKeys::serverHeartbeatTimeout), 1);
    SimDeviceServer silent;
    silent.setTable(m_table);
    SimServerConfig config;
    config.ipv6 = true;
    QString error;
    QVERIFY2(silent.start(config, &error), qPrintable(error));
    // Its heartbeat answers fail, so its acknowledged counter stays behind.
    SimAnswerOptions failing;
    // Limited to the heartbeat command, so the plug-in on this server still succeeds and the
    // connection itself stays up. The bridge has to notice the trouble from the missing
    // acknowledgement.
    failing.matchCommand = CmdHeartbeat;
    failing.failStatus = VaraStatusInternalError;
    failing.failError = 1;
    silent.setAnswerOptions(failing);

    const DEVICE_INFO healthy = deviceRecord(simDevice(1, 1), ipv4Loopback(m_server.plainPort()));
    const DEVICE_INFO dropped = deviceRecord(simDevice(1, 1), ipv6Loopback(silent.plainPort()));
    int droppedNumber = 0;
    QString problem = plugIn(healthy);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = plugIn(dropped, &droppedNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The other plug-in tests do without start(), as the requests are served once open() has run.
    // The heartbeat is what start() adds here.
    QVERIFY(m_client->start());

    QTRY_COMPARE_WITH_TIMEOUT(m_host.messages(108), QStringList{QStringLiteral("::1: Heartbeat error.")}, 10000);
    // 107 follows once the disconnect has drained the session.
    QTRY_COMPARE_WITH_TIMEOUT(m_host.messages(107),
                              QStringList{QStringLiteral("::1: The server has been removed unintentionally.")}, WaitMs);
    QVERIFY(m_vhci.waitForState(droppedNumber, VaraStateReleased, WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(inReactivationList(dropped), WaitMs);
    // The healthy server answered every heartbeat and nothing else since.
    QTest::qWait(2500);
    // After 2.5 s more, over two further intervals, there is still one heartbeat error, so the
    // dropped server is not reported again and the healthy one not at all.
    QCOMPARE(m_host.messages(108).size(), 1);
    QCOMPARE(m_client->sessions().count(), 1);
    QVERIFY(session(healthy.server));
    QCOMPARE(mountedState(healthy), VaraStateActivated);
    m_client->stop();
    silent.stop();
}

void TestServiceClient::heartbeatSettings_data()
{
    QTest::addColumn<QVariant>("serverSeconds");
    QTest::addColumn<QVariant>("driverSeconds");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("lines");
    QTest::addColumn<uint32_t>("driverTimeout");

    const QString driverLine = QStringLiteral("Service: set new driver heartbeat timeout (driver <- servive): 300\n");
    // The trailing line break is part of the text searched for, so a time-out of 3000 would not
    // count as 300.
    QTest::newRow("driver time-out changed") << QVariant(1) << QVariant(300) << 2500 << driverLine << 1 << 300u;
    // An invalid QVariant means that the key is not written. The line must then be absent, with 0
    // matches expected, and the driver keeps its own default.
    QTest::newRow("driver time-out left at 180") << QVariant(1) << QVariant() << 1500 << driverLine << 0
                                                 << SimVhci::DefaultHeartbeatSeconds;
    QTest::newRow("server heartbeat off") << QVariant(0) << QVariant() << 300
                                          << QStringLiteral("Service: heartbeat to tesmo server disabled.\n") << 1
                                          << SimVhci::DefaultHeartbeatSeconds;
}

void TestServiceClient::heartbeatSettings()
{
    QFETCH(QVariant, serverSeconds);
    QFETCH(QVariant, driverSeconds);
    QFETCH(int, waitMs);
    QFETCH(QString, line);
    QFETCH(int, lines);
    QFETCH(uint32_t, driverTimeout);

    // The log keeps its file open across rows: each row reads what it added.
    QFile file(m_dir.filePath(QStringLiteral("kvxryx-0-1.log")));
    // The size before the run is where this row's lines begin. A file that does not exist yet
    // counts as empty.
    const qint64 before = file.exists() ? file.size() : 0;
    logSetEnabled(true, 0);
    const std::unique_ptr<QSettings> settings = serviceSettings();
    settings->setValue(QLatin1String(SettingsKeys::serverHeartbeatTimeout), serverSeconds);
    if (driverSeconds.isValid())
        settings->setValue(QLatin1String(SettingsKeys::driverHeartbeatTimeout), driverSeconds);
    settings->sync();

    QVERIFY(m_client->start());
    QTest::qWait(waitMs);
    // Only the duration of stop() is measured. The threads may be asleep in a long wait, or in one
    // without end when the heartbeat is off, and must be woken.
    QElapsedTimer stopping;
    stopping.start();
    m_client->stop();
    // Even a wait without time-out ends at once.
    QVERIFY(stopping.elapsed() < 2000);
    logSetEnabled(false, 0);

    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(before));
    const QString log = QString::fromLatin1(file.readAll());
    QCOMPARE(int(log.count(line)), lines);
    QCOMPARE(m_vhci.heartbeatSeconds(), driverTimeout);
}

void TestServiceClient::plugoutAll_data()
{
    QTest::addColumn<bool>("unknownDevice");
    QTest::addColumn<ServiceResult>("result");

    QTest::newRow("every device known to the driver") << false << ResultSuccess;
    QTest::newRow("one device the driver does not know") << true << ResultDriverError;
}

void TestServiceClient::plugoutAll()
{
    QFETCH(bool, unknownDevice);
    QFETCH(ServiceResult, result);

    const VARA_ADDRESS server = ipv4Loopback(m_server.plainPort());
    const DEVICE_INFO storage = deviceRecord(simDevice(1, 1), server);
    const DEVICE_INFO printer = deviceRecord(simDevice(2, 0), server);
    int storageNumber = 0;
    int printerNumber = 0;
    QString problem = plugIn(storage, &storageNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = plugIn(printer, &printerNumber);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // This entry is in the bridge's list alone. The driver refuses its plug-out, which turns the
    // overall result into an error.
    if (unknownDevice)
        m_client->mountedDevices().append(std::make_unique<USBMountedDevice>(deviceRecord(simDevice(3, 0), server), 0x4444));

    // One failure does not end the loop: both real devices are released in either row. The entry
    // the driver does not know stays behind, hence the count of 1 below.
    QCOMPARE(m_client->plugoutAllDevices(), result);
    QVERIFY(m_vhci.waitForState(storageNumber, VaraStateReleased, WaitMs));
    QVERIFY(m_vhci.waitForState(printerNumber, VaraStateReleased, WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->mountedDevices().count(), unknownDevice ? 1 : 0, WaitMs);
    // Origin 1: none of them is to come back.
    QCOMPARE(m_client->reactivationList().entries().size(), 0);
}

enum class ListStep { Add, RemoveByPort, Remove };
Q_DECLARE_METATYPE(ListStep)

void TestServiceClient::reactivationList_data()
{
    // The argument is the record handed to the step, and port counts for RemoveByPort alone; the
    // other rows put 0 there. The last column is the number of entries left.
    QTest::addColumn<DEVICE_INFO>("stored");
    QTest::addColumn<ListStep>("step");
    QTest::addColumn<DEVICE_INFO>("argument");
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<int>("left");

    DEVICE_INFO hub;
    hub.server = ipv4Loopback(9200);
    hub.idVendor = 0x1234;
    hub.idProduct = 0x5678;
    hub.portNumber = 3001;
    DEVICE_INFO sameIds = hub;
    // The server is recognised by its address, so another port is the same server. A device
    // plugged in over TLS and over the plain port is listed once.
    sameIds.server.port = 9443;
    DEVICE_INFO otherServer = hub;
    otherServer.server.address[3] = 2;
    DEVICE_INFO linkLocal = hub;
    linkLocal.server = ipv6Loopback(9200);
    linkLocal.server.interfaceIndex = 2;
    DEVICE_INFO otherScope = linkLocal;
    otherScope.server.interfaceIndex = 3;

    QTest::newRow("same device on another server port is not added twice")
        << hub << ListStep::Add << sameIds << 0u << 1;
    QTest::newRow("other server is added") << hub << ListStep::Add << otherServer << 0u << 2;
    QTest::newRow("IPv6 on another interface is added") << linkLocal << ListStep::Add << otherScope << 0u << 2;
    QTest::newRow("hub port counts as its USB port") << hub << ListStep::RemoveByPort << hub << 3u << 0;
    // The thousands digit is the USB port: 3001 and 3002 are different hub ports but both belong
    // to USB port 3, so the entry goes.
    QTest::newRow("hub port given as the port") << hub << ListStep::RemoveByPort << hub << 3002u << 0;
    QTest::newRow("other USB port stays") << hub << ListStep::RemoveByPort << hub << 2u << 1;
    QTest::newRow("other server stays") << hub << ListStep::Remove << otherServer << 0u << 1;
    // Port 3 and the stored 3001 are the same USB port, and the vendor id differs on purpose:
    // removal goes by server and USB port, not by the ids. The lambda is called on the spot and
    // its result becomes the argument.
    QTest::newRow("remove takes the record's USB port") << hub << ListStep::Remove << [&] {
        DEVICE_INFO neighbour = hub;
        neighbour.portNumber = 3;
        neighbour.idVendor = 0x9999;
        return neighbour;
    }() << 0u << 0;
}

void TestServiceClient::reactivationList()
{
    QFETCH(DEVICE_INFO, stored);
    QFETCH(ListStep, step);
    QFETCH(DEVICE_INFO, argument);
    QFETCH(uint32_t, port);
    QFETCH(int, left);

    // Works on a list of its own, so neither the client nor the driver can add or remove entries.
    CDeviceInfoList list;
    list.addIfAbsent(stored);
    switch (step) {
    case ListStep::Add:
        list.addIfAbsent(argument);
        break;
    case ListStep::RemoveByPort:
        list.removeByPort(argument, port);
        break;
    case ListStep::Remove:
        list.remove(argument);
        break;
    }
    QCOMPARE(int(list.entries().size()), left);
}

void TestServiceClient::reconnectPauseClear_data()
{
    QTest::addColumn<int64_t>("setSince");
    QTest::addColumn<int64_t>("left");

    QTest::newRow("the deadline read is cleared") << int64_t(0) << int64_t(0);
    // A plug-out set a new pause between the reading and the clearing.
    QTest::newRow("a newer deadline stays") << int64_t(2000) << int64_t(2000);
}

void TestServiceClient::reconnectPauseClear()
{
    QFETCH(int64_t, setSince);
    QFETCH(int64_t, left);

    m_client->setReconnectPauseDeadline(1000);
    const int64_t read = m_client->reconnectPauseDeadline();
    if (setSince != 0)
        m_client->setReconnectPauseDeadline(setSince);
    // Clears the deadline if it still equals the value read before. With 1000 read and 2000 set
    // since, the call changes nothing; an unconditional clear would lose the pause just set.
    m_client->clearReconnectPauseDeadline(read);
    QCOMPARE(m_client->reconnectPauseDeadline(), left);
}

// A thread that found a session keeps it while the list lets go of it.
void TestServiceClient::sessionOutlivesRemoval()
{
    VARADeviceServerList list;
    auto plain = std::make_shared<VARADeviceServer>();
    plain->setServerAddress(InAddr{InAddrIpv4, {127, 0, 0, 1}, 9200, {}, 0, 0});
    auto tls = std::make_shared<VARADeviceServer>();
    // Both sessions get the same address, so the TLS flag and the instance number are what
    // distinguishes them in the lookups below.
    tls->setServerAddress(plain->serverAddress());
    tls->setTls(true);
    list.append(plain);
    list.append(tls);
    // Neither a zero instance nor the right instance with the wrong TLS flag finds a session.
    // Requests with such values end with error 19 in completion().
    QVERIFY(!list.findByInstance(0, false));
    QVERIFY(!list.findByInstance(tls->instanceNumber(), false));
    QVERIFY(list.findByInstance(tls->instanceNumber(), true) == tls);
    QVERIFY(list.findByInstance(plain->instanceNumber(), false) == plain);
    // Ports do not count.
    QVERIFY(list.findByAddress(ipv4Loopback(9443), true) == tls);

    // Watches the session without owning it. After the reset below, the list and the pointer just
    // found are its owners.
    std::weak_ptr<VARADeviceServer> watched = tls;
    std::shared_ptr<VARADeviceServer> held = list.findByAddress(ipv4Loopback(9200), true);
    tls.reset();
    QVERIFY(list.remove(held.get()));
    // Removing it again reports false and does no harm, so two threads that both notice a dead
    // session may both try.
    QVERIFY(!list.remove(held.get()));
    list.destroy();
    QCOMPARE(list.count(), 0);
    // The list is empty and the session still alive, owned by this one pointer. Once that lets go,
    // the watcher expires, which shows that the list kept no hidden reference.
    QVERIFY(!watched.expired());
    QCOMPARE(held->isTls(), true);
    held.reset();
    QVERIFY(watched.expired());
}

void TestServiceClient::autoConnectDeviceList_data()
{
    QTest::addColumn<QList<QVariantList>>("stored");
    QTest::addColumn<QStringList>("kept");

    // Both have the same ids and differ in the serial number, so that is what has to decide which
    // entry goes.
    const QVariantList device{0x1234u, 0x5678u, QStringLiteral("S1")};
    const QVariantList other{0x1234u, 0x5678u, QStringLiteral("S2")};
    QTest::newRow("the device goes")
        << QList<QVariantList>{other, device} << QStringList{QStringLiteral("1234:5678:S2")};
    QTest::newRow("duplicates of the others collapse")
        << QList<QVariantList>{other, device, other} << QStringList{QStringLiteral("1234:5678:S2")};
    // 0x11234 cut to 16 bits is 0x1234, so the entry matches the device and is removed.
    QTest::newRow("ids compare as 16 bits") << QList<QVariantList>{{0x11234u, 0x5678u, QStringLiteral("S1")}, other}
                                            << QStringList{QStringLiteral("1234:5678:S2")};
    QTest::newRow("the serial number is compared exactly")
        << QList<QVariantList>{{0x1234u, 0x5678u, QStringLiteral("s1")}}
        << QStringList{QStringLiteral("1234:5678:s1")};
    QTest::newRow("the last entry goes") << QList<QVariantList>{device} << QStringList();
}

void TestServiceClient::autoConnectDeviceList()
{
    QFETCH(QList<QVariantList>, stored);
    QFETCH(QStringList, kept);

    QList<QVariantMap> entries;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        // The values go in as the row gives them, at full width, which writeAutoConnectList()
        // could not do from the 16-bit ids of a record. The manufacturer is a field the removal
        // has no use for and must carry over.
        entries.append({{QLatin1String(SettingsKeys::vendorId), stored[i][0]},
                        {QLatin1String(SettingsKeys::productId), stored[i][1]},
                        {QLatin1String(SettingsKeys::serialNumber), stored[i][2]},
                        {QLatin1String(SettingsKeys::manufacturer), QStringLiteral("maker %1").arg(i)}});
    }
    writeAutoConnectEntries(entries);
    removeAutoConnectDevice(0x1234, 0x5678, QStringLiteral("S1"));
    QCOMPARE(autoConnectList(), kept);
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    // The stored size has to shrink as well. If it kept the old number, readers would see empty
    // entries at the end.
    QCOMPARE(settings->beginReadArray(QLatin1String(SettingsKeys::autoConnect)), int(kept.size()));
    if (!kept.isEmpty()) {
        settings->setArrayIndex(0);
        // The entry's other fields go back as they were.
        const QString manufacturer = settings->value(QLatin1String(SettingsKeys::manufacturer)).toString();
        QVERIFY(manufacturer.startsWith(QLatin1String("maker")));
    }
    settings->endArray();
}

void TestServiceClient::autoConnectMask_data()
{
    QTest::addColumn<VARA_ADDRESS>("server");
    QTest::addColumn<uint32_t>("port");
    QTest::addColumn<unsigned>("mask");

    // All eight ports start set. Port 1 is bit 0, 0xFF without 0x01 giving 0xFE; port 3001 is USB
    // port 3, bit 2, giving 0xFB; port 8 is bit 7, giving 0x7F.
    QTest::newRow("port 1") << ipv4Loopback(9200) << 1u << 0xFEu;
    QTest::newRow("port 3001 clears bit 2") << ipv4Loopback(9200) << 3001u << 0xFBu;
    // There is no bit for port 0. Taking port minus 1 as the shift without a check would go out of
    // range, so the mask must stay whole.
    QTest::newRow("port 0 names no port") << ipv4Loopback(9200) << 0u << 0xFFu;
    // fe80::1 is a link-local address, which is ambiguous without its interface. The index is part
    // of the server's settings group, so the name built here and the one used by the bridge have
    // to agree on it.
    VARA_ADDRESS scoped = ipv6Loopback(9200);
    scoped.address[0] = 0xFE;
    scoped.address[1] = 0x80;
    scoped.interfaceIndex = 1;
    QTest::newRow("IPv6 server with its scope") << scoped << 8u << 0x7Fu;
}

void TestServiceClient::autoConnectMask()
{
    QFETCH(VARA_ADDRESS, server);
    QFETCH(uint32_t, port);
    QFETCH(unsigned, mask);

    setAutoConnectMask(server, 0xFF);
    clearAutoConnectPort(server, port);
    QCOMPARE(storedAutoConnectMask(server), mask);
}

// Runs the tests on a QCoreApplication, so no display is needed, while the event loop still serves
// QTest::qWait() and the QTRY macros. The moc output is included because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServiceClient)
#include "tst_serviceclient.moc"
