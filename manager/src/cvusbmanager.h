#pragma once

// The manager's main window: the device tree, the properties pane, the
// buttons, the refresh timer and the notification channel to the service.
// It waits for the service's hello before the user works (and again after
// every drop), closes the program with a counting box when the service is
// not there, and keeps its size, position, pane and tree header across runs.
//   mainWindow = new CVUsbManager;
//   mainWindow->show();

#include "ui_varamanager.h"

#include <manager/src/cgetdescrthread.h>
#include <manager/src/colorscheme.h>
#include <manager/src/devicelistfilter.h>
#include <manager/src/hotkeyentry.h>
#include <manager/src/portsettingsflows.h>
#include <manager/src/searchdlghost.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/net/kvxdeviceinfo.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSettings>
#include <QSslError>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>
#include <vector>

class CSearchDlg;
class CSlpMulticastScanner;
class CUpdateCheckDlg;
class UpdateCheck;
class CUsbDeviceItem;
class CUsbDeviceServer;
class CUsbDevSrvItem;
class CUsbDevSrvWidget;
class CUsbHubItem;
class ColorSchemeWatcher;
class HotkeyPressHandler;
class COptionsDlg;
class QAction;
class QSettingsEx;
class QShortcut;
class QCloseEvent;
class QMenu;
class QNetworkReply;
class QTreeWidgetItem;
struct DEVICE_INFO;
struct REQUEST_DEVICE_INFO;
class RyxGlobalShortcut;

class CVUsbManager : public QMainWindow, public Ui::VAraManager, public DeviceListFilter, public SearchDlgHost
{
    Q_OBJECT

public:
    explicit CVUsbManager(QWidget *parent = nullptr);
    ~CVUsbManager() override;

    CVUsbManager(const CVUsbManager &) = delete;
    CVUsbManager &operator=(const CVUsbManager &) = delete;

    // Moves a top-level widget over the window's centre, kept on the primary screen.
    void centerWidget(QWidget *widget);
    bool canShowPortSettings(QTreeWidgetItem *item) const { return item != nullptr; }
    void updatePortButtons();
    bool globalSelectionListOption() const;
    // Quits and waits for every row's rate threads.
    void stopServerThreads();
    void loadLoggingOptions(QSettings::Scope scope);
    void restoreGuiState();
    void saveGuiState();
    // Shows the window, also out of the tray, raised and active.
    void showAndActivate();

    // DeviceListFilter: the filter box and the quick search.
    QString filterText() const override;
    int filterMode() const override;

    // SearchDlgHost.
    void slpProcessReply(const QHostAddress &sender, const QByteArray &datagram) override;
    void sendSetIpRequest(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                          const QHostAddress &gateway) override;
    void editOptions(COptionsDlg *dialog) override;
    QList<QHostAddress> &addedServerAddresses() override { return m_addedServerAddresses; }

    QTimer &refreshTimer() { return m_refreshTimer; }
    CRyxServiceManager *serviceManager() const { return m_serviceManager; }
    // The open selection-list dialog, whose lists follow the colour scheme.
    void setSearchDlg(CSearchDlg *dialog);

    // What each wait for the service that reached it started: the initial
    // settings at once, the automatic update check a second later.
    int initialSettingsLoads() const { return m_initialSettingsLoads; }
    int automaticUpdateChecks() const { return m_automaticUpdateChecks; }

    // Port activation and release, server refresh and the tray.
    // Device rows whose state, asked of the service, is Activated.
    int countActivatedDevices() const;
    // Minimised, then hidden; only minimised where there is no tray to
    // bring it back from.
    void hideToTray();
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    QMenu *trayMenu() const { return m_trayMenu; }
    QAction *optionsAction() const { return m_optionsAction; }
    QAction *aboutAction() const { return m_aboutAction; }
    QAction *quitAction() const { return m_quitAction; }
    // The text of the last balloon, as shown.
    QString lastTrayMessage() const { return m_lastTrayMessage; }

Q_SIGNALS:
    void sig_AddDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort, QByteArray sha256);
    void sig_AddDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort);
    void sig_AddDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port);
    void sig_AddDeviceServer(QHostAddress addr, KvxDeviceInfo info);
    void updateCheckFinished();

public Q_SLOTS:
    void updateTrayIcon(const QString &text);
    void trayMenuAboutToHide();
    void restartAutoRefresh();
    void stopAutoRefresh();
    void toggleMenuBar();
    void toggleMenuBar(bool visible);
    void showMainWindowContextMenu(const QPoint &position);
    void compressionStateHasChanged(CUsbDeviceItem *devItem, bool compression);
    void updateGUIItems();
    void togglePropertiesWidget();
    void onColorSchemeChanged(ColorScheme scheme);

    void waitForService();
    void aboutToQuit();

    void activateDevice();
    void activateDevice(CUsbHubItem *item, ushort index);
    void activateDevice(CUsbHubItem *item);
    void pluginRequested2(DEVICE_INFO *info);
    void deactivateDevice();
    void deactivateDevice(CUsbHubItem *item, ushort index);
    void deactivateDevice(CUsbHubItem *item);
    void deactivateDevice(CUsbDeviceItem *item);
    void plugoutDevice();
    void plugoutDevice(CUsbHubItem *item, ushort index);
    void plugoutDevice(CUsbHubItem *item);
    ServiceResult plugoutDevice(CUsbDeviceItem *item);
    ServiceResult ejectDevice(CUsbDeviceItem *item);
    void requestDevice();
    void requestDevice(REQUEST_DEVICE_INFO *request);
    void slotdeviceRequest(REQUEST_DEVICE_INFO *request, CRyxServiceRequest::ServiceCommand command);
    void refresh();
    void refresh(CUsbDevSrvItem *item, bool statusFromCache);
    void refresh(CUsbDevSrvItem *item);
    void refreshItem();
    void onTimerWithHostAddrTimeout();
    void showTrayIconMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                             int millisecondsTimeoutHint);
    void showTrayIconMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon);
    void showTrayIconMessage(const QString &title, const QString &text);
    void trayIconMessageClicked();
    void toggleVisibility();
    void createTrayMenu();
    void trayMenuAboutToShow();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void showDevListContextMenu(const QPoint &position);
    void onFavoriteChanged(bool favorite);
    void onItemChanged(QTreeWidgetItem *item, int column);
    void selectionListMenuAboutToShow();
    void serverMenuAboutToShow();
    void slotMenuAboutToShow();
    void helpMenuAboutToShow();
    void onQuickSearchAddButtonClicked();
    void onQuickSearchDelButtonClicked();
    void editSearchOptions();
    void storeMyDevices(const QString &fileName);
    void storeMyDevices();
    void removeFromMyDevices();
    void exportSelectionList();
    void importSelectionList();
    void onConfigHasChanged();
    void showSearchDlg();
    void showFirstStartDlg();
    void addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort, QByteArray sha256,
                         QString hostName);
    void addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort, QByteArray sha256);
    void addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port, uint sslPort);
    void addDeviceServer(QHostAddress addr, KvxDeviceInfo info, uint port);
    void addDeviceServer(QHostAddress addr, KvxDeviceInfo info);
    void addDeviceServer(const QHostInfo &hostInfo);
    void onCheckWetherDeviceIsRYXDeviceFinished(CUsbDeviceServer *devSrv, bool uds, bool replied);
    void addDeviceServerManually();
    void setIpAddr();
    void slpShowScanStatus(const QString &status);
    void onGetUsbDescrFinished(CUsbDeviceServer *devSrv, CGetDescrThread::Result result);
    void onAcceptCert();
    void onRemoveCert();
    void startBrowser();
    void manualCheckForUpdates();
    void automaticCheckForUpdates();
    void onReplyFinished(QNetworkReply *reply);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void startUpdateCheckDlg();
    void showAboutDlg();
    void showLicenses();
    void showOnlineDoc();
    void setAutoConnect();
    void onPortAutoConTriggered();
    void onDevAutoConTriggered();
    void setHotkeys();
    void setHotkeys(CUsbHubItem *item);
    void setAutoDisconnect();
    void onPortAutoDisconTriggered();
    void setUserPortKeys();
    void setSystemPortKeys();
    void setUserPortKey();
    void setSystemPortKey();
    void showSlotPrefDlg();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void createCentralWidget();
    void createPropertiesHeader();
    void updatePropertiesToggleButton();
    void setColorSchemePictures(ColorScheme scheme);
    void applyColorSchemeStyleSheet(ColorScheme scheme);
    void restoreHeaderState();
    void updateRefreshEnabled();
    void startRefreshTimer();
    // Filled by the menus, the quick search, the tray, the hotkeys and the
    // selection list.
    void createActions();
    void createFilterCombo();
    void createQuickSearch();
    void createTrayIcon();
    void saveFilter();
    void storeQuickSearchCurrent();
    // The view filter and the quick-search history ("search.ini").
    void restoreFilter();
    void loadQuickSearchCache();
    void restoreQuickSearchCurrent();
    void storeQuickSearchCache();
    // One wait for the service's hello; true when it came and the request
    // channel connects.
    bool runServiceWait();
    void closeForMissingService();

    // The file of the last export; empty until then or after a cancel.
    QString m_selectionListFileName;

    // Port activation and release, server refresh and the tray.
    void activateDeviceItem(CUsbDeviceItem *item);
    ServiceResult requestPlugin(CUsbDeviceItem *item, int interfaceIndex);
    // Greys the server's row after a failed probe or connect.
    void markUnreachable(CUsbDeviceServer *server);
    // "CmdPlugout" or "CmdEject" for one row, with its report.
    ServiceResult releaseDevice(CUsbDeviceItem *item, bool eject);
    // The result's text in the status bar, and in a critical box.
    void reportPortResult(ServiceResult code, bool withBox);
    // False (with the reason in the status bar) when the port connects by
    // itself and this user may not set that up.
    bool mayReleaseByHand(const CUsbHubItem *port);
    // Yes or Cancel in the box that warns of a port that connects by itself.
    bool confirmRelease(const QString &title, const QString &text, bool information);
    // The tree's refresh request, run from the event loop on the row found
    // again by address and name: the row may be gone by then.
    void refreshLater(CUsbDevSrvItem *item, bool statusFromCache);

    // Selection list: loading, storing, adding and probing servers, certificates.
public:
    void loadInitialSettings();
    void loadSettings(QSettings::Scope scope, QSettings::Format format);
    void loadSelectionList(QSettings *store, bool lookUp);
    void migrateMyDevices(QSettingsEx &store);

private:
    // One row of storeMyDevices without a file name: the row's group in the
    // rule's store, its host-name moves in both stores. False when a
    // system-scope change reached neither the service nor the local file.
    [[nodiscard]] bool storeServerRow(const CUsbDevSrvItem *row);
    void warnNotStoredForAllUsers();
    // The main list's row of a server object: by its DNS name, else by address.
    CUsbDevSrvItem *findRowOf(CUsbDevSrvWidget *list, CUsbDeviceServer *server) const;
    // The one selected row when it is a server row, else null.
    CUsbDevSrvItem *singleSelectedServerRow() const;

    QString m_quickSearchText;

    QTimer m_refreshTimer;
    QPointer<CRyxServiceManager> m_serviceManager;
    QPointer<CSearchDlg> m_searchDlg;
    QPointer<CSlpMulticastScanner> m_slpScanner;
    ColorSchemeWatcher *m_colorSchemeWatcher = nullptr;
    QList<QHostAddress> m_addedServerAddresses;
    // The tree header's state from the last run, applied once the columns exist.
    QByteArray m_headerState;
    bool m_waiting = false;
    bool m_closing = false;

    // Hotkeys and the port settings dialog. The menus connect setHotkeys()
    // and showSlotPrefDlg(), declared with the other slots.
public:
    // Registers the stored hotkeys afresh; the old objects go only after
    // the new ones grabbed, so a combination kept stays grabbed throughout.
    void loadHotkeys();
    // The first registration of a combination wins.
    void registerHotkey(const HOTKEY_ENTRY &entry);
    void unregisterHotkey(const HOTKEY_ENTRY &entry);
    QList<RyxGlobalShortcut *> hotkeys() const;
    HotkeyPressHandler &hotkeyPressHandler();

private:
    // Deleted with the window, while the application and its display live.
    std::vector<std::unique_ptr<RyxGlobalShortcut>> m_hotkeys;
    std::unique_ptr<HotkeyPressHandler> m_hotkeyPress;

    // Menus, their actions and the action-state rules. The actions are
    // public like the form's widgets: the state rules, the context menu and
    // the port settings reach the same objects.
public:
    // The rules for one row, which may be null; run as a menu opens.
    void updatePortActions(QTreeWidgetItem *item);
    void updateServerActions(CUsbDevSrvItem *server);

    QMenu *m_programMenu = nullptr;
    QMenu *m_selectionListMenu = nullptr;
    QMenu *m_serverMenu = nullptr;
    QMenu *m_portMenu = nullptr;
    QMenu *m_helpMenu = nullptr;
    QAction *m_editAction = nullptr;
    QAction *m_exportAction = nullptr;
    QAction *m_refreshListAction = nullptr;
    QAction *m_configureAction = nullptr;
    QAction *m_setIpAction = nullptr;
    QAction *m_serverAutoConnectAction = nullptr;
    QAction *m_serverAutoDisconnectAction = nullptr;
    QAction *m_serverUserPortKeysAction = nullptr;
    QAction *m_serverSystemPortKeysAction = nullptr;
    QAction *m_addAction = nullptr;
    QAction *m_serverRemoveAction = nullptr;
    QAction *m_acceptCertAction = nullptr;
    QAction *m_removeCertAction = nullptr;
    QAction *m_serverRefreshAction = nullptr;
    QAction *m_activateAction = nullptr;
    QAction *m_deactivateAction = nullptr;
    QAction *m_requestAction = nullptr;
    QAction *m_portRemoveAction = nullptr;
    QAction *m_portAutoConnectAction = nullptr;
    QAction *m_portAutoDisconnectAction = nullptr;
    QAction *m_devAutoConnectAction = nullptr;
    QAction *m_hotkeyAction = nullptr;
    QAction *m_userPortKeyAction = nullptr;
    QAction *m_systemPortKeyAction = nullptr;
    QAction *m_settingsAction = nullptr;
    QAction *m_favoriteAction = nullptr;
    QAction *m_onlineHelpAction = nullptr;
    QAction *m_licensesAction = nullptr;
    QAction *m_checkUpdatesAction = nullptr;
    // Del, for both Remove entries: two enabled actions with one key would
    // make Qt run neither, so the entries only show it.
    QShortcut *m_removeShortcut = nullptr;

private:
    // A wait reached the service once: later waits follow a drop.
    bool m_serviceGreeted = false;
    int m_initialSettingsLoads = 0;
    int m_automaticUpdateChecks = 0;

    // Port activation and release, server refresh and the tray.
    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_trayMenu = nullptr;
    QAction *m_showHideAction = nullptr;
    QAction *m_optionsAction = nullptr;
    QAction *m_aboutAction = nullptr;
    QAction *m_quitAction = nullptr;
    QString m_lastTrayMessage;

    // Port requests, options editing and the selection-list import.
public:
    // Reads an exported file into the list and the server cache and hands
    // its servers on for probing; the settings store is not written.
    void loadSelectionListFile(const QString &fileName);

    // The update check, the about box, the licence texts and the help pages.
public:
    // The running or last check's flow; made with the first check.
    UpdateCheck *updateCheck();
    // The dialog of the running check; null when there is none.
    CUpdateCheckDlg *updateCheckDlg() const;

private:
    void checkForUpdates();
    // A GET for this path on the update server; the release list's path
    // asks for the list, any other path for release notes.
    void requestUpdateFile(const QString &path);

    QPointer<UpdateCheck> m_updateCheck;

    // Port automation and port keys. The menus connect the slots declared
    // with the others; autoConnect false edits the user's keys, true the
    // keys the service uses.
public:
    void showPortKeysDlg(bool autoConnect);
    void showPortKeyDlg(bool autoConnect);

private:
    CUsbDevSrvItem *listedServerRow() const;
    CUsbHubItem *listedPortRow() const;
    // After a dialog: the warning for a change not stored for all users,
    // then the pane rebuilt (null address) or the server refreshed, a second
    // later; nothing after Cancel.
    void finishPortEdit(PortEditOutcome outcome, const QHostAddress &refreshServer);
};

// The one main window, set by main once it is built.
extern CVUsbManager *mainWindow;

// The style sheet of the whole application for a colour scheme.
QString colorSchemeStyleSheet(ColorScheme scheme);
