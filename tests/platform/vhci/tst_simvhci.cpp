/*
 * Runs the simulated host controller in-process against a test service that plays the driver's
 * user. A plug-in makes the simulator send its requests over the link; the service records and
 * answers them, and the simulator checks the completions and moves the device through its states.
 * The tests read the outcome from both ends: recorded requests and notices at the service, device
 * snapshots and counters at the simulator. Each test builds its own rig, so device numbers and
 * counters start afresh. Where a test changes how the service answers, the order matters: a mode
 * set before the plug-in also affects enumeration.
 */
#include <platform/vhci/simvhci.h>

#include <core/driver/usbmounteddevice.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>

#include <tests/platform/vhci/vhcitestservice.h>

#include <QtTest>

#include <future>

namespace {

// A device's states in the order it took them.
using States = QList<VaraDeviceState>;

// Builds a standard GET_DESCRIPTOR request: 0x80 is device to host, and request 6 takes the
// descriptor type from the high byte of wValue, so 0x0100 asks for the device descriptor and
// 0x0200 for the configuration. The length of 8 covers the setup packet alone, since a read sends
// no data out; maxLength is the room for the answer.
VaraUrbRecord descriptorRead(uint16_t wValue, uint16_t length)
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferControl;
    urb.maxLength = length;
    urb.length = 8;
    urb.bmRequestType = 0x80;
    urb.bRequest = 6;
    urb.wValue = wValue;
    urb.wLength = length;
    return urb;
}

// Unwraps the request and then decodes its payload. If either step fails the caller gets a default
// record, so the failure shows up in its field comparisons.
VaraUrbRecord urbOf(const QByteArray &request)
{
    QByteArrayView payload;
    VaraUrbRecord urb;
    if (VaraGetUrb::payload(request, payload) != ResultSuccess || VaraUrbCodec::decode(payload, urb) != ResultSuccess)
        return {};
    return urb;
}

// The payload is a view into the request, so it is copied before it is returned. A request that
// cannot be unwrapped gives an empty array.
QByteArray payloadOf(const QByteArray &request)
{
    QByteArrayView payload;
    return VaraGetUrb::payload(request, payload) == ResultSuccess ? payload.toByteArray() : QByteArray();
}

// The ways in which completionChecks() alters a correct completion before sending it. The table
// carries them as int, so the enum needs no metatype declaration.
enum Tamper { Untouched, ShortRecord, EchoedBytes, Kind, DataLength, OtherNotice };

} // namespace

// Lets the echo() table hold a Mode in a column and fetch it again.
Q_DECLARE_METATYPE(VhciTestService::Mode)

class Tst_simvhci : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void enumeration();
    void enumerationFails();
    void deviceLeaves_data();
    void deviceLeaves();
    void completionChecks_data();
    void completionChecks();
    void heartbeatDropsEveryDevice();
    void forceState_data();
    void forceState();
    void echo_data();
    void echo();
    void transfersInFlight();
    void linkLoss();
    void secondLinkIsRefused();
    void controlCommands_data();
    void controlCommands();
};

void Tst_simvhci::enumeration()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(1, 2), 7);
    QVERIFY(number != 0);

    const QList<QByteArray> requests = rig.service.requests();
    // One claim, three descriptor reads and one set-configuration, in that order; the checks below
    // go by position.
    QCOMPARE(requests.size(), 5);
    QCOMPARE(VaraGetUrb::kind(requests.at(0)), uint8_t(VaraKindClaimDevice));
    // The address comes before the bus number. The explicit length of 13 is two bytes plus the 11
    // characters of the owner, so the terminator that belongs to the payload has to be appended by
    // hand.
    QCOMPARE(payloadOf(requests.at(0)), QByteArray("\x02\x01tester@host", 13) + '\0');
    const uint16_t wValues[] = {0x0100, 0x0200, 0x0200};
    // The configuration is read twice: its first 9 bytes hold the total length, here 32, which
    // sets the size of the second read.
    const uint16_t lengths[] = {18, 9, 32};
    for (int i = 0; i < 3; ++i) {
        const QByteArray &request = requests.at(1 + i);
        QCOMPARE(VaraGetUrb::kind(request), uint8_t(VaraKindUrb));
        QCOMPARE(VaraGetUrb::instance(request), 7u);
        const VaraUrbRecord urb = urbOf(request);
        QCOMPARE(urb.transferType, uint8_t(VaraUrbCodec::TransferControl));
        QCOMPARE(urb.addr, uint8_t(2));
        QCOMPARE(urb.busno, uint8_t(1));
        QCOMPARE(urb.wValue, wValues[i]);
        QCOMPARE(urb.wLength, lengths[i]);
    }
    QCOMPARE(VaraGetUrb::kind(requests.at(4)), uint8_t(VaraKindSetConfiguration));
    QCOMPARE(payloadOf(requests.at(4)), QByteArray("\x02\x01\x01", 3));

    // A copy of the device as it stands now, so the checks below all see the same moment.
    const SimVhciDevice device = *rig.vhci.device(number);
    QCOMPARE(device.stateHistory, (States{VaraStateActivating, VaraStateActivated}));
    QCOMPARE(device.deviceDescriptor, VhciTestService::deviceDescriptor());
    QCOMPARE(device.configurationDescriptor, VhciTestService::configurationDescriptor());
    QCOMPARE(device.bulkOut, uint8_t(0x02));
    // Bit 7 of an endpoint address marks IN, so 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
    QCOMPARE(device.bulkIn, uint8_t(0x81));
    QCOMPARE(rig.service.driver().getDeviceState(VhciTestService::device(1, 2), 7), VaraStateActivated);
}

void Tst_simvhci::enumerationFails()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    // Set before the plug-in so that the very first descriptor read already stalls.
    rig.service.setMode(VhciTestService::StallControl);
    QCOMPARE(rig.service.driver().plugin(VhciTestService::device(), 7), ResultSuccess);
    const int number = rig.vhci.waitForDevice(1, 2, 7, 5000);
    QVERIFY(number != 0);
    // Released is the last state, so waiting for it means the history compared below is complete.
    QVERIFY(rig.vhci.waitForState(number, VaraStateReleased, 5000));
    const SimVhciDevice device = *rig.vhci.device(number);
    // Activated is missing: a device that fails enumeration goes through deactivated to released
    // without ever being usable.
    QCOMPARE(device.stateHistory, (States{VaraStateActivating, VaraStateDeactivated, VaraStateReleased}));
    QVERIFY2(device.problem.contains(QLatin1String("device descriptor")), qPrintable(device.problem));
    QVERIFY(!device.enumerated);
}

void Tst_simvhci::deviceLeaves_data()
{
    QTest::addColumn<bool>("eject");
    QTest::newRow("plug-out") << false;
    QTest::newRow("eject") << true;
}

void Tst_simvhci::deviceLeaves()
{
    QFETCH(bool, eject);

    VhciTestRig rig;
    QVERIFY(rig.start());
    const DEVICE_INFO info = VhciTestService::device();
    const int number = rig.plugIn(info, 7);
    QVERIFY(number != 0);
    // The count so far is the baseline, because the plug-in has raised notices of its own.
    const int calls = rig.service.stateCalls();

    VARADriver &driver = rig.service.driver();
    USBMountedDevice mounted(info, 7);
    // Both ways out must give the same states and notices; the rows differ in this call alone.
    QVERIFY(eject ? driver.eject(mounted) : driver.plugout(mounted));
    QVERIFY(rig.vhci.waitForState(number, VaraStateReleased, 5000));
    QCOMPARE(rig.vhci.device(number)->stateHistory,
             (States{VaraStateActivating, VaraStateActivated, VaraStateDeactivated, VaraStateReleased}));
    // One notice for each of the two changes.
    QVERIFY(rig.service.waitForStateCalls(calls + 2, 5000));
    // The departed device still answers with its last state, but cannot leave twice.
    QCOMPARE(driver.getDeviceState(info, 7), VaraStateReleased);
    QVERIFY(!driver.plugout(mounted));
}

void Tst_simvhci::completionChecks_data()
{
    QTest::addColumn<int>("tamper");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("problem");
    // The last two columns are increases, not totals. A completion that belongs to a waiting URB
    // but breaks a rule counts as bad; one that belongs to no URB counts as a stray.
    QTest::addColumn<uint64_t>("bad");
    QTest::addColumn<uint64_t>("strays");

    QTest::newRow("completion as due") << int(Untouched) << true << QString() << uint64_t(0) << uint64_t(0);
    QTest::newRow("record shorter than due") << int(ShortRecord) << false << QStringLiteral("were due")
                                             << uint64_t(1) << uint64_t(0);
    QTest::newRow("bytes 8-17 not echoed") << int(EchoedBytes) << false << QStringLiteral("bytes 8-17") << uint64_t(1)
                                           << uint64_t(0);
    QTest::newRow("kind not echoed") << int(Kind) << false << QStringLiteral("kind") << uint64_t(1) << uint64_t(0);
    QTest::newRow("data length beyond the record") << int(DataLength) << false << QStringLiteral("data length")
                                                   << uint64_t(1) << uint64_t(0);
    // The wrong number keeps this completion from reaching the waiting transfer, which therefore
    // runs out of time. That makes it one stray and no bad completion.
    QTest::newRow("completion of a notice nobody raised") << int(OtherNotice) << false
                                                          << QStringLiteral("no completion in time") << uint64_t(0)
                                                          << uint64_t(1);
}

void Tst_simvhci::completionChecks()
{
    QFETCH(int, tamper);
    QFETCH(bool, completed);
    QFETCH(QString, problem);
    QFETCH(uint64_t, bad);
    QFETCH(uint64_t, strays);

    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);
    // Set after the plug-in, because enumeration needs its URBs answered. The counters are read at
    // this point too, so that enumeration does not enter the differences.
    rig.service.setMode(VhciTestService::HoldUrbs);
    const SimVhciCounters before = rig.vhci.counters();

    // transfer() blocks until its completion arrives or 1000 ms pass, while the reply has to be
    // made on this thread, hence the second one. If a check below returns early, the future's
    // destructor still waits for the task, and it runs before the rig captured by reference is
    // destroyed.
    auto outcome = std::async(std::launch::async, [&] {
        return rig.vhci.transfer(number, descriptorRead(0x0100, 18), 0, 1000);
    });
    const QList<QByteArray> held = rig.service.takeHeld(1, 5000);
    QCOMPARE(held.size(), 1);
    QByteArray reply;
    QCOMPARE(VaraSetUrb::createCompletion(held.first(), reply), ResultSuccess);
    // 164 bytes of fixed record followed by the 18 descriptor bytes asked for, 182 in all.
    QCOMPARE(reply.size(), qsizetype(164 + 18));
    switch (Tamper(tamper)) {
    case Untouched:
        break;
    case ShortRecord:
        // The buffer and its size field shrink together, so the record agrees with itself and is
        // wrong only in being 18 bytes shorter than due.
        reply.resize(164);
        putU32Le(reply.data(), VaraSetUrb::OffSize, 164);
        break;
    case EchoedBytes:
        // Offset 14 lies within the echoed bytes 8-17, and flipping a bit changes the byte
        // whatever its value was.
        reply[14] = char(reply.at(14) ^ 0x40);
        break;
    case Kind:
        // A kind that exists but is not the one the request carried.
        reply[VaraSetUrb::OffKind] = char(VaraKindClaimDevice);
        break;
    case DataLength:
        // Claims 500 data bytes where the record holds 18.
        VaraSetUrb::setDataLength(reply, 500);
        break;
    case OtherNotice:
        putU32Le(reply.data(), VaraSetUrb::OffNoticeNumber, 0x7FFFFFFF);
        break;
    }
    // The write succeeds for the altered records as well; the verdict appears in the transfer's
    // outcome and in the counters.
    QVERIFY(rig.service.driver().writeUrb(reply));
    const SimVhciOutcome result = outcome.get();
    QCOMPARE(result.completed, completed);
    QVERIFY2(result.problem.contains(problem), qPrintable(result.problem));
    const SimVhciCounters after = rig.vhci.counters();
    QCOMPARE(after.badCompletions - before.badCompletions, bad);
    QCOMPARE(after.strays - before.strays, strays);
}

void Tst_simvhci::heartbeatDropsEveryDevice()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int first = rig.plugIn(VhciTestService::device(1, 2), 7);
    const int second = rig.plugIn(VhciTestService::device(1, 3), 7);
    QVERIFY(first != 0 && second != 0);
    // Checked before the change, so that the value read back further down is known to come from
    // the call.
    QCOMPARE(rig.vhci.heartbeatSeconds(), SimVhci::DefaultHeartbeatSeconds);

    // Keep-alives come every 3 s, so a 1 s heartbeat runs out between two.
    QVERIFY(rig.service.driver().setHeartbeatTimeout(1));
    QCOMPARE(rig.vhci.heartbeatSeconds(), 1u);
    for (int number : {first, second}) {
        // The 5 s limit leaves room for the 1 s heartbeat to run out and for both state changes
        // after it.
        QVERIFY(rig.vhci.waitForState(number, VaraStateReleased, 5000));
        const SimVhciDevice device = *rig.vhci.device(number);
        QCOMPARE(device.stateHistory,
                 (States{VaraStateActivating, VaraStateActivated, VaraStateDeactivated, VaraStateReleased}));
        QVERIFY2(device.problem.contains(QLatin1String("keep-alive")), qPrintable(device.problem));
    }
    // A missed heartbeat costs the devices but not the link.
    QVERIFY(rig.vhci.isLinked());
}

void Tst_simvhci::forceState_data()
{
    // The states are forced one after another; accepted is the answer to the last of them, and
    // final is what the driver reads back afterwards.
    QTest::addColumn<QList<VaraDeviceState>>("forced");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<VaraDeviceState>("final");

    QTest::newRow("stopped, 2") << QList<VaraDeviceState>{VaraStateStopped} << true << VaraStateStopped;
    QTest::newRow("stopped, 3") << QList<VaraDeviceState>{VaraStateStopped3} << true << VaraStateStopped3;
    QTest::newRow("back to activated") << QList<VaraDeviceState>{VaraStateStopped, VaraStateActivated} << true
                                       << VaraStateActivated;
    // A refused state must leave the device as it was, hence activated as the final state here and
    // in the next row.
    QTest::newRow("deactivated is the driver's to report") << QList<VaraDeviceState>{VaraStateDeactivated} << false
                                                           << VaraStateActivated;
    QTest::newRow("activating") << QList<VaraDeviceState>{VaraStateActivating} << false << VaraStateActivated;
}

void Tst_simvhci::forceState()
{
    QFETCH(QList<VaraDeviceState>, forced);
    QFETCH(bool, accepted);
    QFETCH(VaraDeviceState, final);

    VhciTestRig rig;
    QVERIFY(rig.start());
    const DEVICE_INFO info = VhciTestService::device();
    const int number = rig.plugIn(info, 7);
    QVERIFY(number != 0);
    const int calls = rig.service.stateCalls();
    bool ok = true;
    for (VaraDeviceState state : forced)
        ok = rig.vhci.forceState(number, state);
    QCOMPARE(ok, accepted);
    QCOMPARE(rig.service.driver().getDeviceState(info, 7), final);
    if (accepted)
        QVERIFY(rig.service.waitForStateCalls(calls + int(forced.size()), 5000));
}

void Tst_simvhci::echo_data()
{
    QTest::addColumn<VhciTestService::Mode>("mode");
    QTest::addColumn<uint32_t>("size");
    QTest::addColumn<uint32_t>("mismatches");
    QTest::addColumn<bool>("runs");

    QTest::newRow("faithful device") << VhciTestService::Answer << 512u << 0u << true;
    // Mismatches are counted per transfer, not per byte: ten transfers of 512 changed bytes give
    // 10.
    QTest::newRow("device that changes the data") << VhciTestService::CorruptEcho << 512u << 10u << true;
    // Size 0 is turned down before anything is sent: a problem is reported and the totals stay 0.
    QTest::newRow("size 0") << VhciTestService::Answer << 0u << 0u << false;
}

void Tst_simvhci::echo()
{
    QFETCH(VhciTestService::Mode, mode);
    QFETCH(uint32_t, size);
    QFETCH(uint32_t, mismatches);
    QFETCH(bool, runs);

    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);
    rig.service.setMode(mode);
    const SimVhciEchoResult result = rig.vhci.echo(number, 10, size, 5000);
    QCOMPARE(result.problem.isEmpty(), runs);
    QCOMPARE(result.transfers, runs ? 10u : 0u);
    QCOMPARE(result.bytesOut, uint64_t(runs ? 10 * size : 0));
    // Changed data still counts as received: 10 transfers of 512 bytes make 5120 in each
    // direction, with or without mismatches.
    QCOMPARE(result.bytesIn, uint64_t(runs ? 10 * size : 0));
    QCOMPARE(result.mismatches, mismatches);
    // A transfer that completes with the wrong data is a mismatch and not a failure, so this stays
    // 0 in all rows.
    QCOMPARE(result.failures, 0u);
}

// One caller with several URBs in flight, awaited in the reverse order:
// each outcome is its own URB's, whichever wait read it.
void Tst_simvhci::transfersInFlight()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);
    const std::optional<SimVhciDevice> device = rig.vhci.device(number);
    QVERIFY(device && device->bulkOut != 0 && device->bulkIn != 0);

    // Distinct contents let a swapped result show; the lengths alone would not do, as the first
    // and third part both have 5 bytes.
    const QByteArray parts[] = {"first", "second", "third"};
    std::vector<uint32_t> outs;
    std::vector<uint32_t> ins;
    for (const QByteArray &part : parts) {
        VaraUrbRecord out;
        out.endpoint = device->bulkOut;
        out.transferType = VaraUrbCodec::TransferBulk;
        // The length counts the setup part even for a bulk URB, so "first" gives SetupSize + 5.
        out.length = uint32_t(VaraUrbCodec::SetupSize) + uint32_t(part.size());
        out.data = part;
        QString problem;
        outs.push_back(rig.vhci.submitTransfer(number, out, 0, &problem));
        QVERIFY2(outs.back() != 0, qPrintable(problem));
    }
    // The reads go out in the same order as the writes, so the read at an index is due the data
    // written at that index.
    for (const QByteArray &part : parts) {
        VaraUrbRecord in;
        in.endpoint = device->bulkIn;
        in.transferType = VaraUrbCodec::TransferBulk;
        in.maxLength = uint32_t(part.size());
        // A read sends no data, so its length is the setup part alone, and the room for the answer
        // goes in maxLength.
        in.length = uint32_t(VaraUrbCodec::SetupSize);
        ins.push_back(rig.vhci.submitTransfer(number, in, 0, nullptr));
        QVERIFY(ins.back() != 0);
    }
    // The test comes before the decrement, so the body sees 2, 1, 0 and the unsigned index is not
    // used after it wraps.
    for (size_t i = std::size(parts); i-- > 0;) {
        const SimVhciOutcome outcome = rig.vhci.awaitTransfer(ins[i], 5000);
        QVERIFY2(outcome.completed, qPrintable(outcome.problem));
        QCOMPARE(VaraSetUrb::status(outcome.reply), 0);
        QCOMPARE(outcome.reply.mid(qsizetype(VaraSetUrb::OffPayload), qsizetype(VaraSetUrb::dataLength(outcome.reply))),
                 parts[i]);
    }
    // The writes were submitted first but are awaited last, so completions that arrived during the
    // earlier waits must have been kept for them.
    for (size_t i = std::size(parts); i-- > 0;)
        QVERIFY(rig.vhci.awaitTransfer(outs[i], 5000).completed);
    // Awaited once: a second wait finds nothing.
    QVERIFY(!rig.vhci.awaitTransfer(outs[0], 100).completed);

    QString problem;
    // For a device that does not exist the number returned is 0, which is why 0 is the failure
    // mark in the checks above.
    QCOMPARE(rig.vhci.submitTransfer(number + 100, VaraUrbRecord(), 0, &problem), 0u);
    QVERIFY(!problem.isEmpty());
}

void Tst_simvhci::linkLoss()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    const int number = rig.plugIn(VhciTestService::device(), 7);
    QVERIFY(number != 0);

    QVERIFY(rig.service.driver().close());
    QVERIFY(rig.vhci.waitForLink(false, 5000));
    // Read without a further wait: once the link is reported down, the device must already be
    // released.
    const SimVhciDevice device = *rig.vhci.device(number);
    QCOMPARE(device.state, VaraStateReleased);
    QCOMPARE(device.problem, QStringLiteral("driver link lost"));

    // The next service links and plugs in again.
    QVERIFY(rig.service.driver().open());
    QVERIFY(rig.vhci.waitForLink(true, 5000));
    // The counter runs from the start of the rig: its first link and this one make 2.
    QCOMPARE(rig.vhci.counters().links, uint64_t(2));
    // The same bus, address and session can be used again, since their earlier device is released.
    QVERIFY(rig.plugIn(VhciTestService::device(), 7) != 0);
}

void Tst_simvhci::secondLinkIsRefused()
{
    VhciTestRig rig;
    QVERIFY(rig.start());
    VARADriver second;
    second.init(nullptr, nullptr);
    QVERIFY(second.open());
    // Opening succeeds even for the link that will be refused; the refusal shows only when the
    // driver uses it, and perhaps not at once, so it is polled for.
    QTRY_VERIFY_WITH_TIMEOUT(!second.keepAlive(), 5000);
    // The refused newcomer must not disturb the link that was there first, which can still keep
    // alive and plug in.
    QVERIFY(rig.service.driver().keepAlive());
    QVERIFY(rig.plugIn(VhciTestService::device(), 7) != 0);
    QVERIFY(second.close());
}

void Tst_simvhci::controlCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("code");
    // Text fragments that must all occur in the answer. The codes are 0 for a command carried out,
    // 1 for one that was understood but could not be done, and 2 for one that was not understood.
    QTest::addColumn<QStringList>("output");

    QTest::newRow("list") << QStringLiteral("list") << 0
                          << QStringList{QStringLiteral("device 1: bus 1 addr 2 session 7 state 1 (activated)"),
                                         QStringLiteral("owner \"tester@host\""),
                                         QStringLiteral("device descriptor: 12 01 00 02 00 00 00 40 34 12 78 56"),
                                         QStringLiteral("configuration descriptor: 09 02 20 00"),
                                         QStringLiteral("bulk endpoints: out 0x02, in 0x81")};
    QTest::newRow("echo") << QStringLiteral("echo 1 3 64") << 0
                          << QStringList{QStringLiteral("3 transfers of 64 bytes, 192 bytes out, 192 bytes in"),
                                         QStringLiteral("0 mismatches, 0 failed")};
    QTest::newRow("echo on a device that is not there") << QStringLiteral("echo 9 3 64") << 1
                                                        << QStringList{QStringLiteral("not activated")};
    QTest::newRow("force 2") << QStringLiteral("force 1 2") << 0 << QStringList{QStringLiteral("device 1: state 2")};
    QTest::newRow("force 4 refused") << QStringLiteral("force 1 4") << 1
                                     << QStringList{QStringLiteral("only states 1, 2 and 3")};
    // The code is 0 although the transfer reports an error: provoking that error is what the
    // command was asked to do.
    QTest::newRow("inject short record") << QStringLiteral("inject short-record") << 0
                                         << QStringList{QStringLiteral("completed with status 3 error 71, 164 bytes")};
    QTest::newRow("inject size zero") << QStringLiteral("inject size-zero") << 0
                                      << QStringList{QStringLiteral("not fetched")};
    QTest::newRow("inject refused fetch") << QStringLiteral("inject refused-fetch") << 0
                                          << QStringList{QStringLiteral("fetch refused, no completion")};
    QTest::newRow("unknown injection") << QStringLiteral("inject everything") << 2
                                       << QStringList{QStringLiteral("inject one of")};
    QTest::newRow("unknown command") << QStringLiteral("frobnicate") << 2 << QStringList{QStringLiteral("commands:")};
}

void Tst_simvhci::controlCommands()
{
    QFETCH(QString, line);
    QFETCH(int, code);
    QFETCH(QStringList, output);

    VhciTestRig rig;
    QVERIFY(rig.start());
    // The first device of a fresh rig gets number 1, which the command lines in the table rely on.
    QVERIFY(rig.plugIn(VhciTestService::device(1, 2), 7) != 0);
    QString text;
    QCOMPARE(rig.vhci.command(line, text), code);
    for (const QString &part : output)
        QVERIFY2(text.contains(part), qPrintable(text));
}

QTEST_GUILESS_MAIN(Tst_simvhci)
#include "tst_simvhci.moc"
