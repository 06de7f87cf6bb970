#pragma once

// Timer of a port row that carries the port's key and the index of a device
// within the port; the slot it fires finds the port row again by that key.

#include <QHostAddress>
#include <QTimer>

#include <cstdint>

class CUsbHubTimer : public QTimer
{
    Q_OBJECT

public:
    using QTimer::QTimer;

    QHostAddress address;
    int port = 0;
    uint16_t index = 0;
    bool plugout = false;
};
