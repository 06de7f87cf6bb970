#pragma once

// The timer of one unanswered port request from another host: fires once
// when the local user leaves the prompt unanswered, and goes then, or when
// an answer for the same device is sent before.

#include <core/protocol/requestdeviceinfo.h>

#include <QObject>

class QTimer;

class CNotificationTimer : public QObject
{
    Q_OBJECT

public:
    CNotificationTimer(QObject *parent, const REQUEST_DEVICE_INFO &request);

    void start(uint seconds);
    const REQUEST_DEVICE_INFO &request() const { return m_request; }
    // Still waiting for the local user's answer to this device's request
    // from the same user on the same host.
    bool isWaitingFor(const REQUEST_DEVICE_INFO &request) const;

Q_SIGNALS:
    void timeoutTimer(REQUEST_DEVICE_INFO *request);

public Q_SLOTS:
    void deleteTimer();
    void stopTimer(REQUEST_DEVICE_INFO *request);
    void timeoutElapsed();

private:
    bool isSameDevice(const REQUEST_DEVICE_INFO &request) const;

    REQUEST_DEVICE_INFO m_request;
    QTimer *m_timer;
};
