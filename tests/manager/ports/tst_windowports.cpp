// The main window's port commands against the fake service and the
// simulated device server: activation by what server and service do, the
// record the service gets, runs over the devices of one port, release by
// device kind with its warnings, refresh by origin, and the tray menu.

#include "portsrig.h"

#include <manager/src/cplugaction.h>
#include <manager/src/ctimerwithhostaddr.h>
#include <manager/src/csearchdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/managerseams.h>
#include <manager/src/ownername.h>
#include <manager/src/portcacheentry.h>

#include <core/protocol/varadevicelist.h>
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>

#include <tests/core/net/privatenetwork.h>

#include <QMenu>
#include <QStatusBar>
#include <QTcpSocket>

namespace {

enum class Setup {
    Free,
    ClaimError,
    ClaimSilent,
    DeviceGone,
    ListLacksDevice,
    InUseStateSeven,
    InUseOtherwise,
    NoDescriptionRefused,
    NoSlpAnswer,
    ServiceRefuses,
    ServiceCutsShort,
};

bool bringUpLoopback()
{
    return PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                QStringLiteral("lo"), QStringLiteral("up")});
}

uint16_t u16At(const QByteArray &bytes, int offset)
{
    return uint16_t(quint8(bytes[offset]) | quint8(bytes[offset + 1]) << 8);
}

SimDeviceTable tableFromJson(const char *json)
{
    SimDeviceTable table;
    QString error;
    if (!SimDeviceTable::fromJson(QByteArray(json), table, error))
        qWarning("%s", qPrintable(error));
    return table;
}

// Another client's claim of a device at the simulated server, held while
// the socket is open.
bool claimElsewhere(QTcpSocket &socket, const QHostAddress &address, const DEVICE_INFO &device)
{
    socket.connectToHost(address, 9200);
    if (!socket.waitForConnected(3000))
        return false;
    VaraHeader header;
    header.command = CmdClaimDevice;
    header.handle = 1;
    header.payloadLength = 2;
    QByteArray payload;
    payload.append(char(device.addr));
    payload.append(char(device.busno));
    socket.write(VaraHeaderCodec::encode(header) + payload);
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesAvailable() < qint64(VaraResponseHeaderCodec::Size) && clock.elapsed() < 3000)
        socket.waitForReadyRead(100);
    VaraResponseHeader answer;
    return VaraResponseHeaderCodec::decode(socket.read(qint64(VaraResponseHeaderCodec::Size)), answer) == ResultSuccess
        && answer.status == VaraStatusOk;
}

void setAllDeviceStates(CUsbHubItem *port, int state)
{
    for (CUsbDeviceItem *device : port->deviceItems())
        device->setCachedState(state);
}

// What happens while the first device's box is open.
enum class Rebuild {
    None,
    // A probe's new server object takes the row over.
    ByProbe,
    // The service's notification makes the tree refresh the server, whose
    // port's rows go and come back.
    ByNotification,
};

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Rebuild)

class Tst_windowports : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void activation_data();
    void activation();
    void pluginRecord_data();
    void pluginRecord();
    void portRun();
    void isochronousRule_data();
    void isochronousRule();
    void release_data();
    void release();
    void releaseWarnings_data();
    void releaseWarnings();
    void refreshByOrigin_data();
    void refreshByOrigin();
    void refreshRows();
    void trayMenu();
    void trayBalloonAndToggle();
};

void Tst_windowports::initTestCase()
{
    setUpDeviceList();
    ManagerSeams::setSystemTrayAvailable(true);
}

void Tst_windowports::activation_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("box");
    QTest::addColumn<int>("plugins");
    QTest::newRow("free") << Setup::Free << 0 << false << 1;
    QTest::newRow("test claim failed with error 5") << Setup::ClaimError << 205 << true << 0;
    QTest::newRow("test claim never answered") << Setup::ClaimSilent << 48 << true << 0;
    QTest::newRow("in use by another connection, cached state 7") << Setup::InUseStateSeven << 25 << true << 0;
    QTest::newRow("in use otherwise: status bar only") << Setup::InUseOtherwise << 23 << false << 0;
    // The session's list still holds it (only a probe lists, into a new
    // object): the server's own answer decides.
    QTest::newRow("device gone from the server after the probe: its error 5")
        << Setup::DeviceGone << 205 << true << 0;
    QTest::newRow("device gone from the window's list") << Setup::ListLacksDevice << 26 << true << 0;
    QTest::newRow("no description, plain port refused, one TLS try")
        << Setup::NoDescriptionRefused << 41 << true << 0;
    QTest::newRow("description, no SLP answer") << Setup::NoSlpAnswer << 40 << true << 0;
    QTest::newRow("service answers 32") << Setup::ServiceRefuses << 32 << true << 1;
    QTest::newRow("service sends 2 bytes and closes") << Setup::ServiceCutsShort << 49 << true << 1;
}

void Tst_windowports::activation()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(Setup, setup);
    QFETCH(int, code);
    QFETCH(bool, box);
    QFETCH(int, plugins);
    QVERIFY(bringUpLoopback());

    FakeService::Script script;
    if (setup == Setup::ServiceRefuses)
        script.results = {ResultVirtualPortLimit};
    if (setup == Setup::ServiceCutsShort) {
        FakeService::Reply cut;
        cut.bytes = QByteArray(4, '\0');
        cut.keep = 2;
        script.replies[RyxLocal::CmdPlugin] = {cut};
    }
    // A device taken out of a server object's list; it outlives the rows,
    // which still point at it.
    std::unique_ptr<VARADevice> taken;
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));

    CUsbDevSrvItem *server = nullptr;
    if (setup == Setup::NoDescriptionRefused) {
        // Nothing listens at that address, on either port.
        CUsbDeviceServer *dead = makeServer(QHostAddress(QStringLiteral("127.0.0.3")));
        HandDevice hand;
        hand.port = 4;
        addDevice(*dead, hand);
        server = rig.tree()->addDeviceServer(dead, true);
    } else {
        server = rig.addSimServer(setup == Setup::NoSlpAnswer, &error);
    }
    QVERIFY2(server, qPrintable(error));
    const QHostAddress address = server->address();
    CUsbHubItem *port = rig.tree()->findHubItem(address, 4);
    QVERIFY(port);
    QCOMPARE(port->deviceItems().size(), 1);
    CUsbDeviceItem *device = port->deviceItems().first();

    if (setup == Setup::ClaimError) {
        SimAnswerOptions options;
        options.matchCommand = CmdTestClaimDevice2;
        options.failStatus = 3;
        options.failError = 5;
        rig.sim.setAnswerOptions(options);
    }
    if (setup == Setup::ClaimSilent) {
        SimAnswerOptions options;
        options.matchCommand = CmdTestClaimDevice2;
        options.delayMs = 2000;
        rig.sim.setAnswerOptions(options);
    }
    if (setup == Setup::DeviceGone) {
        // Unplugged at the server after the probe: the rows and the
        // session's list still hold it.
        SimDeviceTable table = SimDeviceTable::builtIn();
        table.devices.removeIf([](const SimDevice &simDevice) { return simDevice.port == 4; });
        rig.sim.setTable(table);
    }
    if (setup == Setup::ListLacksDevice) {
        // The server object's list lacks the row's device; the probe's
        // session is closed, so nothing else changes the list meanwhile.
        VARADeviceList &list = server->deviceServer()->deviceList();
        VARADevice *entry = list.findByPort(4, device->vendorId(), device->productId());
        QVERIFY(entry);
        taken = list.remove(entry);
        QVERIFY(taken);
    }
    QTcpSocket claimant;
    if (setup == Setup::InUseStateSeven || setup == Setup::InUseOtherwise) {
        QVERIFY(claimElsewhere(claimant, address, device->deviceInfo()));
        // 7: the service shows it as another host's.
        setAllDeviceStates(port, setup == Setup::InUseStateSeven ? 7 : 5);
    }
    const int requestsBefore = rig.sim.requestLog().count(0);

    QStringList messages;
    QObject::connect(rig.window->m_statusbar, &QStatusBar::messageChanged, rig.window.get(),
                     [&messages](const QString &message) { messages.append(message); });
    BoxDriver boxes;
    rig.select(port);
    QElapsedTimer clock;
    clock.start();
    rig.window->activateDevice();
    const qint64 tookMs = clock.elapsed();
    QTest::qWait(50);

    const QString text = serviceResultText(ServiceResult(code));
    QCOMPARE(rig.service.frames(RyxLocal::CmdPlugin).size(), plugins);
    if (code == 0) {
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(rig.statusText(), QString());
        QVERIFY(!rig.window->m_activateButton->isEnabled());
        // Marked: it cannot be deactivated while it settles.
        QVERIFY(!device->canDeactivate());
        QVERIFY(device->waitAfterPluginTimer()->isActive());
        return;
    }
    if (box) {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QCoreApplication::applicationName());
        QCOMPARE(boxes.seen.first().text, text);
        QCOMPARE(boxes.seen.first().icon, int(QMessageBox::Critical));
    } else {
        QVERIFY(boxes.seen.isEmpty());
    }
    if (setup == Setup::NoSlpAnswer) {
        // Before the result's own text, which follows it.
        QVERIFY2(messages.contains(QStringLiteral("%1 is unreachable").arg(PortsRig::SimAddress)),
                 qPrintable(messages.join(QLatin1Char('|'))));
        QCOMPARE(rig.statusText(), text);
        QVERIFY(!rig.tree()->findServerItem(address)->isEnabled());
        QCOMPARE(rig.sim.requestLog().count(0), requestsBefore);
    } else {
        QCOMPARE(rig.statusText(), text);
    }
    if (setup == Setup::ClaimSilent) {
        QVERIFY2(tookMs >= 550 && tookMs < 3000, qPrintable(QString::number(tookMs)));
        // The claiming session was closed at the time-out; a probe that
        // follows the failure may hold a session of its own.
        int claimer = 0;
        for (const SimLoggedRequest &request : rig.sim.requestLog().entries()) {
            if (request.command == CmdTestClaimDevice2 || request.command == CmdTestClaimDevice)
                claimer = request.connectionId;
        }
        QVERIFY(claimer != 0);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.sim.connectionIds().contains(claimer), 5000);
    }
    QVERIFY(!rig.tree()->findDeviceItem(address, device->vendorId(), device->productId(), 4)
                 ->waitAfterPluginTimer()
                 ->isActive());
}

void Tst_windowports::pluginRecord_data()
{
    QTest::addColumn<int>("portNumber");
    QTest::addColumn<int>("pluginMode");
    QTest::addColumn<int>("interfaceNumber");
    QTest::addColumn<int>("deviceClass");
    QTest::newRow("whole echo device") << 4 << 0 << -1 << 0xFF;
    QTest::newRow("printer, plug-in mode 1: its printer interface") << 2 << 1 << 1 << 7;
}

// The "CmdPlugin" record byte for byte at the offsets the service reads.
void Tst_windowports::pluginRecord()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(int, portNumber);
    QFETCH(int, pluginMode);
    QFETCH(int, interfaceNumber);
    QFETCH(int, deviceClass);
    QVERIFY(bringUpLoopback());
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));
    CUsbDeviceServer *session = PortsRig::probedServer(KvxDeviceInfo(), &error);
    QVERIFY2(session, qPrintable(error));
    // The key the selection list stored for the port, in the session.
    session->setPortKey(uint32_t(portNumber), QByteArray("port-key-") + QByteArray::number(portNumber));
    CUsbDevSrvItem *server = rig.tree()->addDeviceServer(session, true);
    QVERIFY(server);
    CUsbHubItem *port = rig.port(portNumber);
    QVERIFY(port);
    port->setPluginMode(uint8_t(pluginMode));

    rig.select(port);
    BoxDriver boxes;
    rig.window->activateDevice();
    QVERIFY(boxes.seen.isEmpty());
    const QList<FakeService::Frame> frames = rig.service.frames(RyxLocal::CmdPlugin);
    QCOMPARE(frames.size(), 1);
    // A byte array in the frame: its 32-bit big-endian length, then the record.
    const QByteArray payload = frames.first().payload;
    QCOMPARE(payload.size(), 4 + 1444);
    QCOMPARE(qFromBigEndian<quint32>(payload.constData()), quint32(1444));
    const QByteArray record = payload.mid(4);

    // Offsets as the service's side of the wire has them.
    const int offVendor = 28, offAddr = 34, offBusno = 35, offClass = 32, offPort = 40, offInterface = 558,
              offEncrypted = 561, offOwner = 566, offKey = 1080;
    QCOMPARE(QHostAddress(qFromBigEndian<quint32>(record.constData())), rig.simAddress());
    QCOMPARE(u16At(record, offVendor), uint16_t(0x3A5E));
    QCOMPARE(int(quint8(record[offAddr])), portNumber);
    QCOMPARE(int(quint8(record[offBusno])), 0);
    QCOMPARE(int(quint8(record[offClass])), deviceClass);
    QCOMPARE(int(qFromLittleEndian<quint32>(record.constData() + offPort)), portNumber);
    QCOMPARE(int(qint16(u16At(record, offInterface))), interfaceNumber);
    char16_t owner[257];
    getOwnerName(owner, 257);
    QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(record.constData() + offOwner)),
             QString::fromUtf16(owner));
    QCOMPARE(QByteArray(record.constData() + offKey), QByteArray("port-key-") + QByteArray::number(portNumber));
    // The simulated server reports a plain connection as not encrypted.
    CUsbDeviceItem *device = port->deviceItems().first();
    QCOMPARE(int(quint8(record[offEncrypted])), int(device->isEncrypted()));
}

// Port 1 holds the hub and the two devices behind it: one request each, in
// row order, then the server is read again once.
void Tst_windowports::portRun()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QVERIFY(bringUpLoopback());
    FakeService::Script script;
    // The first device fails; the run goes on.
    script.results = {ResultActivationFailed};
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));
    QVERIFY2(rig.addSimServer(false, &error), qPrintable(error));
    int readAgain = 0;
    QObject::connect(rig.window.get(),
                     qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::sig_AddDeviceServer),
                     rig.window.get(), [&](QHostAddress address) { readAgain += address == rig.simAddress(); });
    CUsbHubItem *port = rig.port(1);
    QList<int> order;
    for (CUsbDeviceItem *device : port->deviceItems())
        order.append(device->portNumber());
    QCOMPARE(order.size(), 3);

    BoxDriver boxes;
    rig.select(port);
    rig.window->activateDevice();
    QTRY_COMPARE_WITH_TIMEOUT(rig.service.frames(RyxLocal::CmdPlugin).size(), 3, 10000);
    QTRY_COMPARE(readAgain, 1);
    QTest::qWait(200);
    QCOMPARE(readAgain, 1);
    QList<int> sent;
    for (const FakeService::Frame &frame : rig.service.frames(RyxLocal::CmdPlugin)) {
        DEVICE_INFO info;
        QCOMPARE(LocalPayloadCodec::decodeDevice(frame.payload, info), ResultSuccess);
        sent.append(int(info.portNumber));
    }
    QCOMPARE(sent, order);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().text, serviceResultText(ResultActivationFailed));
}

void Tst_windowports::isochronousRule_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("major 4: refused with 30") << 4 << false;
    QTest::newRow("major above 100: allowed") << 104 << true;
}

void Tst_windowports::isochronousRule()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(int, major);
    QFETCH(bool, allowed);
    QVERIFY(bringUpLoopback());
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    setSystemOption(QStringLiteral("allowIsocEP"), false);
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));
    CUsbDeviceServer *session = PortsRig::probedServer(KvxDeviceInfo(), &error);
    QVERIFY2(session, qPrintable(error));
    session->setVersionWords(uint16_t(major), session->minorVersion(), session->patchVersion(),
                             session->buildVersion());
    rig.tree()->addDeviceServer(session, true);
    const int requestsBefore = rig.sim.requestLog().count(0);

    BoxDriver boxes;
    rig.select(rig.port(3));
    rig.window->activateDevice();
    if (allowed) {
        QCOMPARE(rig.service.frames(RyxLocal::CmdPlugin).size(), 1);
        return;
    }
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().text, serviceResultText(ResultIsochronousNotSupported));
    QCOMPARE(rig.statusText(), serviceResultText(ResultIsochronousNotSupported));
    // No traffic at all.
    QCOMPARE(rig.sim.requestLog().count(0), requestsBefore);
    QVERIFY(rig.portCommands().isEmpty());
}

void Tst_windowports::release_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<QList<int>>("boxCodes");
    QTest::addColumn<Rebuild>("rebuild");
    const int ej = RyxLocal::CmdEject, po = RyxLocal::CmdPlugout;
    QTest::newRow("mass storage ejects")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1}]})") << QList<int>() << QList<int>{ej}
        << QList<int>() << Rebuild::None;
    QTest::newRow("mass storage 0x1A5A/0x0006 plugs out")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1,"vendorId":"0x1A5A","productId":"0x0006"}]})")
        << QList<int>() << QList<int>{po} << QList<int>() << Rebuild::None;
    QTest::newRow("two devices: both plugged out")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1001},{"kind":"echo","port":1002}]})")
        << QList<int>() << QList<int>{po, po} << QList<int>() << Rebuild::None;
    QTest::newRow("plug-out answered 21: reported, the next still released")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1001},{"kind":"echo","port":1002}]})")
        << QList<int>{21} << QList<int>{po, po} << QList<int>{21} << Rebuild::None;
    QTest::newRow("eject answered 24: reported")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1}]})") << QList<int>{24} << QList<int>{ej}
        << QList<int>{24} << Rebuild::None;
    QTest::newRow("rows rebuilt while the first device's box is open")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1001},{"kind":"echo","port":1002}]})")
        << QList<int>{21} << QList<int>{po, po} << QList<int>{21} << Rebuild::ByProbe;
    QTest::newRow("rows deleted and made again by a notification while the first device's box is open")
        << QByteArray(R"({"devices":[{"kind":"storage","port":1001},{"kind":"echo","port":1002},)"
                      R"({"kind":"echo","port":4}]})")
        << QList<int>{21} << QList<int>{po, po} << QList<int>{21} << Rebuild::ByNotification;
}

void Tst_windowports::release()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(QByteArray, table);
    QFETCH(QList<int>, results);
    QFETCH(QList<int>, commands);
    QFETCH(QList<int>, boxCodes);
    QFETCH(Rebuild, rebuild);
    QVERIFY(bringUpLoopback());
    FakeService::Script script;
    // Port 4's device, held by another client, is shown as another host's:
    // each state answer for it asks for a refresh of its server.
    script.states = {{4u, VaraStateUnknown}};
    for (int result : std::as_const(results))
        script.results.append(ServiceResult(result));
    script.defaultState = VaraStateActivated;
    script.followCommands = false;
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    setSystemOption(QStringLiteral("slotDeactivationTimeout"), 300);
    setSystemOption(QStringLiteral("srvDelayRefreshTimeout"), 100);
    QVERIFY2(rig.startSim(tableFromJson(table.constData()), false, &error), qPrintable(error));
    QTcpSocket claimant;
    if (rebuild == Rebuild::ByNotification) {
        const SimDeviceTable simTable = rig.sim.table();
        const SimDevice *echo = nullptr;
        for (const SimDevice &device : simTable.devices)
            echo = device.port == 4 ? &device : echo;
        QVERIFY(echo);
        DEVICE_INFO held;
        held.addr = echo->addr;
        held.busno = echo->busno;
        QVERIFY(claimElsewhere(claimant, rig.simAddress(), held));
    }
    QVERIFY2(rig.addSimServer(false, &error), qPrintable(error));
    CUsbHubItem *port = rig.port(1);
    QVERIFY(port);
    QCOMPARE(port->deviceItems().size(), commands.size());
    setAllDeviceStates(port, 1);

    BoxDriver boxes;
    bool portRowsGone = false;
    if (rebuild == Rebuild::ByNotification) {
        boxes.whileOpen = [&rig, &portRowsGone] {
            const SimDeviceTable full = rig.sim.table();
            SimDeviceTable without = full;
            without.devices.removeIf([](const SimDevice &device) { return device.port >= 1000; });
            rig.sim.setTable(without);
            QVERIFY(rig.service.notify(RyxLocal::NotifyDevStateChanged) > 0);
            portRowsGone = QTest::qWaitFor([&rig] { return !rig.port(1) || rig.port(1)->deviceItems().isEmpty(); },
                                           10000);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            rig.sim.setTable(full);
            QVERIFY(rig.service.notify(RyxLocal::NotifyDevStateChanged) > 0);
            QVERIFY(QTest::qWaitFor([&rig] { return rig.port(1) && rig.port(1)->deviceItems().size() == 2; },
                                    10000));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            setAllDeviceStates(rig.port(1), 1);
        };
    }
    if (rebuild == Rebuild::ByProbe) {
        // A notification while the box is open: the server is probed again
        // and its rows are built anew from the new object.
        boxes.whileOpen = [&rig] {
            QString probeError;
            CUsbDeviceServer *fresh = PortsRig::probedServer(KvxDeviceInfo(), &probeError);
            if (fresh)
                rig.tree()->addDeviceServer(fresh, true);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (CUsbHubItem *again = rig.port(1))
                setAllDeviceStates(again, 1);
        };
    }
    QElapsedTimer clock;
    clock.start();
    QList<qint64> at;
    rig.select(port);
    rig.window->deactivateDevice();
    while (clock.elapsed() < 5000 && rig.portCommands().size() < commands.size())
        QTest::qWait(10);
    QList<int> sent;
    for (quint16 command : rig.portCommands())
        sent.append(command);
    QCOMPARE(sent, commands);
    QList<int> boxTexts;
    for (const BoxDriver::Seen &seen : std::as_const(boxes.seen)) {
        QCOMPARE(seen.icon, int(QMessageBox::Critical));
        for (int code : boxCodes) {
            if (seen.text == serviceResultText(ServiceResult(code)))
                boxTexts.append(code);
        }
    }
    QCOMPARE(boxTexts, boxCodes);
    if (rebuild == Rebuild::ByNotification)
        QVERIFY(portRowsGone);
    if (commands.size() == 2)
        QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));
}

void Tst_windowports::releaseWarnings_data()
{
    QTest::addColumn<bool>("autoConnect");
    QTest::addColumn<bool>("vuvurov");
    QTest::addColumn<bool>("right");
    QTest::addColumn<bool>("byShortcut");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<int>("sent");
    const int yes = QMessageBox::Yes, cancel = QMessageBox::Cancel, no = QMessageBox::No;
    const QString app = QStringLiteral("ryxmanager");
    QTest::newRow("Auto-Connect, Cancel: nothing sent")
        << true << false << true << false << cancel << QStringList{QStringLiteral("Deactivate Auto-Connect?")} << 0;
    QTest::newRow("Auto-Connect, Yes: sent")
        << true << false << true << false << yes << QStringList{QStringLiteral("Deactivate Auto-Connect?")} << 1;
    QTest::newRow("Auto-Connect and Vuvurov-Odevezuv: only the first question")
        << true << true << true << false << yes << QStringList{QStringLiteral("Deactivate Auto-Connect?")} << 1;
    QTest::newRow("Vuvurov-Odevezuv alone")
        << false << true << true << false << yes << QStringList{QStringLiteral("Deactivate Vuvurov-Odevezuv?")}
        << 1;
    QTest::newRow("Auto-Connect without the right: nothing asked or sent")
        << true << false << false << false << yes << QStringList() << 0;
    QTest::newRow("Ctrl+P, Auto-Connect without the right: nothing sent")
        << true << false << false << true << yes << QStringList() << 0;
    QTest::newRow("Ctrl+P, Auto-Connect with the right, Yes: sent")
        << true << false << true << true << yes << QStringList{app} << 1;
    QTest::newRow("Ctrl+P, Auto-Connect with the right, No: nothing sent")
        << true << false << true << true << no << QStringList{app} << 0;
}

void Tst_windowports::releaseWarnings()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QFETCH(bool, autoConnect);
    QFETCH(bool, vuvurov);
    QFETCH(bool, right);
    QFETCH(bool, byShortcut);
    QFETCH(int, answer);
    QFETCH(QStringList, titles);
    QFETCH(int, sent);
    QVERIFY(bringUpLoopback());
    FakeService::Script script;
    script.defaultState = VaraStateActivated;
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    QCoreApplication::setApplicationName(QCoreApplication::applicationName());
    ManagerSeams::setAdministrator(right);
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));
    QVERIFY2(rig.addSimServer(false, &error), qPrintable(error));
    CUsbHubItem *port = rig.port(4);
    setAllDeviceStates(port, 1);
    {
        QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        if (autoConnect)
            system.setValue(QStringLiteral("slots/%1/autoConnect").arg(PortsRig::SimAddress), 1u << 3);
        if (vuvurov) {
            const CUsbDeviceItem *device = port->deviceItems().first();
            system.beginWriteArray(QStringLiteral("options/autoConnect"));
            system.setArrayIndex(0);
            system.setValue(QStringLiteral("vendorId"), device->vendorId());
            system.setValue(QStringLiteral("productId"), device->productId());
            system.setValue(QStringLiteral("serialNumber"), device->serialNumber());
            system.endArray();
        }
    }
    QCOMPARE(port->isAutoConnect(), autoConnect);
    QCOMPARE(port->hasAutoConnectDevice(), vuvurov);

    BoxDriver boxes;
    boxes.answer = QMessageBox::StandardButton(answer);
    rig.select(port);
    if (byShortcut)
        rig.window->plugoutDevice();
    else
        rig.window->deactivateDevice();
    QTest::qWait(100);
    QStringList seen;
    for (const BoxDriver::Seen &box : std::as_const(boxes.seen))
        seen.append(box.title);
    if (!titles.isEmpty() && titles.first() == QLatin1String("ryxmanager"))
        titles.first() = QCoreApplication::applicationName();
    QCOMPARE(seen, titles);
    QCOMPARE(rig.portCommands().size(), sent);
    if (!right)
        QCOMPARE(rig.statusText(), serviceResultText(ResultMissingRights));
    ManagerSeams::setAdministrator(std::nullopt);
}

void Tst_windowports::refreshByOrigin_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("byTimer");
    QTest::addColumn<bool>("dialogOpen");
    QTest::addColumn<bool>("text");
    QTest::addColumn<int>("readAgain");
    QTest::newRow("timer, every 5 s: no text") << 5 << true << false << false << 1;
    QTest::newRow("timer, every 10 s: text") << 10 << true << false << true << 1;
    QTest::newRow("button: text") << 5 << false << false << true << 1;
    QTest::newRow("selection-list dialog open: nothing at all") << 5 << false << true << false << 0;
}

void Tst_windowports::refreshByOrigin()
{
    QFETCH(int, interval);
    QFETCH(bool, byTimer);
    QFETCH(bool, dialogOpen);
    QFETCH(bool, text);
    QFETCH(int, readAgain);
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    rig.window->stopAutoRefresh();
    searchSettings().autoRefreshValue = interval;
    rig.tree()->addDeviceServer(makeServer(QHostAddress(QStringLiteral("192.0.2.10"))), true);
    int added = 0;
    QObject::connect(rig.window.get(),
                     qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::sig_AddDeviceServer),
                     rig.window.get(), [&added] { ++added; });
    rig.window->m_statusbar->clearMessage();
    std::unique_ptr<CSearchDlg> dialog;
    if (dialogOpen) {
        dialog = std::make_unique<CSearchDlg>(rig.window.get(), rig.window.get());
        rig.window->setSearchDlg(dialog.get());
    }
    if (byTimer) {
        rig.window->refreshTimer().setInterval(10);
        rig.window->refreshTimer().setSingleShot(true);
        rig.window->refreshTimer().start();
        QTest::qWait(100);
    } else {
        rig.window->m_refreshButton->setEnabled(true);
        rig.window->m_refreshButton->click();
    }
    QCOMPARE(added, readAgain);
    QCOMPARE(rig.statusText(), text ? QStringLiteral("Starting refresh...") : QString());
    rig.window->setSearchDlg(nullptr);
}

// A row known by name is looked up, one known by address re-added, each
// probed once; a timer for a row that went away refreshes nothing and is
// freed.
void Tst_windowports::refreshRows()
{
    RYX_RUN_IN_PRIVATE_NETWORK();
    QVERIFY(bringUpLoopback());
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    QVERIFY2(rig.startSim(SimDeviceTable::builtIn(), false, &error), qPrintable(error));
    CUsbDevSrvItem *byAddress = rig.addSimServer(false, &error);
    QVERIFY2(byAddress, qPrintable(error));
    // The named server answers where its name leads: localhost.
    SimDeviceServer namedSim;
    SimServerConfig config;
    config.ipv4Address = QHostAddress(QHostAddress::LocalHost).toIPv4Address();
    config.plainPort = 9200;
    config.tlsPort = 9443;
    QVERIFY2(namedSim.start(config, &error), qPrintable(error));
    namedSim.setTable(SimDeviceTable::builtIn());
    CUsbDeviceServer *named = makeServer(QHostAddress(QStringLiteral("192.0.2.20")));
    named->dnsName = QStringLiteral("localhost");
    CUsbDevSrvItem *byName = rig.tree()->addDeviceServer(named, true);
    QVERIFY(byName);
    QCOMPARE(byName->dnsName(), QStringLiteral("localhost"));
    rig.window->addedServerAddresses() = {rig.simAddress(), QHostAddress(QStringLiteral("192.0.2.20"))};

    QList<QHostAddress> added;
    QObject::connect(rig.window.get(),
                     qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::sig_AddDeviceServer),
                     rig.window.get(), [&added](QHostAddress address) { added.append(address); });
    const auto listings = [](SimDeviceServer &sim) {
        return sim.requestLog().count(CmdGetDeviceDescriptorList2) + sim.requestLog().count(CmdGetDeviceDescriptorList);
    };
    const int listsBefore = listings(rig.sim);
    QCOMPARE(listings(namedSim), 0);
    rig.window->refresh(byName, true);
    QVERIFY(byName->statusFromCache());
    rig.window->refresh(byAddress, false);
    QVERIFY(!byAddress->statusFromCache());
    QVERIFY(rig.window->addedServerAddresses().isEmpty());
    QTRY_COMPARE(added.size(), 1);
    QCOMPARE(added.first(), rig.simAddress());
    QTRY_COMPARE_WITH_TIMEOUT(listings(rig.sim), listsBefore + 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(listings(namedSim), 1, 10000);
    // The looked-up address is the row's, and the probe's result reached it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.tree()->findServerItemByDnsName(QStringLiteral("localhost"))
                                 && rig.tree()->findServerItemByDnsName(QStringLiteral("localhost"))->address()
                                        == QHostAddress(QHostAddress::LocalHost)
                                 && rig.tree()->findHubItem(QHostAddress(QHostAddress::LocalHost), 4),
                             10000);
    QTest::qWait(500);
    QCOMPARE(added.size(), 1);
    QCOMPARE(listings(rig.sim), listsBefore + 1);
    QCOMPARE(listings(namedSim), 1);

    // A timer for a server whose row is gone refreshes nothing; one for a
    // row that is there refreshes it; both are freed.
    auto fire = [&rig](const QHostAddress &address) {
        auto *timer = new CTimerWithHostAddr(address);
        QPointer<CTimerWithHostAddr> guard(timer);
        timer->setSingleShot(true);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, rig.window.get(), &CVUsbManager::onTimerWithHostAddrTimeout);
        timer->start();
        QTRY_VERIFY(!guard);
    };
    fire(QHostAddress(QStringLiteral("192.0.2.99")));
    QCOMPARE(added.size(), 1);
    fire(rig.simAddress());
    QTRY_COMPARE(added.size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(listings(rig.sim), listsBefore + 2, 10000);
    rig.tree()->clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    namedSim.stop();
}

void Tst_windowports::trayMenu()
{
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CVUsbManager &window = *rig.window;
    auto entries = [&window] {
        QStringList texts;
        for (QAction *action : window.trayMenu()->actions())
            texts.append(action->isSeparator() ? QStringLiteral("--")
                                               : action->text() + (action->isEnabled() ? QString() : QStringLiteral(" [off]")));
        return texts;
    };
    window.show();
    Q_EMIT window.trayMenu()->aboutToShow();
    QCOMPARE(entries(), (QStringList{QStringLiteral("Hide KVX RYX Manager"), QStringLiteral("--"),
                                     QStringLiteral("&Options..."), QStringLiteral("&About"), QStringLiteral("--"),
                                     QStringLiteral("&Quit")}));
    QVERIFY(window.trayMenu()->isEnabled());
    QVERIFY(window.trayMenu()->actions().first()->font().bold());
    QCOMPARE(window.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+X")));

    // Two activated ports on one server, and one that is greyed.
    HandDevice first;
    first.port = 1;
    first.addr = 1;
    first.product = QStringLiteral("Alpha");
    HandDevice second = first;
    second.port = 2;
    second.addr = 2;
    second.product = QStringLiteral("Beta");
    HandDevice third = first;
    third.port = 3;
    third.addr = 3;
    third.product = QStringLiteral("Gamma");
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.10")));
    server->setVersionWords(4, 0, 0, 0);
    for (const HandDevice &hand : {first, second, third})
        addDevice(*server, hand);
    CUsbDevSrvItem *row = rig.tree()->addDeviceServer(server, true);
    for (CUsbHubItem *port : row->hubItems())
        setAllDeviceStates(port, 1);
    row->hubItem(3)->setEnabled(false);
    Q_EMIT window.trayMenu()->aboutToShow();
    const QString prefix = QStringLiteral("Deactivate ") + row->text(0) + QStringLiteral(": ");
    QCOMPARE(entries(),
             (QStringList{QStringLiteral("Hide KVX RYX Manager"), QStringLiteral("--"), QStringLiteral("&Options..."),
                          QStringLiteral("&About"), QStringLiteral("--"), prefix + row->hubItem(1)->text(0),
                          QStringLiteral("    ") + row->hubItem(1)->deviceItems().first()->text(0) + QStringLiteral(" [off]"),
                          prefix + row->hubItem(2)->text(0),
                          QStringLiteral("    ") + row->hubItem(2)->deviceItems().first()->text(0) + QStringLiteral(" [off]"),
                          QStringLiteral("--"), QStringLiteral("&Quit")}));

    // The entry of a port whose row went away sends nothing.
    auto *entry = qobject_cast<CPlugAction *>(window.trayMenu()->actions().at(5));
    QVERIFY(entry);
    QCOMPARE(entry->portNumber(), 1);
    delete row;
    entry->trigger();
    QTest::qWait(50);
    QVERIFY(rig.service.frames(RyxLocal::CmdPlugout).isEmpty());
    QVERIFY(rig.service.frames(RyxLocal::CmdEject).isEmpty());

    // While a modal dialog runs the menu opens disabled.
    QMessageBox modal(QMessageBox::Information, QStringLiteral("modal"), QStringLiteral("modal"), QMessageBox::Ok,
                      &window);
    bool enabledInside = true;
    QTimer::singleShot(50, &modal, [&] {
        Q_EMIT window.trayMenu()->aboutToShow();
        enabledInside = window.trayMenu()->isEnabled();
        modal.accept();
    });
    modal.exec();
    QVERIFY(!enabledInside);
    window.hide();
    Q_EMIT window.trayMenu()->aboutToShow();
    QVERIFY(window.trayMenu()->isEnabled());
    QCOMPARE(window.trayMenu()->actions().first()->text(), QStringLiteral("Display KVX RYX Manager"));
}

void Tst_windowports::trayBalloonAndToggle()
{
    PortsRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    CVUsbManager &window = *rig.window;
    window.show();
    window.showTrayIconMessage(QStringLiteral("Title"), QStringLiteral("Device plugged in"));
    QCOMPARE(window.lastTrayMessage(), QStringLiteral("Device plugged in"));
    window.trayIconMessageClicked();
    QVERIFY(!window.isHidden());

    // Only a single click toggles.
    for (QSystemTrayIcon::ActivationReason reason :
         {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick})
        window.trayIconActivated(reason);
    QVERIFY(!window.isHidden());
    window.trayIconActivated(QSystemTrayIcon::Trigger);
    QVERIFY(window.isHidden());
    window.showTrayIconMessage(QStringLiteral("Title"), QStringLiteral("Device plugged in"));
    QCOMPARE(window.lastTrayMessage(), QStringLiteral("Device plugged in\n\nClick this to open %1.")
                                           .arg(QCoreApplication::applicationName()));
    window.trayIconMessageClicked();
    QVERIFY(!window.isHidden());
    window.trayIconActivated(QSystemTrayIcon::Trigger);
    QVERIFY(window.isHidden());
    window.trayIconActivated(QSystemTrayIcon::Trigger);
    QVERIFY(!window.isHidden());

    // Without a tray the window is only minimised, and comes back.
    ManagerSeams::setSystemTrayAvailable(false);
    window.toggleVisibility();
    QVERIFY(!window.isHidden());
    QVERIFY(window.isMinimized());
    window.toggleVisibility();
    QVERIFY(!window.isMinimized());
    ManagerSeams::setSystemTrayAvailable(true);
}

QTEST_MAIN(Tst_windowports)
#include "tst_windowports.moc"
