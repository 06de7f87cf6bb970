#include "cevent.h"

#include "deadline.h"

#include <core/util/check.h>
#include <core/util/logcategories.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

// Callers compare with the platform's number, which the Linux ABI fixes.
static_assert(ETIMEDOUT == 110, "a timed-out wait returns 110");

// Lock order: an event's mutex before a multi-wait's mutex, never the other
// way round, and never two events' mutexes at once.

namespace {

// One call of waitForMultipleEvents, shared by the waiting thread and the
// registrations in the events' queues; whoever lets go last frees it, so a
// setter mid-way never touches a wait that has timed out and returned.
struct MultiWait
{
    MultiWait(bool all, int count)
        : waitAll(all)
        , counter(all ? count : -1)
    {
    }

    bool satisfied() const { return waitAll ? counter == 0 : counter >= 0; }

    // Under mutex: hands one signal of the event at this position to the
    // wait. False when the wait no longer takes signals (it gave up or, in
    // wait-any mode, already has one), so the signal goes elsewhere.
    bool take(int position)
    {
        if (!waiting.load())
            return false;
        if (waitAll) {
            if (--counter == 0)
                waiting.store(false);
        } else {
            counter = position;
            waiting.store(false);
        }
        cond.notify_one();
        return true;
    }

    std::mutex mutex;
    std::condition_variable cond;
    const bool waitAll;
    // Written under mutex; read without it only to drop stale registrations,
    // since once false it stays false.
    std::atomic<bool> waiting{true};
    // Under mutex. Any: the position that fired, -1 until then. All: the
    // number of events that have not fired yet.
    int counter;
};

struct Registration
{
    std::shared_ptr<MultiWait> wait;
    int position;
};
} // namespace

struct CEvent
{
    CEvent(bool manualReset, bool initiallySignalled)
        : autoReset(!manualReset)
        , signalled(initiallySignalled)
    {
    }

    std::mutex mutex;
    std::condition_variable cond;
    // Atomic for the unlocked fast paths of the waits and for resetEvent.
    std::atomic<bool> autoReset;
    std::atomic<bool> signalled;
    // Under mutex: the multi-waits registered here, in arrival order.
    std::deque<Registration> registrations;
};

// Under the event's mutex.
static void dropStaleRegistrations(CEvent *event)
{
    std::deque<Registration> &queue = event->registrations;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->wait->waiting.load())
            ++it;
        else
            it = queue.erase(it);
    }
}

CEvent *createEvent(bool manualReset, bool initiallySignalled)
{
    return std::make_unique<CEvent>(manualReset, initiallySignalled).release();
}

int waitForEvent(CEvent *event, uint64_t timeoutMs)
{
    RYX_CHECK(event, lcUtil, return EINVAL, "wait on a null event");
    if (timeoutMs == 0 && !event->signalled.load())
        return ETIMEDOUT;
    if (!event->autoReset.load() && event->signalled.load())
        return 0;

    const Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(event->mutex);
    const auto isSignalled = [event] { return event->signalled.load(); };
    if (!isSignalled()) {
        if (timeoutMs == 0)
            return ETIMEDOUT;
        if (deadline.isForever())
            event->cond.wait(lock, isSignalled);
        else if (!event->cond.wait_until(lock, deadline.timePoint(), isSignalled))
            return ETIMEDOUT;
    }
    if (event->autoReset.load())
        event->signalled.store(false);
    return 0;
}

int setEvent(CEvent *event)
{
    RYX_CHECK(event, lcUtil, return EINVAL, "set of a null event");
    std::lock_guard<std::mutex> lock(event->mutex);
    std::deque<Registration> &queue = event->registrations;
    if (event->autoReset.load()) {
        while (!queue.empty()) {
            const Registration registration = std::move(queue.front());
            queue.pop_front();
            std::lock_guard<std::mutex> waitLock(registration.wait->mutex);
            if (registration.wait->take(registration.position))
                return 0;
        }
        event->signalled.store(true);
        event->cond.notify_one();
        return 0;
    }

    event->signalled.store(true);
    for (const Registration &registration : queue) {
        std::lock_guard<std::mutex> waitLock(registration.wait->mutex);
        (void)registration.wait->take(registration.position);
    }
    queue.clear();
    event->cond.notify_all();
    return 0;
}

int resetEvent(CEvent *event)
{
    RYX_CHECK(event, lcUtil, return EINVAL, "reset of a null event");
    event->signalled.store(false);
    return 0;
}

int destroyEvent(CEvent *event)
{
    // The registrations go with the queue; a multi-wait keeps its own share.
    std::unique_ptr<CEvent> owned(event);
    return 0;
}

int waitForMultipleEvents(CEvent **events, int count, bool waitAll, uint64_t timeoutMs,
                          int *position)
{
    if (position)
        *position = -1;
    RYX_CHECK(events && count > 0, lcUtil, return EINVAL, "multi-wait without events");
    for (int i = 0; i < count; ++i)
        RYX_CHECK(events[i], lcUtil, return EINVAL, "multi-wait on a null event");

    const Deadline deadline(timeoutMs);
    const auto wait = std::make_shared<MultiWait>(waitAll, count);

    // Each step holds the event's mutex and then the wait's, so a signal is
    // consumed here only while the wait still takes one: an event registered
    // earlier may fire in the meantime and end a wait-any.
    for (int i = 0; i < count; ++i) {
        CEvent *event = events[i];
        if (!event->autoReset.load() && event->signalled.load()) {
            std::lock_guard<std::mutex> waitLock(wait->mutex);
            (void)wait->take(i);
        } else {
            std::lock_guard<std::mutex> eventLock(event->mutex);
            dropStaleRegistrations(event);
            std::lock_guard<std::mutex> waitLock(wait->mutex);
            if (!wait->waiting.load())
                break;
            if (event->signalled.load()) {
                if (event->autoReset.load())
                    event->signalled.store(false);
                (void)wait->take(i);
            } else {
                event->registrations.push_back({wait, i});
            }
        }
        if (!wait->waiting.load())
            break;
    }

    std::unique_lock<std::mutex> waitLock(wait->mutex);
    const auto isSatisfied = [&wait] { return wait->satisfied(); };
    if (!isSatisfied() && timeoutMs != 0) {
        if (deadline.isForever())
            wait->cond.wait(waitLock, isSatisfied);
        else
            (void)wait->cond.wait_until(waitLock, deadline.timePoint(), isSatisfied);
    }
    // Giving up under the wait's mutex: a setter either handed its signal in
    // before (and it counts below) or sees the wait gone and keeps it.
    wait->waiting.store(false);
    if (position)
        *position = wait->counter;
    return isSatisfied() ? 0 : ETIMEDOUT;
}
