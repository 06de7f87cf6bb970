/*
 * Keeps a tree of server, port and device rows in step with live servers, selection-list entries
 * and the local service. Servers enter through addDeviceServer or addMyDeviceServer, which reuse a
 * matching row or create one, and a confirmed reverse lookup may name it later. A device's state
 * is requested in a queued step over m_asyncRequest, read by slotReadyRead, stored by
 * takeStateAnswer and drawn in another queued step. Port and device timers carry an address and
 * port number instead of a row pointer, so their handlers look the row up again and stop when it
 * is gone.
 */
#include "cusbdevsrvwidget.h"

#include <manager/src/cservercachenotifier.h>
#include <manager/src/csearchdlg.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbdevsrvmimedata.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/devicelistfilter.h>
#include <manager/src/devicelistmetatypes.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/cusbdevsrvitemtimer.h>
#include <manager/src/cusbdevtimer.h>
#include <manager/src/cusbhubtimer.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/portrequesthandler.h>
#include <manager/src/rowtexts.h>

#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/records/addressutils.h>
#include <core/util/bytes.h>
#include <core/util/settingskeys.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPalette>
#include <QSettings>

#include <memory>

namespace {

// The first column holds the server names with their addresses.
constexpr int FirstColumnWidth = 200;

} // namespace

CUsbDevSrvWidget::CUsbDevSrvWidget(QWidget *parent)
    : QTreeWidget(parent)
{
    registerDeviceListMetaTypes();
    // A QTreeWidget starts with one column; at zero, the first addColumn call creates column 0.
    setColumnCount(0);

    // Device rows are never enabled items: their disabled colour group keeps
    // the normal background.
    QPalette colours = palette();
    colours.setBrush(QPalette::Disabled, QPalette::Base, QBrush(colours.color(QPalette::Active, QPalette::Base)));
    setPalette(colours);

    header()->setSectionsClickable(true);
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    setRootIsDecorated(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The base class would start a drag of its own on every move; startDrag
    // is called from mouseMoveEvent alone.
    setDragEnabled(false);
    header()->resizeSection(0, FirstColumnWidth);

    // A row's request for its state is always carried out in a later turn
    // of the event loop, never inside the rebuild that asked for it.
    connect(this, &CUsbDevSrvWidget::requestPnpStateAsync, this, &CUsbDevSrvWidget::onRequestPnpStateAsync,
            Qt::QueuedConnection);
    connect(this, &CUsbDevSrvWidget::updateDevItemPnpState, this, &CUsbDevSrvWidget::onUpdateDevItemPnpState,
            Qt::QueuedConnection);

    m_asyncRequest = new CRyxServiceRequest(3000, 0, this);
    // readyRead says only that bytes came in, so slotReadyRead has to cope with half an answer as
    // well as with several at once.
    connect(m_asyncRequest, &QIODevice::readyRead, this, &CUsbDevSrvWidget::slotReadyRead);
    m_syncRequest = new CRyxServiceRequest(3000, 10000, this);
    m_portRequests = new PortRequestHandler(this);

    // Rows hold plain pointers to cache entries, so they have to let go while the entry still
    // exists; the two unbind methods even read through it.
    connect(CServerCacheNotifier::instance(), &CServerCacheNotifier::serverRemoving, this,
            &CUsbDevSrvWidget::unbindServerEntry);
    connect(CServerCacheNotifier::instance(), &CServerCacheNotifier::portRemoving, this,
            &CUsbDevSrvWidget::unbindPortEntry);
}

CUsbDevSrvWidget::~CUsbDevSrvWidget()
{
    // Rows go while the widget is whole: their destructors reach it.
    clear();
}

void CUsbDevSrvWidget::setPrompter(UserPrompter *prompter)
{
    m_portRequests->setPrompter(prompter);
}

// The records live only while the notification is delivered: the handler
// copies them.
void CUsbDevSrvWidget::devRequestEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->requestArrived(*pinfo);
}

// This slot and the ones down to devRequestNoConEventOccured differ only in the answer they hand
// on; a null record is dropped.
void CUsbDevSrvWidget::devRequestYesEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->answerArrived(PortRequestHandler::RequestAnswer::Accepted, *pinfo);
}

void CUsbDevSrvWidget::devRequestNoEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->answerArrived(PortRequestHandler::RequestAnswer::Denied, *pinfo);
}

void CUsbDevSrvWidget::devRequestTimeoutEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->answerArrived(PortRequestHandler::RequestAnswer::NotAnswered, *pinfo);
}

void CUsbDevSrvWidget::devRYXTimeoutEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->answerArrived(PortRequestHandler::RequestAnswer::ManagerNotRunning, *pinfo);
}

void CUsbDevSrvWidget::devRequestNoConEventOccured(REQUEST_DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->answerArrived(PortRequestHandler::RequestAnswer::NoConnection, *pinfo);
}

// Not an answer to a port request, despite the similar name above: this one passes on a disconnect
// warning.
void CUsbDevSrvWidget::devTimeOutEventOccured(DEVICE_INFO *pinfo)
{
    if (pinfo)
        m_portRequests->disconnectWarningArrived(*pinfo);
}

void CUsbDevSrvWidget::onOwnerOustedReceived(const InAddr *ipAddr, const varaOusted *ousted)
{
    if (ipAddr && ousted)
        m_portRequests->portKeyExpiring(*ipAddr, *ousted);
}

void CUsbDevSrvWidget::mousePressEvent(QMouseEvent *event)
{
    // mouseMoveEvent measures the drag distance from this point, so it is taken at the press and
    // not updated while the mouse moves.
    if (event->button() == Qt::LeftButton)
        m_pressPosition = event->position().toPoint();
    QTreeWidget::mousePressEvent(event);
}

void CUsbDevSrvWidget::mouseMoveEvent(QMouseEvent *event)
{
    // The horizontal and vertical distances are added: with a drag distance of 10, a move by 6 and
    // 4 pixels starts a drag, one by 5 and 4 does not. startDrag returns only after the drop, and
    // the base class sees the move after that.
    if ((event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance())
        startDrag(Qt::CopyAction);
    QTreeWidget::mouseMoveEvent(event);
}

CUsbDevSrvMimeData *CUsbDevSrvWidget::createDragData() const
{
    auto *data = new CUsbDevSrvMimeData;
    // A port row stands for its server, and addItem drops repeats: a server selected together with
    // two of its ports gives one entry. Device rows add nothing.
    for (QTreeWidgetItem *row : selectedItems()) {
        if (row->type() == CAbstractUsbItem::ServerRowType)
            data->addItem(static_cast<CUsbDevSrvItem *>(row));
        else if (row->type() == CAbstractUsbItem::PortRowType)
            data->addItem(static_cast<CUsbHubItem *>(row)->serverItem());
    }
    return data;
}

void CUsbDevSrvWidget::startDrag(Qt::DropActions supportedActions)
{
    Q_UNUSED(supportedActions)
    if (selectedItems().isEmpty())
        return;
    auto *drag = new QDrag(this);
    // The drag takes ownership of the data, and Qt deletes the drag itself once it is over.
    drag->setMimeData(createDragData());
    drag->setPixmap(QPixmap(QStringLiteral(":/res/server.png")));
    // Runs its own event loop until the drop.
    drag->exec(Qt::CopyAction);
}

bool CUsbDevSrvWidget::acceptsDropFrom(const QObject *source) const
{
    // The source is null for a drag from another application, and the cast then yields null too.
    // What remains is a list whose parent is a search dialog that has this very widget as its
    // target, so a drop onto the source itself is refused.
    const auto *list = qobject_cast<const CUsbDevSrvWidget *>(source);
    if (!list || list == this)
        return false;
    const auto *dialog = qobject_cast<const CSearchDlg *>(list->parent());
    return dialog && dialog->selSrvWidget() == this;
}

QList<CUsbDevSrvItem *> CUsbDevSrvWidget::dropServers(const CUsbDevSrvMimeData *data, CUsbDevSrvWidget *source)
{
    QList<CUsbDevSrvItem *> rows;
    if (!data || !source)
        return rows;
    for (const CUsbDevSrvMimeData::Key &key : data->keys()) {
        // Looked up by key because the row pointers in the data may be stale by now. A row that
        // has vanished or has no live server is skipped, and the others are still taken over.
        const CUsbDevSrvItem *dragged = source->findServerItemByName(key.address, key.dnsName);
        if (!dragged || !dragged->deviceServer())
            continue;
        const QSslCertificate certificate = dragged->peerCertificate;
        // Both lists then show the same server object, held through its use count; the enabled
        // state is carried over from the dragged row.
        CUsbDevSrvItem *row = addDeviceServer(dragged->deviceServer(), dragged->isEnabled());
        if (!row)
            continue;
        row->peerCertificate = certificate;
        // Errors left from an earlier certificate of a reused row do not belong to the one just
        // assigned.
        row->sslErrors.clear();
        rows.append(row);
    }
    return rows;
}

void CUsbDevSrvWidget::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsDropFrom(event->source()))
        event->acceptProposedAction();
}

void CUsbDevSrvWidget::dragMoveEvent(QDragMoveEvent *event)
{
    if (acceptsDropFrom(event->source()))
        event->acceptProposedAction();
}

void CUsbDevSrvWidget::dropEvent(QDropEvent *event)
{
    const auto *data = qobject_cast<const CUsbDevSrvMimeData *>(event->mimeData());
    // Data of another class fails the cast above and ends here. Past this check the source is
    // known to be a CUsbDevSrvWidget, so the cast in the next call cannot give null.
    if (!acceptsDropFrom(event->source()) || !data || data->keys().isEmpty())
        return;
    dropServers(data, qobject_cast<CUsbDevSrvWidget *>(event->source()));
    event->acceptProposedAction();
}

void CUsbDevSrvWidget::addColumn(const QString &title)
{
    // The old count is the index of the new column: the first call goes from 0 to 1 columns and
    // titles column 0.
    const int column = columnCount();
    setColumnCount(column + 1);
    headerItem()->setText(column, title);
    if (column == 0)
        header()->resizeSection(0, FirstColumnWidth);
    // The header moves its sort indicator while sections are added; the
    // owner builds its columns before any row, so column 0 is sorted again.
    sortByColumn(0, Qt::AscendingOrder);
}

bool CUsbDevSrvWidget::isServiceConnected()
{
    // More than a query: connectToService opens the connection if it is not open yet, so the call
    // can hold the GUI thread for the connect time.
    return m_asyncRequest->connectToService();
}

QString CUsbDevSrvWidget::filterText() const
{
    // Without a provider the filter is an empty text with mode 0.
    return m_filterProvider ? m_filterProvider->filterText() : QString();
}

int CUsbDevSrvWidget::filterMode() const
{
    return m_filterProvider ? m_filterProvider->filterMode() : 0;
}

QList<CUsbDevSrvItem *> CUsbDevSrvWidget::serverItems() const
{
    // The list is a snapshot: callers can change texts in a sorted tree, which moves rows, without
    // skipping one or meeting it twice. The type check has to come before the static cast.
    QList<CUsbDevSrvItem *> rows;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = topLevelItem(i);
        if (row->type() == CAbstractUsbItem::ServerRowType)
            rows.append(static_cast<CUsbDevSrvItem *>(row));
    }
    return rows;
}

CUsbDevSrvItem *CUsbDevSrvWidget::findServerItem(const QHostAddress &address) const
{
    for (CUsbDevSrvItem *row : serverItems()) {
        if (row->address() == address)
            return row;
    }
    return nullptr;
}

CUsbDevSrvItem *CUsbDevSrvWidget::findServerItemByDnsName(const QString &name) const
{
    for (CUsbDevSrvItem *row : serverItems()) {
        // The comparison is exact and case-sensitive. An empty name would match the first row
        // without a name, which is why findServerItemByName sends empty names to the address
        // search.
        if (row->dnsName() == name)
            return row;
    }
    return nullptr;
}

CUsbDevSrvItem *CUsbDevSrvWidget::findServerItemByName(const QHostAddress &address, const QString &name) const
{
    // A given name decides alone: when no row bears it, the address is not tried as a second
    // chance. Callers that want the address pass an empty name.
    return name.isEmpty() ? findServerItem(address) : findServerItemByDnsName(name);
}

CUsbHubItem *CUsbDevSrvWidget::findHubItem(const QHostAddress &address, int portNumber) const
{
    const CUsbDevSrvItem *row = findServerItemByName(address, QString());
    // Numbers from 1000 up hold the port row's number in their thousands: 3002 leads to row 3, and
    // a plain 3 stays 3.
    return row ? row->hubItem(portNumber >= 1000 ? portNumber / 1000 : portNumber) : nullptr;
}

CUsbDeviceItem *CUsbDevSrvWidget::findDeviceItem(const QHostAddress &address, uint16_t vendorId, uint16_t productId,
                                                 int portNumber) const
{
    const CUsbHubItem *row = findHubItem(address, portNumber);
    // The port row gets the undivided number, since 3002 and 3 lead to the same port row but need
    // not mean the same device.
    return row ? row->findDeviceItem(vendorId, productId, portNumber) : nullptr;
}

QList<CUsbDevSrvItem *> CUsbDevSrvWidget::findServerItemsByName(const QString &name) const
{
    QList<CUsbDevSrvItem *> rows;
    // Without this check an empty name would collect the rows whose name is empty, although they
    // have nothing in common.
    if (name.isEmpty())
        return rows;
    for (CUsbDevSrvItem *row : serverItems()) {
        if (row->name() == name)
            rows.append(row);
    }
    return rows;
}

QList<CUsbHubItem *> CUsbDevSrvWidget::findHubItemsByName(const QString &name, int portNumber) const
{
    QList<CUsbHubItem *> rows;
    for (const CUsbDevSrvItem *server : findServerItemsByName(name)) {
        if (CUsbHubItem *row = server->hubItem(portNumber >= 1000 ? portNumber / 1000 : portNumber))
            rows.append(row);
    }
    return rows;
}

CUsbDevSrvItem *CUsbDevSrvWidget::selectedServerItem() const
{
    // With several rows selected, the first server row in the selection wins; a selection of only
    // ports or devices gives null. The next two methods do the same for their row types.
    for (QTreeWidgetItem *row : selectedItems()) {
        if (row->type() == CAbstractUsbItem::ServerRowType)
            return static_cast<CUsbDevSrvItem *>(row);
    }
    return nullptr;
}

CUsbHubItem *CUsbDevSrvWidget::selectedHubItem() const
{
    for (QTreeWidgetItem *row : selectedItems()) {
        if (row->type() == CAbstractUsbItem::PortRowType)
            return static_cast<CUsbHubItem *>(row);
    }
    return nullptr;
}

CUsbDeviceItem *CUsbDevSrvWidget::selectedDeviceItem() const
{
    for (QTreeWidgetItem *row : selectedItems()) {
        if (row->type() == CAbstractUsbItem::DeviceRowType)
            return static_cast<CUsbDeviceItem *>(row);
    }
    return nullptr;
}

CUsbDevSrvItem *CUsbDevSrvWidget::addDeviceServer(CUsbDeviceServer *devSrv, bool enable)
{
    if (!devSrv)
        return nullptr;
    const QHostAddress address = getHostAddress(devSrv);
    // A server with a DNS name is matched by that name alone, so it keeps its row when its address
    // changes; one without a name is matched by address.
    CUsbDevSrvItem *row = findServerItemByName(address, devSrv->dnsName);
    row = row ? replaceDeviceServer(row, devSrv, enable) : createServerItem(devSrv, enable);
    startReverseLookup(row);
    return row;
}

CUsbDevSrvItem *CUsbDevSrvWidget::createServerItem(CUsbDeviceServer *devSrv, bool enable)
{
    auto *row = new CUsbDevSrvItem(devSrv, this);
    row->updateChildren();
    expandItem(row);
    CUsbDevSrvItem::setEnabled(row, enable);
    return row;
}

CUsbDevSrvItem *CUsbDevSrvWidget::replaceDeviceServer(CUsbDevSrvItem *row, CUsbDeviceServer *devSrv, bool enable)
{
    CUsbDeviceServer *old = row->deviceServer();
    // The row already counts as a user of this server. Going on to setDeviceServer would add a
    // second use that nobody lets go, so only the children and looks are renewed.
    if (old == devSrv) {
        row->updateChildren();
        row->updateIconAndText();
        CUsbDevSrvItem::setEnabled(row, enable);
        return row;
    }
    // This adds a user to the new server but leaves the old one's count alone; the old pointer was
    // saved above so that it can be let go at the end.
    row->setDeviceServer(devSrv);
    // The rows bind the new server's records before the old server, whose
    // records they held, may go.
    row->updateChildren();
    row->updateIconAndText();
    CUsbDevSrvItem::setEnabled(row, enable);
    // old is null when the row came from a selection-list entry alone; releaseServerUser allows
    // that.
    releaseServerUser(old);
    return row;
}

CUsbDevSrvItem *CUsbDevSrvWidget::addMyDeviceServer(MyDeviceServer *myDevSrv)
{
    if (!myDevSrv)
        return nullptr;
    // List entries are matched by address only, so an entry also finds a row that already has a
    // DNS name.
    CUsbDevSrvItem *row = findServerItemByName(myDevSrv->address, QString());
    if (row)
        updateMyDeviceServer(row, myDevSrv);
    else
        row = createMyServerItem(myDevSrv);
    startReverseLookup(row);
    return row;
}

CUsbDevSrvItem *CUsbDevSrvWidget::createMyServerItem(MyDeviceServer *myDevSrv)
{
    auto *row = new CUsbDevSrvItem(myDevSrv, this);
    row->setText(0, myDevSrv->address.toString());
    row->updateChildrenFromCache();
    expandItem(row);
    // Greyed until a live server takes the row over.
    CUsbDevSrvItem::setEnabled(row, false);
    return row;
}

void CUsbDevSrvWidget::updateMyDeviceServer(CUsbDevSrvItem *row, MyDeviceServer *myDevSrv)
{
    // The enabled state is not touched here: a row that a live server has already taken over does
    // not turn grey because its list entry arrives later.
    row->setMyDeviceServer(myDevSrv);
    row->updateChildrenFromCache();
    row->updateIconAndText();
}

CUsbDevSrvItem *CUsbDevSrvWidget::setServerItemEnabled(const QHostAddress &address, bool enable)
{
    CUsbDevSrvItem *row = findServerItem(address);
    // setEnabled ignores a null row, so an unknown address changes nothing and the caller gets
    // null back.
    CUsbDevSrvItem::setEnabled(row, enable);
    return row;
}

CUsbDevSrvItem *CUsbDevSrvWidget::setServerItemEnabledByName(const QHostAddress &address, const QString &name,
                                                             bool enable)
{
    CUsbDevSrvItem *row = findServerItemByName(address, name);
    CUsbDevSrvItem::setEnabled(row, enable);
    return row;
}

void CUsbDevSrvWidget::startReverseLookup(CUsbDevSrvItem *row)
{
    // A row that has a name keeps it, which also saves a new lookup each time the same server is
    // added again.
    if (!row || !row->dnsName().isEmpty())
        return;
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    if (!readSetting(settings, SettingsDefaults::dnsReverseLookup))
        return;
    // The lookup runs in the background. With this widget as its context, an answer that comes
    // after the widget's destruction is dropped.
    QHostInfo::lookupHost(row->address().toString(), this, &CUsbDevSrvWidget::lookedUp);
}

void CUsbDevSrvWidget::lookedUp(const QHostInfo &hostInfo)
{
    if (hostInfo.error() != QHostInfo::NoError)
        return;
    const QString name = hostInfo.hostName();
    // When an address has no name, the lookup returns the address text as the host name; a text
    // that parses as an address is therefore no name.
    if (name.isEmpty() || !QHostAddress(name).isNull())
        return;
    // A PTR record alone may name any host: the name counts only for the
    // addresses that it resolves to again.
    QHostInfo::lookupHost(name, this, [this, hostInfo](const QHostInfo &forward) {
        // The reverse answer is captured by value because this runs after lookedUp has returned
        // and its reference parameter is gone.
        confirmReverseAnswer(hostInfo, forward);
    });
}

void CUsbDevSrvWidget::confirmReverseAnswer(const QHostInfo &reverse, const QHostInfo &forward)
{
    if (forward.error() != QHostInfo::NoError)
        return;
    QString name = reverse.hostName();
    const QList<QHostAddress> confirmed = forward.addresses();
    // A name without a dot gets one at its end: "hub" becomes "hub.", while "hub.lan" stays as it
    // is.
    if (!name.contains(QLatin1Char('.')))
        name += QLatin1Char('.');
    for (const QHostAddress &address : reverse.addresses()) {
        bool found = false;
        for (const QHostAddress &candidate : confirmed) {
            // A forward answer carries no scope; the address bytes decide.
            QHostAddress plain = address;
            plain.setScopeId(QString());
            // Both forms are compared: a candidate that does carry the scope matches the address
            // itself, one without it matches the stripped copy.
            if (candidate == address || candidate == plain)
                found = true;
        }
        if (!found)
            continue;
        // The row is searched only now, since it may have been removed during the two lookups. The
        // empty name forces the address search.
        if (CUsbDevSrvItem *row = findServerItemByName(address, QString())) {
            row->setDnsName(name);
            row->updateText();
        }
    }
}

void CUsbDevSrvWidget::refreshHostnames()
{
    const bool sorting = isSortingEnabled();
    // Each text change in the sorted column would otherwise sort the tree again. Switching sorting
    // back on sorts once, and a tree that was unsorted before stays so.
    setSortingEnabled(false);
    for (CUsbDevSrvItem *row : serverItems())
        row->updateText();
    setSortingEnabled(sorting);
}

void CUsbDevSrvWidget::updateStatusLine()
{
    int count = 0;
    for (const CUsbDevSrvItem *row : serverItems())
        count += row->activatedDeviceCount();
    Q_EMIT updateTrayIcon(QCoreApplication::applicationName() + QLatin1Char('\n')
                          + tr("%1 device(s) connected.").arg(count));
}

void CUsbDevSrvWidget::refreshColors()
{
    for (CUsbDevSrvItem *row : serverItems()) {
        // The row gets its own flag back, so its looks are renewed while its state stays the same.
        row->applyEnabled(row->isEnabled());
        row->refreshStates(false);
    }
}

void CUsbDevSrvWidget::applyFilter(int mode, const QString &pattern)
{
    for (CUsbDevSrvItem *row : serverItems())
        row->applyFilter(mode, pattern);
}

QList<CUsbDeviceItem *> CUsbDevSrvWidget::allDeviceItems() const
{
    // Gathered server by server and port by port into a snapshot of plain pointers; it is valid
    // only until rows are rebuilt.
    QList<CUsbDeviceItem *> rows;
    for (const CUsbDevSrvItem *server : serverItems()) {
        for (const CUsbHubItem *port : server->hubItems())
            rows += port->deviceItems();
    }
    return rows;
}

void CUsbDevSrvWidget::unbindServerEntry(MyDeviceServer *server)
{
    // There is no early exit, because each row bound to the entry has to let go of it.
    for (CUsbDevSrvItem *row : serverItems()) {
        if (row->myDeviceServer() == server)
            row->detachMyDeviceServer();
    }
    // Device rows reach the server through their port entry, so they need a pass of their own. It
    // reads portEntry()->server and therefore has to run before the cache deletes the ports.
    for (CUsbDeviceItem *row : allDeviceItems()) {
        if (row->portEntry() && row->portEntry()->server == server)
            row->detachPortEntry();
    }
}

void CUsbDevSrvWidget::unbindPortEntry(PORT_CACHE_ENTRY *entry)
{
    for (CUsbDeviceItem *row : allDeviceItems()) {
        if (row->portEntry() == entry)
            row->detachPortEntry();
    }
}

void CUsbDevSrvWidget::onDevStateChangeEvent()
{
    // The signal is queued and carries a copy of the device record, so the requests go out after
    // this loop and do not depend on the rows still being there.
    for (const CUsbDeviceItem *row : allDeviceItems())
        Q_EMIT requestPnpStateAsync(row->deviceInfo());
}

// Nothing waits for the answer here: it arrives through slotReadyRead. When the service cannot be
// reached, the request is dropped and the row keeps the state it had.
void CUsbDevSrvWidget::onRequestPnpStateAsync(const DEVICE_INFO &info)
{
    // The connect holds the GUI thread at most 3000 ms, once: the
    // connection stays open for the later requests.
    if (m_asyncRequest->connectToService())
        m_asyncRequest->postFrame(RyxLocal::CmdState2, LocalPayloadCodec::encodeDevice(info));
}

void CUsbDevSrvWidget::slotReadyRead()
{
    // One signal may cover several answers. With two and a half of them buffered, the loop handles
    // two and leaves the half in place. The leading two bytes are the command word, high byte
    // first, and are only peeked at so that the answer stays whole.
    while (m_asyncRequest->bytesAvailable() >= 2) {
        const QByteArray lead = m_asyncRequest->peek(2);
        if (lead.size() < 2)
            return;
        // The length of a frame with another command is not known here, so the next boundary
        // cannot be found and the whole buffer is discarded.
        if (getU16Be(lead.constData(), 0) != RyxLocal::CmdState2) {
            m_asyncRequest->readAll();
            return;
        }
        // The rest of the answer is still on its way. Nothing has been consumed, so the next
        // readyRead starts at the same command word.
        if (m_asyncRequest->bytesAvailable() < LocalReplyCodec::State2Size)
            return;
        // An answer of another size or one that does not decode leaves no
        // place where the next one would start.
        const QByteArray answer = m_asyncRequest->peek(LocalReplyCodec::State2Size);
        qsizetype size = 0;
        DEVICE_INFO info;
        VaraDeviceState state = VaraStateUnknown;
        // The order matters: cutReply fills in size, which the second test reads, and decoding is
        // tried only on a complete answer of the right length.
        if (LocalReplyCodec::cutReply(RyxLocal::CmdState2, answer, size) != LocalReplyCodec::ReplyCut::Complete
            || size != LocalReplyCodec::State2Size
            || LocalReplyCodec::decodeState2(answer, info, state) != ResultSuccess) {
            m_asyncRequest->readAll();
            return;
        }
        // Removed before the answer is acted on, so the buffer already starts at the next one
        // whatever the handler sets off.
        m_asyncRequest->skip(LocalReplyCodec::State2Size);
        takeStateAnswer(info, int(state));
    }
}

void CUsbDevSrvWidget::takeStateAnswer(const DEVICE_INFO &info, int state)
{
    const QHostAddress address = fromVaraAddress(info.server);
    const int portNumber = int(info.portNumber);
    CUsbHubItem *port = findHubItem(address, portNumber);
    if (!port)
        return;
    if (CUsbDeviceItem *row = port->findDeviceItem(info.idVendor, info.idProduct, portNumber)) {
        // The new state is stored first, so that isOccupied is asked about the row after the
        // change.
        row->setCachedState(state);
        if (row->isOccupied() && row->serverItem())
            row->serverItem()->startDelayRefreshTimer();
        // Drawing waits for a later turn of the event loop; onUpdateDevItemPnpState then finds the
        // row again from this copy of its record.
        Q_EMIT updateDevItemPnpState(row->deviceInfo());
    }
    // The same device server listed under another address follows too.
    const CUsbDevSrvItem *server = port->serverItem();
    if (!server)
        return;
    // This also runs when the port has no matching device row. The answering port is left out,
    // since its own device was handled above; the delay timer gathers several such changes into
    // one refresh.
    for (CUsbHubItem *other : findHubItemsByName(server->name(), portNumber)) {
        if (other != port && other->serverItem())
            other->serverItem()->startDelayRefreshTimer();
    }
}

void CUsbDevSrvWidget::onUpdateDevItemPnpState(const DEVICE_INFO &info)
{
    if (CUsbDeviceItem *row = findDeviceItem(fromVaraAddress(info.server), info.idVendor, info.idProduct,
                                             int(info.portNumber)))
        row->refreshState(false);
}

void CUsbDevSrvWidget::onDelayUpdatePnpTimeout()
{
    // sender() is set only while a signal is being delivered; a direct call from ordinary code
    // finds no timer and does nothing.
    const auto *timer = qobject_cast<const CUsbDevTimer *>(sender());
    if (!timer)
        return;
    if (CUsbDeviceItem *row = findDeviceItem(timer->address, timer->vendorId, timer->productId, timer->port))
        row->refreshState(false);
}

void CUsbDevSrvWidget::onDelayRefreshTimeout()
{
    const auto *timer = qobject_cast<const CUsbDevSrvItemTimer *>(sender());
    // This timer may hold a row pointer because it is a member of that row and so cannot outlive
    // it.
    if (timer && timer->item)
        Q_EMIT refresh(timer->item, true);
}

void CUsbDevSrvWidget::activationTimeout()
{
    const auto *timer = qobject_cast<const CUsbHubTimer *>(sender());
    if (!timer)
        return;
    // The port may have gone while the timer ran; then no activation is signalled.
    if (CUsbHubItem *port = findHubItem(timer->address, timer->port))
        Q_EMIT activateDeviceSignal(port, timer->index);
}

void CUsbDevSrvWidget::deactivationTimeout()
{
    const auto *timer = qobject_cast<const CUsbHubTimer *>(sender());
    if (!timer)
        return;
    CUsbHubItem *port = findHubItem(timer->address, timer->port);
    if (!port)
        return;
    // One timer type serves both ways of letting a device go, and its flag picks the signal.
    if (timer->plugout)
        Q_EMIT plugoutDeviceSignal(port, timer->index);
    else
        Q_EMIT deactivateDeviceSignal(port, timer->index);
}

void CUsbDevSrvWidget::waitAfterPlugoutTimeout()
{
    // isInUse counts again: the listeners look at the port once more.
    const auto *timer = qobject_cast<const CUsbDevTimer *>(sender());
    if (!timer)
        return;
    const CUsbDeviceItem *row = findDeviceItem(timer->address, timer->vendorId, timer->productId, timer->port);
    if (row && row->hubItem())
        Q_EMIT itemChanged(row->hubItem(), 0);
}

void CUsbDevSrvWidget::waitAfterPluginTimeout()
{
    // sender() still names the plug-in timer inside this nested call, so both waits can share one
    // handler.
    waitAfterPlugoutTimeout();
}

void CUsbDevSrvWidget::pluggedInPeriodTimeout()
{
    // The option is read when the timer fires, so switching it off also silences timers that are
    // already running.
    if (!searchSettings().pluggedInPeriodEnabled)
        return;
    const auto *timer = qobject_cast<const CUsbDevTimer *>(sender());
    if (!timer)
        return;
    const CUsbDevSrvItem *server = findServerItemByName(timer->address, QString());
    const CUsbDeviceItem *row = server ? server->findDeviceItem(timer->vendorId, timer->productId, timer->port)
                                       : nullptr;
    if (!row)
        return;
    // The three-argument arg() fills all places in one pass, so a device name that itself contains
    // "%2" is shown as it is. The server row was looked up separately because its column text is
    // needed here.
    Q_EMIT showTrayIconMessage(QCoreApplication::applicationName(),
                               tr("\"%1\" on %2 is connected for more than %3.")
                                   .arg(row->name(), server->text(0), durationText(qint32(row->connectedSeconds()))),
                               QSystemTrayIcon::Information, 10000);
}

void CUsbDevSrvWidget::slotTransferDataUpdated(QHostAddress hostAddr, int sndRate, int recRate)
{
    // The worker reports an address, not a row, so a rate that arrives after the row was removed
    // is ignored.
    CUsbDevSrvItem *row = findServerItemByName(hostAddr, QString());
    if (!row)
        return;
    // Stored before the signal, so that listeners reading the row's rates get the new values.
    row->setRates(sndRate, recRate);
    Q_EMIT transferDataUpdated(row);
}
