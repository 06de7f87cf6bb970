#pragma once

// The periodic frame for Print-On-Demand ports: its period comes from
// printOnDemandInterval of the service settings. This platform has no print
// queue to look at, so a check does nothing.
//
// Main thread only.

#include <service/src/cwatcherbase.h>

class CPrintQueueWatcher : public CWatcherBase
{
    Q_OBJECT

public:
    explicit CPrintQueueWatcher(QObject *parent = nullptr);

    // printOnDemandInterval, at least 3.
    unsigned interval() override;
    void watch() override;
};
