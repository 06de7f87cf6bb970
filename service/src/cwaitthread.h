#pragma once

// Waits for an event object and turns each signalling into a Qt signal; the
// service uses one for the bridge's device-state event (notification 1).
//
//   CWaitThread wait(nullptr, UINT_MAX, true);
//   wait.setWatchedEvent(client.stateChangeEvent());
//   connect(&wait, &CWaitThread::eventOccured, server, &CRyxNotificationServer::slotDeviceStateHasChanged);
//   wait.start();
//   ...
//   wait.stop();
//
// Threads: run() only waits on the watched event and the stop event (both
// thread-safe objects) and emits; receivers in other threads get the signals
// queued. stop() and the destructor are called from the owner's thread.

#include <core/util/uniqueevent.h>

#include <QThread>

#include <cstdint>

class CWaitThread : public QThread
{
    Q_OBJECT

public:
    // timeoutMs: one wait; UINT32_MAX waits without limit.
    CWaitThread(QObject *parent, uint32_t timeoutMs, bool loop);
    ~CWaitThread() override;

    // Before start(); not owned.
    void setWatchedEvent(CEvent *event) { m_watched = event; }
    CEvent *watchedEvent() const { return m_watched; }

    // Signals the stop event and waits for the thread to end.
    void stop();

Q_SIGNALS:
    void eventOccured();
    void timeoutOccured();

protected:
    void run() override;

private:
    uint32_t m_timeoutMs;
    bool m_loop;
    CEvent *m_watched = nullptr;
    UniqueEvent m_stopEvent;
};
