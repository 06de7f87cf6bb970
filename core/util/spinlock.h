#pragma once

// A lock for sections of a few microseconds that two threads of the URB
// road take in turn. A kernel-side sleep and wake-up on another core costs
// tens of microseconds on a virtual machine, several times the section
// itself, so a waiter spins, and yields the core only when the holder is
// plainly not running.
//
//   SpinLock turn;
//   { std::lock_guard<SpinLock> hold(turn); ...one non-blocking call... }
//
// Never hold it across a call that can block.

#include <atomic>

#include <sched.h>

class SpinLock
{
public:
    void lock()
    {
        for (unsigned spins = 0; m_held.exchange(true, std::memory_order_acquire);) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (++spins < YieldAfter) {
                    relax();
                } else {
                    spins = 0;
                    (void)sched_yield();
                }
            }
        }
    }
    bool try_lock() { return !m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire); }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Tens of microseconds to over a hundred, by the core.
    static constexpr unsigned YieldAfter = 4000;
    std::atomic<bool> m_held{false};
};
