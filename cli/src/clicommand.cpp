/*
 * Maps command words to rows of one constant table and supplies the handlers those rows point at.
 * A caller looks up a row, can ask it whether this run needs the administrator right, then calls
 * its handler with the row itself and a context. The handlers are thin: they pass the options to
 * the function that does the work and leave in the context what is to be printed afterwards.
 * Lookups return pointers into the table, so they stay valid for the whole run and must not be
 * deleted.
 */
#include "clicommand.h"

#include "clioptions.h"
#include "clisettings.h"
#include "commandsession.h"
#include "devicelistoutput.h"
#include "findcommand.h"
#include "portcommands.h"
#include "statecommands.h"

#include <core/local/localcodes.h>
#include <core/net/certificates.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/varadevicestate.h>
#include <core/util/settingskeys.h>


namespace {

using Grammar = CliCommand::Grammar;
using Rights = CliCommand::Rights;
using SuccessOutput = CliCommand::SuccessOutput;

constexpr uint16_t DefaultTimeout = 30;
// Discovery waits out its whole time-out for replies; servers on the
// segment answer well within a second.
constexpr uint16_t DiscoveryTimeout = 1;

// Four rows share this handler. Only the row passed in tells them apart, so a caller must hand
// over the same row it took the handler from.
CommandResult runPortRow(const CliCommand &command, CliCommand::Context &context)
{
    return runPortCommand(context.options, command.serviceCommand);
}

CommandResult runStateRow(const CliCommand &, CliCommand::Context &context)
{
    VaraDeviceState state = VaraStateUnknown;
    uint8_t keyStatus = 0;
    CommandResult result = runStateCommand(context.options, state, keyStatus);
    // Report and exit status are filled in on success only. After a failure they keep their
    // defaults, and an exit status of 0 then says nothing about the device, so the result has to
    // be looked at first.
    if (result.succeeded()) {
        context.report = deviceStateLine(state, keyStatus);
        // "state -q" tells the state through the exit status alone.
        context.quietExitStatus = int(state);
    }
    return result;
}

CommandResult runSetRow(const CliCommand &, CliCommand::Context &context)
{
    return runSetCommand(context.options);
}

CommandResult runGetlistRow(const CliCommand &, CliCommand::Context &context)
{
    VARADeviceServer session(verifyPeerCertificate);
    CommandResult result = fetchDeviceList(session, context.options);
    // The fetched list stays with the session, so it is formatted before the session goes out of
    // scope. A failed fetch prints nothing to stdout.
    if (result.succeeded()) {
        QString output;
        formatDeviceList(output, session, context.options, context.machineReadable);
        printToStdout(output);
    }
    return result;
}

CommandResult runFindRow(const CliCommand &, CliCommand::Context &context)
{
    // The ranges come from the shared list, not from the options, and must be in place before this
    // runs. With none given, the search takes the same path as find6, except for the last
    // argument.
    const ServiceResult result = findRanges().isEmpty()
        ? runFind(context.options, context.machineReadable, false)
        : runFindRanges(findRanges(), context.options, context.machineReadable);
    return {result, QString()};
}

CommandResult runFind6Row(const CliCommand &, CliCommand::Context &context)
{
    return {runFind(context.options, context.machineReadable, true), QString()};
}

// Columns: words, grammar, needsServer, handler, service command, default
// time-out, rights, success output.
const CliCommand Commands[] = {
    {{"activate", "plugin"}, Grammar::PortOrIds, true, runPortRow, RyxLocal::CmdPlugin, DefaultTimeout,
     Rights::Never, SuccessOutput::ResultText},
    {{"deactivate", nullptr}, Grammar::PortOrIds, true, runPortRow, RyxLocal::CmdDeactivate, DefaultTimeout,
     Rights::AutoConnectPort, SuccessOutput::ResultText},
    {{"plugout", nullptr}, Grammar::PortOrIds, true, runPortRow, RyxLocal::CmdPlugout, DefaultTimeout,
     Rights::AutoConnectPort, SuccessOutput::ResultText},
    {{"eject", nullptr}, Grammar::PortOrIds, true, runPortRow, RyxLocal::CmdEject, DefaultTimeout,
     Rights::AutoConnectPort, SuccessOutput::ResultText},
    {{"state", nullptr}, Grammar::Port, true, runStateRow, 0, DefaultTimeout, Rights::Never, SuccessOutput::Report},
    {{"set", nullptr}, Grammar::Setting, true, runSetRow, 0, DefaultTimeout, Rights::SystemSetting,
     SuccessOutput::ResultText},
    {{"getlist", nullptr}, Grammar::NoNumbers, true, runGetlistRow, 0, DefaultTimeout, Rights::Never,
     SuccessOutput::Nothing},
    {{"find", nullptr}, Grammar::FindRanges, false, runFindRow, 0, DiscoveryTimeout, Rights::Never,
     SuccessOutput::Nothing},
    {{"find6", nullptr}, Grammar::NoNumbers, false, runFind6Row, 0, DiscoveryTimeout, Rights::Never,
     SuccessOutput::Nothing},
};

bool isSystemWideSetting(const CLI_OPTIONS &options)
{
    const QString &name = options.settingName;
    // The names must match exactly, including case. The verification key is compared in its full
    // form, group and key joined by a slash. The first three count as system-wide whatever
    // systemScope says.
    return name == QLatin1String(SettingsKeys::autoConnect) || name == QLatin1String(SettingsKeys::certSha256)
        || name == QLatin1String(SettingsKeys::options) + QLatin1Char('/')
            + QLatin1String(SettingsKeys::certVerification)
        // A port key in the user's own settings needs no right.
        || (name == QLatin1String(SettingsKeys::usbPortKey) && options.systemScope);
}

} // namespace

const CliCommand *CliCommand::find(const QString &word)
{
    for (const CliCommand &command : Commands) {
        for (const char *name : command.words) {
            // Rows with one word hold null in the second slot, which must be tested before the
            // comparison. Both "activate" and "plugin" lead to the first row.
            if (name != nullptr && word == QLatin1String(name))
                return &command;
        }
    }
    return nullptr;
}

const CliCommand *CliCommand::forServiceCommand(uint16_t serviceCommand)
{
    for (const CliCommand &command : Commands) {
        // Rows without a service command hold 0, so without the first test a lookup of 0 would
        // return the "state" row. CmdPluginEx has no row and yields null.
        if (serviceCommand != 0 && command.serviceCommand == serviceCommand)
            return &command;
    }
    return nullptr;
}

bool CliCommand::needsAdministrator(const CLI_OPTIONS &options) const
{
    switch (rights) {
    case Rights::Never:
        return false;
    case Rights::AutoConnectPort:
        // Port 0 ends the test before the Auto-Connect lookup, so "eject" with ids alone reports
        // no need for the right here.
        return options.usbPort != 0 && isAutoConnectPort(options.server, options.usbPort);
    case Rights::SystemSetting:
        return isSystemWideSetting(options);
    }
    return false;
}
