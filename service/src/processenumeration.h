#pragma once

// The running processes as the application watcher sees them: process id to
// process name, the name in lower case. This platform offers the service no
// process listing, so this base yields none; a platform's listing (or a
// test) derives from it and is handed to CProcessWatcher.

#include <QHash>
#include <QString>

class ProcessEnumeration
{
public:
    ProcessEnumeration() = default;
    virtual ~ProcessEnumeration();

    ProcessEnumeration(const ProcessEnumeration &) = delete;
    ProcessEnumeration &operator=(const ProcessEnumeration &) = delete;

    // One snapshot, taken at every check; empty here.
    virtual QHash<int, QString> runningProcesses();
};
