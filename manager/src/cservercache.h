#pragma once

// What the manager knows of the selection list's servers while they are
// not live: one MyDeviceServer per address, in insertion order, owned by the
// cache. One instance for the whole manager, GUI thread only.
//
//   MyDeviceServer *entry = cache.updateFromServer(server, server->dnsName);

#include <manager/src/mydeviceserver.h>

#include <core/net/kvxdeviceinfo.h>

#include <QHostAddress>
#include <QList>
#include <QString>

class CUsbDeviceServer;

class CServerCache
{
public:
    CServerCache() = default;
    ~CServerCache();

    CServerCache(const CServerCache &) = delete;
    CServerCache &operator=(const CServerCache &) = delete;

    MyDeviceServer *findServer(const QHostAddress &address) const;
    // Every occurrence leaves the list, then the entry is deleted; null is
    // allowed.
    void removeServer(MyDeviceServer *server);
    // A null dnsName keeps the stored one, an empty one clears it; the
    // ports of an existing entry stay.
    MyDeviceServer *addOrUpdateServer(const KvxDeviceInfo &info, const QHostAddress &address, const QString &dnsName,
                                      const QString &hostName, int port, int sslPort);
    // The entry of a live server, its ports made those of its device list.
    // Call only while the server's probe thread does not run.
    MyDeviceServer *updateFromServer(CUsbDeviceServer *server, const QString &dnsName);
    // Deletes every entry.
    void clear();

    const QList<MyDeviceServer *> &servers() const { return m_servers; }

private:
    QList<MyDeviceServer *> m_servers;
};
