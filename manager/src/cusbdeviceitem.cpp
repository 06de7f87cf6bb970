/*
 * Keeps one USB device's row in the tree and acts on the changes of its state. Most values come
 * from the live device record when there is one; several of them fall back to the port's cache
 * entry. A state enters through setState, which compares it with the one before, runs the steps
 * for leaving or reaching this host, frees the port for others, draws the row and only then
 * remembers the new state. The device timers take part in this: while a wait after plug-in or
 * plug-out runs, isInUse reports the device as free. Signals to the widget carry notices, rates
 * and requests onwards.
 */
#include "cusbdeviceitem.h"

#include <manager/src/ccompressionratethread.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/devicetooltips.h>
#include <manager/src/manageroptions.h>
#include <manager/src/portcacheentry.h>
#include <manager/src/rowtexts.h>
#include <manager/src/usbiddatabase.h>
#include <manager/src/devicelooks.h>
#include <manager/src/ownername.h>
#include <manager/src/rowintervals.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/net/certificates.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelistcodec.h>
#include <core/records/addressutils.h>

#include <QApplication>
#include <QMutexLocker>
#include <QPalette>
#include <QSettings>

#include <algorithm>

namespace {

// A one-off state query may hold the GUI thread this long to connect and
// again to wait for the answer; the cached state answers otherwise.
constexpr int StateQueryTimeoutMs = 200;

// The serial field holds 125 UTF-16 units and its NUL; a longer serial is
// left out rather than cut, since a cut one would name another device.
constexpr int SerialNumberLimit = 125;

// Tray notices of the state cycle stay this long.
constexpr int NoticeTimeoutMs = 10000;

// setState acts when a change crosses this border: 3 to 6 leaves this host, 7 to 2 reaches it, and
// 2 to 4 is neither.
bool isHere(int state)
{
    return state <= 4;
}

} // namespace

// A row without a port row has no server item either; its server address is then null and its
// ports are 0.
CUsbDeviceItem::CUsbDeviceItem(VARADevice *record, CUsbHubItem *portRow)
    : CAbstractUsbItem(portRow, DeviceRowType)
    , m_serverItem(portRow ? portRow->serverItem() : nullptr)
    , m_deviceRecord(record)
{
    connectTimers();
}

CUsbDeviceItem::CUsbDeviceItem(PORT_CACHE_ENTRY *entry, CUsbHubItem *portRow)
    : CAbstractUsbItem(portRow, DeviceRowType)
    , m_serverItem(portRow ? portRow->serverItem() : nullptr)
    , m_portEntry(entry)
{
    connectTimers();
}

CUsbDeviceItem::~CUsbDeviceItem()
{
    // The thread was given a pointer to this row, so it is deleted while the row's members still
    // exist.
    deleteCompressionThread();
}

// The entry is borrowed, not owned. A private copy made by detachPortEntry is dropped once another
// entry replaces it, but kept when it is the one passed in.
void CUsbDeviceItem::setPortEntry(PORT_CACHE_ENTRY *entry)
{
    m_portEntry = entry;
    if (entry != m_ownEntry.get())
        m_ownEntry.reset();
}

// Moves the row to a private copy of its entry, so that it no longer depends on the lifetime of
// the borrowed one. A second call finds the copy already in use and does nothing.
void CUsbDeviceItem::detachPortEntry()
{
    if (!m_portEntry || m_portEntry == m_ownEntry.get())
        return;
    auto copy = std::make_unique<PORT_CACHE_ENTRY>(*m_portEntry);
    // The copy belongs to the row alone and keeps no link to a server.
    copy->server = nullptr;
    m_ownEntry = std::move(copy);
    m_portEntry = m_ownEntry.get();
}

void CUsbDeviceItem::connectTimers()
{
    // Device rows are never selectable; the widget's palette keeps their
    // disabled colour group readable.
    setFlags(flags() & ~Qt::ItemIsEnabled);
    // Without a widget at this point the timers stay unconnected, and their timeouts go unheard.
    if (CUsbDevSrvWidget *widget = devSrvWidget()) {
        QObject::connect(&m_waitAfterPlugoutTimer, &QTimer::timeout, widget,
                         &CUsbDevSrvWidget::waitAfterPlugoutTimeout);
        QObject::connect(&m_waitAfterPluginTimer, &QTimer::timeout, widget,
                         &CUsbDevSrvWidget::waitAfterPluginTimeout);
        QObject::connect(&m_pluggedInPeriodTimer, &QTimer::timeout, widget,
                         &CUsbDevSrvWidget::pluggedInPeriodTimeout);
        QObject::connect(&m_pendingPlugoutTimer, &QTimer::timeout, widget,
                         &CUsbDevSrvWidget::pendingPlugoutReqTimeout);
        QObject::connect(&m_delayedPnpTimer, &QTimer::timeout, widget, &CUsbDevSrvWidget::onDelayUpdatePnpTimeout);
    }
    // A new row has no fresh state yet, so it is asked for without waiting.
    update(false);
}

// The row type is checked before the cast, since a parent of another type would be read as the
// wrong class.
CUsbHubItem *CUsbDeviceItem::hubItem() const
{
    QTreeWidgetItem *row = parent();
    return row && row->type() == PortRowType ? static_cast<CUsbHubItem *>(row) : nullptr;
}

QHostAddress CUsbDeviceItem::serverAddress() const
{
    return m_serverItem ? m_serverItem->address() : QHostAddress();
}

// The live record wins over the cache entry, and 0 stands for neither. productId and portNumber
// choose in the same way.
uint16_t CUsbDeviceItem::vendorId() const
{
    if (m_deviceRecord)
        return m_deviceRecord->getVendorId();
    return m_portEntry ? m_portEntry->vendorId : 0;
}

uint16_t CUsbDeviceItem::productId() const
{
    if (m_deviceRecord)
        return m_deviceRecord->getProductId();
    return m_portEntry ? m_portEntry->productId : 0;
}

uint16_t CUsbDeviceItem::serverPort() const
{
    return m_serverItem ? m_serverItem->port() : 0;
}

uint16_t CUsbDeviceItem::serverSslPort() const
{
    return m_serverItem ? m_serverItem->sslPort() : 0;
}

QString CUsbDeviceItem::portKey() const
{
    return m_serverItem ? m_serverItem->portKey(portNumber()) : QString();
}

void CUsbDeviceItem::setReachable(bool reachable)
{
    // Kept as well as drawn, because statusText and the icon depend on it later.
    m_reachable = reachable;
    const bool greyed = !reachable || !m_deviceRecord || hasInvalidKey();
    const QColor colour =
        QApplication::palette().color(greyed ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    // A row outside a tree still gets its first column coloured.
    const int columns = std::max(1, treeWidget() ? treeWidget()->columnCount() : 1);
    for (int column = 0; column < columns; ++column) {
        // The status keeps its state colour on a row drawn normal.
        if (!greyed && column == 1)
            continue;
        setForeground(column, colour);
    }
}

int CUsbDeviceItem::portNumber() const
{
    if (m_deviceRecord)
        return int(m_deviceRecord->portNumber());
    return m_portEntry ? m_portEntry->portNumber : 0;
}

uint8_t CUsbDeviceItem::usbAddress() const
{
    return m_deviceRecord ? m_deviceRecord->addr() : 0;
}

uint8_t CUsbDeviceItem::busNumber() const
{
    return m_deviceRecord ? m_deviceRecord->busno() : 0;
}

uint8_t CUsbDeviceItem::speed() const
{
    return m_deviceRecord ? m_deviceRecord->speed() : 0;
}

// Without a record the size is 0. A record whose descriptor is absent gives 8, the smallest packet
// size USB allows for endpoint 0.
uint8_t CUsbDeviceItem::maxPacketSize0() const
{
    if (!m_deviceRecord)
        return 0;
    const UsbDeviceDescriptor *descriptor = m_deviceRecord->deviceDescriptor();
    return descriptor ? descriptor->bMaxPacketSize0 : 8;
}

uint16_t CUsbDeviceItem::bcdDevice() const
{
    const UsbDeviceDescriptor *descriptor = m_deviceRecord ? m_deviceRecord->deviceDescriptor() : nullptr;
    return descriptor ? descriptor->bcdDevice : 0;
}

uint16_t CUsbDeviceItem::bcdUSB() const
{
    const UsbDeviceDescriptor *descriptor = m_deviceRecord ? m_deviceRecord->deviceDescriptor() : nullptr;
    return descriptor ? descriptor->bcdUSB : 0;
}

// The fallbacks differ: no record counts as one configuration, a record without a descriptor as
// none.
uint8_t CUsbDeviceItem::numConfigurations() const
{
    if (!m_deviceRecord)
        return 1;
    const UsbDeviceDescriptor *descriptor = m_deviceRecord->deviceDescriptor();
    return descriptor ? descriptor->bNumConfigurations : 0;
}

int CUsbDeviceItem::numInterfaces(int configuration) const
{
    return m_deviceRecord ? m_deviceRecord->getNumInterfaces(configuration) : 0;
}

uint8_t CUsbDeviceItem::interfaceClass(int interfaceNumber, int configuration, int alternateSetting) const
{
    return m_deviceRecord ? m_deviceRecord->getInterfaceClass(interfaceNumber, configuration, alternateSetting) : 0;
}

uint8_t CUsbDeviceItem::interfaceSubClass(int interfaceNumber, int configuration, int alternateSetting) const
{
    return m_deviceRecord ? m_deviceRecord->getInterfaceSubClass(interfaceNumber, configuration, alternateSetting)
                          : 0;
}

uint8_t CUsbDeviceItem::interfaceProtocol(int interfaceNumber, int configuration, int alternateSetting) const
{
    return m_deviceRecord ? m_deviceRecord->getInterfaceProtocol(interfaceNumber, configuration, alternateSetting)
                          : 0;
}

// -1 means no association here, because 0 is a valid interface number.
int CUsbDeviceItem::iadFirstInterface(int association, int configuration) const
{
    return m_deviceRecord ? m_deviceRecord->getIadFirstInterface(association, configuration) : -1;
}

int CUsbDeviceItem::iadInterfaceCount(int association, int configuration) const
{
    return m_deviceRecord ? m_deviceRecord->getIadInterfaceCount(association, configuration) : 0;
}

uint8_t CUsbDeviceItem::deviceClass() const
{
    return m_deviceRecord ? m_deviceRecord->getDeviceClass() : 0;
}

uint8_t CUsbDeviceItem::deviceSubClass() const
{
    return m_deviceRecord ? m_deviceRecord->getDeviceSubClass() : 0;
}

uint8_t CUsbDeviceItem::deviceProtocol() const
{
    return m_deviceRecord ? m_deviceRecord->getDeviceProtocol() : 0;
}

VARA_ADDRESS CUsbDeviceItem::ownerAddress() const
{
    return m_deviceRecord ? m_deviceRecord->ownerAddress() : VARA_ADDRESS();
}

bool CUsbDeviceItem::isEncrypted() const
{
    return m_deviceRecord && m_deviceRecord->encrypted() != 0;
}

bool CUsbDeviceItem::isCompressed() const
{
    return m_deviceRecord && m_deviceRecord->compressed() != 0;
}

bool CUsbDeviceItem::hasInvalidKey() const
{
    return m_deviceRecord && (m_deviceRecord->flags() & VaraDeviceListCodec::FlagKeyRejected) != 0;
}

// Either of the two lowest flag bits is enough: flags of 2 give true, flags of 4 give false.
bool CUsbDeviceItem::hasDeviceListError() const
{
    return m_deviceRecord && (m_deviceRecord->flags() & 0x3) != 0;
}

bool CUsbDeviceItem::hasAssignmentError() const
{
    return m_deviceRecord && m_deviceRecord->deviceAssignmentIncorrect() != 0;
}

int CUsbDeviceItem::printerInterfaceIndex() const
{
    return m_deviceRecord ? m_deviceRecord->findPrinterInterface() : -1;
}

QByteArray CUsbDeviceItem::deviceDescriptor() const
{
    const UsbDeviceDescriptor *descriptor = m_deviceRecord ? m_deviceRecord->deviceDescriptor() : nullptr;
    return descriptor ? VaraDeviceDescriptorCodec::encode(*descriptor) : QByteArray();
}

// Counted from pluginTime, which comeToThisHost sets. An unset time gives 0.
qint64 CUsbDeviceItem::connectedSeconds() const
{
    return pluginTime.secsTo(QDateTime::currentDateTime());
}

// Both waits hide the in-use flag, so the answer can be false although the record says otherwise.
// setState therefore reads it before it arms a wait.
bool CUsbDeviceItem::isInUse() const
{
    if (m_waitAfterPlugoutTimer.isActive() || m_waitAfterPluginTimer.isActive())
        return false;
    if (m_deviceRecord)
        return m_deviceRecord->inUse() != 0;
    return m_portEntry && m_portEntry->inUseCopy;
}

// State 7 alone is not enough: the device must also be in use. The cached state is taken, so this
// never blocks on the service.
bool CUsbDeviceItem::isOccupied() const
{
    return queryState(true) == 7 && isInUse();
}

uint8_t CUsbDeviceItem::pluginMode() const
{
    const CUsbHubItem *port = hubItem();
    return port ? port->pluginMode() : 0;
}

// Returns the cached state when asked to, when there is no record to ask about, and when the
// request or its decoding fails. A fresh answer is returned but not stored in m_cachedState.
int CUsbDeviceItem::queryState(bool useCache) const
{
    int result = m_cachedState;
    if (useCache || !m_deviceRecord)
        return result;
    CRyxServiceRequest request(StateQueryTimeoutMs, StateQueryTimeoutMs);
    QByteArray reply;
    if (request.sendFrame(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(deviceInfo()), &reply)
        == ResultSuccess) {
        VaraDeviceState state = VaraStateUnknown;
        if (LocalReplyCodec::decodeState(reply, state) == ResultSuccess)
            result = int(state);
    }
    return result;
}

// Sets the name at once but leaves the state to the widget's signals: one works from the cached
// state, the other requests a new one. Without a widget only the name changes.
void CUsbDeviceItem::update(bool statusFromCache)
{
    setText(0, productName(true, false));
    CUsbDevSrvWidget *widget = devSrvWidget();
    if (!widget)
        return;
    if (statusFromCache)
        widget->emitUpdateDevItemPnpState(deviceInfo());
    else
        widget->emitRequestPnpStateAsync(deviceInfo());
}

// Fills what a whole device and a single interface have in common. deviceInfo and
// interfaceDeviceInfo call it first and then add their own class codes and interface numbers.
void CUsbDeviceItem::fillDeviceFields(DEVICE_INFO &info) const
{
    info.server = toVaraAddress(serverAddress(), serverPort());
    info.idVendor = vendorId();
    info.idProduct = productId();
    info.addr = usbAddress();
    info.busno = busNumber();
    info.bcdDevice = bcdDevice();
    info.portNumber = uint32_t(portNumber());
    info.tlsFlag = isEncrypted() ? 1 : 0;
    info.tlsPort = serverSslPort();
    info.ownerName = ownerNameText(OwnerNameCapacity);
    info.bcdUSB = bcdUSB();
    if (!isCertVerificationEnabled()) {
        // With certificate verification off, a marker takes the place of the server's pin. The
        // shorter of the two lengths bounds the copy.
        const QByteArray marker = insecureCertificatePin();
        std::copy_n(marker.cbegin(), std::min<qsizetype>(marker.size(), qsizetype(info.certPin.size())),
                    info.certPin.begin());
    } else if (m_serverItem) {
        // The pin is copied whole or not at all: one of another length, such as an empty one,
        // leaves the field as DEVICE_INFO starts it.
        const QByteArray pin = m_serverItem->sha256();
        if (pin.size() == qsizetype(info.certPin.size()))
            std::copy(pin.cbegin(), pin.cend(), info.certPin.begin());
    }
    const QString serial = serialNumber();
    if (serial.size() <= SerialNumberLimit)
        info.serialNumber = serial;
    info.virtualPort = 0;
}

// Describes the device as a whole, with its first configuration and first interface association.
// This is the form sent with state queries and the reactivation check.
DEVICE_INFO CUsbDeviceItem::deviceInfo() const
{
    DEVICE_INFO info;
    fillDeviceFields(info);
    info.deviceClass = deviceClass();
    info.deviceSubClass = deviceSubClass();
    info.deviceProtocol = deviceProtocol();
    info.numInterfaces = uint8_t(numInterfaces(0));
    // -1 says that no single interface is meant; interfaceDeviceInfo puts a real number here.
    info.interfaceNumber = -1;
    info.bNumConfigurations = numConfigurations();
    info.serverVersion = m_serverItem ? m_serverItem->serverVersion() : 0;
    info.iadFirstInterface = int16_t(iadFirstInterface(0, 0));
    info.iadInterfaceCount = uint16_t(iadInterfaceCount(0, 0));
    info.speed = speed();
    info.bMaxPacketSize0 = maxPacketSize0();
    return info;
}

// Describes one interface as if it were a device of its own: the class codes come from the
// interface in the first configuration, alternate setting 0. Speed, server version, configuration
// count and packet size are not filled in.
DEVICE_INFO CUsbDeviceItem::interfaceDeviceInfo(int interfaceNumber) const
{
    DEVICE_INFO info;
    fillDeviceFields(info);
    info.deviceClass = interfaceClass(interfaceNumber, 0, 0);
    info.deviceSubClass = interfaceSubClass(interfaceNumber, 0, 0);
    info.deviceProtocol = interfaceProtocol(interfaceNumber, 0, 0);
    info.numInterfaces = 1;
    info.interfaceNumber = int16_t(interfaceNumber);
    info.iadFirstInterface = -1;
    info.iadInterfaceCount = 0;
    return info;
}

// Changes one bit and keeps the others: with flags 5, switching bit 4 off leaves 1. Without an
// entry the change is lost, so the flag setters have no effect then.
void CUsbDeviceItem::setEntryFlag(uint16_t bit, bool on)
{
    if (!m_portEntry)
        return;
    m_portEntry->flags = on ? (m_portEntry->flags | bit) : (m_portEntry->flags & ~bit);
}

void CUsbDeviceItem::setActivatedHere(bool on)
{
    setEntryFlag(PORT_CACHE_ENTRY::ActivatedHere, on);
}

void CUsbDeviceItem::setPlugoutRequested(bool on)
{
    setEntryFlag(PORT_CACHE_ENTRY::PlugoutRequested, on);
}

void CUsbDeviceItem::setDisconnectExpected(bool on)
{
    setEntryFlag(PORT_CACHE_ENTRY::DisconnectExpected, on);
}

// A row without an entry counts as expecting the disconnect, which keeps leaveThisHost from
// showing a warning.
bool CUsbDeviceItem::isDisconnectExpected() const
{
    return !m_portEntry || (m_portEntry->flags & PORT_CACHE_ENTRY::DisconnectExpected) != 0;
}

// The status column is also written to the entry, so the text outlasts this row's own cell. Other
// columns live in the row only.
void CUsbDeviceItem::setCachedStatus(int column, const QString &text)
{
    setText(column, text);
    if (column == 1 && m_portEntry)
        m_portEntry->statusText = text;
}

void CUsbDeviceItem::setCachedBrush(int column, const QBrush &brush)
{
    setForeground(column, brush);
    if (column == 1 && m_portEntry)
        m_portEntry->statusBrush = brush;
}

// Only a text that was never set falls back to the cell; a status set to an empty text is still
// returned from the entry.
QString CUsbDeviceItem::cachedStatusText(int column) const
{
    if (column == 1 && m_portEntry && !m_portEntry->statusText.isNull())
        return m_portEntry->statusText;
    return text(column);
}

QBrush CUsbDeviceItem::cachedBrush(int column) const
{
    // A default brush has the style NoBrush, which here means that no colour has been stored yet.
    if (column == 1 && m_portEntry && m_portEntry->statusBrush.style() != Qt::NoBrush)
        return m_portEntry->statusBrush;
    return foreground(column);
}

void CUsbDeviceItem::stopPendingPlugoutTimer()
{
    if (m_pendingPlugoutTimer.isActive())
        m_pendingPlugoutTimer.stop();
}

// In a USB descriptor, index 0 means that the device has no such string, so it is not looked up.
QString CUsbDeviceItem::descriptorString(uint8_t index) const
{
    if (!m_deviceRecord || index == 0)
        return QString();
    return m_deviceRecord->getStringDescriptor(index);
}

// Gives the manufacturer's text uncleaned, from the record or else the entry. manufacturerString
// cleans it and knows the record only.
QString CUsbDeviceItem::reportedManufacturer() const
{
    if (m_deviceRecord) {
        const UsbDeviceDescriptor *descriptor = m_deviceRecord->deviceDescriptor();
        return descriptor ? descriptorString(descriptor->iManufacturer) : QString();
    }
    return m_portEntry ? m_portEntry->manufacturer : QString();
}

QString CUsbDeviceItem::reportedProduct() const
{
    if (m_deviceRecord) {
        const UsbDeviceDescriptor *descriptor = m_deviceRecord->deviceDescriptor();
        return descriptor ? descriptorString(descriptor->iProduct) : QString();
    }
    return m_portEntry ? m_portEntry->product : QString();
}

QString CUsbDeviceItem::productString() const
{
    const UsbDeviceDescriptor *descriptor = m_deviceRecord ? m_deviceRecord->deviceDescriptor() : nullptr;
    return descriptor ? cleanedDeviceString(descriptorString(descriptor->iProduct)) : QString();
}

QString CUsbDeviceItem::manufacturerString() const
{
    const UsbDeviceDescriptor *descriptor = m_deviceRecord ? m_deviceRecord->deviceDescriptor() : nullptr;
    return descriptor ? cleanedDeviceString(descriptorString(descriptor->iManufacturer)) : QString();
}

// Cleaned from either source, so that the same device gives the same serial with and without a
// record.
QString CUsbDeviceItem::serialNumber() const
{
    if (m_deviceRecord) {
        const UsbDeviceDescriptor *descriptor = m_deviceRecord->deviceDescriptor();
        return descriptor ? cleanedDeviceString(descriptorString(descriptor->iSerialNumber)) : QString();
    }
    return m_portEntry ? cleanedDeviceString(m_portEntry->serialNumber) : QString();
}

QString CUsbDeviceItem::ownerName() const
{
    return m_deviceRecord ? QString::fromUtf8(m_deviceRecord->ownerUserName()) : QString();
}

bool CUsbDeviceItem::isComPortDevice() const
{
    // The leading colons reach the free function; without them the member of the same name would
    // hide it.
    return ::isComPortDevice(vendorId(), productId(), cachedPrinterPortText());
}

// Sorts the first column by port number, so port 2 comes before port 10, which a text comparison
// would reverse. Equal ports and other columns are left to the base class.
bool CUsbDeviceItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 0) {
        const uint32_t mine = uint32_t(portNumber());
        // A row of another type counts as the highest number, which puts it after the devices in
        // ascending order.
        const uint32_t theirs = other.type() == DeviceRowType
                                    ? uint32_t(static_cast<const CUsbDeviceItem &>(other).portNumber())
                                    : 0xFFFFFFFFu;
        if (mine != theirs)
            return mine < theirs;
    }
    return QTreeWidgetItem::operator<(other);
}

// The first reason that applies wins: an unreachable server hides an assignment error, which hides
// a rejected key, which hides the owner. The plain state is shown only when none of them holds.
QString CUsbDeviceItem::statusText(int state, bool occupied, bool html) const
{
    if (!m_reachable)
        return QObject::tr("Unreachable");
    if (hasAssignmentError())
        return QObject::tr("Device assignment incorrect");
    if (hasInvalidKey())
        return QObject::tr("Invalid key");
    if (occupied) {
        // An owner equal to the server itself means print server mode. The wildcard address names
        // nobody, so the text then leaves the owner out.
        const QHostAddress owner = fromVaraAddress(ownerAddress());
        if (owner == serverAddress())
            return QObject::tr("Print server mode");
        if (owner == QHostAddress(QHostAddress::AnyIPv4) || owner == QHostAddress(QHostAddress::AnyIPv6))
            return QObject::tr("Occupied");
        const QString user = ownerName();
        if (!user.isEmpty())
            return QObject::tr("Occupied by %1 (%2)").arg(user, owner.toString());
        return QObject::tr("Occupied by %1").arg(owner.toString());
    }
    return usbStateText(state, html);
}

void CUsbDeviceItem::updateIcon(int state, bool unavailable)
{
    setData(0, Qt::DecorationRole, deviceRowIcon(hasInvalidKey(), unavailable, state, m_reachable));
}

void CUsbDeviceItem::refreshState(bool query)
{
    // The argument is turned round because queryState asks whether to use the cache:
    // refreshState(true) asks the service.
    setState(queryState(!query));
}

// Copies the device's identity into the timer, so it stays readable there without the row. Arming
// a running timer starts its interval afresh.
void CUsbDeviceItem::armDeviceTimer(CUsbDevTimer &timer, int intervalMs)
{
    timer.address = serverAddress();
    timer.vendorId = vendorId();
    timer.productId = productId();
    timer.port = portNumber();
    // The plugged-in period repeats until it is stopped; the other timers fire once.
    timer.setSingleShot(&timer != &m_pluggedInPeriodTimer);
    timer.start(intervalMs);
}

// Takes over a new state and does what the change calls for. The order matters: the old values are
// read first, the transition steps come next, then the drawing, and the new values are stored at
// the end.
void CUsbDeviceItem::setState(int newState)
{
    const int oldState = m_state;
    // Read before leaveThisHost arms the wait after the plug-out, which would turn it to false.
    const bool inUse = isInUse();
    const bool newOccupied = newState == 7 && inUse;
    // The earlier in-use flag comes from the entry, so a row without one never counts as having
    // been occupied.
    const bool oldOccupied = oldState == 7 && m_portEntry && m_portEntry->prevInUse;
    bool showAsDeactivated = false;

    if (!isHere(newState) && isHere(oldState)) {
        leaveThisHost();
        // The state is shown as deactivated while the wait after the
        // plug-out hides the in-use flag of another host's claim.
        showAsDeactivated = newOccupied;
    } else if (isHere(newState) && !isHere(oldState)) {
        comeToThisHost();
    }
    // Runs for each state that is not here, not just on a change, because a waiting request may be
    // granted later than the plug-out.
    if (!isHere(newState))
        freeForThisHost(newOccupied, oldOccupied);
    showState(newState, newOccupied, showAsDeactivated);

    const bool compressedNow = isCompressed();
    // Reported only when it differs from the value of the call before.
    if (compressedNow != m_compressed) {
        if (CUsbDevSrvWidget *widget = devSrvWidget())
            widget->emitCompressionStateChanged(this, compressedNow);
    }
    // Stored last, since the comparisons above need the state, in-use flag and compression of the
    // call before.
    m_state = newState;
    if (m_portEntry)
        m_portEntry->prevInUse = inUse;
    m_compressed = compressedNow;
}

// Ends what ran for an activated device: its period timer, its compression thread and, with the
// server's last activated device, the transfer rates. Then it decides on a warning and starts the
// wait after the plug-out.
void CUsbDeviceItem::leaveThisHost()
{
    if (m_pluggedInPeriodTimer.isActive())
        m_pluggedInPeriodTimer.stop();
    // The rate thread serves the whole server, so it goes on while another of its devices is
    // activated. The rates are set to 0 so that the last ones do not stay on show.
    if (m_serverItem && m_serverItem->activatedDeviceCount() == 0) {
        m_serverItem->stopTransferRateThread();
        m_serverItem->setRates(0, 0);
        if (CUsbDevSrvWidget *widget = devSrvWidget())
            widget->emitTransferDataUpdated(m_serverItem);
    }
    deleteCompressionThread();
    setActivatedHere(false);
    // Must come before the test below, which reads the flag this call sets.
    checkReactivationList();
    if (!isDisconnectExpected()) {
        if (CUsbDevSrvWidget *widget = devSrvWidget())
            widget->emitShowTrayIconMessage(
                QCoreApplication::applicationName(),
                QObject::tr("\"%1\" on %2 has been disconnected.")
                    .arg(name(), m_serverItem ? m_serverItem->text(0) : QString()),
                QSystemTrayIcon::Warning, NoticeTimeoutMs);
    }
    // The user's settings, which fall back to the system-wide file.
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    // Armed after the steps above. From here on isInUse is false and canActivate refuses until the
    // wait is over.
    armDeviceTimer(m_waitAfterPlugoutTimer,
                   RowIntervals::readMilliseconds(settings, SettingsDefaults::waitAfterPlugoutTimeout));
}

// The counterpart of leaveThisHost: starts the server's rate worker, the compression thread if the
// device is compressed, and the period timer, and notes the time for connectedSeconds.
void CUsbDeviceItem::comeToThisHost()
{
    if (m_serverItem)
        m_serverItem->startTransferRateWorker();
    if (isCompressed())
        startCompressionThread();
    pluginTime = QDateTime::currentDateTime();
    armDeviceTimer(m_pluggedInPeriodTimer, RowIntervals::pluggedInPeriodMs());
    // A plug-out request belongs to the earlier connection and must not carry over to this one.
    setPlugoutRequested(false);
    checkReactivationList();
}

void CUsbDeviceItem::checkReactivationList()
{
    // The synchronous channel waits with waitForConnected and
    // waitForReadyRead, which run no event loop: the row is still there
    // afterwards. It holds the GUI thread at most 3000 + 10000 ms.
    CUsbDevSrvWidget *widget = devSrvWidget();
    // Expected is the answer for every failure: without a widget, a reply or a readable flag, a
    // later disconnect gives no warning.
    bool expected = true;
    QByteArray reply;
    if (widget
        && widget->syncRequest()->sendFrame(RyxLocal::CmdReactivateList, LocalPayloadCodec::encodeDevice(deviceInfo()),
                                            &reply)
               == ResultSuccess) {
        bool listed = false;
        // A device on the list is meant to stay connected, so losing it is unexpected: listed
        // gives false, and leaveThisHost then warns.
        if (LocalReplyCodec::decodeFlag(reply, listed) == ResultSuccess)
            expected = !listed;
    }
    setDisconnectExpected(expected);
}

// Handles two separate matters for a port not used here: the notice that a device has become free,
// and another host's waiting request. Either can happen without the other.
void CUsbDeviceItem::freeForThisHost(bool newOccupied, bool oldOccupied)
{
    CUsbHubItem *port = hubItem();
    CUsbDevSrvWidget *widget = devSrvWidget();
    if (!port || !widget)
        return;
    // During the wait isInUse reads false, so a device claimed by another host would look free:
    // the old value is occupied, the new one is not. The test of the timer keeps that from being
    // announced.
    if (m_deviceRecord && !newOccupied && oldOccupied && !m_waitAfterPlugoutTimer.isActive()
        && port->isBecomesAvailableNotice()) {
        widget->emitShowTrayIconMessage(QCoreApplication::applicationName(),
                                        QObject::tr("\"%1\" on %2 is now available.")
                                            .arg(name(), m_serverItem ? m_serverItem->text(0) : QString()),
                                        QSystemTrayIcon::Information, NoticeTimeoutMs);
    }
    // Another host's request waited for this port: it is granted now.
    if (port->pendingRequestTimer()->isActive() && port->activatedDeviceCount() == 0) {
        // Stopped before the grant, so the next state change finds no waiting request and does not
        // answer it twice.
        port->stopPendingRequestTimer();
        widget->emitDeviceRequest(&port->pendingRequest(), RyxLocal::CmdRequestDeviceYes);
    }
}

// Draws the icon and, in trees that have one, the status column. The icon follows the real state
// even when the text and colour are shown as deactivated.
void CUsbDeviceItem::showState(int newState, bool newOccupied, bool showAsDeactivated)
{
    updateIcon(newState, newOccupied || hasAssignmentError());
    if (hasStatusColumn(treeWidget())) {
        QString text;
        QBrush brush;
        if (showAsDeactivated) {
            text = statusText(VaraStateDeactivated, false, false);
            brush = statusBrush(m_reachable, hasInvalidKey(), VaraStateDeactivated, false);
        } else {
            text = statusText(newState, newOccupied, false);
            brush = statusBrush(m_reachable, hasInvalidKey(), newState, newOccupied || hasAssignmentError());
        }
        // Colour and text also go into the entry, and the port row is updated after both.
        setCachedBrush(1, brush);
        setCachedStatus(1, text);
        if (CUsbHubItem *port = hubItem())
            port->updateStatus();
    }
    if (CUsbDevSrvWidget *widget = devSrvWidget())
        widget->updateStatusLine();
}

// Needs a live record, a valid key, a correct assignment and a state of at least 6; state 7 passes
// only while the device is not in use. State 5 allows neither this nor canDeactivate.
bool CUsbDeviceItem::canActivate(int state) const
{
    if (!m_deviceRecord || (state == 7 && isInUse()) || hasInvalidKey() || hasAssignmentError() || state < 6)
        return false;
    // isInUse is false during this wait, so a device claimed elsewhere could pass the test above;
    // the timer holds it back.
    return !m_waitAfterPlugoutTimer.isActive();
}

// Refused during the wait after a plug-in, whatever the state. Otherwise states 0 to 4 allow it,
// and so does a row without a record.
bool CUsbDeviceItem::canDeactivate(int state) const
{
    if (m_waitAfterPluginTimer.isActive())
        return false;
    return !m_deviceRecord || state < 5;
}

// Asks the service for the state first, which can hold the calling thread. A row without a record
// is answered at once, without the query or the timer test.
bool CUsbDeviceItem::canDeactivate() const
{
    return !m_deviceRecord || canDeactivate(queryState(false));
}

// Takes the identity from the caller instead of the row, unlike armDeviceTimer. While it runs,
// isInUse is false and canDeactivate refuses.
void CUsbDeviceItem::startWaitAfterPluginTimer(const QHostAddress &address, uint16_t vendorId, uint16_t productId,
                                               int portNumber)
{
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    m_waitAfterPluginTimer.address = address;
    m_waitAfterPluginTimer.vendorId = vendorId;
    m_waitAfterPluginTimer.productId = productId;
    m_waitAfterPluginTimer.port = portNumber;
    m_waitAfterPluginTimer.setSingleShot(true);
    m_waitAfterPluginTimer.start(RowIntervals::readMilliseconds(settings, SettingsDefaults::waitAfterPluginTimeout));
}

void CUsbDeviceItem::createCompressionThread()
{
    if (!m_compressionThread)
        m_compressionThread = new CCompressionRateThread(this);
}

// A thread already running is left alone with its first request unchanged; one that has finished
// is started again.
void CUsbDeviceItem::startCompressionThread()
{
    createCompressionThread();
    if (!m_compressionThread || m_compressionThread->isRunning())
        return;
    // The unique connection matters on a restart, when the same thread object would otherwise
    // deliver each result twice.
    if (CUsbDevSrvWidget *widget = devSrvWidget())
        QObject::connect(m_compressionThread, &CCompressionRateThread::compressionInfoUpdated, widget,
                         &CUsbDevSrvWidget::compressionInfoUpdated, Qt::UniqueConnection);
    // The first query runs on the thread: it takes a copy, not the row.
    m_compressionThread->setFirstRequest(compressionRequest());
    // The request has to be set before this, since the thread may query as soon as it starts.
    m_compressionThread->start(QThread::InheritPriority);
}

void CUsbDeviceItem::deleteCompressionThread()
{
    if (!m_compressionThread)
        return;
    // Signals are cut first, so nothing emitted during the deletion reaches the widget. The null
    // afterwards lets createCompressionThread make a new thread.
    m_compressionThread->disconnect();
    delete m_compressionThread;
    m_compressionThread = nullptr;
}

// Holds only what a compression query fills in: the server, the device's address and bus, and the
// encryption flag.
DEVICE_INFO CUsbDeviceItem::compressionRequest() const
{
    DEVICE_INFO request;
    request.server = toVaraAddress(serverAddress(), serverPort());
    request.addr = usbAddress();
    request.busno = busNumber();
    request.tlsFlag = isEncrypted() ? 1 : 0;
    return request;
}

std::array<quint64, 2> CUsbDeviceItem::compressionDeltas() const
{
    // The copy is made under the lock, so a reader gets both numbers from the same update and
    // never one old and one new.
    QMutexLocker locked(&m_mutex);
    return m_compressionDeltas;
}

void CUsbDeviceItem::setCompressionDeltas(const std::array<quint64, 2> &deltas)
{
    QMutexLocker locked(&m_mutex);
    m_compressionDeltas = deltas;
}

QVariant CUsbDeviceItem::data(int column, int role) const
{
    const CUsbDevSrvWidget *widget = devSrvWidget();
    // The tooltip is built when it is asked for and is the same in each column. With tooltips
    // switched off, the request goes to the item's own data.
    if (role == Qt::ToolTipRole && widget && widget->showToolTips)
        return deviceToolTip(*this);
    return QTreeWidgetItem::data(column, role);
}
