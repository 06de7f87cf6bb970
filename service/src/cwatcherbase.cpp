/*
 * Drives a derived watcher from one single-shot timer: an expiry reads interval(), runs watch()
 * unless it is 0, and arms the timer again afterwards, so a slow check delays the next one.
 */
#include "cwatcherbase.h"

#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

constexpr uint64_t NoIntervalSeconds = 60;

} // namespace

CWatcherBase::CWatcherBase(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CWatcherBase::doWork);
}

CWatcherBase::~CWatcherBase() = default;

void CWatcherBase::start()
{
    // With an interval of 0 this expires at once, and doWork then falls into the minute wait.
    restart(interval());
}

void CWatcherBase::doWork()
{
    const unsigned seconds = interval();
    if (seconds == 0) {
        restart(NoIntervalSeconds);
        return;
    }
    watch();
    restart(seconds);
}

void CWatcherBase::restart(uint64_t seconds)
{
    // A setting of billions of seconds would overflow QTimer's int.
    m_timer->start(int(std::min<uint64_t>(seconds * 1000, INT_MAX)));
}
