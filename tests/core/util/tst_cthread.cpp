/*
 * Runs callbacks on a CThread and checks what start() and join() report and when join() returns.
 * The callbacks get a pointer to a struct on the test's stack and leave their results there in
 * atomics, which the test reads after joining. That struct therefore has to outlive the thread.
 */
#include <core/util/cthread.h>
#include <core/util/uniqueevent.h>

#include <QtTest>

#include <atomic>

class Tst_cthread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startAndJoin_data();
    void startAndJoin();
    void joinWaitsForTheCallback();
};

namespace {
struct Run
{
    std::atomic<int> calls{0};
    std::atomic<void *> seen{nullptr};
};

int returnAtOnce(void *userData)
{
    Run *run = static_cast<Run *>(userData);
    run->seen.store(userData);
    run->calls.fetch_add(1);
    return 0;
}

struct StopRun
{
    CEvent *stop = nullptr;
    // Stays -1 until the wait has returned, so the test can tell a waiting callback from a
    // finished one.
    std::atomic<int> waitResult{-1};
};

int waitForStop(void *userData)
{
    StopRun *run = static_cast<StopRun *>(userData);
    run->waitResult.store(waitForEvent(run->stop, 5000));
    return 0;
}
} // namespace

void Tst_cthread::startAndJoin_data()
{
    QTest::addColumn<bool>("withCallback");
    QTest::addColumn<bool>("started");
    QTest::addColumn<int>("calls");

    QTest::newRow("no callback") << false << false << 0;
    QTest::newRow("callback returns at once") << true << true << 1;
}

void Tst_cthread::startAndJoin()
{
    QFETCH(bool, withCallback);
    QFETCH(bool, started);
    QFETCH(int, calls);

    Run run;
    CThread thread;
    QCOMPARE(thread.start(withCallback ? &returnAtOnce : nullptr, &run), started);
    // A started thread joins even when it ended long before; without one
    // there is nothing to join.
    QCOMPARE(thread.join(), started);
    QCOMPARE(run.calls.load(), calls);
    if (started)
        QCOMPARE(run.seen.load(), static_cast<void *>(&run));
    // The handle is gone after one join: a second one is refused.
    QVERIFY(!thread.join());
}

void Tst_cthread::joinWaitsForTheCallback()
{
    StopRun run;
    const UniqueEvent stop = UniqueEvent::create(false, false);
    run.stop = stop.get();
    CThread thread;
    QVERIFY(thread.start(&waitForStop, &run));
    // Gives the callback time to run on if its wait does not block; waitResult would then no
    // longer be -1.
    QTest::qSleep(20);
    const int beforeStop = run.waitResult.load();
    setEvent(run.stop);
    const bool joined = thread.join();

    // Compared only after the join, since a failing check returns at once and would destroy run
    // and stop while the callback may still use them.
    QCOMPARE(beforeStop, -1);
    QVERIFY(joined);
    // Joined means ended: the callback's last write is visible.
    QCOMPARE(run.waitResult.load(), 0);
}

QTEST_GUILESS_MAIN(Tst_cthread)
#include "tst_cthread.moc"
