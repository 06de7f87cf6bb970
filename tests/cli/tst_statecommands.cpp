// "state" and "set": which devices the state command asks the service
// about, the frames of a system-wide set, the user's own port keys, and the
// rights of a non-administrator running ryxm.

#include "clirig.h"
#include <tests/support/fakeservice.h>
#include "ryxmrun.h"

#include <cli/src/clioptions.h>
#include <cli/src/statecommands.h>

#include <tests/support/testsettings.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

using States = FakeService::States;

// The vendor id that state() expects in each query frame. Together with PrinterPid it also serves
// as the id filter in the rows that select a device by id as well as by port.
constexpr uint16_t SimVendor = 0x3A5E;
constexpr uint16_t PrinterPid = 0x0400;

// Port 2 is locked with the key "k2" here, so a state request that brings no key must still answer
// and report the missing key through keyStatus.
const QByteArray KeyOnPort2 = R"({"ports": [{"port": 2, "key": "k2"}], "devices": [
    {"kind": "hub", "port": 1}, {"kind": "storage", "port": 1001}, {"kind": "printer", "port": 2}]})";

// Opens the store where a user's port key is expected: under the manager's application name, not
// the one initTestCase() sets for the process. The scope and names are given in full, so the
// result does not depend on the application-wide defaults. The caller owns the object; QSettings
// cannot be copied, hence the pointer.
std::unique_ptr<QSettings> userSettings(QSettings::Format format)
{
    return std::make_unique<QSettings>(format, QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                                       QLatin1String(SettingsKeys::managerApplication));
}

} // namespace

// The state and system-wide set tests call the command functions in this process against a
// scripted service and read back the frames it received. The user-scope tests need no service,
// only sandboxed settings. rights() starts ryxm as a process, because the uid has to differ from
// that of the test.
class Tst_statecommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void state_data();
    void state();
    void setSystem_data();
    void setSystem();
    void setUser_data();
    void setUser();
    void setUserNotWritable();
    void rights_data();
    void rights();
};

// Runs once before the first test. A QSettings object built without names would take these two, so
// they are in place before any command code runs.
void Tst_statecommands::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
}

// Each row gives the selection (port, and ids where 0 means no id filter), the states the service
// holds, and what the command must report. queriedPorts lists the devices asked about in the order
// of asking, so it also shows where the search stops.
void Tst_statecommands::state_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<quint16>("usbPort");
    QTest::addColumn<quint16>("vendorId");
    QTest::addColumn<quint16>("productId");
    // The states the service holds, by port number.
    QTest::addColumn<States>("states");
    QTest::addColumn<bool>("requestChannel");
    QTest::addColumn<ServiceResult>("expected");
    QTest::addColumn<VaraDeviceState>("state");
    QTest::addColumn<uint>("keyStatus");
    QTest::addColumn<QList<int>>("queriedPorts");

    const QByteArray builtIn;
    using L = QList<int>;
    QTest::newRow("one device, activated") << builtIn << quint16(2) << quint16(0) << quint16(0)
                                           << States{{2, VaraStateActivated}} << true << ResultSuccess
                                           << VaraStateActivated << 0u << L{2};
    // No entry for port 2 still costs one query, and the outcome is Available rather than Unknown.
    QTest::newRow("one device, not held") << builtIn << quint16(2) << quint16(0) << quint16(0) << States{} << true
                                          << ResultSuccess << VaraStateAvailable << 0u << L{2};
    // An activated device ends the search: port 1 is asked and is not activated, 1001 is, and 1002
    // is not asked any more. Hence two queries where the next row has three.
    QTest::newRow("hub port, second device activated")
        << builtIn << quint16(1) << quint16(0) << quint16(0) << States{{1001, VaraStateActivated}} << true
        << ResultSuccess << VaraStateActivated << 0u << L{1, 1001};
    // Without an activated device all three are asked, and the answer of the last one stands:
    // Unknown, Released, then Deactivated gives Deactivated. The order of the queries therefore
    // decides the result.
    QTest::newRow("hub port, none activated: the last decides")
        << builtIn << quint16(1) << quint16(0) << quint16(0)
        << States{{1, VaraStateUnknown}, {1001, VaraStateReleased}, {1002, VaraStateDeactivated}} << true
        << ResultSuccess << VaraStateDeactivated << 0u << L{1, 1001, 1002};
    // A missing key is no failure of the command: the result stays success, the service is still
    // asked, and only keyStatus changes from 0 to 1.
    QTest::newRow("key missing, not held") << KeyOnPort2 << quint16(2) << quint16(0) << quint16(0)
                                           << States{{2, VaraStateUnknown}} << true << ResultSuccess << VaraStateUnknown
                                           << 1u << L{2};
    QTest::newRow("id on its port") << builtIn << quint16(2) << SimVendor << PrinterPid << States{{2, VaraStateStopped}}
                                    << true << ResultSuccess << VaraStateStopped << 0u << L{2};
    // Port and ids must both match. The printer is on port 2, so asking for its ids on port 3
    // finds nothing, and the Activated state held for port 2 must not leak into the answer.
    QTest::newRow("id on another port") << builtIn << quint16(3) << SimVendor << PrinterPid
                                        << States{{2, VaraStateActivated}} << true << ResultSuccess << VaraStateUnknown
                                        << 0u << L{};
    // Finding no device is a success with the state Unknown, and no query goes out.
    QTest::newRow("no device on the port") << builtIn << quint16(9) << quint16(0) << quint16(0) << States{} << true
                                           << ResultSuccess << VaraStateUnknown << 0u << L{};
    // The only row that fails. The state must still be set to Unknown, so a caller does not read a
    // leftover value.
    QTest::newRow("no service") << builtIn << quint16(2) << quint16(0) << quint16(0) << States{} << false
                                << ResultNoServiceConnection << VaraStateUnknown << 0u << L{};
}

// Runs the command in this process, checks its three outputs, then decodes the queries the service
// received to see which devices were asked about and how they were named.
void Tst_statecommands::state()
{
    QFETCH(QByteArray, table);
    QFETCH(quint16, usbPort);
    QFETCH(quint16, vendorId);
    QFETCH(quint16, productId);
    QFETCH(States, states);
    QFETCH(bool, requestChannel);
    QFETCH(ServiceResult, expected);
    QFETCH(VaraDeviceState, state);
    QFETCH(uint, keyStatus);
    QFETCH(QList<int>, queriedPorts);

    CliRig rig;
    FakeService::Script script;
    script.requestChannel = requestChannel;
    script.states = states;
    QString error;
    QVERIFY2(rig.start(script, &error, table), qPrintable(error));
    CLI_OPTIONS options = rig.options();
    options.usbPort = usbPort;
    options.vendorId = vendorId;
    options.productId = productId;

    // No row expects 99 for either output, so a path that returns without setting them fails the
    // comparisons below.
    VaraDeviceState reported = VaraDeviceState(99);
    uint8_t reportedKey = 99;
    const CommandResult outcome = runStateCommand(options, reported, reportedKey);
    QCOMPARE(outcome.result, expected);
    QCOMPARE(reported, state);
    QCOMPARE(uint(reportedKey), keyStatus);
    // The text is compared only on failure, where it must be exactly the standard text of the
    // result.
    if (expected != ResultSuccess)
        QCOMPARE(outcome.text, serviceResultText(expected));

    QList<int> ports;
    for (const FakeService::Frame &frame : rig.service.frames(RyxLocal::CmdState)) {
        DEVICE_INFO info;
        QCOMPARE(LocalPayloadCodec::decodeDevice(frame.payload, info), ResultSuccess);
        // A query names the device by server, ids and port only.
        QVERIFY(isSameVaraAddress(info.server, toVaraAddress(QHostAddress(QHostAddress::LocalHost), 0)));
        // The address above is built with port 0 and compares equal all the same, so the server's
        // port needs a check of its own.
        QCOMPARE(info.server.port, rig.server.plainPort());
        QVERIFY(info.ownerName.isEmpty());
        QCOMPARE(info.interfaceNumber, int16_t(0));
        // This holds in rows that give no vendor id too: the id in the query comes from the device
        // that was found, not from the options.
        QCOMPARE(info.idVendor, SimVendor);
        ports.append(int(info.portNumber));
    }
    // Comparing whole lists catches a wrong order, a repeated query and one too many, not just a
    // missing one.
    QCOMPARE(ports, queriedPorts);
}

// serviceResult is what the service would answer, expected is what the command must return. Where
// the two differ although the channel is open, the command has refused by itself, and sent is
// false.
void Tst_statecommands::setSystem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<ServiceResult>("serviceResult");
    QTest::addColumn<bool>("requestChannel");
    QTest::addColumn<ServiceResult>("expected");
    QTest::addColumn<bool>("sent");

    const QString autoConnect = QStringLiteral("autoConnect");
    const QVariant on = QStringLiteral("true");
    QTest::newRow("auto-connect of a port") << autoConnect << on << ResultSuccess << true << ResultSuccess << true;
    QTest::newRow("port key for the system") << QStringLiteral("usbPortKey") << QVariant(QStringLiteral("abc"))
                                             << ResultSuccess << true << ResultSuccess << true;
    // A SHA-256 digest has 32 bytes, which makes 44 characters in Base64. The pin travels in that
    // text form.
    QTest::newRow("certificate pin") << QStringLiteral("certSha256") << QVariant(QByteArray(32, '\x5a').toBase64())
                                     << ResultSuccess << true << ResultSuccess << true;
    // An empty but valid value is a real request, to remove the pin, and is sent. Compare the row
    // with the invalid QVariant below, which is refused.
    QTest::newRow("pin removed") << QStringLiteral("certSha256") << QVariant(QByteArray()) << ResultSuccess << true
                                 << ResultSuccess << true;
    QTest::newRow("useSSL with its group") << QStringLiteral("options/useSSL") << on << ResultSuccess << true
                                           << ResultSuccess << true;
    QTest::newRow("verification with its group") << QStringLiteral("options/certVerification") << on << ResultSuccess
                                                 << true << ResultSuccess << true;
    // The name must carry its group. The service would have answered with success here, so the
    // refusal can only come from the command's own check.
    QTest::newRow("verification without its group") << QStringLiteral("certVerification") << on << ResultSuccess << true
                                                    << ResultInvalidParameter << false;
    // The five names accepted are those of the rows above: autoConnect, usbPortKey, certSha256,
    // options/useSSL and options/certVerification.
    QTest::newRow("key outside the five") << QStringLiteral("options/autoRefresh") << on << ResultSuccess << true
                                          << ResultInvalidParameter << false;
    // An invalid QVariant means that no pin could be made. Sending it like an empty one would turn
    // a bad certificate file into the removal of the pin.
    QTest::newRow("certificate file that gave no pin") << QStringLiteral("certSha256") << QVariant() << ResultSuccess
                                                       << true << ResultInvalidParameter << false;
    // Here the frame does go out, and the service's own result must come back unchanged, as in the
    // next row.
    QTest::newRow("service refuses the parameter") << autoConnect << on << ResultSettingNotStored << true
                                                   << ResultSettingNotStored << true;
    QTest::newRow("service misses the rights") << autoConnect << on << ResultMissingRights << true
                                               << ResultMissingRights << true;
    QTest::newRow("no service") << autoConnect << on << ResultSuccess << false << ResultNoServiceConnection << false;
}

// storeSystemSetting: the CmdSetParameter frame, or why none went out.
void Tst_statecommands::setSystem()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(ServiceResult, serviceResult);
    QFETCH(bool, requestChannel);
    QFETCH(ServiceResult, expected);
    QFETCH(bool, sent);

    CliRig rig;
    FakeService::Script script;
    script.requestChannel = requestChannel;
    script.setParameterResult = serviceResult;
    QString error;
    QVERIFY2(rig.start(script, &error), qPrintable(error));
    CLI_OPTIONS options = rig.options();
    options.command = QStringLiteral("set");
    // The port, ids and key of the device must all reappear in the decoded frame. The key "kk"
    // belongs to the device record and is separate from the value being set: in the port key row
    // "kk" travels beside the new value "abc".
    options.usbPort = 3;
    options.vendorId = SimVendor;
    options.productId = PrinterPid;
    options.portKey = QStringLiteral("kk");
    options.settingName = name;
    options.settingValue = value;
    options.systemScope = true;

    const CommandResult outcome = runSetCommand(options);
    QCOMPARE(outcome.result, expected);
    // Tested first, because the row without a service also expects a failure, but its text must go
    // on with the request port.
    if (!requestChannel) {
        QVERIFY2(outcome.text.startsWith(serviceResultText(ResultNoServiceConnection)
                                         + QStringLiteral(" (Port %1)").arg(rig.service.requestPort())),
                 qPrintable(outcome.text));
    } else if (expected != ResultSuccess) {
        // Only the start is compared, so the command may add details after the standard text.
        QVERIFY2(outcome.text.startsWith(serviceResultText(expected)), qPrintable(outcome.text));
    }

    // Taken without a command filter: a refused setting must cause no traffic of any kind, not
    // merely no set frame.
    const QList<FakeService::Frame> frames = rig.service.frames();
    QCOMPARE(frames.size(), sent && requestChannel ? 1 : 0);
    if (frames.isEmpty())
        return;
    QCOMPARE(frames[0].command, quint16(RyxLocal::CmdSetParameter));
    DEVICE_INFO info;
    QString sentName;
    QVariant sentValue;
    QCOMPARE(LocalPayloadCodec::decodeSetParameter(frames[0].payload, info, sentName, sentValue), ResultSuccess);
    QCOMPARE(sentName, name);
    QCOMPARE(sentValue, value);
    QVERIFY(isSameVaraAddress(info.server, toVaraAddress(QHostAddress(QHostAddress::LocalHost), 0)));
    QCOMPARE(info.server.port, rig.server.plainPort());
    QCOMPARE(info.idVendor, SimVendor);
    QCOMPARE(info.idProduct, PrinterPid);
    QCOMPARE(info.portNumber, 3u);
    QCOMPARE(info.portKey, QByteArray("kk"));
}

// With throughRunSet the command picks the format itself, and the format column only tells where
// to look for the result. Otherwise the format is passed to storeUserSetting().
void Tst_statecommands::setUser_data()
{
    QTest::addColumn<bool>("throughRunSet");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("key");

    // As root the storage rule gives the native format.
    QTest::newRow("port key through the set command") << true << int(QSettings::NativeFormat)
                                                      << QStringLiteral("s3cret");
    QTest::newRow("port key in INI format") << false << int(QSettings::IniFormat) << QStringLiteral("s3cret");
    // An empty key is stored as an empty entry; the entry must exist and not be left out.
    QTest::newRow("empty port key") << false << int(QSettings::IniFormat) << QString();
}

// A user-scope port key lands in slots/<server>/usbPortKey<n> as a stored
// secret that decrypts back, and never as plain text.
void Tst_statecommands::setUser()
{
    QFETCH(bool, throughRunSet);
    QFETCH(int, format);
    QFETCH(QString, key);

    // Declared before the settings objects, so it is destroyed after them.
    TestSettingsSandbox sandbox;
    CLI_OPTIONS options;
    options.command = QStringLiteral("set");
    options.server = QStringLiteral("10.1.2.3");
    options.usbPort = 4;
    options.settingName = QStringLiteral("usbPortKey");
    options.settingValue = key;
    const auto settingsFormat = QSettings::Format(format);
    QCOMPARE((throughRunSet ? runSetCommand(options) : storeUserSetting(options, settingsFormat)).result,
             ResultSuccess);

    const auto settings = userSettings(settingsFormat);
    const QVariant stored = settings->value(QStringLiteral("slots/10.1.2.3/usbPortKey4"));
    // Settings files keep the type of a byte array, so a key written as a plain string would come
    // back as a QString and fail here.
    QCOMPARE(stored.typeId(), int(QMetaType::QByteArray));
    QCOMPARE(readStoredSecret(stored), key);
    // Any byte array contains the empty one, so the plain-text check would fail for an empty key.
    // That row checks for an empty entry instead.
    if (!key.isEmpty())
        QVERIFY(!stored.toByteArray().contains(key.toUtf8()));
    else
        QVERIFY(stored.toByteArray().isEmpty());
    // Nothing beside it.
    QCOMPARE(settings->allKeys(), QStringList{QStringLiteral("slots/10.1.2.3/usbPortKey4")});
}

// A settings file that cannot be written is a failure, not a success.
void Tst_statecommands::setUserNotWritable()
{
    TestSettingsSandbox sandbox;
    // Asked from a temporary settings object, so the blocked path is the very one that
    // storeUserSetting() will try to write.
    const QString file = userSettings(QSettings::IniFormat)->fileName();
    // Root may write any file: a folder in its place stops even root.
    QVERIFY(QDir().mkpath(file));
    CLI_OPTIONS options;
    options.server = QStringLiteral("10.1.2.3");
    options.usbPort = 4;
    options.settingName = QStringLiteral("usbPortKey");
    options.settingValue = QStringLiteral("s3cret");
    const CommandResult outcome = storeUserSetting(options, QSettings::IniFormat);
    QCOMPARE(outcome.result, ResultMissingRights);
    QCOMPARE(outcome.text, serviceResultText(ResultMissingRights));
    // The failed attempt must leave the folder in place, not replace it with a file.
    QVERIFY(QFileInfo(file).isDir());
}

// The same command text runs as root and as nobody, so the uid alone makes the difference between
// exit code 0 with one frame and 44 with none.
void Tst_statecommands::rights_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("sent");

    const QString systemKey = QStringLiteral("set portkey=abc 127.0.0.1 2");
    QTest::newRow("system port key, root") << 0u << systemKey << 0 << true;
    QTest::newRow("system port key, nobody") << uint(NobodyUid) << systemKey << 44 << false;
    QTest::newRow("verification, nobody") << uint(NobodyUid) << QStringLiteral("set certverification=true") << 44
                                          << false;
}

// ryxm as a process, as root or as nobody (setpriv): what needs rights is
// refused with 44 before anything reaches the service.
void Tst_statecommands::rights()
{
    QFETCH(uint, uid);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(bool, sent);

    // Only root can switch the child to another uid. The test is skipped before any server or
    // service is started.
    if (::geteuid() != 0)
        QSKIP("needs root to run ryxm under another uid");
    if (setprivPath().isEmpty())
        QSKIP("setpriv is not installed");
    CliRig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), &error), qPrintable(error));
    // The rig's files belong to root while the child may run as nobody, so this has to come before
    // the run.
    QVERIFY(openSandbox(rig.sandbox));

    const RyxmRun run = runRyxm(rig.sandbox, {QStringLiteral("-c"), command}, uid_t(uid));
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.standardOutput + run.standardError));
    // A refusal is printed on standard error, a success on standard output.
    if (exitCode == 44)
        QCOMPARE(run.standardError.trimmed(), serviceResultText(ResultMissingRights));
    else
        QCOMPARE(run.standardOutput.trimmed(), serviceResultText(ResultSuccess));
    // No set frame for nobody shows that ryxm refused by itself; a refusal by the service would
    // have left one.
    QCOMPARE(rig.service.frames(RyxLocal::CmdSetParameter).size(), sent ? 1 : 0);
}

QTEST_GUILESS_MAIN(Tst_statecommands)
#include "tst_statecommands.moc"
