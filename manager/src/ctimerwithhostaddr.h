#pragma once

// A single-shot timer that carries the address of the server it refreshes;
// its slot finds the server row again by that address when it fires.
//   auto *timer = new CTimerWithHostAddr(address, mainWindow);
//   timer->setSingleShot(true);
//   timer->setInterval(1000);
//   connect(timer, &QTimer::timeout, mainWindow, &CVUsbManager::onTimerWithHostAddrTimeout);
//   timer->start();

#include <QHostAddress>
#include <QTimer>

class CTimerWithHostAddr : public QTimer
{
    Q_OBJECT

public:
    explicit CTimerWithHostAddr(const QHostAddress &address, QObject *parent = nullptr);

    QHostAddress hostAddress() const { return m_address; }

private:
    QHostAddress m_address;
};
