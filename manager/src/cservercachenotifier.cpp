#include "cservercachenotifier.h"

CServerCacheNotifier *CServerCacheNotifier::instance()
{
    // Lives as long as the process: rows may be unbound during exit.
    static CServerCacheNotifier *notifier = new CServerCacheNotifier;
    return notifier;
}
