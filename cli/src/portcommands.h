#pragma once

// The port commands of ryxm (activate, deactivate, plugout, eject): the
// devices of one USB port, or those with a vendor and product id, are sent to
// the service one request each, and the tool then waits on the notification
// channel until the service reports the state the command aims at.
//   const ServiceResult result = runPortCommand(options, RyxLocal::CmdPlugin);

#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QList>

#include <cstdint>

class QIODevice;
class VARADeviceServer;
struct CLI_OPTIONS;
struct DEVICE_INFO;

// command: 1 CmdPlugin, 2 CmdPlugout, 3 CmdEject or 4 CmdDeactivate.
[[nodiscard]] ServiceResult runPortCommand(CLI_OPTIONS &options, uint16_t command);

// runServiceCommand with CmdPlugin, CmdDeactivate, CmdPlugout and CmdEject.
[[nodiscard]] ServiceResult sendPlugin(CLI_OPTIONS &options);
[[nodiscard]] ServiceResult sendDeactivate(CLI_OPTIONS &options);
[[nodiscard]] ServiceResult sendPlugout(CLI_OPTIONS &options);
[[nodiscard]] ServiceResult sendEject(CLI_OPTIONS &options);

// Builds the record from the options, sends the command and waits up to
// options.timeout seconds for the expected state.
[[nodiscard]] ServiceResult runServiceCommand(CLI_OPTIONS &options, uint16_t command);

// One request on the request channel; usbPort 0 (vendor and product id) adds
// the user identifier. A reply that carries the record as the service
// updated it replaces record.
[[nodiscard]] ServiceResult sendServiceCommand(uint16_t command, DEVICE_INFO &record, uint16_t usbPort);

// CmdState for the record; state is VaraStateUnknown whenever the query fails.
[[nodiscard]] ServiceResult queryServiceState(const DEVICE_INFO &record, VaraDeviceState &state);

// The state of the device the options name (server, port, vendorId,
// productId, devicePort).
[[nodiscard]] ServiceResult queryDeviceState(const CLI_OPTIONS &options, VaraDeviceState &state);

// The USB ports of the session's devices that stand in the auto-connect
// device list, in the order they were found.
QList<uint16_t> dynamicActivatePorts(VARADeviceServer &session);

// One frame of the notification channel. False until a whole frame has
// arrived: a partial frame stays buffered for the next call, so no state
// change is lost. A frame with a wrong magic loses its first four bytes.
[[nodiscard]] bool readNotificationFrame(QIODevice &socket, int16_t &type, QByteArray &payload);
