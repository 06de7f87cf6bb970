#include "ryxmprogram.h"

#include "clioptions.h"
#include "clisettings.h"
#include "commandsession.h"
#include "commandstring.h"
#include "devicelistoutput.h"
#include "findcommand.h"
#include "helptext.h"
#include "portcommands.h"
#include "statecommands.h"

#include <core/local/cryxservicerequest.h>
#include <core/net/certificates.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/varadevicestate.h>
#include <core/util/adminuser.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QStringList>

#include <memory>

namespace {

constexpr uint16_t DefaultPlainPort = 9200;
constexpr uint16_t DefaultTlsPort = 9443;
constexpr uint16_t DefaultTimeout = 30;
constexpr uint16_t DiscoveryTimeout = 1;
// The help page's level for device-server errors; the printed text names
// the real code.
constexpr int DeviceServerErrorExitStatus = 200;

// The flags main keeps for itself; no command reads them from the record.
struct RunFlags
{
    bool quiet = false;
    bool noWarnings = false;
    bool machineReadable = false;
    bool insecure = false;
    bool versionRequested = false;
    bool certGiven = false;
    bool timeoutGiven = false;
    bool usageError = false;
};

bool isOneOf(const QString &argument, std::initializer_list<const char *> forms)
{
    for (const char *form : forms) {
        if (argument == QLatin1String(form))
            return true;
    }
    return false;
}

// Decimal only, 0 to 65535.
bool parseDecimal16(const QString &text, uint16_t &value)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    uint32_t number = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + uint32_t(c.unicode() - u'0');
    }
    if (number > 0xffff)
        return false;
    value = uint16_t(number);
    return true;
}

void parseArguments(const QStringList &arguments, CLI_OPTIONS &options, RunFlags &flags)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        // An option with a value takes the next argument whatever it looks like.
        const auto takeValue = [&]() { return hasValue ? arguments.at(++i) : QString(); };

        if (isOneOf(argument, {"/c", "/command", "-c", "--command"})) {
            if (!parseCommandString(takeValue().simplified(), options))
                flags.usageError = true;
        } else if (isOneOf(argument, {"/k", "/key", "-k", "--key"})) {
            options.portKey = takeValue();
        } else if (isOneOf(argument, {"/p", "/port", "-p", "--port"})) {
            uint16_t port = 0;
            if (!hasValue || !parseDecimal16(takeValue(), port)) {
                flags.usageError = true;
            } else {
                options.port = port;
                options.useTls = port == 0;
            }
        } else if (isOneOf(argument, {"/sp", "/ssl-port", "-sp", "--ssl-port"})) {
            if (!hasValue || !parseDecimal16(takeValue(), options.tlsPort))
                flags.usageError = true;
        } else if (isOneOf(argument, {"/t", "/timeout", "-t", "--timeout"})) {
            uint16_t timeout = 0;
            if (!hasValue || !parseDecimal16(takeValue(), timeout)) {
                flags.usageError = true;
            } else {
                options.timeout = timeout;
                flags.timeoutGiven = true;
            }
        } else if (isOneOf(argument, {"/q", "/quiet", "-q", "--quiet"})) {
            flags.quiet = true;
        } else if (isOneOf(argument, {"/nw", "/no-warnings", "-nw", "--no-warnings"})) {
            flags.noWarnings = true;
        } else if (isOneOf(argument, {"/h", "/?", "/help", "-h", "-?", "--help"})) {
            flags.usageError = true;
        } else if (isOneOf(argument, {"/v", "/version", "-v", "--version"})) {
            flags.versionRequested = true;
        } else if (isOneOf(argument, {"/mr", "/machine-readable", "-mr", "--machine-readable"})) {
            flags.machineReadable = true;
        } else if (isOneOf(argument, {"/with-host-name", "--with-host-name"})) {
            options.withHostName = true;
        } else if (isOneOf(argument, {"/no-slp", "--no-slp"})) {
            options.useSlp = false;
        } else if (isOneOf(argument, {"/cert", "--cert"})) {
            flags.certGiven = true;
            options.fingerprint = certificateFileFingerprint(takeValue());
        } else if (isOneOf(argument, {"/insecure", "--insecure"})) {
            flags.insecure = true;
        } else if (isOneOf(argument, {"/no-usb-ids", "--no-usb-ids"})) {
            options.useUsbIds = false;
        } else {
            flags.usageError = true;
        }
    }
}

bool isPortCommandWord(const QString &command)
{
    return command == QLatin1String("activate") || command == QLatin1String("plugin")
        || command == QLatin1String("deactivate") || command == QLatin1String("plugout")
        || command == QLatin1String("eject");
}

ServiceResult runGetlist(CLI_OPTIONS &options, bool machineReadable)
{
    VARADeviceServer session(verifyPeerCertificate);
    const ServiceResult result = fetchDeviceList(session, options);
    if (result == ResultSuccess) {
        QString output;
        formatDeviceList(output, session, options, machineReadable);
        printToStdout(output);
    }
    return result;
}

// "state -q" tells the state through the exit status alone.
int exitStatusForState(VaraDeviceState state)
{
    return int(state);
}

QString stateLine(VaraDeviceState state, uint8_t keyStatus)
{
    const QString name = state == VaraStateUnknown && (keyStatus & 1) != 0
        ? QCoreApplication::translate("QObject", "Invalid key")
        : deviceStateName(state);
    return QCoreApplication::translate("QObject", "Device state")
        + QStringLiteral(" = \"%1\" (%2)").arg(name).arg(state);
}

} // namespace

void setLoggingRules()
{
    QLoggingCategory::setFilterRules(
        QStringLiteral("*.debug=false\n*.info=false\n*.warning=false\n*.critical=true"));
}

ServiceResult checkRights(const CLI_OPTIONS &options)
{
    bool needed = false;
    if (options.command == QLatin1String("set")) {
        const QString &name = options.settingName;
        needed = name == QLatin1String(SettingsKeys::autoConnect) || name == QLatin1String(SettingsKeys::certSha256)
            || name == QLatin1String(SettingsKeys::options) + QLatin1Char('/')
                    + QLatin1String(SettingsKeys::certVerification)
            || (name == QLatin1String(SettingsKeys::usbPortKey) && options.systemScope);
    } else if (options.command == QLatin1String("deactivate") || options.command == QLatin1String("plugout")
               || options.command == QLatin1String("eject")) {
        // Port 0 names devices by vendor and product id: the port commands
        // check the port of each device they choose.
        needed = options.usbPort != 0 && isAutoConnectPort(options.server, options.usbPort);
    }
    if (needed && !isAdminUser()) {
        setLastErrorText(serviceResultText(ResultMissingRights));
        return ResultMissingRights;
    }
    return ResultSuccess;
}

int exitStatusForResult(ServiceResult result)
{
    // The system keeps 8 bits: 256 would read as success.
    return result > 255 ? DeviceServerErrorExitStatus : int(result);
}

int ryxmMain(int argc, char **argv)
{
    std::unique_ptr<QCoreApplication> application;
    if (QCoreApplication::instance() == nullptr)
        application = std::make_unique<QCoreApplication>(argc, argv);

    CLI_OPTIONS options;
    setLoggingRules();
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::cliApplication));
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));

    // From argv, not the application object: a caller's object may hold
    // other arguments.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.size() <= 1)
        printUsage();

    RunFlags flags;
    parseArguments(arguments, options, flags);
    if (flags.usageError)
        printUsage();
    if (flags.versionRequested)
        printVersion();

    if (!options.server.isEmpty()) {
        QHostAddress address;
        const ServiceResult resolved = resolveServerAddress(options.server, address);
        if (resolved != ResultSuccess) {
            if (!flags.quiet)
                printToStderr(lastErrorText());
            return exitStatusForResult(resolved);
        }
        options.server = address.toString();
    }

    if (options.port == 0)
        options.port = DefaultPlainPort;
    if (options.tlsPort == 0)
        options.tlsPort = DefaultTlsPort;
    if (!flags.timeoutGiven)
        options.timeout = options.command == QLatin1String("find") || options.command == QLatin1String("find6")
            ? DiscoveryTimeout
            : DefaultTimeout;

    chooseCertificatePin(options, flags.insecure, flags.certGiven);

    if (checkRights(options) != ResultSuccess) {
        if (!flags.quiet)
            printToStderr(lastErrorText());
        return exitStatusForResult(ResultMissingRights);
    }

    const QString &command = options.command;
    ServiceResult result = ResultSuccess;
    VaraDeviceState state = VaraStateUnknown;
    uint8_t keyStatus = 0;
    if (command == QLatin1String("activate") || command == QLatin1String("plugin"))
        result = runPortCommand(options, RyxLocal::CmdPlugin);
    else if (command == QLatin1String("deactivate"))
        result = runPortCommand(options, RyxLocal::CmdDeactivate);
    else if (command == QLatin1String("plugout"))
        result = runPortCommand(options, RyxLocal::CmdPlugout);
    else if (command == QLatin1String("eject"))
        result = runPortCommand(options, RyxLocal::CmdEject);
    else if (command == QLatin1String("state"))
        result = runStateCommand(options, state, keyStatus);
    else if (command == QLatin1String("set"))
        result = runSetCommand(options);
    else if (command == QLatin1String("getlist"))
        result = runGetlist(options, flags.machineReadable);
    else if (command == QLatin1String("find"))
        result = findRanges().isEmpty() ? runFind(options, flags.machineReadable, false)
                                        : runFindRanges(findRanges(), options, flags.machineReadable);
    else if (command == QLatin1String("find6"))
        result = runFind(options, flags.machineReadable, true);
    else
        printUsage();

    const bool isState = command == QLatin1String("state");
    if (flags.quiet)
        return isState && result == ResultSuccess ? exitStatusForState(state) : exitStatusForResult(result);

    if (isState && result == ResultSuccess) {
        printToStdout(stateLine(state, keyStatus));
        return 0;
    }
    if (result == ResultSuccess) {
        if (!flags.noWarnings && (isPortCommandWord(command) || command == QLatin1String("set")))
            printToStdout(serviceResultText(ResultSuccess));
        return 0;
    }
    if (result == ResultAlreadyActivated || result == ResultNotActivated) {
        if (!flags.noWarnings)
            printToStderr(lastErrorText());
    } else if (result == ResultNoTlsConnection) {
        printToStderr(certificateErrorReport(options));
    } else {
        printToStderr(lastErrorText());
    }
    return exitStatusForResult(result);
}
