// The main window's wait against the real ryxservice on the driver stand-in:
// the window comes up on the service's hello; a SIGTERM to the service brings
// the wait back, and the service started again within it lets the window go
// on and load its list again; a service left down brings the closing box
// counting "OK (10)" down, and the program's loop ends with 0.
// It runs in a child of its own (as root) with a private network, where the
// service keeps its usual ports.
//
// The wait and the box run nested loops of their own, so every step of the
// road is taken from one timer inside them, and their widgets are looked up
// afresh at each step.

#include <tests/support/firststartanswer.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testsettings.h>

#include <manager/src/ctimeoutmsgbox.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/managerseams.h>

#include <core/util/settingskeys.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QtTest>

#include <memory>

#include <signal.h>

namespace {

constexpr quint16 RequestPort = 9301; // the default: the network is the child's own
constexpr int ChildTimeoutMs = 180000;
constexpr int StepTimeoutMs = 20000;
// The window's wait lasts 10 s; the box counts 10 s down and closes a second later.
constexpr int WaitMs = 10000;
constexpr int ClosingMs = WaitMs + 11000;

using ServiceHost::step;

template<typename Widget>
Widget *shown()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *widget = qobject_cast<Widget *>(window); widget && widget->isVisible())
            return widget;
    }
    return nullptr;
}

enum class Phase { Up, Stopped, Returning, Down, Closing };

// What the road saw, in the order it saw it.
struct Road
{
    Phase phase = Phase::Up;
    QElapsedTimer phaseClock;
    QString failure;
    QString waitLabel;
    qint64 returnedAfterMs = -1; // from the wait's showing to the service's restart
    qint64 boxAfterMs = -1;      // from the last stop to the box
    QStringList okTexts;         // the box's OK button, each text once
    int boxesWhileUp = 0;

    void next(Phase to)
    {
        phase = to;
        phaseClock.restart();
    }
    void fail(const QString &text)
    {
        if (failure.isEmpty())
            failure = text;
        QCoreApplication::exit(99);
    }
};

void stopService(ProgramRig &rig)
{
    ::kill(pid_t(rig.service().processId()), SIGTERM);
}

void runInChild()
{
    ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine, ChildTimeoutMs);
}

} // namespace

class Tst_servicewaitroad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void serviceStopsReturnsAndStaysDown();
};

void Tst_servicewaitroad::initTestCase()
{
    ManagerSeams::setSystemTrayAvailable(false);
}

void Tst_servicewaitroad::serviceStopsReturnsAndStaysDown()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ProgramRig rig(ProgramRig::Settings::Sandbox);
    // No update check after each wait: the private network reaches nobody.
    setSystemOption(QLatin1String(SettingsKeys::updateEnabled), false);
    QString error;
    QVERIFY2(rig.startVhci(&error), qPrintable(error));
    QVERIFY2(rig.startService(RequestPort, &error), qPrintable(error));

    // The selection list is empty: each load asks the first-start question.
    FirstStartAnswer firstStart;
    auto window = std::make_unique<CVUsbManager>();
    window->show();
    CVUsbManager *raw = window.get();

    Road road;
    road.phaseClock.start();
    QElapsedTimer sinceStop;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&]() {
        QProgressDialog *wait = shown<QProgressDialog>();
        CTimeoutMsgBox *box = shown<CTimeoutMsgBox>();
        const bool settled = !wait && !box && !QApplication::activeModalWidget();
        switch (road.phase) {
        case Phase::Up:
            if (raw->initialSettingsLoads() == 1 && settled) {
                if (!raw->isVisible())
                    return road.fail(QStringLiteral("the window is not shown after the first wait"));
                step(QStringLiteral("the window is up on ryxservice's hello"));
                stopService(rig);
                road.next(Phase::Stopped);
            }
            break;
        case Phase::Stopped:
            if (box)
                return road.fail(QStringLiteral("the closing box came while the service was only stopping"));
            if (wait && rig.service().state() == QProcess::NotRunning) {
                road.waitLabel = wait->labelText();
                step(QStringLiteral("SIGTERM to ryxservice: the wait shows \"%1\"").arg(road.waitLabel));
                const qint64 waitShownMs = road.phaseClock.elapsed();
                QString startError;
                // Blocks this loop only while the service starts (about a second).
                if (!rig.startService(RequestPort, &startError))
                    return road.fail(startError);
                road.returnedAfterMs = road.phaseClock.elapsed() - waitShownMs;
                road.next(Phase::Returning);
            }
            break;
        case Phase::Returning:
            if (box)
                return road.fail(QStringLiteral("the closing box came although the service returned"));
            if (raw->initialSettingsLoads() == 2 && settled) {
                if (!raw->isVisible())
                    return road.fail(QStringLiteral("the window went away during the wait"));
                step(QStringLiteral("ryxservice back after %1 ms: the wait ended, the window stayed and loaded its "
                                    "list again")
                         .arg(road.returnedAfterMs));
                stopService(rig);
                sinceStop.start();
                road.next(Phase::Down);
            }
            break;
        case Phase::Down:
            if (box) {
                road.boxAfterMs = sinceStop.elapsed();
                road.next(Phase::Closing);
            } else if (!wait && road.phaseClock.elapsed() > 2000 && raw->initialSettingsLoads() > 2) {
                return road.fail(QStringLiteral("the wait ended although the service stayed down"));
            }
            break;
        case Phase::Closing:
            if (box && box->button(QMessageBox::Ok)) {
                const QString text = box->button(QMessageBox::Ok)->text();
                if (road.okTexts.value(road.okTexts.size() - 1) != text)
                    road.okTexts.append(text);
            }
            break;
        }
        const int limit = road.phase == Phase::Closing ? ClosingMs : StepTimeoutMs;
        if (road.phaseClock.elapsed() > limit)
            road.fail(QStringLiteral("stuck in step %1").arg(int(road.phase)));
    });
    driver.start(20);

    const int result = QApplication::exec();
    driver.stop();
    QVERIFY2(road.failure.isEmpty(), qPrintable(road.failure));
    QCOMPARE(int(road.phase), int(Phase::Closing));
    QCOMPARE(road.waitLabel, QStringLiteral("Waiting for connection to \"KVX RYX Service\"..."));
    QVERIFY2(road.returnedAfterMs < WaitMs, qPrintable(QString::number(road.returnedAfterMs)));
    QCOMPARE(raw->initialSettingsLoads(), 2);
    QCOMPARE(firstStart.answered(), 2);
    // The box after the whole wait, counting every second down to 0 by itself.
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(road.boxAfterMs >= WaitMs * 9 / 10, qPrintable(QString::number(road.boxAfterMs)));
    QStringList countdown;
    for (int seconds = 10; seconds >= 0; --seconds)
        countdown.append(QStringLiteral("OK (%1)").arg(seconds));
    QCOMPARE(road.okTexts, countdown);
    QCOMPARE(result, 0);
    step(QStringLiteral("ryxservice left down: after %1 ms the box counted \"OK (10)\" to \"OK (0)\", the loop ended "
                        "with %2")
             .arg(road.boxAfterMs)
             .arg(result));
    window.reset();
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    Tst_servicewaitroad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servicewaitroad.moc"
