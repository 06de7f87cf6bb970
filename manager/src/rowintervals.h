#pragma once

// The intervals that the device list reads from the settings, bounded: a
// stored value of any size or sign gives neither a repeating 0 ms timer,
// nor an overflow of minutes × 60000, nor a negative interval.
//   timer.start(RowIntervals::readMilliseconds(settings, SettingsDefaults::slotActivationTimeout));

#include <core/util/settingskeys.h>

#include <QString>
#include <QVariant>

#include <climits>
#include <cstdint>
#include <optional>

namespace RowIntervals {

// The one-off timers of the rows and the server's delay refresh, in ms.
inline constexpr qint64 MaxTimerMs = 600000;
// The rate workers' query intervals, in s.
inline constexpr qint64 MinRateSeconds = 1;
inline constexpr qint64 MaxRateSeconds = 3600;
// The plugged-in period, in minutes: 35791 × 60000 still fits an int.
inline constexpr int MinPluggedInMinutes = 1;
inline constexpr int MaxPluggedInMinutes = 35791;

// The stored value as a number within [minimum, maximum]; the default when
// nothing is stored or the text is no number.
qint64 bounded(const QVariant &stored, qint64 defaultValue, qint64 minimum, qint64 maximum);

// Keys relative to the settings object's current group; the settings type
// may be QSettings or the manager's store.
template <class Settings>
int readMilliseconds(Settings &settings, const SettingDef<unsigned> &def)
{
    return int(bounded(settings.value(QString::fromLatin1(def.key)), def.defaultValue, 0, MaxTimerMs));
}

template <class Settings>
int readRateIntervalMs(Settings &settings, const SettingDef<unsigned> &def)
{
    return int(bounded(settings.value(QString::fromLatin1(def.key)), def.defaultValue, MinRateSeconds,
                       MaxRateSeconds)
               * 1000);
}

// The plugged-in period of the global options in ms, unless a test set one.
int pluggedInPeriodMs();
void setPluggedInPeriodMsOverride(std::optional<int> milliseconds);

// A rate as the widget takes it: never wrapped, at most INT_MAX.
int clampedRate(quint64 bytesPerSecond);

} // namespace RowIntervals
