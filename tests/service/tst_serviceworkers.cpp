/*
 * Runs the service's CWaitThread, which waits on an event and reports signals and time-outs, and
 * its Cleaner, which removes expired per-port settings. The table-driven slots take their rows
 * from the slot of the same name ending in _data, and QTest calls init() before each row, so the
 * settings sandbox starts empty every time. The wait tests count through queued connections, so
 * their counters move only while the test thread processes events. The cleaner test writes
 * settings, cleans at a fixed time and reads the settings back.
 */
#include <service/src/cleaner.h>
#include <service/src/cwaitthread.h>
#include <service/src/servicesettings.h>

#include <core/util/uniqueevent.h>

#include <tests/support/testsettings.h>

#include <QElapsedTimer>
#include <QSettings>
#include <QTest>

#include <climits>

class TestServiceWorkers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void stopBeforeStart();
    void waitThread_data();
    void waitThread();
    void cleaner_data();
    void cleaner();

private:
    TestSettingsSandbox m_sandbox;
};

void TestServiceWorkers::init()
{
    m_sandbox.clear();
}

// A thread that was never started has nothing to wait for, so stop() must return at once despite
// the unlimited time-out.
void TestServiceWorkers::stopBeforeStart()
{
    CWaitThread thread(nullptr, UINT32_MAX, true);
    QElapsedTimer clock;
    clock.start();
    thread.stop();
    QVERIFY(clock.elapsed() < 500);
    QVERIFY(!thread.isRunning());
}

void TestServiceWorkers::waitThread_data()
{
    QTest::addColumn<bool>("watched");
    QTest::addColumn<uint>("timeoutMs");
    QTest::addColumn<bool>("loop");
    QTest::addColumn<int>("signals");
    QTest::addColumn<int>("minTimeouts");
    QTest::addColumn<bool>("endsAlone");

    QTest::newRow("no watched event ends at once") << false << uint(UINT32_MAX) << true << 0 << 0 << true;
    QTest::newRow("one wait times out and ends") << true << 50u << false << 0 << 1 << true;
    QTest::newRow("one signal ends a single wait") << true << uint(UINT32_MAX) << false << 1 << 0 << true;
    QTest::newRow("a loop signals each event") << true << uint(UINT32_MAX) << true << 3 << 0 << false;
    // The 20 ms waits must time out at least twice before the two signals are sent, which shows
    // that a time-out does not end a loop.
    QTest::newRow("a loop goes on after time-outs") << true << 20u << true << 2 << 2 << false;
}

void TestServiceWorkers::waitThread()
{
    QFETCH(bool, watched);
    QFETCH(uint, timeoutMs);
    QFETCH(bool, loop);
    QFETCH(int, signals);
    QFETCH(int, minTimeouts);
    QFETCH(bool, endsAlone);

    // Declared outside the block below, so the event outlives the thread that is given its raw
    // pointer.
    const UniqueEvent owned = UniqueEvent::create(false, false);
    CEvent *event = owned.get();
    QVERIFY(event);
    int events = 0;
    int timeouts = 0;
    {
        CWaitThread thread(nullptr, timeoutMs, loop);
        if (watched)
            thread.setWatchedEvent(event);
        QCOMPARE(thread.watchedEvent(), watched ? event : nullptr);
        // Counted in this thread: the signals come from the wait thread.
        connect(&thread, &CWaitThread::eventOccured, this, [&] { ++events; }, Qt::QueuedConnection);
        connect(&thread, &CWaitThread::timeoutOccured, this, [&] { ++timeouts; }, Qt::QueuedConnection);
        thread.start();

        if (minTimeouts > 0)
            QTRY_VERIFY_WITH_TIMEOUT(timeouts >= minTimeouts, 5000);
        for (int i = 1; i <= signals; ++i) {
            QVERIFY(setEvent(event) == 0);
            // One at a time: an auto-reset event holds one signal.
            QTRY_COMPARE_WITH_TIMEOUT(events, i, 5000);
        }
        if (endsAlone) {
            QVERIFY(thread.wait(5000));
        } else {
            // Gives a thread that would wrongly end by itself time to do so; stop() must then
            // break even an unlimited wait.
            QTest::qWait(50);
            QVERIFY(thread.isRunning());
            QElapsedTimer clock;
            clock.start();
            thread.stop();
            QVERIFY(clock.elapsed() < 2000);
            QVERIFY(thread.isFinished());
        }
    }
    // Delivers signals still queued when the thread was destroyed, so a surplus event would show
    // in the count.
    QCoreApplication::processEvents();
    QCOMPARE(events, signals);
    if (minTimeouts == 0 && timeoutMs == UINT32_MAX)
        QCOMPARE(timeouts, 0);
}

void TestServiceWorkers::cleaner_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("stays");

    // Must equal the time cleaner() passes to cleanAt(). One second of grace applies: 1699999999
    // stays, 1699999998 goes.
    constexpr qint64 now = 1700000000;
    const QString v4 = QStringLiteral("192.0.2.10");
    QTest::newRow("port key 1 s in the past stays") << v4 << "usbPortKeyExpiresAt3" << QVariant(now - 1) << true;
    QTest::newRow("port key 2 s in the past goes") << v4 << "usbPortKeyExpiresAt3" << QVariant(now - 2) << false;
    QTest::newRow("auto-disconnect 2 s in the past goes") << v4 << "autoDisconnectAt20" << QVariant(now - 2)
                                                          << false;
    QTest::newRow("auto-disconnect ahead stays") << v4 << "autoDisconnectAt1" << QVariant(now + 600) << true;
    QTest::newRow("now stays") << v4 << "autoDisconnectAt1" << QVariant(now) << true;
    QTest::newRow("no number reads as 0 and goes") << v4 << "usbPortKeyExpiresAt7" << QVariant("soon") << false;
    QTest::newRow("port 21 is never cleaned") << v4 << "usbPortKeyExpiresAt21" << QVariant(0) << true;
    // Subtracting this value from the current time would overflow qint64.
    QTest::newRow("the least number goes") << v4 << "autoDisconnectAt2" << QVariant(LLONG_MIN) << false;
    QTest::newRow("other per-port keys stay") << v4 << "autoDisconnectTimeout4" << QVariant(1) << true;
    QTest::newRow("IPv6 server group") << QStringLiteral("fe80::1") << "usbPortKeyExpiresAt2" << QVariant(now - 60)
                                       << false;
}

void TestServiceWorkers::cleaner()
{
    QFETCH(QString, server);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, stays);
    const QString path = QStringLiteral("slots/") + server + QLatin1Char('/') + key;
    // Shares the usbPortKey prefix with the expiry keys but is no expiry key, so it must survive
    // in each row.
    const QString neighbour = QStringLiteral("slots/") + server + QStringLiteral("/usbPortKey3");
    {
        // The block destroys this QSettings, which writes out its changes, before the cleaner
        // runs.
        const std::unique_ptr<QSettings> settings = managerSettings();
        settings->setValue(path, value);
        settings->setValue(neighbour, QStringLiteral("secret"));
    }

    Cleaner::cleanAt(1700000000);

    const std::unique_ptr<QSettings> settings = managerSettings();
    QCOMPARE(settings->contains(path), stays);
    QVERIFY(settings->contains(neighbour));
}

QTEST_GUILESS_MAIN(TestServiceWorkers)
#include "tst_serviceworkers.moc"
