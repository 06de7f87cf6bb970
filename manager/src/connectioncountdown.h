#pragma once

// The "Connection timeout" column of a port row: the time left until its port
// key expires or its automatic disconnection, as text, colour and tick.
//   const ConnectionCountdown shown = connectionCountdown(125);   // "2m:05s", red, 1000 ms

#include <QString>

struct ConnectionCountdown
{
    QString text;
    // The timer's interval: every second in the last ten minutes.
    int intervalMs = 0;
    // Two minutes or less left.
    bool urgent = false;
};

// secondsLeft above 0. Above 599 s the text shows whole minutes, rounded up;
// a day or more shows all its hours ("25h:00m").
ConnectionCountdown connectionCountdown(qint64 secondsLeft);

// The smaller of the two times left that lie ahead, 0 when neither does.
qint64 connectionSecondsLeft(qint64 untilKeyExpiry, qint64 untilDisconnect);
