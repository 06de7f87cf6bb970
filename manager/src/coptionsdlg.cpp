/*
 * Shows the program's options, page by page, and writes them back on save(). The constructor
 * builds the pages and itself reads only the auto-connect devices and the hotkeys; the other
 * values come in through the setters, the add methods and loadRYXProxySettings(). Permissions
 * decide which groups can be edited, and pages with nothing to offer are removed. save() writes
 * everything for an administrator, but only the host name display and the hotkeys for other users.
 * Removed devices are remembered as keys and taken out of a freshly read list, and the waits of
 * one save share a single deadline.
 */
#include "coptionsdlg.h"

#include "autoconnectsettings.h"
#include "cmctreewidget.h"
#include "crangestreeitem.h"
#include "crangestreewidget.h"
#include "csearchsettings.h"
#include "localaddresses.h"
#include "managerseams.h"
#include "manageroptions.h"
#include "permissions.h"
#include "rowtexts.h"
#include "storagerule.h"

#include <core/local/qsettingsex.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <QButtonGroup>
#include <QCoreApplication>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeySequence>
#include <QMessageBox>

#include <algorithm>

// Outside any namespace, as Q_INIT_RESOURCE needs: a static library's
// resources are linked in only when something refers to them.
static void initOptionsDialogResources()
{
    Q_INIT_RESOURCE(optionsdlg);
    // The preview shows the device list's server icon.
    Q_INIT_RESOURCE(devicelist);
}

namespace {

namespace K = SettingsKeys;

// Item-data roles of the device and hotkey rows.
constexpr int DeviceIdRole = Qt::UserRole + 3;
constexpr int DeviceNameRole = Qt::UserRole + 4;
// The hotkey roles are set on column 1 of a row and hold what storeHotkeys() writes back; the
// translated cell text could not be parsed for it.
constexpr int HotkeyActionRole = Qt::UserRole;
constexpr int HotkeyPortRole = Qt::UserRole + 1;
constexpr int HotkeyHostRole = Qt::UserRole + 2;

// A wait that runs out drops the store channel, so the later waits of one
// save return at once and the whole save stays near this.
constexpr int StoreWaitMs = 2000;

const char *const PreviewAddress = "192.168.1.28";
const char *const PreviewHostName = "ryxserver.example.com";

// The result only points to the name and copies nothing, so it suits constants that live as long
// as the program.
QLatin1String key(const char *name)
{
    return QLatin1String(name);
}

// A device without a stored name is still recognizable by its ID, which then stands alone in the
// cell.
QString idText(const QString &name, quint16 id)
{
    return name.isEmpty() ? hexWordText(id, false) : name + hexWordText(id, true);
}

// A shortcut may come back as a QKeySequence, the form storeHotkeys() writes, or as plain text,
// which is parsed here.
QKeySequence storedKeySequence(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QKeySequence)
        return value.value<QKeySequence>();
    return QKeySequence(value.toString());
}

void setWidgetsEnabled(std::initializer_list<QWidget *> widgets, bool enabled)
{
    for (QWidget *widget : widgets)
        widget->setEnabled(enabled);
}

// Port 0 means that none is set and shows as an empty field; webProxySettings() turns the empty
// field back into 0.
QString portText(quint32 port)
{
    return port == 0 ? QString() : QString::number(port);
}

} // namespace

COptionsDlg::COptionsDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    // The resources must be registered before setupUi() builds widgets that may load icons from
    // them.
    initOptionsDialogResources();
    setupUi(this);
    setWindowTitle(tr("Options"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // Tabs are looked up by their page widget, since removing a page later shifts the positions of
    // those behind it.
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_searchTab), tr("Network Scan"));
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_generalTab), tr("Program"));
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_autoTab), tr("Automatisms"));
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_selectionListTab), tr("Selection List"));
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_securityTab), tr("Security"));
    m_tabWidget->setTabText(m_tabWidget->indexOf(m_hotkeyTab), tr("Hotkeys"));

    setUpSelectionListPage();
    m_autoStartGroupBox->hide(); // starting with the desktop is not offered on this platform
    setUpDeviceAutoConnect();
    setUpProgramPage();
    setUpSearchPage();
    setUpSecurityPage();
    setUpHotkeys();

    m_okButton->setText(tr("OK"));
    m_cancelButton->setText(tr("Cancel"));
}

COptionsDlg::~COptionsDlg() = default;

void COptionsDlg::setUpSelectionListPage()
{
    const bool systemOptions = hasPermission(PermissionKind::SystemOptions);

    m_listModeGroupBox->setTitle(tr("Selection List Mode"));
    m_globalSelectionListButton->setText(tr("Global selection list"));
    m_userSelectionListButton->setText(tr("User selection list"));
    m_USBPortsViewModeGB->setTitle(tr("Display mode USB port"));
    m_USBPortsViewModeShowAllRB->setText(tr("Show all USB ports"));
    m_USBPortsViewModeShowAttachedRB->setText(tr("Show only USB ports that have USB devices attached"));
    // This group has a permission of its own, so it can be open to a user for whom the system
    // options are locked, and the other way round.
    m_listModeGroupBox->setEnabled(hasPermission(PermissionKind::GlobalSelectionListOption));
    // Only an administrator's save writes the display mode.
    m_USBPortsViewModeGB->setEnabled(systemOptions);

    m_autoRefreshGroupBox->setTitle(tr("Automatic Refresh"));
    m_autoRefreshLabel->setText(tr("Interval"));
    m_autoRefreshEdit->setSuffix(QLatin1Char(' ') + tr("sec"));
    m_autoRefreshGroupBox->setEnabled(systemOptions);

    // Although hidden, the buttons in this group hold the value that setShowHostNames() sets and
    // storeShowFqdn() saves.
    m_displayGroupBox->hide();
    m_displayGroupBox->setTitle(tr("View"));
    m_displayIpAddressButton->setText(tr("Display IP addresses"));
    m_displayHostnameButton->setText(tr("Display host names"));
    m_previewLabel->setText(tr("Preview"));
    auto *displayButtons = new QButtonGroup(this);
    displayButtons->addButton(m_displayIpAddressButton);
    displayButtons->addButton(m_displayHostnameButton);
    // buttonClicked comes from the user's clicks, not from setChecked(), so setShowHostNames() has
    // to call the slot itself to update the preview.
    connect(displayButtons, &QButtonGroup::buttonClicked, this, &COptionsDlg::displayButtonClicked);
}

void COptionsDlg::setUpDeviceAutoConnect()
{
    m_devAutoConGroupBox->setTitle(tr("Vuvurov-Odevezuv"));
    QSettingsEx settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(key(K::options));
    const QList<DYNAMIC_ACTIVATE_ENTRY> entries = readAutoConnectArray(settings);
    settings.endGroup();
    // With no entries the whole page goes. The remove button is then not connected, so nothing
    // enters m_removedDevices and storeDynamicActivateList() has nothing to do.
    if (entries.isEmpty()) {
        m_devAutoConGroupBox->hide();
        m_tabWidget->removeTab(m_tabWidget->indexOf(m_autoTab));
        return;
    }
    m_devAutoConTW->setColumnCount(3);
    m_devAutoConTW->setHeaderLabels({tr("Manufacturer"), tr("Product"), tr("Serial number")});
    for (const DYNAMIC_ACTIVATE_ENTRY &entry : entries) {
        auto *item = new QTreeWidgetItem(m_devAutoConTW);
        item->setText(0, idText(entry.manufacturer, entry.vendorId));
        item->setText(1, idText(entry.product, entry.productId));
        item->setText(2, entry.serialNumber);
        // The numeric IDs are kept beside the formatted text, because
        // removeDeviceAutoConnectRows() needs them to identify the entry. The serial number is
        // read back from its cell, where it stands unchanged.
        item->setData(0, DeviceIdRole, int(entry.vendorId));
        item->setData(1, DeviceIdRole, int(entry.productId));
        item->setData(0, DeviceNameRole, entry.manufacturer);
        item->setData(1, DeviceNameRole, entry.product);
    }
    m_devAutoConTW->resizeColumnToContents(0);
    m_devAutoConTW->resizeColumnToContents(1);
    // There is at least one row here, so topLevelItem(0) exists, and the Delete shortcut has a row
    // to act on at once.
    m_devAutoConTW->setCurrentItem(m_devAutoConTW->topLevelItem(0));
    m_removeDevAutoConButton->setShortcut(QKeySequence(QKeySequence::Delete));
    connect(m_removeDevAutoConButton, &QToolButton::clicked, this, &COptionsDlg::removeDeviceAutoConnectRows);
    m_devAutoConGroupBox->setEnabled(hasPermission(PermissionKind::SystemOptions));
}

void COptionsDlg::setUpProgramPage()
{
    const bool systemOptions = hasPermission(PermissionKind::SystemOptions);

    m_langGroupBox->setTitle(tr("Program Language"));
    // The number becomes the data of the combo box item, and setLanguage() searches for it.
    // English comes first because an unknown number falls back to index 0.
    const struct
    {
        unsigned langId;
        QString name;
    } languages[] = {
        {1033, QStringLiteral("English")},
        {1031, QStringLiteral("Deutsch")},
        {1036, QStringLiteral("Français")},
        {1034, QStringLiteral("Español")},
        {1040, QStringLiteral("Italiano")},
        {2070, QStringLiteral("Português")},
        {1041, QStringLiteral("日本語") + tr(" (Japanese)")},
        {2052, QStringLiteral("简体中文") + tr(" (Chinese simplified)")},
        {1028, QStringLiteral("繁體中文") + tr(" (Chinese traditional)")},
        {1042, QStringLiteral("번역") + tr(" (Korean)")},
    };
    for (const auto &language : languages)
        m_langComboBox->addItem(language.name, language.langId);
    m_langGroupBox->hide();

    m_trayIconGroupBox->setTitle(tr("Program Messages"));
    m_trayIconDescriptionLabel->setText(tr("Display a message in the following case") + QLatin1Char(':'));
    m_pluggedInPeriodCheckBox->setText(tr("A port is connected for the following time period") + QLatin1Char(':'));
    m_pluggedInPeriodSpinBox->setSuffix(QLatin1Char(' ') + tr("min"));
    m_showConTimeoutMsgCheckBox->setText(tr("A port is connected for a limited period of time."));
    // Two different locks: without the permission the whole group is disabled, while a missing
    // system tray takes away only the message for long connections and leaves the time-out option
    // usable.
    if (!systemOptions) {
        m_trayIconGroupBox->setEnabled(false);
    } else if (!ManagerSeams::isSystemTrayAvailable()) {
        // The message is a tray balloon.
        setWidgetsEnabled({m_pluggedInPeriodCheckBox, m_pluggedInPeriodSpinBox}, false);
    }

    auto *protocolButtons = new QButtonGroup(this);
    protocolButtons->addButton(m_ipv4RB);
    protocolButtons->addButton(m_ipv6RB);
    protocolButtons->addButton(m_ipv4_and_ipv6RB);
    connect(protocolButtons, &QButtonGroup::buttonClicked, this, &COptionsDlg::onIpProtButtonClicked);
    m_ipProtSupGroupBox->setTitle(tr("IP protocol support"));
    m_ipv4RB->setText(tr("IPv4"));
    m_ipv6RB->setText(tr("IPv6"));
    m_ipv4_and_ipv6RB->setText(tr("IPv4 and IPv6"));
    m_dnsGroupBox->setTitle(tr("DNS"));
    m_dnsPrefProtLabel->setText(tr("Prefer addresses of type"));
    m_dnsPreferIPv4RB->setText(tr("IPv4"));
    m_dnsPreferIPv6RB->setText(tr("IPv6"));
    if (!systemOptions) {
        // Each button on its own: the main window enables the group again
        // when no device is activated.
        setWidgetsEnabled({m_ipProtSupGroupBox, m_ipv4RB, m_ipv6RB, m_ipv4_and_ipv6RB, m_dnsGroupBox}, false);
    }

    m_updateGroupBox->setTitle(tr("Program Update"));
    m_updateCheckBox->setText(tr("Check for updates"));
    m_proxyCheckBox->setText(tr("Proxy server"));
    m_proxyPortLabel->setText(tr("Port"));
    m_proxyUserLabel->setText(tr("User name"));
    m_proxyPassLabel->setText(tr("Password"));
    connect(m_proxyCheckBox, &QCheckBox::stateChanged, this, &COptionsDlg::enableProxySettings);
    // One validator, owned by the dialog, serves both port fields. It lets a field be empty while
    // typing, so the code that reads the ports still has to check whether the conversion
    // succeeded.
    auto *portValidator = new QIntValidator(0, 65535, this);
    m_proxyPortEdit->setValidator(portValidator);
    m_RYXProxyPortLE->setValidator(portValidator);
    m_updateGroupBox->setEnabled(systemOptions);
    if (!isUpdateEnabled())
        m_updateGroupBox->hide();

    m_usbstorOptGroupBox->setTitle(tr("USB transfer optimization (for mass storage devices)"));
    m_usbstorOptNoneRB->setText(tr("None"));
    m_usbstorOptStandardRB->setText(tr("Standard"));
    m_usbstorOptSpeedRB->setText(tr("Speed-optimized"));
    auto *usbstorButtons = new QButtonGroup(this);
    // The button IDs are the stored mode numbers, so the handler can take the ID over as it is.
    usbstorButtons->addButton(m_usbstorOptNoneRB, 0);
    usbstorButtons->addButton(m_usbstorOptStandardRB, 1);
    usbstorButtons->addButton(m_usbstorOptSpeedRB, 2);
    // Switching buttons toggles two of them, the old one off and the new one on; only the one that
    // is now checked may set the mode. Unlike a click signal, this one also follows setChecked().
    connect(usbstorButtons, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            m_usbstorOptimizationMode = unsigned(id);
    });
    m_usbstorOptGroupBox->setEnabled(systemOptions);
    // The group is not shown, but storeOptions() still saves the mode that
    // setUsbstorOptimizationMode() was given.
    m_usbstorOptGroupBox->hide();
}

// Prepares the two trees without rows; addMulticastAddress() and addIpRange() fill them
// afterwards.
void COptionsDlg::setUpSearchPage()
{
    const bool systemOptions = hasPermission(PermissionKind::SystemOptions);

    m_searchDescriptionLabel->setText(
        tr("Depending on your network structure, you can define different search parameters for scanning the network."));
    m_mcGroupBox->setTitle(tr("Multicast Search"));
    m_mcTreeWidget->setColumnCount(1);
    m_mcTreeWidget->setRootIsDecorated(false);
    m_mcTreeWidget->setHeaderLabels({tr("Local network interfaces")});
    m_mcTreeWidget->header()->setSectionsClickable(true);
    m_rangesGroupBox->setTitle(tr("IP Range Search"));
    m_rangesTreeWidget->setColumnCount(1);
    m_rangesTreeWidget->setRootIsDecorated(false);
    m_rangesTreeWidget->setHeaderLabels({tr("IP ranges")});
    m_rangesTreeWidget->header()->setSectionsClickable(true);
    // Adding and removing ranges is left to the tree itself. The dialog looks at the rows again
    // only when storeOptions() saves them.
    connect(m_addIpRangeButton, &QToolButton::clicked, m_rangesTreeWidget, &CRangesTreeWidget::add);
    connect(m_removeIpRangeButton, &QToolButton::clicked, m_rangesTreeWidget, &CRangesTreeWidget::remove);
    m_mcGroupBox->setEnabled(systemOptions);
    m_rangesGroupBox->setEnabled(systemOptions);
}

void COptionsDlg::setUpSecurityPage()
{
    const bool systemOptions = hasPermission(PermissionKind::SystemOptions);

    m_enhancedSecurityGroupBox->setTitle(tr("Enhanced security"));
    m_certificateVerificationCheckBox->setText(tr("Certificate verification for encrypted connections"));
    m_enhancedSecurityGroupBox->setEnabled(systemOptions);
    m_RYXProxyGroupBox->setTitle(tr("Proxy Access to RYX devices"));
    m_RYXProxyCB->setText(tr("SOCKS v5 Host"));
    m_RYXProxyPortLabel->setText(tr("Port"));
    m_RYXProxyUserLabel->setText(tr("User"));
    m_RYXProxyPassLabel->setText(tr("Password"));
    m_RYXProxyExceptionsLabel->setText(tr("Exceptions"));
    m_RYXProxyExceptionsExample->setText(tr("Example: 192.168.1.1, 192.168.2.0/24"));
    connect(m_RYXProxyCB, &QCheckBox::stateChanged, this, &COptionsDlg::onRYXProxyStateChanged);
    m_RYXProxyGroupBox->setEnabled(systemOptions);
}

void COptionsDlg::setUpHotkeys()
{
    if (ManagerSeams::platformName() == QLatin1String("wayland")) {
        // Global shortcuts cannot be grabbed there.
        m_tabWidget->removeTab(m_tabWidget->indexOf(m_hotkeyTab));
        return;
    }
    // Lets storeHotkeys() rewrite the stored list. The early return for Wayland leaves the flag
    // unset, so that saving there does not erase the user's hotkeys because of a table that was
    // never filled.
    m_hotkeysShown = true;
    QSettings::Scope scope = QSettings::SystemScope;
    QSettings::Format format = QSettings::NativeFormat;
    // Only the format is used from this call: the hotkeys belong to the user, so the scope is
    // fixed below. storeHotkeys() has to open the same settings, or it would write to a place that
    // is not read here.
    settingsScopeAndFormat(scope, format);
    QSettings settings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    const int count = settings.beginReadArray(key(K::hotkeys));
    if (count <= 0) {
        // The array has to be closed on this path too, since beginReadArray() opened it even for
        // an empty list.
        settings.endArray();
        m_tabWidget->removeTab(m_tabWidget->indexOf(m_hotkeyTab));
        return;
    }
    m_hotkeyTW->setColumnCount(2);
    m_hotkeyTW->setHeaderLabels({tr("Keyboard shortcut"), tr("Action")});
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        const QString host = settings.value(key(K::host)).toString();
        const quint8 port = quint8(settings.value(key(K::slot)).toUInt());
        const quint8 action = quint8(settings.value(key(K::action)).toUInt());
        const QKeySequence sequence = storedKeySequence(settings.value(key(K::shortcut)));
        auto *item = new QTreeWidgetItem(m_hotkeyTW);
        // storeHotkeys() parses this cell with the same NativeText format, so both places must
        // change together.
        item->setText(0, sequence.toString(QKeySequence::NativeText));
        item->setText(1, tr("Activate/Deactivate port %1 on %2").arg(port).arg(host));
        item->setData(1, HotkeyActionRole, int(action));
        item->setData(1, HotkeyPortRole, int(port));
        item->setData(1, HotkeyHostRole, host);
    }
    settings.endArray();
    m_hotkeyTW->resizeColumnToContents(0);
    m_hotkeyTW->setCurrentItem(m_hotkeyTW->topLevelItem(0));
    m_hotkeyTW->setFocus();
    m_removeHotkeyButton->setEnabled(true);
    m_removeHotkeyButton->setShortcut(QKeySequence(QKeySequence::Delete));
    connect(m_removeHotkeyButton, &QToolButton::clicked, this, &COptionsDlg::removeHotkeyRows);
}

// Only notes and hides the removal; the settings stay untouched until storeDynamicActivateList()
// runs, so a cancelled dialog loses nothing.
void COptionsDlg::removeDeviceAutoConnectRows()
{
    const QList<QTreeWidgetItem *> selected = m_devAutoConTW->selectedItems();
    for (QTreeWidgetItem *item : selected) {
        // The key must be taken before the rows are deleted below, because it is read from the
        // item.
        m_removedDevices.append({quint16(item->data(0, DeviceIdRole).toUInt()),
                                 quint16(item->data(1, DeviceIdRole).toUInt()), item->text(2)});
    }
    // Deleting an item also takes it out of its tree. The loop runs over a separate list of the
    // selection, which the tree does not change meanwhile.
    qDeleteAll(selected);
    m_removeDevAutoConButton->setEnabled(m_devAutoConTW->topLevelItemCount() > 0);
}

void COptionsDlg::removeHotkeyRows()
{
    // No record is needed here, unlike for the devices: storeHotkeys() writes the whole list anew
    // from the rows that are left.
    qDeleteAll(m_hotkeyTW->selectedItems());
    m_removeHotkeyButton->setEnabled(m_hotkeyTW->topLevelItemCount() > 0);
}

void COptionsDlg::setWebProxySettings(const WEB_PROXY_SETTINGS &settings)
{
    m_proxyCheckBox->setChecked(settings.enabled);
    m_proxyAddrEdit->setText(settings.address);
    m_proxyPortEdit->setText(portText(settings.port));
    m_proxyUserEdit->setText(settings.user);
    m_proxyPassEdit->setText(settings.password);
    // setChecked() signals nothing when the box already had that state, so the fields are enabled
    // or disabled here in any case.
    enableProxySettings(settings.enabled);
}

void COptionsDlg::setLanguage(unsigned langId)
{
    const int index = m_langComboBox->findData(langId);
    // findData() returns -1 for a language that is not listed, and the first entry is shown then.
    m_langComboBox->setCurrentIndex(index < 0 ? 0 : index);
}

void COptionsDlg::setShowHostNames(bool showHostNames)
{
    QRadioButton *button = showHostNames ? m_displayHostnameButton : m_displayIpAddressButton;
    button->setChecked(true);
    displayButtonClicked(button);
}

void COptionsDlg::setGlobalSelectionList(bool global)
{
    m_globalSelectionListButton->setChecked(global);
    m_userSelectionListButton->setChecked(!global);
}

// Takes the codes that ipProtocolSupport() returns: 1 for IPv4, 2 for IPv6, 3 for both. Any other
// number is treated as IPv4.
void COptionsDlg::setIpProtocolSupport(unsigned mode)
{
    switch (mode) {
    case 2:
        m_ipv6RB->setChecked(true);
        // Setting a button from code does not run onIpProtButtonClicked(), so each case repeats
        // what a click would do to the range group and the DNS group.
        m_rangesGroupBox->hide();
        m_dnsGroupBox->setEnabled(false);
        break;
    case 3:
        m_ipv4_and_ipv6RB->setChecked(true);
        m_rangesGroupBox->show();
        // A preferred address type matters only when both protocols are in use. The permission is
        // asked again, because enabling the group here would otherwise undo the lock from
        // setUpProgramPage().
        m_dnsGroupBox->setEnabled(hasPermission(PermissionKind::SystemOptions));
        break;
    default:
        m_ipv4RB->setChecked(true);
        m_rangesGroupBox->show();
        m_dnsGroupBox->setEnabled(false);
        break;
    }
}

// A mode of 5 checks the last button, whose handler may set 2; the final assignment restores 5, so
// saving without a change by the user writes 5 again.
void COptionsDlg::setUsbstorOptimizationMode(unsigned mode)
{
    if (mode == 0)
        m_usbstorOptNoneRB->setChecked(true);
    else if (mode == 1)
        m_usbstorOptStandardRB->setChecked(true);
    else
        m_usbstorOptSpeedRB->setChecked(true);
    // After the buttons: their group would store 2 for any larger mode.
    m_usbstorOptimizationMode = mode;
}

QTreeWidgetItem *COptionsDlg::addMulticastAddress(const QHostAddress &address, bool enabled)
{
    // An address that is already listed keeps its row and its check mark; the enabled argument
    // counts only for a new row.
    if (QTreeWidgetItem *item = findAddressItem(m_mcTreeWidget, address))
        return item;
    return newAddressItem(m_mcTreeWidget, address, enabled);
}

CRangesTreeItem *COptionsDlg::addIpRange(const AddressRange &range, bool enabled)
{
    // As with the addresses, a range that is already there is returned as it is, and enabled is
    // ignored.
    if (CRangesTreeItem *item = findRangeItem(m_rangesTreeWidget, range))
        return item;
    return newRangeItem(m_rangesTreeWidget, range, enabled);
}

void COptionsDlg::loadRYXProxySettings()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(key(K::options));
    // 4 (SOCKS4) is not offered: it shows unchecked and is saved as 0.
    const quint8 type = quint8(readSetting(settings, SettingsDefaults::RYXProxyType));
    // Type 5 is the only one the box stands for, and storeOptions() writes 5 or 0 back.
    m_RYXProxyCB->setChecked(type == 5);
    m_RYXProxyHostLE->setText(settings.value(key(K::RYXProxyHost)).toString());
    m_RYXProxyPortLE->setText(portText(quint16(readSetting(settings, SettingsDefaults::RYXProxyPort))));
    // User name and password go through readStoredSecret() here and through storedSecretValue()
    // when saved; the two belong together.
    m_RYXProxyUserLE->setText(readStoredSecret(settings.value(key(K::RYXProxyUser))));
    m_RYXProxyPassLE->setText(readStoredSecret(settings.value(key(K::RYXProxyPass))));
    m_RYXProxyExceptionsLE->setText(settings.value(key(K::RYXProxyExceptions)).toString());
    settings.endGroup();
    // Called directly because setChecked() stays silent when the state does not change, for
    // example when the box was unchecked and the stored type is 0.
    onRYXProxyStateChanged(m_RYXProxyCB->checkState());
}

unsigned COptionsDlg::ipProtocolSupport() const
{
    if (m_ipv4RB->isChecked())
        return 1;
    if (m_ipv6RB->isChecked())
        return 2;
    if (m_ipv4_and_ipv6RB->isChecked())
        return 3;
    // With no button checked the answer is IPv4, the same default that setIpProtocolSupport()
    // uses.
    return 1;
}

bool COptionsDlg::isGlobalSelectionList() const
{
    return m_globalSelectionListButton->isChecked();
}

WEB_PROXY_SETTINGS COptionsDlg::webProxySettings() const
{
    WEB_PROXY_SETTINGS settings;
    settings.enabled = m_proxyCheckBox->isChecked();
    settings.address = m_proxyAddrEdit->text();
    bool ok = false;
    const uint port = m_proxyPortEdit->text().toUInt(&ok);
    // An empty field fails the conversion and gives 0, "8080" gives 8080, and a number above 65535
    // gives 0 as well.
    settings.port = ok && port <= 65535 ? port : 0;
    settings.user = m_proxyUserEdit->text();
    settings.password = m_proxyPassEdit->text();
    return settings;
}

void COptionsDlg::displayButtonClicked(QAbstractButton *button)
{
    if (button == m_displayIpAddressButton)
        m_previewHostLabel->setText(QLatin1String(PreviewAddress));
    else if (button == m_displayHostnameButton)
        m_previewHostLabel->setText(QLatin1String(PreviewHostName));
}

// Runs after the clicked button is already checked, so ipProtocolSupport() below returns the new
// mode.
void COptionsDlg::onIpProtButtonClicked(QAbstractButton *button)
{
    // No permission check is needed here: without the permission each of these buttons is disabled
    // and cannot be clicked.
    m_dnsGroupBox->setEnabled(button == m_ipv4_and_ipv6RB && button->isChecked());
    // A copy: the running program takes the list only from an accepted dialog.
    CSearchSettings rebuilt = searchSettings();
    rebuildMulticastInterfaces(rebuilt, int(ipProtocolSupport()));
    // The tree is emptied first, or addMulticastAddress() would keep rows of the protocol just
    // left. The new check marks come from the rebuilt settings, not from the old rows.
    m_mcTreeWidget->clear();
    for (const CSearchSettings::MulticastInterface &entry : std::as_const(rebuilt.mcAddresses))
        addMulticastAddress(entry.address, entry.enabled);
    // The ranges are IPv4 addresses, so the group disappears when only IPv6 is chosen.
    m_rangesGroupBox->setVisible((button == m_ipv4RB || button == m_ipv4_and_ipv6RB) && button->isChecked());
}

void COptionsDlg::enableProxySettings(int state)
{
    // Takes a check state or a bool as a number, anything but 0 enabling the fields. The check box
    // itself is not in the list, so it can be switched on again.
    setWidgetsEnabled({m_proxyAddrEdit, m_proxyPortLabel, m_proxyPortEdit, m_proxyUserLabel, m_proxyUserEdit,
                       m_proxyPassLabel, m_proxyPassEdit},
                      state != 0);
}

void COptionsDlg::onRYXProxyStateChanged(int state)
{
    setWidgetsEnabled({m_RYXProxyHostLE, m_RYXProxyPortLabel, m_RYXProxyPortLE, m_RYXProxyUserLabel,
                       m_RYXProxyUserLE, m_RYXProxyPassLabel, m_RYXProxyPassLE, m_RYXProxyExceptionsLabel,
                       m_RYXProxyExceptionsLE, m_RYXProxyExceptionsExample},
                      state != 0);
}

void COptionsDlg::save()
{
    // Other users may change only what lies in their own settings. The remaining pages are not
    // written, and no message appears if this store fails.
    if (!ManagerSeams::isAdministrator()) {
        (void)storeShowFqdn(QSettings::UserScope);
        storeHotkeys();
        return;
    }
    // One deadline covers all waits of this save: if the options take 1500 ms, 500 ms are left for
    // the steps after them.
    m_storeDeadline = QDeadlineTimer(StoreWaitMs);
    bool stored = storeOptions(QSettings::SystemScope);
    // The call stands before the && so that it runs even when the step before it failed; the other
    // way round, one failure would skip the rest. The same holds for the device list below.
    stored = storeShowFqdn(QSettings::SystemScope) && stored;
    // The hotkeys go to the user's own settings even for an administrator, so they have no part in
    // the message about storing for all users.
    storeHotkeys();
    stored = storeDynamicActivateList() && stored;
    if (!stored) {
        // Without a word the options would be gone at the next start.
        QMessageBox::warning(parentWidget(), QCoreApplication::applicationName(),
                             tr("The options could not be saved for all users. The RYX service is not reachable or "
                                "refused the change."),
                             QMessageBox::Ok);
    }
}

// Writes all pages into the options group of the given scope and returns true only if these
// values, the multicast addresses and the ranges were all stored.
bool COptionsDlg::storeOptions(QSettings::Scope scope)
{
    QSettingsEx settings(QSettings::NativeFormat, scope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(key(K::options));
    settings.setValue(key(K::updateCheck), m_updateCheckBox->isChecked());
    const WEB_PROXY_SETTINGS proxy = webProxySettings();
    settings.setValue(key(K::proxy), proxy.enabled);
    settings.setValue(key(K::proxyAddr), proxy.address);
    settings.setValue(key(K::proxyPort), int(proxy.port));
    settings.setValue(key(K::proxyUser), proxy.user);
    // The password is passed through storedSecretValue(), while the user name of this proxy is
    // written as typed. For the SOCKS proxy further down both are converted, as
    // loadRYXProxySettings() expects.
    settings.setValue(key(K::proxyPass), storedSecretValue(proxy.password));
    settings.setValue(key(K::autoRefresh), m_autoRefreshGroupBox->isChecked());
    settings.setValue(key(K::autoRefreshValue), m_autoRefreshEdit->value());
    settings.setValue(key(K::mcSearch), m_mcGroupBox->isChecked());
    settings.setValue(key(K::ipRangeSearch), m_rangesGroupBox->isChecked());
    settings.setValue(key(K::globalSelectionList), isGlobalSelectionList());
    settings.setValue(key(K::ipProtocolSupport), ipProtocolSupport());
    settings.setValue(key(K::dnsPreferIPv6), m_dnsPreferIPv6RB->isChecked());
    // Taken from the member, not from the buttons, because the buttons cannot express a mode above
    // 2.
    settings.setValue(key(K::usbstorOptimizationMode), m_usbstorOptimizationMode);
    settings.setValue(key(K::certVerification), m_certificateVerificationCheckBox->isChecked());
    // 0 shows all ports, 1 only those with a device attached.
    settings.setValue(key(K::usbPortDisplayMode), m_USBPortsViewModeShowAllRB->isChecked() ? 0 : 1);
    settings.setValue(key(K::RYXProxyType), m_RYXProxyCB->checkState() != Qt::Unchecked ? 5 : 0);
    settings.setValue(key(K::RYXProxyHost), m_RYXProxyHostLE->text());
    bool ok = false;
    const uint socksPort = m_RYXProxyPortLE->text().toUInt(&ok);
    // An empty port field is stored as 0, which portText() shows as empty again.
    settings.setValue(key(K::RYXProxyPort), ok ? socksPort : 0u);
    settings.setValue(key(K::RYXProxyUser), storedSecretValue(m_RYXProxyUserLE->text()));
    settings.setValue(key(K::RYXProxyPass), storedSecretValue(m_RYXProxyPassLE->text()));
    settings.setValue(key(K::RYXProxyExceptions), m_RYXProxyExceptionsLE->text());
    settings.setValue(key(K::showConTimeoutWarning), m_showConTimeoutMsgCheckBox->isChecked());
    // These two groups nest inside the options group, so three endGroup() calls are needed to get
    // back to the top.
    settings.beginGroup(key(K::trayiconMessages));
    settings.beginGroup(key(K::pluggedInPeriod));
    settings.setValue(key(K::enabled), m_pluggedInPeriodCheckBox->isChecked());
    settings.setValue(key(K::value), m_pluggedInPeriodSpinBox->value());
    settings.endGroup();
    settings.endGroup();
    settings.endGroup();
    // Both results are fetched into variables first, so the ranges are written even when the
    // addresses failed; inside the && below a failure would cut the rest short.
    const bool addressesStored = storeMulticastAddresses(m_mcTreeWidget, scope);
    const bool rangesStored = storeIpRanges(m_rangesTreeWidget, scope);
    return settings.changesStored(storeWaitLeftMs()) && addressesStored && rangesStored;
}

// Kept apart from storeOptions() because it is the one option that save() also writes for users
// who are not administrators, then in their own scope.
bool COptionsDlg::storeShowFqdn(QSettings::Scope scope)
{
    QSettingsEx settings(QSettings::NativeFormat, scope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(key(K::options));
    settings.setValue(key(K::showFqdn), m_displayHostnameButton->isChecked());
    settings.endGroup();
    return settings.changesStored(storeWaitLeftMs());
}

bool COptionsDlg::storeDynamicActivateList()
{
    // Rewriting the dialog's own snapshot would bring back entries that the
    // service dropped while the dialog was open.
    if (m_removedDevices.isEmpty())
        return true;
    QSettingsEx settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(key(K::options));
    // The list is read anew: if the dialog opened with A, B and C, the service has since dropped B
    // and the user removed C, then only A is written.
    QList<DYNAMIC_ACTIVATE_ENTRY> entries = readAutoConnectArray(settings);
    // An entry goes only when vendor, product and serial number all match, so a second device of
    // the same model with another serial number stays.
    entries.removeIf([this](const DYNAMIC_ACTIVATE_ENTRY &entry) {
        return std::any_of(m_removedDevices.cbegin(), m_removedDevices.cend(), [&entry](const DeviceKey &removed) {
            return removed.vendorId == entry.vendorId && removed.productId == entry.productId
                && removed.serialNumber == entry.serialNumber;
        });
    });
    writeAutoConnectArray(settings, entries);
    settings.endGroup();
    return settings.changesStored(storeWaitLeftMs());
}

void COptionsDlg::storeHotkeys()
{
    if (!m_hotkeysShown)
        return;
    QSettings::Scope scope = QSettings::SystemScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    QSettings settings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    // The old array is removed first, since writing one hotkey over a list of three would leave
    // the values of the other two behind. It also makes an emptied table an empty list.
    settings.remove(key(K::hotkeys));
    if (m_hotkeyTW->topLevelItemCount() == 0)
        return;
    settings.beginWriteArray(key(K::hotkeys));
    // Counts written entries, not rows: if the second of three rows has no usable shortcut, the
    // others get the indexes 0 and 1 and the array has no gap.
    int index = 0;
    for (int row = 0; row < m_hotkeyTW->topLevelItemCount(); ++row) {
        const QTreeWidgetItem *item = m_hotkeyTW->topLevelItem(row);
        const QKeySequence sequence = QKeySequence::fromString(item->text(0), QKeySequence::NativeText);
        if (sequence.isEmpty())
            continue;
        settings.setArrayIndex(index++);
        settings.setValue(key(K::host), item->data(1, HotkeyHostRole).toString());
        settings.setValue(key(K::slot), item->data(1, HotkeyPortRole).toInt());
        settings.setValue(key(K::action), item->data(1, HotkeyActionRole).toInt());
        settings.setValue(key(K::shortcut), sequence);
    }
    // No size was given to beginWriteArray(), so endArray() stores it from the indexes used;
    // setUpHotkeys() gets its count from there.
    settings.endArray();
}

int COptionsDlg::storeWaitLeftMs() const
{
    // Once the deadline has passed the result is 0 and never negative, so a late step gets no
    // further waiting time.
    return int(std::max<qint64>(0, m_storeDeadline.remainingTime()));
}
