/*
 * Picks one place to give up by counting the places of each owner and then scanning once for the
 * best candidate; the closing itself is left to the caller.
 */
#include "connectionpool.h"

#include <QHash>

namespace ConnectionPool {

int chooseToClose(const QList<Place> &places)
{
    QHash<int64_t, int> held;
    for (const Place &place : places)
        ++held[place.owner];

    const auto isBetterChoice = [&held](const Place &candidate, const Place &chosen) {
        if (candidate.peerClosed != chosen.peerClosed)
            return candidate.peerClosed;
        const int candidateHeld = held.value(candidate.owner);
        const int chosenHeld = held.value(chosen.owner);
        if (candidateHeld != chosenHeld)
            return candidateHeld > chosenHeld;
        return candidate.silentMs > chosen.silentMs;
    };

    int chosen = -1;
    for (int index = 0; index < places.size(); ++index) {
        const Place &place = places.at(index);
        // A closed peer skips the quiet time but must still be idle; with an open peer, a silence
        // of exactly QuietMs is still too short.
        if (!place.idle || (!place.peerClosed && place.silentMs <= QuietMs))
            continue;
        if (chosen < 0 || isBetterChoice(place, places.at(chosen)))
            chosen = index;
    }
    return chosen;
}

} // namespace ConnectionPool
