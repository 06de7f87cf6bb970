// Quitting while the rows of a probed device server measure: the window's
// transfer-rate and compression-rate threads run when the close button or
// the closing box ends the program, and none of them outlives the window.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <manager/src/ccompressionratethread.h>
#include <manager/src/ctimeoutmsgbox.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QMutex>
#include <QtTest>

#include <memory>

namespace {

constexpr int WaitMs = 15000;

// Every message of the run, so a thread's complaint at destruction is seen;
// the rate threads log too, hence the lock.
QMutex messagesLock;
QStringList recordedMessages;

QStringList messages()
{
    const QMutexLocker locker(&messagesLock);
    return recordedMessages;
}

void clearMessages()
{
    const QMutexLocker locker(&messagesLock);
    recordedMessages.clear();
}

QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        const QMutexLocker locker(&messagesLock);
        recordedMessages.append(text);
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

class Tst_quitting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void quitWithThreads_data();
    void quitWithThreads();
};

void Tst_quitting::initTestCase()
{
    setUpDeviceList();
    previousHandler = qInstallMessageHandler(recordMessage);
}

void Tst_quitting::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void Tst_quitting::quitWithThreads_data()
{
    QTest::addColumn<bool>("closingBox");
    QTest::newRow("close button") << false;
    QTest::newRow("closing box") << true;
}

void Tst_quitting::quitWithThreads()
{
    QFETCH(bool, closingBox);
    TestSettingsSandbox sandbox;
    // The closing box comes when the request port is not served after the hello.
    FakeService service;
    FakeService::Script script;
    script.greet = true;
    script.requestChannel = !closingBox;
    QString error;
    QVERIFY2(service.start(script, &error), qPrintable(error));
    QVERIFY(service.writePorts());

    SimServerConfig config;
    SimDeviceServer sim;
    QVERIFY2(sim.start(config, &error), qPrintable(error));
    sim.setTable(SimDeviceTable::builtIn());
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), QHostAddress(QHostAddress::LocalHost), sim.plainPort());
    QSignalSpy probed(server, &CUsbDeviceServer::getUsbDescrFinished);
    server->startGetDescr();
    QVERIFY(probed.wait(WaitMs));

    auto window = std::make_unique<CVUsbManager>();
    window->show();
    CUsbDevSrvItem *row = window->m_devSrvWidget->addDeviceServer(server, true);
    QVERIFY(row);
    QList<CUsbDeviceItem *> devices;
    for (const CUsbHubItem *port : row->hubItems())
        devices += port->deviceItems();
    QVERIFY(devices.size() >= 2);

    // Started as the rows start them once a port is activated here.
    row->startTransferRateWorker();
    QList<QPointer<CCompressionRateThread>> threads;
    for (CUsbDeviceItem *device : devices) {
        window->compressionStateHasChanged(device, true);
        QVERIFY(device->compressionThread());
        threads.append(device->compressionThread());
    }
    QVERIFY(QTest::qWaitFor([&]() {
        return row->isTransferRateThreadRunning()
            && std::all_of(threads.cbegin(), threads.cend(), [](const auto &t) { return t && t->isRunning(); });
    }, WaitMs));
    // A row whose compression ends gives its thread back at once.
    window->compressionStateHasChanged(devices.last(), false);
    QVERIFY(!devices.last()->compressionThread());
    QVERIFY(!threads.last());
    threads.removeLast();

    bool threadsStoppedBeforeQuit = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&]() {
        if (!closingBox) {
            // The wait is over once the settings were loaded.
            if (window->initialSettingsLoads() > 0) {
                driver.stop();
                window->close();
            }
            return;
        }
        auto *box = qobject_cast<CTimeoutMsgBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        driver.stop();
        threadsStoppedBeforeQuit = !row->isTransferRateThreadRunning()
            && std::none_of(threads.cbegin(), threads.cend(), [](const auto &t) { return t && t->isRunning(); });
        box->button(QMessageBox::Ok)->click();
    });
    driver.start(50);
    QObject limit;
    QTimer::singleShot(30000, &limit, []() { QCoreApplication::exit(99); });
    clearMessages();
    QCOMPARE(QApplication::exec(), 0);
    if (closingBox)
        QVERIFY(threadsStoppedBeforeQuit);
    else
        QVERIFY(row->isTransferRateThreadRunning());

    // As main ends: the window goes with its rows while threads may still run.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(messages().filter(QStringLiteral("Destroyed while thread")).isEmpty(),
             qPrintable(messages().join(QLatin1Char('\n'))));
    QVERIFY(std::none_of(threads.cbegin(), threads.cend(), [](const auto &t) { return bool(t); }));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KVX Systems GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("KVX RYX Manager"));
    Tst_quitting test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quitting.moc"
