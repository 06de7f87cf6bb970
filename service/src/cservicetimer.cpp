#include "cservicetimer.h"

#include <core/records/varaaddress.h>

#include <QTimer>

#include <algorithm>
#include <climits>

CServiceTimer::CServiceTimer(const DEVICE_INFO &info, QObject *parent, int millisecondsPerSecond)
    : QObject(parent)
    , m_info(info)
    , m_timer(new QTimer(this))
    , m_millisecondsPerSecond(std::max(millisecondsPerSecond, 1))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CServiceTimer::timeoutElapsed);
}

void CServiceTimer::start(int64_t seconds)
{
    // In 64 bits: seconds times the scale may pass what QTimer takes.
    const int64_t milliseconds = std::clamp<int64_t>(seconds, 0, INT_MAX) * m_millisecondsPerSecond;
    m_timer->start(int(std::min<int64_t>(milliseconds, INT_MAX)));
}

bool CServiceTimer::isForDevice(const DEVICE_INFO &info) const
{
    // The whole address: two IPv6 servers of one network, or an IPv6 server
    // and an IPv4 one, may share their first four bytes.
    return isSameVaraAddress(info.server, m_info.server) && info.addr == m_info.addr && info.busno == m_info.busno;
}

void CServiceTimer::deleteTimer()
{
    m_timer->blockSignals(true);
    m_timer->stop();
    deleteLater();
}

void CServiceTimer::stopTimer(DEVICE_INFO *pinfo)
{
    if (pinfo && isForDevice(*pinfo))
        deleteTimer();
}

void CServiceTimer::timeoutElapsed()
{
    // A timeout already queued when deleteTimer ran must not report.
    if (m_timer->signalsBlocked())
        return;
    Q_EMIT timeoutTimer(&m_info);
}
