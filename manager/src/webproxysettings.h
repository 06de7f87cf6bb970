#pragma once

// The web proxy of the update check, from group options of the system
// settings.
//   manager.setProxy(webProxy());

#include <QNetworkProxy>
#include <QString>

struct WEB_PROXY_SETTINGS
{
    bool enabled = false;
    QString address;
    quint32 port = 0;
    QString user;
    QString password;
};

// The password is a stored secret: encrypted or, from older files, plain.
WEB_PROXY_SETTINGS loadWebProxySettings();

// An HTTP proxy when enabled, whatever its values; else no proxy.
QNetworkProxy webProxy();
