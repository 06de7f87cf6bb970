// The ryxm program as scripts see it: the help and version texts, the command
// lines that only show the help, what is printed where, the exit status, and
// the rights a non-administrator lacks. Most cases run the built program as a
// child against a simulated device server and a stand-in service.

#include "clirig.h"
#include <tests/support/fakeservice.h>
#include "ryxmrun.h"

#include <cli/src/clioptions.h>
#include <cli/src/helptext.h>
#include <cli/src/ryxmprogram.h>

#include <tests/support/testsettings.h>

#include <platform/devserver/simdeviceserver.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QDir>
#include <QDirIterator>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

namespace {

using Results = FakeService::Results;

// Upper limit, in milliseconds, for one child run. It is handed to runRyxm, so a hanging ryxm
// fails its row instead of stalling the whole test program.
constexpr int RunTimeoutMs = 30000;

// Compared with startsWith, so every space and line break counts, including the trailing space
// after "ports and" and the empty first line that comes from the leading newline.
const QString HelpStart = QStringLiteral(
    "\nNAME\n\n"
    "ryxm - RYX connection management, i.e. (de)activation of USB ports and \n"
    "  connected USB devices, for RYX and ZEQ servers by KVX Systems GmbH\n\n"
    "SYNOPSIS\n\n"
    "  ryxm\n"
    "    [-c <\"command string\">] [-h] [-k <USB port key>]\n"
    "    [-mr] [-nw] [-p <port number>] [-q] [-sp <encrypted RYX port number>]\n"
    "    [-t <seconds>] [-v]\n\n"
    "DESCRIPTION\n\n");

// Compared with endsWith. The first of the three leading newlines ends the line before it, the
// other two are blank lines, and nothing may follow the last newline. The codes listed here are
// the ones refusals() looks up in usageText().
const QString HelpEnd = QStringLiteral(
    "\n\n\nRETURN VALUES / ERROR LEVELS\n\n"
    "  0  Command was executed successfully.\n"
    " 20  Activation failed.\n"
    " 21  Deactivation failed.\n"
    " 23  Is already activated.\n"
    " 24  Is already deactivated or not available.\n"
    " 25  Activation failed: another user has activated the USB port incl. device.\n"
    " 26  Not found: No USB device connected to the USB port or port key is missing\n"
    "     or wrong.\n"
    " 28  Activated by port number or by another user: use the port number.\n"
    " 29  Not found: No USB device with this VID and PID connected.\n"
    " 30  Isochronous USB devices are not supported.\n"
    " 31  RYX driver error. Contact KVX Systems GmbH support.\n"
    " 40  No network connection to the RYX or ZEQ server.\n"
    " 41  Encrypted connection to RYX or ZEQ server cannot be established.\n"
    " 42  No connection to RYX service.\n"
    " 43  DNS resolution failed.\n"
    " 44  Missing rights (administrative rights required).\n"
    " 45  Invalid parameter.\n"
    " 47  Feature not supported.\n"
    "200  Error (with error code).\n");

// The whole of standard output for -v, compared for equality, so the blank line in front and the
// two blank lines at the end are part of the contract.
const QString VersionBlock = QStringLiteral("\nryxm - KVX RYX Manager CLI\nVersion 4.0.7\n\n\n");

// The rig with the sandbox opened to other uids and, when one is given, the
// Auto-Connect mask of 127.0.0.1.
struct Rig : CliRig
{
    // The order matters: the mask is written while no ryxm runs yet, and openSandbox comes last,
    // so the settings file already exists when the sandbox is opened to the other uid.
    bool start(const FakeService::Script &script, uint32_t autoConnectMask, QString *error)
    {
        if (!CliRig::start(script, error))
            return false;
        // Port n has bit (n - 1) modulo 32: port 1 is mask 1, port 2 is mask 2, and port 0 would
        // wrap round to bit 31, 0x80000000. A mask of 0 writes no key at all, so ryxm then meets
        // an absent setting.
        if (autoConnectMask != 0) {
            QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                              QLatin1String(SettingsKeys::managerApplication));
            manager.setValue(QStringLiteral("slots/127.0.0.1/autoConnect"), autoConnectMask);
            // The reader is another process, so the value has to be in the file now. sync() also
            // makes status() below tell whether the write worked.
            manager.sync();
            if (manager.status() != QSettings::NoError)
                return false;
        }
        return openSandbox(sandbox);
    }
};

// Text for the failure messages: a wrong exit code is easier to explain with both output streams
// beside it.
QString describe(const RyxmRun &run)
{
    // The two streams go in with one call of arg(). With one call each, a "%3" inside the captured
    // standard output would be taken for a place marker and replaced.
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3")
        .arg(run.exitCode)
        .arg(run.standardOutput, run.standardError);
}

// Lives at namespace scope because a Qt message handler is a plain function and can carry no state
// of its own. loggingRules() empties it before use.
QStringList capturedMessages;

// Keeps the message type as a number in front of the text, so a comparison checks both. A critical
// message "critical" becomes "2:critical".
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    capturedMessages << QString::number(int(type)) + QLatin1Char(':') + message;
}

} // namespace

// QtTest runs each private slot as a test, once per row where a slot of the same name with _data
// fills a table. Cases that need no service share m_sandbox. Cases that talk to the service build
// their own Rig, so the frames they count start from none and no row sees the settings of the row
// before.
class TestRyxmCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void version();
    void help();
    void usageErrors_data();
    void usageErrors();
    void versionComesBeforeEverythingButUsage_data();
    void versionComesBeforeEverythingButUsage();
    void output_data();
    void output();
    void commandWords_data();
    void commandWords();
    void optionValueTakesNextArgument();
    void certificateFileWithoutCertificate();
    void refusals_data();
    void refusals();
    void lookupFailure_data();
    void lookupFailure();
    void rights_data();
    void rights();
    void storageRule_data();
    void storageRule();
    void exitStatus_data();
    void exitStatus();
    void loggingRules();
    void deviceStateNames();
    void commandCodes();
    void ownerName_data();
    void ownerName();

private:
    // Used by the runs that end before any service is needed: help, version, unusable command
    // lines and the failed lookup. It is a pointer so that the sandbox comes into being in
    // initTestCase() and not with the test object.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

// QtTest calls this before all other slots, and a failure here skips them.
void TestRyxmCli::initTestCase()
{
    // A missing build is reported once, with the path that was looked for, rather than as an odd
    // exit code in every case.
    QVERIFY2(QFileInfo::exists(buildPath("cli/ryxm")), qPrintable(buildPath("cli/ryxm")));
    m_sandbox = std::make_unique<TestSettingsSandbox>();
    // These two names are what a QSettings without arguments uses to find its file, so code called
    // inside this process looks in the same place as the program would.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
}

// No service or device server is running here, so the text has to come from ryxm alone.
void TestRyxmCli::version()
{
    const RyxmRun run = runRyxm(*m_sandbox, {QStringLiteral("-v")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardOutput, VersionBlock);
    QCOMPARE(run.standardError, QString());
}

void TestRyxmCli::help()
{
    const RyxmRun run = runRyxm(*m_sandbox, {QStringLiteral("-h")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardError, QString());
    const QString &page = run.standardOutput;
    // On a mismatch the message shows as much of the page as the expected part is long, which puts
    // the two side by side. The check of the end below does the same from the right.
    QVERIFY2(page.startsWith(HelpStart), qPrintable(page.left(HelpStart.size())));
    QVERIFY2(page.endsWith(HelpEnd), qPrintable(page.right(HelpEnd.size())));

    const QStringList lines = page.split(QLatin1Char('\n'));
    // The limit is in characters without the line break, since the page was split at the breaks.
    // It keeps the page readable on a narrow terminal.
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 82, qPrintable(line));

    // Headings and command strings, in their order on the page.
    const QStringList ordered = {
        QStringLiteral("NOTE:"),
        QStringLiteral("      - Options in square brackets are optional."),
        QStringLiteral("      - Elements in <> are to be replaced with the appropriate values."),
        QStringLiteral("      - Only the ASCII format can be read."),
        QStringLiteral("OPTIONS"),
        QStringLiteral("  -c | --command <command string>"),
        QStringLiteral("       \"activate <server> <port number>\""),
        QStringLiteral("       \"activate <server> <vendor ID> <product ID>\""),
        QStringLiteral("       \"deactivate <server> <port number>\""),
        QStringLiteral("       \"set autoconnect=true|false <server> <port number>\""),
        QStringLiteral("       \"set userportkey='<port key>' <server> <port number>\""),
        QStringLiteral("       \"set autoconnectportkey='<port key>' <server> <port number>\""),
        QStringLiteral("       \"set cert='<PEM certificate>' <server>\""),
        QStringLiteral("       \"set certVerification=true|false\""),
        QStringLiteral("       \"find [<IP address>-<IP address>]\""),
        QStringLiteral("       \"find6\""),
        QStringLiteral("       \"getlist <server>\""),
        QStringLiteral("       \"state <server> <port number>\""),
        QStringLiteral("  --cert <PEM certificate>"),
        QStringLiteral("       Specifies a PEM certificate."),
        QStringLiteral("  -h | --help"),
        QStringLiteral("       Shows this help page."),
        QStringLiteral("  -k | --key <usb port key>"),
        QStringLiteral("       Specifies a USB port key."),
        QStringLiteral("  -mr | --machine-readable"),
        QStringLiteral("  -nw | --no-warnings"),
        QStringLiteral("       Suppresses warning messages."),
        QStringLiteral("  -p | --port <port number>"),
        QStringLiteral("  -q | --quiet"),
        QStringLiteral("       Suppresses the output."),
        QStringLiteral("  -sp | --ssl-port <port number>"),
        QStringLiteral("  -t | --timeout <seconds>"),
        QStringLiteral("  -v | --version"),
        QStringLiteral("       Shows version information about ryxm."),
        QStringLiteral("  --with-host-name"),
    };
    qsizetype at = 0;
    for (const QString &expected : ordered) {
        // QStringList::indexOf compares whole lines, so a changed indentation or a word added at
        // the end of the line fails the check.
        const qsizetype found = lines.indexOf(expected, at);
        QVERIFY2(found >= 0, qPrintable(expected));
        at = found + 1;
    }
}

// Rows range from nothing at all to well-formed switches with values out of range. usageErrors()
// expects the same answer for each, so a new row needs only a name and its arguments.
void TestRyxmCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("bare word") << QStringList{QStringLiteral("activate")};
    QTest::newRow("unknown switch") << QStringList{QStringLiteral("--verbose")};
    // Contrast with commandWords_data(), where the words inside the command string are accepted in
    // mixed case.
    QTest::newRow("options are case-sensitive") << QStringList{QStringLiteral("-C"), QStringLiteral("find")};
    QTest::newRow("help, slash form") << QStringList{QStringLiteral("/?")};
    // A valid command beside the help switch is not run; the help takes its place.
    QTest::newRow("help with a command") << QStringList{QStringLiteral("-c"), QStringLiteral("find"),
                                                        QStringLiteral("--help")};
    QTest::newRow("command string missing") << QStringList{QStringLiteral("-c")};
    // Blanks alone count as no command, although the option did get a value.
    QTest::newRow("command string empty") << QStringList{QStringLiteral("-c"), QStringLiteral("   ")};
    // The command word and the server are fine. The vendor ID is what fails, since "0xzz" has the
    // hexadecimal prefix but no hexadecimal digit after it.
    QTest::newRow("command string refused")
        << QStringList{QStringLiteral("--command"), QStringLiteral("activate 127.0.0.1 0xzz")};
    // A switch that only changes the output gives ryxm nothing to do, so it is treated like an
    // empty command line.
    QTest::newRow("no command string") << QStringList{QStringLiteral("-q")};
    // One above 65535, the highest number a TCP port can have.
    QTest::newRow("port above 16 bits") << QStringList{QStringLiteral("-p"), QStringLiteral("65536")};
    // Port numbers are decimal, so the hexadecimal form is refused and not read as 16. The row
    // also covers the spelling of an option with a slash.
    QTest::newRow("port not a number") << QStringList{QStringLiteral("/port"), QStringLiteral("0x10")};
    QTest::newRow("port missing") << QStringList{QStringLiteral("-c"), QStringLiteral("find"), QStringLiteral("-p")};
    // "-1" is taken as the value of -sp even though it begins with a dash, as in
    // optionValueTakesNextArgument(), and is then refused as a number.
    QTest::newRow("TLS port negative") << QStringList{QStringLiteral("-sp"), QStringLiteral("-1")};
    QTest::newRow("timeout not a number") << QStringList{QStringLiteral("-t"), QStringLiteral("abc")};
    // The version switch comes first on purpose: the help wins by rank, not by position.
    QTest::newRow("help wins over version") << QStringList{QStringLiteral("-v"), QStringLiteral("-h")};
}

// Every command line that cannot be used shows the help on standard output
// and exits 0.
void TestRyxmCli::usageErrors()
{
    QFETCH(QStringList, arguments);
    // The fourth argument is the uid for the child. Runs that are not about rights pass 0, and
    // rights() passes other values.
    const RyxmRun run = runRyxm(*m_sandbox, arguments, 0, RunTimeoutMs);
    QCOMPARE(run.exitCode, 0);
    // The expected text comes from usageText() in this process, so these rows follow any change of
    // wording; the wording itself is pinned by help(). The extra line break is the one added when
    // the text is printed.
    QCOMPARE(run.standardOutput, usageText() + QLatin1Char('\n'));
    QCOMPARE(run.standardError, QString());
}

// Each row holds a command that would end differently if it were started, so a clean version block
// shows that it was not.
void TestRyxmCli::versionComesBeforeEverythingButUsage_data()
{
    QTest::addColumn<QStringList>("arguments");

    // The .invalid domain is reserved and does not resolve. The same command without -v ends with
    // 43 in lookupFailure(), so exit 0 here means the version was printed before any lookup.
    QTest::newRow("with a server that never resolves")
        << QStringList{QStringLiteral("-c"), QStringLiteral("getlist no-such-host.invalid"), QStringLiteral("-v")};
    QTest::newRow("long form with a command")
        << QStringList{QStringLiteral("--version"), QStringLiteral("-c"), QStringLiteral("deactivate 127.0.0.1 2")};
}

void TestRyxmCli::versionComesBeforeEverythingButUsage()
{
    QFETCH(QStringList, arguments);
    const RyxmRun run = runRyxm(*m_sandbox, arguments, 0, RunTimeoutMs);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardOutput, VersionBlock);
}

// Crosses the kinds of outcome (success, warning, error, state) with -nw and -q. Without switches,
// success goes to standard output and trouble to standard error.
void TestRyxmCli::output_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Results>("results"); // the service's answers to port commands
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("standardOutput"); // "*": anything but empty
    QTest::addColumn<QString>("standardError");  // "*": anything but empty

    // Taken from serviceResultText() so the rows do not break when the wording changes; what is
    // tested is the stream and the line break.
    const QString success = serviceResultText(ResultSuccess) + QLatin1Char('\n');
    const QStringList activate = {QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 2")};
    const QStringList state = {QStringLiteral("-c"), QStringLiteral("state 127.0.0.1 2")};
    const QStringList quiet = {QStringLiteral("-q")};
    const QStringList noWarnings = {QStringLiteral("-nw")};
    const QString any = QStringLiteral("*");

    QTest::newRow("activate") << activate << Results{} << 0 << success << QString();
    // -nw also silences the success message, not just warnings.
    QTest::newRow("activate, no warnings") << activate + noWarnings << Results{} << 0 << QString() << QString();
    QTest::newRow("activate, quiet") << activate + quiet << Results{} << 0 << QString() << QString();
    // A real failure still gets its text under -nw. Only -q, in the next row, silences it, and the
    // exit code stays 20 in both.
    QTest::newRow("failure, no warnings") << activate + noWarnings << Results{ResultActivationFailed} << 20 << QString()
                                          << any;
    QTest::newRow("failure, quiet") << activate + quiet << Results{ResultActivationFailed} << 20 << QString()
                                    << QString();
    // "Already activated" ranks as a warning: -nw drops the text, but a script still sees 23. The
    // next row shows the text without the switch.
    QTest::newRow("already activated, no warnings")
        << activate + noWarnings << Results{ResultAlreadyActivated} << 23 << QString() << QString();
    QTest::newRow("already activated") << activate << Results{ResultAlreadyActivated} << 23 << QString() << any;
    // 260 would reach the shell as 4; the help page's level for device-server
    // errors stands in, and the text keeps the device server's code.
    QTest::newRow("device-server error above 255")
        << activate << Results{protocolErrorResult(60)} << 200 << QString()
        << serviceResultText(protocolErrorResult(60)) + QLatin1Char('\n');
    // protocolErrorResult(56) is 256, whose low byte is 0. Passed on unchanged, it would look like
    // success to the shell, and under -q there is no text to tell otherwise.
    QTest::newRow("device-server error 56 is not success")
        << activate + quiet << Results{protocolErrorResult(56)} << 200 << QString() << QString();
    QTest::newRow("state") << state << Results{} << 0 << QStringLiteral("Device state = \"Activated\" (1)\n")
                           << QString();
    QTest::newRow("state, no warnings") << state + noWarnings << Results{} << 0
                                        << QStringLiteral("Device state = \"Activated\" (1)\n") << QString();
    // With -q the state itself becomes the exit status, here 1 for "Activated", so a script can
    // read it without parsing text. Without -q the same query exits with 0.
    QTest::newRow("state, quiet") << state + quiet << Results{} << 1 << QString() << QString();
    // The list is the result that was asked for, so -q does not suppress it.
    QTest::newRow("getlist, quiet") << QStringList{QStringLiteral("-q"), QStringLiteral("-c"),
                                                   QStringLiteral("getlist 127.0.0.1")}
                                    << Results{} << 0 << any << QString();
}

void TestRyxmCli::output()
{
    QFETCH(QStringList, arguments);
    QFETCH(Results, results);
    QFETCH(int, exitCode);
    QFETCH(QString, standardOutput);
    QFETCH(QString, standardError);

    Rig rig;
    FakeService::Script script;
    script.results = results;
    // The state is keyed by port number. It is the source of the "Activated" (1) in the state
    // rows.
    script.states.insert(2, VaraStateActivated); // the printer on port 2 is activated
    QString error;
    QVERIFY2(rig.start(script, 0, &error), qPrintable(error));

    const RyxmRun run = runRyxm(rig.sandbox, arguments + rig.serverOptions(), 0, RunTimeoutMs);
    // The exit code is checked with describe() and before the streams, so a run that failed for
    // another reason shows its own error text.
    QVERIFY2(run.exitCode == exitCode, qPrintable(describe(run)));
    // "*" stands for text whose wording is not this test's business but which must be there. Any
    // other expected value, the empty string included, has to match exactly.
    const auto matches = [](const QString &actual, const QString &expected) {
        return expected == QLatin1String("*") ? !actual.isEmpty() : actual == expected;
    };
    QVERIFY2(matches(run.standardOutput, standardOutput), qPrintable(describe(run)));
    QVERIFY2(matches(run.standardError, standardError), qPrintable(describe(run)));
}

// The state before the run fits the command: unknown for the activating words, activated for those
// that undo it.
void TestRyxmCli::commandWords_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<VaraDeviceState>("state"); // of the printer on port 2 before the run
    QTest::addColumn<int>("serviceCommand");

    QTest::newRow("activate") << QStringLiteral("activate 127.0.0.1 2") << VaraStateUnknown
                              << int(RyxLocal::CmdPlugin);
    // An older word and a newer one may share a service command, as here, but "deactivate",
    // "plugout" and "eject" below each have their own.
    QTest::newRow("plugin is activate") << QStringLiteral("plugin 127.0.0.1 2") << VaraStateUnknown
                                        << int(RyxLocal::CmdPlugin);
    QTest::newRow("deactivate") << QStringLiteral("deactivate 127.0.0.1 2") << VaraStateActivated
                                << int(RyxLocal::CmdDeactivate);
    QTest::newRow("plugout") << QStringLiteral("plugout 127.0.0.1 2") << VaraStateActivated
                             << int(RyxLocal::CmdPlugout);
    QTest::newRow("eject") << QStringLiteral("eject 127.0.0.1 2") << VaraStateActivated << int(RyxLocal::CmdEject);
    // The command word is matched without regard to case, unlike the option switches.
    QTest::newRow("word in mixed case") << QStringLiteral("PlugOut 127.0.0.1 2") << VaraStateActivated
                                        << int(RyxLocal::CmdPlugout);
}

// Each port command word sends its own service command, once, and reports
// success.
void TestRyxmCli::commandWords()
{
    QFETCH(QString, command);
    QFETCH(VaraDeviceState, state);
    QFETCH(int, serviceCommand);

    Rig rig;
    FakeService::Script script;
    script.states.insert(2, state);
    QString error;
    QVERIFY2(rig.start(script, 0, &error), qPrintable(error));

    const RyxmRun run =
        runRyxm(rig.sandbox, QStringList{QStringLiteral("-c"), command} + rig.serverOptions(), 0, RunTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QCOMPARE(run.standardOutput, serviceResultText(ResultSuccess) + QLatin1Char('\n'));
    QList<int> sent;
    // State queries are left out because ryxm may ask for the state around a port command, and how
    // often it does so is not the point here.
    for (const FakeService::Frame &frame : rig.service.frames()) {
        if (frame.command != RyxLocal::CmdState)
            sent << frame.command;
    }
    // Comparing the whole list catches a wrong command, a missing one and one sent twice.
    QCOMPARE(sent, QList<int>{serviceCommand});
}

// "-k -q": the text "-q" is the port key, and quiet stays off.
void TestRyxmCli::optionValueTakesNextArgument()
{
    Rig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), 0, &error), qPrintable(error));

    const RyxmRun run = runRyxm(rig.sandbox,
                                QStringList{QStringLiteral("-c"), QStringLiteral("activate 127.0.0.1 2"),
                                            QStringLiteral("-k"), QStringLiteral("-q")}
                                    + rig.serverOptions(),
                                0, RunTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    // If "-q" had been read as the quiet switch, nothing would be printed, so the success text
    // proves half of the claim. The decoded frame below proves the other half.
    QCOMPARE(run.standardOutput, serviceResultText(ResultSuccess) + QLatin1Char('\n'));
    const QList<FakeService::Frame> frames = rig.service.frames(RyxLocal::CmdPlugin);
    // Has to hold before first() is called, which must not be used on an empty list.
    QCOMPARE(frames.size(), 1);
    DEVICE_INFO info;
    // The key is checked as the service receives it, after encoding, and not as the option parser
    // saw it.
    QCOMPARE(LocalPayloadCodec::decodeDevice(frames.first().payload, info), ResultSuccess);
    QCOMPARE(info.portKey, QByteArray("-q"));
}

// A file that gives no certificate must not remove the stored pin: the set
// command fails and nothing reaches the service.
void TestRyxmCli::certificateFileWithoutCertificate()
{
    // The child runs with the rights of this process. Without them the command would end with 44
    // before the file mattered.
    if (::geteuid() != 0)
        QSKIP("the system-wide set needs the administrator right");
    Rig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), 0, &error), qPrintable(error));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Despite its name the file is not empty: it holds one line of text that is no certificate.
    QFile notACertificate(dir.filePath(QStringLiteral("empty.pem")));
    QVERIFY(notACertificate.open(QIODevice::WriteOnly));
    notACertificate.write("no certificate here\n");
    // Closing flushes the text to disk before the child opens the file.
    notACertificate.close();

    // Both ways to get no certificate: a readable file without one, and a path where no file
    // exists.
    for (const QString &file : {notACertificate.fileName(), dir.filePath(QStringLiteral("absent.pem"))}) {
        const RyxmRun run =
            runRyxm(rig.sandbox, {QStringLiteral("-c"), QStringLiteral("set cert='%1' 127.0.0.1").arg(file)}, 0,
                    RunTimeoutMs);
        QVERIFY2(run.exitCode == int(ResultInvalidParameter), qPrintable(describe(run)));
        // The message has to name the file, so that the user can see which path was tried.
        QVERIFY2(run.standardError.contains(file), qPrintable(describe(run)));
        QCOMPARE(run.standardOutput, QString());
    }
    // Counted once after both runs, so a parameter frame from either of them fails the test.
    QCOMPARE(rig.service.frames(RyxLocal::CmdSetParameter).size(), 0);
}

// framesSent counts every frame, state queries included. A 0 means that ryxm refused on its own,
// before anything was sent.
void TestRyxmCli::refusals_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<Results>("results"); // the service's answers to port commands
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("standardError");
    QTest::addColumn<int>("framesSent");

    // The name is chosen so that no such file exists, and nothing creates it.
    const QString absent = QDir::temp().filePath(QStringLiteral("ryx-no-such-file.pem"));
    const QString noPort = QStringLiteral("Port number 0 names no USB port.\n");
    // The place marker takes the word as it was typed. An empty value therefore gives a message
    // that starts with a pair of quotes with nothing between them.
    const QString notASwitch =
        QStringLiteral("\"%1\" is not a switch value: use true, on, yes, 1, false, off, no or 0.\n");
    QTest::newRow("auto-connect of port 0")
        << QStringLiteral("set autoconnect=true 127.0.0.1 0") << Results{} << 45 << noPort << 0;
    QTest::newRow("user port key of port 0")
        << QStringLiteral("set userportkey=k 127.0.0.1 0") << Results{} << 45 << noPort << 0;
    // With a vendor ID and a product ID the port is the fourth item after the assignment. Here it
    // is given explicitly as 0, so it is refused just as in the form without IDs.
    QTest::newRow("system port key of port 0 by ids")
        << QStringLiteral("set portkey=k 127.0.0.1 0x3a5e 0x0400 0") << Results{} << 45 << noPort << 0;
    // The printer on port 2 was activated by port: by ids the service does
    // not give it to this user.
    QTest::newRow("deactivate by ids what was activated by port")
        << QStringLiteral("deactivate 127.0.0.1 0x3a5e 0x0400") << Results{ResultSidMismatch} << 28
        << QStringLiteral("The device on port 2 was activated by port number or by another user, not by these IDs. "
                          "By port number it works: ryxm -c \"deactivate 127.0.0.1 2\"\n")
        << 2; // the state query and the deactivation
    // The text after the path is the system's wording for a missing file.
    QTest::newRow("unreadable certificate file")
        << QStringLiteral("set cert='%1' 127.0.0.1").arg(absent) << Results{} << 45
        << QStringLiteral("%1: No such file or directory\n").arg(absent) << 0;
    QTest::newRow("auto-connect neither on nor off")
        << QStringLiteral("set autoconnect=maybe 127.0.0.1 2") << Results{} << 45
        << notASwitch.arg(QStringLiteral("maybe")) << 0;
    QTest::newRow("auto-connect without a value")
        << QStringLiteral("set autoconnect= 127.0.0.1 2") << Results{} << 45 << notASwitch.arg(QString()) << 0;
    // Of the digits only 0 and 1 are switch values, so 2 is not taken as "anything but zero is
    // on".
    QTest::newRow("verification neither on nor off")
        << QStringLiteral("set certVerification=2") << Results{} << 45 << notASwitch.arg(QStringLiteral("2"))
        << 0;
}

// What ryxm refuses is said in a sentence, with an exit code of the help
// page, and nothing more reaches the service.
void TestRyxmCli::refusals()
{
    QFETCH(QString, command);
    QFETCH(Results, results);
    QFETCH(int, exitCode);
    QFETCH(QString, standardError);
    QFETCH(int, framesSent);
    // Without the right, the system-wide set commands would be turned down with 44, as rights()
    // expects, and the sentences under test would not appear.
    if (::geteuid() != 0)
        QSKIP("the system-wide settings need the administrator right");

    Rig rig;
    FakeService::Script script;
    script.results = results;
    script.states.insert(2, VaraStateActivated);
    QString error;
    QVERIFY2(rig.start(script, 0, &error), qPrintable(error));
    const RyxmRun run =
        runRyxm(rig.sandbox, QStringList{QStringLiteral("-c"), command} + rig.serverOptions(), 0, RunTimeoutMs);
    QVERIFY2(run.exitCode == exitCode, qPrintable(describe(run)));
    // Ties the code to the documentation: a two-digit code stands on the page after a line break
    // and one blank, with two blanks behind it, as in " 45  Invalid parameter."
    QVERIFY2(usageText().contains(QStringLiteral("\n %1  ").arg(exitCode)), "the code is not on the help page");
    QCOMPARE(run.standardError, standardError);
    QCOMPARE(run.standardOutput, QString());
    // Checked after the run has ended, so the count is final.
    QCOMPARE(rig.service.frames().size(), framesSent);
    // Nor is a key of port 0 stored where nothing would read it.
    QDirIterator files(rig.sandbox.userDir(), QDir::Files, QDirIterator::Subdirectories);
    // Searches the raw bytes of every file below the user directory, whatever its name or format.
    // Stored keys carry the port number at the end, as in the usbPortKey2 that storageRule()
    // reads, so port 0 would show up as usbPortKey0. No files at all also passes.
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains("usbPortKey0"), qPrintable(file.fileName()));
    }
}

void TestRyxmCli::lookupFailure_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::newRow("reported") << false;
    QTest::newRow("quiet") << true;
}

// Runs without a service, because the name has to be resolved first. The exit code is 43 with and
// without -q; only the text differs.
void TestRyxmCli::lookupFailure()
{
    QFETCH(bool, quiet);
    QStringList arguments = {QStringLiteral("-c"), QStringLiteral("getlist no-such-host.invalid")};
    if (quiet)
        arguments << QStringLiteral("-q");
    const RyxmRun run = runRyxm(*m_sandbox, arguments, 0, RunTimeoutMs);
    QCOMPARE(run.exitCode, 43);
    QCOMPARE(run.standardOutput, QString());
    if (quiet)
        QCOMPARE(run.standardError, QString());
    else
        QVERIFY2(run.standardError.startsWith(serviceResultText(ResultDnsFailed)), qPrintable(run.standardError));
}

// Mask 2 marks port 2 as an auto-connect port, and 0 marks none. A row is refused when a user
// without rights would undo an auto-connect port or change a system-wide setting.
void TestRyxmCli::rights_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("command");
    QTest::addColumn<uint>("autoConnectMask");
    QTest::addColumn<bool>("refused");

    // A uint, because QTest insists that the data put into a row has exactly the type of its
    // column.
    const uint nobody = NobodyUid;
    QTest::newRow("deactivate an auto-connect port")
        << nobody << QStringLiteral("deactivate 127.0.0.1 2") << 2u << true;
    QTest::newRow("plug out an auto-connect port") << nobody << QStringLiteral("plugout 127.0.0.1 2") << 2u << true;
    QTest::newRow("eject an auto-connect port") << nobody << QStringLiteral("eject 127.0.0.1 2") << 2u << true;
    // Same command and mask as the first row, so the uid alone makes the difference.
    QTest::newRow("root may deactivate it") << 0u << QStringLiteral("deactivate 127.0.0.1 2") << 2u << false;
    // Port 1 has bit 0, which is clear in mask 2, so an ordinary user may deactivate it.
    QTest::newRow("deactivate another port") << nobody << QStringLiteral("deactivate 127.0.0.1 1") << 2u << false;
    QTest::newRow("activate needs no rights") << nobody << QStringLiteral("activate 127.0.0.1 2") << 2u << false;
    QTest::newRow("state needs no rights") << nobody << QStringLiteral("state 127.0.0.1 2") << 2u << false;
    // Vendor and product id name no port: bit 31 (port 0) is not asked.
    QTest::newRow("ids do not stand for port 0")
        << nobody << QStringLiteral("deactivate 127.0.0.1 0x3a5e 0x0400") << 0x80000000u << false;
    // The mask is 0 in this row and the next two: these commands need the right because of what
    // they change, whatever the ports are set to.
    QTest::newRow("set auto-connect") << nobody << QStringLiteral("set autoconnect=true 127.0.0.1 2") << 0u << true;
    QTest::newRow("set certificate") << nobody << QStringLiteral("set cert= 127.0.0.1") << 0u << true;
    QTest::newRow("set auto-connect port key")
        << nobody << QStringLiteral("set autoconnectportkey=k 127.0.0.1 2") << 0u << true;
}

// ryxm under another uid: a refused command prints the text of 44 and
// reaches neither the service nor the device server.
void TestRyxmCli::rights()
{
    QFETCH(uint, uid);
    QFETCH(QString, command);
    QFETCH(uint, autoConnectMask);
    QFETCH(bool, refused);
    // Changing to another uid takes root, so the rows are skipped, not failed, on an ordinary
    // account. The same goes for a system without setpriv.
    if (::geteuid() != 0)
        QSKIP("needs root to run ryxm under another uid");
    if (setprivPath().isEmpty())
        QSKIP("setpriv is not installed");

    Rig rig;
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), autoConnectMask, &error), qPrintable(error));
    const RyxmRun run =
        runRyxm(rig.sandbox, QStringList{QStringLiteral("-c"), command} + rig.serverOptions(), uid_t(uid),
                RunTimeoutMs);
    if (refused) {
        QVERIFY2(run.exitCode == 44, qPrintable(describe(run)));
        QCOMPARE(run.standardError, serviceResultText(ResultMissingRights) + QLatin1Char('\n'));
        QCOMPARE(rig.service.frames().size(), 0);
        // An empty request log shows that the rights were checked before ryxm even asked the
        // device server about its ports.
        QCOMPARE(rig.server.requestLog().entries().size(), qsizetype(0));
    } else {
        // An allowed command may still end with some other code, because this test is about the
        // right and not about the outcome. A negative value cannot be an exit status, so it counts
        // as a failed run.
        QVERIFY2(run.exitCode != 44 && run.exitCode >= 0, qPrintable(describe(run)));
        QVERIFY2(!run.standardError.contains(serviceResultText(ResultMissingRights)), qPrintable(describe(run)));
    }
}

// An absent setting and true must lead to the same file. Only an explicit false selects the
// personal one.
void TestRyxmCli::storageRule_data()
{
    QTest::addColumn<QVariant>("globalSelectionList"); // invalid: absent
    QTest::addColumn<QString>("file");

    QTest::newRow("global list by default") << QVariant() << QStringLiteral("KVX RYX Manager.conf");
    QTest::newRow("global list") << QVariant(true) << QStringLiteral("KVX RYX Manager.conf");
    QTest::newRow("personal list") << QVariant(false) << QStringLiteral("KVX RYX Manager.ini");
}

// A user's own port key lands in the store of the storage rule, encrypted.
void TestRyxmCli::storageRule()
{
    QFETCH(QVariant, globalSelectionList);
    QFETCH(QString, file);
    if (::geteuid() != 0)
        QSKIP("needs root to run ryxm as a user without rights");
    if (setprivPath().isEmpty())
        QSKIP("setpriv is not installed");

    Rig rig;
    // Has to happen before start(): the QSettings object writes its file when it goes out of scope
    // here, and start() then opens the sandbox, so the other uid can read the setting. An invalid
    // QVariant writes nothing and leaves the default to ryxm.
    if (globalSelectionList.isValid()) {
        QSettings manager(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                          QLatin1String(SettingsKeys::managerApplication));
        manager.setValue(QStringLiteral("options/globalSelectionList"), globalSelectionList);
    }
    QString error;
    QVERIFY2(rig.start(FakeService::Script(), 0, &error), qPrintable(error));
    // The directory belongs to the user running the test, while ryxm runs as NobodyUid and has to
    // create a folder and a file in it. Read, write and search rights for all make that possible.
    QVERIFY(QFile::setPermissions(rig.sandbox.userDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                                             | QFile::ReadOther | QFile::WriteOther
                                                             | QFile::ExeOther));

    // The quotes keep the blank inside the key, so "k 1" has to arrive as one value.
    const RyxmRun run =
        runRyxm(rig.sandbox, {QStringLiteral("-c"), QStringLiteral("set userportkey='k 1' 127.0.0.1 2")}, NobodyUid,
                RunTimeoutMs);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    const QString path = rig.sandbox.userDir() + QLatin1Char('/') + QLatin1String(SettingsKeys::organization)
        + QLatin1Char('/') + file;
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    // Opened by its path and with the format stated, so the test reads exactly the file it
    // expects, whichever of the two endings it has.
    QSettings stored(path, QSettings::IniFormat);
    const QVariant value = stored.value(QStringLiteral("slots/127.0.0.1/usbPortKey2"));
    // A missing value would pass this check too. The next one rules that out, since it needs the
    // key to be readable again.
    QVERIFY(value.toString() != QLatin1String("k 1"));
    QCOMPARE(readStoredSecret(value), QStringLiteral("k 1"));
    // A user's own key is a local setting, so storing it sends nothing to the service.
    QCOMPARE(rig.service.frames().size(), 0);
}

// An exit status has eight bits, so results up to 255 pass unchanged and larger ones become 200. A
// device server error n has the result 200 + n, which puts the border between n = 55 and n = 56.
void TestRyxmCli::exitStatus_data()
{
    QTest::addColumn<ServiceResult>("result");
    QTest::addColumn<int>("status");

    QTest::newRow("success") << ResultSuccess << 0;
    QTest::newRow("service result") << ResultMissingRights << 44;
    QTest::newRow("device-server error below 56") << protocolErrorResult(55) << 255;
    QTest::newRow("low byte zero") << protocolErrorResult(56) << 200;
    QTest::newRow("device-server error above 55") << protocolErrorResult(100) << 200;
    // The low byte would be 255, which fits, but the decision is made on the full value and not on
    // what is left after cutting.
    QTest::newRow("huge") << ServiceResult(0xffffffffu) << 200;
}

// Calls the function directly, so results can be tried that no scripted run has to produce.
void TestRyxmCli::exitStatus()
{
    QFETCH(ServiceResult, result);
    QFETCH(int, status);
    QCOMPARE(exitStatusForResult(result), status);
}

void TestRyxmCli::loggingRules()
{
    // Called in this process, where it changes the rules for all categories. They are cleared
    // again below so that later tests log as before.
    setLoggingRules();
    capturedMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    QLoggingCategory category("ryx.test.cli");
    qCDebug(category) << "debug";
    qCInfo(category) << "info";
    qCWarning(category) << "warning";
    // The default category has to be silent as well, since plain qWarning() calls do not go
    // through a named one.
    qWarning() << "default warning";
    qCCritical(category) << "critical";
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the handler in place for the tests that follow.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // The whole list is compared: one entry too many means a lower level got through, and an empty
    // list means that critical messages were lost too.
    QCOMPARE(capturedMessages, QStringList{QString::number(int(QtCriticalMsg)) + QStringLiteral(":critical")});
}

void TestRyxmCli::deviceStateNames()
{
    // The position in the list is the value of the state: 1 is "Activated", 2 and 3 share a name,
    // and 8 is the first value without one.
    const QStringList expected = {QStringLiteral("Activating"),        QStringLiteral("Activated"),
                                  QStringLiteral("Activated/Stopped"), QStringLiteral("Activated/Stopped"),
                                  QStringLiteral("Deactivated"),       QStringLiteral("Deactivated"),
                                  QStringLiteral("Not activated"),     QStringLiteral("Not activated"),
                                  QString()};
    // Every value the service may send, one past the last state among them.
    for (uint32_t state = 0; state < uint32_t(expected.size()); ++state)
        QCOMPARE(deviceStateName(VaraDeviceState(state)), expected.at(state));
    // A value far outside the range must also give an empty name, and not read past a table.
    QCOMPARE(deviceStateName(VaraDeviceState(0xffffffffu)), QString());
}

void TestRyxmCli::commandCodes()
{
    // One row per command: the state ryxm expects to see after it, and the code to report when
    // that does not come about.
    struct Row
    {
        uint16_t command;
        VaraDeviceState state;
        ServiceResult failure;
    };
    // Only the activating commands aim at a definite state. The deactivating ones expect
    // VaraStateUnknown but have a failure code of their own, while a state query and the unused
    // code 0 fall back to ResultInvalidParameter.
    const Row rows[] = {
        {RyxLocal::CmdPlugin, VaraStateActivated, ResultActivationFailed},
        {RyxLocal::CmdPluginEx, VaraStateActivated, ResultActivationFailed},
        {RyxLocal::CmdPlugout, VaraStateUnknown, ResultDeactivationFailed},
        {RyxLocal::CmdEject, VaraStateUnknown, ResultDeactivationFailed},
        {RyxLocal::CmdDeactivate, VaraStateUnknown, ResultDeactivationFailed},
        {RyxLocal::CmdState, VaraStateUnknown, ResultInvalidParameter},
        {0, VaraStateUnknown, ResultInvalidParameter},
    };
    for (const Row &row : rows) {
        QCOMPARE(expectedDeviceState(row.command), row.state);
        QCOMPARE(failureCodeForCommand(row.command), row.failure);
    }
}

// Capacities count UTF-16 units and include the terminator: 4 leaves room for three characters, 1
// for an empty string, and 0 forbids any write at all.
void TestRyxmCli::ownerName_data()
{
    QTest::addColumn<int>("capacity");
    QTest::newRow("request record") << 257;
    QTest::newRow("four units") << 4;
    QTest::newRow("room for the terminator only") << 1;
    QTest::newRow("no room at all") << 0;
}

// The short host name, cut to the buffer and terminated; nothing written past
// the capacity.
void TestRyxmCli::ownerName()
{
    QFETCH(int, capacity);
    // A host name cannot contain this character, so any change behind the capacity is noticed.
    constexpr char16_t Guard = u'#';
    // The eight units behind the capacity catch writes past the end. They also give data() a real
    // address when the capacity is 0.
    std::vector<char16_t> buffer(size_t(capacity) + 8, Guard);
    getOwnerName(buffer.data(), capacity);

    // The part before the first dot: "alpha.example" gives "alpha", and a name without a dot stays
    // whole.
    const QString shortName = QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0);
    for (size_t i = size_t(capacity); i < buffer.size(); ++i)
        QCOMPARE(buffer[i], Guard);
    // Nothing was written in this case, so there is no terminator, and fromUtf16() below would
    // read on past the end of the buffer.
    if (capacity == 0)
        return;
    const QString written = QString::fromUtf16(buffer.data());
    // One unit goes to the terminator. With capacity 4 the name "alpha" must come back as "alp",
    // and with capacity 1 as an empty string.
    QCOMPARE(written, shortName.left(capacity - 1));
    QVERIFY(!written.contains(QLatin1Char('.')));
}

// Sets up a QCoreApplication and no graphical one, so the tests run without a display. The moc
// file has to be included here because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestRyxmCli)
#include "tst_ryxmcli.moc"
