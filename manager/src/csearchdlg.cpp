/*
 * Lets the user gather servers from a network scan into a selection list. A scan empties the
 * network list and starts up to two scanners, whose datagrams go straight to the host. Rows can
 * then be copied to the selection list, removed from it, or moved to a new address along with
 * their stored settings. Both lists filter by the one quick-search field, while typing and on a
 * rebuild. Set-IP and removal run nested event loops, so across those they hold addresses and
 * copied values, not rows.
 */
#include "csearchdlg.h"

#include "coptionsdlg.h"
#include "csearchsettings.h"
#include "csetipdlg.h"
#include "cusbdeviceserver.h"
#include "cusbdevsrvitem.h"
#include "cusbdevsrvwidget.h"
#include "localaddresses.h"
#include "searchdlghost.h"
#include "searchdlgrules.h"
#include "storagerule.h"

#include <core/local/qsettingsex.h>
#include <core/local/serversettings.h>
#include <core/net/cslpmulticastscanner.h>
#include <core/net/cslprangescanner.h>
#include <core/util/settingskeys.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QShortcut>
#include <QUrl>

namespace {

// The time the full bar stays on screen after a range scan has reported its end.
constexpr int HideProgressDelayMs = 2000;

QString guiKey(const char *key)
{
    return QLatin1String(SettingsKeys::gui) + QLatin1Char('/') + QLatin1String(key);
}

// Texts from servers and DNS go into the boxes as they are, never as markup.
void showPlainBox(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
    // The default, Qt::AutoText, would guess from the content whether it is rich text, so the
    // format has to be fixed before exec() shows the box.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// beginGroup and endGroup must stay paired around the move: moveSlotGroup() works inside the slots
// group, and the caller gets its store back at the group it had.
void moveSlots(QSettingsEx &settings, const QHostAddress &oldAddress, const QHostAddress &newAddress)
{
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    moveSlotGroup(settings, oldAddress, newAddress);
    settings.endGroup();
}

} // namespace

CSearchDlg::CSearchDlg(QWidget *parent, SearchDlgHost *host, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_host(host)
{
    m_ui.setupUi(this);
    setWindowTitle(tr("Edit Selection List"));
    // Clears one bit of the current flags, so those given to the constructor survive.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_ui.m_description->setText(tr("Put together a selection list with your preferred devices."));
    m_ui.m_description->setStyleSheet(QStringLiteral("border: native"));
    m_ui.m_quickSearchLabel->setText(tr("Quick search"));
    m_ui.m_quickSearchLE->setPlaceholderText(tr("Enter search pattern"));

    CUsbDevSrvWidget *network = m_ui.m_scanSrvWidget;
    CUsbDevSrvWidget *selection = m_ui.m_selSrvWidget;
    // Without a provider a rebuild inside the dialog would filter with an
    // empty text and show rows that the quick search hides.
    network->setFilterProvider(this);
    selection->setFilterProvider(this);
    connect(m_ui.m_quickSearchLE, &QLineEdit::textChanged, network,
            [network](const QString &text) { network->applyFilter(0, text); });
    connect(m_ui.m_quickSearchLE, &QLineEdit::textChanged, selection,
            [selection](const QString &text) { selection->applyFilter(0, text); });

    m_ui.m_networkGrpBox->setTitle(tr("Network"));

    network->addColumn(tr("Network List"));
    connect(network, &QTreeWidget::itemSelectionChanged, this, &CSearchDlg::updateAddButton);

    // A port without a device stays when it carries per-port settings.
    selection->dropEmptyPorts = false;
    selection->addColumn(tr("Selection List"));
    selection->setAcceptDrops(true);
    connect(selection, &QTreeWidget::itemSelectionChanged, this, &CSearchDlg::updateRemoveButton);

    m_ui.m_addButton->setText(tr("Add") + QStringLiteral(" >"));
    connect(m_ui.m_addButton, &QPushButton::clicked, this, &CSearchDlg::addToMyDevices);
    m_ui.m_removeButton->setText(tr("Remove"));
    connect(m_ui.m_removeButton, &QPushButton::clicked, this, &CSearchDlg::removeFromMyDevices);
    // A QShortcut acts for the whole window by default, not just for its parent: Delete also
    // arrives here while another control has the focus, unless that control claims the key itself.
    auto *deleteKey = new QShortcut(QKeySequence(Qt::Key_Delete), selection);
    connect(deleteKey, &QShortcut::activated, this, &CSearchDlg::removeFromMyDevices);

    m_ui.m_scanButton->setText(tr("Scan"));
    connect(m_ui.m_scanButton, &QPushButton::clicked, this, &CSearchDlg::scan);
    auto *scanKey = new QShortcut(QKeySequence(Qt::Key_F7), this);
    connect(scanKey, &QShortcut::activated, this, &CSearchDlg::scan);

    m_ui.m_optionsButton->setText(tr("Options"));
    connect(m_ui.m_optionsButton, &QPushButton::clicked, this, &CSearchDlg::editSearchOptions);

    // Qt emits this signal only while the list's context menu policy is Qt::CustomContextMenu.
    connect(network, &QWidget::customContextMenuRequested, this, &CSearchDlg::showContextMenu);

    m_hideProgressTimer.setSingleShot(true);
    m_hideProgressTimer.setInterval(HideProgressDelayMs);
    connect(&m_hideProgressTimer, &QTimer::timeout, m_ui.m_scanProgressBar, &QWidget::hide);

    m_ui.m_scanProgressBar->setTextVisible(false);
    m_ui.m_scanProgressBar->hide();
    m_ui.m_okButton->setText(tr("OK"));
    m_ui.m_cancelButton->setText(tr("Cancel"));
}

CSearchDlg::~CSearchDlg()
{
    // The lists outlive this part of the dialog: their rows go now, and the
    // selection changes of their clearing reach no slot of a half-destroyed
    // dialog, nor does a row ask it for the filter.
    for (CUsbDevSrvWidget *list : {m_ui.m_scanSrvWidget, m_ui.m_selSrvWidget}) {
        list->disconnect(this);
        list->setFilterProvider(nullptr);
        list->clear();
    }
}

CSlpRangeScanner *CSearchDlg::rangeScanner() const
{
    return m_rangeScanner;
}

CSlpMulticastScanner *CSearchDlg::multicastScanner() const
{
    return m_multicastScanner;
}

QString CSearchDlg::filterText() const
{
    return m_ui.m_quickSearchLE->text();
}

int CSearchDlg::filterMode() const
{
    // The same 0 that the textChanged handlers in the constructor pass to applyFilter(); the two
    // must stay equal, or typing and a rebuild would filter differently.
    return 0;
}

void CSearchDlg::restoreSettings()
{
    const QSettings settings(QSettings::UserScope, QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
    const bool toolTips =
        settings.value(guiKey(SettingsKeys::swToolTips), SettingsDefaults::swToolTips.defaultValue).toBool();
    m_ui.m_scanSrvWidget->showToolTips = toolTips;
    m_ui.m_selSrvWidget->showToolTips = toolTips;
    resize(settings.value(guiKey(SettingsKeys::swSize), SettingsDefaults::swSize.defaultValue).toSize());
}

void CSearchDlg::saveSize()
{
    // The gui values are read and written in the user scope directly, whatever scope
    // settingsScopeAndFormat() picks for the server settings.
    QSettingsEx settings(QSettings::UserScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.setValue(guiKey(SettingsKeys::swSize), size());
}

void CSearchDlg::scan()
{
    // Deleting a scanner also ends its connections, so no late datagram or progress count of the
    // old scan arrives through them. The QPointers turn null by themselves, and on the first scan
    // both deletes do nothing.
    delete m_multicastScanner;
    delete m_rangeScanner;
    // The hide of a scan that finished just now must not hide this one's bar.
    m_hideProgressTimer.stop();

    // The remembered addresses go together with the rows, before any new request is sent, so that
    // the replies of this scan meet an empty list.
    m_host->addedServerAddresses().clear();
    CUsbDeviceServer::clearRefreshingServers();
    m_ui.m_scanSrvWidget->clear();

    CSearchSettings &options = searchSettings();
    // This loop only disables: a row whose protocol is allowed keeps the state it has.
    for (CUsbDevSrvItem *row : m_ui.m_selSrvWidget->serverItems()) {
        if (!options.isProtocolAllowed(row->address().protocol()))
            CUsbDevSrvItem::setEnabled(row, false);
    }

    // The lambdas capture the host pointer by value, which is sound because the host outlives the
    // dialog; passing this as context object ends the connections with the dialog.
    SearchDlgHost *host = m_host;
    if (options.mcSearch) {
        m_multicastScanner = new CSlpMulticastScanner(this);
        connect(m_multicastScanner, &CAbstractSlpScanner::datagramReceived, this,
                [host](const QHostAddress &sender, const QByteArray &datagram) {
                    host->slpProcessReply(sender, datagram);
                });
        // Has to precede the loop, which reads mcAddresses from the same settings object that this
        // call is given.
        rebuildMulticastInterfaces(options, int(options.ipProtocolSupport));
        for (const CSearchSettings::MulticastInterface &entry : options.mcAddresses) {
            if (entry.enabled)
                m_multicastScanner->addInterface(entry.address);
        }
        // Sent once, after the loop, so that the request covers all the interfaces added.
        m_multicastScanner->sendDiscoveryRequest();
    }

    if (!options.ipRangeSearch)
        return;
    QList<SlpAddressRange> ranges;
    for (const CSearchSettings::IpRange &range : options.ipRanges) {
        // The protocol of the start address decides for the whole range; the end address is not
        // looked at.
        if (range.enabled && options.isProtocolAllowed(range.start.protocol()))
            ranges.append({range.start, range.end});
    }
    // With all ranges unchecked or of a protocol that is not allowed, no scanner is created and
    // rangeScanner() stays null.
    if (ranges.isEmpty())
        return;
    m_rangeScanner = new CSlpRangeScanner(this);
    m_rangeScanner->setRanges(ranges);
    m_rangeScanner->setInterval(1);
    connect(m_rangeScanner, &CAbstractSlpScanner::datagramReceived, this,
            [host](const QHostAddress &sender, const QByteArray &datagram) { host->slpProcessReply(sender, datagram); });
    // Read after setRanges() and kept, because showRangeProgress() must scale by the same total as
    // the bar's maximum. It is 64 bits wide since the full IPv4 space has 4294967296 addresses,
    // while a QProgressBar counts in int, up to 2147483647.
    m_rangeTotal = m_rangeScanner->addressCount();
    m_ui.m_scanProgressBar->setRange(0, scanProgressMaximum(m_rangeTotal));
    m_ui.m_scanProgressBar->reset();
    m_ui.m_scanProgressBar->show();
    connect(m_rangeScanner, &CSlpRangeScanner::packetSent, this, &CSearchDlg::showRangeProgress);
    connect(m_rangeScanner, &CSlpRangeScanner::finished, this, &CSearchDlg::hideProgressBarDelayed);
    // Started last, when the bar and the connections are ready for the first packetSent.
    m_rangeScanner->start();
}

// A negative count is raised to 0 before the cast, as uint64_t(-1) would be 18446744073709551615.
void CSearchDlg::showRangeProgress(int sent)
{
    // Only the running scanner's count: a deleted one sends no more.
    m_ui.m_scanProgressBar->setValue(scanProgressValue(uint64_t(std::max(sent, 0)), m_rangeTotal));
}

void CSearchDlg::hideProgressBarDelayed()
{
    // Starting a running timer begins its delay anew, so the bar is hidden once, counted from the
    // last call.
    m_hideProgressTimer.start();
}

void CSearchDlg::showContextMenu(QPoint point)
{
    CUsbDevSrvItem *row = nullptr;
    // itemAt() wants viewport coordinates, which is what a scroll area's
    // customContextMenuRequested delivers. Beside the rows it returns null, so the row kind is
    // checked before the cast.
    QTreeWidgetItem *item = m_ui.m_scanSrvWidget->itemAt(point);
    if (searchRowKind(item) == SearchRowKind::Server)
        row = static_cast<CUsbDevSrvItem *>(item);
    if (!row)
        return;
    const SearchMenuStates states = searchMenuStates(row->address().toString(), row->isReachable());
    QMenu menu(this);
    QAction *setIp = menu.addAction(tr("&Set IP Address"));
    setIp->setEnabled(states.setIpAddress);
    // The actions carry no row: their slots take the list's currentItem() when triggered and check
    // its kind again.
    connect(setIp, &QAction::triggered, this, &CSearchDlg::setIpAddr);
    QAction *configure = menu.addAction(tr("&Configure"));
    configure->setEnabled(states.configure);
    connect(configure, &QAction::triggered, this, &CSearchDlg::startBrowser);
    // exec() runs an event loop in which replies may replace the row, so nothing may read the row
    // after it.
    menu.exec(QCursor::pos());
}

void CSearchDlg::startBrowser()
{
    QTreeWidgetItem *item = m_ui.m_scanSrvWidget->currentItem();
    if (searchRowKind(item) != SearchRowKind::Server)
        return;
    const QHostAddress address = static_cast<CUsbDevSrvItem *>(item)->address();
    // In a URL a colon after the host starts the port number, so an IPv6 address, which has colons
    // of its own, must stand in square brackets; an IPv4 address needs none.
    const QString text = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("http://[") + address.toString() + QLatin1Char(']')
                             : QStringLiteral("http://") + address.toString();
    QDesktopServices::openUrl(QUrl(text, QUrl::TolerantMode));
}

void CSearchDlg::setIpAddr()
{
    QTreeWidgetItem *item = m_ui.m_scanSrvWidget->currentItem();
    if (searchRowKind(item) != SearchRowKind::Server)
        return;
    // Replies keep coming while the SNMP read and the dialog run: the row
    // may be replaced meanwhile, so only its values are kept.
    const auto *row = static_cast<CUsbDevSrvItem *>(item);
    const QHostAddress oldAddress = row->address();
    const uint16_t port = row->port();
    const uint16_t sslPort = row->sslPort();
    const KvxDeviceInfo info = row->deviceInfo();
    // Makes a later use of the row fail at once instead of reading one that may have been deleted.
    row = nullptr;

    // An empty optional ends the operation while lists and stores are still untouched.
    const std::optional<CSetIpDlg::Choice> choice = CSetIpDlg::ask(this, oldAddress);
    if (!choice)
        return;
    const QHostAddress newAddress = choice->address;
    const QHostAddress netmask = choice->netmask;
    const QHostAddress newGateway = choice->gateway;

    CUsbDevSrvWidget *network = m_ui.m_scanSrvWidget;
    CUsbDevSrvWidget *selection = m_ui.m_selSrvWidget;
    // Both lists are checked before anything is changed. Entering the old address again also ends
    // here as long as its row exists, since the lookup then finds that very row.
    if (network->findServerItemByName(newAddress, QString()) || selection->findServerItemByName(newAddress, QString())) {
        showPlainBox(this, QMessageBox::Critical, tr("%1 already exists.").arg(newAddress.toString()));
        return;
    }

    // The row is looked up afresh because it may have been replaced during the dialog; deleting
    // null is harmless if it is gone. No network row is created for the new address here.
    delete network->findServerItemByName(oldAddress, QString());
    // The port keys, masks and accepted certificate go with the server.
    moveServerSettings(oldAddress, newAddress);
    // A selected server is rebuilt from the values copied before the dialog, with the TLS port set
    // separately because the constructor takes one port. Its settings already lie under the new
    // address by now.
    if (CUsbDevSrvItem *selected = selection->findServerItemByName(oldAddress, QString())) {
        delete selected;
        auto *server = new CUsbDeviceServer(info, newAddress, port);
        server->setTlsPort(sslPort);
        selection->addDeviceServer(server, false);
    }
    // The old address is not passed on: the server is identified by the name from the copied info.
    m_host->sendSetIpRequest(info.name, newAddress, netmask, newGateway);
}

// With the system scope chosen, both blocks can run, each only if its store is writable. With the
// user scope chosen, the second is skipped, as the first has already moved the groups in that
// store.
void CSearchDlg::moveServerSettings(const QHostAddress &oldAddress, const QHostAddress &newAddress)
{
    QSettings::Scope scope;
    QSettings::Format format;
    // Fills both variables, which hold no value until then.
    settingsScopeAndFormat(scope, format);
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    // A system-scope store forwards the move to the service.
    if (isScopeWritable(scope, format)) {
        QSettingsEx store(format, scope, organization, application);
        moveSlots(store, oldAddress, newAddress);
    }
    // Favourites and the user's own port keys live in the user's file.
    if (scope != QSettings::UserScope && isScopeWritable(QSettings::UserScope, format)) {
        QSettingsEx own(format, QSettings::UserScope, organization, application);
        moveSlots(own, oldAddress, newAddress);
    }
}

void CSearchDlg::addToMyDevices()
{
    const QList<QTreeWidgetItem *> selected = m_ui.m_scanSrvWidget->selectedItems();
    for (QTreeWidgetItem *item : selected) {
        CUsbDevSrvItem *row = searchServerRow(item);
        if (!row || !row->deviceServer())
            continue;
        CUsbDevSrvItem *added = m_ui.m_selSrvWidget->addDeviceServer(row->deviceServer(), row->isEnabled());
        if (!added)
            continue;
        // addDeviceServer() is given the server, not the row, so what the row itself holds has to
        // be carried over here; the copy starts without TLS errors.
        added->peerCertificate = row->peerCertificate;
        added->sslErrors.clear();
    }
}

void CSearchDlg::removeFromMyDevices()
{
    CUsbDevSrvWidget *selection = m_ui.m_selSrvWidget;
    // A server row and its port row stand for one server; and a warning box
    // runs an event loop, so rows are found again by address afterwards.
    QList<QHostAddress> addresses;
    const QList<QTreeWidgetItem *> selected = selection->selectedItems();
    for (QTreeWidgetItem *item : selected) {
        const CUsbDevSrvItem *row = searchServerRow(item);
        // A selected server row and its port row are two items but one address, which gives one
        // removal or one warning.
        if (row && !addresses.contains(row->address()))
            addresses.append(row->address());
    }
    for (const QHostAddress &address : addresses) {
        // Null when the row vanished while a warning for an earlier address was open.
        CUsbDevSrvItem *row = selection->findServerItem(address);
        if (!row)
            continue;
        if (row->activatedDeviceCount() > 0) {
            showPlainBox(this, QMessageBox::Warning,
                         tr("%1 cannot be removed.\nPlease deactivate all its ports before you remove a RYX server.")
                             .arg(address.toString()));
            // Only this server is kept; the remaining addresses are still handled.
            continue;
        }
        delete row;
    }
    // Sets the button from what is still selected, whether or not the deletions signalled a
    // change.
    updateRemoveButton();
}

void CSearchDlg::updateAddButton()
{
    m_ui.m_addButton->setEnabled(searchButtonEnabled(m_ui.m_scanSrvWidget->selectedItems().size()));
}

void CSearchDlg::updateRemoveButton()
{
    m_ui.m_removeButton->setEnabled(searchButtonEnabled(m_ui.m_selSrvWidget->selectedItems().size()));
}

void CSearchDlg::editSearchOptions()
{
    // The dialog is a child of this one and could be destroyed with it during the nested event
    // loop; the QPointer would then be null and the delete below harmless.
    QPointer<COptionsDlg> dialog = new COptionsDlg(this);
    dialog->m_tabWidget->setCurrentIndex(0);
    // scan() reads searchSettings() each time it starts, so changed options count from the next
    // scan on.
    m_host->editOptions(dialog);
    delete dialog;
}
