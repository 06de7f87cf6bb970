#pragma once

// Tells the device trees, on the GUI thread, that a cache entry or a cached
// port is about to be deleted, so that no row keeps pointing at it. One
// process-wide instance; MyDeviceServer raises both signals.
//
//   connect(CServerCacheNotifier::instance(), &CServerCacheNotifier::serverRemoving, this, ...);

#include <QObject>

class MyDeviceServer;
struct PORT_CACHE_ENTRY;

class CServerCacheNotifier : public QObject
{
    Q_OBJECT

public:
    static CServerCacheNotifier *instance();

Q_SIGNALS:
    // Before the entry and all its ports are deleted.
    void serverRemoving(MyDeviceServer *server);
    void portRemoving(PORT_CACHE_ENTRY *entry);

private:
    CServerCacheNotifier() = default;
};
