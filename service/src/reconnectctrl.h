#pragma once

// Runs the ReconnectWorker in a thread of its own and hands its records to
// the main thread: pluginDevice is emitted here, queued, with a copy.
//
//   auto *reconnect = new ReconnectCtrl(client, service);
//   connect(reconnect, &ReconnectCtrl::pluginDevice, service, &CServiceObject::onPluginDevice);
//   QTimer::singleShot(0, reconnect, &ReconnectCtrl::startWorker);
//
// Threads: lives in the main thread; the worker in m_thread until it ends.

#include <service/src/reconnectworker.h>

#include <core/records/deviceinfo.h>

#include <QObject>
#include <QThread>

#include <memory>

class ServiceClient;

class ReconnectCtrl : public QObject
{
    Q_OBJECT

public:
    // A shutdown waits this long for a pass to notice that it is to end.
    static constexpr unsigned long PromptStopMs = 1000;
    // Then at most this long: a connect that cannot be cut short ends within
    // its own time-outs.
    static constexpr unsigned long StopTimeoutMs = 30000;

    explicit ReconnectCtrl(ServiceClient *serviceClient, QObject *parent = nullptr);
    // Stops the worker and waits for its thread, which deletes it.
    ~ReconnectCtrl() override;

    // A pass now rather than at the end of the interval, for devices that
    // can come back at once; nothing before the worker runs.
    void passNow();

Q_SIGNALS:
    void startWorker();
    void pluginDevice(DEVICE_INFO devInfo);

private:
    QThread m_thread;
    // Owns the worker until m_thread runs; from then on the thread deletes
    // it when it finishes.
    std::unique_ptr<ReconnectWorker> m_unstarted;
    // Until m_thread has finished.
    ReconnectWorker *m_worker = nullptr;
    std::shared_ptr<ReconnectWorker::StopControl> m_stop;
};
