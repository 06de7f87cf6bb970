#include "cleaner.h"

#include <service/src/servicesettings.h>

#include <core/util/settingskeys.h>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace K = SettingsKeys;

namespace {

constexpr int PassIntervalMs = 60000;
// Only the ports of a device server carry these keys.
constexpr int MaxPort = 20;

} // namespace

void Cleaner::cleanAt(int64_t nowSeconds)
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    const QStringList servers = settings->childGroups();
    for (const QString &server : servers) {
        settings->beginGroup(server);
        for (int port = 1; port <= MaxPort; ++port) {
            for (const char *key : {K::usbPortKeyExpiresAt, K::autoDisconnectAt}) {
                const QString name = K::perPort(key, port);
                if (!settings->contains(name))
                    continue;
                // Not a number reads as 0 and goes; the comparison is written
                // so that no stored value can overflow it.
                const qint64 at = settings->value(name, 0).toLongLong();
                if (at < nowSeconds - 1)
                    settings->remove(name);
            }
        }
        settings->endGroup();
    }
    settings->endGroup();
}

void Cleaner::doCleaning()
{
    cleanAt(QDateTime::currentSecsSinceEpoch());
    QTimer::singleShot(PassIntervalMs, Qt::CoarseTimer, this, &Cleaner::doCleaning);
}
