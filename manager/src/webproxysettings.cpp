/*
 * Reads the proxy options from the system-wide settings on each call and turns them into a Qt
 * proxy object.
 */
#include "webproxysettings.h"

#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QSettings>

WEB_PROXY_SETTINGS loadWebProxySettings()
{
    // The organization and application names select the settings store, so both must be set before
    // the first call.
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    WEB_PROXY_SETTINGS proxy;
    proxy.enabled = readSetting(settings, SettingsDefaults::proxy);
    proxy.address = settings.value(QLatin1String(SettingsKeys::proxyAddr)).toString();
    proxy.port = readSetting(settings, SettingsDefaults::proxyPort);
    proxy.user = settings.value(QLatin1String(SettingsKeys::proxyUser)).toString();
    proxy.password = readSecret(settings, SettingsKeys::proxyPass);
    return proxy;
}

QNetworkProxy webProxy()
{
    const WEB_PROXY_SETTINGS proxy = loadWebProxySettings();
    // NoProxy asks for a direct connection; a default-constructed QNetworkProxy would instead fall
    // back to the application's proxy.
    if (!proxy.enabled)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, proxy.address, quint16(proxy.port), proxy.user, proxy.password);
}
