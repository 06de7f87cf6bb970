#include "proxyinfo.h"

#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

// The running program's own system-wide store, inside group options: the
// manager settings in the manager and the service, the tool's own store, which
// nothing writes, in the tool, so the tool connects without a proxy unless that
// store says otherwise.
static std::unique_ptr<QSettings> openProgramOptions()
{
    auto settings = std::make_unique<QSettings>(QSettings::SystemScope, QCoreApplication::organizationName(),
                                                QCoreApplication::applicationName());
    settings->beginGroup(QLatin1String(SettingsKeys::options));
    return settings;
}

static QByteArray local8BitOrNull(const QString &text)
{
    return text.isEmpty() ? QByteArray() : text.toLocal8Bit();
}

std::unique_ptr<PROXY_INFO> proxyInfoForServer(const QHostAddress &server)
{
    auto info = std::make_unique<PROXY_INFO>();
    const auto settings = openProgramOptions();
    const unsigned type = readSetting(*settings, SettingsDefaults::RYXProxyType);
    // Discovery asks with a null address and must get the configured proxy.
    if (!server.isNull() && isProxyException(server))
        return info;
    const unsigned lowType = type & 0xffu;
    if (lowType == 0)
        return info;
    // An unknown type still fills the record, but connects without a proxy.
    if (lowType == PROXY_INFO::Socks4 || lowType == PROXY_INFO::Socks5)
        info->type = qint32(lowType);
    info->host = local8BitOrNull(settings->value(QLatin1String(SettingsKeys::RYXProxyHost)).toString());
    info->port = quint16(readSetting(*settings, SettingsDefaults::RYXProxyPort));
    info->user = local8BitOrNull(readStoredSecret(settings->value(QLatin1String(SettingsKeys::RYXProxyUser))));
    info->password = local8BitOrNull(readStoredSecret(settings->value(QLatin1String(SettingsKeys::RYXProxyPass))));
    return info;
}

bool isProxyException(const QHostAddress &address)
{
    // SOCKS4 has no IPv6 form, and both proxy types share one rule: servers
    // that are not IPv4 are always reached directly.
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return true;
    // A list written by hand without quotes reads back as a string list.
    const QVariant stored = openProgramOptions()->value(QLatin1String(SettingsKeys::RYXProxyExceptions));
    const QString text = stored.typeId() == QMetaType::QStringList ? stored.toStringList().join(QLatin1Char(','))
                                                                   : stored.toString();
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(part.trimmed());
        if (!subnet.first.isNull() && address.isInSubnet(subnet))
            return true;
    }
    return false;
}

QNetworkProxy proxyFromInfo(const PROXY_INFO &info)
{
    QNetworkProxy proxy(info.type == PROXY_INFO::Socks5 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::NoProxy);
    if (!info.host.isNull())
        proxy.setHostName(QString::fromLocal8Bit(info.host));
    proxy.setPort(info.port);
    if (!info.user.isNull())
        proxy.setUser(QString::fromLocal8Bit(info.user));
    if (!info.password.isNull())
        proxy.setPassword(QString::fromLocal8Bit(info.password));
    return proxy;
}
