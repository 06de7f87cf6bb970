/*
 * Holds the manual page, builds the version block, and prints either of them as the last act of
 * the process. usageText and versionText only return strings, so the texts can be had without
 * output or exit. printUsage and printVersion convert them to the local 8-bit encoding, pass them
 * to writeOut and then call std::exit. The page is a fixed literal: options, command strings and
 * return values in it are not derived from the code that implements them, so a change there has to
 * be carried over by hand.
 */
#include "helptext.h"

#include <core/util/versionstring.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// The page is the tool's manual: scripts and users rely on its wording, so it
// is printed as it stands, untranslated. No line is longer than 82 characters.
constexpr char UsageText[] = R"(
NAME

ryxm - RYX connection management, i.e. (de)activation of USB ports and 
  connected USB devices, for RYX and ZEQ servers by KVX Systems GmbH

SYNOPSIS

  ryxm
    [-c <"command string">] [-h] [-k <USB port key>]
    [-mr] [-nw] [-p <port number>] [-q] [-sp <encrypted RYX port number>]
    [-t <seconds>] [-v]

DESCRIPTION

ryxm manages RYX connections, i.e. the activation and deactivation of USB
ports and of the USB devices connected to them.

ryxm is the command-line interface of the KVX RYX Manager. It offers fewer
features and has no graphical user interface. A RYX or ZEQ server by
KVX Systems GmbH is required. ryxm can be used in scripts.

NOTE:
      - Options in square brackets are optional.
      - Elements in <> are to be replaced with the appropriate values.
        Examples: <server> = IP address or host name of a RYX or ZEQ server;
        <vendor ID> = vendor ID of the USB device; <product ID> = product ID of
        the USB device; etc.
      - Only the ASCII format can be read.

OPTIONS

  -c | --command <command string>
       Runs a command. The command is specified in greater detail by the
       command string. Command strings:

       "activate <server> <port number>"
         Activates the connection to a USB port and the connected USB device.

       "activate <server> <vendor ID> <product ID>"
         Activates the first free device with the defined vendor ID product
         and product ID, if several identical USB devices are connected to the
         RYX or ZEQ server.

       "deactivate <server> <port number>"
         Deactivates the connection to a USB port and the connected USB
         device.

       "set autoconnect=true|false <server> <port number>"
         Enables/disables Auto-Connect for the USB port: If a USB device is
         connected to the USB port, the connection will be automatically
         activated.

       "set userportkey='<port key>' <server> <port number>"
         Stores a USB port key locally on the system in a system user account.
         The USB port key is then sent automatically. The command string with
         an empty value after the "=" removes the USB port key. The USB port
         key itself is configured in the Control Center of the RYX or ZEQ
         server.

       "set autoconnectportkey='<port key>' <server> <port number>"
         Stores a USB port key locally system-wide for the Auto-Connect
         feature. The USB port key is then sent automatically. The command
         string with an empty value after the "=" removes the USB port key.
         The USB port key itself is configured in the Control Center of the
         RYX or ZEQ server.

       "set cert='<PEM certificate>' <server>"
         Stores a PEM certificate locally system-wide for encrypted
         connections.

       "set certVerification=true|false"
         Enables/disables certificate verification for encrypted connections.

       "find [<IP address>-<IP address>]"
         Searches for all RYX and ZEQ servers in the network segment and shows
         the servers found with IP address, MAC address, model, and software
         version.
         You can also search specified IP address ranges.

       "find6"
         Searches for all IPv6 RYX and ZEQ servers in the network segment and
         shows the servers found with IP address, MAC address, model, and
         software version.

       "getlist <server>"
         Shows an overview of the USB devices connected to the defined RYX or
         ZEQ server (including port number, vendor ID, product ID,
         manufacturer name, product name, device class, and status).

       "state <server> <port number>"
         Displays the status of the USB device connected to the USB port.

  --cert <PEM certificate>
       Specifies a PEM certificate.

  -h | --help
       Shows this help page.

  -k | --key <usb port key>
       Specifies a USB port key.
       With -k the USB port key is only handed over for this command. With -c
       or --command and a set command string, a USB port key is stored
       permanently and sent each time. USB port keys are configured in the
       Control Center (the graphical user interface) of the RYX or ZEQ server.

  -mr | --machine-readable
       Separates the output of the command string 'getlist' with tabulators
       and the output of 'find' with commas.

  -nw | --no-warnings
       Suppresses warning messages.

  -p | --port <port number>
       Uses an alternative RYX port. Use this command if you have changed the
       RYX port number.

  -q | --quiet
       Suppresses the output.

  -sp | --ssl-port <port number>
       Uses an alternative RYX port with SSL/TLS encryption. Use this command
       if you have changed the encrypted RYX port number.

  -t | --timeout <seconds>
       Specifies a timeout for the command strings 'activate' and
       'deactivate'.

  -v | --version
       Shows version information about ryxm.

  --with-host-name
       Adds the host name to the output of the command strings 'find' and
       'find6'.


RETURN VALUES / ERROR LEVELS

  0  Command was executed successfully.
 20  Activation failed.
 21  Deactivation failed.
 23  Is already activated.
 24  Is already deactivated or not available.
 25  Activation failed: another user has activated the USB port incl. device.
 26  Not found: No USB device connected to the USB port or port key is missing
     or wrong.
 28  Activated by port number or by another user: use the port number.
 29  Not found: No USB device with this VID and PID connected.
 30  Isochronous USB devices are not supported.
 31  RYX driver error. Contact KVX Systems GmbH support.
 40  No network connection to the RYX or ZEQ server.
 41  Encrypted connection to RYX or ZEQ server cannot be established.
 42  No connection to RYX service.
 43  DNS resolution failed.
 44  Missing rights (administrative rights required).
 45  Invalid parameter.
 47  Feature not supported.
200  Error (with error code).)";

// Expects bytes that are already in the encoding of the output. The length comes from the array,
// not from a terminating zero.
void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // When standard output is a file or a pipe, stdio usually holds the text back in its buffer.
    // Flushing here puts it out before the exit handlers and static destructors run, so anything
    // they write comes after it.
    std::fflush(stdout);
}

} // namespace

// The literal opens with a line break, so the page starts with an empty line. It closes right
// behind its last full stop, so the final line is left open and printUsage ends it.
QString usageText()
{
    // Latin-1 turns each byte into one character, which fits a page written in ASCII. A character
    // outside ASCII, saved as UTF-8 in the source, would come out as two or more wrong ones, so
    // the page has to stay ASCII or this conversion has to change with it.
    return QString::fromLatin1(UsageText);
}

// Put together anew on each call from the application name and version in force at that moment. A
// caller that sets its own application name has to do so first.
QString versionText()
{
    // The block starts with an empty line. Of the three closing line breaks the first ends the
    // version line and the other two leave empty lines below it.
    return QStringLiteral("\nryxm - ") + QCoreApplication::applicationName() + QStringLiteral("\nVersion ")
        + getVersionString() + QStringLiteral("\n\n\n");
}

// Does not return, so code after a call to it is not reached.
void printUsage()
{
    // The line break is added here because usageText leaves it out. toLocal8Bit follows the
    // encoding of the user's system rather than a fixed one.
    writeOut(usageText().toLocal8Bit() + '\n');
    // std::exit runs static destructors and exit handlers but does not unwind the stack: local
    // objects of the callers, up to main, are not destroyed. Whatever depends on their destructors
    // has to be done before this call.
    std::exit(0);
}

void printVersion()
{
    // No line break is added, unlike in printUsage, since versionText brings its own.
    writeOut(versionText().toLocal8Bit());
    // Asking for the version counts as success, in line with the 0 in the page's table of return
    // values.
    std::exit(0);
}
