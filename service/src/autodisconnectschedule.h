#pragma once

// The auto-disconnect of activated ports: the stored deadline, the warning
// to the managers with their offer to prolong, and the final plug-out.
//
//   AutoDisconnectSchedule schedule(service);
//   schedule.setup(info);        // after an activation
//   schedule.restart(record);    // a manager asked for more time
//
// Threads: main thread only. Its timers are its children; the deadlines
// live in the manager settings file (slots/<server>/autoDisconnectAt<port>),
// read and written through a QSettings of each call's own, so it holds no
// shared data and takes no lock.

#include <core/local/cryxservicemanager.h>
#include <core/records/deviceinfo.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <functional>

class CServiceObject;
class CServiceTimer;

class AutoDisconnectSchedule : public QObject
{
    Q_OBJECT

public:
    // The timers stop on the service's sig_devicePlugOut and sig_StopTimer;
    // the final plug-out is the service's.
    explicit AutoDisconnectSchedule(CServiceObject &service);

    // Stores the deadline and arms the timer when the port has auto-disconnect
    // configured; a schedule left from before is replaced.
    void setup(const DEVICE_INFO &info);
    // The warning's record, as the managers send it back: emits stopRequested,
    // which the service passes on as sig_StopTimer to the warned timers.
    void stop(const QByteArray &record);
    // A record with its extra seconds: a new deadline and a new warning.
    void restart(const QByteArray &record);
    // The warning is due: notifies the managers and arms the final timer.
    // fired, when given, is the timer that has done its work; nothing
    // happens without a record.
    void warn(const DEVICE_INFO *info, CServiceTimer *fired);
    // The time is up: the device is deactivated; a refused plug-out keeps
    // the stored deadline.
    void plugOut(const DEVICE_INFO *info, CServiceTimer *fired);

    // slots/<server>/autoDisconnectAt<port>; nothing for port 0 or no server.
    void setDeadline(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch);
    void clearDeadline(const DEVICE_INFO &info);
    // The UTC seconds of the stored deadlines, and one timer second in
    // milliseconds; tests run the schedule on their own time.
    void setTimeBase(std::function<int64_t()> utcSeconds, int millisecondsPerSecond);

Q_SIGNALS:
    void notification(CRyxServiceManager::ServiceNotification msg, QByteArray request, uint length);
    void stopRequested(DEVICE_INFO *pinfo);

private:
    enum class Expiry { Warn, PlugOut };

    int64_t now() const;
    // A timer of this schedule that stops when the device is plugged out.
    CServiceTimer *newTimer(const DEVICE_INFO &info, Expiry expiry);

    CServiceObject &m_service;
    // Empty: the system clock.
    std::function<int64_t()> m_clock;
    int m_millisecondsPerSecond = 1000;
};
