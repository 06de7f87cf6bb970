/*
 * Keeps one server's row and its port rows in step with up to two sources: a live session, counted
 * as a user of it, and a cache entry. Most readers ask the session first and fall back to the
 * entry, while saving writes the entry and the port rows. A rebuild groups devices by port,
 * updates the existing port rows, adds missing ones and then applies the filter again. The
 * transfer rates have their own mutex, and the thread that measures them is joined before the row
 * goes.
 */
#include "cusbdevsrvitem.h"

#include <manager/src/cservercachenotifier.h>
#include <manager/src/ctransferrateworker.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/devicelistfilter.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/devicetooltips.h>
#include <manager/src/manageroptions.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/rowintervals.h>
#include <manager/src/rowtexts.h>
#include <manager/src/storagerule.h>

#include <core/local/qsettingsex.h>
#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QMultiMap>
#include <QMutexLocker>
#include <QPalette>
#include <QRegularExpression>
#include <QSignalBlocker>

#include <algorithm>

namespace {

// How long a save or removal waits for the service's answers.
constexpr int StoreAnswerTimeoutMs = 2000;

// Models whose build word names their port count, beyond those the table of
// the fourth version word gives directly.
int portsOfBuildCode(uint16_t code)
{
    // More ports than the 32-bit port masks of a server group can name: the
    // word is a build number (an extended version reply), not a model code.
    if (code >= 16)
        return code / 2 <= 32 ? code / 2 : 1;
    // Codes from 16 up have been halved above: 20 gives 10 ports and 65 still gives 32, but 66
    // would give 33 and falls back to 1.
    switch (code) {
    case 8:
        return 4;
    case 9:
    case 12:
        return 3;
    case 5:
    case 6:
    case 10:
        return 2;
    default:
        return 1;
    }
}

// values() of a key gives the latest insertion first; rows go in list order.
template <class Key, class Value>
QList<Value> valuesInOrder(const QMultiMap<Key, Value> &map, Key key)
{
    QList<Value> values = map.values(key);
    std::reverse(values.begin(), values.end());
    return values;
}

// Ports 1 to count when every port is shown, and every port that lists
// devices, also one above the count: a server whose count fell back to 1
// still shows every device.
template <class Key>
QList<Key> portsToShow(int count, bool everyPort, const QList<Key> &listed)
{
    // With a count of 4 and devices on ports 2 and 7, the result is 1, 2, 3, 4, 7 when every port
    // is shown, else 2, 7.
    QList<Key> ports;
    if (everyPort) {
        for (int n = 1; n <= count; ++n)
            ports.append(Key(n));
    }
    for (Key key : listed) {
        if (!ports.contains(key))
            ports.append(key);
    }
    return ports;
}

// Sorting stays off while a rebuild moves rows, then is as it was.
class SortingPause
{
public:
    // A tree that is null or does not sort is not remembered, so the destructor leaves it alone.
    // For the same reason a pause nested in another one does nothing.
    explicit SortingPause(QTreeWidget *tree)
        : m_tree(tree && tree->isSortingEnabled() ? tree : nullptr)
    {
        if (m_tree)
            m_tree->setSortingEnabled(false);
    }
    ~SortingPause()
    {
        // Turning sorting on again makes the tree sort once by its current column, which places
        // the rows that were added meanwhile.
        if (m_tree)
            m_tree->setSortingEnabled(true);
    }
    // A copy would turn sorting on again at its own end, while the rebuild is still running.
    SortingPause(const SortingPause &) = delete;
    SortingPause &operator=(const SortingPause &) = delete;

private:
    QTreeWidget *m_tree;
};

// The port rows of ports, made where missing and given their devices by
// bind; every one named and marked anew.
template <class Key, class Value, class Bind>
void showPorts(CUsbDevSrvItem *server, const QList<Key> &ports, const QMultiMap<Key, Value> &byPort, Bind bind)
{
    // Rows that exist already are not given devices here: the callers have updated them before.
    // bind runs for new rows only.
    for (Key n : ports) {
        CUsbHubItem *row = server->hubItem(int(n));
        if (!row) {
            row = new CUsbHubItem(int(n), server);
            bind(row, valuesInOrder(byPort, n));
        }
        row->updateText();
        row->updateFavoriteIcon();
    }
}

// Empty texts and zero numbers are not kept: the readers' defaults stand in.
void setOrRemove(QSettingsEx &store, const char *key, const QVariant &value, bool keep)
{
    if (keep)
        store.setValue(QLatin1String(key), value);
    else
        store.remove(QLatin1String(key));
}

// The port a stored port group belongs to: its slot value, or for a group
// that the port accessors wrote before the port's first save, the number in
// its name. 0 for anything else.
uint portOfGroup(const QSettingsEx &store, const QString &group)
{
    const QVariant slot = store.value(group + QLatin1Char('/') + QLatin1String(SettingsKeys::slot));
    // A slot value that is present decides even if it is no number; toUInt() then gives 0 and the
    // group's name is not looked at.
    if (slot.isValid())
        return slot.toUInt();
    const QString prefix = QLatin1String(SettingsKeys::slotGroupPrefix);
    if (!group.startsWith(prefix))
        return 0;
    const QStringView number = QStringView(group).mid(prefix.size());
    bool ok = false;
    const uint port = number.toUInt(&ok);
    // toUInt takes a sign and blanks; only the name the accessors write counts.
    return ok && std::all_of(number.begin(), number.end(), [](QChar c) { return c.isDigit(); }) ? port : 0;
}

void saveDeviceEntry(QSettingsEx &store, const PORT_CACHE_ENTRY &entry)
{
    // Empty texts are removed, not just skipped: the same array index may have held another device
    // at the last save, and its texts would stay with the new ids.
    setOrRemove(store, SettingsKeys::manufacturer, entry.manufacturer, !entry.manufacturer.isEmpty());
    setOrRemove(store, SettingsKeys::product, entry.product, !entry.product.isEmpty());
    setOrRemove(store, SettingsKeys::serialNumber, entry.serialNumber, !entry.serialNumber.isEmpty());
    store.setValue(QLatin1String(SettingsKeys::vendorId), int(entry.vendorId));
    store.setValue(QLatin1String(SettingsKeys::productId), int(entry.productId));
    store.setValue(QLatin1String(SettingsKeys::portId), uint(entry.portNumber));
}

void savePort(QSettingsEx &store, const CUsbHubItem &port, bool withPluginMode)
{
    const QString group = SettingsKeys::portGroup(port.portNumber());
    const QList<PORT_CACHE_ENTRY *> entries = port.portEntries();
    // Entries of devices that are gone go before the array is opened: inside
    // it, touching index j would make QSettings write a local size of j + 1
    // and the loader of a user list or an export would read ghost devices.
    store.beginGroup(group);
    // QSettings numbers array elements from 1, so with two entries the child groups 1 and 2 stay
    // and 3 and above go. A child whose name is no number is kept.
    for (const QString &child : store.childGroups()) {
        bool ok = false;
        const uint index = child.toUInt(&ok);
        if (ok && index > uint(entries.size()))
            store.remove(child);
    }
    store.endGroup();

    store.beginWriteArray(group, -1);
    // Until setArrayIndex() is called, values land in the port's group itself, beside the numbered
    // elements. The port's own settings must therefore be written before the loop.
    store.setValue(QLatin1String(SettingsKeys::slot), uint(port.portNumber()));
    const QString name = port.name();
    setOrRemove(store, SettingsKeys::name, name, !name.isEmpty());
    const QString description = port.description();
    setOrRemove(store, SettingsKeys::description, description, !description.isEmpty());
    // Without withPluginMode a stored mode is left as it is, neither written nor removed.
    if (withPluginMode) {
        const uint8_t mode = port.pluginMode();
        setOrRemove(store, SettingsKeys::pluginMode, int(mode), mode != 0);
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // The index counts from 0 here but is stored from 1, which is what the clean-up above
        // relies on.
        store.setArrayIndex(int(i));
        saveDeviceEntry(store, *entries.at(i));
    }
    store.endArray();
}

} // namespace

void releaseServerUser(CUsbDeviceServer *server)
{
    if (!server)
        return;
    // The counterpart of the incUseCount() calls in the constructor and setDeviceServer(). The
    // last user calls release() and does not delete, because the session's threads may still be
    // running.
    server->decUseCount();
    if (server->useCount() <= 0)
        server->release();
}

CUsbDevSrvItem::CUsbDevSrvItem(CUsbDeviceServer *server, QTreeWidget *widget)
    : QTreeWidgetItem(widget, CAbstractUsbItem::ServerRowType)
    , m_deviceServer(server)
{
    // The row counts as a user of the session from here on; releaseDeviceServer() gives that use
    // back.
    if (m_deviceServer)
        m_deviceServer->incUseCount();
    init(widget);
}

CUsbDevSrvItem::CUsbDevSrvItem(MyDeviceServer *entry, QTreeWidget *widget)
    : QTreeWidgetItem(widget, CAbstractUsbItem::ServerRowType)
    , m_myDeviceServer(entry)
{
    init(widget);
}

void CUsbDevSrvItem::init(QTreeWidget *widget)
{
    // timeout() has no argument, so the timer itself carries the row it belongs to. In a tree of
    // another class the timer stays unconnected.
    m_delayRefreshTimer.item = this;
    m_delayRefreshTimer.setSingleShot(true);
    if (auto *devSrvWidget = qobject_cast<CUsbDevSrvWidget *>(widget))
        QObject::connect(&m_delayRefreshTimer, &QTimer::timeout, devSrvWidget,
                         &CUsbDevSrvWidget::onDelayRefreshTimeout);
    updateIconAndText();
}

CUsbDevSrvItem::~CUsbDevSrvItem()
{
    // Children first: device rows point at the session's records.
    qDeleteAll(takeChildren());
    releaseDeviceServer();
    // Cleared before the row's own copy is dropped, as it may point at that copy.
    m_myDeviceServer = nullptr;
    dropOwnEntry();
    m_delayRefreshTimer.stop();
    // A QThread must not be destroyed while it runs, and m_rateThread is a member: it has to be
    // joined before the members go.
    stopTransferRateThread();
}

void CUsbDevSrvItem::setDeviceServer(CUsbDeviceServer *server)
{
    // The former session is not given back here. A row that holds one must call
    // releaseDeviceServer() first, else that session's use count stays too high and it is not
    // released.
    m_deviceServer = server;
    if (m_deviceServer)
        m_deviceServer->incUseCount();
}

void CUsbDevSrvItem::setMyDeviceServer(MyDeviceServer *entry)
{
    m_myDeviceServer = entry;
    // The row's own copy goes once another entry, or none, takes its place. Setting the copy
    // itself again must keep it.
    if (entry != m_ownEntry.get())
        dropOwnEntry();
}

void CUsbDevSrvItem::dropOwnEntry()
{
    // The copy belongs to no cache: its deletion concerns no other row, and
    // a tree being cleared must not walk its half-deleted rows for it.
    const QSignalBlocker quiet(CServerCacheNotifier::instance());
    m_ownEntry.reset();
}

void CUsbDevSrvItem::detachMyDeviceServer()
{
    // A row without entry, or one already showing its own copy, has nothing to detach; a second
    // call therefore changes nothing.
    if (!m_myDeviceServer || m_myDeviceServer == m_ownEntry.get())
        return;
    // The list of ports is left out: the device entries it points at belong to the cache. The copy
    // keeps what the row's name, address, ports for connections and save() read.
    auto copy = std::make_unique<MyDeviceServer>();
    copy->info = m_myDeviceServer->info;
    copy->address = m_myDeviceServer->address;
    copy->dnsName = m_myDeviceServer->dnsName;
    copy->hostName = m_myDeviceServer->hostName;
    copy->port = m_myDeviceServer->port;
    copy->sslPort = m_myDeviceServer->sslPort;
    m_ownEntry = std::move(copy);
    m_myDeviceServer = m_ownEntry.get();
}

void CUsbDevSrvItem::releaseDeviceServer()
{
    CUsbDeviceServer *server = m_deviceServer;
    // The member is cleared before the use is given back, so the row does not point at a session
    // that may delete itself.
    m_deviceServer = nullptr;
    releaseServerUser(server);
}

KvxDeviceInfo CUsbDevSrvItem::deviceInfo() const
{
    // The session's description wins even when it is empty; the entry is asked only by a row
    // without session.
    if (m_deviceServer)
        return m_deviceServer->deviceInfo();
    return m_myDeviceServer ? m_myDeviceServer->info : KvxDeviceInfo();
}

uint16_t CUsbDevSrvItem::port() const
{
    if (m_deviceServer)
        return m_deviceServer->plainPort();
    return m_myDeviceServer ? m_myDeviceServer->port : 0;
}

uint16_t CUsbDevSrvItem::sslPort() const
{
    if (m_deviceServer)
        return m_deviceServer->tlsPort();
    return m_myDeviceServer ? m_myDeviceServer->sslPort : 0;
}

bool CUsbDevSrvItem::useTls() const
{
    return m_deviceServer && m_deviceServer->isTls();
}

bool CUsbDevSrvItem::supportsEncryptedPort() const
{
    // Version 0.45 gives false, 0.46 and 1.0 give true. Without a session the version is unknown
    // and the answer is false.
    return m_deviceServer && (m_deviceServer->majorVersion() != 0 || m_deviceServer->minorVersion() > 45);
}

uint16_t CUsbDevSrvItem::serverVersion() const
{
    // Only the last two decimal digits of the major version count: 109 is taken as 9.
    return m_deviceServer ? m_deviceServer->majorVersion() % 100 : 0;
}

bool CUsbDevSrvItem::isVersionBelow9() const
{
    // A major version of 0 does not count as below 9, so both an unset version and a missing
    // session give false, while 108 gives true.
    return m_deviceServer && m_deviceServer->majorVersion() != 0 && m_deviceServer->majorVersion() % 100 < 9;
}

uint16_t CUsbDevSrvItem::fourthVersionWord() const
{
    return m_deviceServer ? m_deviceServer->buildVersion() : 0;
}

int CUsbDevSrvItem::deviceCount() const
{
    return m_deviceServer ? m_deviceServer->getDeviceCount() : 0;
}

void CUsbDevSrvItem::setDnsName(const QString &name)
{
    // Both sources get the name, so it stays the same when the row later loses its session and
    // dnsName() falls back to the entry.
    if (m_deviceServer)
        m_deviceServer->dnsName = name;
    if (m_myDeviceServer)
        m_myDeviceServer->dnsName = name;
}

void CUsbDevSrvItem::setSha256(const QByteArray &sha256)
{
    if (m_deviceServer) {
        // Starts as all zeros, which is how the session stores "no pin"; an empty sha256 below
        // therefore clears the pin.
        std::array<uint8_t, VARADeviceServer::PinSize> pin{};
        if (sha256.size() == qsizetype(pin.size())) {
            std::copy(sha256.cbegin(), sha256.cend(), pin.begin());
            m_deviceServer->setPin(pin);
        } else if (sha256.isEmpty()) {
            m_deviceServer->setPin(pin);
        }
    }
    // Kept in the row too, so that the value is there for a row without session or with one that
    // has no pin.
    m_sha256 = sha256;
}

QByteArray CUsbDevSrvItem::sha256() const
{
    if (m_deviceServer) {
        // The session's pin comes first; the row's own value stands in while the session reports
        // none.
        const QByteArray expected = m_deviceServer->sha256();
        if (!expected.isEmpty())
            return expected;
    }
    return m_sha256;
}

void CUsbDevSrvItem::startDelayRefreshTimer()
{
    // A running timer is not restarted: repeated calls lead to one refresh and do not push it
    // further away.
    if (m_delayRefreshTimer.isActive())
        return;
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    m_delayRefreshTimer.setSingleShot(true);
    m_delayRefreshTimer.start(RowIntervals::readMilliseconds(settings, SettingsDefaults::srvDelayRefreshTimeout));
}

QList<CUsbHubItem *> CUsbDevSrvItem::hubItems() const
{
    QList<CUsbHubItem *> rows;
    for (int i = 0; i < childCount(); ++i) {
        // The type is checked before the cast because device rows may also hang directly below the
        // server, as activatedDeviceCount() allows for.
        if (child(i)->type() == CAbstractUsbItem::PortRowType)
            rows.append(static_cast<CUsbHubItem *>(child(i)));
    }
    return rows;
}

CUsbHubItem *CUsbDevSrvItem::hubItem(int portNumber) const
{
    for (CUsbHubItem *row : hubItems()) {
        if (row->portNumber() == portNumber)
            return row;
    }
    return nullptr;
}

CUsbDeviceItem *CUsbDevSrvItem::findDeviceItem(uint16_t vendorId, uint16_t productId, int portNumber) const
{
    // Device number 2003 lies behind port 2, so that port's row is searched; the full number is
    // passed on, as the port alone does not tell the devices behind it apart.
    CUsbHubItem *row = hubItem(portNumber >= 1000 ? portNumber / 1000 : portNumber);
    return row ? row->findDeviceItem(vendorId, productId, portNumber) : nullptr;
}

bool CUsbDevSrvItem::hasIsochronousDevice(int port) const
{
    return m_deviceServer && m_deviceServer->portHasIsochronousDevice(uint32_t(port));
}

int CUsbDevSrvItem::numberOfPorts() const
{
    // Sources in order of preference: the session's patch word where the minor version is above 9,
    // the count of a description with a product, then the build word. With none of them the build
    // word is 0 and the result is 1.
    if (m_deviceServer && m_deviceServer->minorVersion() > 9 && m_deviceServer->patchVersion() != 0)
        return m_deviceServer->patchVersion();
    const KvxDeviceInfo info = deviceInfo();
    if (!info.product.isEmpty() && info.numberOfPorts != 0)
        return info.numberOfPorts;
    return portsOfBuildCode(fourthVersionWord());
}

void CUsbDevSrvItem::startTransferRateWorker()
{
    // One worker per row: while the thread runs, a further call changes nothing.
    if (m_rateThread.isRunning())
        return;
    auto *worker = new CTransferRateWorker(address());
    // The worker has no parent, since an object with one cannot change threads. It is deleted
    // through finished(), and both connections are made before the start so that no signal is
    // missed.
    worker->moveToThread(&m_rateThread);
    QObject::connect(&m_rateThread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(&m_rateThread, &QThread::started, worker, &CTransferRateWorker::calculate);
    // Worker and widget live in different threads, so the result arrives queued in the widget's
    // thread.
    if (auto *widget = qobject_cast<CUsbDevSrvWidget *>(treeWidget()))
        QObject::connect(worker, &CTransferRateWorker::transferDataUpdated, widget,
                         &CUsbDevSrvWidget::slotTransferDataUpdated);
    m_rateThread.start(QThread::InheritPriority);
}

void CUsbDevSrvItem::stopTransferRateThread()
{
    // quit() ends the thread's event loop but does not interrupt calculate(), so wait() blocks
    // until that returns. Both do nothing if the thread was never started.
    m_rateThread.quit();
    m_rateThread.wait();
}

int CUsbDevSrvItem::activatedDeviceCount() const
{
    int count = 0;
    for (int i = 0; i < childCount(); ++i) {
        QTreeWidgetItem *row = child(i);
        // Port rows add up their own devices; a device directly below the server counts when its
        // cached state is 1. Nothing is asked from the service for such a row.
        if (row->type() == CAbstractUsbItem::PortRowType)
            count += static_cast<CUsbHubItem *>(row)->activatedDeviceCount();
        else if (row->type() == CAbstractUsbItem::DeviceRowType && static_cast<CUsbDeviceItem *>(row)->cachedState() == 1)
            ++count;
    }
    return count;
}

void CUsbDevSrvItem::refreshStates(bool query)
{
    for (int i = 0; i < childCount(); ++i) {
        QTreeWidgetItem *row = child(i);
        // query goes down unchanged: true makes a device row ask the service at once, false makes
        // it take its cached state.
        if (row->type() == CAbstractUsbItem::PortRowType)
            static_cast<CUsbHubItem *>(row)->refreshState(query);
        else if (row->type() == CAbstractUsbItem::DeviceRowType)
            static_cast<CUsbDeviceItem *>(row)->refreshState(query);
    }
}

void CUsbDevSrvItem::updateChildren()
{
    if (!m_deviceServer)
        return;
    // Newer servers list a device behind port n as n × 1000 + x and put the
    // port into the second key byte; a device directly on a port keeps its
    // port number, as their second key byte may be 0 there.
    const bool byBusNumber = m_deviceServer->majorVersion() % 100 >= 5;
    QMultiMap<uint32_t, VARADevice *> byPort;
    {
        // The lock covers just the gathering, but the record pointers are used until the end. This
        // has to run on the GUI thread after a listing has finished, while no other one changes
        // the list.
        const VARADeviceList::Locked devices = m_deviceServer->deviceList().locked();
        for (size_t i = 0; i < devices->count(); ++i) {
            VARADevice *device = devices->at(i);
            // With major version 5 or above, device number 2003 is filed under its bus number and
            // device number 2 under 2. With a lower version 2003 is itself the key.
            byPort.insert(byBusNumber && device->portNumber() >= 1000 ? device->busno() : device->portNumber(),
                          device);
        }
    }

    const SortingPause pause(treeWidget());
    const CUsbDevSrvWidget *widget = qobject_cast<CUsbDevSrvWidget *>(treeWidget());
    const bool everyPort = usbPortDisplayMode();
    const bool dropEmpty = !widget || widget->dropEmptyPorts;
    // hubItems() returns a list of its own, so deleting a row inside the loop does not disturb the
    // iteration.
    for (CUsbHubItem *row : hubItems()) {
        // A port that lists no device any more gets an empty list here, which is how its old
        // device rows are let go.
        row->updateDevices(valuesInOrder(byPort, uint32_t(row->portNumber())));
        row->updateText();
        row->updateFavoriteIcon();
        // An empty row goes only when not every port is to be shown. Even then it stays if the
        // widget keeps empty ports and the row has settings that would vanish from view.
        if (!everyPort && row->childCount() == 0 && (dropEmpty || row->hasNoSettings()))
            delete row;
    }
    showPorts(this, portsToShow(numberOfPorts(), everyPort, byPort.uniqueKeys()), byPort,
              [](CUsbHubItem *row, const QList<VARADevice *> &records) { row->updateDevices(records); });
    // New rows start visible and updated rows may have new texts, so the filter has to run after
    // every rebuild.
    applyWidgetFilter();
}

void CUsbDevSrvItem::updateChildrenFromCache()
{
    if (!m_myDeviceServer)
        return;
    QMultiMap<int, PORT_CACHE_ENTRY *> byPort;
    // Entries carry no server version, so numbers from 1000 up are split by division: 2003 goes to
    // port 2.
    for (PORT_CACHE_ENTRY *entry : m_myDeviceServer->ports)
        byPort.insert(entry->portNumber >= 1000 ? entry->portNumber / 1000 : entry->portNumber, entry);

    const SortingPause pause(treeWidget());
    for (CUsbHubItem *row : hubItems()) {
        row->updateDevicesFromCache(valuesInOrder(byPort, row->portNumber()));
        row->updateText();
        row->updateFavoriteIcon();
        // Ports already handled leave the map, so uniqueKeys() below names those still without a
        // row. Unlike updateChildren(), this rebuild deletes no empty port row.
        byPort.remove(row->portNumber());
    }
    showPorts(this, portsToShow(numberOfPorts(), usbPortDisplayMode(), byPort.uniqueKeys()), byPort,
              [](CUsbHubItem *row, const QList<PORT_CACHE_ENTRY *> &entries) { row->updateDevicesFromCache(entries); });
    applyWidgetFilter();
}

void CUsbDevSrvItem::applyWidgetFilter()
{
    const CUsbDevSrvWidget *widget = qobject_cast<CUsbDevSrvWidget *>(treeWidget());
    applyFilter(widget ? widget->filterMode() : 0, widget ? widget->filterText() : QString());
}

QString CUsbDevSrvItem::name() const
{
    if (m_deviceServer)
        return m_deviceServer->name();
    return m_myDeviceServer ? m_myDeviceServer->info.name : QString();
}

QString CUsbDevSrvItem::hostName() const
{
    if (m_deviceServer) {
        const QByteArray reported = m_deviceServer->hostName();
        // The name ends at its first NUL byte; what follows would otherwise become part of the
        // text.
        const qsizetype end = reported.indexOf('\0');
        return QString::fromUtf8(end < 0 ? reported : reported.left(end));
    }
    return m_myDeviceServer ? m_myDeviceServer->hostName : QString();
}

QString CUsbDevSrvItem::dnsName() const
{
    if (m_deviceServer)
        return m_deviceServer->dnsName;
    return m_myDeviceServer ? m_myDeviceServer->dnsName : QString();
}

QHostAddress CUsbDevSrvItem::address() const
{
    if (m_deviceServer)
        return hostAddressFromInAddr(m_deviceServer->serverAddress());
    return m_myDeviceServer ? m_myDeviceServer->address : QHostAddress();
}

void CUsbDevSrvItem::setAddress(const QHostAddress &address)
{
    if (m_deviceServer) {
        // The session's current port goes into the new record, because the record holds address
        // and port together and both are replaced.
        const InAddr record = inAddrFromHostAddress(address, m_deviceServer->plainPort());
        // Any other protocol leaves the session's record as it was.
        if (address.protocol() == QAbstractSocket::IPv4Protocol || address.protocol() == QAbstractSocket::IPv6Protocol)
            m_deviceServer->setServerAddress(record);
    }
    if (m_myDeviceServer)
        m_myDeviceServer->address = address;
}

QString CUsbDevSrvItem::macAddressText() const
{
    return ::macAddressText(name());
}

void CUsbDevSrvItem::updateText()
{
    const QString addressText = address().toString();
    const QString dns = dnsName();
    const QString host = hostName();
    // The DNS name goes before the name the server reports; the address alone is the last resort.
    // Sorting and filtering read this column text too, so a change of its form affects both.
    if (!dns.isEmpty())
        m_text = dns + QLatin1String(" (") + addressText + QLatin1Char(')');
    else if (!host.isEmpty())
        m_text = host + QLatin1String(" (") + addressText + QLatin1Char(')');
    else
        m_text = addressText;
    setText(0, m_text);
}

QString CUsbDevSrvItem::sendRateText() const
{
    return rateText(sendRate());
}

QString CUsbDevSrvItem::receiveRateText() const
{
    return rateText(receiveRate());
}

bool CUsbDevSrvItem::supportsPortKeys() const
{
    const QString product = deviceInfo().product;
    if (!product.isEmpty()) {
        // The first hyphen followed by digits decides: -79 gives false, -80 gives true, and a
        // product without such a number gives true. Digits too large for a uint give false.
        static const QRegularExpression modelNumber(QStringLiteral("-(\\d+)"));
        const QRegularExpressionMatch match = modelNumber.match(product);
        if (!match.hasMatch())
            return true;
        bool ok = false;
        const uint number = match.captured(1).toUInt(&ok);
        return ok && number >= 80;
    }
    // Reached without a product text only. Servers above version 7 pass; for the rest the build
    // word decides, and 0, which also stands for a missing session, gives false.
    if (serverVersion() > 7)
        return true;
    const uint16_t code = fourthVersionWord();
    return code != 0 && code != 5 && code != 6 && code != 8;
}

bool CUsbDevSrvItem::supportsCompression() const
{
    return deviceInfo().product.contains(QLatin1String(compressionModelName), Qt::CaseSensitive);
}

QString CUsbDevSrvItem::portKey(int port) const
{
    return m_deviceServer ? QString::fromUtf8(m_deviceServer->getPortKey(uint32_t(port))) : QString();
}

bool CUsbDevSrvItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 0) {
        // Plain addresses compare as numbers, so a last part of 9 comes before 10, which text
        // order would reverse. A text with a name in front does not parse as an address, and the
        // pair is then compared by the base class.
        const QHostAddress mine(data(0, Qt::DisplayRole).toString());
        const QHostAddress theirs(other.data(0, Qt::DisplayRole).toString());
        if (mine.protocol() == QAbstractSocket::IPv4Protocol && theirs.protocol() == QAbstractSocket::IPv4Protocol)
            return mine.toIPv4Address() < theirs.toIPv4Address();
    }
    return QTreeWidgetItem::operator<(other);
}

void CUsbDevSrvItem::updateIcon()
{
    setData(0, Qt::DecorationRole, serverRowIcon(m_enabled));
}

void CUsbDevSrvItem::updateIconAndText()
{
    updateIcon();
    updateText();
}

void CUsbDevSrvItem::applyEnabled(bool enabled)
{
    // Stored first, since updateIcon() below and updateCertificateStatus() later read it.
    m_enabled = enabled;
    const QColor colour = QApplication::palette().color(enabled ? QPalette::Active : QPalette::Disabled,
                                                        QPalette::WindowText);
    // At least one column is coloured, also while the row is in no tree.
    const int columns = std::max(1, treeWidget() ? treeWidget()->columnCount() : 1);
    for (int column = 0; column < columns; ++column)
        setForeground(column, colour);
    updateIcon();
    for (CUsbHubItem *row : hubItems()) {
        // An empty port always looks greyed.
        row->setEnabled(enabled && row->childCount() > 0);
        row->updateFavoriteIcon();
    }
}

void CUsbDevSrvItem::setEnabled(CUsbDevSrvItem *row, bool enabled)
{
    if (!row)
        return;
    row->applyEnabled(enabled);
    row->setReachable(enabled);
}

QString CUsbDevSrvItem::groupName() const
{
    return serverGroupName(address());
}

bool CUsbDevSrvItem::isIsochronousAllowed(int port) const
{
    if (!m_deviceServer)
        return false;
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    // This option is read from the system scope, whatever scope the server list uses. When set, it
    // allows every port and the session is not asked.
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    if (readSetting(settings, SettingsDefaults::allowIsocEP))
        return true;
    return m_deviceServer->isIsochronousAllowed(uint32_t(port));
}

void CUsbDevSrvItem::setFavorite(int port, bool on)
{
    // The favourites of a server share one 32-bit mask. Port 33 would need a shift by 32, which is
    // undefined for a 32-bit value.
    if (port < 1 || port > 32)
        return;
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    // Only the format is taken from the list's settings: favourites belong to the user even when
    // the server list is global.
    QSettings settings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(groupName());
    uint mask = readSetting(settings, SettingsDefaults::favorites);
    // Port 3 has the bit 4: switching it on turns a mask of 1 into 5, switching it off turns 5
    // back into 1.
    const uint bit = 1u << (port - 1);
    mask = on ? (mask | bit) : (mask & ~bit);
    settings.setValue(QLatin1String(SettingsKeys::favorites), mask);
    settings.endGroup();
    settings.endGroup();
}

bool CUsbDevSrvItem::isFavorite(int port) const
{
    if (port < 1 || port > 32)
        return false;
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettings settings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(groupName());
    // The reverse of setFavorite(): a mask of 5 shifted by 2 gives 1 for port 3, while port 2
    // gives 5 >> 1 = 2, whose lowest bit is 0.
    return (readSetting(settings, SettingsDefaults::favorites) >> (port - 1)) & 1u;
}

void CUsbDevSrvItem::applyFilter(int mode, const QString &pattern)
{
    const QList<CUsbHubItem *> ports = hubItems();
    // When the server's own text matches, its ports need not match the pattern; only the
    // favourites mode can still hide them.
    if (filterMatches(pattern, text(0))) {
        bool anyShown = false;
        for (CUsbHubItem *row : ports) {
            const bool shown = mode == 0 || isFavorite(row->portNumber());
            row->setHidden(!shown);
            anyShown = anyShown || shown;
        }
        // A server without port rows stays visible here, as it has no favourite that could be
        // missing.
        setHidden(!ports.isEmpty() && !anyShown);
        return;
    }
    const int columns = std::max(1, treeWidget() ? treeWidget()->columnCount() : 1);
    bool anyShown = false;
    for (CUsbHubItem *row : ports) {
        bool matches = false;
        // One matching column is enough and ends the search.
        for (int column = 0; column < columns && !matches; ++column)
            matches = filterMatches(pattern, row->text(column));
        // isFavorite() opens the settings on each call, so it comes last and is skipped for rows
        // that do not match or when mode is not 1.
        const bool shown = matches && (mode != 1 || isFavorite(row->portNumber()));
        row->setHidden(!shown);
        anyShown = anyShown || shown;
    }
    // Here the server's text did not match, so it shows only as the parent of a shown port.
    // Without pattern and mode there is nothing to filter by, and it stays visible.
    setHidden(!anyShown && (!pattern.isEmpty() || mode != 0));
}

void CUsbDevSrvItem::setRates(int sendRate, int receiveRate)
{
    // Both rates change under one lock. The readers below lock separately, so a send and a receive
    // rate read one after the other may come from different updates.
    QMutexLocker locked(&m_rateMutex);
    m_sendRate = sendRate;
    m_receiveRate = receiveRate;
}

int CUsbDevSrvItem::sendRate() const
{
    QMutexLocker locked(&m_rateMutex);
    return m_sendRate;
}

int CUsbDevSrvItem::receiveRate() const
{
    QMutexLocker locked(&m_rateMutex);
    return m_receiveRate;
}

void CUsbDevSrvItem::save(QSettingsEx &store, bool withPluginMode) const
{
    // What is saved comes from the cache entry and not from the session; a row with a session
    // alone writes nothing.
    const MyDeviceServer *entry = m_myDeviceServer;
    if (!entry)
        return;
    store.beginGroup(QLatin1String(SettingsKeys::slots));
    store.beginGroup(serverGroupName(entry->address));
    store.setValue(QLatin1String(SettingsKeys::port), int(entry->port));
    store.setValue(QLatin1String(SettingsKeys::sslPort), int(entry->sslPort));
    store.setValue(QLatin1String(SettingsKeys::name), entry->info.name);
    setOrRemove(store, SettingsKeys::hostname, entry->dnsName, !entry->dnsName.isEmpty());
    setOrRemove(store, SettingsKeys::tesmoHostname, entry->hostName, !entry->hostName.isEmpty());
    setOrRemove(store, SettingsKeys::swId, int(entry->info.swId), entry->info.swId != 0);
    store.setValue(QLatin1String(SettingsKeys::product), entry->info.product);
    store.setValue(QLatin1String(SettingsKeys::version), entry->info.version);
    setOrRemove(store, SettingsKeys::numberOfPorts, int(entry->info.numberOfPorts), entry->info.numberOfPorts != 0);

    const QList<CUsbHubItem *> ports = hubItems();
    // Port groups without a row are removed before the others are written, so that a port dropped
    // from the tree does not come back at the next load. childGroups() returns a list, so removing
    // inside the loop is fine.
    for (const QString &group : store.childGroups()) {
        const uint port = portOfGroup(store, group);
        const bool hasRow = std::any_of(ports.cbegin(), ports.cend(),
                                        [port](const CUsbHubItem *row) { return uint(row->portNumber()) == port; });
        if (!hasRow)
            store.remove(group);
    }
    for (const CUsbHubItem *port : ports)
        savePort(store, *port, withPluginMode);
    store.endGroup();
    store.endGroup();
}

bool CUsbDevSrvItem::saveSettings() const
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    return saveSettings(scope, format);
}

bool CUsbDevSrvItem::saveSettings(QSettings::Scope scope, QSettings::Format format) const
{
    // The same false stands for nothing to save, a scope that cannot be written and a store that
    // does not confirm in time.
    if (!m_myDeviceServer || !isScopeWritable(scope, format))
        return false;
    QSettingsEx store(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    // Plug-in modes are left out, so a mode already stored for a port survives the save.
    save(store, false);
    // Bounded: the service answers each change at once, and a service that
    // hangs must not freeze the window for longer.
    return store.changesStored(StoreAnswerTimeoutMs);
}

void CUsbDevSrvItem::exportTo(const QString &fileName) const
{
    QSettingsEx store(fileName, QSettings::IniFormat);
    // A file that cannot be written is passed over without a report. Groups of other servers
    // already in the file stay, so several rows can be exported to one file; plug-in modes are
    // included.
    if (store.isWritable())
        save(store, true);
}

bool CUsbDevSrvItem::removeSettings() const
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    return removeSettings(scope, format);
}

bool CUsbDevSrvItem::removeSettings(QSettings::Scope scope, QSettings::Format format) const
{
    const QString group = serverGroupName(address());
    // Without this check the key would end after the slash and name the whole slots group, and the
    // removal would take every server with it.
    if (group.isEmpty())
        return false;
    const QString key = QLatin1String(SettingsKeys::slots) + QLatin1Char('/') + group;
    QSettingsEx store(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    store.remove(key);
    if (scope == QSettings::SystemScope) {
        // The favourites of a global list's server live in the user's file.
        QSettings user(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
        user.remove(key);
    }
    // The answer covers the list's own store; the removal from the user's favourites is not part
    // of it.
    return store.changesStored(StoreAnswerTimeoutMs);
}

void CUsbDevSrvItem::setCertificate(const QSslCertificate &certificate)
{
    peerCertificate = certificate;
    // The old errors belong to the former certificate. updateCertificateStatus() has to run to
    // fill them for the new one.
    sslErrors.clear();
}

bool CUsbDevSrvItem::isCertificatePinned() const
{
    if (peerCertificate.isNull())
        return false;
    // Without a pin sha256() is empty and cannot equal a 32-byte digest. A matching digest alone
    // is not enough: the certificate must also be valid at present.
    return peerCertificate.digest(QCryptographicHash::Sha256) == sha256()
        && isCertificateCurrentlyValid(peerCertificate);
}

void CUsbDevSrvItem::updateCertificateStatus()
{
    QString status;
    // No certificate, verification switched off and a pinned certificate all end without errors,
    // and the empty status then clears an earlier text.
    if (peerCertificate.isNull() || !isCertVerificationEnabled() || isCertificatePinned()) {
        sslErrors.clear();
    } else {
        sslErrors = verifyCertificate(peerCertificate);
        if (!sslErrors.isEmpty())
            status = QObject::tr("Untrusted certificate");
    }
    QTreeWidget *tree = treeWidget();
    // sslErrors is already up to date at this point; a tree with a single column just has no place
    // for the text.
    if (!tree || tree->columnCount() <= 1)
        return;
    setForeground(1, tree->palette().brush(m_enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    setText(1, status);
}

QVariant CUsbDevSrvItem::data(int column, int role) const
{
    const CUsbDevSrvWidget *widget = qobject_cast<const CUsbDevSrvWidget *>(treeWidget());
    // The tooltip is built when the view asks for it, so it shows the row's present values. Other
    // roles, among them the display text that operator< reads, go to the base class.
    if (role == Qt::ToolTipRole && widget && widget->showToolTips)
        return serverToolTip(*this);
    return QTreeWidgetItem::data(column, role);
}
