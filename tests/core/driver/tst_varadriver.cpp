/*
 * Runs the driver against a simulated device node and checks both ends of the traffic. A rig holds
 * the simulated node and a service around the driver; the node raises notices, the driver fetches
 * the requests and hands them to a state or URB callback, and completions go back through
 * writeUrb, where the node counts and checks them. Most tests need the rig started before the
 * driver is used, while a few leave it unstarted to see how calls fail. The link tests share one
 * static log of callback calls, so they clear it before they start.
 */
#include <core/driver/reopenbackoff.h>
#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/driver/varadriver.h>
#include <core/driver/varanodetransport.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/records/varageturb.h>
#include <core/records/varaioctl.h>
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>

#include <tests/platform/vhci/vhcitestservice.h>

#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A device's states in the order it took them.
using States = QList<VaraDeviceState>;

// Steady time, so a change of the wall clock cannot bend an interval. Only differences between two
// readings mean anything.
int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User and system time of the whole process, so work in a background thread counts even while the
// test's own thread sleeps.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QByteArray expectedRecord(uint32_t instance, uint8_t busno, uint8_t addr, uint32_t bcdUSB, uint16_t speed,
                        uint16_t tls, const QByteArray &owner, const QByteArray &portKey)
{
    // The layout is spelled out by hand so that the driver's own encoder is not checked against
    // itself. Numbers are little-endian, the owner name starts at 20 and the port key at 52, which
    // leaves 32 bytes for the name. What is not written stays zero, and replace overwrites as many
    // bytes as it inserts, so the length stays 120.
    QByteArray record(120, '\0');
    putU32Le(record.data(), 0, 120);
    putU32Le(record.data(), 4, instance);
    putU8(record.data(), 8, busno);
    putU8(record.data(), 9, addr);
    putU32Le(record.data(), 12, bcdUSB);
    putU16Le(record.data(), 16, speed);
    putU16Le(record.data(), 18, tls);
    record.replace(20, owner.size(), owner);
    record.replace(52, portKey.size(), portKey);
    return record;
}

// A finished completion record of size bytes for a notice nobody raised.
QByteArray strayCompletion(uint32_t notice, uint32_t size)
{
    // The size has to cover the head, because the fields below are written without a check.
    QByteArray reply(qsizetype(size), '\0');
    putU32Le(reply.data(), VaraSetUrb::OffSize, size);
    putU32Le(reply.data(), VaraSetUrb::OffNoticeNumber, notice);
    putU8(reply.data(), VaraSetUrb::OffKind, VaraKindUrb);
    // The filler starts from the notice number, so neighbouring notices carry shifted bytes: at
    // offset i, notice 0x40000001 holds the low byte of 1 + i.
    for (uint32_t i = VaraSetUrb::HeadSize; i < size; ++i)
        reply[qsizetype(i)] = char(uint8_t(notice + i));
    return reply;
}

VaraUrbRecord deviceDescriptorRead()
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferControl;
    urb.maxLength = 18;
    urb.length = 8;
    // The standard GET_DESCRIPTOR request, device to host: request 6 with type 1 in the high byte
    // of wValue asks for the 18-byte device descriptor.
    urb.bmRequestType = 0x80;
    urb.bRequest = 6;
    urb.wValue = 0x0100;
    urb.wLength = 18;
    return urb;
}

// What the link callback was told, in order, with the time of each call.
struct LinkCalls {
    // Guards both lists, which the callback fills while a test polls them. They grow together
    // under one lock, so entry n of one belongs to entry n of the other.
    std::mutex mutex;
    QList<bool> ups;
    QList<int64_t> atMs;

    // The callback is a static function without a context argument, so it reaches its log through
    // this single object, which outlives each test.
    static LinkCalls &instance()
    {
        static LinkCalls calls;
        return calls;
    }
    static void record(bool up)
    {
        LinkCalls &calls = instance();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.ups.append(up);
        calls.atMs.append(monotonicMs());
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ups.clear();
        atMs.clear();
    }
    QList<bool> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ups;
    }
    // Gives 0 while no call has come, so wait for a call before using it as a starting time.
    int64_t lastAtMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return atMs.isEmpty() ? 0 : atMs.last();
    }
};

// A SOCK_SEQPACKET listener at path; -1 when it cannot be made.
int listenSeqPacket(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to be shorter than the field, so that a zero from the initialisation is left to
    // end it.
    if (size_t(native.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Binding fails if a file already exists at the path, so whoever listened there before must
    // have removed its socket. On success the caller owns the descriptor and closes it.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Both enums pass through the test tables as int and are cast back in the switch.
enum DispatchAction { ForceState, ControlRead, SizeZero, RefusedFetch };
enum FailureCase {
    OpenWithoutNode,
    StateWithoutDeviceFile,
    StateOfUnknownDevice,
    RequestWithoutDeviceFile,
    PluginRefused,
    PluginAccepted,
    WriteAfterClose,
};

} // namespace

Q_DECLARE_METATYPE(SimVhciInjection)

class Tst_varadriver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pluginRecord_data();
    void pluginRecord();
    void noticeDispatch_data();
    void noticeDispatch();
    void malformedRequests_data();
    void malformedRequests();
    void keepAliveCadence();
    void failureMapping_data();
    void failureMapping();
    void isochronousCompletion();
    void concurrentCompletions();
    void completionSizeField_data();
    void completionSizeField();
    void plugoutAll();
    void queryDevice();
    void standInGoesAway();
    void standInComesBack();
    void reopenAttemptTimes();
    void reopenBackOff_data();
    void reopenBackOff();
    void closeWithoutOpen();
};

void Tst_varadriver::pluginRecord_data()
{
    QTest::addColumn<DEVICE_INFO>("device");
    QTest::addColumn<uint32_t>("instance");
    QTest::addColumn<QByteArray>("record");

    // Two different key bytes, 0x34 at offset 8 and 0x12 at offset 9, make a swap visible. The
    // instance does the same for byte order: it has to arrive as 04 03 02 01.
    DEVICE_INFO swapped = VhciTestService::device(0x34, 0x12);
    swapped.ownerName = QStringLiteral("ann");
    QTest::newRow("key bytes swapped between records")
        << swapped << uint32_t(0x01020304)
        << expectedRecord(0x01020304, 0x34, 0x12, 0x0200, 3, 0, "ann", {});

    // 40 characters, 41 UTF-16 units; the surrogate pair would end at byte 32.
    DEVICE_INFO owner = VhciTestService::device();
    // In UTF-8 the name takes 2 + 3 + 23 = 28 bytes before the surrogate pair, which needs 4 more.
    // The pair is dropped whole instead of being cut after 3 bytes, and the letters behind it do
    // not move up, so 28 bytes are expected.
    owner.ownerName = QStringLiteral("ä€") + QString(23, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80")
        + QString(14, QLatin1Char('y'));
    // Fails early if the literal was not read as UTF-8, as the byte sums of this row would then be
    // wrong.
    QVERIFY(owner.ownerName.size() == 41);
    QTest::newRow("40-character owner name with ä, € and a surrogate pair")
        << owner << uint32_t(7)
        << expectedRecord(7, 1, 2, 0x0200, 3, 0, QByteArray("\xC3\xA4\xE2\x82\xAC") + QByteArray(23, 'x'), {});

    DEVICE_INFO key = VhciTestService::device();
    key.ownerName.clear();
    QByteArray portKey;
    // The 64 letters fill offsets 52 to 115, so the key is expected in full with no zero among its
    // bytes; the last 4 bytes of the record stay zero.
    for (int i = 0; i < 64; ++i)
        portKey.append(char('A' + i % 26));
    key.portKey = portKey;
    key.tlsFlag = 1;
    key.speed = 5;
    key.bcdUSB = 0x0310;
    QTest::newRow("64-byte port key, TLS, super speed")
        << key << uint32_t(9) << expectedRecord(9, 1, 2, 0x0310, 5, 1, {}, portKey);
}

void Tst_varadriver::pluginRecord()
{
    QFETCH(DEVICE_INFO, device);
    QFETCH(uint32_t, instance);
    QFETCH(QByteArray, record);

    VhciTestRig rig;
    QVERIFY(rig.start());
    QCOMPARE(rig.service.driver().plugin(device, instance), ResultSuccess);
    // An accepted plug-in does not mean that the node has listed the device yet, so this waits up
    // to 5 s. A result of 0 means it never appeared and must not be used as a device number.
    const int number = rig.vhci.waitForDevice(device.busno, device.addr, instance, 5000);
    QVERIFY(number != 0);
    // Compared as hex text so that a mismatch can be read in the test's output.
    QCOMPARE(rig.vhci.device(number)->pluginRecord.toHex(' '), record.toHex(' '));
}

void Tst_varadriver::noticeDispatch_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("stateCalls");
    QTest::addColumn<int>("urbCalls");

    QTest::newRow("kind 0 calls the state callback only") << int(ForceState) << 1 << 0;
    QTest::newRow("kind 1 goes to the URB callback") << int(ControlRead) << 0 << 1;
    QTest::newRow("announced size 0 is not fetched") << int(SizeZero) << 0 << 0;
    QTest::newRow("refused GET_URB is dropped") << int(RefusedFetch) << 0 << 0;
}

void Tst_varadriver::noticeDispatch()
{
    QFETCH(int, action);
    QFETCH(int, stateCalls);
    QFETCH(int, urbCalls);

    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);
    // Counted after the plug-in, so that callbacks it caused are left out and only the differences
    // are judged.
    const int stateBefore = rig.service.stateCalls();
    const int urbBefore = rig.service.urbCalls();
    const uint64_t fetchesBefore = rig.vhci.counters().fetches;

    switch (DispatchAction(action)) {
    case ForceState:
        QVERIFY(rig.vhci.forceState(number, VaraStateStopped));
        QVERIFY(rig.service.waitForStateCalls(stateBefore + 1, 5000));
        break;
    case ControlRead: {
        // Plays the requesting side: raises the read and waits for its completion. The descriptor
        // bytes begin at offset 35 of the reply.
        const SimVhciOutcome outcome = rig.vhci.transfer(number, deviceDescriptorRead(), 0, 5000);
        QVERIFY2(outcome.completed, qPrintable(outcome.problem));
        QCOMPARE(outcome.reply.mid(35, 18), VhciTestService::deviceDescriptor());
        break;
    }
    case SizeZero: {
        // A short wait is enough, since the right outcome is that nothing happens. The unchanged
        // fetch counter confirms it from the node's side.
        const SimVhciOutcome outcome = rig.vhci.inject(SimVhciInjection::SizeZero, 500);
        QVERIFY(!outcome.fetchAttempted);
        QCOMPARE(rig.vhci.counters().fetches, fetchesBefore);
        break;
    }
    case RefusedFetch: {
        // The driver does try to fetch here, unlike with size 0, but gets no request and so has
        // nothing to pass on.
        const SimVhciOutcome outcome = rig.vhci.inject(SimVhciInjection::RefusedFetch, 5000);
        QVERIFY(outcome.fetchAttempted);
        QVERIFY(!outcome.fetched);
        break;
    }
    }
    // Late or doubled calls would show within this time.
    QTest::qWait(200);
    // Exact differences, because a notice that reached both callbacks would be as wrong as one
    // that reached none.
    QCOMPARE(rig.service.stateCalls() - stateBefore, stateCalls);
    QCOMPARE(rig.service.urbCalls() - urbBefore, urbCalls);
}

void Tst_varadriver::malformedRequests_data()
{
    QTest::addColumn<SimVhciInjection>("injection");
    QTest::newRow("record shorter than its head") << SimVhciInjection::ShortRecord;
    QTest::newRow("payload length beyond the buffer") << SimVhciInjection::PayloadOverrun;
    QTest::newRow("maximum length beyond the cap") << SimVhciInjection::MaxLengthOverCap;
}

void Tst_varadriver::malformedRequests()
{
    QFETCH(SimVhciInjection, injection);

    VhciTestRig rig;
    QVERIFY(rig.start());
    // A request that cannot be used is still answered, so its sender is not left waiting: a
    // completion of the base size with a protocol error and no data.
    const SimVhciOutcome outcome = rig.vhci.inject(injection, 5000);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    QCOMPARE(outcome.reply.size(), qsizetype(VaraSetUrb::RecordSizeBase));
    QCOMPARE(VaraSetUrb::status(outcome.reply), int32_t(VaraStatusSystemError));
    QCOMPARE(VaraSetUrb::error(outcome.reply), int32_t(VaraSysProtocolError));
    QCOMPARE(VaraSetUrb::dataLength(outcome.reply), uint32_t(0));
    // Since the service's URB callback was never called, the answer came from the driver itself.
    QCOMPARE(rig.service.urbCalls(), 0);
}

void Tst_varadriver::keepAliveCadence()
{
    VhciTestRig rig;
    // Taken before the start, so the limit on the first keep-alive covers the opening as well.
    const int64_t opened = monotonicMs();
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.vhci.keepAliveTimes().size() >= 2, 6000);
    const QList<int64_t> times = rig.vhci.keepAliveTimes();
    // The first goes out at once, the next after 3 s: within the driver's 3 to 4 s.
    QVERIFY2(times.at(0) - opened < 1000, qPrintable(QString::number(times.at(0) - opened)));
    const int64_t gap = times.at(1) - times.at(0);
    // The lower bound leaves 100 ms for jitter below 3 s, the upper one is the end of the allowed
    // range.
    QVERIFY2(gap >= 2900 && gap <= 4000, qPrintable(QString::number(gap)));
}

void Tst_varadriver::failureMapping_data()
{
    QTest::addColumn<int>("failure");
    // A flag, a count, a state or a result, as the call gives it.
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("open without a node to open") << int(OpenWithoutNode) << QVariant(false);
    QTest::newRow("state without a device file") << int(StateWithoutDeviceFile)
                                                 << QVariant::fromValue(VaraStateUnknown);
    QTest::newRow("state of a device the driver does not know") << int(StateOfUnknownDevice)
                                                                << QVariant::fromValue(VaraStateUnknown);
    QTest::newRow("request without a device file clears the count") << int(RequestWithoutDeviceFile)
                                                                     << QVariant(0u);
    QTest::newRow("plug-in refused") << int(PluginRefused) << QVariant::fromValue(ResultDriverError);
    QTest::newRow("plug-in accepted") << int(PluginAccepted) << QVariant::fromValue(ResultSuccess);
    QTest::newRow("completion after close") << int(WriteAfterClose) << QVariant(false);
}

void Tst_varadriver::failureMapping()
{
    QFETCH(int, failure);
    QFETCH(QVariant, expected);

    VhciTestRig rig;
    VARADriver &driver = rig.service.driver();
    const DEVICE_INFO device = VhciTestService::device();
    QVariant value;
    switch (FailureCase(failure)) {
    case OpenWithoutNode:
        QVERIFY(rig.dir.isValid());
        // The transport takes its socket path from this variable. Nothing creates none.sock in the
        // rig's directory, so there is nothing to connect to.
        qputenv(VaraNodeTransport::SocketVariable, rig.dir.filePath(QStringLiteral("none.sock")).toLocal8Bit());
        value = driver.open();
        QVERIFY(!driver.isOpen());
        break;
    case StateWithoutDeviceFile:
        // The rig has not been started, so the driver has no device file to ask.
        value = QVariant::fromValue(driver.getDeviceState(device, 7));
        break;
    case StateOfUnknownDevice:
        QVERIFY(rig.start());
        value = QVariant::fromValue(driver.getDeviceState(VhciTestService::device(9, 9), 7));
        break;
    case RequestWithoutDeviceFile: {
        uint8_t output[4] = {};
        // Starts at 55 so that the expected 0 can come only from the failing call, which has to
        // clear the count.
        uint32_t returned = 55;
        QVERIFY(!driver.request(VARA_IOCTL_GET_STATE, nullptr, 0, output, sizeof output, &returned));
        value = returned;
        break;
    }
    case PluginRefused:
        QVERIFY(rig.start());
        QCOMPARE(driver.plugin(device, 7), ResultSuccess);
        // The same device and instance a second time. The call above has to succeed first, or the
        // refusal would prove nothing about duplicates.
        value = QVariant::fromValue(driver.plugin(device, 7));
        break;
    case PluginAccepted:
        QVERIFY(rig.start());
        value = QVariant::fromValue(driver.plugin(device, 7));
        break;
    case WriteAfterClose: {
        QVERIFY(rig.start());
        QVERIFY(driver.close());
        // The record itself is well formed, with a size field equal to its 164 bytes, so only the
        // closed driver can be the reason for the refusal.
        value = driver.writeUrb(strayCompletion(1, 164));
        break;
    }
    }
    // A variant carries flags, counts, states and results alike, so one comparison serves the
    // whole table.
    QCOMPARE(value, expected);
}

void Tst_varadriver::isochronousCompletion()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);

    VaraUrbRecord urb;
    // The high bit marks the direction from device to host, on endpoint 1.
    urb.endpoint = 0x81;
    urb.transferType = VaraUrbCodec::TransferIsochronous;
    urb.maxLength = 1024;
    urb.length = 8;
    const SimVhciOutcome outcome = rig.vhci.transfer(number, urb, 8, 5000);
    QVERIFY2(outcome.completed, qPrintable(outcome.problem));
    // The base record, the 1024 bytes of the maximum length, and 8 packet entries of 16 bytes
    // each, which make the 128.
    QCOMPARE(outcome.reply.size(), qsizetype(164 + 1024 + 128));
    QCOMPARE(VaraSetUrb::isoPacketCount(outcome.reply), uint32_t(8));
    // Packet entries start at offset 35 and the value checked lies 4 bytes into each: entry 2 is
    // read at 35 + 32 + 4 = 71.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(int32_t(getU32Le(outcome.reply.constData(), 35 + 16 * i + 4)), int32_t(-13));
}

void Tst_varadriver::concurrentCompletions()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    constexpr int Threads = 4;
    constexpr int PerThread = 50;
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, since the loop changes it while earlier threads
        // are running. The threads count successes in an atomic and leave the checks to the test's
        // own thread.
        writers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                // A step of 1000 per thread with 50 records each keeps the notices apart: thread 3
                // uses 3000 to 3049 above the base.
                const uint32_t notice = 0x40000000u + uint32_t(t * 1000 + i);
                // Multiplying by 997 scatters the sizes: record 0 has 164 bytes, record 65 has
                // 64969, and record 66 wraps round to 430. The 200 sizes all differ, so mixed-up
                // records would not fit their size fields.
                if (rig.service.driver().writeUrb(strayCompletion(notice, 164 + uint32_t((t * 50 + i) * 997 % 65536))))
                    ++written;
            }
        });
    }
    // Joined before any check, because a failing check returns from the test, and destroying a
    // thread that is still joinable ends the process.
    for (std::thread &writer : writers)
        writer.join();
    QCOMPARE(written.load(), Threads * PerThread);
    // Each arrived whole: its size field matches what came, none merged or torn.
    QTRY_COMPARE_WITH_TIMEOUT(rig.vhci.counters().strays, uint64_t(Threads * PerThread), 5000);
    QCOMPARE(rig.vhci.counters().badCompletions, uint64_t(0));
}

void Tst_varadriver::completionSizeField_data()
{
    QTest::addColumn<uint32_t>("sizeField");
    QTest::addColumn<bool>("written");

    QTest::newRow("size field of the whole buffer") << 164u << true;
    QTest::newRow("size field beyond the buffer") << 200u << false;
    QTest::newRow("size field shorter than the head") << 10u << false;
}

void Tst_varadriver::completionSizeField()
{
    QFETCH(uint32_t, sizeField);
    QFETCH(bool, written);

    VhciTestRig rig;
    QVERIFY(rig.start());
    QByteArray reply = strayCompletion(0x50000000, 164);
    // Only the field changes; the buffer stays 164 bytes long. A field of 200 would claim 36 bytes
    // that are not there.
    putU32Le(reply.data(), VaraSetUrb::OffSize, sizeField);
    QCOMPARE(rig.service.driver().writeUrb(reply), written);
    // Nothing signals that a record was held back, so a fixed wait gives a wrongly sent one time
    // to arrive.
    QTest::qWait(200);
    const SimVhciCounters counters = rig.vhci.counters();
    // The two counters are added so that a refused record must not reach the node in either form,
    // neither as a stray nor as a bad completion.
    QCOMPARE(counters.strays + counters.badCompletions, uint64_t(written ? 1 : 0));
}

void Tst_varadriver::plugoutAll()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const DEVICE_INFO first = VhciTestService::device(1, 2);
    const DEVICE_INFO second = VhciTestService::device(1, 3);
    const int firstNumber = rig.plugIn(first, 7);
    const int secondNumber = rig.plugIn(second, 7);
    QVERIFY(firstNumber != 0 && secondNumber != 0);

    // This list belongs to the test and is not filled by the driver, so its records and instance 7
    // have to match what was plugged in above.
    USBMountedDeviceList devices;
    devices.append(std::make_unique<USBMountedDevice>(first, 7));
    devices.append(std::make_unique<USBMountedDevice>(second, 7));
    QVERIFY(rig.service.driver().plugoutAll(devices));
    for (int number : {firstNumber, secondNumber}) {
        QVERIFY(rig.vhci.waitForState(number, VaraStateReleased, 5000));
        // The full history is compared, not just the last state, so a step that was skipped or
        // repeated on the way out would show.
        QCOMPARE(rig.vhci.device(number)->stateHistory,
                 (States{VaraStateActivating, VaraStateActivated, VaraStateDeactivated, VaraStateReleased}));
    }
    // Both have left the driver: nothing is accepted any more.
    QVERIFY(!rig.service.driver().plugoutAll(devices));
}

void Tst_varadriver::queryDevice()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);

    uint16_t value = 0;
    QByteArray answer;
    QVERIFY(rig.service.driver().queryDevice(VhciTestService::device(), 7, value, answer));
    // All four bytes are kept, the value is their low half.
    QCOMPARE(answer.size(), qsizetype(4));
    QCOMPARE(getU32Le(answer.constData(), 0), uint32_t(number));
    QCOMPARE(value, uint16_t(number));

    // The answer still holds four bytes from the first query, so the check below shows that a
    // failing query empties it.
    QVERIFY(!rig.service.driver().queryDevice(VhciTestService::device(9, 9), 7, value, answer));
    QVERIFY(answer.isEmpty());
}

void Tst_varadriver::standInGoesAway()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.plugIn(VhciTestService::device(), 7) != 0);
    VARADriver &driver = rig.service.driver();

    // The node vanishes while the driver is open and a device is plugged in.
    rig.vhci.stop();
    const double before = cpuSeconds();
    QTest::qWait(1500);
    // A reader that spun on the dead node would burn the whole interval.
    QVERIFY2(cpuSeconds() - before < 0.5, qPrintable(QString::number(cpuSeconds() - before)));

    // The driver was not closed, yet each call has to fail in its own way: false, an unknown state
    // or a driver error. Closing still has to succeed.
    QVERIFY(!driver.keepAlive());
    QCOMPARE(driver.getDeviceState(VhciTestService::device(), 7), VaraStateUnknown);
    QCOMPARE(driver.plugin(VhciTestService::device(1, 5), 7), ResultDriverError);
    QVERIFY(!driver.writeUrb(strayCompletion(1, 164)));
    QVERIFY(driver.close());
    QVERIFY(!driver.isOpen());
}

// The stand-in restarted: the link says so once each way, opens the node
// again by itself and serves it as before, heartbeat time-out included.
void Tst_varadriver::standInComesBack()
{
    LinkCalls::instance().clear();
    VhciTestRig rig;
    VARADriver &driver = rig.service.driver();
    // Set before the start so that no change of the link can be missed.
    driver.setLinkCallback(&LinkCalls::record);
    QVERIFY(rig.start());
    QVERIFY(rig.plugIn(VhciTestService::device(), 7) != 0);
    // An unusual value, so that finding 77 in the restarted node shows that the driver sent it
    // again.
    QVERIFY(driver.setHeartbeatTimeout(77));

    rig.vhci.stop();
    QTRY_COMPARE_WITH_TIMEOUT(LinkCalls::instance().snapshot(), QList<bool>{false}, 5000);
    // Being open and having a node are separate: the driver stays open through the loss, which is
    // what lets it reconnect by itself.
    QVERIFY(driver.isOpen());
    QVERIFY(!driver.isNodeUp());
    QCOMPARE(driver.plugin(VhciTestService::device(1, 5), 7), ResultDriverError);

    QVERIFY(rig.vhci.start(rig.socketPath()));
    // Ten seconds leave room for several attempts, which fall about 1, 3 and 7 s after the loss.
    QVERIFY(rig.vhci.waitForLink(true, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(LinkCalls::instance().snapshot(), (QList<bool>{false, true}), 5000);
    QVERIFY(driver.isNodeUp());
    QCOMPARE(rig.vhci.heartbeatSeconds(), 77u);
    QVERIFY(driver.keepAlive());
    // The same device was refused while the node was down; now the plug-in has to work again.
    QVERIFY(rig.plugIn(VhciTestService::device(1, 5), 7) != 0);
    QVERIFY(driver.close());
    // Closing on purpose is not a lost link, so the log must not gain an entry.
    QCOMPARE(LinkCalls::instance().snapshot(), (QList<bool>{false, true}));
}

// While nothing answers at the node's path, the attempts come 1 s after the
// failure, then 2 s and 4 s apart; the link callback hears of it once.
void Tst_varadriver::reopenAttemptTimes()
{
    LinkCalls::instance().clear();
    VhciTestRig rig;
    rig.service.driver().setLinkCallback(&LinkCalls::record);
    QVERIFY(rig.start());
    rig.vhci.stop();
    // Takes each attempt's connection; without the control socket beside it
    // the attempt fails after the connect.
    const int listener = listenSeqPacket(rig.socketPath());
    QVERIFY(listener >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(LinkCalls::instance().snapshot(), QList<bool>{false}, 5000);
    // The time of the callback is the zero point for the attempts measured below.
    const int64_t lostAtMs = LinkCalls::instance().lastAtMs();

    QList<int64_t> attemptsMs;
    // The third attempt is due at about 1 + 2 + 4 = 7 s; the limit of 12 s ends the loop if it
    // never comes.
    while (attemptsMs.size() < 3 && monotonicMs() - lostAtMs < 12000) {
        pollfd ready = {listener, POLLIN, 0};
        // Each poll waits at most 200 ms, so the time limit is checked again even when nobody
        // connects.
        if (::poll(&ready, 1, 200) <= 0)
            continue;
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            attemptsMs.append(monotonicMs() - lostAtMs);
            ::close(accepted);
        }
    }
    ::close(listener);
    QCOMPARE(attemptsMs.size(), 3);
    const QString times = QStringLiteral("%1 %2 %3 ms").arg(attemptsMs[0]).arg(attemptsMs[1]).arg(attemptsMs[2]);
    // Room above for a loaded machine, none below: an early attempt is a fault.
    QVERIFY2(attemptsMs[0] >= 950 && attemptsMs[0] < 2000, qPrintable(times));
    // Measured from the attempt before, so a late first attempt does not count against the later
    // ones.
    QVERIFY2(attemptsMs[1] - attemptsMs[0] >= 1950 && attemptsMs[1] - attemptsMs[0] < 3000, qPrintable(times));
    QVERIFY2(attemptsMs[2] - attemptsMs[1] >= 3950 && attemptsMs[2] - attemptsMs[1] < 5000, qPrintable(times));
    // Three failed attempts add nothing to the log, as the link was already reported down.
    QCOMPARE(LinkCalls::instance().snapshot(), QList<bool>{false});
}

void Tst_varadriver::reopenBackOff_data()
{
    QTest::addColumn<int>("failuresBefore");
    QTest::addColumn<bool>("answeredThen");
    QTest::addColumn<QList<int>>("delaysMs");

    QTest::newRow("first attempt after 1 s, then doubling") << 0 << false << QList<int>{1000, 2000, 4000, 8000};
    // Four failures use up 1, 2, 4 and 8 s. The fifth delay is 16 s, and the next would be 32 s
    // but is held at 30.
    QTest::newRow("capped at 30 s") << 4 << false << QList<int>{16000, 30000, 30000};
    // From 1000 ms, the 22nd doubling no longer fits an int, so after 40 failures the delay must
    // not still be doubling behind the cap.
    QTest::newRow("long run stays at 30 s") << 40 << false << QList<int>{30000, 30000};
    QTest::newRow("after an answer from 1 s again") << 7 << true << QList<int>{1000, 2000};
}

void Tst_varadriver::reopenBackOff()
{
    QFETCH(int, failuresBefore);
    QFETCH(bool, answeredThen);
    QFETCH(QList<int>, delaysMs);

    ReopenBackOff backOff;
    // Asking for a delay also moves on to the next, so each call stands for one failed attempt.
    for (int i = 0; i < failuresBefore; ++i)
        (void)backOff.nextDelayMs();
    if (answeredThen)
        backOff.reset();
    QList<int> delays;
    for (qsizetype i = 0; i < delaysMs.size(); ++i)
        delays.append(backOff.nextDelayMs());
    QCOMPARE(delays, delaysMs);
}

void Tst_varadriver::closeWithoutOpen()
{
    // A pipe takes the lowest free descriptors, which makes it a good witness if the driver closes
    // a number it never opened.
    int pipeFds[2];
    QVERIFY(pipe(pipeFds) == 0);
    // Descriptor 0 is the one at risk, as it is what a zeroed descriptor field would name.
    const int stdinFlags = fcntl(0, F_GETFD);
    {
        // The inner block makes the destructor run too before the descriptors are checked.
        VARADriver driver;
        QVERIFY(driver.close());
    }
    // Neither descriptor 0 nor any other was closed.
    QCOMPARE(fcntl(0, F_GETFD), stdinFlags);
    QVERIFY(fcntl(pipeFds[0], F_GETFD) != -1);
    QVERIFY(fcntl(pipeFds[1], F_GETFD) != -1);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Runs the tests under a core application, so no display is needed.
QTEST_GUILESS_MAIN(Tst_varadriver)
#include "tst_varadriver.moc"
