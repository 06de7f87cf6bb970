// The port commands against the simulated device server and a stand-in for
// the service: which devices get which frame, the records they carry, the
// state wait on the notification channel and the transport failures.

#include "clirig.h"
#include <tests/support/fakeservice.h>
#include "ryxmrun.h"

#include <cli/src/clioptions.h>
#include <cli/src/commandsession.h>
#include <cli/src/portcommands.h>

#include <tests/support/testsettings.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// The rights rows spell these two ids out again as 0x3a5e and 0x0400 on the command line of ryxm,
// so a change here has to be made there too.
constexpr uint16_t SimVendor = 0x3A5E;
constexpr uint16_t PrinterPid = 0x0400;
// Typed quint16 because the test rows stream these constants into quint16 columns, and QTest
// checks each streamed value against the type of its column.
constexpr quint16 Plugin = RyxLocal::CmdPlugin;
constexpr quint16 Plugout = RyxLocal::CmdPlugout;
constexpr quint16 Eject = RyxLocal::CmdEject;
constexpr quint16 Deactivate = RyxLocal::CmdDeactivate;
using States = FakeService::States;
using Results = FakeService::Results;

// What the service does with the notification connection after a command.
enum NotificationEnd { Kept, Closed, ClosedAndGone };

// Two printers, ports 2 and 4: two devices that one vendor and product id
// both match.
const QByteArray TwoPrinters = R"({"devices": [{"kind": "printer", "port": 2}, {"kind": "printer", "port": 4}]})";
// The built-in devices, with a key on the printer's port.
const QByteArray KeyOnPort2 = R"({"ports": [{"port": 2, "key": "k2"}], "devices": [
    {"kind": "hub", "port": 1}, {"kind": "storage", "port": 1001}, {"kind": "printer", "port": 2}]})";

// Eight letters and 24 zero bytes give 32 bytes, the full length of the certPin field that
// record() compares with this value.
QByteArray insecurePin()
{
    QByteArray pin("INSECURE");
    pin.append(QByteArray(24, '\0'));
    return pin;
}

// The only entry of the Vuvurov-Odevezuv list (options/autoConnect) of that
// settings file: a device of the simulator's vendor.
void writeAutoConnectEntry(QSettings &settings, uint16_t productId, const QString &serialNumber)
{
    // The index is fixed at 0 and no array size is given, so endArray() stores a size of 1. A
    // second call on the same settings replaces the entry instead of adding one.
    settings.beginGroup(QStringLiteral("options"));
    settings.beginWriteArray(QStringLiteral("autoConnect"));
    settings.setArrayIndex(0);
    settings.setValue(QStringLiteral("vendorId"), unsigned(SimVendor));
    settings.setValue(QStringLiteral("productId"), unsigned(productId));
    settings.setValue(QStringLiteral("serialNumber"), serialNumber);
    settings.endArray();
    settings.endGroup();
}

// Keeps the order in which the service recorded the frames; the tests compare that order with the
// expected ports.
QList<FakeService::Frame> portCommandFrames(const FakeService &service)
{
    QList<FakeService::Frame> found;
    for (const FakeService::Frame &frame : service.frames()) {
        // The range test relies on the four port commands being numbered with Plugin lowest and
        // Deactivate highest. CmdState has to lie outside that range, or the state queries made
        // along with a command would be counted as commands.
        if (frame.command >= Plugin && frame.command <= Deactivate)
            found.append(frame);
    }
    return found;
}

// Builds the last line of a failed wait. The number matters: the unknown and the available state
// both print the name "Not activated", so only the figure in brackets tells whether the service
// ever reported a state.
QString stateLine(VaraDeviceState state, const char *name)
{
    return QStringLiteral("Device state = \"%1\" (%2)").arg(QLatin1String(name)).arg(state);
}

} // namespace

// QTest runs each slot X once per row of X_data. The class has no members and each test builds its
// own rig or server with its own settings, so rows do not depend on one another and can be run
// singly.
class Tst_portcommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void choice_data();
    void choice();
    void record_data();
    void record();
    void storedKeyByIds();
    void stateWait_data();
    void stateWait();
    void transport_data();
    void transport();
    void notificationFrame_data();
    void notificationFrame();
    void autoConnectPorts();
    void rights_data();
    void rights();
    void systemKeyForOwnList();
};

// QTest runs this once before the first test function, so the names are in place before a
// QSettings object or the code under test derives a path from them.
void Tst_portcommands::initTestCase()
{
    // The names main sets: the settings names derive from them.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
}

void Tst_portcommands::choice_data()
{
    // The rows stream their values in exactly this order. A row names its target either by usbPort
    // with both ids 0, or by the ids with usbPort 0; choice() uses usbPort == 0 to tell the two
    // kinds apart.
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<quint16>("command");
    QTest::addColumn<quint16>("usbPort");
    QTest::addColumn<quint16>("vendorId");
    QTest::addColumn<quint16>("productId");
    QTest::addColumn<bool>("allowIsochronous");
    // The states the service holds before the command, by port number.
    QTest::addColumn<States>("states");
    // One result per command frame, in the order the frames arrive. Rows that leave the list empty
    // expect their commands to be accepted.
    QTest::addColumn<Results>("results");
    QTest::addColumn<ServiceResult>("expected");
    // sentCommands and sentPorts run in parallel: entry n of both describes the nth frame. Two
    // empty lists mean that the command must fail before anything reaches the service.
    QTest::addColumn<QList<int>>("sentCommands");
    QTest::addColumn<QList<int>>("sentPorts");
    QTest::addColumn<QString>("user");

    const QByteArray builtIn;
    // The user that a frame must carry when the command named its device by ids. Rows that name a
    // port number expect an empty user.
    const QString fixme = QStringLiteral("fixme");
    using L = QList<int>;
    QTest::newRow("activate by port") << builtIn << Plugin << quint16(2) << quint16(0) << quint16(0) << false
                                      << States{} << Results{} << ResultSuccess << L{Plugin} << L{2} << QString();
    // Only the ids are given, so the tool has to find the port itself: the printer is on port 2,
    // and the frame must say 2.
    QTest::newRow("activate by vendor and product id")
        << builtIn << Plugin << quint16(0) << SimVendor << PrinterPid << false << States{} << Results{} << ResultSuccess
        << L{Plugin} << L{2} << fixme;
    QTest::newRow("activate a port without device") << builtIn << Plugin << quint16(9) << quint16(0) << quint16(0)
                                                    << false << States{} << Results{} << ResultDeviceNotFound << L{}
                                                    << L{} << QString();
    // An unmatched id pair has a result of its own, different from the one for an empty port
    // number in the row above.
    QTest::newRow("activate an id nobody has") << builtIn << Plugin << quint16(0) << quint16(0x1234) << quint16(0x5678)
                                               << false << States{} << Results{} << ResultVidPidNotFound << L{} << L{}
                                               << QString();
    // The options carry no key for port 2, so the printer there counts as not found, just like the
    // empty port 9, and no frame goes out.
    QTest::newRow("activate a port whose key is missing")
        << KeyOnPort2 << Plugin << quint16(2) << quint16(0) << quint16(0) << false << States{} << Results{}
        << ResultDeviceNotFound << L{} << L{} << QString();
    QTest::newRow("activate an isochronous port") << builtIn << Plugin << quint16(3) << quint16(0) << quint16(0)
                                                  << false << States{} << Results{} << ResultIsochronousNotSupported
                                                  << L{} << L{} << QString();
    // Same input as the row before except for the setting, so the setting alone decides between a
    // refusal and a frame for port 3.
    QTest::newRow("activate an isochronous port with allowIsocEP")
        << builtIn << Plugin << quint16(3) << quint16(0) << quint16(0) << true << States{} << Results{} << ResultSuccess
        << L{Plugin} << L{3} << QString();
    QTest::newRow("deactivate one device") << builtIn << Deactivate << quint16(2) << quint16(0) << quint16(0) << false
                                           << States{} << Results{} << ResultSuccess << L{Deactivate} << L{2}
                                           << QString();
    // Deactivate on the hub's port turns into Plugout frames: first for the hub itself on port 1,
    // then for the devices behind it on 1001 and 1002.
    QTest::newRow("deactivate a hub's port plugs out each device")
        << builtIn << Deactivate << quint16(1) << quint16(0) << quint16(0) << false << States{} << Results{}
        << ResultSuccess << L{Plugout, Plugout, Plugout} << L{1, 1001, 1002} << QString();
    QTest::newRow("plugout") << builtIn << Plugout << quint16(2) << quint16(0) << quint16(0) << false << States{}
                             << Results{} << ResultSuccess << L{Plugout} << L{2} << QString();
    QTest::newRow("eject") << builtIn << Eject << quint16(2) << quint16(0) << quint16(0) << false << States{}
                           << Results{} << ResultSuccess << L{Eject} << L{2} << QString();
    // Both printers match the ids, but the choice also looks at the state: port 2 is activated and
    // gets the frame, port 4 is merely available and is passed over.
    QTest::newRow("deactivate by id: only the activated device")
        << TwoPrinters << Deactivate << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateActivated}, {4, VaraStateAvailable}} << Results{} << ResultSuccess << L{Deactivate}
        << L{2} << fixme;
    // Activating counts as in use, stopped does not. Port 2 is therefore skipped although it comes
    // first, and the single frame goes to port 4.
    QTest::newRow("deactivate by id: a stopped device is left")
        << TwoPrinters << Deactivate << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateStopped}, {4, VaraStateActivating}} << Results{} << ResultSuccess << L{Deactivate}
        << L{4} << fixme;
    // The ids do match two devices, yet neither is in a state to deactivate. The outcome is the
    // same as for ids that nobody has.
    QTest::newRow("deactivate by id: nothing activated")
        << TwoPrinters << Deactivate << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateAvailable}, {4, VaraStateUnknown}} << Results{} << ResultVidPidNotFound << L{} << L{}
        << QString();
    // 28 is ResultSidMismatch. Port 2 is refused with it and port 4 succeeds; by ids one success
    // is enough, so the refusal does not show in the result.
    QTest::newRow("eject by id: 28 for one device, done for the other")
        << TwoPrinters << Eject << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateActivated}, {4, VaraStateActivated}} << Results{ResultSidMismatch, ResultSuccess}
        << ResultSuccess << L{Eject, Eject} << L{2, 4} << fixme;
    // With no success to outweigh them, the refusals become the result, and choice() expects the
    // longer text with one line per port.
    QTest::newRow("eject by id: 28 for every device")
        << TwoPrinters << Eject << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateActivated}, {4, VaraStateActivated}} << Results{ResultSidMismatch, ResultSidMismatch}
        << ResultSidMismatch << L{Eject, Eject} << L{2, 4} << fixme;
    // The tolerance for 28 belongs to commands by id. With a port number the same answer is the
    // final result, with its ordinary text.
    QTest::newRow("28 by port is a failure") << builtIn << Plugout << quint16(2) << quint16(0) << quint16(0) << false
                                             << States{} << Results{ResultSidMismatch} << ResultSidMismatch
                                             << L{Plugout} << L{2} << QString();
    // Port 2 fails for a real reason and port 4 then answers 28. The earlier failure has to
    // survive in both result and text, or the user would read advice that does not fit it.
    QTest::newRow("eject by id: a failure keeps its text over a later 28")
        << TwoPrinters << Eject << quint16(0) << SimVendor << PrinterPid << false
        << States{{2, VaraStateActivated}, {4, VaraStateActivated}}
        << Results{ResultDeactivationFailed, ResultSidMismatch} << ResultDeactivationFailed << L{Eject, Eject}
        << L{2, 4} << fixme;
    // A failure on port 1 does not stop the run: 1001 and 1002 still get their frames. Their
    // successes do not hide the first failure either, unlike the 28 in the rows by id.
    QTest::newRow("first device fails, later ones succeed")
        << builtIn << Deactivate << quint16(1) << quint16(0) << quint16(0) << false << States{}
        << Results{ResultDeactivationFailed, ResultSuccess, ResultSuccess} << ResultDeactivationFailed
        << L{Plugout, Plugout, Plugout} << L{1, 1001, 1002} << QString();
}

// Which devices a command chooses, which command each gets, and the result.
void Tst_portcommands::choice()
{
    // QFETCH declares a local variable named after the column, so the names here and in
    // choice_data() have to stay identical, types included.
    QFETCH(QByteArray, table);
    QFETCH(quint16, command);
    QFETCH(quint16, usbPort);
    QFETCH(quint16, vendorId);
    QFETCH(quint16, productId);
    QFETCH(bool, allowIsochronous);
    QFETCH(States, states);
    QFETCH(Results, results);
    QFETCH(ServiceResult, expected);
    QFETCH(QList<int>, sentCommands);
    QFETCH(QList<int>, sentPorts);
    QFETCH(QString, user);

    CliRig rig;
    FakeService::Script script;
    script.states = states;
    script.results = results;
    QString error;
    QVERIFY2(rig.start(script, &error, table), qPrintable(error));
    if (allowIsochronous) {
        // Written under the manager's application name in the system scope, since that is where
        // the tool looks for this option. The object ends with the block, before the command runs.
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        manager.setValue(QStringLiteral("options/allowIsocEP"), true);
    }

    CLI_OPTIONS options = rig.options();
    options.usbPort = usbPort;
    options.vendorId = vendorId;
    options.productId = productId;
    const CommandResult outcome = runPortCommand(options, command);
    QCOMPARE(outcome.result, expected);
    // Commands by port number do not get this text, so the row that expects 28 for port 2 falls
    // through to the ordinary comparison below.
    if (expected == ResultSidMismatch && usbPort == 0) {
        // Every device was activated by port: the text says how it works.
        const QString word = command == Eject ? QStringLiteral("eject")
            : command == Plugout                ? QStringLiteral("plugout")
                                                : QStringLiteral("deactivate");
        // One line per refused device in frame order. For eject with sentPorts {2, 4} there are
        // two lines, the first ending in: eject, the server, 2. The first arg() fills both places
        // of %1, and the two-argument arg() then fills %2 and %3 in one pass.
        QStringList lines;
        for (const int port : sentPorts)
            lines << QStringLiteral("The device on port %1 was activated by port number or by another user, not by "
                                    "these IDs. By port number it works: ryxm -c \"%2 %3 %1\"")
                         .arg(port)
                         .arg(word, options.server);
        QCOMPARE(outcome.text, lines.join(QLatin1Char('\n')));
    } else if (expected != ResultSuccess) {
        // The text that goes with the result, not with a later device.
        QCOMPARE(outcome.text, serviceResultText(expected));
    }

    // The frames are read back from the service rather than taken from the outcome, which proves
    // what was really sent, including that nothing was sent in rows with empty lists.
    const QList<FakeService::Frame> frames = portCommandFrames(rig.service);
    QList<int> commands;
    QList<int> ports;
    for (const FakeService::Frame &frame : frames) {
        DEVICE_INFO info;
        QString sentUser;
        QCOMPARE(LocalPayloadCodec::decodeDevice(frame.payload, info, &sentUser), ResultSuccess);
        commands.append(frame.command);
        ports.append(int(info.portNumber));
        // Checked inside the loop, so each frame has to carry the user, not just the first one.
        QCOMPARE(sentUser, user);
    }
    // Comparing both lists in full covers the number of frames, their order and the pairing of
    // command and port.
    QCOMPARE(commands, sentCommands);
    QCOMPARE(ports, sentPorts);
}

void Tst_portcommands::record_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("portKey");
    QTest::addColumn<QByteArray>("sentKey");

    // The key travels as UTF-8: the one accented letter becomes the two bytes c3 a9. The escape
    // ends before the y because y is no hex digit; a digit or a letter from a to f there would be
    // read as part of it.
    QTest::newRow("plain, key given") << false << QStringLiteral("k\u00e9y-7") << QByteArray("k\xc3\xa9y-7");
    QTest::newRow("key of 70 bytes cut to 64") << false << QString(70, QLatin1Char('x')) << QByteArray(64, 'x');
    // This row leaves the key out and so also covers a record whose key field stays empty.
    QTest::newRow("TLS carries flag, port and pin") << true << QString() << QByteArray();
}

// The DEVICE_INFO of a port command, field by field.
void Tst_portcommands::record()
{
    QFETCH(bool, tls);
    QFETCH(QString, portKey);
    QFETCH(QByteArray, sentKey);

    CliRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error, QByteArray(), tls), qPrintable(error));
    CLI_OPTIONS options = rig.options();
    options.usbPort = 2;
    options.portKey = portKey;
    options.useTls = tls;
    // Set in the plain rows as well, where the record is still expected to hold 32 zero bytes.
    // This shows that the pin is left out when TLS is off, not merely that it was never given.
    options.fingerprint = insecurePin();
    QCOMPARE(runPortCommand(options, Plugin).result, ResultSuccess);

    const QList<FakeService::Frame> frames = portCommandFrames(rig.service);
    QCOMPARE(frames.size(), 1);
    // The payload is four bytes and one record, with nothing after it, so a command by port number
    // leaves no room for a user. Checking the size first also catches extra bytes that decoding
    // might pass over.
    QCOMPARE(frames[0].payload.size(), qsizetype(4 + DeviceInfoCodec::Size));
    DEVICE_INFO info;
    QCOMPARE(LocalPayloadCodec::decodeDevice(frames[0].payload, info), ResultSuccess);
    // The plain port is expected in the TLS row too: the record always names the server by that
    // port and carries the TLS port in a field of its own.
    const VARA_ADDRESS server = toVaraAddress(QHostAddress(QHostAddress::LocalHost), rig.server.plainPort());
    QVERIFY(isSameVaraAddress(info.server, server));
    QCOMPARE(info.server.port, rig.server.plainPort());
    QCOMPARE(info.idVendor, SimVendor);
    QCOMPARE(info.idProduct, PrinterPid);
    // The literal is unsigned because QCOMPARE wants both sides to have the same type; the casts
    // on the lines around it serve the same purpose.
    QCOMPARE(info.portNumber, 2u);
    QCOMPARE(info.interfaceNumber, int16_t(-1));
    QCOMPARE(info.tlsFlag, uint8_t(tls ? 1 : 0));
    QCOMPARE(info.tlsPort, options.tlsPort);
    // The owner is the host name up to its first dot, at most 256 characters long. A host called
    // alpha.example would appear as alpha.
    QCOMPARE(info.ownerName, QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0).left(256));
    QCOMPARE(info.portKey, sentKey);
    // Copied with the size of the field rather than up to a zero byte. The pin ends in 24 zeros,
    // which a conversion from a C string would drop, and the length is then compared as well.
    const QByteArray pin(reinterpret_cast<const char *>(info.certPin.data()), qsizetype(info.certPin.size()));
    QCOMPARE(pin, tls ? insecurePin() : QByteArray(32, '\0'));
    // No device key: the service finds the device by port and ids.
    QCOMPARE(info.addr, uint8_t(0));
    QCOMPARE(info.busno, uint8_t(0));
}

// Activation by vendor and product id on a port with a key: the key the
// tool's own session used goes to the service, which lists the server again.
void Tst_portcommands::storedKeyByIds()
{
    // The options get neither a port number nor a key in this test. Both values checked at the end
    // have to come from the device list and from the stored settings.
    CliRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error, KeyOnPort2), qPrintable(error));
    {
        // As root the storage rule gives the native format.
        QSettings user(QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                       QLatin1String(SettingsKeys::managerApplication));
        // The setting is found by the server's address in the group and the port number at the end
        // of the name. The value goes through storedSecretValue(), while the frame must carry the
        // plain k2 again.
        user.setValue(QStringLiteral("slots/127.0.0.1/usbPortKey2"), storedSecretValue(QStringLiteral("k2")));
    }
    CLI_OPTIONS options = rig.options();
    options.vendorId = SimVendor;
    options.productId = PrinterPid;
    QCOMPARE(runPortCommand(options, Plugin).result, ResultSuccess);
    const QList<FakeService::Frame> frames = portCommandFrames(rig.service);
    QCOMPARE(frames.size(), 1);
    DEVICE_INFO info;
    QCOMPARE(LocalPayloadCodec::decodeDevice(frames[0].payload, info), ResultSuccess);
    QCOMPARE(info.portNumber, 2u);
    QCOMPARE(info.portKey, QByteArray("k2"));
}

void Tst_portcommands::stateWait_data()
{
    QTest::addColumn<quint16>("command");
    QTest::addColumn<QByteArray>("notification");
    // Byte offset at which the service splits the notification into two writes; 0 sends it in one
    // piece.
    QTest::addColumn<int>("splitAt");
    // Whether the service's state moves along with the command. When false, the device keeps its
    // old state and the query finds no change.
    QTest::addColumn<bool>("follow");
    QTest::addColumn<bool>("dropStateQuery");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<ServiceResult>("expected");
    QTest::addColumn<QString>("text");
    // The number of CmdState frames the service must have seen. It separates a wait that failed
    // without asking from one that asked and got the wrong state.
    QTest::addColumn<int>("stateQueries");
    QTest::addColumn<int>("notificationEnd");

    // A frame with no payload, just the header. The tests need no more than this to make the tool
    // ask for the state.
    const QByteArray changed = RyxFrame::encodeHeader(RyxLocal::NotifyDevStateChanged);
    const QByteArray configChanged = RyxFrame::encodeHeader(RyxLocal::NotifyConfigChanged);
    // The state line follows directly after this text, hence the line break at the end.
    const QString activationFailed = serviceResultText(ResultActivationFailed) + QLatin1Char('\n');
    const QString deactivationFailed = serviceResultText(ResultDeactivationFailed) + QLatin1Char('\n');
    QTest::newRow("state arrives") << Plugin << changed << 0 << true << false << 5 << ResultSuccess << QString() << 1
                                   << int(Kept);
    QTest::newRow("deactivation waits for state 7")
        << Deactivate << changed << 0 << true << false << 5 << ResultSuccess << QString() << 1 << int(Kept);
    // Six bytes are less than a header, so the first write leaves the reader without even a
    // complete header and it has to wait for the rest.
    QTest::newRow("notification in two writes") << Plugin << changed << 6 << true << false << 5 << ResultSuccess
                                                << QString() << 1 << int(Kept);
    // A frame cut inside its payload must not cost the frame behind it; the
    // odd length keeps a reader that drops the header from finding the next
    // frame by chance.
    QTest::newRow("partial frame of another type ahead")
        << Plugin
        << RyxFrame::encodeNotification(RyxLocal::NotifyConfigChanged, QByteArray("abcde")) + changed
        << 12 << true << false << 5 << ResultSuccess << QString() << 1 << int(Kept);
    // Both frames can be in the buffer at once. A reader that handles one frame and then waits for
    // new bytes would leave the second one lying there until the time-out.
    QTest::newRow("two frames in one write") << Plugin << configChanged + changed << 0 << true << false << 5
                                             << ResultSuccess << QString() << 1 << int(Kept);
    QTest::newRow("a wrong magic before the frame")
        << Plugin << QByteArray("\xde\xad\xbe\xef", 4) + changed << 0 << true << false << 5 << ResultSuccess
        << QString() << 1 << int(Kept);
    // The notification is read but is of the wrong type, so no query follows. The state in the
    // text stays unknown because the service was never asked.
    QTest::newRow("another notification type queries nothing")
        << Plugin << configChanged << 0 << true << false << 1 << ResultActivationFailed
        << activationFailed + stateLine(VaraStateUnknown, "Not activated") << 0 << int(Kept);
    QTest::newRow("no notification") << Plugin << QByteArray() << 0 << true << false << 1 << ResultActivationFailed
                                     << activationFailed + stateLine(VaraStateUnknown, "Not activated") << 0
                                     << int(Kept);
    // Here the query does happen, so the text shows the available state instead of the unknown
    // one, although the result is the same as without a notification.
    QTest::newRow("state stays 6") << Plugin << changed << 0 << false << false << 1 << ResultActivationFailed
                                   << activationFailed + stateLine(VaraStateAvailable, "Not activated") << 1
                                   << int(Kept);
    // The notification and the state change are both on their way, yet with 0 seconds there is no
    // wait at all: no query, and the activation counts as failed.
    QTest::newRow("time-out 0") << Plugin << changed << 0 << true << false << 0 << ResultActivationFailed
                                << activationFailed + stateLine(VaraStateUnknown, "Not activated") << 0 << int(Kept);
    QTest::newRow("deactivation with time-out 0")
        << Deactivate << changed << 0 << true << false << 0 << ResultDeactivationFailed
        << deactivationFailed + stateLine(VaraStateUnknown, "Not activated") << 0 << int(Kept);
    // An unanswered query is a failure of its own. It replaces the result for a failed activation,
    // and its text has no state line.
    QTest::newRow("state query without answer") << Plugin << changed << 0 << true << true << 5 << ResultServiceNoReply
                                                << serviceResultText(ResultServiceNoReply) << 1 << int(Kept);
    // The service closes a notification connection that never greets after
    // its time-out, as the tool's.
    QTest::newRow("notification connection closed: the state is asked again")
        << Plugin << changed << 0 << true << false << 5 << ResultSuccess << QString() << 1 << int(Closed);
    // With the channel gone for good there is no way to learn the state, so the wait ends as a
    // failed activation without a query, in spite of five seconds being allowed.
    QTest::newRow("notification connection closed, none taken any more")
        << Plugin << changed << 0 << true << false << 5 << ResultActivationFailed
        << activationFailed + stateLine(VaraStateUnknown, "Not activated") << 0 << int(ClosedAndGone);
}

// runServiceCommand: the wait for the expected state and its failures.
void Tst_portcommands::stateWait()
{
    QFETCH(quint16, command);
    QFETCH(QByteArray, notification);
    QFETCH(int, splitAt);
    QFETCH(bool, follow);
    QFETCH(bool, dropStateQuery);
    QFETCH(int, timeout);
    QFETCH(ServiceResult, expected);
    QFETCH(QString, text);
    QFETCH(int, stateQueries);
    QFETCH(int, notificationEnd);

    CliRig rig;
    FakeService::Script script;
    script.notification = notification;
    // The three endings map to two switches: Kept gives no close and goes on listening, Closed
    // gives a close and listens again, ClosedAndGone gives a close and stops listening.
    script.closeNotifications = notificationEnd != Kept;
    script.listenAfterClose = notificationEnd != ClosedAndGone;
    script.splitAt = splitAt;
    script.followCommands = follow;
    script.dropStateQuery = dropStateQuery;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CLI_OPTIONS options = rig.options();
    // runServiceCommand() is called directly here, without the step that looks the device up on
    // the server, so the test fills in the port and the ids that the record is built from.
    options.usbPort = 2;
    options.devicePort = 2;
    options.vendorId = SimVendor;
    options.productId = PrinterPid;
    options.timeout = quint16(timeout);

    // Started after the rig, so only the command is measured. The limit is the time-out plus three
    // seconds: a row with time-out 1 has to finish in under 4000 ms.
    QElapsedTimer timer;
    timer.start();
    const CommandResult outcome = runServiceCommand(options, portCommandRecord(options, options.useTls), command);
    QCOMPARE(outcome.result, expected);
    // Rows that expect success leave the text empty, which here means that it is not compared.
    if (!text.isEmpty())
        QCOMPARE(outcome.text, text);
    QCOMPARE(rig.service.frames(RyxLocal::CmdState).size(), stateQueries);
    // The time-out bounds the wait; a success does not wait for it.
    QVERIFY2(timer.elapsed() < qint64(timeout) * 1000 + 3000, qPrintable(QString::number(timer.elapsed())));
}

void Tst_portcommands::transport_data()
{
    // The mode travels as an int and is cast back in transport(), which spares registering the
    // enum as a type for test data.
    QTest::addColumn<bool>("requestChannel");
    QTest::addColumn<bool>("notificationChannel");
    QTest::addColumn<int>("mode");
    QTest::addColumn<Results>("results");
    QTest::addColumn<ServiceResult>("expected");
    // %1 the request port, %2 the notification port.
    QTest::addColumn<QString>("textStart");

    const int answer = int(FakeService::RequestMode::Answer);
    // Each missing channel is reported with its own port, and the two texts differ in form: this
    // one puts the port in brackets, the next one does not.
    QTest::newRow("no notification channel")
        << true << false << answer << Results{} << ResultNoServiceConnection
        << serviceResultText(ResultNoServiceConnection) + QStringLiteral(" (Port %2)\n");
    QTest::newRow("no request channel") << false << true << answer << Results{} << ResultNoServiceConnection
                                        << serviceResultText(ResultNoServiceConnection) + QStringLiteral(" Port %1\n");
    QTest::newRow("request closed without reply")
        << true << true << int(FakeService::RequestMode::Close) << Results{} << ResultServiceNoReply
        << serviceResultText(ResultServiceNoReply) + QStringLiteral(" Port %1");
    // A connection that closes and one that stays mute give the same result and the same start of
    // the text; the caller cannot tell them apart by the result.
    QTest::newRow("silent service") << true << true << int(FakeService::RequestMode::Silent) << Results{}
                                    << ResultServiceNoReply
                                    << serviceResultText(ResultServiceNoReply) + QStringLiteral(" Port %1");
    // The refusal passes through unchanged: what the service answers becomes the result of the
    // command, with the text belonging to it.
    QTest::newRow("service refuses with 23") << true << true << answer << Results{ResultAlreadyActivated}
                                             << ResultAlreadyActivated << serviceResultText(ResultAlreadyActivated);
    QTest::newRow("service refuses with 45") << true << true << answer << Results{ResultInvalidParameter}
                                             << ResultInvalidParameter << serviceResultText(ResultInvalidParameter);
}

// The service absent, silent or refusing: the result and its text.
void Tst_portcommands::transport()
{
    QFETCH(bool, requestChannel);
    QFETCH(bool, notificationChannel);
    QFETCH(int, mode);
    QFETCH(Results, results);
    QFETCH(ServiceResult, expected);
    QFETCH(QString, textStart);

    CliRig rig;
    FakeService::Script script;
    script.requestChannel = requestChannel;
    script.notificationChannel = notificationChannel;
    script.mode = FakeService::RequestMode(mode);
    script.results = results;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CLI_OPTIONS options = rig.options();
    options.usbPort = 2;
    options.timeout = 1;
    const CommandResult outcome = runPortCommand(options, Plugin);
    QCOMPARE(outcome.result, expected);
    // The ports are known only once the rig runs, so the rows hold markers. replace() is used
    // because arg() fills the lowest marker first: a text containing only %2 would get the request
    // port.
    const QString start = QString(textStart)
                              .replace(QLatin1String("%1"), QString::number(rig.service.requestPort()))
                              .replace(QLatin1String("%2"), QString::number(rig.service.notificationPort()));
    // Only the start is compared, as the rows fix just the part up to the port and leave open what
    // follows it.
    QVERIFY2(outcome.text.startsWith(start), qPrintable(outcome.text));
    // Without the notification channel the command must not go out at all. Otherwise a device
    // could change its state while the tool has no means of hearing about it.
    if (!notificationChannel)
        QVERIFY(rig.service.frames().isEmpty());
}

void Tst_portcommands::notificationFrame_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // What the call after the first piece must return. Together with leftAfterFirst it shows
    // whether an incomplete frame stays in the socket.
    QTest::addColumn<bool>("firstRead");
    QTest::addColumn<qint64>("leftAfterFirst");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");

    const QByteArray header = RyxFrame::encodeHeader(RyxLocal::NotifyDevStateChanged);
    const QByteArray record = DeviceInfoCodec::encode(DEVICE_INFO());
    const QByteArray withRecord =
        RyxFrame::encodeNotification(RyxLocal::NotifyDevTimeOut, RyxFrame::wrapRecord(record));
    QTest::newRow("header alone") << header << QByteArray() << true << qint64(0) << 1 << QByteArray();
    QTest::newRow("frame with a record") << withRecord << QByteArray() << true << qint64(0) << 2
                                         << RyxFrame::wrapRecord(record);
    // Nine bytes are too few for a header. The read has to fail and leave all nine in place, since
    // the second piece holds only what is missing.
    QTest::newRow("nine bytes wait") << header.left(9) << header.mid(9) << false << qint64(9) << 1 << QByteArray();
    // The first 100 bytes hold the complete header and part of the record. All 100 must remain,
    // header included; a reader that took the header early would mistake the rest for a new frame.
    QTest::newRow("partial payload kept until complete")
        << withRecord.left(100) << withRecord.mid(100) << false << qint64(100) << 2 << RyxFrame::wrapRecord(record);
    // The call drops the four bytes and reports no frame, although a complete header now leads the
    // buffer. With the second piece empty, the next call has to succeed on the bytes already
    // there.
    QTest::newRow("wrong magic drops four bytes")
        << QByteArray("\x01\x02\x03\x04", 4) + header << QByteArray() << false << qint64(header.size()) << 1
        << QByteArray();
}

// readNotificationFrame on a real socket, fed in pieces.
void Tst_portcommands::notificationFrame()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, firstRead);
    QFETCH(qint64, leftAfterFirst);
    QFETCH(int, type);
    QFETCH(QByteArray, payload);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), listener.serverPort());
    QVERIFY(listener.waitForNewConnection(5000));
    // The listener is the parent of the socket it hands out. Being declared later, the pointer is
    // destroyed first and takes the socket out of the parent, so it is not deleted twice.
    std::unique_ptr<QTcpSocket> peer(listener.nextPendingConnection());
    QVERIFY(client.waitForConnected(5000));

    // Returns once the whole piece is in the client's buffer, because TCP may deliver it in parts
    // and the byte counts below would then vary. Bytes left from an earlier piece are included:
    // with 9 waiting, the loop runs until 9 plus the new size. Two seconds of silence make it
    // return false.
    const auto feed = [&](const QByteArray &bytes) {
        const qint64 before = client.bytesAvailable();
        peer->write(bytes);
        // No event loop runs in this test, so the bytes have to be pushed out by hand.
        peer->flush();
        while (client.bytesAvailable() < before + bytes.size() && client.waitForReadyRead(2000)) {
        }
        return client.bytesAvailable() == before + bytes.size();
    };
    QVERIFY(feed(first));
    // A value that no row expects, so a read that reports success without setting the type is
    // noticed.
    int16_t readType = -1;
    QByteArray readPayload;
    QCOMPARE(readNotificationFrame(client, readType, readPayload), firstRead);
    QCOMPARE(client.bytesAvailable(), leftAfterFirst);
    // A second read is made only when the first one found no frame. The type and payload checked
    // below come from whichever call succeeded.
    if (!firstRead) {
        if (!second.isEmpty())
            QVERIFY(feed(second));
        QVERIFY(readNotificationFrame(client, readType, readPayload));
    }
    QCOMPARE(int(readType), type);
    QCOMPARE(readPayload, payload);
    QCOMPARE(client.bytesAvailable(), qint64(0));
}

// The ports of devices in the manager's Vuvurov-Odevezuv list, in list order;
// the tool's own store does not count.
void Tst_portcommands::autoConnectPorts()
{
    // Declared before the first QSettings object, so that the system-wide settings written below
    // go to the sandbox, and it outlives everything that uses them.
    TestSettingsSandbox sandbox;
    {
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        writeAutoConnectEntry(manager, PrinterPid, QStringLiteral("SIM-PR-0003"));
        // The microphone (port 3) stands only in the tool's own store.
        QSettings tool(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                       QLatin1String(SettingsKeys::cliApplication));
        // The entry would match the audio device on port 3 if this store were read, and the
        // expected list would then contain 3 as well.
        writeAutoConnectEntry(tool, 0x0500, QStringLiteral("SIM-AU-0004"));
    }

    SimDeviceServer server;
    SimDeviceTable table;
    QString error;
    // The second printer differs only by its serial number.
    QVERIFY(SimDeviceTable::fromJson(R"({"devices": [{"kind": "audio", "port": 3}, {"kind": "printer", "port": 4,
        "serial": "OTHER"}, {"kind": "printer", "port": 2}]})",
                                     table, error));
    server.setTable(table);
    QVERIFY2(server.start(SimServerConfig(), &error), qPrintable(error));

    CLI_OPTIONS options;
    // There is no rig and no service in this test, so the options are filled in by hand with the
    // address and port of the simulator.
    options.server = QStringLiteral("127.0.0.1");
    options.port = server.plainPort();
    options.tlsPort = 9443;
    options.useSlp = false;
    VARADeviceServer session;
    // Has to come first: it fills the session with the devices that dynamicActivatePorts()
    // compares with the stored list.
    QCOMPARE(fetchDeviceList(session, options).result, ResultSuccess);
    // Of the three devices, port 3 is listed only in the wrong store and port 4 has the serial
    // number OTHER. Port 2 is left, whose printer has the simulator's own serial number for it.
    QCOMPARE(dynamicActivatePorts(session), (QList<uint16_t>{2}));
}

void Tst_portcommands::rights_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("autoConnectPort");
    QTest::addColumn<bool>("listed");
    // The exit code of ryxm and the number of port command frames are checked together: a refusal
    // has to be 44 with 0 frames, so it must come before anything is sent.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("sent");

    const QString byId = QStringLiteral("deactivate 127.0.0.1 0x3a5e 0x0400");
    const QString plugout = QStringLiteral("plugout 127.0.0.1 2");
    const uint nobody = NobodyUid;
    QTest::newRow("auto-connect port named by id, nobody") << nobody << byId << true << false << 44 << 0;
    QTest::newRow("auto-connect port named by id, root") << 0u << byId << true << false << 0 << 1;
    QTest::newRow("Vuvurov-Odevezuv device, nobody") << nobody << plugout << false << true << 44 << 0;
    QTest::newRow("Vuvurov-Odevezuv device, root") << 0u << plugout << false << true << 0 << 1;
    // The counterpart to the refusals: the same uid and the same command succeed when neither
    // setting is present, so it is the settings that cause the 44 and not the uid alone.
    QTest::newRow("neither, nobody") << nobody << plugout << false << false << 0 << 1;
}

// ryxm as a process (nobody through setpriv): a port with Auto-Connect or a
// device in the Vuvurov-Odevezuv list is left alone without the rights,
// also when the command names it by vendor and product id.
void Tst_portcommands::rights()
{
    QFETCH(uint, uid);
    QFETCH(QString, command);
    QFETCH(bool, autoConnectPort);
    QFETCH(bool, listed);
    QFETCH(int, exitCode);
    QFETCH(int, sent);

    // Checked before the rig is started, so an ordinary test run skips these rows without setting
    // anything up.
    if (::geteuid() != 0)
        QSKIP("needs root to run ryxm under another uid");
    if (setprivPath().isEmpty())
        QSKIP("setpriv is not installed");
    CliRig rig;
    FakeService::Script script;
    // Needed for the rows that name ids, since deactivation by id passes over devices that are not
    // in use and would otherwise send nothing even for root.
    script.states.insert(2, VaraStateActivated);
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    {
        // The block ends the life of the settings object, which writes its values to disk. ryxm
        // runs as a separate process and sees only what is in the file by then.
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        // The value is the port number: this marks port 2, where the printer sits that the rows
        // address by port or by ids.
        if (autoConnectPort)
            manager.setValue(QStringLiteral("slots/127.0.0.1/autoConnect"), 2u);
        if (listed)
            writeAutoConnectEntry(manager, PrinterPid, QStringLiteral("SIM-PR-0003"));
    }
    // Comes after the block above, so the settings files are already there when the sandbox is
    // opened for the other uid.
    QVERIFY(openSandbox(rig.sandbox));

    // The port command is a single argument with spaces in it, as the option -c takes one value.
    const RyxmRun run =
        runRyxm(rig.sandbox, rig.serverOptions() + QStringList{QStringLiteral("-c"), command}, uid_t(uid));
    // QVERIFY2 instead of QCOMPARE, so a wrong exit code brings the output of ryxm into the test
    // log.
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.standardOutput + run.standardError));
    if (exitCode == 44)
        QCOMPARE(run.standardError.trimmed(), serviceResultText(ResultMissingRights));
    QCOMPARE(portCommandFrames(rig.service).size(), sent);
}

// ryxm as an ordinary uid with a selection list of his own (INI) and no key
// of his own for port 2 sends the Auto-Connect key, which lies in the system
// file of the native format.
void Tst_portcommands::systemKeyForOwnList()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run ryxm under another uid");
    if (setprivPath().isEmpty())
        QSKIP("setpriv is not installed");
    CliRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error, KeyOnPort2), qPrintable(error));
    {
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        // With this option off, the user's own selection list applies, and that is the case in
        // which a key from the system file could be missed.
        manager.setValue(QStringLiteral("options/globalSelectionList"), false);
        manager.setValue(QStringLiteral("slots/127.0.0.1/usbPortKey2"), storedSecretValue(QStringLiteral("k2")));
        QSettings own(QSettings::IniFormat, QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                      QLatin1String(SettingsKeys::managerApplication));
        // Gives the user a list of his own that has an entry for port 3 but none for port 2. If
        // the tool took this key by mistake, the frame would carry k3.
        own.setValue(QStringLiteral("slots/127.0.0.1/usbPortKey3"), storedSecretValue(QStringLiteral("k3")));
    }
    QVERIFY(openSandbox(rig.sandbox));

    const RyxmRun run = runRyxm(rig.sandbox,
                                rig.serverOptions() + QStringList{QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 2")},
                                NobodyUid);
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardOutput + run.standardError));
    const QList<FakeService::Frame> frames = portCommandFrames(rig.service);
    QCOMPARE(frames.size(), 1);
    DEVICE_INFO info;
    QCOMPARE(LocalPayloadCodec::decodeDevice(frames[0].payload, info), ResultSuccess);
    QCOMPARE(info.portNumber, 2u);
    // A run without the key would have sent no frame, as the printer is not found then, so k2 here
    // proves that the system file was read by the ordinary uid.
    QCOMPARE(info.portKey, QByteArray("k2"));
}

// The macro supplies a main() with a QCoreApplication and no display, which is why the application
// names are set in initTestCase(). The moc file is included because the Q_OBJECT class is defined
// in a source file.
QTEST_GUILESS_MAIN(Tst_portcommands)
#include "tst_portcommands.moc"
