#pragma once

// The port commands of ryxm (activate, deactivate, plugout, eject): the
// devices of one USB port, or those with a vendor and product id, are sent to
// the service one request each, and the tool then waits on the notification
// channel until the service reports the state the command aims at.
//   const CommandResult result = runPortCommand(options, RyxLocal::CmdPlugin);

#include "commandresult.h"

#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QList>

#include <cstdint>

class QIODevice;
class VARADevice;
class VARADeviceServer;
struct CLI_OPTIONS;
struct DEVICE_INFO;

// command: 1 CmdPlugin, 2 CmdPlugout, 3 CmdEject or 4 CmdDeactivate.
CommandResult runPortCommand(CLI_OPTIONS &options, uint16_t command);

// The record a service command sends for the device the options name
// (vendorId, productId, devicePort, portKey); the pin goes with TLS only.
DEVICE_INFO portCommandRecord(const CLI_OPTIONS &options, bool useTls);

// runServiceCommand with CmdPlugin, CmdDeactivate, CmdPlugout and CmdEject.
CommandResult sendPlugin(const CLI_OPTIONS &options, const DEVICE_INFO &record);
CommandResult sendDeactivate(const CLI_OPTIONS &options, const DEVICE_INFO &record);
CommandResult sendPlugout(const CLI_OPTIONS &options, const DEVICE_INFO &record);
CommandResult sendEject(const CLI_OPTIONS &options, const DEVICE_INFO &record);

// Sends the command for the record and waits up to options.timeout seconds
// for the expected state; options.usbPort 0 sends the user identifier.
CommandResult runServiceCommand(const CLI_OPTIONS &options, DEVICE_INFO record, uint16_t command);

// One request on the request channel; usbPort 0 (vendor and product id) adds
// the user identifier. A reply that carries the record as the service
// updated it replaces record.
CommandResult sendServiceCommand(uint16_t command, DEVICE_INFO &record, uint16_t usbPort);

// CmdState for the record; state is VaraStateUnknown whenever the query fails.
CommandResult queryServiceState(const DEVICE_INFO &record, VaraDeviceState &state);

// The state of a listed device of options.server.
CommandResult queryDeviceState(const CLI_OPTIONS &options, const VARADevice &device, VaraDeviceState &state);

// The USB ports of the session's devices that stand in the auto-connect
// device list, in the order they were found.
QList<uint16_t> dynamicActivatePorts(VARADeviceServer &session);

// One frame of the notification channel. False until a whole frame has
// arrived: a partial frame stays buffered for the next call, so no state
// change is lost. A frame with a wrong magic loses its first four bytes.
[[nodiscard]] bool readNotificationFrame(QIODevice &socket, int16_t &type, QByteArray &payload);
