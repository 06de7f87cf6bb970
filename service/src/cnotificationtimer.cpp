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

bool CNotificationTimer::isSameDevice(const REQUEST_DEVICE_INFO &request) const
{
    const DEVICE_INFO &own = m_request.device;
    const DEVICE_INFO &other = request.device;
    return isSameVaraAddress(own.server, other.server) && own.idVendor == other.idVendor
        && own.idProduct == other.idProduct && own.addr == other.addr;
}

bool CNotificationTimer::isWaitingFor(const REQUEST_DEVICE_INFO &request) const
{
    return m_timer->isActive() && !m_timer->signalsBlocked() && isSameDevice(request)
        && isSameVaraAddress(m_request.requesterHost, request.requesterHost)
        && m_request.requesterName == request.requesterName;
}

void CNotificationTimer::stopTimer(REQUEST_DEVICE_INFO *request)
{
    if (request && isSameDevice(*request))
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
