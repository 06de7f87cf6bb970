/*
 * Turns the difference between two process lists into plug-in and plug-out requests. A check in
 * watch() loads the tied ports from the manager settings, takes a new process list and compares it
 * by id with the one kept in m_previousProcesses. The names that started or ended then select the
 * ports, and each port becomes a record for the service. m_applications is rebuilt on every check,
 * so a settings change counts from the next one.
 */
#include "cprocesswatcher.h"

#include <service/src/cserviceobject.h>
#include <service/src/processenumeration.h>
#include <service/src/servicesettings.h>

#include <core/driver/pluginreason.h>
#include <core/records/addressutils.h>
#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <QDir>
#include <QSet>
#include <QStringList>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

// Process names are only lowered in watch(), so an enumeration has to deliver "/" separators
// itself for a path to match this key.
QString applicationKey(const QString &application)
{
    return QDir::fromNativeSeparators(application).toLower();
}

DEVICE_INFO deviceRecord(const CProcessWatcher::DeviceEntry &entry, bool withTlsPort)
{
    DEVICE_INFO info;
    // The whole address, IPv6 too: a zero address would reach this host.
    info.server = toVaraAddress(entry.server, entry.serverPort);
    info.idVendor = entry.vendorId;
    info.idProduct = entry.productId;
    info.portNumber = entry.portId;
    info.tlsFlag = entry.tls ? 1 : 0;
    // The address above carries the server port for plug-in and plug-out alike; tlsPort is filled
    // for a plug-in only.
    if (entry.tls && withTlsPort)
        info.tlsPort = entry.serverPort;
    return info;
}

} // namespace

CProcessWatcher::CProcessWatcher(CServiceObject *service, QObject *parent)
    : CWatcherBase(parent)
    , m_enumeration(std::make_unique<ProcessEnumeration>())
    , m_service(service)
{
}

// Defaulted here, where ProcessEnumeration is complete: unique_ptr cannot delete the type that the
// header merely declares.
CProcessWatcher::~CProcessWatcher() = default;

void CProcessWatcher::setProcessEnumeration(std::unique_ptr<ProcessEnumeration> enumeration)
{
    // Never left null, as enumerateProcesses() calls through it without a check.
    m_enumeration = enumeration ? std::move(enumeration) : std::make_unique<ProcessEnumeration>();
}

unsigned CProcessWatcher::interval()
{
    const std::unique_ptr<QSettings> settings = serviceSettings();
    return readWatcherInterval(*settings, D::applicationInterval);
}

void CProcessWatcher::watch()
{
    loadApplications();
    const QStringList names = m_applications.uniqueKeys();
    // Returns before the enumeration, so m_previousProcesses stays that of the last check that had
    // applications.
    if (names.isEmpty())
        return;
    const QSet<QString> watched(names.cbegin(), names.cend());

    enumerateProcesses();
    QSet<QString> started;
    for (auto it = m_currentProcesses.cbegin(); it != m_currentProcesses.cend(); ++it) {
        // Ids seen before are struck off the old list, so what stays there has ended. With 10 and
        // 11 before and 11 and 12 now, 12 has started and 10 is left. On the first check the old
        // list is empty and every running process counts as started.
        if (!m_previousProcesses.remove(it.key()))
            started.insert(it.value().toLower());
    }
    // Another process of the same application may still use the ports.
    QSet<QString> running;
    for (const QString &name : std::as_const(m_currentProcesses))
        running.insert(name.toLower());
    QSet<QString> ended;
    for (const QString &name : std::as_const(m_previousProcesses))
        ended.insert(name.toLower());

    // Plug-outs go first: when one application ends and another starts in the same check, a port
    // tied to both is plugged in last.
    for (const QString &name : std::as_const(ended)) {
        if (watched.contains(name) && !running.contains(name))
            plugoutDevices(name);
    }
    for (const QString &name : std::as_const(started)) {
        if (watched.contains(name))
            pluginDevices(name);
    }

    m_previousProcesses = m_currentProcesses;
    m_applications.clear();
}

void CProcessWatcher::loadApplications()
{
    m_applications.clear();
    const std::unique_ptr<QSettings> settings = managerSettings();
    // Otherwise QSettings would look up keys missing here in its fallback locations, such as
    // organization-wide settings.
    settings->setFallbacksEnabled(false);
    settings->beginGroup(QString::fromLatin1(K::myDevices));
    const QStringList servers = settings->childGroups();
    for (const QString &server : servers) {
        const QHostAddress address(server);
        if (address.isNull())
            continue;
        settings->beginGroup(server);
        const auto plainPort = uint16_t(readSetting(*settings, D::port));
        const auto tlsPort = uint16_t(readSetting(*settings, D::sslPort));
        settings->endGroup();

        // The array shares its name with the group closed above; inside that group the name would
        // be nested twice. Index 0 reads the keys under entry 1, as QSettings stores arrays from
        // 1.
        const int count = settings->beginReadArray(server);
        for (int index = 0; index < count; ++index) {
            settings->setArrayIndex(index);
            const QString application = settings->value(QString::fromLatin1(K::application)).toString();
            const bool enabled = settings->value(QString::fromLatin1(K::applicationEnabled), true).toBool();
            if (!enabled || application.isEmpty())
                continue;
            DeviceEntry entry;
            entry.server = address;
            entry.vendorId = uint16_t(settings->value(QString::fromLatin1(K::vendorId), 0).toUInt());
            entry.productId = uint16_t(settings->value(QString::fromLatin1(K::productId), 0).toUInt());
            entry.portId = settings->value(QString::fromLatin1(K::portId), 0).toUInt();
            entry.tls = settings->value(QString::fromLatin1(K::useSSL), false).toBool();
            entry.serverPort = entry.tls ? tlsPort : plainPort;
            m_applications.insert(applicationKey(application), entry);
        }
        settings->endArray();
    }
    settings->endGroup();
}

void CProcessWatcher::enumerateProcesses()
{
    m_currentProcesses = m_enumeration->runningProcesses();
}

void CProcessWatcher::pluginDevices(const QString &application)
{
    const QList<DeviceEntry> entries = m_applications.values(application);
    for (const DeviceEntry &entry : entries) {
        DEVICE_INFO info = deviceRecord(entry, true);
        requestPlugin(info);
    }
}

void CProcessWatcher::plugoutDevices(const QString &application)
{
    if (m_applications.isEmpty())
        return;
    // These are the ports the settings name at this check, not those recorded at the plug-in.
    const QList<DeviceEntry> entries = m_applications.values(application);
    for (const DeviceEntry &entry : entries) {
        logPrintf(true, "CProcessWatcher::plugoutDevices()\n");
        DEVICE_INFO info = deviceRecord(entry, false);
        requestPlugout(info);
    }
}

void CProcessWatcher::requestPlugin(DEVICE_INFO &info)
{
    // Nobody waits for the answer: the program runs whether its device came or not.
    if (m_service)
        (void)m_service->pluginDeviceChecked(&info, false, PluginByApplication, QString());
}

void CProcessWatcher::requestPlugout(DEVICE_INFO &info)
{
    // A device that is no longer there has nothing left to plug out.
    if (m_service)
        (void)m_service->plugoutDevice(&info, false, QString());
}
