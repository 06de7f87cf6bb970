/*
 * Turns a number of seconds into the column's text, tick and colour flag, and picks the deadline
 * that counts.
 */
#include "connectioncountdown.h"

#include <algorithm>

namespace {

// Ten seconds above the switch to seconds, so that a slow tick cannot skip past it.
constexpr qint64 FastTickBelow = 610;
constexpr qint64 UrgentBelow = 120;

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

ConnectionCountdown connectionCountdown(qint64 secondsLeft)
{
    ConnectionCountdown shown;
    shown.intervalMs = secondsLeft <= FastTickBelow ? 1000 : 10000;
    shown.urgent = secondsLeft <= UrgentBelow;
    // Adding 59 rounds up: 601 gives 660, "11m", and 3541 gives 3600, "1h:00m".
    const qint64 t = secondsLeft <= 599 ? secondsLeft : secondsLeft + 59;
    if (t > 3599)
        shown.text = QStringLiteral("%1h:%2m").arg(t / 3600).arg(twoDigits((t % 3600) / 60));
    else if (t > 599)
        shown.text = QStringLiteral("%1m").arg(t / 60);
    else if (t > 59)
        shown.text = QStringLiteral("%1m:%2s").arg(t / 60).arg(twoDigits(t % 60));
    else
        shown.text = QStringLiteral("%1s").arg(t);
    return shown;
}

qint64 connectionSecondsLeft(qint64 untilKeyExpiry, qint64 untilDisconnect)
{
    if (untilKeyExpiry > 0 && untilDisconnect > 0)
        return std::min(untilKeyExpiry, untilDisconnect);
    // With -1 and 40 the result is 40.
    return std::max<qint64>(0, std::max(untilKeyExpiry, untilDisconnect));
}
