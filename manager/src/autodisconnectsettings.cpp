/*
 * Keeps the auto-disconnect settings of each server port: one bit in each of two masks, enabled
 * and prolongation, and a minutes value under a key of its own. The read and store functions
 * translate between these keys and the PortAutoDisconnect of a single port. The migration turns
 * older server-wide keys into this layout and leaves new keys that already exist alone, so running
 * it again does not undo later changes. Minutes are clamped when read, not when stored or
 * migrated.
 */
#include "autodisconnectsettings.h"

#include "autoconnectsettings.h"
#include "portmasks.h"

#include <core/local/qsettingsex.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QSettings>

#include <algorithm>

namespace {

QString latin(const char *key)
{
    return QString::fromLatin1(key);
}

// Bits of ports 1 to portCount; from 32 ports on every bit.
unsigned allPortsMask(unsigned portCount)
{
    // The mask has 32 bits, so the loop stops at port 32: a count of 40 gives 0xFFFFFFFF, the same
    // as 32.
    unsigned mask = 0;
    for (unsigned port = 1; port <= std::min(portCount, 32u); ++port)
        mask |= portBit(port);
    return mask;
}

// A legacy switch of the open server group into its mask key.
void migrateSwitch(QSettingsEx &store, const char *legacyKey, const char *maskKey, unsigned portCount)
{
    // An existing mask wins over the legacy switch, which then stays in the store untouched.
    if (store.contains(latin(maskKey)) || !store.contains(latin(legacyKey)))
        return;
    // A switch that was off writes no mask; it is just removed, and readers fall back to the
    // mask's default.
    if (store.value(latin(legacyKey), false).toBool())
        store.setValue(latin(maskKey), QVariant(allPortsMask(portCount)));
    store.remove(latin(legacyKey));
}

} // namespace

unsigned clampDisconnectMinutes(unsigned storedMinutes)
{
    // std::clamp requires the minimum not to exceed the maximum. A stored 0 comes back as at least
    // MinDisconnectMinutes.
    return std::clamp(storedMinutes, MinDisconnectMinutes, MaxDisconnectMinutes);
}

int readDisconnectPopupTimeout()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::options));
    return readSetting(settings, SettingsDefaults::disconnectPopupTimeout);
}

PortAutoDisconnect readPortAutoDisconnect(const QHostAddress &server, unsigned port)
{
    PortAutoDisconnect values;
    // A null address has no server group, so the caller gets the defaults of PortAutoDisconnect.
    if (server.isNull())
        return values;
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(server));
    values.enabled = (readSetting(settings, SettingsDefaults::autoDisconnect) & portBit(port)) != 0;
    values.prolongation = (readSetting(settings, SettingsDefaults::autoDisconnectProlongation) & portBit(port)) != 0;
    values.minutes = clampDisconnectMinutes(readSetting(settings, SettingsDefaults::autoDisconnectTimeout, int(port)));
    return values;
}

bool storePortAutoDisconnect(const QHostAddress &server, unsigned port, const PortAutoDisconnect &values)
{
    if (server.isNull())
        return true;
    QSettingsEx settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(latin(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(server));
    // One mask holds the bits of all the server's ports, so the stored masks are read first and
    // just this port's bit is changed; writing a fresh mask would switch the other ports off.
    const unsigned mask = readSetting(settings, SettingsDefaults::autoDisconnect);
    const unsigned prolongation = readSetting(settings, SettingsDefaults::autoDisconnectProlongation);
    settings.setValue(latin(SettingsKeys::autoDisconnect), QVariant(withPortBit(mask, port, values.enabled)));
    settings.setValue(latin(SettingsKeys::autoDisconnectProlongation),
                      QVariant(withPortBit(prolongation, port, values.prolongation)));
    settings.setValue(SettingsKeys::perPort(SettingsKeys::autoDisconnectTimeout, int(port)), QVariant(values.minutes));
    settings.endGroup();
    settings.endGroup();
    return settings.changesStored(StoreAnswerWaitMs);
}

// The store must have no group open: slots, the options path and the legacy popup key are all
// looked up from its current position.
void migrateAutoDisconnectSettings(QSettingsEx &store)
{
    store.beginGroup(latin(SettingsKeys::slots));
    // The names are copied into a list before the loop starts changing keys and groups.
    const QStringList groups = store.childGroups();
    for (const QString &name : groups) {
        QHostAddress address;
        // A group whose name is not an address is no server group and is left as it is.
        if (!address.setAddress(name))
            continue;
        store.beginGroup(serverGroupName(address));
        const unsigned portCount = readSetting(store, SettingsDefaults::numberOfPorts);
        // Without a port count the legacy keys wait for a load that knows
        // it: converted against 0 ports they would only be erased.
        if (portCount == 0) {
            // The group has to be closed before continuing, or the next server's group would open
            // inside this one.
            store.endGroup();
            continue;
        }
        migrateSwitch(store, SettingsKeys::disconnectEnable, SettingsKeys::autoDisconnect, portCount);
        migrateSwitch(store, SettingsKeys::prolongation, SettingsKeys::autoDisconnectProlongation, portCount);
        if (store.contains(latin(SettingsKeys::disconnectTime))) {
            const unsigned minutes = store.value(latin(SettingsKeys::disconnectTime), 60u).toUInt();
            // A time equal to the default needs no keys, since reading falls back to it. Any other
            // time is copied to each port without its own value: for 4 ports where port 2 has one,
            // ports 1, 3 and 4 get it. A text that is no number converts to 0, which reading
            // raises to the minimum.
            if (minutes != SettingsDefaults::autoDisconnectTimeout.defaultValue) {
                for (unsigned port = 1; port <= portCount; ++port) {
                    const QString key = SettingsKeys::perPort(SettingsKeys::autoDisconnectTimeout, int(port));
                    if (!store.contains(key))
                        store.setValue(key, QVariant(minutes));
                }
            }
            store.remove(latin(SettingsKeys::disconnectTime));
        }
        store.endGroup();
    }
    store.endGroup();

    // The slots group is closed by now, so the new key is addressed by its full path, while the
    // legacy key sits outside any group.
    const QString popupKey = latin(SettingsKeys::options) + QLatin1Char('/') + latin(SettingsKeys::disconnectPopupTimeout);
    if (!store.contains(popupKey) && store.contains(latin(SettingsKeys::disconnectpopTime))) {
        const unsigned seconds = store.value(latin(SettingsKeys::disconnectpopTime), 120u).toUInt();
        if (seconds != unsigned(SettingsDefaults::disconnectPopupTimeout.defaultValue)) {
            store.beginGroup(latin(SettingsKeys::options));
            store.setValue(latin(SettingsKeys::disconnectPopupTimeout), QVariant(seconds));
            store.endGroup();
        }
        // Removed whether it was copied or merely equalled the default, so the next run finds
        // nothing to convert.
        store.remove(latin(SettingsKeys::disconnectpopTime));
    }
}
