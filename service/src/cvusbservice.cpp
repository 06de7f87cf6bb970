#include "cvusbservice.h"

#include <service/src/cserviceobject.h>
#include <service/src/servicesettings.h>

#include <core/records/deviceinfo.h>
#include <core/util/settingskeys.h>

#include <QMetaObject>
#include <QMetaType>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

constexpr char ServiceName[] = "KVX RYX Service";
constexpr char ServiceDescription[] = "Provides support for KVX tesmo device servers.";
constexpr char OrganizationDomain[] = "kvx-systems.example";
constexpr char ApplicationVersion[] = "4.0.7";
constexpr int StoppedMessageId = 105;
// A failed start-up ends the process with this status.
constexpr int StartupFailedExitCode = 1;

// Read by the signal handler, which may not call anything that locks.
volatile sig_atomic_t s_termSignalFd = -1;

void termSignalHandler(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    if (s_termSignalFd >= 0)
        (void)!::write(s_termSignalFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

CVUSBService::CVUSBService(int argc, char **argv)
    : QtService<QCoreApplication>(argc, argv, QString::fromLatin1(ServiceName))
    , m_controller(QString::fromLatin1(ServiceName))
{
    // Queued signals of the service carry these by name.
    qRegisterMetaType<CRyxServiceManager::ServiceNotification>("CRyxServiceManager::ServiceNotification");
    qRegisterMetaType<DEVICE_INFO>("DEVICE_INFO");

    QCoreApplication::setOrganizationName(QString::fromLatin1(SettingsKeys::organization));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(OrganizationDomain));
    // The manager's name: every QSettings built from the application's names
    // opens the manager's system-wide file, which the service shares.
    QCoreApplication::setApplicationName(QString::fromLatin1(SettingsKeys::managerApplication));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ApplicationVersion));
    setServiceDescription(QString::fromLatin1(ServiceDescription));
}

CVUSBService::~CVUSBService() = default;

QString CVUSBService::name()
{
    return QString::fromLatin1(ServiceName);
}

bool CVUSBService::isInstalled() const
{
    return m_controller.isInstalled();
}

void CVUSBService::sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                                    quint32 length)
{
    if (m_serviceObject)
        m_serviceObject->sendNotification(type, data, length);
}

void CVUSBService::onOwnerOusted(const varaOusted *ousted, const InAddr *server)
{
    if (m_serviceObject)
        m_serviceObject->onOwnerOusted(ousted, server);
}

void CVUSBService::start()
{
    QCoreApplication *app = application();
    m_serviceObject = std::make_unique<CServiceObject>();
    s_termSignalFd = CServiceObject::termSignalFd();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = termSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        std::fprintf(stderr, "ryxservice: cannot handle SIGTERM: %s\n", std::strerror(errno));

    prepareSettingsDirectory();

    if (!m_serviceObject->init()) {
        const QString text = QCoreApplication::translate("CVUSBService", "The %1 could not be started.").arg(name());
        std::fprintf(stderr, "ryxservice: %s\n", qPrintable(text));
        std::fflush(stderr);
        logMessage(text, QtServiceBase::Error);
        // Queued: start() runs before the event loop, and a quit now would
        // be lost once exec() begins.
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(StartupFailedExitCode); }, Qt::QueuedConnection);
    }
}

void CVUSBService::stop()
{
    logMessage(QCoreApplication::translate("CVUSBService", "The %1 was stopped.").arg(name()), QtServiceBase::Success,
               StoppedMessageId);
}

void CVUSBService::processCommand(int code)
{
    storeLoggingCommand(code);
    if (m_serviceObject)
        applyLoggingSettings();
}

int CVUSBService::executeApplication()
{
    const int result = QtService<QCoreApplication>::executeApplication();
    // The service object's destructor is the shutdown (every device plugged
    // out, the threads stopped): it runs here, while the application is
    // whole, and not after the application's own teardown has begun or at
    // static teardown.
    m_serviceObject.reset();
    return result;
}
