#pragma once

// The run record of one ryxm invocation and the small pieces every command
// shares: the ranges of "find", the device-state names and the two output
// functions.
//
//   CLI_OPTIONS options;   // main fills it, every command takes it by reference
//   if (!result.succeeded()) printToStderr(result.text);

#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QVariant>

#include <cstdint>

struct CLI_OPTIONS
{
    QString command;            // the command word in lower case
    QString server;             // as typed; after resolution Qt's address text
    uint16_t port = 0;          // plain port; 0 until main applies 9200
    uint16_t tlsPort = 0;       // TLS port; 0 until main applies 9443
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t devicePort = 0;    // port id of a listed device (n * 1000 + position behind a hub)
    uint16_t usbPort = 0;       // 0 when the command names no port
    QString portKey;
    bool useTls = false;
    bool useSlp = true;
    uint16_t timeout = 30;      // seconds
    bool withHostName = false;
    bool useUsbIds = true;
    QByteArray fingerprint;     // certificate pin: SHA-256 or the insecure marker
    QString settingName;
    QVariant settingValue;
    QString settingRefusal;     // why settingValue was left invalid; the set command prints it
    bool systemScope = false;
    QSslCertificate peerCertificate; // presented in the last connection attempt
};

using FindRange = QPair<QHostAddress, QHostAddress>;

// The ranges of "find" (first <= last, IPv4). Only grows during a run.
QList<FindRange> &findRanges();

// The tool's text for a device state; empty for a value no state names.
QString deviceStateName(VaraDeviceState state);
// "Device state = "<name>" (<number>)"; the name is "Invalid key" for an
// unknown state whose key status has bit 0 set.
QString deviceStateLine(VaraDeviceState state, uint8_t keyStatus = 0);

// The state a service command aims at: VaraStateActivated for CmdPlugin and
// CmdPluginEx, else VaraStateUnknown.
VaraDeviceState expectedDeviceState(uint16_t command);
// ResultActivationFailed for CmdPlugin and CmdPluginEx,
// ResultDeactivationFailed for CmdPlugout, CmdEject and CmdDeactivate,
// ResultInvalidParameter for anything else.
ServiceResult failureCodeForCommand(uint16_t command);

// The short host name, cut to capacity - 1 code units and NUL-terminated.
// Nothing is written for a capacity of 0.
void getOwnerName(char16_t *buffer, int capacity);

// The text in the local 8-bit encoding and a newline.
void printToStdout(const QString &text);
void printToStderr(const QString &text);
