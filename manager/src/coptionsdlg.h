#pragma once

// The modal "Options" dialog: the system-wide options for an administrator,
// the host-name display and the user's own hotkeys for everybody. The main
// window fills it through the setters, runs it and, on OK, calls save().
//   COptionsDlg dialog(this);
//   dialog.m_tabWidget->setCurrentIndex(0);
//   if (dialog.exec() == QDialog::Accepted) dialog.save();

#include "addresslists.h"
#include "ui_optionsdlg.h"
#include "webproxysettings.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QHostAddress>
#include <QList>
#include <QSettings>
#include <QString>

class CRangesTreeItem;
class QAbstractButton;
class QTreeWidget;
class QTreeWidgetItem;

class COptionsDlg : public QDialog, public Ui::OptionsDlg
{
    Q_OBJECT

public:
    explicit COptionsDlg(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~COptionsDlg() override;

    void setWebProxySettings(const WEB_PROXY_SETTINGS &settings);
    // An id without an item selects the first one.
    void setLanguage(unsigned langId);
    void setShowHostNames(bool showHostNames);
    void setGlobalSelectionList(bool global);
    // 1 IPv4, 2 IPv6, 3 both; anything else counts as 1.
    void setIpProtocolSupport(unsigned mode);
    // 0 none, 1 standard, anything else speed-optimised; kept as given.
    void setUsbstorOptimizationMode(unsigned mode);
    // An address or range already listed keeps its row and check state.
    QTreeWidgetItem *addMulticastAddress(const QHostAddress &address, bool enabled);
    CRangesTreeItem *addIpRange(const AddressRange &range, bool enabled);
    // The SOCKS fields from the system settings.
    void loadRYXProxySettings();

    unsigned ipProtocolSupport() const;
    bool isGlobalSelectionList() const;
    // A port that is empty, not a number or above 65535 is 0.
    WEB_PROXY_SETTINGS webProxySettings() const;

    // An administrator writes the system options through the service and is
    // told when they did not reach it; everybody else writes only his
    // host-name display and hotkeys.
    void save();

public Q_SLOTS:
    void displayButtonClicked(QAbstractButton *button);
    void onIpProtButtonClicked(QAbstractButton *button);
    void enableProxySettings(int state);
    void onRYXProxyStateChanged(int state);

private:
    struct DeviceKey
    {
        quint16 vendorId = 0;
        quint16 productId = 0;
        QString serialNumber;
    };

    void setUpSelectionListPage();
    void setUpDeviceAutoConnect();
    void setUpProgramPage();
    void setUpSearchPage();
    void setUpSecurityPage();
    void setUpHotkeys();
    void removeDeviceAutoConnectRows();
    void removeHotkeyRows();

    // Each is true when what it wrote through the service was stored.
    [[nodiscard]] bool storeOptions(QSettings::Scope scope);
    [[nodiscard]] bool storeShowFqdn(QSettings::Scope scope);
    [[nodiscard]] bool storeDynamicActivateList();
    void storeHotkeys();
    int storeWaitLeftMs() const;

    unsigned m_usbstorOptimizationMode = 1;
    // Entries the user removed; the save drops them from what is stored then.
    QList<DeviceKey> m_removedDevices;
    // One budget for every answer a save waits for.
    QDeadlineTimer m_storeDeadline;
    // False where the hotkey list was never read (Wayland): the stored
    // hotkeys, set up under X11, are then left as they are.
    bool m_hotkeysShown = false;
};
