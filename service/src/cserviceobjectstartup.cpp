// Start-up and shutdown of CServiceObject: the driver link, the local
// servers, the host-to-host server, the wait thread, the application
// watchers, the reconnection, the settings migrations and the cleaner
// thread; at the end every device is plugged out before the threads stop.

#include "cserviceobject.h"

#include "autodisconnectschedule.h"
#include "cleaner.h"
#include "cprintqueuewatcher.h"
#include "cprocesswatcher.h"
#include "cryxnotificationserver.h"
#include "cryxserviceserver.h"
#include "cservicereqserver.h"
#include "cwaitthread.h"
#include "hostrequestrelay.h"
#include "reconnectctrl.h"
#include "servicelogcategory.h"
#include "servicesettings.h"

#include <service/src/serviceclient/serviceclient.h>

#include <platform/service-kit/qtservice.h>

#include <core/local/localserviceport.h>
#include <core/local/serversettings.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>

namespace K = SettingsKeys;

namespace {

// Only the log line in init() uses this text. CVUSBService passes its own "4.0.7", without the v,
// to QCoreApplication, so a version change has to touch both.
constexpr char ServiceVersion[] = "v4.0.7";
constexpr char ServiceName[] = "KVX RYX Service";
// The stop message in CVUSBService carries 105, so the two events stay distinguishable in the
// service log.
constexpr int StartedMessageId = 104;
// In seconds, while the cleaner's limit below is in milliseconds; both come to 10 s.
constexpr uint32_t ShutdownPlugoutSeconds = 10;
constexpr unsigned long CleanerStopTimeoutMs = 10000;

// Older versions wrote usbPortDisplayMode misspelled; settings is in group options.
void moveMisspelledDisplayMode(QSettings &settings)
{
    // The caller must have opened the options group, as the key is looked up relative to it. After
    // one successful move the old key is gone, so later starts return at the first check.
    const QString oldKey = QString::fromLatin1(K::usbPortDislayMode);
    if (!settings.contains(oldKey))
        return;
    const QVariant value = settings.value(oldKey);
    if (!value.isValid())
        return;
    settings.setValue(QString::fromLatin1(K::usbPortDisplayMode), value);
    settings.remove(oldKey);
}

} // namespace

// Returns false only if the driver link or one of the two local servers fails; later steps log or
// carry on. CVUSBService then queues an exit with status 1, and the destructor still runs, so
// shutdown has to cope with a start that broke off halfway.
bool CServiceObject::init()
{
    applyLoggingSettings();
    logPrintf(false, "RYX Service Version: %s\n", ServiceVersion);
    {
        // The block ends the life of this QSettings object, which writes pending changes out
        // before the later steps open the settings again.
        const std::unique_ptr<QSettings> settings = managerSettings();
        settings->beginGroup(QString::fromLatin1(K::options));
        moveMisspelledDisplayMode(*settings);
        settings->endGroup();
    }

    if (!m_serviceClient || !m_serviceClient->open())
        return false;
    if (!startServers())
        return false;
    // Has to follow startServers(), because it returns without doing anything while there is no
    // notification server.
    startHostServer();

    // Only now: a service that cannot serve its ports has not started.
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(tr("The %1 was started.").arg(QLatin1String(ServiceName)), QtServiceBase::Success,
                        StartedMessageId);

    if (!m_serviceClient->start())
        qCWarning(lcService) << "the heartbeat thread did not start";

    // Connecting after listen() loses nothing: the servers accept and read from the event loop,
    // which does not run until init() has returned.
    connect(m_requestServer.get(), &CRyxServiceServer::devRequest, m_notificationServer.get(),
            &CRyxNotificationServer::slotdevRequest);
    connect(this, &CServiceObject::requestsend, m_notificationServer.get(), &CRyxNotificationServer::requestsend);
    connect(this, &CServiceObject::sig_SendNotification, m_notificationServer.get(),
            qOverload<CRyxServiceManager::ServiceNotification, const QByteArray &, quint32>(
                &CRyxNotificationServer::sendNotification));
    // The list belongs to the service client, so the notification server must be destroyed before
    // it; the destructor keeps that order.
    m_notificationServer->setMountedDevices(&m_serviceClient->mountedDevices());

    m_waitThread = std::make_unique<CWaitThread>(nullptr, UINT32_MAX, true);
    connect(m_waitThread.get(), &CWaitThread::eventOccured, m_notificationServer.get(),
            &CRyxNotificationServer::slotDeviceStateHasChanged);
    // Set before the thread starts, so that it never runs without its event. The event comes from
    // the service client, which therefore has to outlive the thread.
    m_waitThread->setWatchedEvent(m_serviceClient->stateChangeEvent());
    m_waitThread->start(QThread::InheritPriority);

    startWatchers();
    migrateAutoConnectSettings();
    {
        const std::unique_ptr<QSettings> settings = managerSettings();
        refreshSlotHostAddresses(*settings, preferIPv6());
    }
    startReconnect();
    startCleanerThread();
    return true;
}

bool CServiceObject::startServers()
{
    const quint16 requestPort = localServicePort(SettingsDefaults::requestSrvPort);
    const quint16 notificationPort = localServicePort(SettingsDefaults::notificationSrvPort);

    // Owned by the unique_ptr although it has a parent: deleting a QObject takes it off its
    // parent's child list, so it is not deleted twice.
    m_requestServer = std::make_unique<CRyxServiceServer>(this);
    if (!m_requestServer->listen(QHostAddress::LocalHost, requestPort)) {
        logStartupError(tr("The request server cannot listen on port %1: %2")
                            .arg(requestPort)
                            .arg(m_requestServer->errorString()));
        closeServers();
        return false;
    }
    m_notificationServer = std::make_unique<CRyxNotificationServer>();
    if (!m_notificationServer->listen(QHostAddress::LocalHost, notificationPort)) {
        logStartupError(tr("The notification server cannot listen on port %1: %2")
                            .arg(notificationPort)
                            .arg(m_notificationServer->errorString()));
        // The request server is already listening here; closing both leaves no half-started pair
        // holding a port.
        closeServers();
        return false;
    }
    return true;
}

void CServiceObject::closeServers()
{
    // Deleted, not only closed: a client still connected must not reach the
    // device jobs while the devices are being plugged out.
    if (m_requestServer) {
        m_requestServer->close();
        m_requestServer.reset();
    }
    if (m_notificationServer) {
        m_notificationServer->close();
        m_notificationServer.reset();
    }
}

void CServiceObject::logStartupError(const QString &text)
{
    qCCritical(lcService).noquote() << text;
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(text, QtServiceBase::Error);
}

// Sources of new work go first, then the devices, then the wait thread, and the driver link only
// after those. Unplugging still needs the service client, so it cannot be reset any earlier.
CServiceObject::~CServiceObject()
{
    // A second SIGTERM during the shutdown has nothing left to end.
    m_shuttingDown = true;
    m_termNotifier.reset();
    closeServers();
    stopHostServer();
    stopReconnect();
    stopWatchers();
    // The service ends whatever the driver answers.
    (void)plugoutAllDevices(ShutdownPlugoutSeconds);
    if (m_waitThread) {
        // Stopped before it is deleted, since destroying a QThread that is still running aborts
        // the process.
        m_waitThread->stop();
        m_waitThread.reset();
    }
    // Its destructor closes the driver link after the threads that write
    // completions have stopped.
    m_serviceClient.reset();
    stopCleanerThread();
}

void CServiceObject::startCleanerThread()
{
    // Created without a parent because moveToThread() refuses an object that has one. The finished
    // connection deletes it instead.
    auto *cleaner = new Cleaner;
    cleaner->moveToThread(&m_cleanerThread);
    connect(&m_cleanerThread, &QThread::finished, cleaner, &QObject::deleteLater);
    connect(this, &CServiceObject::startCleaner, cleaner, &Cleaner::doCleaning);
    m_cleanerThread.start(QThread::InheritPriority);
    // The cleaner lives in the other thread, so this call is queued and doCleaning runs there
    // without holding up the start.
    Q_EMIT startCleaner();
}

void CServiceObject::stopCleanerThread()
{
    // quit() only ends the event loop, so a cleaning pass under way finishes first; the wait
    // allows it 10000 ms. If the thread was never started, both calls return at once.
    m_cleanerThread.quit();
    if (!m_cleanerThread.wait(CleanerStopTimeoutMs))
        qCCritical(lcService) << __FILE__ << __LINE__ << "the cleaner thread did not stop";
}

void CServiceObject::startHostServer()
{
    // The hostServer() check makes a repeated call harmless: without it the signals would be
    // connected twice and each request delivered twice.
    if (!m_hostRelay || m_hostRelay->hostServer() || !m_notificationServer)
        return;
    // With a null list holdsPort() answers false, so every incoming port request would be dropped.
    CServiceReqServer *server =
        m_hostRelay->startServer(m_serviceClient ? &m_serviceClient->mountedDevices() : nullptr);
    CRyxNotificationServer *notifications = m_notificationServer.get();
    connect(server, &CServiceReqServer::devRequest, notifications, &CRyxNotificationServer::slotdevRequest);
    // The notification server is also the context object, so the connection ends with it and the
    // captured pointer is not used after closeServers(). A request that could not be sent is
    // reported like an answer, with the code ComRequestNoCon.
    connect(this, &CServiceObject::sendServiceRequestFailed, notifications,
            [notifications](REQUEST_DEVICE_INFO *request) {
                notifications->slotdevRequest(request, RyxLocal::ComRequestNoCon);
            });
}

void CServiceObject::stopHostServer()
{
    // The sends still under way go with it.
    m_hostRelay.reset();
}

void CServiceObject::startWatchers()
{
    if (!m_processWatcher) {
        m_processWatcher = std::make_unique<CProcessWatcher>(this);
        m_processWatcher->start();
    }
    if (!m_printQueueWatcher) {
        m_printQueueWatcher = std::make_unique<CPrintQueueWatcher>();
        m_printQueueWatcher->start();
    }
}

void CServiceObject::stopWatchers()
{
    // Before the devices are plugged out: no check may plug one in again.
    m_processWatcher.reset();
    m_printQueueWatcher.reset();
}

void CServiceObject::startReconnect()
{
    // Makes a second call a restart. Deleting the old controller also cancels its first pass if
    // that is still queued, as the controller is the context of the single shot.
    stopReconnect();
    m_reconnect = std::make_unique<ReconnectCtrl>(m_serviceClient.get());
    connect(m_reconnect.get(), &ReconnectCtrl::pluginDevice, this, &CServiceObject::onPluginDevice);
    // The first pass runs once the event loop does.
    QTimer::singleShot(0, m_reconnect.get(), &ReconnectCtrl::startWorker);
}

void CServiceObject::stopReconnect()
{
    m_reconnect.reset();
}
