#pragma once

// What the bridge asks of the service around it: the system-log messages of
// lost devices, servers and heartbeats, notifications to every manager, and
// the Owner Ousted record for the port-key expiry. Called from the driver's
// reader thread, the sessions' receive threads and the heartbeat thread: an
// implementation hands the work to its own thread.

#include <core/local/cryxservicemanager.h>

#include <QByteArray>
#include <QString>

struct InAddr;
struct varaOusted;

class ServiceClientHost
{
public:
    enum class LogType { Success, Error, Warning };

    virtual ~ServiceClientHost() = default;

    // One numbered message of the service (ids 100 to 110).
    virtual void systemLog(int id, LogType type, const QString &text) = 0;
    virtual void sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                                  quint32 length) = 0;
    virtual void ownerOusted(const varaOusted &ousted, const InAddr &server) = 0;
    // The driver's node answers again after a failure: the devices of the
    // reactivation list may be plugged in now.
    virtual void driverLinkRestored() {}
};
