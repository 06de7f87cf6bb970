#pragma once

// Which connection of a local server whose places are all taken gives its
// place to a newcomer. Only an idle one may: nothing unread, no request
// queued or in progress, and silent (no byte received, counted from the
// accept) for more than QuietMs, so that a client that sends its frame at
// once is never the one. A connection whose peer has closed goes first;
// then one of the peer user holding the most places, so that a user who
// opens many connections pushes out his own; then the one silent longest.
//
//   const int index = ConnectionPool::chooseToClose(places);
//   if (index >= 0) ...close that connection, take the newcomer...

#include <QList>

#include <cstdint>

namespace ConnectionPool {

// A client that has sent its whole frame within this time of connecting is
// never closed to make room.
inline constexpr int64_t QuietMs = 1000;

struct Place
{
    // The peer's uid; every connection of an unknown user counts as one user's.
    int64_t owner = -1;
    // Milliseconds since the last byte received, or since the accept.
    int64_t silentMs = 0;
    // Nothing unread and no request queued or in progress.
    bool idle = false;
    // The peer has closed or reset the connection.
    bool peerClosed = false;
};

// The index of the place to free; -1 when none may be freed now.
[[nodiscard]] int chooseToClose(const QList<Place> &places);

} // namespace ConnectionPool
