/*
 * Takes ports and devices out of the stored auto-connect data and picks the certificate pin for a
 * session. Auto-connect is kept in two places under one key name: a bit mask in each server's
 * group below slots, and an array of devices below options. Each function opens its own QSettings
 * through managerSettings(), so nothing is shared in memory between calls.
 */
#include "autoconnectsettings.h"

#include <service/src/servicesettings.h>

#include <core/local/serversettings.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/records/addressutils.h>
#include <core/records/varaaddress.h>
#include <core/util/settingskeys.h>

#include <QList>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace {

// The mask is a u32: bit n - 1 for port n.
constexpr uint32_t MaskBits = 32;

// The fields stay QVariant so that a text that was never stored (invalid) can be told from an
// empty one when the array is written back. The two ids are read with a default of 0 and so are
// valid in each entry.
struct AutoConnectEntry {
    QVariant vendorId;
    QVariant productId;
    QVariant serialNumber;
    QVariant manufacturer;
    QVariant product;
};

// USB ids are 16 bits; stored values may be wider.
bool sameDevice(const AutoConnectEntry &entry, uint16_t vendorId, uint16_t productId, const QString &serialNumber)
{
    // The casts keep the low 16 bits, so a stored 66691 (0x10483) matches the id 0x0483. The
    // serial number has to match exactly, case included.
    return uint16_t(entry.vendorId.toUInt()) == vendorId && uint16_t(entry.productId.toUInt()) == productId
        && entry.serialNumber.toString() == serialNumber;
}

} // namespace

void clearAutoConnectPort(const VARA_ADDRESS &server, uint32_t port)
{
    const uint32_t usbPort = varaUsbPort(port);
    // Ports without a bit in the mask end here. The shift below would be undefined for a count of
    // 32 or more, and port 0 would wrap to such a count.
    if (usbPort == 0 || usbPort > MaskBits)
        return;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::slots));
    settings->beginGroup(serverGroupName(server));
    const unsigned mask = readSetting(*settings, SettingsDefaults::autoConnect);
    // Port 3 has the value 1 << 2 = 4, so a mask of 6 (ports 2 and 3) becomes 2.
    const unsigned cleared = mask & ~(1u << (usbPort - 1));
    // A server without the bit gets no group written for it.
    if (cleared != mask)
        settings->setValue(QLatin1String(SettingsKeys::autoConnect), cleared);
    settings->endGroup();
    settings->endGroup();
}

void removeAutoConnectDevice(uint16_t vendorId, uint16_t productId, const QString &serialNumber)
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    const QString array = QLatin1String(SettingsKeys::autoConnect);

    QList<AutoConnectEntry> entries;
    const int count = qMin(settings->beginReadArray(array), AutoConnectDeviceLimit);
    for (int i = 0; i < count; ++i) {
        settings->setArrayIndex(i);
        entries.append({settings->value(QLatin1String(SettingsKeys::vendorId), 0u),
                        settings->value(QLatin1String(SettingsKeys::productId), 0u),
                        settings->value(QLatin1String(SettingsKeys::serialNumber)),
                        settings->value(QLatin1String(SettingsKeys::manufacturer)),
                        settings->value(QLatin1String(SettingsKeys::product))});
    }
    settings->endArray();

    QList<AutoConnectEntry> kept;
    for (const AutoConnectEntry &entry : entries) {
        if (sameDevice(entry, vendorId, productId, serialNumber))
            continue;
        // Compared with the entries kept so far, so the first of several equal ones survives, with
        // its manufacturer and product texts.
        const bool duplicate = std::any_of(kept.cbegin(), kept.cend(), [&](const AutoConnectEntry &other) {
            return sameDevice(other, uint16_t(entry.vendorId.toUInt()), uint16_t(entry.productId.toUInt()),
                              entry.serialNumber.toString());
        });
        if (!duplicate)
            kept.append(entry);
    }
    // Nothing to drop: the file stays as it is.
    if (kept.size() == entries.size()) {
        settings->endGroup();
        return;
    }

    // The old array goes first: writing two entries over three would leave the keys of the third
    // behind. When none is kept, the array's size goes too.
    settings->remove(array);
    if (!kept.isEmpty()) {
        settings->beginWriteArray(array, int(kept.size()));
        for (qsizetype i = 0; i < kept.size(); ++i) {
            settings->setArrayIndex(int(i));
            const AutoConnectEntry &entry = kept.at(i);
            // The values go back as they were stored; absent ones stay absent.
            const std::pair<const char *, const QVariant *> fields[] = {
                {SettingsKeys::vendorId, &entry.vendorId},
                {SettingsKeys::productId, &entry.productId},
                {SettingsKeys::serialNumber, &entry.serialNumber},
                {SettingsKeys::manufacturer, &entry.manufacturer},
                {SettingsKeys::product, &entry.product},
            };
            for (const auto &[key, value] : fields) {
                if (value->isValid())
                    settings->setValue(QLatin1String(key), *value);
            }
        }
        settings->endArray();
    }
    settings->endGroup();
}

bool isCertVerificationEnabled()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    return readSetting(*settings, SettingsDefaults::certVerification);
}

// The setting is read at each call, so a change counts for sessions created afterwards and not for
// those that already have their pin.
std::array<uint8_t, CertificatePinSize> sessionCertificatePin(const std::array<uint8_t, CertificatePinSize> &storedPin)
{
    if (isCertVerificationEnabled())
        return storedPin;
    std::array<uint8_t, CertificatePinSize> pin{};
    const QByteArray insecure = insecureCertificatePin();
    std::copy_n(insecure.constData(), std::min<size_t>(pin.size(), size_t(insecure.size())), pin.begin());
    return pin;
}
