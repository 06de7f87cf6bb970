/*
 * Drives a running service over its local request port with hand-built frames and compares the
 * answers byte for byte. The expected bytes are built next to the requests, so they pin the wire
 * layout: lengths, byte order, result codes and a blanked port key. Qt Test calls init and cleanup
 * around each data row, so a row gets a freshly started fixture and its own client connection.
 * Most tests go through exchange, which sends one frame and reads a reply of known size; others
 * open extra sockets, write in pieces or send as another user. Where the wire alone does not show
 * the effect, the service object or the stored settings are read directly.
 */
#include <service/src/cryxserviceserver.h>

#include "servicefixture.h"

#include <service/src/cryxnotificationserver.h>
#include <service/src/cserviceobject.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>
#include <core/util/cmutex.h>
#include <core/util/settingskeys.h>

#include <tests/support/samplerecords.h>

#include <QDataStream>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using Cmd = CRyxServiceRequest::ServiceCommand;
using StoredProperty = LocalPayloadCodec::StoredProperty;

constexpr uint16_t SimVendor = 0x3A5E;
constexpr uint16_t PrinterPid = 0x0400;
constexpr uid_t Nobody = 65534;
// Upper limit for the polling checks in milliseconds. They go on as soon as their condition holds,
// so a generous limit costs time only in a failing run.
constexpr int WaitMs = 10000;

QByteArray hex(const char *text)
{
    // Blanks just group the digits for the reader and are dropped before decoding: "0012 000005a4"
    // becomes six bytes, 00 12 00 00 05 a4.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray deviceFrame(quint16 command, const DEVICE_INFO &info)
{
    return RyxFrame::encode(command, LocalPayloadCodec::encodeDevice(info));
}

QByteArray requestFrame(quint16 command, const REQUEST_DEVICE_INFO &request)
{
    return RyxFrame::encode(command, LocalPayloadCodec::encodeRequest(request));
}

QByteArray storeFrame(const QList<StoredProperty> &entries)
{
    return RyxFrame::encode(Cmd::CmdStoreProperties, LocalPayloadCodec::encodeStoreProperties(entries));
}

// Wraps the bytes as they are, without encoding a structure, so a record cut short or of the wrong
// type can still travel in a well-formed frame. The notification test also uses it to build the
// frame a manager should receive.
QByteArray rawFrame(quint16 command, const QByteArray &record)
{
    return RyxFrame::encode(command, RyxFrame::wrapRecord(record));
}

// Takes the record by value: the caller's copy keeps its key for the request, while the encoded
// result is what a reply may show.
QByteArray withoutKey(DEVICE_INFO info)
{
    info.portKey.clear();
    return DeviceInfoCodec::encode(info);
}

// The reply to 18: lead, record as a byte array, state.
QByteArray state2Reply(const DEVICE_INFO &info, quint32 state)
{
    // 0x0012 is the command 18 repeated, 0x05a4 the record length 1444. With the four state bytes
    // at the end the reply is 2 + 4 + 1444 + 4 = 1454 bytes, the size the plug-in test reads.
    QByteArray reply = hex("0012 000005a4") + withoutKey(info);
    // Makes room for the state; the new bytes are undefined until the next statement writes all
    // four, most significant first.
    reply.resize(reply.size() + 4);
    putU32Be(reply.data(), size_t(reply.size() - 4), state);
    return reply;
}

using ServiceTest::connectTo;
using ServiceTest::readReply;
using ServiceTest::sendAsUser;

} // namespace

// The slots named with _data fill the rows for the slot of the same name without the suffix. Qt
// Test runs them before init, when the fixture of the coming row is not started yet, so they must
// build their records from samples and not from record().
class Tst_ryxserviceserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void plugInAndOut_data();
    void plugInAndOut();
    void requestsBetweenHostsWithoutPeer_data();
    void requestsBetweenHostsWithoutPeer();
    void hostileFrames_data();
    void hostileFrames();
    void manyConnections();
    void storeProperties_data();
    void storeProperties();
    void settingsWritesNeedTheRight_data();
    void settingsWritesNeedTheRight();

private:
    DEVICE_INFO record(uint32_t port) const;
    QByteArray exchange(const QByteArray &frame, qsizetype replySize);

    // One object for the whole run, started and stopped around each row. Its server, service,
    // client and port numbers may be used only between init and cleanup.
    ServiceFixture m_fixture;
};

void Tst_ryxserviceserver::initTestCase()
{
    // Registers the notification type at run time before the first service starts, so that queued
    // signal connections can carry it.
    qRegisterMetaType<CRyxServiceManager::ServiceNotification>();
}

void Tst_ryxserviceserver::init()
{
    // A failed check here makes Qt Test skip the body of the row, so the test slots can use the
    // fixture's pointers without testing them again.
    QVERIFY(m_fixture.start());
    QVERIFY(m_fixture.client());
}

void Tst_ryxserviceserver::cleanup()
{
    m_fixture.stop();
}

// Describes a device on the simulated server by its port number, without bus number or address. It
// reads the server's current port, so it needs a started fixture.
DEVICE_INFO Tst_ryxserviceserver::record(uint32_t port) const
{
    DEVICE_INFO info;
    info.server.address = {127, 0, 0, 1};
    info.server.port = m_fixture.server->plainPort();
    info.idVendor = SimVendor;
    info.idProduct = PrinterPid;
    info.portNumber = port;
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("alice@pc");
    // The key the client knows; no reply may carry it back.
    info.portKey = "alice-key";
    return info;
}

QByteArray Tst_ryxserviceserver::exchange(const QByteArray &frame, qsizetype replySize)
{
    return m_fixture.exchange(frame, replySize);
}

void Tst_ryxserviceserver::replies_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");

    // A device of a server this service has never seen, with a port key.
    DEVICE_INFO unknown = sampleDevice();
    unknown.portKey = "alice-key";

    QTest::newRow("CmdState of an unknown device: 7") << deviceFrame(Cmd::CmdState, unknown) << hex("00000007");
    QTest::newRow("CmdState2 of an unknown device: its record without key, then 7")
        << deviceFrame(Cmd::CmdState2, unknown) << state2Reply(unknown, 7);
    QTest::newRow("CmdMntDevices without devices: the character 0")
        << RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()) << QByteArray("0");
    // The reply is a four-byte length, 0x10 = 16, followed by that many bytes. An unknown device
    // still gets the full block with zero counters, so the client can read a fixed 20 bytes.
    QTest::newRow("CmdMntServerInfo of an unknown server: 16 zero bytes")
        << deviceFrame(Cmd::CmdMntServerInfo, unknown) << hex("00000010") + QByteArray(16, '\0');
    QTest::newRow("CmdCompressionInfo of an unknown device: 16 zero bytes")
        << deviceFrame(Cmd::CmdCompressionInfo, unknown) << hex("00000010") + QByteArray(16, '\0');
    QTest::newRow("CmdReactivateList of a port not waiting: the character 0")
        << deviceFrame(Cmd::CmdReactivateList, unknown) << QByteArray("0");
    QTest::newRow("CmdSetParameter as root: 0 when stored")
        << RyxFrame::encode(Cmd::CmdSetParameter,
                            LocalPayloadCodec::encodeSetParameter(unknown, QStringLiteral("autoConnect"), 1))
        << hex("00000000");
    // The name differs from the row above in the case of its first letter alone, which is enough
    // to make it unknown.
    QTest::newRow("CmdSetParameter of an unknown key: 1")
        << RyxFrame::encode(Cmd::CmdSetParameter,
                            LocalPayloadCodec::encodeSetParameter(unknown, QStringLiteral("AutoConnect"), 1))
        << hex("00000001");
    QTest::newRow("CmdRestartTimeout: the character 1")
        << RyxFrame::encode(Cmd::CmdRestartTimeout, LocalPayloadCodec::encodeRestartTimeout(unknown, 60))
        << QByteArray("1");
    QTest::newRow("CmdStoreProperties without entries: 0") << storeFrame({}) << hex("00000000");
    // The result 0x18 = 24 comes without the length and record that follow a successful plug-out,
    // so the reply is 4 bytes instead of 1452.
    QTest::newRow("CmdPlugout of a device not activated: 24 alone")
        << deviceFrame(Cmd::CmdPlugout, unknown) << hex("00000018");
    // An empty expected reply makes the test read nothing. The command sent afterwards then shows
    // that the service skipped the code, kept the connection and put no stray byte ahead of the
    // next answer.
    QTest::newRow("code 0: no reply") << RyxFrame::encode(0, QByteArray()) << QByteArray();
    QTest::newRow("code 19: no reply") << deviceFrame(19, unknown) << QByteArray();
}

void Tst_ryxserviceserver::replies()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);

    // The size of the expected reply decides how many bytes are read, so surplus bytes are not
    // seen here; they would come ahead of the next command's answer and spoil that comparison.
    QCOMPARE(exchange(frame, reply.size()), reply);
    // The connection stays for the next command.
    QCOMPARE(exchange(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()), 1), QByteArray("0"));
}

void Tst_ryxserviceserver::plugInAndOut_data()
{
    QTest::addColumn<int>("plugout");
    QTest::addColumn<bool>("byKey");

    QTest::newRow("CmdPlugin by port, CmdPlugout") << int(Cmd::CmdPlugout) << false;
    QTest::newRow("CmdPlugin by port, CmdDeactivate") << int(Cmd::CmdDeactivate) << false;
    QTest::newRow("CmdPlugin by port, CmdEject") << int(Cmd::CmdEject) << false;
    QTest::newRow("CmdPluginEx by device key, CmdPlugout") << int(Cmd::CmdPlugout) << true;
}

void Tst_ryxserviceserver::plugInAndOut()
{
    QFETCH(int, plugout);
    QFETCH(bool, byKey);
    CServiceObject *service = m_fixture.service;

    DEVICE_INFO request = record(2);
    // By port, the frame names the server and port 2 and adds the user the device is meant for.
    // The variant by key below replaces this frame and sends no user.
    QByteArray frame = RyxFrame::encode(Cmd::CmdPlugin, LocalPayloadCodec::encodeDevice(request, QStringLiteral("alice")));
    if (byKey) {
        // The key as the server's device list gives it.
        const SimDeviceTable table = m_fixture.server->table();
        // Bus number and address are taken from the simulated server's own table, since they
        // identify the device there and a fixed value in the test could miss it.
        const auto printer = std::find_if(table.devices.cbegin(), table.devices.cend(),
                                          [](const SimDevice &device) { return device.port == 2; });
        QVERIFY(printer != table.devices.cend());
        request.addr = printer->addr;
        request.busno = printer->busno;
        frame = deviceFrame(Cmd::CmdPluginEx, request);
    }

    // A successful plug-in answers with the result 0, the record length 0x05a4 = 1444 and the
    // record, 1452 bytes in all. A failure would be shorter, so the whole size is checked too.
    const QByteArray plugged = exchange(frame, 4 + 4 + 1444);
    QCOMPARE(plugged.left(8), hex("00000000 000005a4"));
    QCOMPARE(plugged.size(), 4 + 4 + 1444);
    DEVICE_INFO activated;
    QCOMPARE(DeviceInfoCodec::decode(plugged.mid(8), activated), ResultSuccess);
    // Bytes 1080 to 1143 of the record hold the port key. The request carried one, so zeros here
    // show that it was blanked and not merely absent.
    QCOMPARE(plugged.mid(8 + 1080, 64), QByteArray(64, '\0'));
    // The request by port left both unset. The reply must fill them in, because the state and
    // counter calls below look the device up by them.
    QVERIFY(activated.addr != 0 || activated.busno != 0);
    QCOMPARE(activated.portNumber, 2u);
    {
        // Named by its key the device is the user's request for nobody in
        // particular; by port, it is for the user given.
        const USBMountedDeviceList::Locked locked = service->serviceClient()->mountedDevices().locked();
        // The pointer belongs to the mounted-device list and is used only while the lock above is
        // held. The inner block ends the lock before the polling below, which may wait while the
        // service changes the list.
        const USBMountedDevice *device = service->serviceClient()->findMountedDevice(activated);
        QVERIFY(device);
        QCOMPARE(device->pluginReason(), byKey ? PluginByDeviceKey : PluginByPort);
        QCOMPARE(device->userName(), byKey ? QString() : QStringLiteral("alice"));
    }
    // The plug-in reply does not wait for the device to be fully activated, so the state is polled
    // before the checks that expect 1.
    QTRY_COMPARE_WITH_TIMEOUT(service->getDeviceState(&activated, activated.busno, activated.addr), VaraStateActivated,
                              WaitMs);

    // State by key, by port, and with the record; a device in use counts.
    QCOMPARE(exchange(deviceFrame(Cmd::CmdState, activated), 4), hex("00000001"));
    DEVICE_INFO byPort = record(2);
    QCOMPARE(exchange(deviceFrame(Cmd::CmdState, byPort), 4), hex("00000001"));
    // The record in the reply is the one that was asked with, less its key: the expected bytes
    // come from byPort, not from the activated record with its bus number and address.
    QCOMPARE(exchange(deviceFrame(Cmd::CmdState2, byPort), 1454), state2Reply(byPort, 1));
    // The count comes as a decimal character, here the byte 0x31, and not as a binary number.
    QCOMPARE(exchange(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()), 1), QByteArray("1"));

    // The counters as the service keeps them, when nothing moves meanwhile.
    bool compared = false;
    // The device is live and its counters can move between reading them here and asking over the
    // socket. An attempt counts only if the values read before and after the two exchanges agree;
    // otherwise it is repeated, at most five times.
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        uint64_t uncompressed = 0;
        uint64_t compressed = 0;
        service->getCompressionInfo(&activated, activated.busno, activated.addr, false, uncompressed, compressed);
        uint64_t sent[2] = {};
        uint64_t received[2] = {};
        // The transfer counters are kept in two sets, chosen by the flag. The reply to
        // CmdMntServerInfo reports their sum, so both are needed for the expected bytes.
        service->transferCounters(&activated, true, sent[0], received[0]);
        service->transferCounters(&activated, false, sent[1], received[1]);
        const QByteArray compression = exchange(deviceFrame(Cmd::CmdCompressionInfo, activated), 20);
        const QByteArray transfer = exchange(deviceFrame(Cmd::CmdMntServerInfo, activated), 20);
        uint64_t after[4] = {};
        service->getCompressionInfo(&activated, activated.busno, activated.addr, false, after[0], after[1]);
        uint64_t sentAfter = 0;
        uint64_t receivedAfter = 0;
        service->transferCounters(&activated, false, sentAfter, receivedAfter);
        if (after[0] != uncompressed || after[1] != compressed || sentAfter != sent[1] || receivedAfter != received[1])
            continue;
        QByteArray expected = hex("00000010") + QByteArray(16, '\0');
        // The length in front is big-endian, but the counters behind it are little-endian: two
        // 64-bit values at offsets 4 and 12.
        putU64Le(expected.data(), 4, uncompressed);
        putU64Le(expected.data(), 12, compressed);
        QCOMPARE(compression, expected);
        // Zero counters would match an empty block as well, so the comparison below is worth
        // something only once data has moved in both directions.
        QVERIFY(sent[1] != 0 && received[1] != 0);
        expected = hex("00000010") + QByteArray(16, '\0');
        // Low and high halves are added separately in 32 bits, with no carry between them. Low
        // halves of 0xffffffff and 1 give 0 and leave the high half as it is, so a plain 64-bit
        // sum would expect different bytes once the low half overflows.
        putU32Le(expected.data(), 4, uint32_t(sent[0]) + uint32_t(sent[1]));
        putU32Le(expected.data(), 8, uint32_t(sent[0] >> 32) + uint32_t(sent[1] >> 32));
        putU32Le(expected.data(), 12, uint32_t(received[0]) + uint32_t(received[1]));
        putU32Le(expected.data(), 16, uint32_t(received[0] >> 32) + uint32_t(received[1] >> 32));
        QCOMPARE(transfer, expected);
        compared = true;
    }
    QVERIFY(compared);

    // A port that waits for reconnection leaves the list with any plug-out.
    service->serviceClient()->reactivationList().addIfAbsent(activated);
    // Confirms that the port is waiting before the plug-out; without this the "0" asked for
    // afterwards would prove nothing.
    QCOMPARE(exchange(deviceFrame(Cmd::CmdReactivateList, activated), 1), QByteArray("1"));

    const QByteArray unplugged = exchange(deviceFrame(quint16(plugout), activated), 4 + 4 + 1444);
    QCOMPARE(unplugged.left(8), hex("00000000 000005a4"));
    QCOMPARE(unplugged.size(), 4 + 4 + 1444);
    QCOMPARE(unplugged.mid(8 + 1080, 64), QByteArray(64, '\0'));
    // The entry must be gone as soon as the plug-out is answered, so this is compared once and not
    // polled, unlike the release of the device below.
    QCOMPARE(exchange(deviceFrame(Cmd::CmdReactivateList, activated), 1), QByteArray("0"));
    QTRY_VERIFY_WITH_TIMEOUT(service->getDeviceState(&activated, activated.busno, activated.addr) >= VaraStateReleased,
                             WaitMs);
    // Each retry sends the command anew, since the count drops to 0 only after the device has left
    // the service's list.
    QTRY_COMPARE_WITH_TIMEOUT(exchange(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()), 1), QByteArray("0"),
                              WaitMs);
}

void Tst_ryxserviceserver::requestsBetweenHostsWithoutPeer_data()
{
    QTest::addColumn<int>("command");
    QTest::newRow("CmdRequestDevice") << int(Cmd::CmdRequestDevice);
    QTest::newRow("CmdRequestDeviceYes") << int(Cmd::CmdRequestDeviceYes);
    QTest::newRow("CmdRequestDeviceNo") << int(Cmd::CmdRequestDeviceNo);
    QTest::newRow("CmdRequestDeviceTimeout") << int(Cmd::CmdRequestDeviceTimeout);
}

// The other host cannot be reached: the client still gets "1", and the
// managers hear of it as notification 8, without the port key.
void Tst_ryxserviceserver::requestsBetweenHostsWithoutPeer()
{
    QFETCH(int, command);
    // The manager must be connected before the request is sent, or there would be nobody to
    // receive the notification.
    const auto manager = connectTo(m_fixture.notificationPort);
    QVERIFY(manager);
    manager->write("Hello");
    // Reading the whole answer to the greeting shows that the service has taken the manager on,
    // and leaves nothing of it in front of the notification compared at the end.
    QCOMPARE(readReply(*manager, 19, 0).size(), 19);

    REQUEST_DEVICE_INFO request = sampleRequest();
    request.device.portKey = "alice-key";
    // Addresses nothing is ever sent to: the failure is known at once.
    request.ownerHost = VARA_ADDRESS();
    request.requesterHost = VARA_ADDRESS();
    QCOMPARE(exchange(requestFrame(quint16(command), request), 1), QByteArray("1"));

    // The expected notification equals the request in everything but the key, so a field lost or
    // changed on the way also fails the comparison.
    REQUEST_DEVICE_INFO told = request;
    told.device.portKey.clear();
    const QByteArray notification = rawFrame(RyxLocal::NotifyDevRequestNoCon,
                                             RequestDeviceInfoCodec::encode(told));
    QCOMPARE(readReply(*manager, notification.size()), notification);
}

void Tst_ryxserviceserver::hostileFrames_data()
{
    // Each piece is written on its own, so a row decides where the stream is cut. The last column
    // tells whether the service must drop the connection or keep it usable.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("closed");

    const DEVICE_INFO device = sampleDevice();
    const QByteArray record = DeviceInfoCodec::encode(device);
    // A full record has 1444 bytes; one byte less is the smallest cut that must make decoding
    // fail.
    const QByteArray shortRecord = record.left(1443);
    const QByteArray mntDevices = RyxFrame::encode(Cmd::CmdMntDevices, QByteArray());
    const QByteArray result45 = hex("0000002d");

    QByteArray wrongMagic = mntDevices;
    wrongMagic[3] = '\x1e';
    // Announces 0x7fffffff bytes but sends none of them. The service has to refuse on the header
    // alone, since waiting for the payload would leave the connection open.
    QByteArray huge = hex("7847ab1f 0005 7fffffff 7fffffff");
    QByteArray wrongPrefix = deviceFrame(Cmd::CmdState, device);
    // The frame starts with four bytes of magic, two of command and four of length, so offset 10
    // is the length prefix of the payload array. It now says 1000 while the length field keeps the
    // true size, and the two disagree.
    putU32Be(wrongPrefix.data(), 10, 1000);

    QTest::newRow("wrong magic") << QByteArrayList{wrongMagic} << QByteArray() << true;
    QTest::newRow("length above the cap") << QByteArrayList{huge} << QByteArray() << true;
    QTest::newRow("payload array shorter than the length") << QByteArrayList{wrongPrefix} << QByteArray() << true;
    // The answer to the good frame must still arrive although the same write ends in a frame that
    // closes the connection.
    QTest::newRow("good frame, then wrong magic") << QByteArrayList{mntDevices + wrongMagic} << QByteArray("0")
                                                  << true;

    // For these commands an undecodable record is answered with the four-byte result 0x2d = 45 and
    // the connection stays open. The commands in the loops further down are closed without a byte
    // instead.
    for (const Cmd command : {Cmd::CmdPlugin, Cmd::CmdPlugout, Cmd::CmdEject, Cmd::CmdDeactivate, Cmd::CmdState,
                              Cmd::CmdPluginEx}) {
        const QByteArray tag = QByteArray(serviceCommandName(command)) + " record one byte short: 45";
        QTest::newRow(tag.constData()) << QByteArrayList{rawFrame(command, shortRecord)} << result45 << false;
    }
    // The record itself is valid; the text behind it announces 0xff = 255 bytes and only two
    // follow.
    QTest::newRow("CmdPlugin with a broken user text: 45")
        << QByteArrayList{RyxFrame::encode(Cmd::CmdPlugin, RyxFrame::wrapRecord(record) + hex("000000ff 0041"))}
        << result45 << false;
    QTest::newRow("CmdSetParameter without key and value: 45")
        << QByteArrayList{rawFrame(Cmd::CmdSetParameter, record)} << result45 << false;
    QTest::newRow("CmdStoreProperties with a broken entry: 45")
        << QByteArrayList{RyxFrame::encode(Cmd::CmdStoreProperties, hex("00000001 00 01 ffff"))} << result45 << false;
    for (const Cmd command : {Cmd::CmdMntServerInfo, Cmd::CmdReactivateList, Cmd::CmdCompressionInfo,
                              Cmd::CmdState2}) {
        const QByteArray tag = QByteArray(serviceCommandName(command))
            + " record one byte short: closed";
        QTest::newRow(tag.constData()) << QByteArrayList{rawFrame(command, shortRecord)} << QByteArray() << true;
    }
    QTest::newRow("CmdRestartTimeout with a DEVICE_INFO alone: closed")
        << QByteArrayList{rawFrame(Cmd::CmdRestartTimeout, record)} << QByteArray() << true;
    for (const Cmd command : {Cmd::CmdRequestDevice, Cmd::CmdRequestDeviceYes, Cmd::CmdRequestDeviceNo,
                              Cmd::CmdRequestDeviceTimeout}) {
        const QByteArray tag = QByteArray(serviceCommandName(command))
            + " with a DEVICE_INFO: closed";
        QTest::newRow(tag.constData()) << QByteArrayList{rawFrame(command, record)} << QByteArray() << true;
    }

    const QByteArray state = deviceFrame(Cmd::CmdState, device);
    // The cuts fall inside the magic (3), inside the array's length prefix (11) and twice in the
    // payload (16 and 1016), so the reader has to resume from each of these places and answer
    // once.
    QTest::newRow("frame in many pieces: one reply after the last")
        << QByteArrayList{state.left(3), state.mid(3, 8), state.mid(11, 5), state.mid(16, 1000), state.mid(1016)}
        << hex("00000007") << false;
    // Both frames can arrive in a single read. The replies come in order: 0x30, the character 0,
    // then the state 7 in four bytes.
    QTest::newRow("two frames in one write: two replies") << QByteArrayList{mntDevices + state} << hex("30 00000007")
                                                          << false;
    QTest::newRow("code 0 and code 19 get no reply, the next frame one")
        << QByteArrayList{RyxFrame::encode(0, QByteArray()) + deviceFrame(19, device) + mntDevices} << QByteArray("0")
        << false;
    QTest::newRow("null payload array") << QByteArrayList{hex("7847ab1f 0006 00000000 ffffffff")} << QByteArray("0")
                                        << false;
}

void Tst_ryxserviceserver::hostileFrames()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, reply);
    QFETCH(bool, closed);

    for (const QByteArray &piece : pieces) {
        m_fixture.client()->write(piece);
        // Hands the piece to the system before the pause, so that it is not still in the socket's
        // buffer when the next one is written.
        QVERIFY(m_fixture.client()->waitForBytesWritten(5000));
        // Each piece arrives on its own.
        QTest::qWait(20);
    }
    if (closed) {
        QTRY_COMPARE_WITH_TIMEOUT(m_fixture.client()->state(), QAbstractSocket::UnconnectedState, WaitMs);
        // What arrived before the close stays readable afterwards, so this catches both a missing
        // reply and an unwanted one.
        QCOMPARE(m_fixture.client()->readAll(), reply);
        // The service must also forget the socket on its side, not just hang up.
        QTRY_VERIFY(m_fixture.service->requestServer()->clientSockets().isEmpty());
        return;
    }
    QCOMPARE(readReply(*m_fixture.client(), reply.size()), reply);
    // A rejected record must not leave the reader out of step: the next frame on the same
    // connection is answered as usual.
    QCOMPARE(exchange(RyxFrame::encode(Cmd::CmdMntDevices, QByteArray()), 1), QByteArray("0"));
}

// Replies go to the connection that asked, one frame at a time.
void Tst_ryxserviceserver::manyConnections()
{
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QByteArrayList expected;
    // The records get the ports 4 to 19, one for each client. CmdState2 returns the record, so a
    // reply sent to the wrong connection differs from the expected one.
    for (uint32_t port = 1; port <= 16; ++port) {
        clients.push_back(connectTo(m_fixture.requestPort));
        QVERIFY(clients.back());
        const DEVICE_INFO info = record(port + 3);
        // Each sends its question twice, the second split from the first.
        const QByteArray frame = deviceFrame(Cmd::CmdState2, info);
        clients.back()->write(frame + frame.left(700));
        expected.append(state2Reply(info, 7) + state2Reply(info, 7));
    }
    // The rest follows after all sixteen first parts are written, so the service has to keep a
    // separate unfinished frame for each connection. Port i + 4 here is port + 3 above, counted
    // from 0.
    for (size_t i = 0; i < clients.size(); ++i) {
        const QByteArray frame = deviceFrame(Cmd::CmdState2, record(uint32_t(i) + 4));
        clients[i]->write(frame.mid(700));
    }
    for (size_t i = 0; i < clients.size(); ++i)
        QCOMPARE(readReply(*clients[i], expected[qsizetype(i)].size(), 0), expected[qsizetype(i)]);
}

void Tst_ryxserviceserver::storeProperties_data()
{
    QTest::addColumn<QVariantMap>("before");
    // Each entry: remove flag, key, value.
    QTest::addColumn<QVariantList>("entries");
    // An invalid value: the key is absent.
    QTest::addColumn<QVariantMap>("after");

    // Packs one change as a list because the test table holds variants; the test unpacks the
    // fields by position, so their order must stay the same.
    const auto entry = [](bool remove, const char *key, const QVariant &value) {
        return QVariant(QVariantList{remove, QString::fromLatin1(key), value});
    };
    QTest::newRow("set a key") << QVariantMap() << QVariantList{entry(false, "options/autoRefresh", true)}
                               << QVariantMap{{"options/autoRefresh", true}};
    // Removing a group takes its keys along but leaves the neighbour slots/b alone.
    QTest::newRow("remove a key and what is below it")
        << QVariantMap{{"slots/a/k1", 1}, {"slots/a/k2", 2}, {"slots/b/k1", 3}}
        << QVariantList{entry(true, "slots/a", QVariant())}
        << QVariantMap{{"slots/a/k1", QVariant()}, {"slots/a/k2", QVariant()}, {"slots/b/k1", 3}};
    // The value sent with the marker, 99, is not stored, and neither is the marker. The size comes
    // from the numbered groups present: 1 and 2 give 2, abc is passed over, and the old size 7 is
    // replaced.
    QTest::newRow("end of array over groups 1, 2 and a non-numeric one: size 2")
        << QVariantMap{{"ipRanges/1/from", "a"}, {"ipRanges/2/from", "b"}, {"ipRanges/abc/from", "c"},
                       {"ipRanges/size", 7}}
        << QVariantList{entry(false, "ipRanges/__endarray_size__", 99)} << QVariantMap{{"ipRanges/size", 2}};
    QTest::newRow("end of array without numbered groups: size removed")
        << QVariantMap{{"ipRanges/abc/from", "c"}, {"ipRanges/size", 3}}
        << QVariantList{entry(false, "ipRanges/__endarray_size__", 99)}
        << QVariantMap{{"ipRanges/size", QVariant()}, {"ipRanges/abc/from", "c"}};
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so only group 1 is left
    // and the size is 1.
    QTest::newRow("end of array: a group number beyond 32 bits does not count")
        << QVariantMap{{"gui/list/1/x", 1}, {"gui/list/4294967296/x", 1}}
        << QVariantList{entry(false, "gui/list/__endarray_size__", 0)} << QVariantMap{{"gui/list/size", 1}};
    // In capitals the marker is an ordinary key: its value 5 is stored under that name and no size
    // appears.
    QTest::newRow("the marker is case-sensitive")
        << QVariantMap{{"ipRanges/1/from", "a"}} << QVariantList{entry(false, "ipRanges/__ENDARRAY_SIZE__", 5)}
        << QVariantMap{{"ipRanges/__ENDARRAY_SIZE__", 5}, {"ipRanges/size", QVariant()}};
    // Applied the other way round, the removal would find nothing and the key would remain with
    // the value 1.
    QTest::newRow("entries in order: set, then remove")
        << QVariantMap() << QVariantList{entry(false, "options/x", 1), entry(true, "options/x", QVariant())}
        << QVariantMap{{"options/x", QVariant()}};
}

void Tst_ryxserviceserver::storeProperties()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantList, entries);
    QFETCH(QVariantMap, after);

    {
        // The block drops this object before the service is asked, since QSettings writes its
        // pending changes at the latest when it is destroyed.
        const auto settings = managerSettings();
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            settings->setValue(it.key(), it.value());
    }
    QList<StoredProperty> changes;
    for (const QVariant &item : entries) {
        const QVariantList fields = item.toList();
        changes.append({fields[0].toBool(), fields[1].toString(), fields[2]});
    }
    QCOMPARE(exchange(storeFrame(changes), 4), hex("00000000"));

    const auto settings = managerSettings();
    // Brings in what the service wrote, so that the comparison does not rest on older values held
    // in this process.
    settings->sync();
    const QString mismatch = ServiceTest::settingsMismatch(*settings, after);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void Tst_ryxserviceserver::settingsWritesNeedTheRight_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("stored");

    QTest::newRow("CmdStoreProperties as root: stored") << false << int(Cmd::CmdStoreProperties) << hex("00000000")
                                                        << true;
    QTest::newRow("CmdStoreProperties as nobody: 44, nothing stored")
        << true << int(Cmd::CmdStoreProperties) << hex("0000002c") << false;
    QTest::newRow("CmdSetParameter as nobody: 44") << true << int(Cmd::CmdSetParameter) << hex("0000002c") << false;
    // The command -1 is no real code; it selects the broken payload in the test. The answer 44
    // instead of 45 shows that the right is checked before the payload is decoded.
    QTest::newRow("CmdStoreProperties as nobody, payload broken: still 44")
        << true << -1 << hex("0000002c") << false;
}

void Tst_ryxserviceserver::settingsWritesNeedTheRight()
{
    QFETCH(bool, asNobody);
    QFETCH(int, command);
    QFETCH(QByteArray, reply);
    QFETCH(bool, stored);
    if (::geteuid() != 0)
        QSKIP("the peers' uids are told apart only when this test runs as root");

    const QString key = QStringLiteral("options/checkUpdates");
    QByteArray frame;
    if (command == Cmd::CmdStoreProperties)
        frame = storeFrame({{false, key, QStringLiteral("written")}});
    else if (command == Cmd::CmdSetParameter)
        frame = RyxFrame::encode(Cmd::CmdSetParameter,
                                 LocalPayloadCodec::encodeSetParameter(sampleDevice(), QStringLiteral("checkUpdates"),
                                                                       QStringLiteral("written")));
    else
        frame = RyxFrame::encode(Cmd::CmdStoreProperties, hex("00000001 00 01 ffff"));

    // The other user's request needs a connection of its own, because the service judges the right
    // by the user at the far end and the fixture's client runs as root.
    const QByteArray answer = asNobody ? sendAsUser(Nobody, m_fixture.requestPort, frame, 4) : exchange(frame, 4);
    QCOMPARE(answer, reply);
    const auto settings = managerSettings();
    settings->sync();
    // The first row stores this very key, so its absence in the later rows shows a refusal only as
    // long as each start of the fixture begins without it.
    QCOMPARE(settings->contains(key), stored);
    if (stored)
        QCOMPARE(settings->value(key).toString(), QStringLiteral("written"));
}

// Gives the tests an event loop without a display. The class with Q_OBJECT is defined in a source
// file, so the generated code has to be included below it.
QTEST_GUILESS_MAIN(Tst_ryxserviceserver)
#include "tst_ryxserviceserver.moc"
