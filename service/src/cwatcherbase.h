#pragma once

// The timer of the service's periodic watchers: one check every interval,
// the next one a full interval after the end of the last. The interval is
// asked anew at every expiry, so a changed setting takes effect at the next.
//
// Main thread only.

#include <QObject>

#include <cstdint>

class QTimer;

class CWatcherBase : public QObject
{
    Q_OBJECT

public:
    explicit CWatcherBase(QObject *parent = nullptr);
    ~CWatcherBase() override;

    // The first check one interval from now.
    void start();

    // The period in seconds; 0 waits a minute without a check.
    virtual unsigned interval() = 0;
    // One check.
    virtual void watch() = 0;

public Q_SLOTS:
    void doWork();

private:
    void restart(uint64_t seconds);

    QTimer *m_timer;
};
