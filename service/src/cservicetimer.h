#pragma once

// One single-shot auto-disconnect timer of a device: holds a copy of the
// device's record and hands it on when the time is up. A child of the
// auto-disconnect schedule that deletes itself once it has fired and been
// handled, or when stopped.
//
//   auto *timer = new CServiceTimer(info, schedule);
//   connect(timer, &CServiceTimer::timeoutTimer, service, &CServiceObject::slot_PlugoutNoRes);
//   timer->start(seconds);
//
// Main thread only.

#include <core/records/deviceinfo.h>

#include <QObject>

#include <cstdint>

class QTimer;

class CServiceTimer : public QObject
{
    Q_OBJECT

public:
    // millisecondsPerSecond is the length of one timer second: 1000 in the
    // service, less in tests.
    CServiceTimer(const DEVICE_INFO &info, QObject *parent, int millisecondsPerSecond = 1000);

    // A delay below 0 fires at once; one beyond QTimer's signed 32-bit
    // milliseconds waits the longest QTimer can.
    void start(int64_t seconds);

    const DEVICE_INFO &deviceInfo() const { return m_info; }
    // The same server (whole address) and the same device key.
    bool isForDevice(const DEVICE_INFO &info) const;

Q_SIGNALS:
    void timeoutTimer(DEVICE_INFO *pinfo);

public Q_SLOTS:
    void deleteTimer();
    void stopTimer(DEVICE_INFO *pinfo);
    void timeoutElapsed();

private:
    DEVICE_INFO m_info;
    QTimer *m_timer;
    int m_millisecondsPerSecond;
};
