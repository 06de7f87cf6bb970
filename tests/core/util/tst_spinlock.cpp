/*
 * Checks that a spin lock lets one thread in at a time and that try_lock() fails while the lock is
 * held and works again after unlock(). The contention test varies thread count, rounds and hold
 * time by data row, then judges the lock by a shared counter and an overlap flag once the threads
 * are joined.
 */
#include <core/util/spinlock.h>

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class Tst_spinlock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void excludes_data();
    void excludes();
    void tryLock();
};

void Tst_spinlock::excludes_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<bool>("longHold"); // long enough for the waiters to yield
    QTest::newRow("two threads, short sections") << 2 << 200000 << false;
    QTest::newRow("more threads than turns") << 8 << 20000 << false;
    QTest::newRow("sections that outlast the spin") << 3 << 40 << true;
}

// A plain counter and a section that reads, waits and writes it back: any
// two holders at once lose an increment (and ThreadSanitizer sees the race).
void Tst_spinlock::excludes()
{
    QFETCH(int, threads);
    QFETCH(int, rounds);
    QFETCH(bool, longHold);
    SpinLock lock;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Capturing by reference works because the joins below come before these locals go out of
        // scope.
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const std::lock_guard<SpinLock> hold(lock);
                // The overlap check is atomic so that it adds no data race of its own; counter is
                // guarded by the lock alone.
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                const long seen = counter;
                if (longHold)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                counter = seen + 1;
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    QVERIFY(!overlapped);
    // Widened before multiplying; the first row must end at 2 * 200000 = 400000.
    QCOMPARE(counter, long(threads) * rounds);
}

void Tst_spinlock::tryLock()
{
    SpinLock lock;
    QVERIFY(lock.try_lock());
    // Starts as true, so the check after the join passes only if the attempt returned false.
    bool other = true;
    std::thread([&] { other = lock.try_lock(); }).join();
    QVERIFY(!other);
    lock.unlock();
    std::thread([&] {
        other = lock.try_lock();
        if (other)
            lock.unlock();
    }).join();
    QVERIFY(other);
}

QTEST_APPLESS_MAIN(Tst_spinlock)
#include "tst_spinlock.moc"
