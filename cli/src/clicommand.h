#pragma once

// The commands of ryxm, one row each: the words that name it, how its
// command string reads, the right it needs, its default time-out, its
// handler and what it prints on success. Parsing, the rights check,
// dispatch and output all go through this table.
//
//   const CliCommand *command = CliCommand::find(options.command);
//   CliCommand::Context context{options};
//   const CommandResult result = command->run(*command, context);

#include "commandresult.h"

#include <QString>

#include <array>
#include <cstdint>

struct CLI_OPTIONS;

struct CliCommand
{
    // The words after the command word (and its server, with needsServer).
    enum class Grammar {
        // A port number, a vendor and a product id, or all three.
        PortOrIds,
        // A port number, or a vendor and a product id with it.
        Port,
        NoNumbers,
        // IPv4 addresses and address ranges, or nothing.
        FindRanges,
        // key=value and the words that key takes.
        Setting,
    };

    // When the command needs the administrator right.
    enum class Rights {
        Never,
        // The named port has Auto-Connect set system-wide. Port 0 names
        // devices by ids: the port command then checks each device's port.
        AutoConnectPort,
        // The setting lives in the system-wide settings.
        SystemSetting,
    };

    // What a successful run prints besides the command's own output.
    enum class SuccessOutput {
        // Only the command's own list (printed also under -q and -nw).
        Nothing,
        // The text of result 0, unless -nw.
        ResultText,
        // The handler's line, also under -nw; under -q its exit status.
        Report,
    };

    // What a handler works on and leaves for the output.
    struct Context
    {
        CLI_OPTIONS &options;
        bool machineReadable = false;
        // SuccessOutput::Report: the line to print and the -q exit status.
        QString report;
        int quietExitStatus = 0;
    };

    using Handler = CommandResult (*)(const CliCommand &command, Context &context);

    // The first word is the one texts name the command by; a synonym may follow.
    std::array<const char *, 2> words;
    Grammar grammar;
    // The word after the command word names the device server. "set" names
    // one for most keys, in its own grammar.
    bool needsServer;
    Handler run;
    // CmdPlugin, CmdPlugout, CmdEject or CmdDeactivate for a port command, else 0.
    uint16_t serviceCommand;
    // Seconds, when no -t is given.
    uint16_t defaultTimeout;
    Rights rights;
    SuccessOutput successOutput;

    // The row of a command word in lower case; null for any other word.
    static const CliCommand *find(const QString &word);
    // The port command's row for a service command; null for others.
    static const CliCommand *forServiceCommand(uint16_t serviceCommand);

    // The word texts name the command by.
    QString name() const { return QLatin1String(words[0]); }
    // Whether this run of the command needs the administrator right.
    bool needsAdministrator(const CLI_OPTIONS &options) const;
};
