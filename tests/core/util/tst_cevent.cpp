/*
 * Tests events, auto-reset and manual-reset, through plain waits, multi-waits and the deadline
 * type for their time-outs. The event tests set signals before or during a wait, then check its
 * return code, the position it reports and, with zero time-out polls, which signals are left.
 * Threaded tests declare their events and result variables outside an inner scope that owns the
 * threads. Leaving that scope joins them, so results are read and events freed only once no thread
 * uses them, and the checks run on the main thread.
 */
#include <core/util/cevent.h>
#include <core/util/deadline.h>

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class Tst_cevent : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs a slot once per row of the _data slot that bears its name. The last two tests
    // have no table and run once.
    void polls_data();
    void polls();
    void timeout_data();
    void timeout();
    void hugeTimeoutStillWaits_data();
    void hugeTimeoutStillWaits();
    void deadline_data();
    void deadline();
    void wakeups_data();
    void wakeups();
    void alreadySignalled_data();
    void alreadySignalled();
    void staleRegistration_data();
    void staleRegistration();
    void setWhileWaiting_data();
    void setWhileWaiting();
    void multiWaitGoesBeforePlainWait();
    void settersRaceTimedOutWaiters();
};

namespace {
// Frees the events at the end of a test, after the threads (declared later).
struct Events
{
    // One flag per event, in the order a multi-wait will see them; true makes a manual-reset
    // event. They all start non-signalled, so a test that needs a signal sets it itself.
    explicit Events(std::initializer_list<bool> manualReset)
    {
        for (bool manual : manualReset)
            list.push_back(createEvent(manual, false));
    }
    ~Events()
    {
        for (CEvent *event : list)
            destroyEvent(event);
    }
    CEvent *operator[](int i) const { return list[size_t(i)]; }
    // The multi-wait takes a plain array of event pointers, which the vector's storage already is.
    // The events stay owned by this struct.
    CEvent **data() { return list.data(); }
    std::vector<CEvent *> list;
};

// Joins on every exit, so a failed check never leaves a thread running.
struct Threads
{
    ~Threads() { joinAll(); }
    // Starts the thread at once. The tests' callables capture locals by reference, so those locals
    // must be declared before this object to outlive the join.
    template <typename F>
    void run(F f) { list.emplace_back(std::move(f)); }
    // Can be called early and again from the destructor: a thread already joined is no longer
    // joinable and is skipped.
    void joinAll()
    {
        for (std::thread &thread : list) {
            if (thread.joinable())
                thread.join();
        }
    }
    std::vector<std::thread> list;
};

// Tries the condition about every millisecond and returns false once the limit has passed. The
// condition runs before the clock is read, so it is tried at least once. Some callers set an event
// inside it, so it must stay at one call per round.
bool waitUntil(const std::function<bool()> &condition, milliseconds limit = milliseconds(5000))
{
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Returns 0 if the event was signalled and ETIMEDOUT if not. The probe is not neutral: it takes
// the signal of an auto-reset event, so a second poll gives ETIMEDOUT.
int pollOne(CEvent *event)
{
    return waitForEvent(event, 0);
}
} // namespace

void Tst_cevent::polls_data()
{
    QTest::addColumn<bool>("manualReset");
    QTest::addColumn<bool>("initiallySignalled");
    // S set, R reset, w plain poll, m multi-wait poll; each poll adds a result.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QList<int>>("results");

    QTest::newRow("poll on non-signalled") << false << false << "w" << QList<int>{ETIMEDOUT};
    QTest::newRow("poll takes an auto-reset signal")
        << false << true << "ww" << QList<int>{0, ETIMEDOUT};
    // A signal is a flag, not a count: the second set changes nothing, so the first poll takes the
    // signal and the next finds none.
    QTest::newRow("set twice leaves one signal")
        << false << false << "SSww" << QList<int>{0, ETIMEDOUT};
    QTest::newRow("reset drops an auto-reset signal")
        << false << false << "SRw" << QList<int>{ETIMEDOUT};
    // The four polls before the reset, one of them a multi-wait, return 0 and leave the signal in
    // place; the one after it times out.
    QTest::newRow("manual stays signalled until reset")
        << true << false << "SwwmwRw" << QList<int>{0, 0, 0, 0, ETIMEDOUT};
    QTest::newRow("manual starts signalled")
        << true << true << "wRwm" << QList<int>{0, ETIMEDOUT, ETIMEDOUT};
    QTest::newRow("multi-wait poll on non-signalled")
        << false << false << "m" << QList<int>{ETIMEDOUT};
    QTest::newRow("multi-wait poll takes an auto-reset signal")
        << false << false << "Smw" << QList<int>{0, ETIMEDOUT};
}

void Tst_cevent::polls()
{
    QFETCH(bool, manualReset);
    QFETCH(bool, initiallySignalled);
    QFETCH(QString, steps);
    QFETCH(QList<int>, results);

    CEvent *event = createEvent(manualReset, initiallySignalled);
    QList<int> seen;
    QElapsedTimer timer;
    timer.start();
    for (QChar step : steps) {
        if (step == QLatin1Char('S')) {
            setEvent(event);
        } else if (step == QLatin1Char('R')) {
            resetEvent(event);
        } else if (step == QLatin1Char('w')) {
            seen << waitForEvent(event, 0);
        } else {
            // Starts at a value that neither outcome reports, so a wait that leaves it unwritten
            // is noticed. A success must write 0, the sole index, and a time-out -1; a leftover -2
            // would add 998 to the results.
            int position = -2;
            const int result = waitForMultipleEvents(&event, 1, false, 0, &position);
            seen << result;
            if (position != (result == 0 ? 0 : -1))
                seen << 1000 + position;   // shows up as a mismatch below
        }
    }
    const qint64 elapsed = timer.elapsed();
    // Freed before the checks, because a failing QCOMPARE returns from the function and would skip
    // this call.
    destroyEvent(event);

    QCOMPARE(seen, results);
    QVERIFY2(elapsed < 1000, "a poll blocked");
}

enum WaitKind { PlainWait, WaitAny, WaitAll };

void Tst_cevent::timeout_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("secondSignalled");
    // After a time-out, wait-any reports -1 and wait-all the number of events that had not fired:
    // 2 with none set, 1 with the second set. The plain wait has no position, so its row expects
    // the variable's starting 0.
    QTest::addColumn<int>("position");

    QTest::newRow("plain wait") << int(PlainWait) << false << 0;
    QTest::newRow("wait any") << int(WaitAny) << false << -1;
    QTest::newRow("wait all, none fired") << int(WaitAll) << false << 2;
    QTest::newRow("wait all, one fired") << int(WaitAll) << true << 1;
}

void Tst_cevent::timeout()
{
    QFETCH(int, kind);
    QFETCH(bool, secondSignalled);
    QFETCH(int, position);

    Events events{false, true};
    if (secondSignalled)
        setEvent(events[1]);

    const uint64_t timeoutMs = 100;
    int seenPosition = 0;
    QElapsedTimer timer;
    timer.start();
    const int result = kind == PlainWait
        ? waitForEvent(events[0], timeoutMs)
        : waitForMultipleEvents(events.data(), 2, kind == WaitAll, timeoutMs, &seenPosition);
    const qint64 elapsed = timer.elapsed();

    QCOMPARE(result, ETIMEDOUT);
    QCOMPARE(seenPosition, position);
    // The lower bound is strict, as a wait must not end early. The upper one leaves 2 s for a
    // loaded machine to schedule the thread.
    QVERIFY2(elapsed >= qint64(timeoutMs), qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < qint64(timeoutMs) + 2000, qPrintable(QString::number(elapsed)));
}

void Tst_cevent::hugeTimeoutStillWaits_data()
{
    QTest::addColumn<quint64>("timeoutMs");
    QTest::addColumn<bool>("multi");

    QTest::newRow("forever") << quint64(Deadline::Forever) << false;
    QTest::newRow("all ones minus one") << quint64(Deadline::Forever - 1) << false;
    // One more than a signed 64-bit count can hold, so a plain cast would already make the
    // milliseconds negative.
    QTest::newRow("2^63 ms, multi-wait") << (quint64(1) << 63) << true;
    // Here the millisecond count fits, but 1e19 ns is past the 9.2e18 that a signed 64-bit
    // nanosecond clock reaches, so the overflow would come in the conversion.
    QTest::newRow("1e13 ms, multi-wait") << quint64(10'000'000'000'000) << true;
}

// A deadline that wrapped into the past would time out at once.
void Tst_cevent::hugeTimeoutStillWaits()
{
    QFETCH(quint64, timeoutMs);
    QFETCH(bool, multi);

    Events events{false};
    int result = -1;
    int position = -2;
    {
        Threads threads;
        threads.run([&] {
            result = multi ? waitForMultipleEvents(events.data(), 1, false, timeoutMs, &position)
                           : waitForEvent(events[0], timeoutMs);
        });
        // Gives the thread time to enter the wait, so that a wrapped deadline would end it with
        // ETIMEDOUT before the set. If the thread starts late, the auto-reset signal is kept for
        // it and the result is still 0.
        std::this_thread::sleep_for(milliseconds(30));
        setEvent(events[0]);
    }
    QCOMPARE(result, 0);
    if (multi)
        QCOMPARE(position, 0);
}

void Tst_cevent::deadline_data()
{
    QTest::addColumn<quint64>("timeoutMs");
    QTest::addColumn<bool>("forever");
    QTest::addColumn<bool>("expired");
    // Whether the deadline sits at the clock's last time point, by being forever or by being
    // clamped. 1e12 ms is about 32 years, or 1e18 ns, and needs no clamping.
    QTest::addColumn<bool>("atClockEnd");

    QTest::newRow("forever") << quint64(Deadline::Forever) << true << false << true;
    QTest::newRow("zero has expired") << quint64(0) << false << true << false;
    QTest::newRow("one minute") << quint64(60'000) << false << false << false;
    // The clock ends about 292 years after boot.
    QTest::newRow("1e12 ms fits the clock")
        << quint64(1'000'000'000'000) << false << false << false;
    QTest::newRow("1e13 ms saturates") << quint64(10'000'000'000'000) << false << false << true;
    QTest::newRow("2^63 ms saturates") << (quint64(1) << 63) << false << false << true;
    QTest::newRow("all ones minus one saturates")
        << quint64(Deadline::Forever - 1) << false << false << true;
}

void Tst_cevent::deadline()
{
    QFETCH(quint64, timeoutMs);
    QFETCH(bool, forever);
    QFETCH(bool, expired);
    QFETCH(bool, atClockEnd);

    const Deadline deadline(timeoutMs);
    QCOMPARE(deadline.isForever(), forever);
    QCOMPARE(deadline.hasExpired(), expired);
    // A saturated deadline shares this time point with a forever one, yet isForever() stays false
    // for it, so the time point alone does not tell them apart.
    QCOMPARE(deadline.timePoint() == Clock::time_point::max(), atClockEnd);
    if (!expired)
        QVERIFY(deadline.timePoint() > Clock::now());

    const milliseconds remaining = deadline.remaining();
    if (forever) {
        QCOMPARE(remaining, milliseconds::max());
    } else if (expired) {
        QCOMPARE(remaining.count(), 0);
    } else {
        // Checked before the cast below, which would turn a negative rest into a huge unsigned
        // number. The comparison is unsigned because 2^63 does not fit a signed count.
        QVERIFY(remaining.count() > 0);
        QVERIFY(uint64_t(remaining.count()) <= timeoutMs);
    }
}

void Tst_cevent::wakeups_data()
{
    QTest::addColumn<bool>("manualReset");
    QTest::addColumn<bool>("multi");
    QTest::addColumn<int>("woken");

    QTest::newRow("auto reset wakes one plain waiter") << false << false << 1;
    QTest::newRow("auto reset wakes one multi-wait") << false << true << 1;
    QTest::newRow("manual reset wakes every plain waiter") << true << false << 4;
    QTest::newRow("manual reset wakes every multi-wait") << true << true << 4;
}

// One set while four threads are blocked on the event.
void Tst_cevent::wakeups()
{
    QFETCH(bool, manualReset);
    QFETCH(bool, multi);
    QFETCH(int, woken);

    const int waiters = 4;
    // The second event, manual, releases the multi-waits at the end.
    Events events{manualReset, true};
    std::atomic<int> got{0};
    std::atomic<int> finished{0};
    int gotAfterSet = -1;
    {
        Threads threads;
        for (int i = 0; i < waiters; ++i) {
            threads.run([&] {
                int position = -1;
                const int result = multi
                    ? waitForMultipleEvents(events.data(), 2, false, 10'000, &position)
                    : waitForEvent(events[0], 10'000);
                // A plain wait leaves position at -1 and a multi-wait woken by the first event
                // writes 0, so both count. A multi-wait released by the second event writes 1 and
                // does not.
                if (result == 0 && position <= 0)
                    got.fetch_add(1);
                finished.fetch_add(1);
            });
        }
        std::this_thread::sleep_for(milliseconds(30));
        setEvent(events[0]);
        // Well inside the waits' time-out, which would release them anyway.
        (void)waitUntil([&] { return got.load() >= woken; }, milliseconds(2000));
        // The loop above ends as soon as enough waiters are through. This pause lets a surplus one
        // show up, such as a second thread woken by a single auto-reset set.
        std::this_thread::sleep_for(milliseconds(50));
        gotAfterSet = got.load();

        setEvent(events[1]);
        (void)waitUntil([&] {
            if (finished.load() == waiters)
                return true;
            // Plain waits do not watch the second event, and an auto-reset set frees just one of
            // them. Two sets may also merge into one signal, so the set is repeated each round
            // until all four threads are done. The count under test was saved before this.
            setEvent(events[0]);
            return false;
        });
    }
    QCOMPARE(gotAfterSet, woken);
}

void Tst_cevent::alreadySignalled_data()
{
    QTest::addColumn<bool>("firstSet");
    QTest::addColumn<bool>("secondManual");
    QTest::addColumn<int>("position");
    // What a poll of the second event returns after the wait: ETIMEDOUT if the wait took its
    // signal, 0 if the signal is still there.
    QTest::addColumn<int>("secondAfter");

    QTest::newRow("second already signalled") << false << false << 1 << int(ETIMEDOUT);
    QTest::newRow("both signalled: the first wins, the second keeps its signal")
        << true << false << 0 << 0;
    QTest::newRow("manual second stays signalled") << false << true << 1 << 0;
}

void Tst_cevent::alreadySignalled()
{
    QFETCH(bool, firstSet);
    QFETCH(bool, secondManual);
    QFETCH(int, position);
    QFETCH(int, secondAfter);

    Events events{false, secondManual};
    if (firstSet)
        setEvent(events[0]);
    setEvent(events[1]);

    int seenPosition = -2;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(waitForMultipleEvents(events.data(), 2, false, 5000, &seenPosition), 0);
    // The wait may last 5 s, so an end within 1 s shows that it saw the signal already present
    // instead of sleeping through it.
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(seenPosition, position);
    // Holds for every row: the first event was either never set or had its signal taken by the
    // wait.
    QCOMPARE(pollOne(events[0]), int(ETIMEDOUT));
    QCOMPARE(pollOne(events[1]), secondAfter);
}

void Tst_cevent::staleRegistration_data()
{
    QTest::addColumn<bool>("waitAll");
    QTest::addColumn<bool>("secondSignalled");
    QTest::addColumn<quint64>("timeoutMs");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("position");

    QTest::newRow("wait any polled") << false << false << quint64(0) << int(ETIMEDOUT) << -1;
    QTest::newRow("wait any timed out") << false << false << quint64(20) << int(ETIMEDOUT) << -1;
    // The wait ends through the second event and takes its signal, while the first one never
    // fired.
    QTest::newRow("wait any satisfied by the other event") << false << true << quint64(0) << 0 << 1;
    QTest::newRow("wait all timed out") << true << false << quint64(20) << int(ETIMEDOUT) << 2;
}

// A finished multi-wait leaves registrations behind; they must not swallow
// later signals.
void Tst_cevent::staleRegistration()
{
    QFETCH(bool, waitAll);
    QFETCH(bool, secondSignalled);
    QFETCH(quint64, timeoutMs);
    QFETCH(int, result);
    QFETCH(int, position);

    Events events{false, false};
    if (secondSignalled)
        setEvent(events[1]);
    int seenPosition = -2;
    QCOMPARE(waitForMultipleEvents(events.data(), 2, waitAll, timeoutMs, &seenPosition), result);
    QCOMPARE(seenPosition, position);

    // Both events are non-signalled here. If a registration of the finished wait took one of these
    // new signals, the poll below would return ETIMEDOUT instead of 0.
    setEvent(events[0]);
    setEvent(events[1]);
    QCOMPARE(pollOne(events[0]), 0);
    QCOMPARE(pollOne(events[1]), 0);
}

void Tst_cevent::setWhileWaiting_data()
{
    QTest::addColumn<bool>("waitAll");
    QTest::addColumn<QList<int>>("setBefore");
    QTest::addColumn<QList<int>>("setWhileWaiting");
    // For wait-any, the index of the event that ended the wait; a wait-all that succeeds reports
    // 0, whichever event came last.
    QTest::addColumn<int>("position");

    QTest::newRow("any: the one set while waiting") << false << QList<int>{} << QList<int>{1} << 1;
    // Whether the sets come before, during or after the wait's registrations,
    // the first one is taken and the second keeps its signal.
    QTest::newRow("any: the first set wins") << false << QList<int>{} << QList<int>{0, 2} << 0;
    QTest::newRow("all: every one set before") << true << QList<int>{0, 1, 2} << QList<int>{} << 0;
    QTest::newRow("all: some before, the rest while waiting")
        << true << QList<int>{1} << QList<int>{2, 0} << 0;
    QTest::newRow("all: every one set while waiting")
        << true << QList<int>{} << QList<int>{0, 1, 2} << 0;
}

void Tst_cevent::setWhileWaiting()
{
    QFETCH(bool, waitAll);
    QFETCH(QList<int>, setBefore);
    QFETCH(QList<int>, setWhileWaiting);
    QFETCH(int, position);

    Events events{false, false, false};
    for (int i : setBefore)
        setEvent(events[i]);
    int result = -1;
    int seenPosition = -2;
    {
        Threads threads;
        threads.run([&] {
            result = waitForMultipleEvents(events.data(), 3, waitAll, 5000, &seenPosition);
        });
        std::this_thread::sleep_for(milliseconds(20));
        for (int i : setWhileWaiting)
            setEvent(events[i]);
    }
    QCOMPARE(result, 0);
    QCOMPARE(seenPosition, position);

    // Each signal went to the wait exactly once or is still there, and no
    // registration left behind takes a new one.
    for (int i = 0; i < 3; ++i) {
        // A signal survives only in wait-any, on an event that was set but not chosen. With sets
        // on 0 and 2 and position 0, event 2 still polls as signalled while 0 and 1 time out.
        const bool keeps = !waitAll && i != position && setWhileWaiting.contains(i);
        QCOMPARE(pollOne(events[i]), keeps ? 0 : int(ETIMEDOUT));
        // The poll above left the event empty, so this signal is new and must reach the next poll.
        setEvent(events[i]);
        QCOMPARE(pollOne(events[i]), 0);
    }
}

// The multi-wait is registered first: an auto-reset set goes to it, and the
// plain wait blocked on the same event keeps waiting.
void Tst_cevent::multiWaitGoesBeforePlainWait()
{
    Events events{false, false};
    CEvent *event = events[0];
    CEvent *probe = events[1];
    int plainResult = -1;
    int multiResult = -1;
    int multiPosition = -2;
    std::atomic<bool> plainDone{false};
    std::atomic<bool> multiDone{false};
    bool registered = false;
    bool multiGotIt = false;
    bool plainWaitedOn = false;
    {
        Threads threads;
        threads.run([&] {
            plainResult = waitForEvent(event, 5000);
            plainDone.store(true);
        });
        // Lets the plain wait block first, so the multi-wait cannot win merely by having arrived
        // earlier.
        std::this_thread::sleep_for(milliseconds(20));
        threads.run([&] {
            CEvent *list[] = {event, probe};
            multiResult = waitForMultipleEvents(list, 2, true, 5000, &multiPosition);
            multiDone.store(true);
        });
        // The wait registers in array order: once the probe's signal no
        // longer stays with the probe, the wait is registered on the event.
        registered = waitUntil([&] {
            // While the wait is not registered, the signal stays and the poll takes it back, so
            // the next round starts afresh. A poll that finds nothing means the wait has it, and
            // then only the first event is missing.
            setEvent(probe);
            return pollOne(probe) != 0;
        });
        setEvent(event);
        multiGotIt = waitUntil([&] { return multiDone.load(); });
        // Time for the plain wait to return, should the one signal have reached it as well.
        std::this_thread::sleep_for(milliseconds(20));
        plainWaitedOn = !plainDone.load();
        // The multi-wait is over, so this signal goes to the plain wait, which must return 0 well
        // before its 5 s are up.
        setEvent(event);
    }
    QVERIFY(registered);
    QVERIFY(multiGotIt);
    QCOMPARE(multiResult, 0);
    QCOMPARE(multiPosition, 0);
    QVERIFY(plainWaitedOn);
    QCOMPARE(plainResult, 0);
}

// Setters race multi-waits that keep timing out. Each setter sets again only
// once its last signal was taken, so a signal handed to a wait that then
// reported a time-out shows up as a setter that never sees its signal taken.
void Tst_cevent::settersRaceTimedOutWaiters()
{
    const int eventCount = 4;
    const int waiterCount = 4;
    const int rounds = 300;
    Events events{false, false, false, false};
    std::atomic<int> taken[eventCount] = {};
    std::atomic<bool> stop{false};
    // Index of an event whose signal was not taken within 3 s, or -1. Once it is set, the other
    // setters stop too.
    std::atomic<int> lostAt{-1};
    {
        Threads waiters;
        for (int w = 0; w < waiterCount; ++w) {
            waiters.run([&, w] {
                // Even sums poll and odd ones wait 1 ms. Adding the thread's number puts
                // neighbouring threads out of step, so both kinds tend to run at the same time.
                for (uint64_t n = 0; !stop.load(); ++n) {
                    int position = -1;
                    // Polls and 1 ms waits: many time-outs while setters run.
                    if (waitForMultipleEvents(events.data(), eventCount, false, (n + w) % 2,
                                              &position) == 0)
                        taken[position].fetch_add(1);
                }
            });
        }
        // A plain waiter competes for the first event as well.
        waiters.run([&] {
            while (!stop.load()) {
                if (waitForEvent(events[0], 1) == 0)
                    taken[0].fetch_add(1);
            }
        });

        Threads setters;
        for (int e = 0; e < eventCount; ++e) {
            setters.run([&, e] {
                for (int round = 1; round <= rounds && lostAt.load() < 0; ++round) {
                    setEvent(events[e]);
                    // Each event has one setter, which waits here until the count reaches its
                    // round. Two sets therefore never merge into one signal, and the final count
                    // can be compared exactly.
                    if (!waitUntil([&] { return taken[e].load() >= round; }, milliseconds(3000)))
                        lostAt.store(e);
                }
            });
        }
        // The setters must finish while the waiters still run; stopping the waiters first would
        // leave the last signals with no one to take them.
        setters.joinAll();
        stop.store(true);
    }

    QCOMPARE(lostAt.load(), -1);
    for (int e = 0; e < eventCount; ++e) {
        // Fewer than 300 would mean a lost signal, more would mean one signal handed to two waits.
        QCOMPARE(taken[e].load(), rounds);
        QCOMPARE(pollOne(events[e]), int(ETIMEDOUT));
    }
}

QTEST_GUILESS_MAIN(Tst_cevent)
#include "tst_cevent.moc"
