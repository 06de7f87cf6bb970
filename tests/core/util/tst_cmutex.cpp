/*
 * Checks that one thread can lock the same mutex several times and that another thread gets it
 * only after as many unlocks. Each row takes its levels, starts a contender that sets a flag once
 * it has the mutex, then releases level by level while watching that flag. Rows on the shared
 * urbLock() object must leave it unlocked, because the next such row uses the same one.
 */
#include <core/util/cmutex.h>

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class Tst_cmutex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void levels_data();
    void levels();
};

static bool waitFor(const std::atomic<bool> &flag, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Tst_cmutex::levels_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("throughLocker");
    QTest::addColumn<bool>("processWide");

    QTest::newRow("one level") << 1 << false << false;
    QTest::newRow("two levels") << 2 << false << false;
    QTest::newRow("three levels through lockers") << 3 << true << false;
    QTest::newRow("URB lock, two levels") << 2 << false << true;
    QTest::newRow("URB lock, two levels through lockers") << 2 << true << true;
}

// The owning thread locks several levels without blocking; a second thread
// gets the mutex only once every level is released.
void Tst_cmutex::levels()
{
    QFETCH(int, levels);
    QFETCH(bool, throughLocker);
    QFETCH(bool, processWide);

    CMutex ownMutex;
    CMutex &mutex = processWide ? urbLock() : ownMutex;

    std::vector<std::unique_ptr<CMutexLocker>> lockers;
    for (int i = 0; i < levels; ++i) {
        if (throughLocker)
            lockers.push_back(std::make_unique<CMutexLocker>(mutex));
        else
            QCOMPARE(mutex.lock(), 0);
    }

    std::atomic<bool> acquired{false};
    std::thread contender([&] {
        mutex.lock();
        acquired.store(true);
        (void)mutex.unlock();
    });

    bool heldOff = true;
    int unlockFailures = 0;
    for (int i = 0; i < levels; ++i) {
        // The pause gives the contender time to get in too early. With two levels the flag is read
        // once while two are held and once while one is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        heldOff = heldOff && !acquired.load();
        if (throughLocker)
            lockers.pop_back();
        else if (mutex.unlock() != 0)
            ++unlockFailures;
    }
    const bool gotIt = waitFor(acquired, std::chrono::seconds(5));
    if (gotIt)
        contender.join();
    else
        contender.detach();   // stuck on a broken mutex; the test fails below
    // The checks wait until the thread is joined or detached: a failing one returns from the
    // function, and destroying a joinable std::thread ends the process.
    QVERIFY2(heldOff, "the second thread got the mutex while a level was held");
    QCOMPARE(unlockFailures, 0);
    QVERIFY(gotIt);

    // One unlock more than locked is refused, not reported as success.
    QCOMPARE(mutex.unlock(), EPERM);
}

QTEST_GUILESS_MAIN(Tst_cmutex)
#include "tst_cmutex.moc"
