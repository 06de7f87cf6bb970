#include "cnotificationtimer.h"

#include <QTimer>

#include <algorithm>
#include <climits>

CNotificationTimer::CNotificationTimer(QObject *parent, const REQUEST_DEVICE_INFO &request)
    : QObject(parent)
    , m_request(request)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CNotificationTimer::timeoutElapsed);
}

void CNotificationTimer::start(uint seconds)
{
    // QTimer takes an int of milliseconds: a stored time-out of years must
    // not wrap round to an instant one.
    constexpr uint MaxSeconds = uint(INT_MAX / 1000);
    m_timer->start(int(std::min(seconds, MaxSeconds)) * 1000);
}

void CNotificationTimer::deleteTimer()
{
    m_timer->blockSignals(true);
    m_timer->stop();
    deleteLater();
}

void CNotificationTimer::stopTimer(REQUEST_DEVICE_INFO *request)
{
    if (!request)
        return;
    const DEVICE_INFO &own = m_request.device;
    const DEVICE_INFO &answered = request->device;
    if (isSameVaraAddress(own.server, answered.server) && own.idVendor == answered.idVendor
        && own.idProduct == answered.idProduct && own.addr == answered.addr)
        deleteTimer();
}

void CNotificationTimer::timeoutElapsed()
{
    if (m_timer->signalsBlocked())
        return;
    Q_EMIT timeoutTimer(&m_request);
    // Fired once, the timer has nothing left to do; kept, every request that
    // nobody answered would stay in memory until the service ends.
    deleteTimer();
}
