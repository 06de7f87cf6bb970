// The device list against the real programs: ryxservice -e on the driver
// stand-in, ryxdevserver with a compressed bulk echo device on port 4, the
// service's notification channel, and a tree showing the probed server.
// Activation, a bulk echo, deactivation and the server's end are driven by
// ryxm and the stand-in, and read from the rows. It runs in a child of its
// own (as root) with a private network, where the programs keep their usual
// ports, and a private mount namespace, where the system log is captured.

#include "statecyclerig.h"

#include <manager/src/cservercache.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/managerseams.h>

#include <tests/support/liverun.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/syslogcapture.h>
#include <tests/support/testprocess.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

namespace {

// A command waits at most its -t for the state, plus the session and the
// service's own claim; the sanitizers slow all of it down.
constexpr int CommandTimeoutMs = 90000;
constexpr int ChildTimeoutMs = 240000;
constexpr quint16 RequestPort = 9301; // the defaults: the network is the child's own
constexpr int EchoPort = 4;
// Long enough to span a few rate intervals of 1 s.
constexpr uint32_t EchoTransfers = 2000;
constexpr uint32_t EchoSize = 4096;
constexpr int EchoBudgetMs = 60000;
constexpr char Table[] = R"({"devices": [{"kind": "echo", "port": 4, "compressed": true}]})";

using ServiceHost::step;
using TestProcess::Run;

class Road : public ProgramRig
{
public:
    Road()
        : ProgramRig(Settings::Sandbox)
    {
    }

    // ryxdevserver on its usual 127.0.0.1:9200 with the one echo device.
    [[nodiscard]] bool startServer(QString *error)
    {
        QFile table(path("table.json"));
        if (!isValid() || !table.open(QIODevice::WriteOnly) || table.write(Table) < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        return ProgramRig::startServer({QStringLiteral("--table"), table.fileName()}, error);
    }

    Run ryxm(const QString &command)
    {
        return LiveRun::run({TestProcess::buildPath("cli/ryxm"), QStringLiteral("-c"), command}, environment(),
                       CommandTimeoutMs);
    }

    Run vhciControl(const QStringList &arguments) { return LiveRun::vhciControl(*this, arguments, EchoBudgetMs); }
    int activatedStandInDevice() { return LiveRun::activatedStandInDevice(*this, EchoBudgetMs); }
};

QString describe(const QString &command, const Run &run)
{
    return QStringLiteral("ryxm -c \"%1\" exited %2\nstdout: %3\nstderr: %4")
        .arg(command)
        .arg(run.exitCode)
        .arg(run.output, run.errors);
}

void runInChild()
{
    ServiceHost::runChild("needs root: namespaces of its own", {"ip"}, ServiceHost::isRoadLine, ChildTimeoutMs);
}

} // namespace

class Tst_statecycleroad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void road();
};

void Tst_statecycleroad::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

// Activate, echo, deactivate, activate again and stop the server, each step
// seen in the rows, the status line and the tray notices; statecycle.png
// beside the binary shows the tree after the first activation.
void Tst_statecycleroad::road()
{
    RYX_RUN_AS_SERVICE_HOST(runInChild());
    Road road;
    SyslogCapture log;
    QVERIFY2(log.isListening(), qPrintable(log.errorString()));
    // Both rate workers read their interval when they start.
    setOption(QLatin1String(SettingsKeys::transferRateInterval), 1u);
    setOption(QLatin1String(SettingsKeys::compressionRateInterval), 1u);
    setOption(QStringLiteral("waitForDescrTimeout"), 3000);
    ManagerSeams::setAdministrator(true);

    QString error;
    QVERIFY2(road.startServer(&error), qPrintable(error));
    QCOMPARE(road.serverPort(), quint16(9200));
    QVERIFY2(road.startVhci(&error), qPrintable(error));
    QVERIFY2(road.startService(RequestPort, &error), qPrintable(error));
    step(QStringLiteral("programs started: ryxdevserver, ryxvhci, ryxservice -e"));

    CRyxServiceManager notifications;
    QSignalSpy hello(&notifications, &CRyxServiceManager::hello);
    QVERIFY(notifications.connectToService());
    QVERIFY(hello.wait(10000));

    QPointer<CUsbDeviceServer> server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress::LocalHost, 9200);
    QSignalSpy probed(server.data(), &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(probed.wait(15000));

    // The main window's server cache holds the port entries, where a device
    // row keeps its flags (activated here, disconnect expected).
    CServerCache cache;
    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    QObject::connect(&notifications, &CRyxServiceManager::devStateChanged, &widget,
                     &CUsbDevSrvWidget::onDevStateChangeEvent);
    QList<TrayNotice> notices;
    QObject::connect(&widget, &CUsbDevSrvWidget::showTrayIconMessage, &widget,
                     [&notices](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                                int timeoutMs) { notices.append({title, text, int(icon), timeoutMs}); });
    QSignalSpy tray(&widget, &CUsbDevSrvWidget::updateTrayIcon);
    CUsbDevSrvItem *serverRow = widget.addDeviceServer(server, true);
    QVERIFY(serverRow && serverRow->hubItem(EchoPort));
    QCOMPARE(widget.addMyDeviceServer(cache.updateFromServer(server, QString())), serverRow);
    const CUsbDeviceItem *first = serverRow->hubItem(EchoPort)->deviceItems().value(0);
    QVERIFY(first);
    const uint16_t vendorId = first->vendorId();
    const uint16_t productId = first->productId();
    // Found again by its key at every look: a refresh may rebuild the rows.
    const auto echoRow = [&widget, vendorId, productId] {
        return widget.findDeviceItem(QHostAddress(QHostAddress::LocalHost), vendorId, productId, EchoPort);
    };
    const auto echoState = [&echoRow] {
        const CUsbDeviceItem *item = echoRow();
        return item ? item->state() : -1;
    };
    QVERIFY(first->isCompressed());
    QTRY_VERIFY_WITH_TIMEOUT(echoState() > 4, 10000);

    // The highest rates and deltas that the workers handed on.
    int sendRate = 0;
    int receiveRate = 0;
    quint64 uncompressedDelta = 0;
    quint64 compressedDelta = 0;
    QObject::connect(&widget, &CUsbDevSrvWidget::transferDataUpdated, &widget, [&](CUsbDevSrvItem *item) {
        sendRate = std::max(sendRate, item->sendRate());
        receiveRate = std::max(receiveRate, item->receiveRate());
    });
    QObject::connect(&widget, &CUsbDevSrvWidget::compressionInfoUpdated, &widget, [&](CUsbDeviceItem *item) {
        const std::array<quint64, 2> deltas = item->compressionDeltas();
        uncompressedDelta = std::max(uncompressedDelta, deltas[0]);
        compressedDelta = std::max(compressedDelta, deltas[1]);
    });

    const QString activate = QStringLiteral("activate 127.0.0.1 %1").arg(EchoPort);
    Run run = road.ryxm(activate);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(ResultSuccess),
             qPrintable(describe(activate, run)));
    QTRY_COMPARE_WITH_TIMEOUT(echoState(), 1, 10000);
    CUsbDeviceItem *row = echoRow();
    serverRow = widget.findServerItem(QHostAddress(QHostAddress::LocalHost));
    QVERIFY(row && serverRow);
    QCOMPARE(row->text(1), QStringLiteral("Activated"));
    QCOMPARE(row->foreground(1).color(), QColor(QStringLiteral("green")));
    QCOMPARE(row->icon(0).cacheKey(), deviceListIcons().pluggedIn.cacheKey());
    QVERIFY(serverRow->isTransferRateThreadRunning());
    QVERIFY(row->compressionThread());
    QVERIFY(!tray.isEmpty());
    const QString trayText = tray.last().at(0).toString();
    QCOMPARE(trayText, QCoreApplication::applicationName() + QStringLiteral("\n1 device(s) connected."));
    QVERIFY2(notices.isEmpty(), qPrintable(notices.value(0).text));
    step(QStringLiteral("ryxm -c \"%1\": row \"%2\" in green, status line \"%3\"")
             .arg(activate, row->text(1), trayText.section(QLatin1Char('\n'), -1)));

    widget.expandAll();
    widget.resize(560, 200);
    widget.header()->resizeSection(0, 380);
    widget.show();
    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/statecycle.png");
    QVERIFY(widget.grab().save(picture));
    step(QStringLiteral("tree saved: %1").arg(picture));

    // Echo until both workers saw traffic: an interval may fall between
    // two runs.
    const int device = road.activatedStandInDevice();
    QVERIFY(device > 0);
    QElapsedTimer echoing;
    echoing.start();
    while ((sendRate <= 0 || receiveRate <= 0 || uncompressedDelta == 0 || compressedDelta == 0)
           && echoing.elapsed() < EchoBudgetMs) {
        const Run echo = road.vhciControl({QStringLiteral("--echo"), QStringLiteral("--device"),
                                           QString::number(device), QStringLiteral("--count"),
                                           QString::number(EchoTransfers), QStringLiteral("--size"),
                                           QString::number(EchoSize)});
        QVERIFY2(echo.exitCode == 0 && echo.output.contains(QLatin1String(" 0 mismatches, 0 failed")),
                 qPrintable(echo.output + echo.errors));
        // The last interval of a run reports after it.
        QTest::qWait(1500);
    }
    QVERIFY2(sendRate > 0 && receiveRate > 0,
             qPrintable(QStringLiteral("rates %1 and %2 B/s").arg(sendRate).arg(receiveRate)));
    QVERIFY2(uncompressedDelta > 0 && compressedDelta > 0,
             qPrintable(QStringLiteral("deltas %1 and %2").arg(uncompressedDelta).arg(compressedDelta)));
    step(QStringLiteral("bulk echo: the server row sent %1 B/s and received %2 B/s at most, compression deltas "
                        "%3 and %4 bytes")
             .arg(sendRate)
             .arg(receiveRate)
             .arg(uncompressedDelta)
             .arg(compressedDelta));

    const QString deactivate = QStringLiteral("deactivate 127.0.0.1 %1").arg(EchoPort);
    run = road.ryxm(deactivate);
    QVERIFY2(run.exitCode == 0 && run.output.trimmed() == serviceResultText(ResultSuccess),
             qPrintable(describe(deactivate, run)));
    QTRY_VERIFY_WITH_TIMEOUT(echoState() > 4, 10000);
    row = echoRow();
    serverRow = widget.findServerItem(QHostAddress(QHostAddress::LocalHost));
    QVERIFY(row && serverRow);
    // Late notifications would raise their notice in this time.
    QTest::qWait(500);
    QVERIFY2(notices.isEmpty(), qPrintable(notices.value(0).text));
    QVERIFY(!serverRow->isTransferRateThreadRunning());
    QVERIFY(!row->compressionThread());
    QCOMPARE(tray.last().at(0).toString(),
             QCoreApplication::applicationName() + QStringLiteral("\n0 device(s) connected."));
    step(QStringLiteral("ryxm -c \"%1\": row in state %2 \"%3\", no notice")
             .arg(deactivate)
             .arg(row->state())
             .arg(row->text(1)));

    run = road.ryxm(activate);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(activate, run)));
    QTRY_COMPARE_WITH_TIMEOUT(echoState(), 1, 10000);
    row = echoRow();
    serverRow = widget.findServerItem(QHostAddress(QHostAddress::LocalHost));
    QVERIFY(row && serverRow);
    const QString where = serverRow->text(0);
    const QString name = row->name();
    const DEVICE_INFO record = row->deviceInfo();
    road.server().terminate();
    QVERIFY(road.server().waitForFinished(ProgramRig::StopTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(echoState() > 4, 60000);
    // The notice, if any, comes with the state that left this host.
    QTest::qWait(1000);
    QCOMPARE(notices.size(), 1);
    for (const TrayNotice &notice : std::as_const(notices)) {
        QCOMPARE(notice.title, QCoreApplication::applicationName());
        QCOMPARE(notice.text, QStringLiteral("\"%1\" on %2 has been disconnected.").arg(name, where));
        QCOMPARE(notice.icon, int(QSystemTrayIcon::Warning));
    }
    const auto listed = [&widget, &record] {
        QByteArray reply;
        bool onList = false;
        return widget.syncRequest()->sendFrame(RyxLocal::CmdReactivateList, LocalPayloadCodec::encodeDevice(record),
                                               &reply)
                == ResultSuccess
            && LocalReplyCodec::decodeFlag(reply, onList) == ResultSuccess && onList;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listed(), 10000);
    step(QStringLiteral("ryxdevserver stopped: row in state %1, on the reactivation list, %2 notice(s)")
             .arg(echoState())
             .arg(notices.size()));

    widget.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ManagerSeams::setAdministrator(std::nullopt);
}

QTEST_MAIN(Tst_statecycleroad)
#include "tst_statecycleroad.moc"
