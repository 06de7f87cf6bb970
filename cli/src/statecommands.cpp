#include "statecommands.h"

#include "clioptions.h"
#include "clisettings.h"
#include "commandsession.h"
#include "portcommands.h"

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/localserviceport.h>
#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QHostAddress>
#include <QStringList>

namespace {

constexpr int ServiceConnectTimeoutMs = 3000;
constexpr int ServiceReplyTimeoutMs = 10000;
// Bits 0 and 1 of a listed device's flags.
constexpr uint8_t KeyStatusMask = 0x03;

// The keys the service takes in the system-wide settings; the two option
// keys carry their group.
bool isSystemSettingKey(const QString &name)
{
    static const QStringList keys = {
        QLatin1String(SettingsKeys::autoConnect),
        QLatin1String(SettingsKeys::usbPortKey),
        QLatin1String(SettingsKeys::options) + QLatin1Char('/') + QLatin1String(SettingsKeys::useSSL),
        QLatin1String(SettingsKeys::certSha256),
        QLatin1String(SettingsKeys::options) + QLatin1Char('/') + QLatin1String(SettingsKeys::certVerification),
    };
    return keys.contains(name);
}

// ResultInvalidParameter with the reason for a value the parser left
// invalid or a per-port setting of port 0; else ResultSuccess.
CommandResult refusedSetting(const CLI_OPTIONS &options)
{
    // A certificate file that gave no pin must not remove the stored one,
    // nor a word that is no switch value turn a switch off; the parser left
    // the reason beside the value.
    if (!options.settingValue.isValid()) {
        if (options.settingRefusal.isEmpty())
            return CommandResult::failure(ResultInvalidParameter);
        return {ResultInvalidParameter, options.settingRefusal};
    }
    // Ports count from 1: the service would refuse 0 with a bare code, and a
    // user key for it would be stored where nothing reads it.
    const bool perPort = options.settingName == QLatin1String(SettingsKeys::autoConnect)
        || options.settingName == QLatin1String(SettingsKeys::usbPortKey);
    if (perPort && options.usbPort == 0)
        return {ResultInvalidParameter, QStringLiteral("Port number 0 names no USB port.")};
    return {};
}

} // namespace

CommandResult runStateCommand(CLI_OPTIONS &options, VaraDeviceState &state, uint8_t &keyStatus)
{
    state = VaraStateUnknown;
    keyStatus = 0;
    const bool vidPidForm = options.vendorId != 0 || options.productId != 0;

    VARADeviceServer session(verifyPeerCertificate);
    CommandResult fetched = fetchDeviceList(session, options);
    if (!fetched.succeeded())
        return fetched;

    CommandResult result;
    VARADeviceList &devices = session.deviceList();
    for (size_t i = 0; i < devices.count(); ++i) {
        const VARADevice *device = devices.at(i);
        if (uint16_t(varaUsbPort(device->portNumber())) != options.usbPort)
            continue;
        if (vidPidForm
            && (device->getVendorId() != options.vendorId || device->getProductId() != options.productId))
            continue;
        keyStatus = device->flags() & KeyStatusMask;
        result = queryDeviceState(options, *device, state);
        // The ids name one device; by port, one activated device of a hub's
        // port makes the port activated.
        if (vidPidForm || (result.succeeded() && state == VaraStateActivated))
            break;
    }
    return result;
}

CommandResult storeSystemSetting(const CLI_OPTIONS &options)
{
    DEVICE_INFO record;
    record.server = toVaraAddress(QHostAddress(options.server), options.port);
    record.idVendor = options.vendorId;
    record.idProduct = options.productId;
    record.portNumber = options.usbPort;
    record.portKey = options.portKey.toUtf8().left(qsizetype(DeviceInfoCodec::PortKeySize));

    if (!isSystemSettingKey(options.settingName))
        return CommandResult::failure(ResultInvalidParameter);

    CRyxServiceRequest request(ServiceConnectTimeoutMs, ServiceReplyTimeoutMs);
    QByteArray reply;
    const ServiceResult sent = request.sendFrame(RyxLocal::CmdSetParameter,
                                                 LocalPayloadCodec::encodeSetParameter(record, options.settingName,
                                                                                       options.settingValue),
                                                 &reply);
    if (sent != ResultSuccess) {
        QString text = serviceResultText(sent)
            + QStringLiteral(" (Port %1)").arg(localServicePort(SettingsDefaults::requestSrvPort));
        if (request.error() != QAbstractSocket::UnknownSocketError && !request.errorString().isEmpty())
            text += QStringLiteral("\n%1.").arg(request.errorString());
        return {sent, text};
    }
    ServiceResult result = ResultSuccess;
    if (LocalReplyCodec::decodeResult(reply, result) != ResultSuccess)
        result = ResultServiceNoReply;
    if (result != ResultSuccess)
        return CommandResult::failure(result);
    return {};
}

CommandResult storeUserSetting(const CLI_OPTIONS &options, QSettings::Format format)
{
    QSettings settings(format, QSettings::UserScope, QLatin1String(SettingsKeys::organization),
                       settingsApplicationName());
    const bool portKey = options.settingName == QLatin1String(SettingsKeys::usbPortKey);
    const QString key = portKey ? options.settingName + QString::number(options.usbPort) : options.settingName;
    if (!settings.isWritable())
        return CommandResult::failure(ResultMissingRights);
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(options.server);
    settings.setValue(key, portKey ? storedSecretValue(options.settingValue.toString()) : options.settingValue);
    settings.endGroup();
    settings.endGroup();
    // A file that cannot be written shows only here; success must not be
    // printed for a value that never reached it.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return CommandResult::failure(ResultMissingRights);
    return {};
}

CommandResult runSetCommand(const CLI_OPTIONS &options)
{
    CommandResult refused = refusedSetting(options);
    if (!refused.succeeded())
        return refused;
    if (options.systemScope)
        return storeSystemSetting(options);
    QSettings::Scope scope = QSettings::UserScope;
    QSettings::Format format = QSettings::IniFormat;
    settingsScopeAndFormat(scope, format);
    return storeUserSetting(options, format);
}
