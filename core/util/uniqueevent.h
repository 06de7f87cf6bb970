#pragma once

// A move-only owner of one event object: destroys it when it goes. Waiting
// and signalling stay the functions of cevent.h, which take get().
//
//   UniqueEvent reply = UniqueEvent::create(false, false);
//   if (waitForEvent(reply.get(), 3000) != 0) ...no answer in time...

#include <core/util/cevent.h>

#include <memory>

class UniqueEvent
{
public:
    UniqueEvent() = default;

    // A new event; see createEvent.
    [[nodiscard]] static UniqueEvent create(bool manualReset, bool initiallySignalled)
    {
        UniqueEvent event;
        event.m_event.reset(createEvent(manualReset, initiallySignalled));
        return event;
    }

    CEvent *get() const { return m_event.get(); }
    explicit operator bool() const { return m_event != nullptr; }
    // Destroys the event: nobody may wait on it any more.
    void reset() { m_event.reset(); }

private:
    struct Destroy {
        void operator()(CEvent *event) const { (void)destroyEvent(event); }
    };
    std::unique_ptr<CEvent, Destroy> m_event;
};
