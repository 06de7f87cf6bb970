#include "serverparameters.h"

#include "servicelogcategory.h"
#include "servicesettings.h"

#include <core/net/certificates.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QByteArray>
#include <QSettings>

#include <optional>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

constexpr char UseSslKey[] = "options/useSSL";
constexpr char CertVerificationKey[] = "options/certVerification";
constexpr char InsecureMarker[] = "INSECURE";
constexpr uint32_t MaxPortNumber = 65535;

// A file that cannot be written must not be answered as stored.
bool isWritten(QSettings &settings)
{
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    qCWarning(lcService) << "settings not written to" << settings.fileName();
    return false;
}

// The value to store under certSha256, or nothing when the value is no pin.
// Empty forgets the server's pin, as the manager and the tool's "cert" do;
// the marker, sent as its text or its 32 bytes, is stored as base64 like
// any pin, which is the only form the readers decode.
std::optional<QVariant> certificatePinValue(const QVariant &value)
{
    const QByteArray bytes = value.toByteArray();
    if (bytes.isEmpty())
        return value;
    const QByteArray marker = insecureCertificatePin();
    if (bytes == QByteArray(InsecureMarker) || bytes == marker)
        return QVariant(marker.toBase64());
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != CertificatePinSize)
        return std::nullopt;
    return value;
}

// The port of the settings keys, or 0 for a record port outside 1 to 65535.
uint32_t settingsPort(const DEVICE_INFO &info)
{
    if (info.portNumber == 0 || info.portNumber > MaxPortNumber)
        return 0;
    return varaUsbPort(info.portNumber);
}

} // namespace

bool ServerParameters::set(const DEVICE_INFO &info, const QString &key, const QVariant &value) const
{
    if (!value.isValid())
        return false;
    if (key == QLatin1String(UseSslKey) || key == QLatin1String(CertVerificationKey)) {
        const std::unique_ptr<QSettings> settings = managerSettings();
        settings->setValue(key, value);
        return isWritten(*settings);
    }
    if (key == QLatin1String(K::autoConnect) || key == QLatin1String(K::usbPortKey)
        || key == QLatin1String(K::certSha256))
        return setServerSlot(info, key, value);
    return false;
}

bool ServerParameters::setServerSlot(const DEVICE_INFO &info, const QString &key, const QVariant &value) const
{
    // The zero record would make a group 0.0.0.0 that names no server.
    if (isNoServerAddress(fromVaraAddress(info.server)))
        return false;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    settings->beginGroup(serverGroupName(info.server));

    if (key == QLatin1String(K::certSha256)) {
        const std::optional<QVariant> pin = certificatePinValue(value);
        if (!pin)
            return false;
        settings->setValue(key, *pin);
        return isWritten(*settings);
    }

    const uint32_t port = settingsPort(info);
    if (port == 0)
        return false;
    if (key == QLatin1String(K::autoConnect)) {
        const unsigned bit = 1u << ((port - 1) % 32);
        const unsigned mask = readSetting(*settings, D::autoConnect);
        settings->setValue(key, value.toBool() ? (mask | bit) : (mask & ~bit));
        return isWritten(*settings);
    }

    const QString portKey = value.toString();
    // No record carries more: a longer key could never be sent to the server.
    if (portKey.toUtf8().size() > qsizetype(DeviceInfoCodec::PortKeySize))
        return false;
    const QVariant secret = storedSecretValue(portKey);
    // An empty value clears the key; an empty cipher text of a key would too.
    if (!portKey.isEmpty() && secret.toByteArray().isEmpty())
        return false;
    settings->setValue(K::perPort(K::usbPortKey, int(port)), secret);
    return isWritten(*settings);
}

void ServerParameters::setPortKeyExpiresAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch) const
{
    if (port == 0 || isNoServerAddress(server))
        return;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    settings->beginGroup(server.toString());
    settings->setValue(K::perPort(K::usbPortKeyExpiresAt, port), qint64(secondsSinceEpoch));
}
