#pragma once

// Removes expired port-key and Auto-Disconnect time stamps from the
// manager's system-wide settings, once a minute, in a thread of its own.
// Each pass opens its own settings object; the service's other writers of
// the file are serialised only by the settings framework's file locking.
//
//   cleaner->moveToThread(&thread);
//   connect(service, &CServiceObject::startCleaner, cleaner, &Cleaner::doCleaning);

#include <QObject>

#include <cstdint>

class Cleaner : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // One pass at the given time (seconds since the epoch).
    static void cleanAt(int64_t nowSeconds);

public Q_SLOTS:
    // One pass, then the next in 60 s.
    void doCleaning();
};
