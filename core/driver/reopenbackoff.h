#pragma once

// The waits between the attempts to open the driver's node again after it
// failed: 1 s before the first, doubling up to 30 s, from 1 s again once
// the node answered. A driver that is being reloaded comes back within
// seconds; one that is gone for good costs one attempt every 30 s.
//
//   ReopenBackOff backOff;
//   while (!transport->openNode())
//       wait(backOff.nextDelayMs());
//   backOff.reset();

class ReopenBackOff
{
public:
    static constexpr int FirstDelayMs = 1000;
    static constexpr int MaxDelayMs = 30000;

    // The wait before the next attempt; the one after it is twice as long,
    // up to MaxDelayMs.
    int nextDelayMs();
    // After a success: the next run of failures starts at FirstDelayMs.
    void reset() { m_nextMs = FirstDelayMs; }

private:
    int m_nextMs = FirstDelayMs;
};
