/*
 * Gives CWatcherBase a period read afresh from the service settings on each call; its watch() is
 * an empty override.
 */
#include "cprintqueuewatcher.h"

#include <service/src/servicesettings.h>

#include <core/util/settingskeys.h>

CPrintQueueWatcher::CPrintQueueWatcher(QObject *parent)
    : CWatcherBase(parent)
{
}

unsigned CPrintQueueWatcher::interval()
{
    const std::unique_ptr<QSettings> settings = serviceSettings();
    return readWatcherInterval(*settings, SettingsDefaults::printOnDemandInterval);
}

void CPrintQueueWatcher::watch()
{
}
