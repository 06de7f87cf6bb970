/*
 * Takes one command from argv to an exit status. The parser makes a single pass and fills two
 * records, the options the commands read and the flags kept here; mistakes are only noted, and
 * ryxmMain acts on them afterwards. Then the server becomes a numeric address, unset ports and the
 * timeout get defaults, the certificate pin is settled and the rights are checked, in that order,
 * before the command runs. Its result selects the text and the exit status.
 */
#include "ryxmprogram.h"

#include "clicommand.h"
#include "clioptions.h"
#include "commandsession.h"
#include "commandstring.h"
#include "helptext.h"

#include <core/util/adminuser.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QStringList>

#include <memory>

namespace {

// ryxmMain puts these in after parsing wherever a port is still 0, so "/p 0" also ends up with
// 9200 as the plain port.
constexpr uint16_t DefaultPlainPort = 9200;
constexpr uint16_t DefaultTlsPort = 9443;
// The help page's level for device-server errors; the printed text names
// the real code.
constexpr int DeviceServerErrorExitStatus = 200;

// The flags main keeps for itself; no command reads them from the record.
struct RunFlags
{
    // Holds back every result text of ryxmMain, leaving the exit status to tell the outcome; a
    // usage error still leads to printUsage.
    bool quiet = false;
    // Hides the plain success text and the texts for ResultAlreadyActivated and
    // ResultNotActivated; reports and other errors are still printed.
    bool noWarnings = false;
    bool machineReadable = false;
    bool insecure = false;
    bool versionRequested = false;
    bool certGiven = false;
    // Tells a timeout of 0 given by the user from no timeout at all; the command's default
    // replaces only the latter.
    bool timeoutGiven = false;
    bool usageError = false;
};

// Compares whole arguments and minds case, so "/Q" does not match "/q".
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
    // Five digits keep the number at 99999 or below, so it cannot overflow 32 bits and the range
    // check catches 65536 and up. Leading zeros count: "00080" gives 80, "000080" is refused.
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

// Goes on to the last argument even after a mistake. When an option is repeated the later value
// wins, but a flag once set stays set.
void parseArguments(const QStringList &arguments, CLI_OPTIONS &options, RunFlags &flags)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        // An option with a value takes the next argument whatever it looks like.
        const auto takeValue = [&]() { return hasValue ? arguments.at(++i) : QString(); };

        if (isOneOf(argument, {"/c", "/command", "-c", "--command"})) {
            // Runs of white space shrink to one blank first. A missing value arrives at
            // parseCommandString as an empty string, so the verdict on it is left to that parser.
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
                // The port option also picks the transport: "/p 9200" turns TLS off, while "/p 0"
                // turns it on.
                options.useTls = port == 0;
            }
        } else if (isOneOf(argument, {"/sp", "/ssl-port", "-sp", "--ssl-port"})) {
            // parseDecimal16 writes its result only on success, so a refused value leaves tlsPort
            // as it was.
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
            // Asking for help shares the path of a usage error and therefore wins over a version
            // request in the same call.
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
            // Records that the option was there, whatever fingerprint the file yields;
            // chooseCertificatePin gets both.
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

} // namespace

void setLoggingRules()
{
    QLoggingCategory::setFilterRules(
        QStringLiteral("*.debug=false\n*.info=false\n*.warning=false\n*.critical=true"));
}

CommandResult checkRights(const CLI_OPTIONS &options)
{
    const CliCommand *command = CliCommand::find(options.command);
    // With no command there is no rights rule to apply, so the check succeeds and ryxmMain goes on
    // to print the usage page.
    if (command != nullptr && command->needsAdministrator(options) && !isAdminUser())
        return CommandResult::failure(ResultMissingRights);
    return {};
}

int exitStatusForResult(ServiceResult result)
{
    // The system keeps 8 bits: 256 would read as success.
    return result > 255 ? DeviceServerErrorExitStatus : int(result);
}

int ryxmMain(int argc, char **argv)
{
    std::unique_ptr<QCoreApplication> application;
    // Qt allows one application object per process, so a caller's object is used if there is one.
    // Otherwise the object made here lives until ryxmMain returns, as does argc, to which it keeps
    // a reference.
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

    // Resolved once, before the command runs, so that the command finds a numeric address in
    // options.server. A failure ends the run before any rights check.
    if (!options.server.isEmpty()) {
        QHostAddress address;
        const CommandResult resolved = resolveServerAddress(options.server, address);
        if (!resolved.succeeded()) {
            if (!flags.quiet)
                printToStderr(resolved.text);
            return exitStatusForResult(resolved.result);
        }
        options.server = address.toString();
    }

    const CliCommand *command = CliCommand::find(options.command);
    if (options.port == 0)
        options.port = DefaultPlainPort;
    if (options.tlsPort == 0)
        options.tlsPort = DefaultTlsPort;
    // The command may still be null here; that case is dealt with only after the rights check.
    if (!flags.timeoutGiven && command != nullptr)
        options.timeout = command->defaultTimeout;

    chooseCertificatePin(options, flags.insecure, flags.certGiven);

    const CommandResult rights = checkRights(options);
    if (!rights.succeeded()) {
        if (!flags.quiet)
            printToStderr(rights.text);
        return exitStatusForResult(rights.result);
    }

    // No command string at all.
    if (command == nullptr)
        printUsage();
    // The command hands back its output through the context: the report text, and the status a
    // quiet run returns, which starts at 0.
    CliCommand::Context context{options, flags.machineReadable, QString(), 0};
    const CommandResult outcome = command->run(*command, context);
    const ServiceResult result = outcome.result;

    // A quiet run of a reporting command would lose its answer with the text, so on success the
    // command's own quietExitStatus carries it. Failures keep their usual status.
    const bool reports = command->successOutput == CliCommand::SuccessOutput::Report;
    if (flags.quiet)
        return reports && result == ResultSuccess ? context.quietExitStatus : exitStatusForResult(result);

    if (result == ResultSuccess) {
        if (reports)
            printToStdout(context.report);
        else if (command->successOutput == CliCommand::SuccessOutput::ResultText && !flags.noWarnings)
            printToStdout(serviceResultText(ResultSuccess));
        return 0;
    }
    // These two results count as warnings: the no-warnings flag drops their text, but the exit
    // status stays that of the result.
    if (result == ResultAlreadyActivated || result == ResultNotActivated) {
        if (!flags.noWarnings)
            printToStderr(outcome.text);
    } else if (result == ResultNoTlsConnection) {
        printToStderr(certificateErrorReport(options, outcome.text));
    } else {
        printToStderr(outcome.text);
    }
    return exitStatusForResult(result);
}
