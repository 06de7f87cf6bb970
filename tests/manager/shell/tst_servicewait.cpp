// The main window's wait for the service, by what the service does: the
// closing box, when it shows, and when the program ends; a drop and a return
// while the window works.

#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include <manager/src/ctimeoutmsgbox.h>
#include <manager/src/cvusbmanager.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// A step the test takes at a time after the window was made.
struct Step
{
    int atMs = 0;
    std::function<void(FakeService &, CVUsbManager &)> action;
};
using Steps = QList<Step>;

struct Outcome
{
    int boxes = 0;         // distinct closing boxes seen
    qint64 boxAtMs = -1;   // when the first one showed
    QString firstButton;   // its OK button's first text
    qint64 quitAtMs = -1;  // when the event loop ended; -1: still ran at the limit
    int exitCode = -1;
    int greetings = 0;     // hellos the service sent: one per wait that reached it
    int loads = 0;         // initial settings loaded after a wait
    int updateChecks = 0;  // automatic update checks started
    qint64 loadAtMs = -1;  // when the first load was seen
    qint64 checkAtMs = -1; // when the first update check was seen
};

Outcome runWindow(FakeService &service, const Steps &steps, int limitMs)
{
    Outcome outcome;
    // The fixture's selection list is empty.
    FirstStartAnswer firstStart;
    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<CVUsbManager>();
    window->show();

    QList<QPointer<CTimeoutMsgBox>> seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&]() {
        if (outcome.loadAtMs < 0 && window && window->initialSettingsLoads() > 0)
            outcome.loadAtMs = clock.elapsed();
        if (outcome.checkAtMs < 0 && window && window->automaticUpdateChecks() > 0)
            outcome.checkAtMs = clock.elapsed();
        auto *box = qobject_cast<CTimeoutMsgBox *>(QApplication::activeModalWidget());
        if (!box || seen.contains(box))
            return;
        seen.append(box);
        ++outcome.boxes;
        if (outcome.boxAtMs < 0) {
            outcome.boxAtMs = clock.elapsed();
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                outcome.firstButton = ok->text();
        }
    });
    watch.start(20);

    CVUsbManager *raw = window.get();
    for (const Step &step : steps)
        QTimer::singleShot(step.atMs, raw, [&service, raw, step]() { step.action(service, *raw); });
    bool limited = false;
    // The limit dies with this run: a later run's loop never sees it.
    QObject limit;
    QTimer::singleShot(limitMs, &limit, [&limited]() {
        limited = true;
        QCoreApplication::exit(99);
    });
    outcome.exitCode = QApplication::exec();
    if (!limited)
        outcome.quitAtMs = clock.elapsed();
    watch.stop();
    outcome.greetings = service.greetings();
    outcome.loads = window->initialSettingsLoads();
    outcome.updateChecks = window->automaticUpdateChecks();
    return outcome;
}

void closeWindow(FakeService &, CVUsbManager &window)
{
    window.close();
}

} // namespace

Q_DECLARE_METATYPE(FakeService::Script)
Q_DECLARE_METATYPE(Steps)

namespace {

// The system file's update switches, both on when not given.
struct UpdateSwitches
{
    bool enabled = true;
    bool check = true;
};

} // namespace

Q_DECLARE_METATYPE(UpdateSwitches)

class Tst_servicewait : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wait_data();
    void wait();
};

void Tst_servicewait::wait_data()
{
    QTest::addColumn<FakeService::Script>("script");
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("box");
    QTest::addColumn<int>("boxBeforeMs"); // the box shows before this
    QTest::addColumn<int>("quitFromMs");  // the program ends in this window
    QTest::addColumn<int>("quitToMs");
    QTest::addColumn<int>("greetings");
    QTest::addColumn<UpdateSwitches>("updates");
    QTest::addColumn<int>("loads");        // initial settings loaded, one per wait that reached the service
    QTest::addColumn<int>("updateChecks"); // each a second after its load

    FakeService::Script refused;
    refused.notificationChannel = false;
    QTest::newRow("refused") << refused << Steps() << 20000 << true << 1000 << 10500 << 13500 << 0
                            << UpdateSwitches() << 0 << 0;

    FakeService::Script silent;
    silent.greet = false;
    QTest::newRow("accepted without a hello") << silent << Steps() << 30000 << true << 11000 << 20500 << 23500 << 0
                                               << UpdateSwitches() << 0 << 0;

    FakeService::Script noRequests;
    noRequests.greet = true;
    noRequests.requestChannel = false;
    QTest::newRow("hello, request port unserved") << noRequests << Steps() << 20000 << true << 1500 << 10500 << 13500
                                                  << 1 << UpdateSwitches() << 0 << 0;

    FakeService::Script working;
    working.greet = true;
    QTest::newRow("hello and request port") << working << Steps{{3000, closeWindow}} << 10000 << false << 0 << 2700
                                            << 4000 << 1 << UpdateSwitches() << 1 << 1;
    QTest::newRow("update check switched off")
        << working << Steps{{3000, closeWindow}} << 10000 << false << 0 << 2700 << 4000 << 1
        << UpdateSwitches{true, false} << 1 << 0;
    QTest::newRow("updates disabled") << working << Steps{{3000, closeWindow}} << 10000 << false << 0 << 2700
                                      << 4000 << 1 << UpdateSwitches{false, true} << 1 << 0;

    const auto dropNotifications = [](FakeService &service, CVUsbManager &) {
        service.stop(FakeService::Channel::Notification);
    };
    // The service back before the manager reconnects: the drop's new wait
    // finds it listening.
    const auto restartNotifications = [](FakeService &service, CVUsbManager &) {
        service.stop(FakeService::Channel::Notification);
        QVERIFY(service.resume(FakeService::Channel::Notification));
    };
    QTest::newRow("drop and return")
        << working << Steps{{1000, restartNotifications}, {6000, closeWindow}} << 15000 << false << 0 << 5700
        << 7000 << 2 << UpdateSwitches() << 2 << 2;
    QTest::newRow("two drops and returns")
        << working << Steps{{1000, restartNotifications}, {3000, restartNotifications}, {6000, closeWindow}}
        << 15000 << false << 0 << 5700 << 7000 << 3 << UpdateSwitches() << 3 << 3;
    // After a drop a refusal is tried again for the wait's 10 s: the box
    // comes when they are over.
    QTest::newRow("drop without return") << working << Steps{{1000, dropNotifications}} << 30000 << true << 12000
                                         << 21500 << 24500 << 1 << UpdateSwitches() << 1 << 1;
    const auto returnLater = [](FakeService &service, CVUsbManager &) {
        QVERIFY(service.resume(FakeService::Channel::Notification));
    };
    QTest::newRow("drop and a return 4 s later")
        << working << Steps{{1000, dropNotifications}, {5000, returnLater}, {8000, closeWindow}} << 15000 << false
        << 0 << 7500 << 9000 << 2 << UpdateSwitches() << 2 << 2;
    QTest::newRow("drop while the closing box counts")
        << noRequests << Steps{{3000, dropNotifications}} << 20000 << true << 1500 << 10500 << 13500 << 1
        << UpdateSwitches() << 0 << 0;
}

void Tst_servicewait::wait()
{
    QFETCH(FakeService::Script, script);
    QFETCH(Steps, steps);
    QFETCH(int, limitMs);
    QFETCH(bool, box);
    QFETCH(int, boxBeforeMs);
    QFETCH(int, quitFromMs);
    QFETCH(int, quitToMs);
    QFETCH(int, greetings);
    QFETCH(UpdateSwitches, updates);
    QFETCH(int, loads);
    QFETCH(int, updateChecks);

    TestSettingsSandbox sandbox;
    {
        QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        system.setValue(QStringLiteral("options/updateEnabled"), updates.enabled);
        system.setValue(QStringLiteral("options/updateCheck"), updates.check);
    }
    FakeService service;
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    QVERIFY(service.writePorts());

    const Outcome outcome = runWindow(service, steps, limitMs);
    QCOMPARE(outcome.exitCode, 0);
    QVERIFY2(outcome.quitAtMs >= quitFromMs && outcome.quitAtMs <= quitToMs,
             qPrintable(QStringLiteral("ended after %1 ms").arg(outcome.quitAtMs)));
    QCOMPARE(outcome.greetings, greetings);
    QCOMPARE(outcome.loads, loads);
    QCOMPARE(outcome.updateChecks, updateChecks);
    if (updateChecks > 0) {
        const qint64 after = outcome.checkAtMs - outcome.loadAtMs;
        QVERIFY2(after >= 900 && after <= 1500, qPrintable(QStringLiteral("update check %1 ms after the load").arg(after)));
    }
    if (!box) {
        QCOMPARE(outcome.boxes, 0);
        return;
    }
    QCOMPARE(outcome.boxes, 1);
    QVERIFY2(outcome.boxAtMs < boxBeforeMs, qPrintable(QStringLiteral("box after %1 ms").arg(outcome.boxAtMs)));
    QCOMPARE(outcome.firstButton, QStringLiteral("OK (10)"));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KVX Systems GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("KVX RYX Manager"));
    Tst_servicewait test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servicewait.moc"
