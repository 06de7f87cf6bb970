// Start-up and shutdown of CServiceObject: the driver link, the local
// servers, the wait thread, the settings migrations and the cleaner thread;
// at the end every device is plugged out before the threads stop.

#include "cserviceobject.h"

#include <service/src/cleaner.h>
#include <service/src/cryxnotificationserver.h>
#include <service/src/cryxserviceserver.h>
#include <service/src/cwaitthread.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <platform/service-kit/qtservice.h>

#include <core/local/localserviceport.h>
#include <core/local/serversettings.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <climits>

namespace K = SettingsKeys;

namespace {

Q_LOGGING_CATEGORY(lcStartup, "ryx.service")

constexpr char ServiceVersion[] = "v4.0.7";
constexpr char ServiceName[] = "KVX RYX Service";
constexpr int StartedMessageId = 104;
constexpr uint32_t ShutdownPlugoutSeconds = 10;
constexpr unsigned long CleanerStopTimeoutMs = 10000;

// Older versions wrote usbPortDisplayMode misspelled; settings is in group options.
void moveMisspelledDisplayMode(QSettings &settings)
{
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

bool CServiceObject::init()
{
    applyLoggingSettings();
    logPrintf(false, "RYX Service Version: %s\n", ServiceVersion);
    {
        const std::unique_ptr<QSettings> settings = managerSettings();
        settings->beginGroup(QString::fromLatin1(K::options));
        moveMisspelledDisplayMode(*settings);
        settings->endGroup();
    }

    if (!m_serviceClient || !m_serviceClient->open())
        return false;
    if (!startServers())
        return false;
    startHostServer();

    // Only now: a service that cannot serve its ports has not started.
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(tr("The %1 was started.").arg(QLatin1String(ServiceName)), QtServiceBase::Success,
                        StartedMessageId);

    if (!m_serviceClient->start())
        qCWarning(lcStartup) << "the heartbeat thread did not start";

    connect(m_requestServer, &CRyxServiceServer::devRequest, m_notificationServer,
            &CRyxNotificationServer::slotdevRequest);
    connect(this, &CServiceObject::requestsend, m_notificationServer, &CRyxNotificationServer::requestsend);
    connect(this, &CServiceObject::sig_SendNotification, m_notificationServer,
            qOverload<CRyxServiceManager::ServiceNotification, const QByteArray &, quint32>(
                &CRyxNotificationServer::sendNotification));
    m_notificationServer->setMountedDevices(&m_serviceClient->mountedDevices());

    m_waitThread = new CWaitThread(nullptr, UINT32_MAX, true);
    connect(m_waitThread, &CWaitThread::eventOccured, m_notificationServer,
            &CRyxNotificationServer::slotDeviceStateHasChanged);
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

    m_requestServer = new CRyxServiceServer(this);
    if (!m_requestServer->listen(QHostAddress::LocalHost, requestPort)) {
        logStartupError(tr("The request server cannot listen on port %1: %2")
                            .arg(requestPort)
                            .arg(m_requestServer->errorString()));
        closeServers();
        return false;
    }
    m_notificationServer = new CRyxNotificationServer(this);
    if (!m_notificationServer->listen(QHostAddress::LocalHost, notificationPort)) {
        logStartupError(tr("The notification server cannot listen on port %1: %2")
                            .arg(notificationPort)
                            .arg(m_notificationServer->errorString()));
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
        delete m_requestServer;
        m_requestServer = nullptr;
    }
    if (m_notificationServer) {
        m_notificationServer->close();
        delete m_notificationServer;
        m_notificationServer = nullptr;
    }
}

void CServiceObject::logStartupError(const QString &text)
{
    qCCritical(lcStartup).noquote() << text;
    if (QtServiceBase *kit = QtServiceBase::instance())
        kit->logMessage(text, QtServiceBase::Error);
}

CServiceObject::~CServiceObject()
{
    // A second SIGTERM during the shutdown has nothing left to end.
    m_shuttingDown = true;
    delete m_termNotifier;
    m_termNotifier = nullptr;
    closeServers();
    stopHostServer();
    stopReconnect();
    stopWatchers();
    // The service ends whatever the driver answers.
    (void)plugoutAllDevices(ShutdownPlugoutSeconds);
    if (m_waitThread) {
        m_waitThread->stop();
        delete m_waitThread;
        m_waitThread = nullptr;
    }
    // Its destructor closes the driver link after the threads that write
    // completions have stopped.
    delete m_serviceClient;
    m_serviceClient = nullptr;
    stopCleanerThread();
}

void CServiceObject::startCleanerThread()
{
    auto *cleaner = new Cleaner;
    cleaner->moveToThread(&m_cleanerThread);
    connect(&m_cleanerThread, &QThread::finished, cleaner, &QObject::deleteLater);
    connect(this, &CServiceObject::startCleaner, cleaner, &Cleaner::doCleaning);
    m_cleanerThread.start(QThread::InheritPriority);
    Q_EMIT startCleaner();
}

void CServiceObject::stopCleanerThread()
{
    m_cleanerThread.quit();
    if (!m_cleanerThread.wait(CleanerStopTimeoutMs))
        qCCritical(lcStartup) << __FILE__ << __LINE__ << "the cleaner thread did not stop";
}
