/*
 * Runs the manager's main window: it connects the service channel, the selection-list tree, menus,
 * tray icon and dialogs, and carries out their commands. After the first turn of the event loop it
 * waits for the service, loads the stored servers and probes each one; onGetUsbDescrFinished puts
 * the results into the rows, the global cache and the settings. Port commands go from a row
 * through a server session or directly to the service. Dialogs and boxes run event loops in which
 * rows can be rebuilt, so commands keep addresses and port numbers and look rows up again.
 * m_addedServerAddresses stops an address from being probed twice.
 */
#include "cvusbmanager.h"

#include "autodisconnectsettings.h"
#include "caboutdlg.h"
#include "cabstractusbitem.h"
#include "cacceptcertdlg.h"
#include "caddipaddrdlg.h"
#include "ccompressionratethread.h"
#include "cdevprefdlg.h"
#include "clicensesdlg.h"
#include "clineeditdelegate.h"
#include "cpropertieswidget.h"
#include "colorschemewatcher.h"
#include "coptionsdlg.h"
#include "cplugaction.h"
#include "crangestreeitem.h"
#include "cservercache.h"
#include "csearchdlg.h"
#include "csearchsettings.h"
#include "csetipdlg.h"
#include "ctimeoutmsgbox.h"
#include "ctimerwithhostaddr.h"
#include "cusbdeviceitem.h"
#include "cusbdeviceserver.h"
#include "cusbdevsrvitem.h"
#include "cusbhubitem.h"
#include "devicelistmetatypes.h"
#include "documentationdirectory.h"
#include "firstcolumnfitter.h"
#include "globalservercache.h"
#include "hotkeypresshandler.h"
#include "hotkeysdlg.h"
#include "ipaddresstext.h"
#include "languagecode.h"
#include "loadoptions.h"
#include "localaddresses.h"
#include "manageroptions.h"
#include "managerseams.h"
#include "mydeviceserver.h"
#include "mymsgeventfilter.h"
#include "onlinehelp.h"
#include "ownername.h"
#include "permissions.h"
#include "portcacheentry.h"
#include "portkeys.h"
#include "portpreferences.h"
#include "serverfingerprints.h"
#include "storagerule.h"
#include "updatecheck.h"
#include "updaterequests.h"
#include "windowplacement.h"

#include <core/local/cryxservicemanager.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/qsettingsex.h>
#include <core/local/serversettings.h>
#include <core/net/certificates.h>
#include <core/net/cslpmulticastscanner.h>
#include <core/net/hostlookup.h>
#include <core/net/proxyinfo.h>
#include <core/net/slpreply.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/protocollog.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <platform/global-shortcut/ryxglobalshortcut.h>

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaType>
#include <QNetworkInterface>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QShortcut>
#include <QSignalBlocker>
#include <QUrl>

#include <algorithm>
#include <array>

CVUsbManager *mainWindow = nullptr;

namespace {

const char ServiceName[] = "KVX RYX Service";
// Between two tries to reach a service that is starting again.
constexpr int ServiceRetryMs = 250;

// One background colour per scheme, used both for the style sheet and for the service wait dialog,
// so the two match.
QString schemeColor(ColorScheme scheme)
{
    return colorSchemeIsDark(scheme) ? QStringLiteral("rgb(50,50,50)") : QStringLiteral("rgb(236,247,251)");
}

// All texts are looked up in the context QObject instead of this class's own, so a text passed
// here must be in the catalogue under that context. Texts passed to tr() in this class are looked
// up under CVUsbManager.
QString translated(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("QObject", text, disambiguation);
}

// The disambiguation lets the same source text have two translations: "Auto-Connect" is used both
// as a menu entry and as a status tip.
QString statusTipText(const char *text)
{
    return translated(text, "Status tip");
}

// Gives a null rectangle when there is no screen, which callers hand on to the position helpers.
QRect primaryScreenGeometry()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

} // namespace

// Q_INIT_RESOURCE declares an external function and therefore has to be expanded outside any
// namespace, which holds for this function at file level.
static void initMainWindowResources()
{
    Q_INIT_RESOURCE(mainwindow);
}

// The placeholder %1 occurs twice, and one arg() call fills both places with the same colour.
QString colorSchemeStyleSheet(ColorScheme scheme)
{
    return QStringLiteral("QWidget#centralwidget, QStatusBar#m_statusbar, QSplitter::handle, CSearchDlg "
                          "{ background-color: %1; }\n"
                          "CPropertiesWidget { alternate-background-color: %1; }")
        .arg(schemeColor(scheme));
}

// The order matters. The form's widgets must exist before anything is connected to them, the
// actions before the slots that enable them can run, and the header state can be applied only once
// the columns are there. The service is contacted last, from the event loop.
CVUsbManager::CVUsbManager(QWidget *parent)
    : QMainWindow(parent)
{
    initMainWindowResources();
    // Types have to be registered before they can travel through a queued connection, such as the
    // one for sig_AddDeviceServer below.
    registerDeviceListMetaTypes();
    qRegisterMetaType<KvxDeviceInfo>("KvxDeviceInfo");

    setupUi(this);
    // The window is the tree's filter provider: the tree gets the current text and mode through
    // filterText() and filterMode().
    m_devSrvWidget->setFilterProvider(this);

    // main makes the application's watcher before it adjusts the palette,
    // so that adjustment is no change of scheme; without one (tests) the
    // window makes its own.
    m_colorSchemeWatcher = qApp->findChild<ColorSchemeWatcher *>(QString(), Qt::FindDirectChildrenOnly);
    if (!m_colorSchemeWatcher)
        m_colorSchemeWatcher = new ColorSchemeWatcher(this);
    const ColorScheme scheme = m_colorSchemeWatcher->colorScheme();
    applyColorSchemeStyleSheet(scheme);
    setColorSchemePictures(scheme);
    connect(m_colorSchemeWatcher, &ColorSchemeWatcher::colorSchemeChanged, this, &CVUsbManager::onColorSchemeChanged);

    m_serviceManager = new CRyxServiceManager(this);
    CRyxServiceManager *service = m_serviceManager;
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    connect(service, &CRyxServiceManager::disconnected, this, &CVUsbManager::waitForService);
    // Queued, so the tree handles the change from the event loop, after the channel's own code has
    // returned.
    connect(service, &CRyxServiceManager::devStateChanged, tree, &CUsbDevSrvWidget::onDevStateChangeEvent,
            Qt::QueuedConnection);
    // The records live only while the signal runs: direct, and the tree copies them.
    connect(service, &CRyxServiceManager::devTimeOut, tree, &CUsbDevSrvWidget::devTimeOutEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRequest, tree, &CUsbDevSrvWidget::devRequestEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRequestYes, tree, &CUsbDevSrvWidget::devRequestYesEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRequestNo, tree, &CUsbDevSrvWidget::devRequestNoEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRequestTimeout, tree,
            &CUsbDevSrvWidget::devRequestTimeoutEventOccured, Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRYXTimeout, tree, &CUsbDevSrvWidget::devRYXTimeoutEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::devRequestNoCon, tree, &CUsbDevSrvWidget::devRequestNoConEventOccured,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::ownerOustedReceived, tree, &CUsbDevSrvWidget::onOwnerOustedReceived,
            Qt::DirectConnection);
    connect(service, &CRyxServiceManager::configHasChanged, this, &CVUsbManager::onConfigHasChanged,
            Qt::QueuedConnection);

    loadLoggingOptions(QSettings::UserScope);
    createActions();
    loadGlobalOptions();
    // Reads size, position and splitter now but only keeps the header state; restoreHeaderState
    // applies it after createCentralWidget has added the columns.
    restoreGuiState();
    createCentralWidget();
    restoreHeaderState();
    createPropertiesHeader();
    createFilterCombo();
    createQuickSearch();
    createTrayIcon();

    connect(tree, &CUsbDevSrvWidget::updateTrayIcon, this, &CVUsbManager::updateTrayIcon);
    // The status line follows every state change of a device row, and so
    // must the buttons of the selected port: Deactivate comes alive when the
    // port's device arrives.
    connect(tree, &CUsbDevSrvWidget::updateTrayIcon, this, &CVUsbManager::updatePortButtons);
    connect(tree, &CUsbDevSrvWidget::showTrayIconMessage, this,
            qOverload<const QString &, const QString &, QSystemTrayIcon::MessageIcon, int>(
                &CVUsbManager::showTrayIconMessage));
    connect(tree, &CUsbDevSrvWidget::activateDeviceSignal, this,
            qOverload<CUsbHubItem *, ushort>(&CVUsbManager::activateDevice));
    connect(tree, &CUsbDevSrvWidget::deactivateDeviceSignal, this,
            qOverload<CUsbHubItem *, ushort>(&CVUsbManager::deactivateDevice));
    connect(tree, qOverload<CUsbHubItem *, ushort>(&CUsbDevSrvWidget::plugoutDeviceSignal), this,
            qOverload<CUsbHubItem *, ushort>(&CVUsbManager::plugoutDevice));
    connect(tree, qOverload<CUsbDeviceItem *>(&CUsbDevSrvWidget::plugoutDeviceSignal), this,
            qOverload<CUsbDeviceItem *>(&CVUsbManager::plugoutDevice));
    connect(tree, &CUsbDevSrvWidget::ejectDeviceSignal, this, &CVUsbManager::ejectDevice);
    connect(tree, &CUsbDevSrvWidget::deviceRequest, this, &CVUsbManager::slotdeviceRequest);
    connect(tree, &CUsbDevSrvWidget::pluginDevice, this, &CVUsbManager::pluginRequested2);

    updateRefreshEnabled();

    // refresh() and loadSelectionList emit this signal once per server. As it is queued, they
    // finish their loops over rows and settings groups before the first probe starts.
    connect(this,
            qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::sig_AddDeviceServer), this,
            qOverload<QHostAddress, KvxDeviceInfo, uint, uint, QByteArray>(&CVUsbManager::addDeviceServer),
            Qt::QueuedConnection);
    // The wait runs a modal dialog with an event loop of its own, so it starts from the
    // application's loop and not inside the constructor.
    QTimer::singleShot(0, this, &CVUsbManager::waitForService);

    connect(&m_refreshTimer, &QTimer::timeout, this, qOverload<>(&CVUsbManager::refresh));
    if (searchSettings().autoRefresh)
        startRefreshTimer();

    setAutoFillBackground(true);
    // One filter for the program, never removed; installing it again is a no-op.
    static MyMSGEventFilter nativeFilter;
    QCoreApplication::instance()->installNativeEventFilter(&nativeFilter);
    loadHotkeys();
}

// Takes things down in the order in which they could still call back: first the service channel,
// then the refresh timer and the worker threads, then the tree's connections to this window, and
// the cache at the end.
CVUsbManager::~CVUsbManager()
{
    // The channel says disconnected() as it goes; by then this window is
    // half gone, so nothing may hear it.
    if (m_serviceManager) {
        m_serviceManager->disconnect();
        delete m_serviceManager;
    }
    m_refreshTimer.stop();
    stopServerThreads();
    // The tree clears its selection as it goes, after this window's part
    // of the object is gone.
    m_devSrvWidget->disconnect(this);
    // The tree is a child widget and is deleted by the base class after this body, so its rows
    // still exist here and can let go of their entries.
    globalServerCache().clear();
}

// Fixes the column numbers that other code uses as plain numbers: 0 name, 1 status, 2 connection
// time-out. It also wires the tree's signals and the buttons to the window's commands.
void CVUsbManager::createCentralWidget()
{
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    tree->setHeaderLabels({translated("RYX Server/Device")});
    tree->dropEmptyPorts = false;

    auto *delegate = new CLineEditDelegate(0, 255, tree);
    tree->setItemDelegate(delegate);
    // While a cell is being edited the automatic refresh stands still, since a rebuild would take
    // the row away from under the editor.
    connect(delegate, &CLineEditDelegate::editingStarted, this, &CVUsbManager::stopAutoRefresh);
    connect(delegate, &CLineEditDelegate::editingFinished, this, &CVUsbManager::restartAutoRefresh);

    m_listGrpBox->setTitle(translated("Selection List"));
    m_deviceGrpBox->setTitle(translated("Port"));

    QSettings user(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
    const bool showStatus = user.value(QStringLiteral("gui/mwShowStatus"), true).toBool();
    tree->addColumn(translated("Status"));
    tree->setColumnHidden(1, !showStatus);
    tree->addColumn(translated("Connection timeout"));
    // Hidden until a port's countdown runs: the port row shows the column itself, and the last
    // countdown to stop hides it again.
    tree->setColumnHidden(2, true);

    m_activateButton->setText(translated("Activate"));
    m_activateButton->setStatusTip(statusTipText("Activates the selected port"));
    connect(m_activateButton, &QPushButton::clicked, this, qOverload<>(&CVUsbManager::activateDevice));
    m_deactivateButton->setText(translated("Deactivate"));
    m_deactivateButton->setStatusTip(statusTipText("Deactivates the selected port"));
    connect(m_deactivateButton, &QPushButton::clicked, this, qOverload<>(&CVUsbManager::deactivateDevice));

    connect(tree, &QWidget::customContextMenuRequested, this, &CVUsbManager::showDevListContextMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &CVUsbManager::showMainWindowContextMenu);

    connect(tree, &CUsbDevSrvWidget::refresh, this, &CVUsbManager::refreshLater);

    // These two commands have no entry in the menus that createActions builds; the shortcuts are
    // how they are reached.
    auto *plugout = new QShortcut(QKeySequence(QStringLiteral("Ctrl+P")), tree);
    connect(plugout, &QShortcut::activated, this, qOverload<>(&CVUsbManager::plugoutDevice));
    auto *store = new QShortcut(QKeySequence(QStringLiteral("Ctrl+S")), tree);
    connect(store, &QShortcut::activated, this, qOverload<>(&CVUsbManager::storeMyDevices));

    m_refreshButton->setText(translated("Refresh"));
    m_refreshButton->setStatusTip(statusTipText("Refreshes the Selection List"));
    connect(m_refreshButton, &QPushButton::clicked, this, qOverload<>(&CVUsbManager::refresh));
    m_addButton->setText(translated("Edit"));
    m_addButton->setStatusTip(statusTipText("Edits the Selection List"));
    connect(m_addButton, &QPushButton::clicked, this, &CVUsbManager::showSearchDlg);
    m_addButton->setEnabled(hasPermission(PermissionKind::EditSelectionList));

    // A new selection refreshes buttons and properties through updateGUIItems. Changed contents of
    // the row already selected come through onItemChanged, which decides whether a rebuild is
    // needed.
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &CVUsbManager::updateGUIItems);
    connect(tree, &QTreeWidget::itemChanged, this, &CVUsbManager::onItemChanged);
    connect(tree, &CUsbDevSrvWidget::transferDataUpdated, m_propertiesWidget, &CPropertiesWidget::updateTransferData);
    connect(tree, &CUsbDevSrvWidget::compressionStateChanged, this, &CVUsbManager::compressionStateHasChanged);
    connect(tree, &CUsbDevSrvWidget::compressionInfoUpdated, m_propertiesWidget,
            &CPropertiesWidget::updateCompressionData);

    updatePropertiesToggleButton();
    connect(m_extensionButton, &QPushButton::clicked, this, &CVUsbManager::togglePropertiesWidget);
}

void CVUsbManager::createPropertiesHeader()
{
    m_propertiesWidget->setColumnCount(2);
    m_propertiesWidget->setHeaderLabels({translated("Properties"), QString()});
}

// isVisibleTo asks whether the pane would show if the window were shown. The answer is therefore
// also right while the window is still hidden, as it is when the constructor calls this.
void CVUsbManager::updatePropertiesToggleButton()
{
    if (m_propertiesWidget->isVisibleTo(this)) {
        m_extensionButton->setIcon(QIcon(QStringLiteral(":/res/right_arrow.png")));
        m_extensionButton->setStatusTip(statusTipText("Hides the properties window"));
    } else {
        m_extensionButton->setIcon(QIcon(QStringLiteral(":/res/left_arrow.png")));
        m_extensionButton->setStatusTip(statusTipText("Displays the properties window"));
    }
}

void CVUsbManager::togglePropertiesWidget()
{
    m_propertiesWidget->setVisible(!m_propertiesWidget->isVisibleTo(this));
    updatePropertiesToggleButton();
}

// Only rows in the main tree count: with an empty list there is nothing to refresh, so button and
// menu entry go off together.
void CVUsbManager::updateRefreshEnabled()
{
    const bool any = !m_devSrvWidget->serverItems().isEmpty();
    m_refreshButton->setEnabled(any);
    m_refreshListAction->setEnabled(any);
}

// Runs after each change of selection or contents. The properties pane shows exactly one row; with
// none or several selected it is cleared, although the actions are updated in either case.
void CVUsbManager::updateGUIItems()
{
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    CUsbDevSrvItem *server = tree->selectedServerItem();
    CUsbHubItem *port = tree->selectedHubItem();
    CUsbDeviceItem *device = tree->selectedDeviceItem();
    const int selected = int(tree->selectedItems().size());
    updateRefreshEnabled();
    m_serverRemoveAction->setEnabled(server && hasPermission(PermissionKind::EditSelectionList));
    m_serverRefreshAction->setEnabled(server != nullptr);
    updatePortButtons();
    if (selected != 1) {
        m_propertiesWidget->clearProperties();
        return;
    }
    if (server)
        m_propertiesWidget->shownItem = server;
    else if (port)
        m_propertiesWidget->shownItem = port;
    else if (device)
        m_propertiesWidget->shownItem = device;
    m_propertiesWidget->rebuild();
}

// Both buttons are switched off first, so each early return leaves them off. They come back only
// for an enabled port whose devices allow the action according to their cached states.
void CVUsbManager::updatePortButtons()
{
    m_activateButton->setEnabled(false);
    m_deactivateButton->setEnabled(false);
    const CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port || !port->isEnabled())
        return;
    bool canActivate = false;
    bool canDeactivate = false;
    port->actionStates(&canActivate, &canDeactivate, nullptr);
    m_activateButton->setEnabled(canActivate);
    m_deactivateButton->setEnabled(canDeactivate);
}

// Starting a running timer restarts it, so this also applies a changed interval after the options
// dialog.
void CVUsbManager::startRefreshTimer()
{
    m_refreshTimer.start(autoRefreshIntervalMs());
}

// The flag in the properties pane is set whether or not the timer was running, so
// restartAutoRefresh can clear it in both cases.
void CVUsbManager::stopAutoRefresh()
{
    m_propertiesWidget->editing = true;
    if (m_refreshTimer.isActive())
        m_refreshTimer.stop();
}

void CVUsbManager::restartAutoRefresh()
{
    m_propertiesWidget->editing = false;
    // Starts the timer only if it is idle and the option is still on, since the user may work with
    // automatic refresh switched off.
    if (!m_refreshTimer.isActive() && searchSettings().autoRefresh)
        startRefreshTimer();
}

// The tree reports a device's compression being switched; the row owns the measuring thread, so it
// is told to start or delete it.
void CVUsbManager::compressionStateHasChanged(CUsbDeviceItem *devItem, bool compression)
{
    if (!devItem)
        return;
    if (compression)
        devItem->startCompressionThread();
    else
        devItem->deleteCompressionThread();
}

void CVUsbManager::applyColorSchemeStyleSheet(ColorScheme scheme)
{
    qApp->setStyleSheet(colorSchemeStyleSheet(scheme));
}

void CVUsbManager::onColorSchemeChanged(ColorScheme scheme)
{
    // No empty sheet in between: on Qt 6.4 dropping the application's
    // style sheet style and making a new one leaves widgets deleted later in
    // its caches (a use after free at the next sheet); a new sheet
    // re-polishes every widget anyway.
    applyColorSchemeStyleSheet(scheme);
    setColorSchemePictures(scheme);
    m_devSrvWidget->refreshColors();
    if (m_searchDlg) {
        m_searchDlg->scanSrvWidget()->refreshColors();
        m_searchDlg->selSrvWidget()->refreshColors();
    }
}

void CVUsbManager::setColorSchemePictures(ColorScheme scheme)
{
    centralWidget()->layout()->setContentsMargins(0, 0, 0, 0);
    const bool dark = colorSchemeIsDark(scheme);
    m_topLabel->setPixmap(QPixmap(dark ? QStringLiteral(":/res/top_dark.png") : QStringLiteral(":/res/top.png")));
    m_topLogoLabel->setPixmap(
        QPixmap(dark ? QStringLiteral(":/res/logo_dark.png") : QStringLiteral(":/res/logo.png")));
}

void CVUsbManager::centerWidget(QWidget *widget)
{
    if (!widget)
        return;
    widget->move(centeredPosition(frameGeometry(), widget->frameGeometry(), primaryScreenGeometry()));
}

bool CVUsbManager::globalSelectionListOption() const
{
    return isGlobalSelectionList();
}

void CVUsbManager::stopServerThreads()
{
    // The rows keep their thread objects; only the threads end.
    for (CUsbDevSrvItem *server : m_devSrvWidget->serverItems()) {
        server->stopTransferRateThread();
        for (const CUsbHubItem *port : server->hubItems()) {
            for (const CUsbDeviceItem *device : port->deviceItems()) {
                if (CCompressionRateThread *thread = device->compressionThread()) {
                    // quit() only asks the thread's event loop to end. wait() then blocks until it
                    // has, so no thread still runs when this returns.
                    thread->quit();
                    thread->wait();
                }
            }
        }
    }
}

// A minimised window needs showNormal(), because show() would keep it minimised. raise() brings it
// above other windows and activateWindow() asks for the keyboard focus.
void CVUsbManager::showAndActivate()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

QString CVUsbManager::filterText() const
{
    return m_quickSearchCB->currentText();
}

int CVUsbManager::filterMode() const
{
    // A combo box without a selection has index -1; that is turned into 0, the entry "All".
    return std::max(m_filterCB->currentIndex(), 0);
}

// Options and window state.

void CVUsbManager::loadLoggingOptions(QSettings::Scope scope)
{
    QSettings settings(QSettings::NativeFormat, scope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    // Missing keys read as 0, so logging stays off unless it was switched on in the settings.
    const unsigned logging = settings.value(QStringLiteral("options/logging"), 0u).toUInt();
    const unsigned level = settings.value(QStringLiteral("options/loggingLevel"), 0u).toUInt();
    logSetEnabled(logging != 0, int(level));
}

void CVUsbManager::restoreGuiState()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QStringLiteral("gui"));
    // Without a stored size the window starts at 600 x 300.
    resize(settings.value(QStringLiteral("mwSize"), QSize(600, 300)).toSize());
    // A first start leaves the position to the window system.
    if (settings.contains(QStringLiteral("mwPos"))) {
        const QPoint position = settings.value(QStringLiteral("mwPos")).toPoint();
        // The stored place is checked against the primary screen of today, which may differ from
        // the one it was saved on; if it does not pass, the window system chooses.
        if (isUsableWindowPosition(position, primaryScreenGeometry()))
            move(position);
    }
    if (settings.value(QStringLiteral("showProperties"), true).toBool()) {
        // restoreState fails when the state is missing or not readable. The tree and the pane then
        // share the width at 300 to 200.
        if (!m_splitter->restoreState(settings.value(QStringLiteral("mwSplitSizes")).toByteArray()))
            m_splitter->setSizes({300, 200});
    } else {
        m_propertiesWidget->hide();
    }
    // Only kept here; the tree still has no columns to apply it to.
    m_headerState = settings.value(QStringLiteral("devListHeaderState")).toByteArray();
    settings.endGroup();
}

void CVUsbManager::restoreHeaderState()
{
    // Restored before the columns exist, only column 0 would come back.
    QHeaderView *header = m_devSrvWidget->header();
    if (m_headerState.isEmpty() || !header->restoreState(m_headerState)) {
        // A first start: the default section width cuts the first header text
        // and the servers' names.
        header->resizeSection(0, std::max(header->sectionSize(0), header->sectionSizeHint(0)));
        new FirstColumnFitter(m_devSrvWidget);
    }
    // The state is needed once, so it is dropped after use.
    m_headerState.clear();
}

void CVUsbManager::saveGuiState()
{
    QSettingsEx settings;
    settings.beginGroup(QStringLiteral("gui"));
    settings.setValue(QStringLiteral("mwSize"), geometry().size());
    const QPoint position = pos();
    // A position whose x or y is 0 or negative is not stored, and the previous one stays: a window
    // at (0, 40) leaves the old value in place.
    if (position.x() > 0 && position.y() > 0)
        settings.setValue(QStringLiteral("mwPos"), position);
    // The splitter sizes are saved only while the pane is visible. Hiding the pane therefore keeps
    // the last useful sizes in the settings for the time it is shown again.
    if (m_propertiesWidget->isVisibleTo(this)) {
        settings.setValue(QStringLiteral("mwSplitSizes"), m_splitter->saveState());
        settings.setValue(QStringLiteral("showProperties"), true);
    } else {
        settings.setValue(QStringLiteral("showProperties"), false);
    }
    settings.setValue(QStringLiteral("devListHeaderState"), m_devSrvWidget->header()->saveState());
    settings.endGroup();
}

// The service wait.

void CVUsbManager::waitForService()
{
    // One wait at a time: a drop during a wait or during the closing box
    // starts none.
    if (m_waiting || m_closing)
        return;
    m_waiting = true;
    // runServiceWait runs an event loop in which the window itself may be deleted; without this
    // guard the code after it would touch a dead object.
    QPointer<CVUsbManager> self(this);
    const bool connected = runServiceWait();
    if (!self)
        return;
    if (!connected) {
        // m_waiting stays set on this path: the program is on its way out, and no further wait may
        // start.
        closeForMissingService();
        return;
    }
    m_waiting = false;
    m_serviceGreeted = true;
    // Reached after the first connection and again after each reconnection, so the settings are
    // loaded anew every time the service comes back.
    ++m_initialSettingsLoads;
    loadInitialSettings();
    if (m_devSrvWidget->serverItems().isEmpty())
        showFirstStartDlg();
    if (isUpdateEnabled() && isUpdateCheckEnabled()) {
        // One second later, with the window as context, so the check is dropped if the window goes
        // first.
        QTimer::singleShot(1000, this, [this]() {
            ++m_automaticUpdateChecks;
            automaticCheckForUpdates();
        });
    }
}

// Shows a small frameless dialog and lets its event loop run until the service says hello, an
// error ends the wait or the time is up. The answer is true only if the greeting came and the tree
// still finds the service connected.
bool CVUsbManager::runServiceWait()
{
    QPointer<QProgressDialog> dialog = new QProgressDialog;
    dialog->setCancelButton(nullptr);
    // The range 0 to 0 makes the bar a busy indicator, as the length of the wait is unknown.
    dialog->setRange(0, 0);
    dialog->setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint);
    dialog->setStyleSheet(QStringLiteral("background-color: %1").arg(schemeColor(m_colorSchemeWatcher->colorScheme())));
    dialog->setLabelText(translated("Waiting for connection to \"%1\"...").arg(QLatin1String(ServiceName)));
    // QProgressDialog shows itself after its minimum duration; exec() shows it at once.
    dialog->setMinimumDuration(0);
    const QSize hint = dialog->minimumSizeHint();
    dialog->resize(std::max(hint.width(), 1), std::max(hint.height(), 1));
    centerWidget(dialog);

    QPointer<CRyxServiceManager> service = m_serviceManager;
    // The dialog is the receiver or context of all connections made for the wait. They end when it
    // is deleted, so a later hello or error no longer reaches this code.
    connect(service, &CRyxServiceManager::hello, dialog, &QDialog::accept);
    if (m_serviceGreeted) {
        // After a drop the service may be starting again: a refusal is
        // tried again until the wait's time is up.
        QProgressDialog *waitDialog = dialog;
        connect(service, &CRyxServiceManager::errorOccurred, dialog, [service, waitDialog]() {
            QTimer::singleShot(ServiceRetryMs, waitDialog, [service]() {
                if (service)
                    (void)service->connectToService();
            });
        });
    } else {
        // On the first connection an error ends the wait at once instead of being tried again.
        connect(service, &CRyxServiceManager::errorOccurred, dialog, &QDialog::reject);
    }
    // Upper limit of the wait. With a new try 250 ms after each refusal, at most about 40 tries
    // fit into these 10 seconds.
    QTimer::singleShot(10000, dialog, &QDialog::reject);
    // Connecting once the dialog's loop runs lets a refusal that is
    // reported at once still end the wait.
    QTimer::singleShot(0, dialog, [service]() {
        if (service)
            (void)service->connectToService();
    });
    const int result = dialog->exec();
    delete dialog;
    if (m_closing || !service)
        return false;
    // Being greeted is not enough: the connection may have dropped again before exec() returned.
    return result == QDialog::Accepted && m_devSrvWidget->isServiceConnected();
}

// Tells the user that the service is missing and ends the program. m_closing is set first, so that
// a dropped connection during the box does not start another wait.
void CVUsbManager::closeForMissingService()
{
    m_closing = true;
    const QString text =
        translated("The service \"%1\" was closed.\n\nThe \"%2\" does not run correctly without this service.\n"
                   "Please consult your administrator.\n\nThe program will be closed.\n")
            .arg(QLatin1String(ServiceName), QCoreApplication::applicationName());
    // The box is a child of the window, so it may be deleted together with it during exec(). The
    // guarded pointer is then null, and deleting null does nothing.
    QPointer<CTimeoutMsgBox> box = new CTimeoutMsgBox(QMessageBox::Critical, QCoreApplication::applicationName(),
                                                      text, QMessageBox::Ok, this,
                                                      Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setDefaultButton(QMessageBox::Ok);
    // Refreshing and measuring stop before the box opens, because its event loop would otherwise
    // keep them going while the program is closing.
    m_refreshTimer.stop();
    stopServerThreads();
    // The box counts down from 10 seconds, so the program also ends when nobody is there to answer
    // it.
    box->m_seconds = 10;
    box->countdown();
    box->exec();
    delete box;
    QCoreApplication::quit();
}

// Closing and quitting.

void CVUsbManager::closeEvent(QCloseEvent *event)
{
    // Closing the window ends the program; it does not go to the tray. The Quit action is
    // connected to close() and so takes the same path.
    event->accept();
    QCoreApplication::quit();
}

// Stores what has not been stored yet, and does so once per process, since the flag is static.
void CVUsbManager::aboutToQuit()
{
    static bool done = false;
    if (done)
        return;
    QSettings settings;
    // With saveOnRefresh on, the list is written after successful probes. Only when that option is
    // off does the whole list have to be written here.
    if (!settings.value(QStringLiteral("options/saveOnRefresh"), true).toBool()) {
        storeMyDevices(QString());
        QCoreApplication::processEvents();
    }
    saveFilter();
    storeQuickSearchCurrent();
    saveGuiState();
    done = true;
}


bool CVUsbManager::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(eventType)
    Q_UNUSED(message)
    Q_UNUSED(result)
    return false;
}

// Small slots.

void CVUsbManager::updateTrayIcon(const QString &text)
{
    Q_UNUSED(text)
}

// Hovering over the tray menu's entries leaves their status tips in the status line; they are
// removed when the menu closes.
void CVUsbManager::trayMenuAboutToHide()
{
    m_statusbar->clearMessage();
}

void CVUsbManager::toggleMenuBar() {}

void CVUsbManager::toggleMenuBar(bool visible)
{
    Q_UNUSED(visible)
}

void CVUsbManager::showMainWindowContextMenu(const QPoint &position)
{
    // No menu at all outside the tree, not even QMainWindow's own.
    Q_UNUSED(position)
}

// The set-up and commands below are filled by the menus, the tray, the port
// commands, the selection list, the server commands, the update check and
// the port settings; until then they do nothing.


void CVUsbManager::setSearchDlg(CSearchDlg *dialog)
{
    m_searchDlg = dialog;
}

// Quick search and view filter

namespace {

// The filter choice is the user's own, in the format of the selection list.
QSettings viewFilterSettings()
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    // The storage rule supplies only the format; the scope is fixed to the user's. QSettings can
    // be neither copied nor moved, so the object is built directly in the caller's place.
    return QSettings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

QSettings quickSearchFile()
{
    // The search history has an INI file of its own in the application data directory, apart from
    // the selection list and its scope.
    return QSettings(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/search.ini"),
                     QSettings::IniFormat);
}

const char FilterKey[] = "gui/filter";
const char QuickSearchGroup[] = "QuickSearch";
const char CacheArray[] = "Cache";
const char CacheFilterKey[] = "Filter";
const char CurrentKey[] = "QuickSearch/Current";

} // namespace

void CVUsbManager::createFilterCombo()
{
    m_filterLabel->hide();
    m_filterCB->insertItem(0, tr("All"));
    m_filterCB->insertItem(1, tr("Favorites"));
    // The choice is restored before the signal is connected, so restoring it does not filter the
    // tree, whose rows are not loaded yet. The entry's index is also the mode that filterMode()
    // returns.
    restoreFilter();
    connect(m_filterCB, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { m_devSrvWidget->applyFilter(index, m_quickSearchCB->currentText()); });
}

void CVUsbManager::restoreFilter()
{
    // Any stored number other than 0 selects entry 1, so an unexpected value cannot leave the box
    // without a selection.
    m_filterCB->setCurrentIndex(viewFilterSettings().value(QLatin1String(FilterKey), 0).toInt() != 0 ? 1 : 0);
}

void CVUsbManager::saveFilter()
{
    QSettings settings = viewFilterSettings();
    settings.setValue(QLatin1String(FilterKey), std::max(m_filterCB->currentIndex(), 0));
}

void CVUsbManager::createQuickSearch()
{
    m_quickSearchLabel->setText(tr("Quick search"));
    if (QLineEdit *edit = m_quickSearchCB->lineEdit())
        edit->setPlaceholderText(tr("Enter search pattern"));
    loadQuickSearchCache();
    restoreQuickSearchCurrent();
    // Connected after the restore: the list is first filtered at the next
    // change of either box.
    connect(m_quickSearchCB, &QComboBox::currentTextChanged, this,
            [this](const QString &text) { m_devSrvWidget->applyFilter(std::max(m_filterCB->currentIndex(), 0), text); });
    connect(m_quickSearchAddButton, &QToolButton::clicked, this, &CVUsbManager::onQuickSearchAddButtonClicked);
    connect(m_quickSearchDelButton, &QToolButton::clicked, this, &CVUsbManager::onQuickSearchDelButtonClicked);
    m_quickSearchCB->installEventFilter(this);
}

// The entries are read as a QSettings array in their stored order. A missing file gives a count of
// 0 and leaves the box empty.
void CVUsbManager::loadQuickSearchCache()
{
    QSettings file = quickSearchFile();
    file.beginGroup(QLatin1String(QuickSearchGroup));
    const int count = file.beginReadArray(QLatin1String(CacheArray));
    for (int i = 0; i < count; ++i) {
        file.setArrayIndex(i);
        m_quickSearchCB->addItem(file.value(QLatin1String(CacheFilterKey)).toString());
    }
    file.endArray();
}

void CVUsbManager::restoreQuickSearchCurrent()
{
    m_quickSearchCB->setCurrentText(quickSearchFile().value(QLatin1String(CurrentKey)).toString());
}

void CVUsbManager::storeQuickSearchCache()
{
    QSettings file = quickSearchFile();
    file.beginGroup(QLatin1String(QuickSearchGroup));
    // The old array is removed first. Writing three entries over five would otherwise leave the
    // fourth and fifth behind in the file.
    file.remove(QLatin1String(CacheArray));
    file.beginWriteArray(QLatin1String(CacheArray), m_quickSearchCB->count());
    for (int i = 0; i < m_quickSearchCB->count(); ++i) {
        file.setArrayIndex(i);
        file.setValue(QLatin1String(CacheFilterKey), m_quickSearchCB->itemText(i));
    }
    file.endArray();
}

void CVUsbManager::storeQuickSearchCurrent()
{
    QSettings file = quickSearchFile();
    file.setValue(QLatin1String(CurrentKey), m_quickSearchCB->currentText());
}

void CVUsbManager::onQuickSearchAddButtonClicked()
{
    const QString text = m_quickSearchCB->currentText();
    // An empty text or one already in the list is not added. The comparison respects case, so
    // "Scanner" and "scanner" can both be kept.
    if (text.isEmpty() || m_quickSearchCB->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
        return;
    // Appending leaves the edited text as it is.
    const QSignalBlocker blocker(m_quickSearchCB);
    m_quickSearchCB->addItem(text);
    m_quickSearchCB->setCurrentText(text);
    storeQuickSearchCache();
}

void CVUsbManager::onQuickSearchDelButtonClicked()
{
    const int index = m_quickSearchCB->findText(m_quickSearchCB->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A text that was typed but never added has no index; in that case only the edit field is
    // emptied.
    if (index >= 0) {
        const QSignalBlocker blocker(m_quickSearchCB);
        m_quickSearchCB->removeItem(index);
    }
    // Outside the blocker's scope, so a change of text made here is passed on to the tree's
    // filter.
    if (QLineEdit *edit = m_quickSearchCB->lineEdit())
        edit->clear();
    storeQuickSearchCache();
}

// In the quick search box Return and Enter add the text, and Ctrl+Delete removes it. Returning
// true ends the handling of the key there; other keys and other objects go on to the base class.
bool CVUsbManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_quickSearchCB || event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        onQuickSearchAddButtonClicked();
        return true;
    }
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::ControlModifier) {
        onQuickSearchDelButtonClicked();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Selection-list export and configuration change

void CVUsbManager::exportSelectionList()
{
    if (!hasPermission(PermissionKind::ExportSelectionList))
        return;
    // The last chosen file is offered again. Without one, the suggestion is a file on the desktop
    // named after the application.
    if (m_selectionListFileName.isEmpty()) {
        QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (!desktop.endsWith(QLatin1Char('/')))
            desktop += QLatin1Char('/');
        m_selectionListFileName = desktop + QCoreApplication::applicationName() + QStringLiteral(".ini");
    }
    // A cancelled dialog returns an empty name, which is stored as well, so the next export starts
    // from the default suggestion again.
    m_selectionListFileName =
        QFileDialog::getSaveFileName(this, tr("Export to"), m_selectionListFileName, QStringLiteral("*.ini"));
    const QString fileName = m_selectionListFileName;
    if (fileName.isEmpty())
        return;
    // Owner-only before the first key goes in; the settings writer keeps the
    // mode of the file it replaces.
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        m_statusbar->showMessage(tr("%1 cannot be written.").arg(QDir::toNativeSeparators(fileName)), 3000);
        return;
    }
    // The file now exists, empty and with its permissions set; it is closed before QSettings opens
    // it by name.
    file.close();
    {
        // The inner block ends this object, and with it any writing it still has to do, before the
        // rows open the same file for their own part.
        QSettings cleared(fileName, QSettings::IniFormat);
        cleared.clear();
    }
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    // The file dialog ran an event loop: the rows are taken only now.
    for (CUsbDevSrvItem *row : m_devSrvWidget->serverItems()) {
        row->exportTo(fileName);
        if (const MyDeviceServer *entry = row->myDeviceServer()) {
            // The port keys are read from the user's own scope, even when the selection list
            // itself is kept for all users, and are written into the same file as the row.
            if (!exportPortKeys(loadPortKeys(entry->address, QSettings::UserScope, format, false), entry->address,
                                fileName))
                m_statusbar->showMessage(tr("%1 cannot be written.").arg(QDir::toNativeSeparators(fileName)),
                                         3000);
        }
    }
}

void CVUsbManager::onConfigHasChanged()
{
    // Re-read only: the service owns the shared file, and a rewrite from
    // here could undo its later changes.
    QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.sync();
}

// Hotkeys and the port settings dialog

void CVUsbManager::setHotkeys()
{
    setHotkeys(m_devSrvWidget->selectedHubItem());
}

void CVUsbManager::setHotkeys(CUsbHubItem *item)
{
    // There is no registration of global hotkeys under Wayland, so the dialog would have no effect
    // there.
    if (ManagerSeams::platformName() == QLatin1String("wayland") || !item)
        return;
    QList<HOTKEY_ENTRY> entries = loadHotkeyEntries();
    // A blank toggle entry for this port. If the list already holds an entry with the same host,
    // port number and action, that one replaces it, and the dialog then shows its shortcut.
    HOTKEY_ENTRY old{QKeySequence(), HotkeyToggleAction, item->serverDisplayName(), quint8(item->portNumber())};
    const auto samePort = [](const HOTKEY_ENTRY &entry, const HOTKEY_ENTRY &port) {
        return entry.host == port.host && entry.slot == port.slot && entry.action == port.action;
    };
    const auto stored = std::find_if(entries.cbegin(), entries.cend(),
                                     [&](const HOTKEY_ENTRY &entry) { return samePort(entry, old); });
    if (stored != entries.cend())
        old = *stored;

    QPointer<HotkeysDlg> dialog = new HotkeysDlg(entries, this);
    dialog->setWindowTitle(translated("Set Hotkey"));
    dialog->setHotkey(old);
    const int result = dialog->exec();
    // A null pointer means that the window deleted the dialog as its child; nothing of this object
    // may be touched after that.
    if (!dialog)
        return;
    if (result == QDialog::Accepted) {
        const HOTKEY_ENTRY edited = dialog->hotkey();
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const HOTKEY_ENTRY &entry) { return samePort(entry, edited); });
        // An existing entry of the port only gets the new shortcut, so the list holds no second
        // entry for the same host, port number and action.
        if (it != entries.end())
            it->shortcut = edited.shortcut;
        else
            entries.append(edited);
        storeHotkeyEntries(entries);
        // Registering again from the whole list keeps another port's
        // hotkey of the same combination alive when this one lets it go.
        loadHotkeys();
    }
    delete dialog;
}

void CVUsbManager::loadHotkeys()
{
    if (ManagerSeams::platformName() == QLatin1String("wayland"))
        return;
    // The old shortcut objects are moved out and live until this function returns, after the new
    // ones have been made. Clearing the moved-from vector gives it a defined, empty state.
    const std::vector<std::unique_ptr<RyxGlobalShortcut>> previous = std::move(m_hotkeys);
    m_hotkeys.clear();
    for (const HOTKEY_ENTRY &entry : loadHotkeyEntries())
        registerHotkey(entry);
}

void CVUsbManager::registerHotkey(const HOTKEY_ENTRY &entry)
{
    if (entry.shortcut.isEmpty())
        return;
    // One registration per key combination: if two ports use the same one, the first entry in the
    // list gets it.
    for (const auto &hotkey : m_hotkeys) {
        if (hotkey->shortcut() == entry.shortcut)
            return;
    }
    auto hotkey = std::make_unique<RyxGlobalShortcut>(entry.shortcut);
    RyxGlobalShortcut *raw = hotkey.get();
    // The entry is captured by value, because the list it came from is gone when the key is
    // pressed. The shortcut is its own context, so erasing it ends the connection.
    connect(raw, &RyxGlobalShortcut::activated, raw, [this, entry]() { (void)hotkeyPressHandler().press(entry); });
    m_hotkeys.push_back(std::move(hotkey));
}

// Erasing the element destroys the shortcut object and with it its connection; a combination that
// is not registered is ignored.
void CVUsbManager::unregisterHotkey(const HOTKEY_ENTRY &entry)
{
    const auto it = std::find_if(m_hotkeys.begin(), m_hotkeys.end(),
                                 [&](const auto &hotkey) { return hotkey->shortcut() == entry.shortcut; });
    if (it != m_hotkeys.end())
        m_hotkeys.erase(it);
}

QList<RyxGlobalShortcut *> CVUsbManager::hotkeys() const
{
    QList<RyxGlobalShortcut *> list;
    for (const auto &hotkey : m_hotkeys)
        list.append(hotkey.get());
    return list;
}

// Made on first use. The handler gets its commands as functions, so it needs to know only the tree
// and not this window.
HotkeyPressHandler &CVUsbManager::hotkeyPressHandler()
{
    if (!m_hotkeyPress) {
        // The state is asked for with useCache false, so a key press does not decide between
        // activating and releasing on a remembered state.
        HotkeyPressHandler::Commands commands{
            [](CUsbHubItem *port) { return port->firstDeviceState(false); },
            [this](CUsbHubItem *port) { activateDevice(port); },
            [this](CUsbHubItem *port) { deactivateDevice(port); },
            [this]() { m_statusbar->showMessage(serviceResultText(ResultMissingRights), 3000); },
        };
        m_hotkeyPress = std::make_unique<HotkeyPressHandler>(m_devSrvWidget, std::move(commands));
    }
    return *m_hotkeyPress;
}

void CVUsbManager::showSlotPrefDlg()
{
    m_statusbar->clearMessage();
    CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port)
        return;
    // Address and number are copied before the dialog opens, as the row itself may be replaced
    // while it runs.
    const QHostAddress server = port->serverAddress();
    const int number = port->portNumber();
    QPointer<CDevPrefDlg> dialog = new CDevPrefDlg(this);
    const QString portText = port->text(0);
    if (!portText.isEmpty())
        dialog->setWindowTitle(dialog->windowTitle() + QStringLiteral(" - ") + portText);
    // Remembers which groups of settings the dialog was filled with, so that storePortPreferences
    // can be told what was on show.
    const PortPreferenceGroups shown = fillPortPreferences(*dialog, *port);
    dialog->resize(dialog->sizeHint());
    const int result = dialog->exec();
    if (!dialog)
        return;
    // A notification may have rebuilt the rows while the dialog ran.
    port = m_devSrvWidget->findHubItem(server, number);
    if (result == QDialog::Accepted && port)
        storePortPreferences(*dialog, shown, *port, *m_propertiesWidget);
    delete dialog;
}

// Port activation and release, server refresh and the tray

namespace {

// A selected row by key: message boxes run event loops in which a
// notification may rebuild the rows, so rows are found again after each.
struct RowKey
{
    QHostAddress address;
    int port = 0;
    bool device = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int devicePort = 0;
};

// One step of a run over a port's devices: step on the device at index,
// then next(port, index + 1) while devices are left, else last(port). The
// port is found again after the step, whose box ran an event loop.
template <class Step, class Next, class Last>
void runPortStep(const CUsbDevSrvWidget *tree, CUsbHubItem *item, ushort index, Step step, Next next, Last last)
{
    // An index past the last device does nothing at all; last() is not called either.
    if (!item || index >= item->deviceItems().size())
        return;
    const QHostAddress address = item->serverAddress();
    const int portNumber = item->portNumber();
    step(item->deviceItems().at(index));
    CUsbHubItem *port = tree->findHubItem(address, portNumber);
    if (!port)
        return;
    // The devices are counted again after the step, because some may have come or gone. The next
    // one is only scheduled, not handled here, so the devices of a port are worked through one by
    // one.
    if (index + 1 < port->deviceItems().size())
        next(port, index + 1);
    else
        last(port);
}

// Notes ports and devices of the selection and leaves out server rows, for which the port commands
// have no meaning.
QList<RowKey> selectedRowKeys(const CUsbDevSrvWidget *tree)
{
    QList<RowKey> keys;
    for (QTreeWidgetItem *item : tree->selectedItems()) {
        if (const auto *port = dynamic_cast<const CUsbHubItem *>(item)) {
            keys.append({port->serverAddress(), port->portNumber(), false, 0, 0, 0});
        } else if (const auto *device = dynamic_cast<const CUsbDeviceItem *>(item)) {
            const int number = device->portNumber();
            // A device number of 3002 belongs to port 3, a plain 3 is the port itself. The full
            // number is kept as well, since findDeviceRow needs it to tell apart devices behind
            // the same port.
            keys.append({device->serverAddress(), number >= 1000 ? number / 1000 : number, true, device->vendorId(),
                         device->productId(), number});
        }
    }
    return keys;
}

CUsbDeviceItem *findDeviceRow(const CUsbDevSrvWidget *tree, const RowKey &key)
{
    return tree->findDeviceItem(key.address, key.vendorId, key.productId, key.devicePort);
}

// Mass storage is ejected, so that its file systems go first; this one
// device of that class refuses the eject.
bool isEjectedDevice(const CUsbDeviceItem *device)
{
    return device->deviceClass() == 8 && !(device->vendorId() == 0x1A5A && device->productId() == 0x0006);
}

const int StatusTimeoutMs = 3000;

} // namespace

// The status line always gets the text; the box is extra. A caller that asks for the box must look
// its rows up again afterwards, as the box runs an event loop.
void CVUsbManager::reportPortResult(ServiceResult code, bool withBox)
{
    const QString text = serviceResultText(code);
    m_statusbar->showMessage(text, StatusTimeoutMs);
    if (withBox)
        QMessageBox::critical(this, QCoreApplication::applicationName(), text, QMessageBox::Ok);
}

// Handles the selected rows one after the other. Button and menu entry are silenced meanwhile, so
// a click during one of the boxes does not start a second run.
void CVUsbManager::activateDevice()
{
    const QSignalBlocker blocker(m_activateButton);
    const QSignalBlocker actionBlocker(m_activateAction);
    for (const RowKey &key : selectedRowKeys(m_devSrvWidget)) {
        // Each key is turned into a row only when its turn comes. A row that vanished in the
        // meantime gives no server and is skipped.
        CUsbHubItem *port = key.device ? nullptr : m_devSrvWidget->findHubItem(key.address, key.port);
        CUsbDeviceItem *device = key.device ? findDeviceRow(m_devSrvWidget, key) : nullptr;
        CUsbDevSrvItem *server = port ? port->serverItem() : device ? device->serverItem() : nullptr;
        if (!server)
            continue;
        // Checked by port number for the port as a whole. The result code tells whether an
        // isochronous device is the reason or the activation fails for another one.
        if (!server->isIsochronousAllowed(key.port)) {
            // Refused before any traffic.
            reportPortResult(server->hasIsochronousDevice(key.port) ? ResultIsochronousNotSupported
                                                                    : ResultActivationFailed,
                             true);
            continue;
        }
        // A port starts with its device at index 0; the further ones follow through the activation
        // timer.
        if (port)
            activateDevice(port, 0);
        else
            activateDeviceItem(device);
    }
}

// Activates one device of the port and arms the activation timer for the next. The tree's
// activateDeviceSignal leads back here with that index, and after the last device the server is
// refreshed.
void CVUsbManager::activateDevice(CUsbHubItem *item, ushort index)
{
    runPortStep(
        m_devSrvWidget, item, index, [this](CUsbDeviceItem *device) { activateDeviceItem(device); },
        [](CUsbHubItem *port, int next) { port->startActivationTimer(next); },
        [this](CUsbHubItem *port) { refresh(port->serverItem(), false); });
}

void CVUsbManager::activateDevice(CUsbHubItem *item)
{
    activateDevice(item, 0);
}

// The record names the port by address and number. If no such row is in the tree, the request is
// dropped without a message.
void CVUsbManager::pluginRequested2(DEVICE_INFO *info)
{
    if (!info)
        return;
    if (CUsbHubItem *port = m_devSrvWidget->findHubItem(fromVaraAddress(info->server), int(info->portNumber)))
        activateDevice(port, 0);
}

// Asks for one device to be plugged in and shows the outcome. Only on success is the row marked as
// activated here and its wait timer started; a failure leaves the row as it was.
void CVUsbManager::activateDeviceItem(CUsbDeviceItem *item)
{
    if (!item)
        return;
    const ServiceResult code = requestPlugin(item, -1);
    if (code != ResultSuccess) {
        // Activated here already: the status bar tells it.
        reportPortResult(code, code != ResultAlreadyActivated);
        return;
    }
    // Off until the next state change of a device row, when updatePortButtons works the buttons
    // out again.
    m_activateButton->setEnabled(false);
    item->setActivatedHere(true);
    // The timer is given the device's key and not the row, so it can find the row again when it
    // fires.
    item->startWaitAfterPluginTimer(item->serverAddress(), item->vendorId(), item->productId(), item->portNumber());
    m_statusbar->clearMessage();
}

// Shows the message, switches the server's row off and then updates the buttons, since a port of a
// disabled server must no longer offer its actions.
void CVUsbManager::markUnreachable(CUsbDeviceServer *server)
{
    const QHostAddress address = getHostAddress(server);
    m_statusbar->showMessage(translated("%1 is unreachable").arg(address.toString()), StatusTimeoutMs);
    (void)m_devSrvWidget->setServerItemEnabledByName(address, server->dnsName, false);
    updatePortButtons();
}

// Plugs one device in: probe the server, open a session, claim the device as a test, close the
// session, and then leave the real work to the service. Each step that fails ends the run with its
// own code. An interfaceIndex below 0 means no particular interface is asked for.
ServiceResult CVUsbManager::requestPlugin(CUsbDeviceItem *item, int interfaceIndex)
{
    CUsbDeviceServer *server = item && item->serverItem() ? item->serverItem()->deviceServer() : nullptr;
    if (!server)
        return ResultInvalidParameter;
    m_statusbar->showMessage(translated("Plugin %1").arg(item->name()) + QStringLiteral("... "));

    // A server known from discovery or the list must answer its probe
    // first; one added by address alone has no description to probe for.
    const bool described = !server->isDeviceInfoEmpty();
    if (described) {
        if (!server->probeBySlp()) {
            markUnreachable(server);
            return ResultNoConnection;
        }
        const KvxDeviceInfo info = server->deviceInfo();
        // The ports named in the probe's answer replace the stored ones. An answer with plain port
        // 0 and TLS port 9443 switches TLS on; one with both ports 0 changes nothing.
        if (info.port != 0 || info.sslPort != 0) {
            server->setPlainPort(info.port);
            server->setTlsPort(info.sslPort);
            // TLS only where the server offers no plain port.
            server->setTls(info.port == 0);
        }
    }
    // Called with the class name, since the server object is also a QObject and has a connect() of
    // that kind too; the same goes for disconnect() below.
    ServiceResult connected = server->VARADeviceServer::connect();
    if (connected == ResultNoConnection && !described) {
        // A server of unknown kind may serve TLS alone: one more try.
        server->setTls(true);
        connected = server->VARADeviceServer::connect();
    }
    if (connected != ResultSuccess) {
        markUnreachable(server);
        return connected;
    }

    DEVICE_INFO info;
    const int printerInterface = item->printerInterfaceIndex();
    // A requested interface comes first. Otherwise plugin mode 1 picks the printer interface if
    // the device has one, and in all other cases the whole device is described.
    if (interfaceIndex >= 0)
        info = item->interfaceDeviceInfo(interfaceIndex);
    else if (item->pluginMode() == 1 && printerInterface >= 0)
        info = item->interfaceDeviceInfo(printerInterface);
    else
        info = item->deviceInfo();
    // The service zeroes the keys of the records it sends: the key is the
    // session's own.
    info.portKey = server->getPortKey(info.portNumber);

    // The time allowed for the test claim comes from the options; readSetting supplies the default
    // when the key is missing.
    QSettings settings;
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    const unsigned timeoutMs = readSetting(settings, SettingsDefaults::testClaimDevTimeout);
    settings.endGroup();
    ServiceResult claim = server->testClaimDevice(info.addr, info.busno, timeoutMs);
    // No session stays open after an activation (testClaimDevice closed it
    // already when the answer did not come).
    server->VARADeviceServer::disconnect();
    if (claim == ResultDeviceInUse) {
        // In use and not shown as another host's: activated here already.
        claim = item->queryState(true) == 7 ? ResultDeviceInUse : ResultAlreadyActivated;
        // The rows showed a state that no longer fits the server's answer, so they are brought up
        // to date before the code goes back.
        item->serverItem()->refreshStates(false);
        return claim;
    }
    if (claim != ResultSuccess)
        return claim;
    {
        // The device list stays locked only inside this block, so it is free again before the
        // service is asked. The TLS flag comes from the list the server delivered, not from the
        // row.
        const VARADeviceList::Locked devices = server->deviceList().locked();
        const VARADevice *device = devices->find(info.busno, info.addr);
        if (!device)
            return ResultDeviceNotFound;
        info.tlsFlag = uint8_t(device->encrypted() != 0);
    }

    CRyxServiceRequest request(3000, 10000);
    QByteArray reply;
    const ServiceResult sent = request.sendFrame(RyxLocal::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply);
    if (sent != ResultSuccess)
        return sent;
    // Two results are involved: sendFrame tells whether the exchange worked, and the decoded
    // answer is what the service decided. A reply that cannot be decoded counts as no reply.
    ServiceResult answer = ResultServiceNoReply;
    if (LocalReplyCodec::decodeResult(reply, answer) != ResultSuccess)
        return ResultServiceNoReply;
    return answer;
}

bool CVUsbManager::mayReleaseByHand(const CUsbHubItem *port)
{
    // The rule the Deactivate button follows: what connects by itself is
    // released only by those who may set that up.
    if (!port || !(port->isAutoConnect() || port->hasAutoConnectDevice()) || hasPermission(PermissionKind::AutoConnect))
        return true;
    m_statusbar->showMessage(serviceResultText(ResultMissingRights), StatusTimeoutMs);
    return false;
}

// The default button is Cancel or No, so pressing Enter without reading does not release anything.
bool CVUsbManager::confirmRelease(const QString &title, const QString &text, bool information)
{
    if (information)
        return QMessageBox::information(this, title, text, QMessageBox::Yes | QMessageBox::Cancel,
                                        QMessageBox::Cancel)
               == QMessageBox::Yes;
    return QMessageBox::warning(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
           == QMessageBox::Yes;
}

void CVUsbManager::deactivateDevice()
{
    QList<RowKey> keys;
    // Taken before any box: the tray menu may be rebuilt while one is open.
    if (const auto *entry = qobject_cast<CPlugAction *>(sender()))
        keys.append({entry->address(), entry->portNumber(), false, 0, 0, 0});
    else
        keys = selectedRowKeys(m_devSrvWidget);
    const QSignalBlocker blocker(m_deactivateButton);
    const QSignalBlocker actionBlocker(m_deactivateAction);
    // Walks a copy of keys, not rows: each pass may show a question whose event loop rebuilds the
    // tree.
    for (const RowKey &key : std::as_const(keys)) {
        if (key.device) {
            CUsbDeviceItem *device = findDeviceRow(m_devSrvWidget, key);
            if (device && mayReleaseByHand(device->hubItem()))
                deactivateDevice(device);
            continue;
        }
        CUsbHubItem *port = m_devSrvWidget->findHubItem(key.address, key.port);
        if (!port || !mayReleaseByHand(port))
            continue;
        // At most one question is asked for a port. Auto-Connect of the port goes first, and only
        // without it is the device's own automatic connection asked about.
        bool confirmed = true;
        if (port->isAutoConnect()) {
            confirmed = confirmRelease(
                translated("Deactivate Auto-Connect?"),
                translated("Auto-Connect is activated for this USB port. If you deactivate this USB port manually, "
                           "Auto-Connect will be deactivated as well. If you want to use AutoConnect again, you will "
                           "have to configure it anew later on.\n\nDo you want to deactivate this USB port and "
                           "Auto-Connect?"),
                true);
        } else if (port->hasAutoConnectDevice()) {
            confirmed = confirmRelease(
                translated("Deactivate Vuvurov-Odevezuv?"),
                translated("Vuvurov-Odevezuv is enabled for this USB device. If you deactivate the connection "
                           "manually, Vuvurov-Odevezuv is turned off. To use Vuvurov-Odevezuv, you must remove the "
                           "USB device in the activated state then plug it into the new USB port.\n\nDo you want to "
                           "disconnect and thus disable Vuvurov-Odevezuv?"),
                true);
        }
        if (!confirmed)
            continue;
        // The question ran an event loop, so the port is looked up again before it is used.
        port = m_devSrvWidget->findHubItem(key.address, key.port);
        if (!port)
            continue;
        // Several devices on one port go out one by one, none ejected.
        if (port->deviceItems().size() < 2)
            deactivateDevice(port, 0);
        else
            plugoutDevice(port, 0);
    }
}

// Releases one device and arms the deactivation timer for the next, without the plugout flag.
// After the last one the refresh is asked for through the tree, whose signal leads to refreshLater
// and so runs later.
void CVUsbManager::deactivateDevice(CUsbHubItem *item, ushort index)
{
    runPortStep(
        m_devSrvWidget, item, index, [this](CUsbDeviceItem *device) { deactivateDevice(device); },
        [](CUsbHubItem *port, int next) { port->startDeactivationTimer(next, false); },
        [this](CUsbHubItem *port) {
            if (port->serverItem())
                m_devSrvWidget->emitRefresh(port->serverItem(), false);
        });
}

void CVUsbManager::deactivateDevice(CUsbHubItem *item)
{
    deactivateDevice(item, 0);
}

// The check is repeated here because this is also reached from the timer chain, long after the
// button's state was worked out.
void CVUsbManager::deactivateDevice(CUsbDeviceItem *item)
{
    if (!item || !item->canDeactivate())
        return;
    logPrintf(true, "CVUsbManager::deactivateDevice\n");
    (void)releaseDevice(item, isEjectedDevice(item));
}

// Releases the selection without ejecting anything, whatever the device class. Devices and ports
// both pass the same permission check as the Deactivate button.
void CVUsbManager::plugoutDevice()
{
    for (const RowKey &key : selectedRowKeys(m_devSrvWidget)) {
        if (key.device) {
            CUsbDeviceItem *device = findDeviceRow(m_devSrvWidget, key);
            if (device && mayReleaseByHand(device->hubItem()))
                (void)plugoutDevice(device);
            continue;
        }
        CUsbHubItem *port = m_devSrvWidget->findHubItem(key.address, key.port);
        if (!port || !mayReleaseByHand(port))
            continue;
        if (port->isAutoConnect()
            && !confirmRelease(QCoreApplication::applicationName(),
                               translated("Auto-Connect is activated for this port. Deactivating the port manually "
                                          "will also disable Auto-Connect.")
                                   + QStringLiteral("\n\n") + translated("Continue?"),
                               false))
            continue;
        // Looked up again after the question; the overload accepts a null port and then does
        // nothing.
        plugoutDevice(m_devSrvWidget->findHubItem(key.address, key.port), 0);
    }
}

// Works like runPortStep, but arms the timer with the plugout flag, so the remaining devices of
// the port are unplugged in the same way and not ejected. The last one is followed by a refresh of
// the server.
void CVUsbManager::plugoutDevice(CUsbHubItem *item, ushort index)
{
    if (!item || index >= item->deviceItems().size())
        return;
    const QHostAddress address = item->serverAddress();
    const int portNumber = item->portNumber();
    (void)plugoutDevice(item->deviceItems().at(index));
    CUsbHubItem *port = m_devSrvWidget->findHubItem(address, portNumber);
    if (!port)
        return;
    if (index + 1 < port->deviceItems().size())
        port->startDeactivationTimer(index + 1, true);
    else
        refresh(port->serverItem(), false);
}

void CVUsbManager::plugoutDevice(CUsbHubItem *item)
{
    plugoutDevice(item, 0);
}

ServiceResult CVUsbManager::plugoutDevice(CUsbDeviceItem *item)
{
    return releaseDevice(item, false);
}

ServiceResult CVUsbManager::ejectDevice(CUsbDeviceItem *item)
{
    return releaseDevice(item, true);
}

// Both ways of letting a device go end here; they differ in the command and in the time allowed.
// On failure the user gets a box and the row stays untouched, on success the row is marked as
// having been asked to go.
ServiceResult CVUsbManager::releaseDevice(CUsbDeviceItem *item, bool eject)
{
    if (!item)
        return ResultInvalidParameter;
    m_statusbar->showMessage((eject ? translated("Eject %1") : translated("Plugout %1")).arg(item->name())
                             + QStringLiteral("... "));
    // An eject waits longer: the PC lets go of the file systems first.
    CRyxServiceRequest request(3000, eject ? 20000 : 10000);
    QByteArray reply;
    ServiceResult result = request.sendFrame(eject ? RyxLocal::CmdEject : RyxLocal::CmdPlugout,
                                             LocalPayloadCodec::encodeDevice(item->deviceInfo()), &reply);
    // Decoding overwrites result with the service's own verdict. Only if the reply cannot be
    // decoded is it replaced by the code for a missing reply.
    if (result == ResultSuccess && LocalReplyCodec::decodeResult(reply, result) != ResultSuccess)
        result = ResultServiceNoReply;
    if (result != ResultSuccess) {
        reportPortResult(result, true);
        return result;
    }
    m_deactivateButton->setEnabled(false);
    item->setPlugoutRequested(true);
    // A release that was still scheduled for this device is no longer needed once this one has
    // succeeded.
    item->stopPendingPlugoutTimer();
    m_statusbar->clearMessage();
    return ResultSuccess;
}

// The states are queried and not taken from the cache. Each comparison adds 0 or 1 to the count.
int CVUsbManager::countActivatedDevices() const
{
    int count = 0;
    for (const CUsbDevSrvItem *server : m_devSrvWidget->serverItems()) {
        for (const CUsbHubItem *port : server->hubItems()) {
            for (const CUsbDeviceItem *device : port->deviceItems())
                count += device->queryState(false) == VaraStateActivated;
        }
    }
    return count;
}

void CVUsbManager::refresh()
{
    // The user is editing the selection list.
    if (m_searchDlg)
        return;
    // A refresh by the user is always announced; one by the timer only if autoRefreshValue is
    // above 9, so short intervals do not keep filling the status line.
    if (sender() != &m_refreshTimer || searchSettings().autoRefreshValue > 9)
        m_statusbar->showMessage(translated("Starting refresh") + QStringLiteral("..."), StatusTimeoutMs);
    for (CUsbDevSrvItem *row : m_devSrvWidget->serverItems())
        refresh(row, false);
}

// The flag is stored in the row before the probe starts, because the rows read it much later, when
// the answer arrives and CUsbHubItem::updateDevices asks for it.
void CVUsbManager::refresh(CUsbDevSrvItem *item, bool statusFromCache)
{
    if (!item)
        return;
    item->setStatusFromCache(statusFromCache);
    refresh(item);
}

void CVUsbManager::refresh(CUsbDevSrvItem *item)
{
    if (!item)
        return;
    // The address has to leave this list first; addDeviceServer ignores an address that is still
    // in it.
    m_addedServerAddresses.removeAll(item->address());
    const QString name = item->dnsName();
    if (!name.isEmpty()) {
        // A server known by name is looked up again without blocking, so a changed address is
        // noticed. The answer goes to addDeviceServer(const QHostInfo &), which then starts the
        // probe.
        QHostInfo::lookupHost(name, this, qOverload<const QHostInfo &>(&CVUsbManager::addDeviceServer));
        return;
    }
    Q_EMIT sig_AddDeviceServer(item->address(), item->deviceInfo(), item->port(), item->sslPort(), item->sha256());
}

void CVUsbManager::refreshLater(CUsbDevSrvItem *item, bool statusFromCache)
{
    if (!item)
        return;
    // Queued as a key: a row pointer in a queued call would outlive a
    // rebuild (and Qt cannot queue that type at all).
    QMetaObject::invokeMethod(
        this,
        [this, address = item->address(), name = item->dnsName(), statusFromCache] {
            // The row is searched for only when the call runs. If it has gone by then, nothing is
            // refreshed.
            if (CUsbDevSrvItem *row = m_devSrvWidget->findServerItemByName(address, name))
                refresh(row, statusFromCache);
        },
        Qt::QueuedConnection);
}

void CVUsbManager::refreshItem()
{
    CUsbDevSrvItem *row = m_devSrvWidget->selectedServerItem();
    if (!row)
        return;
    m_statusbar->showMessage(translated("Refreshing %1").arg(row->text(0)) + QStringLiteral("..."),
                             StatusTimeoutMs);
    refresh(row, false);
}

void CVUsbManager::onTimerWithHostAddrTimeout()
{
    auto *timer = qobject_cast<CTimerWithHostAddr *>(sender());
    if (!timer)
        return;
    if (CUsbDevSrvItem *row = m_devSrvWidget->findServerItemByName(timer->hostAddress(), QString()))
        refresh(row, false);
    // The timer is the sender of the signal being handled here, so it is deleted from the event
    // loop and not on the spot.
    timer->deleteLater();
}

void CVUsbManager::createTrayIcon()
{
    m_trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/res/application.png")), this);
    m_trayMenu = new QMenu(this);
    connect(m_trayMenu, &QMenu::aboutToShow, this, &CVUsbManager::trayMenuAboutToShow);
    connect(m_trayMenu, &QMenu::aboutToHide, this, &CVUsbManager::trayMenuAboutToHide);
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &CVUsbManager::trayIconActivated);
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &CVUsbManager::trayIconMessageClicked);
    m_trayIcon->setVisible(true);
}

// The menu is rebuilt each time it opens, so its port entries show the present state. The text of
// the first entry follows the window being hidden or not.
void CVUsbManager::trayMenuAboutToShow()
{
    // It opens while a modal dialog runs, but cannot be used then.
    m_trayMenu->setEnabled(QApplication::activeModalWidget() == nullptr);
    createTrayMenu();
    if (isHidden()) {
        m_showHideAction->setText(translated("Display KVX RYX Manager"));
        m_showHideAction->setStatusTip(QString());
    } else {
        m_showHideAction->setText(translated("Hide KVX RYX Manager"));
        m_showHideAction->setStatusTip(statusTipText("Hides the application's main window"));
    }
}

void CVUsbManager::createTrayMenu()
{
    // Deletes the port entries of the last opening; the window's own
    // actions stay.
    m_trayMenu->clear();
    if (!m_showHideAction) {
        // Made once and owned by the window, so clearing the menu does not delete it. The bold
        // font marks it as the main entry.
        m_showHideAction = new QAction(this);
        QFont font = m_showHideAction->font();
        font.setWeight(QFont::Bold);
        m_showHideAction->setFont(font);
        connect(m_showHideAction, &QAction::triggered, this, &CVUsbManager::toggleVisibility);
    }
    m_trayMenu->addAction(m_showHideAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_optionsAction);
    m_trayMenu->addAction(m_aboutAction);
    bool first = true;
    for (const CUsbDevSrvItem *server : m_devSrvWidget->serverItems()) {
        for (const CUsbHubItem *port : server->hubItems()) {
            // Only ports that can be released now are offered; canDeactivate also takes the
            // permission for automatic connections into account.
            if (!port->isEnabled() || !port->canDeactivate())
                continue;
            // The separator is added before the first port entry only, so no empty section appears
            // when no port qualifies.
            if (first)
                m_trayMenu->addSeparator();
            first = false;
            // The entry carries address and port number for deactivateDevice(), which recognises
            // it as the sender. It belongs to the menu, and the next clear() deletes it.
            auto *entry = new CPlugAction(
                translated("Deactivate %1").arg(server->text(0) + QStringLiteral(": ") + port->text(0)),
                port->serverAddress(), port->portNumber(), m_trayMenu);
            connect(entry, &QAction::triggered, this, qOverload<>(&CVUsbManager::deactivateDevice));
            m_trayMenu->addAction(entry);
            // The port's devices are listed below it as information only and cannot be chosen.
            for (const CUsbDeviceItem *device : port->deviceItems())
                m_trayMenu->addAction(QStringLiteral("    ") + device->text(0))->setEnabled(false);
        }
    }
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_quitAction);
}

// While the window is hidden the text gets a hint about clicking, which matches
// trayIconMessageClicked: the click opens the window in that case only.
void CVUsbManager::showTrayIconMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                                       int millisecondsTimeoutHint)
{
    QString shown = text;
    if (isHidden())
        shown += QStringLiteral("\n\n")
                 + translated("Click this to open %1.").arg(QCoreApplication::applicationName());
    m_lastTrayMessage = shown;
    m_trayIcon->showMessage(title, shown, icon, millisecondsTimeoutHint);
}

void CVUsbManager::showTrayIconMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    showTrayIconMessage(title, text, icon, 10000);
}

void CVUsbManager::showTrayIconMessage(const QString &title, const QString &text)
{
    showTrayIconMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void CVUsbManager::trayIconMessageClicked()
{
    if (isHidden())
        showAndActivate();
}

void CVUsbManager::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a plain click switches the window; other reasons, such as opening the context menu, are
    // left alone.
    if (reason == QSystemTrayIcon::Trigger)
        toggleVisibility();
}

void CVUsbManager::toggleVisibility()
{
    // Without a tray the window was only minimised: it comes back from there.
    if (isHidden() || (!ManagerSeams::isSystemTrayAvailable() && isMinimized()))
        showAndActivate();
    else
        hideToTray();
}

// The window is hidden altogether only if there is a tray to bring it back from; otherwise it
// stays minimised and within reach.
void CVUsbManager::hideToTray()
{
    showMinimized();
    if (ManagerSeams::isSystemTrayAvailable())
        hide();
}

// Selection list: loading, storing, adding and probing servers, certificates.

namespace {

QSettings::Format ruleFormat()
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    return format;
}

QString slotsKey(const char *key)
{
    return QLatin1String(key);
}

// Boxes that name servers, hosts or files show those names as typed, never
// as markup.
QMessageBox::StandardButton askPlain(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(defaultButton);
    const int answer = box->exec();
    delete box;
    return QMessageBox::StandardButton(answer);
}

void showPlain(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    (void)askPlain(parent, icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, QMessageBox::Ok);
}

bool askRemove(QWidget *parent, const QString &name)
{
    return askPlain(parent, QMessageBox::Question, QCoreApplication::applicationName(),
                    translated("Remove %1?").arg(name), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
           == QMessageBox::Yes;
}

// 32 bytes pin the session; other lengths leave it without a pin.
void applyPin(CUsbDeviceServer *server, const QByteArray &sha256)
{
    if (sha256.size() != qsizetype(VARADeviceServer::PinSize))
        return;
    std::array<uint8_t, VARADeviceServer::PinSize> pin{};
    std::copy(sha256.cbegin(), sha256.cend(), pin.begin());
    server->setPin(pin);
}

// With verification on, a new server starts without an accepted certificate; with it off it gets
// the marker that stands for no check.
QByteArray certificatePinForNewServer()
{
    return isCertVerificationEnabled() ? QByteArray() : insecureCertificatePin();
}

// The address of a typed host name, by the address preference; null when
// the name does not resolve in time or has no address of that protocol.
QHostAddress resolveTypedName(const QString &name)
{
    const QHash<QString, QList<QHostAddress>> found = lookUpHostsWithin({name}, HostLookupDeadlineMs);
    const auto protocol =
        searchSettings().preferIPv6() ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
    return firstAddressOfProtocol(found.value(name), protocol);
}

// Lets a server object go that no row took over.
void releaseIfUnused(CUsbDeviceServer *server)
{
    // A use count of 0 or less means that no row holds the object. Calling this after the rows had
    // their chance to take it keeps the object from being left over.
    if (server && server->useCount() <= 0)
        server->release();
}

} // namespace

void CVUsbManager::loadInitialSettings()
{
    // The cache tells the trees before each entry goes, so no row keeps a
    // freed entry; the loader binds the rows it finds again to new ones.
    globalServerCache().clear();
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    loadSettings(scope, format);
}

// Reads the selection list from the store the storage rule names. An old layout is converted
// first, the host addresses are brought in line, then the rows are built, and the automatic
// disconnection settings are migrated at the end.
void CVUsbManager::loadSettings(QSettings::Scope scope, QSettings::Format format)
{
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QSettingsEx store(format, scope, organization, application);
    // Without this a user store would also return values of the system scope, and they would be
    // taken for the user's own.
    store.setFallbacksEnabled(false);
    store.loadCache();
    // A store without the slots group has not been written in the present layout yet, so the old
    // device list is converted if there is one.
    if (!store.childGroups().contains(slotsKey(SettingsKeys::slots)))
        migrateMyDevices(store);
    const bool preferV6 = searchSettings().preferIPv6();
    // Runs before the list is read, because loadSelectionList takes each server's address from the
    // name of its group.
    refreshSlotHostAddresses(store, preferV6);
    loadSelectionList(&store, false);
    ::migrateAutoDisconnectSettings(store);
    // With a list for all users, the user's own store still has groups filed by server address,
    // such as those of the port keys, and they are treated in the same way.
    if (scope == QSettings::SystemScope) {
        QSettingsEx user(format, QSettings::UserScope, organization, application);
        user.setFallbacksEnabled(false);
        refreshSlotHostAddresses(user, preferV6);
    }
}

// Builds cache entries, server rows and port rows from a store and starts a probe for each server.
// It serves the stored list and imported files alike; lookUp asks for host names to be resolved
// first, since an imported address may be out of date.
void CVUsbManager::loadSelectionList(QSettings *store, bool lookUp)
{
    if (!store)
        return;
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    CServerCache &cache = globalServerCache();
    const bool verify = isCertVerificationEnabled();
    store->beginGroup(slotsKey(SettingsKeys::slots));
    const QStringList groups = store->childGroups();
    for (const QString &group : groups) {
        QHostAddress address;
        // Server groups are named by address; a group whose name is not one is skipped.
        if (!address.setAddress(group))
            continue;
        store->beginGroup(address.toString());
        // The mask keeps the stored number within 16 bits: 65537 would become 1. A missing key
        // gives the default port.
        const uint port = store->value(slotsKey(SettingsKeys::port), 9200u).toUInt() & 0xFFFFu;
        const uint sslPort = store->value(slotsKey(SettingsKeys::sslPort), 9443u).toUInt() & 0xFFFFu;
        const QString hostName = store->value(slotsKey(SettingsKeys::hostname)).toString();
        const QString reportedName = store->value(slotsKey(SettingsKeys::tesmoHostname)).toString();
        // With verification off the stored fingerprint is ignored and the marker is used in its
        // place, so the two cases stay distinct in the row.
        const QByteArray sha256 =
            verify ? QByteArray::fromBase64(store->value(slotsKey(SettingsKeys::certSha256)).toByteArray())
                   : insecureCertificatePin();
        KvxDeviceInfo info;
        info.name = store->value(slotsKey(SettingsKeys::name)).toString();
        info.swId = uint16_t(store->value(slotsKey(SettingsKeys::swId), 0u).toUInt());
        info.product = store->value(slotsKey(SettingsKeys::product)).toString();
        info.version = store->value(slotsKey(SettingsKeys::version)).toString();
        info.numberOfPorts = uint16_t(store->value(slotsKey(SettingsKeys::numberOfPorts), 0u).toUInt());
        MyDeviceServer *entry =
            cache.addOrUpdateServer(info, address, hostName, reportedName, int(port), int(sslPort));

        const QStringList portGroups = store->childGroups();
        for (const QString &portGroup : portGroups) {
            store->beginGroup(portGroup);
            CUsbDevSrvItem *row = tree->findServerItemByName(address, QString());
            if (!row) {
                // The row is made when the first port group is met, as the port rows need it for a
                // parent. A server without port groups goes through addMyDeviceServer below.
                row = tree->createMyServerItem(entry);
                row->setSha256(sha256);
            }
            const int portNumber = store->value(slotsKey(SettingsKeys::slot), 0).toInt();
            // The same name is opened twice, first as a group for the port number and then as an
            // array for its devices, so the group has to be closed in between.
            store->endGroup();
            if (!row->hubItem(portNumber)) {
                // The port row is made even when no device is stored for it. It starts disabled
                // and stays so until a probe shows the server can be reached.
                auto *hub = new CUsbHubItem(portNumber, row);
                hub->updateText();
                hub->setEnabled(false);
                hub->setExpanded(false);
            }
            const int devices = store->beginReadArray(portGroup);
            for (int i = 0; i < devices; ++i) {
                store->setArrayIndex(i);
                const auto vendorId = ushort(store->value(slotsKey(SettingsKeys::vendorId), 0u).toUInt());
                const auto productId = ushort(store->value(slotsKey(SettingsKeys::productId), 0u).toUInt());
                const int portId = int(store->value(slotsKey(SettingsKeys::portId), 0u).toUInt());
                // A cache entry has no encryption flag of its own (the live
                // record has it), so "useSSL" is not kept here.
                PORT_CACHE_ENTRY *device = entry->findPort(vendorId, productId, portId);
                if (!device) {
                    // Only an unknown device gets a new entry. One that is already in the cache
                    // keeps its object, and just its texts are read again.
                    device = new PORT_CACHE_ENTRY(entry, vendorId, productId, portId, false);
                    entry->ports.append(device);
                }
                device->manufacturer = store->value(slotsKey(SettingsKeys::manufacturer)).toString();
                device->product = store->value(slotsKey(SettingsKeys::product)).toString();
                device->serialNumber = store->value(slotsKey(SettingsKeys::serialNumber)).toString();
            }
            store->endArray();
        }
        CUsbDevSrvItem *row = tree->addMyDeviceServer(entry);
        // A row that already existed may carry another fingerprint than the store; the stored one
        // applies.
        if (row && row->sha256() != sha256)
            row->setSha256(sha256);
        // Allows the probe started below even if this address was probed before.
        m_addedServerAddresses.removeAll(address);
        // A lookup starts the probe when its answer arrives; otherwise the queued signal starts it
        // with the stored address.
        if (lookUp && !hostName.isEmpty())
            QHostInfo::lookupHost(hostName, this, qOverload<const QHostInfo &>(&CVUsbManager::addDeviceServer));
        else
            Q_EMIT sig_AddDeviceServer(address, info, port, sslPort, sha256);
        store->endGroup();
    }
    store->endGroup();
}

// Converts the old list, one group per device below each server, into the present one with an
// array per port. Everything is read into memory first, then the old group is removed and the new
// one written.
void CVUsbManager::migrateMyDevices(QSettingsEx &store)
{
    const QString oldGroup = slotsKey(SettingsKeys::myDevices);
    const QString portIdKey = slotsKey(SettingsKeys::portId);
    store.beginGroup(oldGroup);
    const QStringList keys = store.allKeys();
    QMap<QString, uint> ports;
    QMap<QString, QVariant> values;
    for (const QString &key : keys) {
        const QVariant value = store.value(key);
        // The port of a device is filed under the first two parts of the key: "server/device/"
        // followed by the port id key gives "server/device". All values are kept besides, in a map
        // that is sorted by key, so the keys of one device group follow each other.
        if (key.endsWith(portIdKey))
            ports.insert(key.section(QLatin1Char('/'), 0, 1), value.toUInt());
        values.insert(key, value);
    }
    store.endGroup();
    // Nothing to carry over: a system-scope store would tell the service.
    if (keys.isEmpty())
        return;
    store.remove(oldGroup);

    store.beginGroup(slotsKey(SettingsKeys::slots));
    // One array per port of a server, one entry per device group of that
    // port in key order: several devices on one port all survive.
    QString openArray;
    QString openDevice;
    int index = -1;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString &key = it.key();
        const QString device = key.section(QLatin1Char('/'), 0, 1);
        const auto port = ports.constFind(device);
        // No port is known for this key, so it is a setting of the server and moves over
        // unchanged. An open array has to be closed first, or the value would land inside it.
        if (port == ports.cend()) {
            if (!openArray.isEmpty())
                store.endArray();
            openArray.clear();
            openDevice.clear();
            store.setValue(key, it.value());
            continue;
        }
        const QString base = key.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/') + SettingsKeys::portGroup(int(*port));
        // A new port begins: its array is opened and the numbering of the devices starts again.
        if (base != openArray) {
            if (!openArray.isEmpty())
                store.endArray();
            // Written before the array is opened, so the port number belongs to the port's group
            // and not to one of the devices.
            store.setValue(base + QLatin1Char('/') + QLatin1String(SettingsKeys::slot), *port);
            store.beginWriteArray(base);
            openArray = base;
            openDevice.clear();
            index = -1;
        }
        // Each change of the device group moves on to the next element; the first device of a port
        // gets index 0.
        if (device != openDevice) {
            openDevice = device;
            store.setArrayIndex(++index);
        }
        // Only the last part is used as the key, as server, port and element are already open:
        // "server/device/product" becomes "product".
        store.setValue(key.section(QLatin1Char('/'), -1), it.value());
    }
    if (!openArray.isEmpty())
        store.endArray();
    store.endGroup();

    // Port switches that the old layout kept inside a device group.
    static const QStringList portSwitches = {QStringLiteral("autoConnect"), QStringLiteral("applicationEnabled"),
                                             QStringLiteral("connectOnDemand"), QStringLiteral("pluginMode")};
    store.beginGroup(slotsKey(SettingsKeys::slots));
    const QStringList servers = store.childGroups();
    for (const QString &server : servers) {
        store.beginGroup(server);
        const QStringList portGroups = store.childGroups();
        for (const QString &portGroup : portGroups) {
            store.beginGroup(portGroup);
            const QStringList portKeys = store.allKeys();
            // Keys of array elements contain a slash, such as "1/pluginMode". If the name behind
            // it is one of the port switches, its value is copied up to the port's own group,
            // where the port row looks for it.
            if (!portKeys.isEmpty() && portKeys.first().contains(QLatin1Char('/'))) {
                const QString name = portKeys.first().section(QLatin1Char('/'), -1);
                if (portSwitches.contains(name))
                    store.setValue(name, store.value(portKeys.first()));
            }
            store.endGroup();
        }
        store.endGroup();
    }
    store.endGroup();
}

// Writes one row into the list and reports whether the change was taken. The store lives in an
// inner block, so it is finished before the user's own store is opened.
bool CVUsbManager::storeServerRow(const CUsbDevSrvItem *row)
{
    QSettings::Scope scope;
    QSettings::Format format;
    settingsScopeAndFormat(scope, format);
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    const QString dnsName = row->dnsName();
    const QHostAddress address = row->address();
    bool stored = true;
    {
        QSettingsEx store(format, scope, organization, application);
        store.loadCache();
        // Groups are filed by address. If the host has a new one, its old group is renamed before
        // the row is saved, so its settings are not split between two groups.
        renameSlotGroupOfHost(store, dnsName, address);
        row->save(store, false);
        // Bounded: a service that hangs must not freeze the window longer.
        stored = store.changesStored(2000);
    }
    // The user's own groups for this server have to follow the same change of address; otherwise
    // they would not be found under the new one.
    if (scope == QSettings::SystemScope) {
        QSettingsEx user(format, QSettings::UserScope, organization, application);
        user.setFallbacksEnabled(false);
        renameSlotGroupOfHost(user, dnsName, address);
    }
    return stored;
}

void CVUsbManager::warnNotStoredForAllUsers()
{
    showPlain(this, QMessageBox::Warning,
              translated("The change could not be saved for all users. The RYX service is not reachable or "
                         "refused the change."));
}

// An empty file name means the settings, any other one an export to that file. In both cases the
// port keys are handled apart from the rows, since they come from the user's scope.
void CVUsbManager::storeMyDevices(const QString &fileName)
{
    const QSettings::Format format = ruleFormat();
    bool stored = true;
    const QList<CUsbDevSrvItem *> rows = m_devSrvWidget->serverItems();
    for (const CUsbDevSrvItem *row : rows) {
        // storeServerRow stands on the left of the &&, so it runs for each row even after an
        // earlier one failed.
        if (fileName.isEmpty())
            stored = storeServerRow(row) && stored;
        else
            row->exportTo(fileName);
        const MyDeviceServer *entry = row->myDeviceServer();
        if (!entry)
            continue;
        const QList<QByteArray> keys = loadPortKeys(entry->address, QSettings::UserScope, format, false);
        if (fileName.isEmpty())
            (void)storePortKeys(keys, entry->address, format, QSettings::UserScope);
        else
            (void)exportPortKeys(keys, entry->address, fileName);
    }
    // One warning covers all rows that could not be stored.
    if (!stored)
        warnNotStoredForAllUsers();
}

void CVUsbManager::storeMyDevices()
{
    storeMyDevices(QString());
}

// Removes the single selected server, port or device. Each branch checks whether removal is
// allowed, asks, looks the row up again by its key, since the question ran an event loop, and then
// deletes the row, its cache entry and its settings.
void CVUsbManager::removeFromMyDevices()
{
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    const QList<QTreeWidgetItem *> selected = tree->selectedItems();
    // The Del key comes here for both Remove entries, so it keeps their rules.
    if (selected.size() != 1 || !hasPermission(PermissionKind::EditSelectionList))
        return;
    QTreeWidgetItem *item = selected.first();
    if (item->type() == CAbstractUsbItem::ServerRowType) {
        auto *row = static_cast<CUsbDevSrvItem *>(item);
        const QHostAddress address = row->address();
        // A server with activated devices stays in the list until they are released.
        if (row->activatedDeviceCount() != 0) {
            showPlain(this, QMessageBox::Warning,
                      translated("%1 cannot be removed.\nPlease deactivate all its ports before you remove a RYX "
                                 "server.")
                          .arg(address.toString()));
            return;
        }
        if (!askRemove(this, row->text(0)))
            return updateGUIItems();
        row = tree->findServerItem(address);
        if (!row)
            return updateGUIItems();
        // The row leaves the tree first, while it is still whole. Its settings and its thread go
        // next, then the row itself.
        tree->takeTopLevelItem(tree->indexOfTopLevelItem(row));
        (void)row->removeSettings();
        row->stopTransferRateThread();
        // Read before the row is deleted. The cache entry must outlive the row, which points to
        // it.
        MyDeviceServer *entry = row->myDeviceServer();
        delete row;
        if (entry)
            globalServerCache().removeServer(entry);
    } else if (item->type() == CAbstractUsbItem::PortRowType) {
        auto *port = static_cast<CUsbHubItem *>(item);
        // A port can be removed only where all ports are shown, and only while no live device is
        // on it.
        if (!usbPortDisplayMode() || !port->deviceRecords().isEmpty())
            return updateGUIItems();
        const QHostAddress address = port->serverAddress();
        const int portNumber = port->portNumber();
        if (!askRemove(this, port->text(0)))
            return updateGUIItems();
        port = tree->findHubItem(address, portNumber);
        // Checked again, as a device may have been plugged in while the question was open.
        if (!port || !port->deviceRecords().isEmpty())
            return updateGUIItems();
        CUsbDevSrvItem *server = port->serverItem();
        if (MyDeviceServer *entry = server ? server->myDeviceServer() : nullptr) {
            // The remembered devices of the port leave the cache as well; otherwise they would
            // bring the port back with the next update from the cache.
            for (CUsbDeviceItem *device : port->deviceItems()) {
                if (PORT_CACHE_ENTRY *cached = device->portEntry())
                    entry->removePort(cached);
            }
        }
        port->removeSettings();
        if (server)
            server->removeChild(port);
        delete port;
    } else if (item->type() == CAbstractUsbItem::DeviceRowType) {
        auto *device = static_cast<CUsbDeviceItem *>(item);
        // A device that is present cannot be removed; only a remembered one without a live record
        // can.
        if (device->deviceRecord())
            return updateGUIItems();
        const QHostAddress address = device->serverAddress();
        const uint16_t vendorId = device->vendorId();
        const uint16_t productId = device->productId();
        const int portNumber = device->portNumber();
        if (!askRemove(this, device->text(0)))
            return updateGUIItems();
        device = tree->findDeviceItem(address, vendorId, productId, portNumber);
        if (!device || device->deviceRecord())
            return updateGUIItems();
        CUsbDevSrvItem *server = tree->findServerItem(address);
        if (QTreeWidgetItem *port = device->parent())
            port->removeChild(device);
        // Both pointers are fetched while the row still exists. The cache entry is removed after
        // the row that refers to it.
        PORT_CACHE_ENTRY *cached = device->portEntry();
        MyDeviceServer *entry = server ? server->myDeviceServer() : nullptr;
        delete device;
        if (entry && cached)
            entry->removePort(cached);
        // Writes the server's list without the device, so that it does not return at the next
        // start.
        if (server)
            (void)server->saveSettings();
    }
    updateGUIItems();
}

// Starts the probe of one server; the other overloads fill in defaults and end here. The result
// comes through getUsbDescrFinished to onGetUsbDescrFinished, which updates the rows and lets the
// server object go if none of them took it.
void CVUsbManager::addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort, QByteArray sha256,
                                   QString hostName)
{
    // The address is noted for as long as it is not refreshed, so replies that arrive several
    // times lead to one probe. refresh() takes it off the list again.
    if (m_addedServerAddresses.contains(addr))
        return;
    // A server of a protocol the options exclude is not probed; its row is only switched off.
    if (!searchSettings().isProtocolAllowed(addr.protocol())) {
        m_devSrvWidget->setServerItemEnabled(addr, false);
        return;
    }
    m_addedServerAddresses.append(addr);
    auto *server = new CUsbDeviceServer(info, addr, port);
    server->dnsName = hostName;
    server->setProxy(proxyInfoForServer(addr));
    applyPin(server, sha256);
    // No plain port means that the server can be reached by TLS alone.
    if (port == 0)
        server->setTls(true);
    server->setTlsPort(uint16_t(sslPort));
    const QList<QByteArray> keys = loadPortKeys(addr, QSettings::UserScope, ruleFormat(), true);
    std::array<QByteArray, VARADeviceServer::PortCount> portKeys;
    // The keys go into an array of fixed size: surplus ones are dropped, and ports without a
    // stored key keep an empty one.
    for (qsizetype i = 0; i < keys.size() && i < qsizetype(portKeys.size()); ++i)
        portKeys[size_t(i)] = keys.at(i);
    server->setPortKeys(portKeys);
    // Connected before the probe starts, so its result cannot be missed.
    connect(server, &CUsbDeviceServer::getUsbDescrFinished, this, &CVUsbManager::onGetUsbDescrFinished);
    // The running probe's result updates the rows; the address stays listed.
    if (server->isRefreshing())
        server->release();
    else
        server->startGetDescr();
}

void CVUsbManager::addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort, QByteArray sha256)
{
    addDeviceServer(addr, info, port, sslPort, sha256, QString());
}

void CVUsbManager::addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort)
{
    addDeviceServer(addr, info, port, sslPort, QByteArray(), QString());
}

void CVUsbManager::addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port)
{
    addDeviceServer(addr, info, port, 9443, QByteArray(), QString());
}

void CVUsbManager::addDeviceServer(QHostAddress addr, KvxDeviceInfo info)
{
    addDeviceServer(addr, info, 9200, 9443, QByteArray(), QString());
}

// Receives the answer of a host lookup. If the lookup failed, or gave no address of the preferred
// protocol, the row keeps its old address and is probed there.
void CVUsbManager::addDeviceServer(const QHostInfo &hostInfo)
{
    QHostAddress address;
    if (hostInfo.error() == QHostInfo::NoError) {
        const auto protocol =
            searchSettings().preferIPv6() ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
        address = firstAddressOfProtocol(hostInfo.addresses(), protocol);
    }
    // The row is found by the name that was looked up. If it was removed in the meantime, the
    // answer is of no use any more.
    CUsbDevSrvItem *row = m_devSrvWidget->findServerItemByDnsName(hostInfo.hostName());
    if (!row)
        return;
    if (!address.isNull())
        row->setAddress(address);
    addDeviceServer(row->address(), row->deviceInfo(), row->port(), row->sslPort(), row->sha256(),
                    hostInfo.hostName());
}

// An empty list is of no use without servers: a user who may edit it is led to the search dialog,
// and for anyone else the program ends after the message.
void CVUsbManager::showFirstStartDlg()
{
    const QString title = QCoreApplication::applicationName();
    if (hasPermission(PermissionKind::EditSelectionList)) {
        const QString text = translated(
            "Your Selection List seems to be empty.\n\nBefore you can work with a specific USB device, you have to "
            "select the RYX server it is connected to from a list of available RYX servers.\nYou can either select "
            "your RYX servers now or edit the Selection List later by clicking the 'Edit' button on the lefthand "
            "side of the program's main window.\n\nDo you want to select your devices and RYX Servers now?");
        if (askPlain(this, QMessageBox::Information, title, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::Yes)
            == QMessageBox::Yes)
            showSearchDlg();
        return;
    }
    const QString text = translated(
        "Your selection list is empty.\n\nYou can only enable devices if they are assigned to the selection list.\n"
        "You need administrative rights to edit the selection list.\nPlease consult your administrator.\n\n"
        "The program will be closed.");
    (void)askPlain(this, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
    QCoreApplication::quit();
}

// Lets the user choose servers in a dialog that works on copies of the rows. On acceptance,
// servers no longer chosen are removed from tree, settings and cache, and the chosen ones are then
// added or updated and stored.
void CVUsbManager::showSearchDlg()
{
    QPointer<CSearchDlg> dialog = new CSearchDlg(this, this);
    // While this is set, refresh() does nothing, and search and probe results go to the dialog's
    // lists as well.
    m_searchDlg = dialog;
    dialog->restoreSettings();
    dialog->m_ui.m_quickSearchLE->setText(m_quickSearchText);
    CUsbDevSrvWidget *selection = dialog->selSrvWidget();
    for (CUsbDevSrvItem *row : m_devSrvWidget->serverItems()) {
        if (CUsbDeviceServer *server = row->deviceServer()) {
            const QByteArray sha256 = row->sha256();
            // applyPin ignores an empty fingerprint and would leave an older pin in place, so that
            // case clears it explicitly.
            if (sha256.isEmpty())
                server->setPin({});
            else
                applyPin(server, sha256);
            selection->addDeviceServer(server, row->isEnabled());
        } else if (MyDeviceServer *entry = row->myDeviceServer()) {
            selection->addMyDeviceServer(entry);
        }
    }
    dialog->scan();
    const int result = dialog->exec();
    // The dialog is a child of the window. If both went during exec(), no member may be used any
    // more.
    if (!dialog)
        return;
    if (result != QDialog::Accepted) {
        delete dialog;
        return;
    }
    dialog->saveSize();
    m_quickSearchText = dialog->filterText();

    CUsbDevSrvWidget *tree = m_devSrvWidget;
    selection = dialog->selSrvWidget();
    for (CUsbDevSrvItem *row : tree->serverItems()) {
        // Still chosen, so the row stays and is updated in the next loop.
        if (selection->findServerItemByName(row->address(), QString()))
            continue;
        const QHostAddress address = row->address();
        tree->takeTopLevelItem(tree->indexOfTopLevelItem(row));
        (void)row->removeSettings();
        row->stopTransferRateThread();
        delete row;
        // The cache entry is removed after the row, and it is found by the address copied before
        // the row was deleted.
        if (MyDeviceServer *entry = globalServerCache().findServer(address))
            globalServerCache().removeServer(entry);
    }
    for (CUsbDevSrvItem *chosen : selection->serverItems()) {
        CUsbDeviceServer *server = chosen->deviceServer();
        // A chosen row without a server object is known only from the cache; nothing new was
        // learned about it, so its present row stays as it is.
        if (!server)
            continue;
        CUsbDevSrvItem *row = tree->addDeviceServer(server, chosen->isEnabled());
        if (!row)
            continue;
        // The certificate moves over from the dialog's row. Old TLS errors are cleared before the
        // status is worked out from it.
        row->peerCertificate = chosen->peerCertificate;
        row->sslErrors.clear();
        row->updateCertificateStatus();
        const QByteArray reported = server->hostName();
        // The reported name can be padded with null bytes, so it is cut at the first one: "box"
        // followed by nulls becomes "box".
        const qsizetype end = reported.indexOf('\0');
        MyDeviceServer *entry = globalServerCache().addOrUpdateServer(
            server->deviceInfo(), getHostAddress(server), QString(),
            QString::fromUtf8(end < 0 ? reported : reported.left(end)), server->plainPort(), server->tlsPort());
        for (CUsbHubItem *port : chosen->hubItems()) {
            for (CUsbDeviceItem *device : port->deviceItems()) {
                const bool inUse = device->deviceRecord() && device->deviceRecord()->inUse() != 0;
                // The device texts go into the cache, so the list can name the devices even while
                // the server is off.
                PORT_CACHE_ENTRY *cached =
                    entry->addOrUpdatePort(device->vendorId(), device->productId(), device->portNumber(), inUse);
                cached->manufacturer = device->manufacturerString();
                cached->product = device->productString();
                cached->serialNumber = device->serialNumber();
            }
        }
        if (CUsbDevSrvItem *shown = tree->addMyDeviceServer(entry))
            (void)shown->saveSettings();
    }
    updateGUIItems();
    // Deleted last, because the rows in its lists are read up to this point.
    delete dialog;
}

// Takes an address or host name from the user, adds a disabled row for it at once, stores it and
// then starts the probe that switches the row on.
void CVUsbManager::addDeviceServerManually()
{
    QPointer<CAddIpAddrDlg> dialog = new CAddIpAddrDlg(this);
    dialog->m_portEdit->setText(QStringLiteral("9200"));
    dialog->m_sslPortEdit->setText(QStringLiteral("9443"));
    dialog->resize(dialog->minimumSizeHint());
    const int result = dialog->exec();
    if (!dialog)
        return;
    if (result != QDialog::Accepted) {
        delete dialog;
        return;
    }
    const QString text = dialog->m_ipAddrEdit->text().trimmed();
    // A negative number from the dialog becomes 0. For the plain port, 0 leads addDeviceServer to
    // use TLS.
    const uint port = uint(std::max(dialog->port(), 0));
    const uint sslPort = uint(std::max(dialog->sslPort(), 0));
    delete dialog;
    if (text.isEmpty()) {
        showPlain(this, QMessageBox::Critical, translated("Please enter a valid IP address or host name.\n"));
        return;
    }

    QHostAddress address;
    QString hostName;
    if (isValidIPv4Address(text) || isIPv6Address(text)) {
        address = isIPv6Address(text) ? QHostAddress(text) : ipv4FromText(text);
        // An address of a protocol the options exclude is cleared and ends in the same message as
        // a name that cannot be resolved.
        if (!searchSettings().isProtocolAllowed(address.protocol()))
            address.clear();
    } else {
        hostName = text;
        // Bounded, without an event loop: nothing else runs meanwhile.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        address = resolveTypedName(hostName);
        QApplication::restoreOverrideCursor();
    }
    if (address.isNull()) {
        showPlain(this, QMessageBox::Warning, translated("RYX server not found"));
        return;
    }

    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), address, port);
    server->setTlsPort(uint16_t(sslPort));
    server->setProxy(proxyInfoForServer(address));
    server->dnsName = hostName;
    MyDeviceServer *entry = globalServerCache().updateFromServer(server, hostName);
    // The row is added as disabled; the probe started below decides whether the server can be
    // reached.
    if (CUsbDevSrvItem *row = m_devSrvWidget->addDeviceServer(server, false)) {
        row->setMyDeviceServer(entry);
        (void)row->saveSettings();
    }
    releaseIfUnused(server);
    // The address may have been probed before, in a search for instance. Taking it off the list
    // makes sure that the new entry is probed too.
    m_addedServerAddresses.removeAll(address);
    addDeviceServer(address, KvxDeviceInfo(), port, sslPort, certificatePinForNewServer(), hostName);
}

// Handles one answer to a multicast search. An address that is not on the list yet gets a server
// object whose check decides whether it is a device server; the outcome arrives in
// onCheckWetherDeviceIsRYXDeviceFinished.
void CVUsbManager::slpProcessReply(const QHostAddress &sender, const QByteArray &datagram)
{
    QHostAddress address;
    KvxDeviceInfo info;
    if (!parseSlpReply(datagram, sender, address, info))
        return;
    // A server may name another of its addresses; the one that answered is
    // the one that can be reached.
    bool isV4 = false;
    // The conversion also accepts an IPv4 sender that comes in mapped IPv6 form. Turned into a
    // plain IPv4 address, it compares equal to the one in rows and lists.
    const quint32 v4 = sender.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    // Several answers of one server, for example through several network interfaces, are handled
    // once.
    if (m_addedServerAddresses.contains(address))
        return;
    auto *server = new CUsbDeviceServer(info, address, 9200);
    server->setProxy(proxyInfoForServer(address));
    connect(server, &CUsbDeviceServer::checkWetherDeviceIsRYXDeviceFinished, this,
            &CVUsbManager::onCheckWetherDeviceIsRYXDeviceFinished);
    server->startCheckUdsThread();
}

// Ends the check of a server found by the search. One that is no device server is released; any
// other is shown in the dialog's network list and probed.
void CVUsbManager::onCheckWetherDeviceIsRYXDeviceFinished(CUsbDeviceServer *devSrv, bool uds, bool replied)
{
    if (!devSrv)
        return;
    if (!uds) {
        devSrv->release();
        return;
    }
    const QHostAddress address = getHostAddress(devSrv);
    QByteArray sha256 = insecureCertificatePin();
    if (isCertVerificationEnabled()) {
        // With verification on, only a fingerprint that the dialog's selection list already holds
        // for this address is used; a new server starts without one.
        sha256.clear();
        if (m_searchDlg) {
            if (const CUsbDevSrvItem *row = m_searchDlg->selSrvWidget()->findServerItem(address))
                sha256 = row->sha256();
        }
    }
    if (m_searchDlg)
        m_searchDlg->scanSrvWidget()->addDeviceServer(devSrv, replied);
    addDeviceServer(address, devSrv->deviceInfo(), devSrv->plainPort(), devSrv->tlsPort(), sha256, QString());
    releaseIfUnused(devSrv);
}

// Gives a server a new address. The old row is dropped, the settings move to the new address, the
// cache entry gets it and brings up a new row, and at the end the request goes out to the server
// itself.
void CVUsbManager::setIpAddr()
{
    QTreeWidgetItem *current = m_devSrvWidget->currentItem();
    if (!current || current->type() != CAbstractUsbItem::ServerRowType)
        return;
    const QHostAddress oldAddress = static_cast<CUsbDevSrvItem *>(current)->address();
    const QString name = static_cast<CUsbDevSrvItem *>(current)->name();
    // The pointer is cleared because the dialog below may lead to rebuilt rows; from here on only
    // the copied address and name count.
    current = nullptr;

    const std::optional<CSetIpDlg::Choice> choice = CSetIpDlg::ask(this, oldAddress);
    if (!choice)
        return;
    const QHostAddress newAddress = choice->address;
    const QHostAddress netmask = choice->netmask;
    const QHostAddress newGateway = choice->gateway;

    CUsbDevSrvWidget *tree = m_devSrvWidget;
    // Two servers cannot share an address in the list, since rows, cache and settings are all
    // filed by it.
    if (tree->findServerItem(newAddress)) {
        showPlain(this, QMessageBox::Critical, translated("%1 already exists.").arg(newAddress.toString()));
        return;
    }
    if (CUsbDevSrvItem *row = tree->findServerItem(oldAddress)) {
        tree->takeTopLevelItem(tree->indexOfTopLevelItem(row));
        row->stopTransferRateThread();
        delete row;
    }
    // The whole group moves: Auto-Connect and Auto-Disconnect, the accepted
    // certificate, the port keys and the favourites go with the server.
    CSearchDlg::moveServerSettings(oldAddress, newAddress);
    if (MyDeviceServer *entry = globalServerCache().findServer(oldAddress)) {
        // The entry is changed before the new row is made from it, so that row is stored under the
        // new address.
        entry->address = newAddress;
        if (CUsbDevSrvItem *row = tree->addMyDeviceServer(entry))
            (void)row->saveSettings();
    }
    sendSetIpRequest(name, newAddress, netmask, newGateway);
}

// Sends the request by multicast, as the server cannot be addressed under its new address yet. A
// scanner left from an earlier request is deleted first.
void CVUsbManager::sendSetIpRequest(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                                    const QHostAddress &gateway)
{
    delete m_slpScanner;
    // slpProcessReply ignores addresses on this list, so without this the server's answer from its
    // new address would be dropped.
    m_addedServerAddresses.removeAll(address);
    m_slpScanner = new CSlpMulticastScanner(this);
    connect(m_slpScanner, &CAbstractSlpScanner::datagramReceived, this, &CVUsbManager::slpProcessReply);
    CSearchSettings &settings = searchSettings();
    // The interfaces are read anew for the current protocol choice, so the request leaves through
    // those that exist now.
    rebuildMulticastInterfaces(settings, int(settings.ipProtocolSupport));
    for (const CSearchSettings::MulticastInterface &entry : settings.mcAddresses)
        m_slpScanner->addInterface(entry.address);
    m_slpScanner->sendSetIpRequest(name, address, netmask, gateway);
}

void CVUsbManager::slpShowScanStatus(const QString &status)
{
    m_statusbar->showMessage(status, 3000);
}

CUsbDevSrvItem *CVUsbManager::findRowOf(CUsbDevSrvWidget *list, CUsbDeviceServer *server) const
{
    // A null list is allowed: without an open search dialog its two lists do not exist, and
    // callers need no check of their own.
    return list ? list->findServerItemByName(getHostAddress(server), server->dnsName) : nullptr;
}

CUsbDevSrvItem *CVUsbManager::singleSelectedServerRow() const
{
    const QList<QTreeWidgetItem *> selected = m_devSrvWidget->selectedItems();
    if (selected.size() != 1 || selected.first()->type() != CAbstractUsbItem::ServerRowType)
        return nullptr;
    return static_cast<CUsbDevSrvItem *>(selected.first());
}

// Takes the result of a probe to up to three lists: the dialog's two and the main one. An
// unreachable server is switched off, a missing device list changes only the certificate, and a
// complete answer replaces the rows' contents, updates the cache and, if allowed, the stored list.
void CVUsbManager::onGetUsbDescrFinished(CUsbDeviceServer *devSrv, CGetDescrThread::Result result)
{
    if (!devSrv)
        return;
    const QSslCertificate certificate = devSrv->peerCertificate();
    CUsbDevSrvWidget *network = m_searchDlg ? m_searchDlg->scanSrvWidget() : nullptr;
    CUsbDevSrvWidget *selection = m_searchDlg ? m_searchDlg->selSrvWidget() : nullptr;

    if (result == CGetDescrThread::Unreachable) {
        for (CUsbDevSrvWidget *list : {network, selection}) {
            if (CUsbDevSrvItem *row = findRowOf(list, devSrv)) {
                row->setCertificate(certificate);
                CUsbDevSrvItem::setEnabled(row, false);
            }
        }
        if (CUsbDevSrvItem *row = findRowOf(m_devSrvWidget, devSrv)) {
            // The row is switched off before its states are refreshed, so these are worked out for
            // a server that cannot be reached.
            CUsbDevSrvItem::setEnabled(row, false);
            row->refreshStates(false);
            row->setCertificate(certificate);
            row->updateCertificateStatus();
        }
        // The selected port may belong to this server, whose buttons must go off now.
        updatePortButtons();
        releaseIfUnused(devSrv);
        return;
    }
    if (result == CGetDescrThread::NoDeviceList) {
        // One slow answer must not wipe the remembered devices from the
        // rows, the cache and, through the next store, the settings: only
        // the certificate is taken, and a later refresh probes again.
        for (CUsbDevSrvWidget *list : {network, selection, static_cast<CUsbDevSrvWidget *>(m_devSrvWidget)}) {
            if (CUsbDevSrvItem *row = findRowOf(list, devSrv)) {
                row->setCertificate(certificate);
                if (list == m_devSrvWidget)
                    row->updateCertificateStatus();
            }
        }
        releaseIfUnused(devSrv);
        return;
    }
    // Any other result carries nothing for the rows; only the server object has to be let go.
    if (result != CGetDescrThread::DescriptorsRead) {
        releaseIfUnused(devSrv);
        return;
    }

    for (CUsbDevSrvWidget *list : {network, selection}) {
        if (CUsbDevSrvItem *row = findRowOf(list, devSrv)) {
            row->setCertificate(certificate);
            // The dialog's rows show the state just read. In the main list the flag stays as
            // refresh() set it for this probe.
            row->setStatusFromCache(false);
            list->replaceDeviceServer(row, devSrv, true);
        }
    }
    if (CUsbDevSrvItem *row = findRowOf(m_devSrvWidget, devSrv)) {
        row->setCertificate(certificate);
        m_devSrvWidget->replaceDeviceServer(row, devSrv, true);
        row->updateCertificateStatus();
        // The cache takes over what the server reported, and the row is then brought in line with
        // that entry, so both name the same devices.
        MyDeviceServer *entry = globalServerCache().updateFromServer(devSrv, QString());
        m_devSrvWidget->updateMyDeviceServer(row, entry);
        // A list the user may not edit is not written: the service would
        // refuse every key of it after each probe.
        QSettings options;
        if (options.value(QStringLiteral("options/saveOnRefresh"), true).toBool()
            && hasPermission(PermissionKind::EditSelectionList) && !storeServerRow(row))
            m_statusbar->showMessage(translated("The change could not be saved for all users. The RYX service is "
                                                "not reachable or refused the change."),
                                     3000);
    }
    // Called after all lists had their chance to take the object; with a row holding it, this does
    // nothing.
    releaseIfUnused(devSrv);
    updateGUIItems();
}

// Shows the certificate of the selected server and, if the user accepts, stores its SHA-256 digest
// as the fingerprint for this address. The row is looked up again after the dialog.
void CVUsbManager::onAcceptCert()
{
    CUsbDevSrvItem *row = singleSelectedServerRow();
    if (!row)
        return;
    const QHostAddress address = row->address();
    QPointer<CAcceptCertDlg> dialog = new CAcceptCertDlg(address.toString(), row->sslErrors, row->peerCertificate, this);
    row = nullptr;
    const int result = dialog->exec();
    if (!dialog)
        return;
    const bool accepted = result == QDialog::Accepted;
    delete dialog;
    row = m_devSrvWidget->findServerItem(address);
    if (!accepted || !row)
        return;
    const QByteArray sha256 = row->peerCertificate.digest(QCryptographicHash::Sha256);
    row->setSha256(sha256);
    if (!storeServerFingerprint(sha256, address))
        warnNotStoredForAllUsers();
    // The warning above may have run an event loop, so the row is searched for once more. The
    // refresh then probes the server with the new pin.
    if ((row = m_devSrvWidget->findServerItem(address)))
        refresh(row);
}

void CVUsbManager::onRemoveCert()
{
    CUsbDevSrvItem *row = singleSelectedServerRow();
    if (!row)
        return;
    const QHostAddress address = row->address();
    // The fingerprint is shown in the question, so the user sees which certificate is about to be
    // removed.
    const QString text = translated("Remove this server's certificate?")
                         + QStringLiteral("\n\nSHA-256:\n%1").arg(QString::fromLatin1(fingerprintText(row->sha256())));
    row = nullptr;
    if (askPlain(this, QMessageBox::Question, translated("Remove Certificate"), text,
                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    row = m_devSrvWidget->findServerItem(address);
    if (!row)
        return;
    // An empty fingerprint in the row and in the settings means that no certificate is accepted
    // for this server.
    row->setSha256(QByteArray());
    if (!storeServerFingerprint(QByteArray(), address))
        warnNotStoredForAllUsers();
    if ((row = m_devSrvWidget->findServerItem(address)))
        refresh(row);
}

void CVUsbManager::startBrowser()
{
    QTreeWidgetItem *current = m_devSrvWidget->currentItem();
    if (!current || current->type() != CAbstractUsbItem::ServerRowType)
        return;
    const auto *row = static_cast<CUsbDevSrvItem *>(current);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // The host on its own: QUrl brackets an IPv6 address with its scope and
    // refuses a stored name that would bring a path or a user along.
    const QString dnsName = row->dnsName();
    url.setHost(dnsName.isEmpty() ? row->address().toString() : dnsName, QUrl::TolerantMode);
    // A name that QUrl refused leaves the host empty; no browser is started then.
    if (!url.isValid() || url.host().isEmpty())
        return;
    m_statusbar->showMessage(translated("Starting web browser %1").arg(url.toString()), 3000);
    QDesktopServices::openUrl(url);
}

// Port requests, options editing and the selection-list import

namespace {

// The requester's own address as the owner's host will answer it: the
// first address of the owner's protocol that is not link-local, else the
// last link-local one seen, else the null address.
QHostAddress requesterAddress(QAbstractSocket::NetworkLayerProtocol ownerProtocol)
{
    QHostAddress linkLocal;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != ownerProtocol)
            continue;
        if (!address.isLinkLocal())
            return address;
        linkLocal = address;
    }
    return linkLocal;
}

// The service relays the request to the other host; its reply says only
// that it took the frame, and a lost request simply gets no answer.
void sendRequestRecord(CRyxServiceRequest::ServiceCommand command, const REQUEST_DEVICE_INFO &record)
{
    CRyxServiceRequest request(3000, 10000);
    QByteArray reply;
    (void)request.sendFrame(command, LocalPayloadCodec::encodeRequest(record), &reply);
}

// The check state of a list row in the options dialog; the stored value
// may be a plain number.
bool isRowChecked(const QTreeWidgetItem *row)
{
    return row->data(0, Qt::CheckStateRole).toInt() == Qt::Checked;
}

} // namespace

// Asks the present owner of a port's device to give it up. The record names the device, its owner
// and this user with an address at which the owner's host can answer; the service passes it on.
void CVUsbManager::requestDevice()
{
    REQUEST_DEVICE_INFO record;
    if (CUsbHubItem *port = m_devSrvWidget->selectedHubItem()) {
        if (!port->hasOccupiedDevice())
            return;
        const QList<CUsbDeviceItem *> devices = port->deviceItems();
        // With a single device the record describes that device. With several it describes the
        // port, whose owner is taken from its first device.
        if (devices.size() == 1) {
            CUsbDeviceItem *device = devices.first();
            if (!device->isOccupied())
                return;
            record.device = device->deviceInfo();
            // deviceInfo() fills in a name of its own, and the request needs the name of the one
            // who holds the device.
            record.device.ownerName = device->ownerName();
            record.ownerHost = device->ownerAddress();
        } else {
            record.device = port->deviceInfo();
            record.device.ownerName = port->ownerName();
            record.ownerHost = port->ownerAddress();
        }
    } else if (CUsbDeviceItem *device = m_devSrvWidget->selectedDeviceItem(); device && device->isOccupied()) {
        record.device = device->deviceInfo();
        record.device.ownerName = device->ownerName();
        record.ownerHost = device->ownerAddress();
    } else {
        return;
    }
    // The codec cuts both names at 256 units.
    record.requesterName = ownerNameText(OwnerNameCapacity);
    // In the record, family 0 stands for IPv4. The answer can only come back over the owner's
    // protocol, so this side's address is chosen from the same one.
    const auto ownerProtocol =
        record.ownerHost.family == 0 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
    record.requesterHost = toVaraAddress(requesterAddress(ownerProtocol), 0);
    requestDevice(&record);
}

void CVUsbManager::requestDevice(REQUEST_DEVICE_INFO *request)
{
    if (!request)
        return;
    sendRequestRecord(RyxLocal::CmdRequestDevice, *request);
    QCoreApplication::processEvents();
}

// The tree supplies the command along with the record, so other messages of a request than the
// first one also take this path.
void CVUsbManager::slotdeviceRequest(REQUEST_DEVICE_INFO *request, CRyxServiceRequest::ServiceCommand command)
{
    if (request)
        sendRequestRecord(command, *request);
}

void CVUsbManager::editSearchOptions()
{
    // Hidden in the tray, the window would take the dialog with it.
    QPointer<COptionsDlg> dialog = new COptionsDlg(isVisible() ? this : nullptr);
    dialog->m_tabWidget->setCurrentIndex(0);
    editOptions(dialog);
    delete dialog;
}

// Fills the dialog from the stored and the running options, runs it, and on acceptance saves it
// and copies its values into the running options. The old protocol, port view and verification are
// kept from the filling, as only a change of these calls for a new refresh.
void CVUsbManager::editOptions(COptionsDlg *dialog)
{
    if (!dialog)
        return;
    CSearchSettings &options = searchSettings();
    dialog->m_updateCheckBox->setChecked(isUpdateCheckEnabled());
    dialog->setWebProxySettings(loadWebProxySettings());
    dialog->setLanguage(0);
    dialog->m_autoStartCheckBox->setChecked(isAutostartEnabled());
    dialog->m_autoRefreshGroupBox->setChecked(options.autoRefresh);
    dialog->m_autoRefreshEdit->setValue(options.autoRefreshValue);
    dialog->setShowHostNames(options.showFqdn);
    dialog->setGlobalSelectionList(isGlobalSelectionList());
    dialog->m_pluggedInPeriodCheckBox->setChecked(options.pluggedInPeriodEnabled);
    dialog->m_pluggedInPeriodSpinBox->setValue(options.pluggedInPeriodValue);

    QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.beginGroup(QLatin1String(SettingsKeys::options));
    dialog->m_showConTimeoutMsgCheckBox->setChecked(readSetting(system, SettingsDefaults::showConTimeoutWarning));
    // The stored protocol choice goes into the running options at once, so
    // that the interface list below is built for it.
    const unsigned oldProtocol = readSetting(system, SettingsDefaults::ipProtocolSupport);
    dialog->setIpProtocolSupport(oldProtocol);
    options.ipProtocolSupport = oldProtocol;
    // Sessions of activated devices keep the protocol they were made with.
    dialog->m_ipProtSupGroupBox->setEnabled(countActivatedDevices() == 0);
    const bool preferIPv6 = readSetting(system, SettingsDefaults::dnsPreferIPv6);
    dialog->m_dnsPreferIPv6RB->setChecked(preferIPv6);
    dialog->m_dnsPreferIPv4RB->setChecked(!preferIPv6);
    options.dnsPreferIPv6 = preferIPv6;
    dialog->setUsbstorOptimizationMode(readSetting(system, SettingsDefaults::usbstorOptimizationMode));
    system.endGroup();
    const bool oldShowAll = usbPortDisplayMode();
    (oldShowAll ? dialog->m_USBPortsViewModeShowAllRB : dialog->m_USBPortsViewModeShowAttachedRB)->setChecked(true);
    dialog->m_mcGroupBox->setChecked(options.mcSearch);
    rebuildMulticastInterfaces(options, int(oldProtocol));
    for (const CSearchSettings::MulticastInterface &entry : std::as_const(options.mcAddresses))
        dialog->addMulticastAddress(entry.address, entry.enabled);
    dialog->m_mcTreeWidget->setSortingEnabled(true);
    dialog->m_rangesGroupBox->setChecked(options.ipRangeSearch);
    for (const CSearchSettings::IpRange &range : std::as_const(options.ipRanges))
        dialog->addIpRange(AddressRange(range.start, range.end), range.enabled);
    const bool oldVerification = isCertVerificationEnabled();
    dialog->m_certificateVerificationCheckBox->setChecked(oldVerification);
    dialog->loadRYXProxySettings();
    dialog->resize(dialog->width(), dialog->minimumSizeHint().height());

    if (dialog->exec() != QDialog::Accepted)
        return;

    // Stored first. The steps below build on it: the hotkeys and fingerprints are read back from
    // the settings.
    dialog->save();
    loadHotkeys();
    const unsigned protocol = dialog->ipProtocolSupport();
    options.ipProtocolSupport = protocol;
    options.dnsPreferIPv6 = dialog->m_dnsPreferIPv6RB->isChecked();
    // The save may have shown a box: the rows are taken only now.
    const bool verify = dialog->m_certificateVerificationCheckBox->isChecked();
    // Switching verification on brings the stored fingerprints back into the rows; switching it
    // off replaces them by the marker.
    for (CUsbDevSrvItem *row : m_devSrvWidget->serverItems())
        row->setSha256(verify ? storedFingerprint(row->address()) : insecureCertificatePin());
    setAutostartEnabled(dialog->m_autoStartCheckBox->isChecked());

    options.autoRefresh = dialog->m_autoRefreshGroupBox->isChecked();
    options.autoRefreshValue = dialog->m_autoRefreshEdit->value();
    // Started even if it is running already, so a changed interval applies at once.
    if (options.autoRefresh)
        startRefreshTimer();
    else
        m_refreshTimer.stop();
    options.pluggedInPeriodEnabled = dialog->m_pluggedInPeriodCheckBox->isChecked();
    options.pluggedInPeriodValue = dialog->m_pluggedInPeriodSpinBox->value();

    const bool showFqdn = dialog->m_displayHostnameButton->isChecked();
    // Rebuilding the names is needed only if the choice between host name and address changed; the
    // open search dialog follows too.
    if (showFqdn != options.showFqdn) {
        options.showFqdn = showFqdn;
        m_devSrvWidget->refreshHostnames();
        if (m_searchDlg) {
            m_searchDlg->scanSrvWidget()->refreshHostnames();
            m_searchDlg->selSrvWidget()->refreshHostnames();
        }
    }

    // The running lists are built anew from the dialog's rows, in their order there and with their
    // check marks, so removed rows disappear.
    options.mcAddresses.clear();
    options.mcSearch = dialog->m_mcGroupBox->isChecked();
    for (int i = 0; i < dialog->m_mcTreeWidget->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = dialog->m_mcTreeWidget->topLevelItem(i);
        options.mcAddresses.append({QHostAddress(row->text(0)), isRowChecked(row)});
    }
    options.ipRanges.clear();
    options.ipRangeSearch = dialog->m_rangesGroupBox->isChecked();
    for (int i = 0; i < dialog->m_rangesTreeWidget->topLevelItemCount(); ++i) {
        // Rows of another type carry no address range and are skipped.
        if (const auto *row = dynamic_cast<const CRangesTreeItem *>(dialog->m_rangesTreeWidget->topLevelItem(i)))
            options.ipRanges.append({row->start, row->end, isRowChecked(row)});
    }

    // Sessions and rows are built anew for a new protocol, pin or port set.
    const bool showAll = dialog->m_USBPortsViewModeShowAllRB->isChecked();
    if (protocol != oldProtocol || verify != oldVerification || showAll != oldShowAll) {
        // Runs after this function and its dialog are done. The sender is not the refresh timer,
        // so the refresh is announced in the status line.
        QTimer::singleShot(0, this, qOverload<>(&CVUsbManager::refresh));
        if (m_searchDlg)
            m_searchDlg->scan();
    }
    // The properties pane is rebuilt a second later, when the saved settings can be read back.
    QTimer::singleShot(1000, m_propertiesWidget, &CPropertiesWidget::rebuild);
}

void CVUsbManager::importSelectionList()
{
    // The imported servers reach the stored list later, which an ordinary
    // user of the global list may not change.
    if (!hasPermission(PermissionKind::EditSelectionList))
        return;
    // Opens in the folder of the last export, or on the desktop if there was none.
    const QString start = m_selectionListFileName.isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)
                              : QFileInfo(m_selectionListFileName).absolutePath();
    const QString fileName =
        QFileDialog::getOpenFileName(this, QGuiApplication::applicationDisplayName(), start, QStringLiteral("*.ini"));
    if (!fileName.isEmpty())
        loadSelectionListFile(fileName);
}

void CVUsbManager::loadSelectionListFile(const QString &fileName)
{
    // A plain file: nothing of it goes to the service until the list is stored.
    QSettings file(fileName, QSettings::IniFormat);
    // The lookup is switched on, so servers with a host name are probed at their present address
    // and not at the one in the file.
    loadSelectionList(&file, true);
}

// The update check, the about box, the licence texts and the help pages.

UpdateCheck *CVUsbManager::updateCheck()
{
    if (!m_updateCheck) {
        m_updateCheck = new UpdateCheck(this);
        connect(m_updateCheck, &UpdateCheck::updateCheckFinished, this, &CVUsbManager::updateCheckFinished);
    }
    return m_updateCheck;
}

// Null until the first check has created the checker; asking for the dialog does not create one.
CUpdateCheckDlg *CVUsbManager::updateCheckDlg() const
{
    return m_updateCheck ? m_updateCheck->updateDialog() : nullptr;
}

void CVUsbManager::manualCheckForUpdates()
{
    updateCheck()->manualCheckForUpdates();
}

void CVUsbManager::automaticCheckForUpdates()
{
    updateCheck()->automaticCheckForUpdates();
}

void CVUsbManager::checkForUpdates()
{
    updateCheck()->checkForUpdates();
}

void CVUsbManager::requestUpdateFile(const QString &path)
{
    // The path decides what the answer is read as: the one of the update file is the list of
    // releases, any other one holds release notes.
    const UpdateRequestKind kind =
        path == updateFilePath() ? UpdateRequestKind::ReleaseList : UpdateRequestKind::ReleaseNotes;
    updateCheck()->requestUpdateFile(updateServerUrl(path), kind);
}

void CVUsbManager::onReplyFinished(QNetworkReply *reply)
{
    updateCheck()->onReplyFinished(reply);
}

void CVUsbManager::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    updateCheck()->onSslErrors(reply, errors);
}

void CVUsbManager::startUpdateCheckDlg()
{
    updateCheck()->startUpdateCheckDlg();
}

void CVUsbManager::showAboutDlg()
{
    // Without a parent while only the tray icon shows, so that it still opens.
    QPointer<CAboutDlg> dialog = new CAboutDlg(isVisible() ? this : nullptr);
    dialog->exec();
    delete dialog.data();
}

void CVUsbManager::showLicenses()
{
    QPointer<CLicensesDlg> dialog = new CLicensesDlg(this);
    addShippedLicenses(*dialog, documentationDirectory());
    dialog->adjustWidth();
    dialog->exec();
    delete dialog.data();
}

void CVUsbManager::showOnlineDoc()
{
    const QUrl page = helpStartPage(systemLanguageCode());
    m_statusbar->showMessage(helpStatusText(page), 3000);
    QDesktopServices::openUrl(page);
}

// Port automation and port keys

namespace {

// The server row's port count as the dialogs take it.
unsigned portCountOf(const CUsbDevSrvItem *row)
{
    return unsigned(std::max(0, row->numberOfPorts()));
}

} // namespace

// The selected server row with a selection-list entry, whose address files
// the settings; null for any other selection.
CUsbDevSrvItem *CVUsbManager::listedServerRow() const
{
    // A row that was found by a search but is not in the list has no entry, and thus no address to
    // file settings under.
    CUsbDevSrvItem *row = m_devSrvWidget->selectedServerItem();
    return row && row->myDeviceServer() ? row : nullptr;
}

// The selected port row whose server row has a selection-list entry.
CUsbHubItem *CVUsbManager::listedPortRow() const
{
    CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port || !port->parent() || port->parent()->type() != CAbstractUsbItem::ServerRowType)
        return nullptr;
    return static_cast<CUsbDevSrvItem *>(port->parent())->myDeviceServer() ? port : nullptr;
}

// Common end of the port setting dialogs. Cancelling does nothing. Otherwise a failed save is
// reported, and after a second either the pane is rebuilt or, if an address is given, that server
// is refreshed; this happens after a failed save too.
void CVUsbManager::finishPortEdit(PortEditOutcome outcome, const QHostAddress &refreshServer)
{
    if (outcome == PortEditOutcome::Cancelled)
        return;
    if (outcome == PortEditOutcome::NotStored)
        warnNotStoredForAllUsers();
    // Without an address only the display changes, so no new probe is needed.
    if (refreshServer.isNull()) {
        // The pane shows the new state once the settings are in.
        QTimer::singleShot(1000, m_propertiesWidget, [pane = m_propertiesWidget] { pane->rebuild(); });
        return;
    }
    // Parented: it goes with the window if the window goes first.
    auto *timer = new CTimerWithHostAddr(refreshServer, this);
    timer->setSingleShot(true);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &CVUsbManager::onTimerWithHostAddrTimeout);
    timer->start();
}

void CVUsbManager::onPortAutoConTriggered()
{
    m_statusbar->clearMessage();
    const CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port)
        return;
    finishPortEdit(editPortAutoConnect(this, port->serverAddress(), unsigned(port->portNumber())), QHostAddress());
}

void CVUsbManager::setAutoConnect()
{
    const CUsbDevSrvItem *row = listedServerRow();
    if (!row)
        return;
    const PortEditOutcome outcome = editServerAutoConnect(this, row->myDeviceServer()->address, portCountOf(row));
    // No refresh of the pane here, only the warning.
    if (outcome == PortEditOutcome::NotStored)
        warnNotStoredForAllUsers();
}

void CVUsbManager::setAutoDisconnect()
{
    const CUsbDevSrvItem *row = listedServerRow();
    if (!row)
        return;
    // The dialog is told which ports are in use, since for those the automatic disconnection is
    // handled differently from idle ones.
    QList<unsigned> portsInUse;
    for (const CUsbHubItem *port : row->hubItems()) {
        if (port->activatedDeviceCount() != 0)
            portsInUse.append(unsigned(port->portNumber()));
    }
    const PortEditOutcome outcome =
        editServerAutoDisconnect(this, row->myDeviceServer()->address, portCountOf(row), portsInUse);
    if (outcome == PortEditOutcome::NotStored)
        warnNotStoredForAllUsers();
}

void CVUsbManager::onPortAutoDisconTriggered()
{
    m_statusbar->clearMessage();
    const CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port)
        return;
    const PortEditOutcome outcome =
        editPortAutoDisconnect(this, port->serverAddress(), unsigned(port->portNumber()));
    if (outcome == PortEditOutcome::NotStored)
        warnNotStoredForAllUsers();
}

void CVUsbManager::setUserPortKeys()
{
    showPortKeysDlg(false);
}

void CVUsbManager::setSystemPortKeys()
{
    showPortKeysDlg(true);
}

void CVUsbManager::setUserPortKey()
{
    showPortKeyDlg(false);
}

void CVUsbManager::setSystemPortKey()
{
    showPortKeyDlg(true);
}

void CVUsbManager::showPortKeysDlg(bool autoConnect)
{
    const CUsbDevSrvItem *row = listedServerRow();
    if (!row)
        return;
    // Copied before the dialog opens, as the row it comes from may be gone by the time the address
    // is used for the refresh.
    const QHostAddress address = row->myDeviceServer()->address;
    finishPortEdit(editPortKeys(this, address, portCountOf(row),
                                autoConnect ? PortKeyKind::AutoConnect : PortKeyKind::User),
                   address);
}

// The key of a single port. The cast to a server row is valid because listedPortRow has checked
// the parent's type.
void CVUsbManager::showPortKeyDlg(bool autoConnect)
{
    const CUsbHubItem *port = listedPortRow();
    if (!port)
        return;
    const QHostAddress address = static_cast<const CUsbDevSrvItem *>(port->parent())->myDeviceServer()->address;
    finishPortEdit(editPortKey(this, address, unsigned(port->portNumber()),
                               autoConnect ? PortKeyKind::AutoConnect : PortKeyKind::User),
                   address);
}

void CVUsbManager::onDevAutoConTriggered()
{
    m_statusbar->clearMessage();
    const CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    if (!port)
        return;
    QList<DYNAMIC_ACTIVATE_ENTRY> devices;
    for (const CUsbDeviceItem *device : port->deviceItems()) {
        const QString serial = device->serialNumber();
        // A device without a serial number is left out: the automatic connection recognises a
        // device by vendor, product and serial number.
        if (serial.isEmpty())
            continue;
        devices.append({device->vendorId(), device->productId(), serial, device->manufacturerName(true, false),
                        device->productName(true, false)});
    }
    finishPortEdit(editAutoConnectDevices(this, devices), QHostAddress());
}

// Menus, their actions and the action-state rules

namespace {

// A window action with its texts; dots are appended after translation, so
// the catalogue holds "&Options" without them.
QAction *newAction(QObject *parent, const char *text, bool dots, const char *statusTip)
{
    auto *action = new QAction(translated(text) + (dots ? QStringLiteral("...") : QString()), parent);
    if (statusTip)
        action->setStatusTip(statusTipText(statusTip));
    return action;
}

// The menu entry shows the key, but the action never takes it: the window's
// own Del shortcut does (see m_removeShortcut).
void showDelKey(QAction *action)
{
    action->setShortcut(QKeySequence(Qt::Key_Delete));
    action->setShortcutContext(Qt::WidgetShortcut);
}

// The import action has no member of its own; selectionListMenuAboutToShow finds it by this object
// name among the window's children.
const char ImportActionName[] = "importAction";

} // namespace

// Creates the actions once, with the window as owner, and puts them into the menu bar. The context
// menus show the same objects, so a state set for one place holds in all. Actions that depend on a
// selection start disabled and are worked out each time a menu opens.
void CVUsbManager::createActions()
{
    const bool mayEdit = hasPermission(PermissionKind::EditSelectionList);

    m_optionsAction = newAction(this, "&Options", true, "Displays the program options");
    m_optionsAction->setMenuRole(QAction::PreferencesRole);
    connect(m_optionsAction, &QAction::triggered, this, &CVUsbManager::editSearchOptions);
    m_quitAction = newAction(this, "&Quit", false, "Quits the application");
    m_quitAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+X")));
    // Quitting goes through close() and so through closeEvent.
    connect(m_quitAction, &QAction::triggered, this, &QWidget::close);

    m_editAction = newAction(this, "&Edit", true, "Edits the Selection List");
    m_editAction->setEnabled(mayEdit);
    connect(m_editAction, &QAction::triggered, this, &CVUsbManager::showSearchDlg);
    m_exportAction = newAction(this, "E&xport", true, "Exports the Selection List");
    connect(m_exportAction, &QAction::triggered, this, &CVUsbManager::exportSelectionList);
    QAction *importAction = newAction(this, "Import", true, nullptr);
    importAction->setObjectName(QLatin1String(ImportActionName));
    connect(importAction, &QAction::triggered, this, &CVUsbManager::importSelectionList);
    m_refreshListAction = newAction(this, "&Refresh", false, "Refreshes the Selection List");
    m_refreshListAction->setShortcut(QKeySequence(Qt::Key_F5));
    // The overload is named because refresh also exists with a server row as argument; the same
    // goes for the port commands below.
    connect(m_refreshListAction, &QAction::triggered, this, qOverload<>(&CVUsbManager::refresh));

    m_configureAction =
        newAction(this, "&Configure", false, "Displays the tesmo Control Center in your web browser");
    m_configureAction->setEnabled(false);
    m_configureAction->setMenuRole(QAction::NoRole);
    connect(m_configureAction, &QAction::triggered, this, &CVUsbManager::startBrowser);
    m_setIpAction = newAction(this, "&Set IP Address", true, "Sets the RYX Server IP address");
    m_setIpAction->setEnabled(false);
    connect(m_setIpAction, &QAction::triggered, this, &CVUsbManager::setIpAddr);
    m_serverAutoConnectAction = newAction(this, "Auto-Connect", true, "Auto-Connect");
    connect(m_serverAutoConnectAction, &QAction::triggered, this, &CVUsbManager::setAutoConnect);
    m_serverAutoDisconnectAction = newAction(this, "Auto-Disconnect", true, "Auto-Disconnect");
    connect(m_serverAutoDisconnectAction, &QAction::triggered, this, &CVUsbManager::setAutoDisconnect);
    m_serverUserPortKeysAction =
        newAction(this, "Port key (user)", true, "Sets the user key for unlocking the USB port");
    m_serverUserPortKeysAction->setEnabled(false);
    connect(m_serverUserPortKeysAction, &QAction::triggered, this, &CVUsbManager::setUserPortKeys);
    m_serverSystemPortKeysAction =
        newAction(this, "Port key (Auto-Connect)", true, "Sets the Auto-Connect key for unlocking the USB port");
    m_serverSystemPortKeysAction->setEnabled(false);
    connect(m_serverSystemPortKeysAction, &QAction::triggered, this, &CVUsbManager::setSystemPortKeys);
    m_addAction = newAction(this, "&Add", true, "Add an RYX server manually");
    m_addAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+A")));
    m_addAction->setEnabled(mayEdit);
    connect(m_addAction, &QAction::triggered, this, &CVUsbManager::addDeviceServerManually);
    m_serverRemoveAction = newAction(this, "&Remove", false, "Removes the selected RYX Server");
    showDelKey(m_serverRemoveAction);
    m_serverRemoveAction->setEnabled(false);
    connect(m_serverRemoveAction, &QAction::triggered, this, &CVUsbManager::removeFromMyDevices);
    m_acceptCertAction = newAction(this, "Accept Certificate", false, "Displays the RYX server certificate");
    m_acceptCertAction->setEnabled(false);
    m_acceptCertAction->setVisible(false);
    connect(m_acceptCertAction, &QAction::triggered, this, &CVUsbManager::onAcceptCert);
    m_removeCertAction = newAction(this, "Remove Certificate", false, "Removes the RYX server certificate");
    m_removeCertAction->setEnabled(false);
    m_removeCertAction->setVisible(false);
    connect(m_removeCertAction, &QAction::triggered, this, &CVUsbManager::onRemoveCert);
    m_serverRefreshAction = newAction(this, "Refresh", false, "Refreshes the selected RYX Server");
    m_serverRefreshAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F5));
    m_serverRefreshAction->setEnabled(false);
    connect(m_serverRefreshAction, &QAction::triggered, this, &CVUsbManager::refreshItem);

    m_activateAction = newAction(this, "&Activate", false, "Activates the selected port");
    m_activateAction->setEnabled(false);
    connect(m_activateAction, &QAction::triggered, this, qOverload<>(&CVUsbManager::activateDevice));
    m_deactivateAction = newAction(this, "&Deactivate", false, "Deactivates the selected port");
    m_deactivateAction->setEnabled(false);
    connect(m_deactivateAction, &QAction::triggered, this, qOverload<>(&CVUsbManager::deactivateDevice));
    m_requestAction = newAction(this, "&Request", false, "Requests the selected port");
    m_requestAction->setEnabled(false);
    connect(m_requestAction, &QAction::triggered, this, qOverload<>(&CVUsbManager::requestDevice));
    m_portRemoveAction = newAction(this, "&Remove", false, "Removes the selected port");
    showDelKey(m_portRemoveAction);
    m_portRemoveAction->setEnabled(false);
    m_portRemoveAction->setVisible(false);
    connect(m_portRemoveAction, &QAction::triggered, this, &CVUsbManager::removeFromMyDevices);
    m_portAutoConnectAction = newAction(this, "Auto-Connect", true, nullptr);
    m_portAutoConnectAction->setEnabled(false);
    connect(m_portAutoConnectAction, &QAction::triggered, this, &CVUsbManager::onPortAutoConTriggered);
    m_portAutoDisconnectAction = newAction(this, "Auto-Disconnect", true, "Auto-Disconnect");
    m_portAutoDisconnectAction->setEnabled(false);
    connect(m_portAutoDisconnectAction, &QAction::triggered, this, &CVUsbManager::onPortAutoDisconTriggered);
    m_devAutoConnectAction = newAction(this, "Vuvurov-Odevezuv", true, nullptr);
    m_devAutoConnectAction->setEnabled(false);
    connect(m_devAutoConnectAction, &QAction::triggered, this, &CVUsbManager::onDevAutoConTriggered);
    m_hotkeyAction = newAction(this, "&Hotkey", true, nullptr);
    m_hotkeyAction->setEnabled(false);
    m_hotkeyAction->setVisible(false);
    connect(m_hotkeyAction, &QAction::triggered, this, qOverload<>(&CVUsbManager::setHotkeys));
    m_userPortKeyAction = newAction(this, "Port key (user)", true, "Sets the user key for unlocking the USB port");
    m_userPortKeyAction->setVisible(false);
    connect(m_userPortKeyAction, &QAction::triggered, this, &CVUsbManager::setUserPortKey);
    m_systemPortKeyAction =
        newAction(this, "Port key (Auto-Connect)", true, "Sets the Auto-Connect key for unlocking the USB port");
    m_systemPortKeyAction->setVisible(false);
    connect(m_systemPortKeyAction, &QAction::triggered, this, &CVUsbManager::setSystemPortKey);
    m_settingsAction = newAction(this, "&Settings", true, "Displays the port settings");
    m_settingsAction->setEnabled(false);
    m_settingsAction->setMenuRole(QAction::NoRole);
    connect(m_settingsAction, &QAction::triggered, this, &CVUsbManager::showSlotPrefDlg);
    m_favoriteAction = newAction(this, "Favorite", false, nullptr);
    m_favoriteAction->setCheckable(true);
    m_favoriteAction->setVisible(false);
    // toggled is also emitted when updatePortActions sets the mark for another port. The handler
    // then stores the state that port already has, so nothing changes.
    connect(m_favoriteAction, &QAction::toggled, this, &CVUsbManager::onFavoriteChanged);

    m_onlineHelpAction = newAction(this, "&Online Help", false, "Displays the help document");
    connect(m_onlineHelpAction, &QAction::triggered, this, &CVUsbManager::showOnlineDoc);
    m_licensesAction = newAction(this, "&Licenses", false, nullptr);
    connect(m_licensesAction, &QAction::triggered, this, &CVUsbManager::showLicenses);
    m_checkUpdatesAction = newAction(this, "&Check for updates", true, "Checks for the latest version");
    m_checkUpdatesAction->setEnabled(ManagerSeams::isAdministrator());
    connect(m_checkUpdatesAction, &QAction::triggered, this, &CVUsbManager::manualCheckForUpdates);
    m_aboutAction = newAction(this, "&About", false, nullptr);
    m_aboutAction->setStatusTip(statusTipText("About %1").arg(QCoreApplication::applicationName()));
    m_aboutAction->setMenuRole(QAction::AboutRole);
    connect(m_aboutAction, &QAction::triggered, this, &CVUsbManager::showAboutDlg);

    // One shortcut serves both Remove entries. If each took the key itself, it would be ambiguous
    // and trigger neither.
    m_removeShortcut = new QShortcut(QKeySequence(Qt::Key_Delete), this);
    connect(m_removeShortcut, &QShortcut::activated, this, &CVUsbManager::removeFromMyDevices);

    QMenuBar *bar = m_menuBar;
    m_programMenu = bar->addMenu(translated("&Program"));
    m_programMenu->addActions({m_optionsAction, m_quitAction});

    m_selectionListMenu = bar->addMenu(translated("&Selection List"));
    m_selectionListMenu->addActions({m_editAction, m_exportAction, importAction, m_refreshListAction});
    // Each menu works its entries out just before it opens, so rights and states may change in
    // between without any notice to the menus.
    connect(m_selectionListMenu, &QMenu::aboutToShow, this, &CVUsbManager::selectionListMenuAboutToShow);

    m_serverMenu = bar->addMenu(translated("&RYX server"));
    m_serverMenu->setSeparatorsCollapsible(true);
    m_serverMenu->addActions({m_configureAction, m_setIpAction, m_serverAutoConnectAction,
                              m_serverAutoDisconnectAction, m_serverUserPortKeysAction, m_serverSystemPortKeysAction,
                              m_addAction, m_serverRemoveAction, m_acceptCertAction, m_removeCertAction});
    m_serverMenu->addSeparator();
    m_serverMenu->addAction(m_serverRefreshAction);
    connect(m_serverMenu, &QMenu::aboutToShow, this, &CVUsbManager::serverMenuAboutToShow);

    m_portMenu = bar->addMenu(translated("P&ort"));
    m_portMenu->setSeparatorsCollapsible(true);
    m_portMenu->addActions({m_activateAction, m_deactivateAction, m_requestAction, m_portRemoveAction,
                            m_portAutoConnectAction, m_portAutoDisconnectAction, m_devAutoConnectAction,
                            m_hotkeyAction});
    m_portMenu->addSeparator();
    m_portMenu->addActions({m_userPortKeyAction, m_systemPortKeyAction});
    m_portMenu->addSeparator();
    m_portMenu->addActions({m_settingsAction, m_favoriteAction});
    connect(m_portMenu, &QMenu::aboutToShow, this, &CVUsbManager::slotMenuAboutToShow);

    m_helpMenu = bar->addMenu(translated("&Help"));
    m_helpMenu->addActions({m_onlineHelpAction, m_licensesAction, m_checkUpdatesAction, m_aboutAction});
    connect(m_helpMenu, &QMenu::aboutToShow, this, &CVUsbManager::helpMenuAboutToShow);
}

// Builds a menu for the row under the mouse from the window's own actions, so deleting the menu
// leaves them alive. Device rows and empty space get none.
void CVUsbManager::showDevListContextMenu(const QPoint &position)
{
    CUsbDevSrvWidget *tree = m_devSrvWidget;
    QTreeWidgetItem *item = tree->itemAt(position);
    if (!item)
        return;
    QPointer<QMenu> menu;
    if (item->type() == CAbstractUsbItem::ServerRowType) {
        menu = new QMenu(this);
        menu->addActions({m_configureAction, m_setIpAction, m_serverAutoConnectAction, m_serverAutoDisconnectAction,
                          m_serverUserPortKeysAction, m_serverSystemPortKeysAction, m_serverRemoveAction,
                          m_acceptCertAction, m_removeCertAction});
        menu->addSeparator();
        menu->addAction(m_serverRefreshAction);
        updateServerActions(static_cast<CUsbDevSrvItem *>(item));
    } else if (item->type() == CAbstractUsbItem::PortRowType) {
        // The actions act on the selected port, so the row under the mouse is selected before its
        // states are worked out and the menu opens.
        tree->setCurrentItem(item);
        item->setSelected(true);
        menu = new QMenu(this);
        menu->setSeparatorsCollapsible(true);
        menu->addActions({m_activateAction, m_deactivateAction, m_requestAction, m_portRemoveAction,
                          m_portAutoConnectAction, m_portAutoDisconnectAction, m_devAutoConnectAction,
                          m_hotkeyAction});
        menu->addSeparator();
        menu->addActions({m_userPortKeyAction, m_systemPortKeyAction});
        menu->addSeparator();
        // The entry is left out where the port has no settings to show, whereas the menu bar only
        // hides it.
        if (canShowPortSettings(item))
            menu->addAction(m_settingsAction);
        menu->addAction(m_favoriteAction);
        updatePortActions(item);
    } else {
        return;
    }
    menu->exec(QCursor::pos());
    // The window may have gone with the menu's loop.
    delete menu;
    m_statusbar->clearMessage();
}

// Stores the mark with the server, which keeps the favourites of its ports, then updates the icon
// and filters the list again.
void CVUsbManager::onFavoriteChanged(bool favorite)
{
    m_statusbar->clearMessage();
    CUsbHubItem *port = m_devSrvWidget->selectedHubItem();
    CUsbDevSrvItem *server = port ? port->serverItem() : nullptr;
    if (!server)
        return;
    server->setFavorite(port->portNumber(), favorite);
    port->updateFavoriteIcon();
    // A port that stops being a favourite leaves the Favorites view at once.
    m_devSrvWidget->applyFilter(filterMode(), filterText());
}

// Works out the port menu for one row; null or a row of another type hides or disables the
// entries. Permissions, the selection and the cached device states all play a part, and nothing
// here contacts the server.
void CVUsbManager::updatePortActions(QTreeWidgetItem *item)
{
    auto *port = dynamic_cast<CUsbHubItem *>(item);
    bool canActivate = false;
    bool canDeactivate = false;
    bool canRequest = false;
    if (port) {
        // A disabled port offers no action; the three answers then keep their initial value false.
        if (port->isEnabled())
            port->actionStates(&canActivate, &canDeactivate, &canRequest);
        const bool oneSelected = m_devSrvWidget->selectedItems().size() == 1;
        // The key entries appear only if one row is selected, the server knows port keys, and a
        // device on the port reports an error, as a locked port would.
        const bool showKeys = oneSelected && port->supportsPortKeys() && port->hasDeviceError();
        m_userPortKeyAction->setVisible(showKeys);
        m_systemPortKeyAction->setVisible(showKeys);
        m_systemPortKeyAction->setEnabled(hasPermission(PermissionKind::AutoConnectPortKeys));
        // Only where every port is shown can an empty one be picked out.
        m_portRemoveAction->setVisible(usbPortDisplayMode());
        m_portRemoveAction->setEnabled(hasPermission(PermissionKind::EditSelectionList)
                                       && port->deviceRecords().isEmpty());
        const bool mayAutoConnect = hasPermission(PermissionKind::AutoConnect);
        m_portAutoConnectAction->setEnabled(mayAutoConnect);
        const QList<CUsbDeviceItem *> devices = port->deviceItems();
        // One device with a serial number is enough, since onDevAutoConTriggered skips those
        // without one.
        const bool withSerial = std::any_of(devices.cbegin(), devices.cend(), [](const CUsbDeviceItem *device) {
            return !device->serialNumber().isEmpty();
        });
        m_devAutoConnectAction->setEnabled(mayAutoConnect && withSerial);
        // While a device is in use its port's Auto-Disconnect may be changed
        // or switched off, not switched on.
        m_portAutoDisconnectAction->setEnabled(hasPermission(PermissionKind::AutoDisconnect)
                                               && (port->activatedDeviceCount() == 0 || port->isAutoDisconnect()));
        const CUsbDevSrvItem *server = port->serverItem();
        // May emit toggled, which runs onFavoriteChanged with the value just read.
        m_favoriteAction->setChecked(server && server->isFavorite(port->portNumber()));
    } else {
        m_userPortKeyAction->setVisible(false);
        m_systemPortKeyAction->setVisible(false);
        m_portRemoveAction->setVisible(false);
        m_portRemoveAction->setEnabled(false);
        m_portAutoConnectAction->setEnabled(false);
        m_devAutoConnectAction->setEnabled(false);
        m_portAutoDisconnectAction->setEnabled(false);
    }
    m_activateAction->setEnabled(canActivate);
    m_deactivateAction->setEnabled(canDeactivate);
    m_requestAction->setEnabled(canRequest);
    // There are no global hotkeys under Wayland: the entry stays hidden.
    if (ManagerSeams::platformName() != QLatin1String("wayland")) {
        m_hotkeyAction->setVisible(true);
        m_hotkeyAction->setEnabled(port != nullptr);
    }
    m_settingsAction->setVisible(canShowPortSettings(port));
    m_settingsAction->setEnabled(port != nullptr);
    m_favoriteAction->setVisible(port != nullptr);
}

void CVUsbManager::slotMenuAboutToShow()
{
    updatePortActions(m_devSrvWidget->selectedHubItem());
}

// Works out the server menu. Visibility mostly follows what the server supports and how many rows
// are selected, while being enabled follows the user's rights.
void CVUsbManager::updateServerActions(CUsbDevSrvItem *server)
{
    const bool mayUseCertificates = hasPermission(PermissionKind::Certificates);
    if (!server) {
        for (QAction *action : {m_setIpAction, m_serverAutoConnectAction, m_serverAutoDisconnectAction,
                                m_serverUserPortKeysAction, m_serverSystemPortKeysAction, m_acceptCertAction,
                                m_removeCertAction})
            action->setVisible(false);
        for (QAction *action :
             {m_serverRemoveAction, m_serverRefreshAction, m_configureAction, m_acceptCertAction, m_removeCertAction})
            action->setEnabled(false);
        return;
    }
    const bool oneSelected = m_devSrvWidget->selectedItems().size() == 1;
    m_setIpAction->setVisible(oneSelected);
    // Only a server still on its link-local address, and none in use.
    m_setIpAction->setEnabled(server->address().toString().startsWith(QLatin1String("169.254"))
                              && server->activatedDeviceCount() == 0);
    // A server whose number of ports is not known yet offers no port dialogs, as these need the
    // count to lay out their rows.
    const bool showPortActions = server->numberOfPorts() > 0 && oneSelected;
    m_serverAutoConnectAction->setVisible(showPortActions);
    m_serverAutoConnectAction->setEnabled(hasPermission(PermissionKind::AutoConnect));
    m_serverAutoDisconnectAction->setVisible(showPortActions);
    m_serverAutoDisconnectAction->setEnabled(hasPermission(PermissionKind::AutoDisconnect));
    const bool showKeys = showPortActions && server->supportsPortKeys();
    m_serverUserPortKeysAction->setVisible(showKeys);
    m_serverUserPortKeysAction->setEnabled(hasPermission(PermissionKind::UserPortKeys));
    m_serverSystemPortKeysAction->setVisible(showKeys);
    m_serverSystemPortKeysAction->setEnabled(hasPermission(PermissionKind::AutoConnectPortKeys));
    m_serverRemoveAction->setEnabled(hasPermission(PermissionKind::EditSelectionList));
    // Accepting is offered only if there is something to accept: a certificate was received,
    // verification is on, it reported errors, and the certificate is not pinned already.
    m_acceptCertAction->setVisible(!server->peerCertificate.isNull() && isCertVerificationEnabled()
                                   && !server->sslErrors.isEmpty() && !server->isCertificatePinned());
    m_acceptCertAction->setEnabled(mayUseCertificates);
    // The insecure marker pins nothing: there is no certificate to remove.
    const QByteArray sha256 = server->sha256();
    m_removeCertAction->setVisible(!sha256.isEmpty() && sha256 != insecureCertificatePin());
    m_removeCertAction->setEnabled(mayUseCertificates);
    m_serverRefreshAction->setEnabled(true);
    // The browser needs one server that answers; for several selected rows there is no single page
    // to open.
    m_configureAction->setEnabled(oneSelected && server->isReachable());
}

void CVUsbManager::serverMenuAboutToShow()
{
    updateServerActions(m_devSrvWidget->selectedServerItem());
}

// The rights are asked for each time the menu opens, so the entries follow a change of the storage
// rule without a restart.
void CVUsbManager::selectionListMenuAboutToShow()
{
    m_exportAction->setEnabled(hasPermission(PermissionKind::ExportSelectionList));
    m_refreshListAction->setEnabled(m_devSrvWidget->topLevelItemCount() > 0);
    // Imported servers would reach a global list: only for those who may edit it.
    if (auto *importAction = findChild<QAction *>(QLatin1String(ImportActionName), Qt::FindDirectChildrenOnly))
        importAction->setEnabled(hasPermission(PermissionKind::EditSelectionList));
}

void CVUsbManager::helpMenuAboutToShow()
{
    m_checkUpdatesAction->setVisible(isUpdateEnabled());
}

// Changes of rows that are not selected do not concern buttons or properties. For the selected
// port only the time-out column is treated apart, because it changes with each tick of the
// countdown; any other column leads to a full update.
void CVUsbManager::onItemChanged(QTreeWidgetItem *item, int column)
{
    if (!item || !item->isSelected())
        return;
    if (item->type() == CAbstractUsbItem::PortRowType) {
        if (column != 2) {
            updateGUIItems();
            return;
        }
        // The pane's countdown line follows the row without a rebuild.
        m_propertiesWidget->updateConnectionTimeout(item->data(2, Qt::DisplayRole).toString(),
                                                    item->data(2, Qt::ForegroundRole).value<QBrush>());
    } else if (item->type() == CAbstractUsbItem::DeviceRowType) {
        updateGUIItems();
    }
}
