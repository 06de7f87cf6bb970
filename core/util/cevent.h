#pragma once

// Event objects: a flag that one thread sets and others wait for, with a
// time-out in milliseconds (all ones, Deadline::Forever, waits forever; 0
// polls). An auto-reset event hands each signal to exactly one waiter,
// registered multi-waits first (oldest first), and a wait that takes it
// consumes it; a manual-reset event stays signalled until resetEvent and
// releases every waiter.
//
//   CEvent *reply = createEvent(false, false);
//   if (waitForEvent(reply, 3000) != 0)   // 110: no answer in time
//       ...
//   destroyEvent(reply);
//
// An object that keeps an event holds it in a UniqueEvent (uniqueevent.h).
//
// Waits return 0 when signalled, 110 (ETIMEDOUT) at the deadline, EINVAL for
// a missing event. Deadlines run on the monotonic clock.

#include <cstdint>

struct CEvent;

[[nodiscard]] CEvent *createEvent(bool manualReset, bool initiallySignalled);

[[nodiscard]] int waitForEvent(CEvent *event, uint64_t timeoutMs);

// Always 0 for an existing event.
int setEvent(CEvent *event);
int resetEvent(CEvent *event);

// Frees the event; nobody may wait on it any more. A null event is ignored.
int destroyEvent(CEvent *event);

// Waits until any one (waitAll false) or every one of count events has fired.
// Any: *position is the index of the event that fired, -1 on time-out; later
// events of the array are then left alone. All: the signals are taken one by
// one as the events fire, and *position is the number of events still
// missing (0 on success). The position may be null.
[[nodiscard]] int waitForMultipleEvents(CEvent **events, int count, bool waitAll,
                                        uint64_t timeoutMs, int *position);
