/*
 * Carries out commands on USB ports through the local service. runPortCommand fetches the server's
 * device list, selects devices by port or by vendor and product id, checks rights, and sends one
 * record per device. Each send ends in runServiceCommand, which connects for notifications, passes
 * the command on through sendServiceCommand, and then asks queryServiceState after each change
 * notice until the expected state or the time limit is reached. The record links the steps: the
 * service may return an updated one, and the state queries then use it.
 */
#include "portcommands.h"

#include "clicommand.h"
#include "clioptions.h"
#include "clisettings.h"
#include "commandsession.h"

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/localserviceport.h>
#include <core/local/ryxframe.h>
#include <core/local/serversettings.h>
#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadevicelistcodec.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/varadevicestate.h>
#include <core/util/adminuser.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSettings>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int ServiceConnectTimeoutMs = 3000;
constexpr int ServiceReplyTimeoutMs = 10000;
constexpr int NotificationConnectTimeoutMs = 30000;
// Longest single block on the notification socket, so the event loop runs
// between reads.
constexpr int NotificationPollMs = 1000;
constexpr int OwnerNameCapacity = 257;

bool keyRejected(const VARADevice &device)
{
    return (device.flags() & VaraDeviceListCodec::FlagKeyRejected) != 0;
}

QString ownerName()
{
    // Zero-filled, because fromUtf16 reads up to the first zero: if nothing is written, the name
    // is empty.
    char16_t buffer[OwnerNameCapacity] = {};
    getOwnerName(buffer, OwnerNameCapacity);
    return QString::fromUtf16(buffer);
}

// The server and the ids every record of the tool starts with.
DEVICE_INFO baseRecord(const CLI_OPTIONS &options, uint16_t vendorId, uint16_t productId, uint32_t portNumber)
{
    DEVICE_INFO record;
    // QHostAddress reads numeric addresses only and does no DNS lookup, so options.server has to
    // hold an address by now, not a host name.
    record.server = toVaraAddress(QHostAddress(options.server), options.port);
    record.idVendor = vendorId;
    record.idProduct = productId;
    record.portNumber = portNumber;
    return record;
}

QByteArray recordPortKey(const QString &portKey)
{
    // The limit counts UTF-8 bytes, not characters: a letter outside ASCII takes two or more of
    // them.
    return portKey.toUtf8().left(qsizetype(DeviceInfoCodec::PortKeySize));
}

// By vendor and product id the service names only the devices this user
// activated that way; by port it names every one.
QString activatedByPortText(uint16_t command, const QString &server, const QList<uint16_t> &ports)
{
    const CliCommand *row = CliCommand::forServiceCommand(command);
    const QString word = row != nullptr ? row->name() : QString();
    QStringList lines;
    // The first arg() fills both places of %1 with the port. The two-argument form then fills %2
    // and %3 in one pass, so a marker inside the command word is not expanded. Port 3 with
    // "deactivate" ends in "deactivate <server> 3".
    for (const uint16_t port : ports)
        lines << QStringLiteral("The device on port %1 was activated by port number or by another user, not by "
                                "these IDs. By port number it works: ryxm -c \"%2 %3 %1\"")
                     .arg(port)
                     .arg(word, server);
    return lines.join(QLatin1Char('\n'));
}

bool isIsochronousOptionSet()
{
    QSettings settings(QSettings::SystemScope, QLatin1String(SettingsKeys::organization), settingsApplicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(settings, SettingsDefaults::allowIsocEP);
}

} // namespace

// Returns true only for a complete frame; otherwise type and payload keep their values. An
// incomplete and a broken frame look the same to the caller, which in both cases simply tries
// again later.
bool readNotificationFrame(QIODevice &socket, int16_t &type, QByteArray &payload)
{
    RyxFrame::Frame frame;
    switch (RyxFrame::readFrame(socket, RyxFrame::EmptyPayload::Absent, frame)) {
    case RyxFrame::CutResult::Complete:
        type = int16_t(frame.type);
        payload = frame.payload;
        return true;
    case RyxFrame::CutResult::Incomplete:
        return false;
    case RyxFrame::CutResult::Broken:
        break;
    }
    // Nothing after a broken header can be trusted; dropping the magic lets
    // the next call look for a frame behind it.
    uchar magic[4];
    // peek leaves the bytes in the socket. With a wrong magic only those four are dropped, as a
    // real frame may start right behind them; with the right magic the rest of the header is at
    // fault, and the whole header goes.
    const bool wrongMagic =
        socket.peek(reinterpret_cast<char *>(magic), 4) == 4 && getU32Be(magic, 0) != RyxFrame::Magic;
    socket.skip(wrongMagic ? 4 : RyxFrame::HeaderSize);
    return false;
}

// The ids and the port set here are only a start: runPortCommand overwrites them for each device.
// TLS is a parameter because it follows the session that was made, not the options.
DEVICE_INFO portCommandRecord(const CLI_OPTIONS &options, bool useTls)
{
    DEVICE_INFO record = baseRecord(options, options.vendorId, options.productId, options.devicePort);
    record.interfaceNumber = -1;
    record.tlsFlag = useTls ? 1 : 0;
    record.tlsPort = options.tlsPort;
    record.ownerName = ownerName();
    record.portKey = recordPortKey(options.portKey);
    // certPin has a fixed size, so only a fingerprint of exactly that length is copied; a longer
    // one would run past its end. With any other length the field keeps its initial value.
    if (useTls && options.fingerprint.size() == qsizetype(DeviceInfoCodec::CertPinSize))
        std::copy(options.fingerprint.cbegin(), options.fingerprint.cend(), record.certPin.begin());
    return record;
}

// Failure means that the request did not get through. A reply that cannot be decoded counts as
// success with an unknown state, so callers have to check both the result and the state.
CommandResult queryServiceState(const DEVICE_INFO &record, VaraDeviceState &state)
{
    // Set first, so the caller has a defined state on the failure path too.
    state = VaraStateUnknown;
    CRyxServiceRequest request(ServiceConnectTimeoutMs, ServiceReplyTimeoutMs);
    const QByteArray bytes = DeviceInfoCodec::encode(record);
    QByteArray reply;
    const ServiceResult result = request.sendRequest(RyxLocal::CmdState, bytes.constData(), bytes.size(), &reply);
    if (result != ResultSuccess)
        return CommandResult::failure(result);
    VaraDeviceState value = VaraStateUnknown;
    if (LocalReplyCodec::decodeState(reply, value) == ResultSuccess)
        state = value;
    return {};
}

// Sends only the server, the ids and the port; the key, owner and TLS fields stay at their
// defaults.
CommandResult queryDeviceState(const CLI_OPTIONS &options, const VARADevice &device, VaraDeviceState &state)
{
    return queryServiceState(
        baseRecord(options, device.getVendorId(), device.getProductId(), uint16_t(device.portNumber())), state);
}

// record goes in and out: a reply that reports success and carries a record replaces it, and any
// other outcome leaves it as it was.
CommandResult sendServiceCommand(uint16_t command, DEVICE_INFO &record, uint16_t usbPort)
{
    CRyxServiceRequest request(ServiceConnectTimeoutMs, ServiceReplyTimeoutMs);
    // A usbPort of 0 stands for selection by vendor and product id. The user's SID is then sent
    // along, which a command by port leaves out.
    const QByteArray payload = usbPort == 0 ? LocalPayloadCodec::encodeDevice(record, currentUserSid())
                                            : LocalPayloadCodec::encodeDevice(record);
    QByteArray reply;
    const ServiceResult sent = request.sendFrame(command, payload, &reply);
    if (sent != ResultSuccess) {
        QString text = serviceResultText(sent)
            + QStringLiteral(" Port %1").arg(localServicePort(SettingsDefaults::requestSrvPort));
        if (request.error() != QAbstractSocket::UnknownSocketError && !request.errorString().isEmpty())
            text += QStringLiteral("\n%1.").arg(request.errorString());
        return {sent, text};
    }
    ServiceResult result = ResultSuccess;
    DEVICE_INFO updated;
    // A reply may hold a result with a record or a result alone. The longer form is tried first,
    // and only when neither can be decoded does the reply count as missing.
    if (LocalReplyCodec::decodeResult(reply, result, updated) == ResultSuccess) {
        if (result == ResultSuccess)
            record = updated;
    } else if (LocalReplyCodec::decodeResult(reply, result) != ResultSuccess) {
        return CommandResult::failure(ResultServiceNoReply);
    }
    if (result != ResultSuccess)
        return CommandResult::failure(result);
    return {};
}

// Takes the record by value, since the service's reply may replace it; the caller's record stays
// unchanged.
CommandResult runServiceCommand(const CLI_OPTIONS &options, DEVICE_INFO record, uint16_t command)
{
    const quint16 notificationPort = localServicePort(SettingsDefaults::notificationSrvPort);
    QTcpSocket notifications;
    // Connected before the command is sent: a change reported between the command and a later
    // connect would be missed.
    notifications.connectToHost(QHostAddress(QHostAddress::LocalHost), notificationPort);
    if (!notifications.waitForConnected(NotificationConnectTimeoutMs)) {
        QString text =
            serviceResultText(ResultNoServiceConnection) + QStringLiteral(" (Port %1)").arg(notificationPort);
        if (!notifications.errorString().isEmpty())
            text += QStringLiteral("\n%1.").arg(notifications.errorString());
        return {ResultNoServiceConnection, text};
    }

    CommandResult sent = sendServiceCommand(command, record, options.usbPort);
    if (!sent.succeeded())
        return sent;

    const VaraDeviceState expected = expectedDeviceState(command);
    VaraDeviceState state = VaraStateUnknown;
    bool seen = false;
    const qint64 limitMs = qint64(options.timeout) * 1000;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 elapsed = timer.elapsed();
        if (elapsed >= limitMs) {
            if (state == expected && seen)
                return {};
            break;
        }
        int16_t type = 0;
        QByteArray payload;
        bool askState = false;
        if (readNotificationFrame(notifications, type, payload)) {
            // Frames of other types are read and dropped without a query.
            askState = type == RyxLocal::NotifyDevStateChanged;
        } else if (notifications.state() != QAbstractSocket::ConnectedState) {
            // The service closes a connection that never greets, as this one,
            // after its first-frame time-out; the state may have changed in
            // between. A service that is gone takes no new one.
            notifications.connectToHost(QHostAddress(QHostAddress::LocalHost), notificationPort);
            // The wait is shorter than for the first connection. If it fails, the loop ends and
            // the command is reported as failed with the last known state.
            if (!notifications.waitForConnected(ServiceConnectTimeoutMs))
                break;
            askState = true;
        } else {
            (void)notifications.waitForReadyRead(int(std::min<qint64>(NotificationPollMs, limitMs - elapsed)));
        }
        if (askState) {
            CommandResult queried = queryServiceState(record, state);
            // A failed state query ends the command with that error rather than waiting for the
            // next notice.
            if (!queried.succeeded())
                return queried;
            if (state == expected)
                return {};
            seen = true;
        }
        QCoreApplication::processEvents();
    }

    // Reached when time runs out or the notification service cannot be reached again. The added
    // line shows the last state asked for, or unknown if there was none.
    const ServiceResult code = failureCodeForCommand(command);
    return {code, serviceResultText(code) + QLatin1Char('\n') + deviceStateLine(state)};
}

// This function and the three after it differ only in the command code, from which
// runServiceCommand derives the expected state and the failure code.
CommandResult sendPlugin(const CLI_OPTIONS &options, const DEVICE_INFO &record)
{
    return runServiceCommand(options, record, RyxLocal::CmdPlugin);
}

CommandResult sendDeactivate(const CLI_OPTIONS &options, const DEVICE_INFO &record)
{
    return runServiceCommand(options, record, RyxLocal::CmdDeactivate);
}

CommandResult sendPlugout(const CLI_OPTIONS &options, const DEVICE_INFO &record)
{
    return runServiceCommand(options, record, RyxLocal::CmdPlugout);
}

CommandResult sendEject(const CLI_OPTIONS &options, const DEVICE_INFO &record)
{
    return runServiceCommand(options, record, RyxLocal::CmdEject);
}

// Gives each port that holds a device on the auto-connect list once, even if several devices sit
// on it.
QList<uint16_t> dynamicActivatePorts(VARADeviceServer &session)
{
    QList<uint16_t> ports;
    // The list lives in the manager's system-wide options, not in the
    // tool's own store that the core's reader would take.
    const ManagerSettingsName managerSettings;
    VARADeviceList &devices = session.deviceList();
    for (size_t i = 0; i < devices.count(); ++i) {
        const VARADevice *device = devices.at(i);
        QString serial;
        // An index of 0 means that the device has no serial number; it is then looked up with an
        // empty one.
        if (const UsbDeviceDescriptor *descriptor = device->deviceDescriptor();
            descriptor && descriptor->iSerialNumber != 0) {
            const QString text = device->getStringDescriptor(descriptor->iSerialNumber);
            if (!text.isNull())
                serial = text;
        }
        const uint16_t port = uint16_t(varaUsbPort(device->portNumber()));
        if (isAutoConnectDevice(device->getVendorId(), device->getProductId(), serial) && !ports.contains(port))
            ports.append(port);
    }
    return ports;
}

// The list has to be fetched first, since the choice of devices, the port keys and the TLS state
// come from the session. The loop goes on after a failed device and keeps the last failure; a
// later success does not clear it.
CommandResult runPortCommand(CLI_OPTIONS &options, uint16_t command)
{
    VARADeviceServer session(verifyPeerCertificate);
    CommandResult fetched = fetchDeviceList(session, options);
    if (!fetched.succeeded())
        return fetched;
    // The fall-back or the SLP answer may have switched TLS on.
    const DEVICE_INFO commandBase = portCommandRecord(options, session.isTls());

    // The session is disconnected: nothing else touches its list now.
    VARADeviceList &devices = session.deviceList();
    const bool vidPidMode = options.usbPort == 0;

    // Stays empty when a port was given; the main loop then matches options.usbPort alone.
    QList<uint16_t> candidates;
    if (vidPidMode) {
        for (size_t i = 0; i < devices.count(); ++i) {
            const VARADevice *device = devices.at(i);
            if (device->getVendorId() != options.vendorId || device->getProductId() != options.productId)
                continue;
            const uint16_t port = uint16_t(varaUsbPort(device->portNumber()));
            if (command == RyxLocal::CmdPlugin) {
                // Activation takes a single device, the first that is free and whose key was not
                // rejected, so the search stops here.
                if (device->inUse() == 0 && !keyRejected(*device)) {
                    candidates.append(port);
                    break;
                }
                continue;
            }
            VaraDeviceState state = VaraStateUnknown;
            // The other commands take each matching port with an active or activating device. A
            // device whose state cannot be queried is left out without an error.
            if (queryDeviceState(options, *device, state).succeeded()
                && (state == VaraStateActivating || state == VaraStateActivated) && !candidates.contains(port))
                candidates.append(port);
        }
    }

    const QList<uint16_t> autoConnectPorts = dynamicActivatePorts(session);
    const bool admin = isAdminUser();

    CommandResult result;
    int chosen = 0;
    int mismatches = 0;
    QList<uint16_t> mismatchedPorts;
    for (size_t i = 0; i < devices.count(); ++i) {
        const VARADevice *device = devices.at(i);
        const uint16_t port = uint16_t(varaUsbPort(device->portNumber()));
        // Candidates are ports, so other devices on a chosen port are taken up as well. Devices
        // with a rejected key are not counted in chosen; if there are no others, the command ends
        // as not found.
        if (keyRejected(*device) || (port != options.usbPort && !candidates.contains(port)))
            continue;
        ++chosen;
        // A fresh copy for each device, so a port key filled in for one does not reach the next.
        DEVICE_INFO record = commandBase;
        record.idVendor = device->getVendorId();
        record.idProduct = device->getProductId();
        record.portNumber = uint16_t(device->portNumber());

        CommandResult deviceResult;
        if (command == RyxLocal::CmdPlugin) {
            // Ends the whole command, not just this device, when neither the system-wide option
            // nor the session allows it for the port.
            if (!isIsochronousOptionSet() && !session.isIsochronousAllowed(port))
                return CommandResult::failure(ResultIsochronousNotSupported);
            // The device's own port: in VID/PID mode too, or the service
            // would list a key-protected device without its key.
            if (options.portKey.isEmpty())
                record.portKey = recordPortKey(QString::fromUtf8(session.getPortKey(port)));
            deviceResult = sendPlugin(options, record);
        } else if (!admin && (autoConnectPorts.contains(port) || isAutoConnectPort(options.server, port))) {
            // The rights follow the device's port, so a vendor and product id
            // cannot reach a port the user could not name.
            deviceResult = CommandResult::failure(ResultMissingRights);
        } else if (command == RyxLocal::CmdDeactivate) {
            // Counts the devices that share the port. With two behind one port onPort is 2 and
            // each is sent a plugout; a device alone on its port gets the deactivate command.
            int onPort = 0;
            for (size_t j = 0; j < devices.count(); ++j)
                onPort += uint16_t(varaUsbPort(devices.at(j)->portNumber())) == port ? 1 : 0;
            deviceResult = onPort > 1 ? sendPlugout(options, record) : sendDeactivate(options, record);
        } else if (command == RyxLocal::CmdPlugout) {
            deviceResult = sendPlugout(options, record);
        } else {
            deviceResult = sendEject(options, record);
        }

        // Counted apart from failures: if two devices were chosen and one belongs to someone else,
        // the outcome of the other decides. Only when both mismatch does the command report it.
        if (vidPidMode && command != RyxLocal::CmdPlugin && deviceResult.result == ResultSidMismatch) {
            ++mismatches;
            if (!mismatchedPorts.contains(port))
                mismatchedPorts.append(port);
            continue;
        }
        if (!deviceResult.succeeded())
            result = deviceResult;
    }

    if (chosen == 0)
        return CommandResult::failure(vidPidMode ? ResultVidPidNotFound : ResultDeviceNotFound);
    if (mismatches == chosen) {
        // Nothing was done: every device belongs to another user.
        return {ResultSidMismatch, activatedByPortText(command, options.server, mismatchedPorts)};
    }
    return result;
}
