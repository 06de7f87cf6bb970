// The main window's port commands against the real programs: ryxservice -e
// on the driver stand-in and ryxdevserver with a bulk echo device on port 4.
// Activate enumerates the device at the stand-in, the row follows the
// service's notification, ryxm agrees and a bulk echo has no mismatch;
// Deactivate plugs it out. A hotkey pressed through XTEST does the same.
// It runs in a child of its own (as root) with a private network, where the
// programs keep their usual ports, on the test's own X server.

#include "portsrig.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/hotkeyentry.h>
#include <manager/src/hotkeypresshandler.h>
#include <manager/src/managerseams.h>
#include <manager/src/storagerule.h>

#include <platform/global-shortcut/ryxglobalshortcut.h>

#include <tests/platform/global-shortcut/rivalclient.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/liverun.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testprocess.h>

#include <core/util/settingskeys.h>

#include <QFile>
#include <QRegularExpression>
#include <QStatusBar>
#include <QtTest>

namespace {

constexpr int CommandTimeoutMs = 90000;
constexpr int ChildTimeoutMs = 240000;
constexpr int StepTimeoutMs = 20000;
constexpr quint16 RequestPort = 9301; // the default: the network is the child's own
constexpr int EchoPort = 4;
constexpr char Table[] = R"({"devices": [{"kind": "echo", "port": 4}]})";

using ServiceHost::step;
using TestProcess::Run;

class Road : public ProgramRig
{
public:
    Road()
        : ProgramRig(Settings::Sandbox)
    {
    }

    ~Road() override
    {
        if (window)
            window->m_devSrvWidget->clear();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The programs, then the window after its service wait with the probed
    // server in its tree.
    [[nodiscard]] bool start(QString *error)
    {
        QFile table(path("table.json"));
        if (!isValid() || !table.open(QIODevice::WriteOnly) || table.write(Table) < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        if (!startServer({QStringLiteral("--table"), table.fileName()}, error) || !startVhci(error)
            || !startService(RequestPort, error))
            return false;
        QSettings user;
        user.setValue(QStringLiteral("options/waitForDescrTimeout"), 3000);
        user.setValue(QStringLiteral("options/slotActivationTimeout"), 0);
        user.setValue(QStringLiteral("options/waitAfterPluginTimeout"), 200);
        user.setValue(QStringLiteral("options/slotDeactivationTimeout"), 0);
        user.sync();
        window = std::make_unique<CVUsbManager>();
        window->show();
        if (!QTest::qWaitFor([this] { return window->initialSettingsLoads() > 0 && !QApplication::activeModalWidget(); },
                             StepTimeoutMs)) {
            *error = QStringLiteral("the service wait did not end");
            return false;
        }
        auto *server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress(QHostAddress::LocalHost), serverPort());
        QSignalSpy probed(server, &CUsbDeviceServer::getUsbDescrFinished);
        server->startGetDescr();
        if (!probed.wait(StepTimeoutMs)) {
            *error = QStringLiteral("no probe result");
            server->release();
            return false;
        }
        window->m_devSrvWidget->addDeviceServer(server, true);
        window->m_devSrvWidget->expandAll();
        if (!port()) {
            *error = QStringLiteral("no row for port 4");
            return false;
        }
        return true;
    }

    CUsbHubItem *port() const
    {
        return window->m_devSrvWidget->findHubItem(QHostAddress(QHostAddress::LocalHost), EchoPort);
    }
    int rowState() const
    {
        CUsbHubItem *row = port();
        return row && !row->deviceItems().isEmpty() ? row->deviceItems().first()->state() : -1;
    }
    void selectPort()
    {
        window->m_devSrvWidget->clearSelection();
        port()->setSelected(true);
    }

    Run ryxm(const QString &command)
    {
        return LiveRun::run({TestProcess::buildPath("cli/ryxm"), QStringLiteral("-c"), command}, environment(),
                       CommandTimeoutMs);
    }
    // The state number that ryxm reports for port 4; -1 when it said none.
    int ryxmState()
    {
        const Run run = ryxm(QStringLiteral("state 127.0.0.1 %1").arg(EchoPort));
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\((\\d)\\)\\s*$")).match(run.output);
        return run.exitCode == 0 && match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    Run vhciControl(const QStringList &arguments) { return LiveRun::vhciControl(*this, arguments, CommandTimeoutMs); }
    int activatedStandInDevice() { return LiveRun::activatedStandInDevice(*this, CommandTimeoutMs); }
    bool echoClean(int device)
    {
        const Run echo = vhciControl({QStringLiteral("--echo"), QStringLiteral("--device"), QString::number(device),
                                      QStringLiteral("--count"), QStringLiteral("200"), QStringLiteral("--size"),
                                      QStringLiteral("4096")});
        if (echo.exitCode != 0 || !echo.output.contains(QLatin1String(" 0 mismatches, 0 failed")))
            qWarning("%s", qPrintable(echo.output + echo.errors));
        return echo.exitCode == 0 && echo.output.contains(QLatin1String(" 0 mismatches, 0 failed"));
    }

    // The fixture's selection list is empty.
    FirstStartAnswer firstStart;
    std::unique_ptr<CVUsbManager> window;
};

void runInChild()
{
    ServiceHost::runChild("needs root: namespaces of its own", {"ip", "xdotool"}, ServiceHost::isRoadLine,
                          ChildTimeoutMs);
}

} // namespace

class Tst_windowportsroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void activateAndDeactivate();
    void hotkeyToggles();
};

void Tst_windowportsroad::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs the X11 form of ryx_add_test");
    setUpDeviceList();
    ManagerSeams::setSystemTrayAvailable(false);
}

// Activate and Deactivate from the window; windowactivated.png beside the
// binary shows the window with the port activated.
void Tst_windowportsroad::activateAndDeactivate()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ManagerSeams::setAdministrator(true);
    Road road;
    QString error;
    QVERIFY2(road.start(&error), qPrintable(error));
    step(QStringLiteral("programs started, window shows port %1 of 127.0.0.1").arg(EchoPort));

    BoxDriver boxes;
    road.selectPort();
    road.window->activateDevice();
    QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.value(0).text));
    int device = 0;
    QVERIFY(QTest::qWaitFor([&] { return (device = road.activatedStandInDevice()) > 0; }, StepTimeoutMs));
    // Notification 1 turns the row to Activated.
    QTRY_COMPARE_WITH_TIMEOUT(road.rowState(), 1, StepTimeoutMs);
    QCOMPARE(road.port()->deviceItems().first()->text(1), QStringLiteral("Activated"));
    // The selected port's buttons follow the state without a new selection.
    QTRY_VERIFY_WITH_TIMEOUT(road.window->m_deactivateButton->isEnabled(), StepTimeoutMs);
    QVERIFY(!road.window->m_activateButton->isEnabled());
    QCOMPARE(road.ryxmState(), 1);
    QVERIFY(road.echoClean(device));
    step(QStringLiteral("Activate: stand-in device %1, row \"%2\", ryxm state 1, echo without mismatch")
             .arg(device)
             .arg(road.port()->deviceItems().first()->text(1)));

    road.window->resize(900, 420);
    QTest::qWait(200);
    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/windowactivated.png");
    QVERIFY(road.window->grab().save(picture));
    step(QStringLiteral("window saved: %1").arg(picture));

    road.selectPort();
    road.window->deactivateDevice();
    QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.value(0).text));
    QTRY_COMPARE_WITH_TIMEOUT(road.activatedStandInDevice(), 0, StepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(road.rowState() > 4, StepTimeoutMs);
    const int freeState = road.ryxmState();
    // 7: the service holds no state for it any more.
    QVERIFY2(freeState > 4, qPrintable(QString::number(freeState)));
    step(QStringLiteral("Deactivate: plugged out at the stand-in, ryxm state %1").arg(freeState));
    ManagerSeams::setAdministrator(std::nullopt);
}

// One press activates port 4, the next releases it.
void Tst_windowportsroad::hotkeyToggles()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    ManagerSeams::setAdministrator(true);
    Road road;
    {
        QSettings::Scope scope;
        QSettings::Format format;
        settingsScopeAndFormat(scope, format);
        // Where the window's loadHotkeys reads: the storage rule's user file.
        QSettings file(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
        file.beginWriteArray(QStringLiteral("hotkeys"));
        file.setArrayIndex(0);
        file.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        file.setValue(QStringLiteral("slot"), EchoPort);
        file.setValue(QStringLiteral("action"), int(HotkeyToggleAction));
        file.setValue(QStringLiteral("shortcut"), QStringLiteral("Ctrl+Alt+A"));
        file.endArray();
    }
    QString error;
    QVERIFY2(road.start(&error), qPrintable(error));
    QCOMPARE(road.window->hotkeys().size(), 1);
    QVERIFY(road.window->hotkeys().first()->isRegistered());

    BoxDriver boxes;
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY(QTest::qWaitFor([&] { return road.activatedStandInDevice() > 0; }, StepTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(road.rowState(), 1, StepTimeoutMs);
    step(QStringLiteral("Ctrl+Alt+A: the stand-in lists the device"));
    // The run ends before the next press counts.
    QTRY_VERIFY_WITH_TIMEOUT(!road.window->hotkeyPressHandler().isRunning(), StepTimeoutMs);
    // Settled: a device just plugged in is not released at once.
    QTRY_VERIFY_WITH_TIMEOUT(road.port()->deviceItems().first()->canDeactivate(), StepTimeoutMs);
    QStringList messages;
    QObject::connect(road.window->m_statusbar, &QStatusBar::messageChanged, road.window.get(),
                     [&messages](const QString &message) { messages.append(message); });
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+a")}));
    QVERIFY2(QTest::qWaitFor([&] { return road.activatedStandInDevice() == 0; }, StepTimeoutMs),
             qPrintable(messages.join(QLatin1Char('|'))));
    QTRY_VERIFY_WITH_TIMEOUT(road.rowState() > 4, StepTimeoutMs);
    QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.value(0).text));
    step(QStringLiteral("Ctrl+Alt+A again: released"));
    ManagerSeams::setAdministrator(std::nullopt);
}

QTEST_MAIN(Tst_windowportsroad)
#include "tst_windowportsroad.moc"
