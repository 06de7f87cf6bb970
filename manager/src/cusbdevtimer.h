#pragma once

// Timer of a device row that carries the device's key, so that the slot it
// fires finds the row again (rows are never reached through a timer by
// pointer: the row may be gone when the timer fires).

#include <QHostAddress>
#include <QTimer>

#include <cstdint>

class CUsbDevTimer : public QTimer
{
    Q_OBJECT

public:
    using QTimer::QTimer;

    QHostAddress address;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The device's port number (port × 1000 + n behind a port of a newer server).
    int port = 0;
};
