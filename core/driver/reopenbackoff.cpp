/*
 * Hands out doubling waits: 1000, 2000, 4000, 8000, 16000, then 30000 ms each time.
 */
#include "reopenbackoff.h"

#include <algorithm>

int ReopenBackOff::nextDelayMs()
{
    const int delay = m_nextMs;
    m_nextMs = std::min(MaxDelayMs, m_nextMs * 2);
    return delay;
}
