#pragma once

// The SOCKS proxy, if any, through which this program reaches one device
// server, built from the proxy options of the running program's system-wide
// settings.
//
//   const std::unique_ptr<PROXY_INFO> info = proxyInfoForServer(address);
//   socket.setProxy(proxyFromInfo(*info));

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkProxy>

#include <memory>

struct PROXY_INFO
{
    static constexpr qint32 None = 0;
    static constexpr qint32 Socks4 = 4;
    static constexpr qint32 Socks5 = 5;

    qint32 type = None;
    // Local 8-bit texts; a null array when the option is not set.
    QByteArray host;
    quint16 port = 0;
    QByteArray user;
    // A secret: never logged.
    QByteArray password;
};

// The record for a server address; all fields empty when the address bypasses
// the proxy or no proxy is configured. A null address skips the exception list.
// Never null.
std::unique_ptr<PROXY_INFO> proxyInfoForServer(const QHostAddress &server);

// True when the address is reached without the proxy: every address that is
// not IPv4, and those in a subnet of RYXProxyExceptions.
bool isProxyException(const QHostAddress &address);

// A SOCKS5 record gives a SOCKS5 proxy; every other type gives no proxy:
// Qt sockets cannot speak SOCKS4, the device-server sockets do that themselves.
QNetworkProxy proxyFromInfo(const PROXY_INFO &info);
