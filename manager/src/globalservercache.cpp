/*
 * Creates the cache at the first call and returns that object from then on.
 */
#include "globalservercache.h"

#include "cservercache.h"

CServerCache &globalServerCache()
{
    static CServerCache cache;
    return cache;
}
