#pragma once

// The delay-refresh timer of a server row: state changes of a server's
// devices are collected while it runs, then the row is refreshed once.

#include <QTimer>

class CUsbDevSrvItem;

class CUsbDevSrvItemTimer : public QTimer
{
    Q_OBJECT

public:
    using QTimer::QTimer;

    CUsbDevSrvItem *item = nullptr;
    // Rebuild from the cached states instead of asking the service again.
    bool statusFromCache = false;
};
