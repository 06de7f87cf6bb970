#include <core/util/busypoll.h>

#include <QtTest>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose read end is what the waits watch.
struct Pipe
{
    int fds[2] = {-1, -1};
    Pipe() { QVERIFY(::pipe(fds) == 0); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void put() const { QCOMPARE(::write(fds[1], "x", 1), ssize_t(1)); }
};

class Tst_busypoll : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void waits_data();
    void waits();
    void spinsOnlyForCloseTraffic_data();
    void spinsOnlyForCloseTraffic();
    void windowFromVariable_data();
    void windowFromVariable();
    void roadSpinsOnlyWhenAsked_data();
    void roadSpinsOnlyWhenAsked();
    void spinEndsWithItsWindow();
    void pausesAfterFruitlessSpins_data();
    void pausesAfterFruitlessSpins();
};

// The rule the road had before its spin became opt-in: a wide window, and
// traffic within it counts as a stream.
constexpr std::chrono::microseconds WideWindow{500};

void Tst_busypoll::waits_data()
{
    QTest::addColumn<bool>("recent");        // two messages just before: the wait spins first
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("writeAfterMs");   // -1: nothing comes
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("leastMs");
    QTest::addColumn<int>("mostMs");

    QTest::newRow("ready at once") << true << 1000 << 0 << 1 << 0 << 200;
    QTest::newRow("idle, data comes") << false << 1000 << 40 << 1 << 30 << 900;
    QTest::newRow("spinning, data comes in the spin") << true << 1000 << 0 << 1 << 0 << 200;
    QTest::newRow("spinning, data comes after the spin") << true << 1000 << 40 << 1 << 30 << 900;
    QTest::newRow("spinning, forever, data comes") << true << -1 << 40 << 1 << 30 << 900;
    // The spin is part of the time-out, not added to it nor ending it early.
    QTest::newRow("spinning, time-out") << true << 30 << -1 << 0 << 29 << 400;
    QTest::newRow("idle, time-out") << false << 30 << -1 << 0 << 29 << 400;
    QTest::newRow("zero time-out never spins") << true << 0 << -1 << 0 << 0 << 50;
}

void Tst_busypoll::waits()
{
    QFETCH(bool, recent);
    QFETCH(int, timeoutMs);
    QFETCH(int, writeAfterMs);
    QFETCH(int, expected);
    QFETCH(int, leastMs);
    QFETCH(int, mostMs);

    Pipe pipe;
    BusyPoll waiting(WideWindow, WideWindow);
    if (recent) {
        waiting.noteTraffic();
        waiting.noteTraffic();
    }
    std::thread writer;
    if (writeAfterMs == 0)
        pipe.put();
    else if (writeAfterMs > 0)
        writer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(writeAfterMs));
            pipe.put();
        });
    pollfd fds[1] = {{pipe.fds[0], POLLIN, 0}};
    const Clock::time_point start = Clock::now();
    const int ready = waiting.poll(fds, 1, timeoutMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (writer.joinable())
        writer.join();
    QCOMPARE(ready, expected);
    if (expected > 0)
        QVERIFY(fds[0].revents & POLLIN);
    QVERIFY2(took >= leastMs && took <= mostMs, qPrintable(QStringLiteral("%1 ms").arg(took)));
}

void Tst_busypoll::spinsOnlyForCloseTraffic_data()
{
    QTest::addColumn<QList<int>>("messagesAtUs"); // times of the messages seen before the wait
    QTest::addColumn<int>("waitAtUs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("spins");

    QTest::newRow("nothing seen yet") << QList<int>{} << 0 << 1000 << false;
    QTest::newRow("one message") << QList<int>{0} << 10 << 1000 << false;
    QTest::newRow("two close together") << QList<int>{0, 100} << 110 << 1000 << true;
    QTest::newRow("two close together, forever") << QList<int>{0, 100} << 110 << -1 << true;
    QTest::newRow("two close together, zero time-out") << QList<int>{0, 100} << 110 << 0 << false;
    QTest::newRow("two a window apart") << QList<int>{0, 500} << 510 << 1000 << true;
    // A mouse's reports, every millisecond.
    QTest::newRow("two further apart") << QList<int>{0, 1000} << 1010 << 1000 << false;
    QTest::newRow("close, then far apart") << QList<int>{0, 100, 1500} << 1510 << 1000 << false;
    QTest::newRow("far apart, then close") << QList<int>{0, 1500, 1600} << 1610 << 1000 << true;
    QTest::newRow("close, but long ago") << QList<int>{0, 100} << 2500 << 1000 << false;
}

// The policy alone, on a clock of our own: no timing of real waits.
void Tst_busypoll::spinsOnlyForCloseTraffic()
{
    QFETCH(QList<int>, messagesAtUs);
    QFETCH(int, waitAtUs);
    QFETCH(int, timeoutMs);
    QFETCH(bool, spins);

    BusyPoll waiting(WideWindow, WideWindow);
    const Clock::time_point origin = Clock::now() - std::chrono::seconds(10);
    for (int at : messagesAtUs)
        waiting.noteTraffic(origin + std::chrono::microseconds(at));
    QCOMPARE(waiting.wouldSpin(timeoutMs, origin + std::chrono::microseconds(waitAtUs)), spins);
}

void Tst_busypoll::windowFromVariable_data()
{
    QTest::addColumn<QByteArray>("value"); // "<unset>": the variable is not there
    QTest::addColumn<int>("windowUs");

    QTest::newRow("unset: no spin") << QByteArray("<unset>") << 0;
    QTest::newRow("empty: no spin") << QByteArray("") << 0;
    QTest::newRow("zero: no spin") << QByteArray("0") << 0;
    QTest::newRow("below the bound") << QByteArray("20") << 20;
    QTest::newRow("at the bound") << QByteArray("50") << 50;
    QTest::newRow("above the bound: the bound") << QByteArray("500") << 50;
    QTest::newRow("far above the bound: the bound") << QByteArray("99999999999999999999") << 50;
    QTest::newRow("negative: no spin") << QByteArray("-20") << 0;
    QTest::newRow("with a unit: no spin") << QByteArray("20us") << 0;
    QTest::newRow("not a number: no spin") << QByteArray("fast") << 0;
}

void Tst_busypoll::windowFromVariable()
{
    QFETCH(QByteArray, value);
    QFETCH(int, windowUs);

    const QByteArray saved = qgetenv(BusyPoll::Variable);
    const bool hadIt = qEnvironmentVariableIsSet(BusyPoll::Variable);
    if (value == "<unset>")
        qunsetenv(BusyPoll::Variable);
    else
        qputenv(BusyPoll::Variable, value);
    const std::chrono::microseconds window = BusyPoll::forRoad().window();
    if (hadIt)
        qputenv(BusyPoll::Variable, saved);
    else
        qunsetenv(BusyPoll::Variable);
    QCOMPARE(int(window.count()), windowUs);
}

void Tst_busypoll::roadSpinsOnlyWhenAsked_data()
{
    QTest::addColumn<int>("windowUs");
    QTest::addColumn<bool>("replyOutstanding");
    QTest::addColumn<int>("gapUs"); // between the last two messages; the wait comes 10 us after the last
    QTest::addColumn<bool>("spins");

    QTest::newRow("default: a stream does not spin") << 0 << true << 20 << false;
    QTest::newRow("opted in: a stream with a reply outstanding spins") << 50 << true << 20 << true;
    QTest::newRow("opted in: a stream at the gap spins") << 50 << true << 250 << true;
    QTest::newRow("opted in: nothing outstanding does not spin") << 50 << false << 20 << false;
    QTest::newRow("opted in: a device polled every 300 us does not spin") << 50 << true << 300 << false;
    QTest::newRow("opted in: a mouse's reports do not spin") << 50 << true << 1000 << false;
}

void Tst_busypoll::roadSpinsOnlyWhenAsked()
{
    QFETCH(int, windowUs);
    QFETCH(bool, replyOutstanding);
    QFETCH(int, gapUs);
    QFETCH(bool, spins);

    BusyPoll waiting{std::chrono::microseconds(windowUs)};
    waiting.setReplyOutstanding(replyOutstanding);
    const Clock::time_point origin = Clock::now() - std::chrono::seconds(10);
    waiting.noteTraffic(origin);
    waiting.noteTraffic(origin + std::chrono::microseconds(gapUs));
    QCOMPARE(waiting.wouldSpin(1000, origin + std::chrono::microseconds(gapUs + 10)), spins);
}

// A spin that finds nothing gives up after its window, not after the wait's
// time-out: the thread then blocks.
void Tst_busypoll::spinEndsWithItsWindow()
{
    Pipe pipe;
    BusyPoll waiting(BusyPoll::MaxWindow);
    pollfd fds[1] = {{pipe.fds[0], POLLIN, 0}};
    const Clock::time_point start = Clock::now();
    QCOMPARE(waiting.spin(fds, 1), 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    QVERIFY(took >= BusyPoll::MaxWindow);
    // A loaded machine may hold the thread between two polls for a while.
    QVERIFY2(took < 20ms, qPrintable(QStringLiteral("%1 us").arg(took.count())));
}

void Tst_busypoll::pausesAfterFruitlessSpins_data()
{
    // Each step: x a spin that finds nothing, c a spin that catches its
    // message, m a message taken by a blocking wait. Before each step,
    // whether the rule would spin (y/n); then whether it spins after them.
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<QByteArray>("spinsBefore");
    QTest::addColumn<bool>("spinsAfter");

    QTest::newRow("catching, it goes on spinning") << QByteArray("cc") << QByteArray("yy") << true;
    QTest::newRow("nothing caught: the next wait blocks") << QByteArray("xm") << QByteArray("yn") << true;
    QTest::newRow("in a row: the pause doubles") << QByteArray("xmxmmxmmmm") << QByteArray("ynynnynnnn") << true;
    QTest::newRow("a catch ends the pause") << QByteArray("xmxmmcxm") << QByteArray("ynynnyyn") << true;
    QTest::newRow("blocking waits before the pause is over") << QByteArray("xmxm") << QByteArray("ynyn") << false;

    QByteArray steps;
    QByteArray before;
    for (int pause = 1, round = 0; round < 9; ++round, pause = std::min(2 * pause, BusyPoll::MaxSkippedWaits)) {
        steps += 'x' + QByteArray(pause, 'm');
        before += 'y' + QByteArray(pause, 'n');
    }
    QTest::newRow("the pause has a bound") << steps << before << true;
}

// Real spins on a pipe (a spin is its window long), the stream rule kept
// wide so that a slow machine's gaps do not decide.
void Tst_busypoll::pausesAfterFruitlessSpins()
{
    QFETCH(QByteArray, steps);
    QFETCH(QByteArray, spinsBefore);
    QFETCH(bool, spinsAfter);

    Pipe pipe;
    BusyPoll waiting(BusyPoll::MaxWindow, std::chrono::seconds(10), std::chrono::seconds(100));
    waiting.noteTraffic();
    waiting.noteTraffic();
    pollfd fds[1] = {{pipe.fds[0], POLLIN, 0}};
    for (int i = 0; i < steps.size(); ++i) {
        QVERIFY2(waiting.wouldSpin(1000) == (spinsBefore.at(i) == 'y'), qPrintable(QStringLiteral("step %1").arg(i)));
        switch (steps.at(i)) {
        case 'x':
            QCOMPARE(waiting.spin(fds, 1), 0);
            break;
        case 'c': {
            pipe.put();
            QCOMPARE(waiting.spin(fds, 1), 1);
            char byte = 0;
            QCOMPARE(::read(pipe.fds[0], &byte, 1), ssize_t(1));
            break;
        }
        default:
            waiting.noteTraffic();
        }
    }
    QCOMPARE(waiting.wouldSpin(1000), spinsAfter);
}

QTEST_APPLESS_MAIN(Tst_busypoll)
#include "tst_busypoll.moc"
