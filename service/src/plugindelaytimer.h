#pragma once

// A single-shot timer that carries the record of one device found free by a
// reconnection pass until its turn to be plugged in comes.
//
//   auto *timer = new PluginDelayTimer(worker, record);
//   connect(timer, &QTimer::timeout, worker, &ReconnectWorker::onPluginDelayTimeout);
//   timer->start(k * delayMs);

#include <core/records/deviceinfo.h>

#include <QTimer>

class PluginDelayTimer : public QTimer
{
public:
    PluginDelayTimer(QObject *parent, const DEVICE_INFO &deviceInfo);
    ~PluginDelayTimer() override;

    const DEVICE_INFO &deviceInfo() const { return m_deviceInfo; }

private:
    DEVICE_INFO m_deviceInfo;
};
