/*
 * Implements the tree row of one USB port. It keeps few facts of its own: questions about the port
 * are answered on each call by walking its child device rows or by asking the parent server row.
 * updateDevices and updateDevicesFromCache match the child rows against live records and cache
 * entries, updateStatus boils the rows' cached states down to one status text, and
 * updateConnectionTimeout then runs the countdown column. Settings are read and written through a
 * store opened for each call. The one state shared with the widget is its number of running
 * countdowns, which each row must raise and lower in pairs.
 */
#include "cusbhubitem.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/connectioncountdown.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/devicelooks.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/managerseams.h>
#include <manager/src/ownername.h>
#include <manager/src/permissions.h>
#include <manager/src/rowintervals.h>
#include <manager/src/storagerule.h>

#include <core/local/qsettingsex.h>
#include <core/local/serversettings.h>
#include <core/protocol/varadevice.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>

namespace {

// The prompt of a port request stays answerable this long.
constexpr int PendingRequestMs = 60000;

QString appOrganization()
{
    return QCoreApplication::organizationName();
}

QString appName()
{
    return QCoreApplication::applicationName();
}

// trayicon messages/becomesAvailable/enabled, below the port group.
const QByteArray &becomesAvailableKey()
{
    // Built once and kept until the program ends, so the pointer that constData() hands to
    // readPortBool and writePortValue stays valid. The slashes make QSettings treat the parts as
    // nested groups.
    static const QByteArray key = QByteArray(SettingsKeys::trayiconMessages) + '/' + SettingsKeys::becomesAvailable
                                  + '/' + SettingsKeys::enabled;
    return key;
}

} // namespace

// Both timers know their port from the start; server address, device index and plugout flag are
// filled in when armHubTimer starts them. A row made outside a widget gets no timeout connections,
// and nothing in this class adds them later.
CUsbHubItem::CUsbHubItem(int portNumber, QTreeWidgetItem *serverRow)
    : CAbstractUsbItem(serverRow, PortRowType)
    , m_portNumber(portNumber)
{
    m_activationTimer.port = portNumber;
    m_deactivationTimer.port = portNumber;
    if (CUsbDevSrvWidget *widget = devSrvWidget()) {
        QObject::connect(&m_activationTimer, &QTimer::timeout, widget, &CUsbDevSrvWidget::activationTimeout);
        QObject::connect(&m_deactivationTimer, &QTimer::timeout, widget, &CUsbDevSrvWidget::deactivationTimeout);
    }
    // The timer is its own context object. It is a member of the row, so the connection ends with
    // the row and the captured pointer is not used after that.
    QObject::connect(&m_countdownTimer, &QTimer::timeout, &m_countdownTimer, [this] { updateConnectionTimeout(); });
}

CUsbHubItem::~CUsbHubItem()
{
    m_activationTimer.stop();
    // Gives this row's count back to the widget. Without it the widget would go on counting a port
    // that is gone and would not hide the time-out column again.
    stopCountdown();
    // Device rows go first, while their port row is whole.
    qDeleteAll(takeChildren());
}

// The type is checked before the cast, because a row that was taken out of its tree has no parent
// and another parent need not be a server. The accessors below turn the null result into a null
// address, port 0 or an empty text.
CUsbDevSrvItem *CUsbHubItem::serverItem() const
{
    QTreeWidgetItem *row = parent();
    return row && row->type() == ServerRowType ? static_cast<CUsbDevSrvItem *>(row) : nullptr;
}

QHostAddress CUsbHubItem::serverAddress() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->address() : QHostAddress();
}

uint16_t CUsbHubItem::serverPort() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->port() : 0;
}

uint16_t CUsbHubItem::serverSslPort() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->sslPort() : 0;
}

QString CUsbHubItem::portKey() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->portKey(m_portNumber) : QString();
}

MyDeviceServer *CUsbHubItem::myDeviceServer() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->myDeviceServer() : nullptr;
}

// Builds a new list on each call. Loops over it may therefore delete rows as they go, as
// updateDevices does, without disturbing the iteration.
QList<CUsbDeviceItem *> CUsbHubItem::deviceItems() const
{
    QList<CUsbDeviceItem *> rows;
    for (int i = 0; i < childCount(); ++i) {
        if (child(i)->type() == DeviceRowType)
            rows.append(static_cast<CUsbDeviceItem *>(child(i)));
    }
    return rows;
}

// The first child stands for the whole port here and in the other accessors that speak of the
// first device or the owner. The result is null for an empty port and also for a device that is
// known only from the cache.
VARADevice *CUsbHubItem::firstDeviceRecord() const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return rows.isEmpty() ? nullptr : rows.first()->deviceRecord();
}

bool CUsbHubItem::isFirstDeviceEncrypted() const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return !rows.isEmpty() && rows.first()->isEncrypted();
}

bool CUsbHubItem::isFirstDeviceCompressed() const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return !rows.isEmpty() && rows.first()->isCompressed();
}

VARA_ADDRESS CUsbHubItem::ownerAddress() const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return rows.isEmpty() ? VARA_ADDRESS() : rows.first()->ownerAddress();
}

bool CUsbHubItem::hasDeviceError() const
{
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->hasDeviceListError() || row->hasAssignmentError())
            return true;
    }
    return false;
}

bool CUsbHubItem::hasInvalidKey() const
{
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->hasInvalidKey())
            return true;
    }
    return false;
}

bool CUsbHubItem::hasOccupiedDevice() const
{
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->isOccupied())
            return true;
    }
    return false;
}

int CUsbHubItem::activatedDeviceCount() const
{
    int count = 0;
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->cachedState() == 1)
            ++count;
    }
    return count;
}

// An empty port answers 7. As that is above 1, updateConnectionTimeout takes it for a port on
// which nothing runs out and clears the column.
int CUsbHubItem::firstDeviceState(bool useCache) const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return rows.isEmpty() ? 7 : rows.first()->queryState(useCache);
}

// The number compared is the device's own, not the row's: behind port 3 of a newer server two
// devices of the same model have 3001 and 3002, and only that tells them apart.
CUsbDeviceItem *CUsbHubItem::findDeviceItem(uint16_t vendorId, uint16_t productId, int portNumber) const
{
    for (CUsbDeviceItem *row : deviceItems()) {
        if (row->vendorId() == vendorId && row->productId() == productId && row->portNumber() == portNumber)
            return row;
    }
    return nullptr;
}

// A second request replaces the first, and starting the running timer again gives the new one the
// full 60 seconds.
void CUsbHubItem::setPendingRequest(const REQUEST_DEVICE_INFO &request)
{
    m_pendingRequest = request;
    m_pendingRequestTimer.setSingleShot(true);
    m_pendingRequestTimer.start(PendingRequestMs);
}

void CUsbHubItem::stopPendingRequestTimer()
{
    if (m_pendingRequestTimer.isActive())
        m_pendingRequestTimer.stop();
}

// Describes the port as a whole: the TLS flag comes from the first device, and the name is the one
// ownerNameText gives for this side. A caller that needs the device's current owner overwrites
// ownerName afterwards, as CVUsbManager::requestDevice does.
DEVICE_INFO CUsbHubItem::deviceInfo() const
{
    DEVICE_INFO info;
    const CUsbDevSrvItem *server = serverItem();
    info.server = toVaraAddress(serverAddress(), serverPort());
    info.portNumber = uint32_t(m_portNumber);
    info.tlsFlag = isFirstDeviceEncrypted() ? 1 : 0;
    info.tlsPort = serverSslPort();
    info.ownerName = ownerNameText(OwnerNameCapacity);
    info.serverVersion = server ? server->serverVersion() : 0;
    return info;
}

// Brings the rows in line with the live records in one pass. A row whose vendor, product and port
// number have no record is deleted, a matched row gets the new record, and the records left over
// become new rows. The list is a copy, so shortening it does not touch the caller's.
void CUsbHubItem::updateDevices(QList<VARADevice *> records)
{
    const CUsbDevSrvItem *server = serverItem();
    const bool statusFromCache = server && server->statusFromCache();
    for (CUsbDeviceItem *row : deviceItems()) {
        VARADevice *match = nullptr;
        for (VARADevice *record : records) {
            if (record->getVendorId() == row->vendorId() && record->getProductId() == row->productId()
                && int(record->portNumber()) == row->portNumber()) {
                match = record;
                break;
            }
        }
        if (!match) {
            delete row;
            continue;
        }
        // Taken off the list so that no second row can claim the same record and the last loop
        // sees just the records without a row.
        records.removeOne(match);
        row->setDeviceRecord(match);
        if (PORT_CACHE_ENTRY *entry = row->portEntry())
            entry->inUseCopy = match->inUse() != 0;
        row->update(statusFromCache);
    }
    for (VARADevice *record : records)
        new CUsbDeviceItem(record, this);
}

// Unlike updateDevices this deletes no row: a device missing from the cache may still have a live
// record. Rows without such a record are redrawn from the cached state, and entries without a row
// get a new one.
void CUsbHubItem::updateDevicesFromCache(QList<PORT_CACHE_ENTRY *> entries)
{
    for (CUsbDeviceItem *row : deviceItems()) {
        for (PORT_CACHE_ENTRY *entry : entries) {
            if (entry->portNumber == row->portNumber() && entry->vendorId == row->vendorId()
                && entry->productId == row->productId()) {
                // The loop has to end right after this removal, since it invalidates the iterators
                // of the list being walked.
                entries.removeOne(entry);
                row->setPortEntry(entry);
                break;
            }
        }
        if (!row->deviceRecord())
            row->update(true);
    }
    for (PORT_CACHE_ENTRY *entry : entries)
        new CUsbDeviceItem(entry, this);
}

// The live server object answers for ports 0 to 20. For a higher number, or while the row has no
// server object, the name comes from the port's group in the selection list, and a missing key
// gives an empty text.
QString CUsbHubItem::portName() const
{
    const CUsbDevSrvItem *server = serverItem();
    if (server && server->deviceServer() && m_portNumber >= 0 && m_portNumber <= 20)
        return server->deviceServer()->getPortName(uint32_t(m_portNumber));
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const QString value = settings.value(portKeyPath(SettingsKeys::name)).toString();
    settings.endGroup();
    return value;
}

void CUsbHubItem::updateText()
{
    QString label = portName();
    if (label.isEmpty()) {
        // Picking the lowest USB address makes the label independent of the order in which the
        // device rows were added.
        const CUsbDeviceItem *lowest = nullptr;
        for (const CUsbDeviceItem *row : deviceItems()) {
            if (!lowest || row->usbAddress() < lowest->usbAddress())
                lowest = row;
        }
        if (lowest)
            label = lowest->productName(true, false);
    }
    const QString portText = QObject::tr("Port %1").arg(m_portNumber);
    // With the label Scanner on port 3 this gives "Scanner (Port 3)"; without a label only "Port
    // 3" is shown.
    setText(0, label.isEmpty() ? portText : label + QLatin1String(" (") + portText + QLatin1Char(')'));
}

QString CUsbHubItem::serverDnsName() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server ? server->dnsName() : QString();
}

QString CUsbHubItem::serverDisplayName() const
{
    const QString dns = serverDnsName();
    return dns.isEmpty() ? serverAddress().toString() : dns;
}

QString CUsbHubItem::ownerName() const
{
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return rows.isEmpty() ? QString() : rows.first()->ownerName();
}

bool CUsbHubItem::supportsPortKeys() const
{
    const CUsbDevSrvItem *server = serverItem();
    return server && server->supportsPortKeys();
}

// Column 0 is sorted by number, so that port 2 comes before port 10, which a comparison of texts
// would reverse. A row of another type counts as the highest number, and equal numbers fall back
// to the base comparison.
bool CUsbHubItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 0) {
        const uint32_t mine = uint32_t(m_portNumber);
        const uint32_t theirs = other.type() == PortRowType
                                    ? uint32_t(static_cast<const CUsbHubItem &>(other).portNumber())
                                    : 0xFFFFFFFFu;
        if (mine != theirs)
            return mine < theirs;
    }
    return QTreeWidgetItem::operator<(other);
}

// One device speaks for the port. An activated one (1) wins at once; otherwise the first row is
// taken, and a later one replaces it if it is occupied, or if the choice so far is a 7 that is not
// in use. With the states 7 (free), 0, 7 (free) the second row's text is shown; were the third in
// use, it would be the third's.
void CUsbHubItem::updateStatus()
{
    if (hasStatusColumn(treeWidget())) {
        QString text = this->text(1);
        QBrush brush = foreground(1);
        const QList<CUsbDeviceItem *> rows = deviceItems();
        if (rows.isEmpty())
            text = QString();
        int rememberedState = 7;
        bool rememberedOccupied = false;
        for (int i = 0; i < rows.size(); ++i) {
            const CUsbDeviceItem *row = rows.at(i);
            const int state = row->cachedState();
            const bool occupied = state == 7 && row->isInUse();
            if (state == 1) {
                text = row->cachedStatusText(1);
                brush = row->cachedBrush(1);
                break;
            }
            if (i == 0 || occupied) {
                text = row->cachedStatusText(1);
                brush = row->cachedBrush(1);
                rememberedState = state;
                rememberedOccupied = occupied;
            } else if (!rememberedOccupied && rememberedState == 7) {
                text = row->cachedStatusText(1);
                brush = row->cachedBrush(1);
                rememberedState = state;
            }
        }
        // An unset brush is stored as an invalid value, which leaves the cell to the view's
        // default text colour.
        setData(1, Qt::ForegroundRole, brush.style() == Qt::NoBrush ? QVariant() : QVariant(brush));
        setText(1, text);
        updateConnectionTimeout();
    }
    // Once no device is activated the marks of the prompts are cleared, so the next connection
    // starts its warnings from the beginning.
    if (activatedDeviceCount() == 0) {
        prolongAnswer = 0;
        disconnectWarningShown = 0;
        otherUserNoticeShown = 0;
    }
}

// Called by updateStatus and by the countdown timer itself, so each tick decides anew whether to
// go on. The first call with time left starts the timer, and the first one without stops it and
// clears the text.
void CUsbHubItem::updateConnectionTimeout()
{
    // Neither activating (0) nor activated (1): nothing of the port runs out.
    const qint64 left = firstDeviceState(true) > 1 ? 0 : connectionSecondsLeft();
    if (left <= 0) {
        if (!text(2).isEmpty())
            setText(2, QString());
        stopCountdown();
        return;
    }
    const ConnectionCountdown shown = connectionCountdown(left);
    // Set on every pass, because the interval depends on the time left.
    m_countdownTimer.setInterval(shown.intervalMs);
    setForeground(2, shown.urgent ? QBrush(QColor(QStringLiteral("red"))) : foreground(1));
    setText(2, shown.text);
    CUsbDevSrvWidget *widget = devSrvWidget();
    if (widget && widget->isColumnHidden(2))
        widget->setColumnHidden(2, false);
    // The widget's counter goes up only on the change from idle to running. Counting each tick
    // would leave it too high, since stopCountdown lowers it once. The widget is remembered for
    // that later step.
    if (!m_countdownTimer.isActive()) {
        m_countdownTimer.start();
        m_countdownWidget = widget;
        if (widget)
            ++widget->runningCountdowns;
    }
}

// Port n owns bit n - 1 of the mask: port 3 is on when mask 4 (binary 100) is set. Both stored
// times are turned into seconds from now, with 0 for a disconnection that is off or has no time;
// the qualified call at the end reaches the free function instead of this method.
qint64 CUsbHubItem::connectionSecondsLeft() const
{
    QSettings settings(QSettings::SystemScope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(serverAddress()));
    const uint mask = readSetting(settings, SettingsDefaults::autoDisconnect);
    const bool autoDisconnect = m_portNumber >= 1 && m_portNumber <= 32 && ((mask >> (m_portNumber - 1)) & 1u);
    const qint64 expiry = readSetting(settings, SettingsDefaults::usbPortKeyExpiresAt, m_portNumber);
    const qint64 disconnectAt =
        autoDisconnect ? readSetting(settings, SettingsDefaults::autoDisconnectAt, m_portNumber) : 0;
    settings.endGroup();
    settings.endGroup();
    const qint64 now = ManagerSeams::currentDateTimeUtc().toSecsSinceEpoch();
    return ::connectionSecondsLeft(expiry - now, disconnectAt > 0 ? disconnectAt - now : 0);
}

// Returning early when idle makes repeated calls harmless: the widget's counter is lowered once
// for each start. The row that brings it to 0 hides the time-out column, provided the widget has
// that column.
void CUsbHubItem::stopCountdown()
{
    if (!m_countdownTimer.isActive())
        return;
    m_countdownTimer.stop();
    // The row may already be out of its tree here (a rebuild deleting it).
    CUsbDevSrvWidget *widget = m_countdownWidget.data();
    m_countdownWidget = nullptr;
    if (widget && --widget->runningCountdowns == 0 && widget->columnCount() > 2)
        widget->setColumnHidden(2, true);
}

// A disabled port, or one with an invalid key, is greyed in all columns. In the normal case status
// and time-out are skipped, as updateStatus and updateConnectionTimeout colour them.
void CUsbHubItem::setEnabled(bool enabled)
{
    m_enabled = enabled;
    const bool invalidKey = hasInvalidKey();
    const QPalette::ColorGroup group = !enabled || invalidKey ? QPalette::Disabled : QPalette::Active;
    const QColor colour = QApplication::palette().color(group, QPalette::WindowText);
    const int columns = std::max(1, treeWidget() ? treeWidget()->columnCount() : 1);
    for (int column = 0; column < columns; ++column) {
        // Status and time-out keep the colours their texts gave them.
        if (enabled && !invalidKey && (column == 1 || column == 2))
            continue;
        setForeground(column, colour);
    }
    const QList<CUsbDeviceItem *> rows = deviceItems();
    for (CUsbDeviceItem *row : rows)
        row->setReachable(enabled);
    // An empty port has no device row to pass the change on to, so it refreshes its own status,
    // which clears the text.
    if (rows.isEmpty())
        updateStatus();
}

void CUsbHubItem::refreshState(bool query)
{
    // A port row has no state of its own: its devices take theirs from the
    // cache, whatever query says.
    Q_UNUSED(query)
    const QList<CUsbDeviceItem *> rows = deviceItems();
    if (rows.isEmpty()) {
        setText(1, QString());
        return;
    }
    CUsbDevSrvWidget *widget = devSrvWidget();
    if (!widget)
        return;
    for (const CUsbDeviceItem *row : rows)
        widget->emitUpdateDevItemPnpState(row->deviceInfo());
}

// An index without a device row leaves the timer as it was, so a chain of steps ends by itself
// when devices have gone. The key fields are filled before the start, since the slot that fires
// finds the row by them.
void CUsbHubItem::armHubTimer(CUsbHubTimer &timer, int index, bool plugout, const SettingDef<unsigned> &interval)
{
    if (index < 0 || index >= deviceItems().size())
        return;
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    timer.address = serverAddress();
    timer.port = m_portNumber;
    timer.index = uint16_t(index);
    timer.plugout = plugout;
    timer.setSingleShot(true);
    timer.start(RowIntervals::readMilliseconds(settings, interval));
}

void CUsbHubItem::startActivationTimer(int index)
{
    armHubTimer(m_activationTimer, index, false, SettingsDefaults::slotActivationTimeout);
}

void CUsbHubItem::startDeactivationTimer(int index, bool plugout)
{
    armHubTimer(m_deactivationTimer, index, plugout, SettingsDefaults::slotDeactivationTimeout);
}

// One fitting device is enough for each answer, and the cached states are used. A null output is
// skipped, which lets canDeactivate ask for a single value.
void CUsbHubItem::actionStates(bool *canActivate, bool *canDeactivate, bool *canRequest) const
{
    bool activate = false;
    bool deactivate = false;
    bool request = false;
    // Deactivating what connects by itself is for those who may set it up.
    const bool deactivateLocked =
        (isAutoConnect() || hasAutoConnectDevice()) && !hasPermission(PermissionKind::AutoConnect);
    const QAbstractSocket::NetworkLayerProtocol serverProtocol = serverAddress().protocol();
    for (const CUsbDeviceItem *row : deviceItems()) {
        const int state = row->cachedState();
        activate = activate || row->canActivate(state);
        deactivate = deactivate || (!deactivateLocked && row->canDeactivate(state));
        // A request can only be put to an owner who can be reached: the device must be in use
        // elsewhere, its owner name must contain an @, key and assignment must be in order, and
        // the owner's address must be of the same protocol as the server's.
        if (!request && state == 7 && row->isInUse() && row->ownerName().contains(QLatin1Char('@'))
            && !row->hasInvalidKey() && !row->hasAssignmentError()
            && fromVaraAddress(row->ownerAddress()).protocol() == serverProtocol)
            request = true;
    }
    if (canActivate)
        *canActivate = activate;
    if (canDeactivate)
        *canDeactivate = deactivate;
    if (canRequest)
        *canRequest = request;
}

bool CUsbHubItem::canDeactivate() const
{
    bool deactivate = false;
    actionStates(nullptr, &deactivate, nullptr);
    return deactivate;
}

QString CUsbHubItem::portKeyPath(const char *key) const
{
    return serverGroupName(serverAddress()) + QLatin1Char('/') + SettingsKeys::portGroup(m_portNumber)
           + QLatin1Char('/') + QLatin1String(key);
}

// A missing key reads as false. That is what lets setConnectOnDemand switch off by removing the
// key.
bool CUsbHubItem::readPortBool(const char *key) const
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const bool value = settings.value(portKeyPath(key), false).toBool();
    settings.endGroup();
    return value;
}

void CUsbHubItem::writePortValue(const char *key, const QVariant &value, bool remove)
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    if (remove)
        settings.remove(portKeyPath(key));
    else
        settings.setValue(portKeyPath(key), value);
    settings.endGroup();
}

void CUsbHubItem::setConnectOnDemand(bool on)
{
    // Never stored as false: the key's presence is the setting.
    writePortValue(SettingsKeys::connectOnDemand, QVariant(true), !on);
}

bool CUsbHubItem::isConnectOnDemand() const
{
    return readPortBool(SettingsKeys::connectOnDemand);
}

// Mode 0 removes the key, and pluginMode reads a missing key as 0, so both directions agree.
void CUsbHubItem::setPluginMode(uint8_t mode)
{
    writePortValue(SettingsKeys::pluginMode, QVariant(int(mode)), mode == 0);
}

uint8_t CUsbHubItem::pluginMode() const
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const uint mode = settings.value(portKeyPath(SettingsKeys::pluginMode), 0).toUInt();
    settings.endGroup();
    return uint8_t(mode);
}

void CUsbHubItem::setBecomesAvailableNotice(bool on)
{
    // Here the value false is stored as such; only the other two port settings express off by a
    // missing key.
    writePortValue(becomesAvailableKey().constData(), QVariant(on), false);
}

bool CUsbHubItem::isBecomesAvailableNotice() const
{
    return readPortBool(becomesAvailableKey().constData());
}

QString CUsbHubItem::description() const
{
    const CUsbDevSrvItem *server = serverItem();
    if (server && server->deviceServer() && m_portNumber <= 20)
        return server->deviceServer()->getPortDescription(uint32_t(m_portNumber));
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    QSettingsEx settings(format, scope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const QString value = settings.value(portKeyPath(SettingsKeys::description)).toString();
    settings.endGroup();
    return value;
}

// Holds for a connect-on-demand port that is empty, or whose single device is remembered but has
// no live record at the moment.
bool CUsbHubItem::isPrintOnDemandPort() const
{
    if (!isConnectOnDemand())
        return false;
    const QList<CUsbDeviceItem *> rows = deviceItems();
    return rows.isEmpty() || (rows.size() == 1 && !rows.first()->deviceRecord());
}

bool CUsbHubItem::isPrinterOnlyPlugin() const
{
    return deviceItems().isEmpty() && pluginMode() != 0;
}

bool CUsbHubItem::hasNoSettings() const
{
    return !isConnectOnDemand() && !isBecomesAvailableNotice() && pluginMode() == 0;
}

void CUsbHubItem::removeSettings()
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    removeSettings(scope, format);
}

void CUsbHubItem::removeSettings(QSettings::Scope scope, QSettings::Format format)
{
    QSettingsEx settings(format, scope, appOrganization(), appName());
    const QString server = serverGroupName(serverAddress());
    // Without a server group the path would lose its middle part and name something other than
    // this port's group.
    if (server.isEmpty())
        return;
    // Removing a group name takes all keys below it along, so every setting of the port goes in
    // one call.
    settings.remove(QLatin1String(SettingsKeys::slots) + QLatin1Char('/') + server + QLatin1Char('/')
                    + SettingsKeys::portGroup(m_portNumber));
}

void CUsbHubItem::updateFavoriteIcon()
{
    const CUsbDevSrvItem *server = serverItem();
    if (server && server->isFavorite(m_portNumber)) {
        setData(0, Qt::DecorationRole, favoriteRowIcon(m_enabled));
    } else {
        setData(0, Qt::DecorationRole, QIcon());
    }
}

// Reads a bit mask of the system scope, whichever scope the selection list uses: mask 5 (binary
// 101) means ports 1 and 3. The range check keeps the shift between 0 and 31; a port outside it
// reads as off.
bool CUsbHubItem::systemMaskBit(const char *key) const
{
    if (m_portNumber < 1 || m_portNumber > 32)
        return false;
    QSettings settings(QSettings::SystemScope, appOrganization(), appName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    const uint mask = settings.value(serverGroupName(serverAddress()) + QLatin1Char('/') + QLatin1String(key), 0)
                          .toUInt();
    settings.endGroup();
    return (mask >> (m_portNumber - 1)) & 1u;
}

bool CUsbHubItem::isAutoConnect() const
{
    return systemMaskBit(SettingsKeys::autoConnect);
}

bool CUsbHubItem::isAutoDisconnect() const
{
    return systemMaskBit(SettingsKeys::autoDisconnect);
}

// Looks devices up by vendor, product and serial number and not by port, so the answer follows a
// device to whatever port it is plugged into.
bool CUsbHubItem::hasAutoConnectDevice() const
{
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (isAutoConnectDevice(row->vendorId(), row->productId(), row->serialNumber()))
            return true;
    }
    return false;
}

// Rows without a cache entry are left out, so the list can be shorter than deviceItems().
QList<PORT_CACHE_ENTRY *> CUsbHubItem::portEntries() const
{
    QList<PORT_CACHE_ENTRY *> entries;
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->portEntry())
            entries.append(row->portEntry());
    }
    return entries;
}

QList<VARADevice *> CUsbHubItem::deviceRecords() const
{
    QList<VARADevice *> records;
    for (const CUsbDeviceItem *row : deviceItems()) {
        if (row->deviceRecord())
            records.append(row->deviceRecord());
    }
    return records;
}
