/*
 * Reads the stored numbers and the plugged-in period within fixed limits, so that a timer or rate
 * computed from them can't overflow or turn negative; an override held in a function-local static
 * goes before the stored period.
 */
#include "rowintervals.h"

#include <manager/src/csearchsettings.h>

#include <algorithm>

namespace RowIntervals {

namespace {

std::optional<int> &pluggedInOverride()
{
    static std::optional<int> milliseconds;
    return milliseconds;
}

} // namespace

qint64 bounded(const QVariant &stored, qint64 defaultValue, qint64 minimum, qint64 maximum)
{
    // Stays in place for missing or non-numeric values; the final clamp applies to it too.
    qint64 value = defaultValue;
    if (stored.isValid()) {
        bool ok = false;
        const qint64 number = stored.toLongLong(&ok);
        if (ok) {
            value = number;
        } else {
            // A number beyond 64 bits still reads as a number: its sign decides.
            const QString text = stored.toString().trimmed();
            const bool digits = !text.isEmpty()
                                && std::all_of(text.cbegin() + (text.startsWith(QLatin1Char('-')) ? 1 : 0),
                                               text.cend(), [](QChar c) { return c.isDigit(); });
            // A lone "-" passes the digit test over an empty range, and this length check leaves
            // it at the default.
            if (digits && text.size() > 1)
                value = text.startsWith(QLatin1Char('-')) ? minimum : maximum;
        }
    }
    return std::clamp(value, minimum, maximum);
}

int pluggedInPeriodMs()
{
    // An override of 0 or below becomes 1 ms.
    if (pluggedInOverride())
        return std::max(1, *pluggedInOverride());
    const int minutes = std::clamp(searchSettings().pluggedInPeriodValue, MinPluggedInMinutes, MaxPluggedInMinutes);
    return minutes * 60000;
}

void setPluggedInPeriodMsOverride(std::optional<int> milliseconds)
{
    pluggedInOverride() = milliseconds;
}

int clampedRate(quint64 bytesPerSecond)
{
    // Compared in 64 bits before narrowing: 3000000000 gives 2147483647.
    return bytesPerSecond > quint64(INT_MAX) ? INT_MAX : int(bytesPerSecond);
}

} // namespace RowIntervals
