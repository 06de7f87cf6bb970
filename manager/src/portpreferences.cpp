/*
 * Carries one port's settings into the preferences dialog and back. The fill step returns a
 * snapshot of the stored values and of the groups it showed; the store step uses that snapshot
 * after OK to decide what to write and what counts as changed, so both must get the same dialog
 * and port.
 */
#include "portpreferences.h"

#include "cdevprefdlg.h"
#include "cpropertieswidget.h"
#include "cusbhubitem.h"
#include "managerseams.h"
#include "rowtexts.h"
#include "storagerule.h"

#include <QObject>

PortPreferenceGroups fillPortPreferences(CDevPrefDlg &dialog, const CUsbHubItem &port)
{
    PortPreferenceGroups shown;
    const bool administrator = ManagerSeams::isAdministrator();
    shown.storedConnectOnDemand = port.isConnectOnDemand();
    shown.storedPluginMode = port.pluginMode();

    if (port.isPrintOnDemandPort() || port.hasPrinterDevice()) {
        shown.connectOnDemand = true;
        dialog.m_autoModeGroupBox->show();
        dialog.m_connectOnDemandFrame->show();
        // A print-on-demand port without a printer device still shows its stored choice, but
        // greyed out.
        dialog.m_connectOnDemandFrame->setEnabled(port.hasPrinterDevice() && administrator);
        dialog.m_connectOnDemandCheckBox->setChecked(shown.storedConnectOnDemand);
    }
    if (port.isPrinterOnlyPlugin()) {
        shown.pluginMode = true;
        dialog.m_pluginModeGroupBox->setEnabled(administrator);
        dialog.m_pluginModeGroupBox->show();
        if (shown.storedPluginMode != 0)
            dialog.m_printerOnlyButton->setChecked(true);
        else
            dialog.m_allFunctionsButton->setChecked(true);
    }
    dialog.m_becomesAvailableCheckBox->setChecked(port.isBecomesAvailableNotice());

    // An ordinary user with a global list: what he changed would never be stored.
    shown.writable = isSettingsWritable();
    if (!shown.writable) {
        // This has to run last, since the code above may have enabled the same groups.
        dialog.m_autoModeGroupBox->setEnabled(false);
        dialog.m_pluginModeGroupBox->setEnabled(false);
        dialog.m_messageGroupBox->setEnabled(false);
        dialog.m_okButton->setEnabled(false);
    }
    return shown;
}

void storePortPreferences(const CDevPrefDlg &dialog, const PortPreferenceGroups &shown, CUsbHubItem &port,
                          CPropertiesWidget &pane)
{
    if (!shown.writable)
        return;
    // The stored value is the start, so the pane's row is right even when the group was hidden.
    bool onDemand = shown.storedConnectOnDemand;
    if (shown.connectOnDemand) {
        onDemand = dialog.m_connectOnDemandCheckBox->checkState() != Qt::Unchecked;
        port.setConnectOnDemand(onDemand);
    }
    pane.setPropertyValue(QObject::tr("Print-On-Demand"), onDemand ? QObject::tr("On") : QObject::tr("Off"), false);

    uint8_t mode = shown.storedPluginMode;
    if (shown.pluginMode) {
        mode = dialog.m_printerOnlyButton->isChecked() ? 1 : 0;
        port.setPluginMode(mode);
    }
    pane.setPropertyValue(QObject::tr("Plugin mode"), pluginModeText(mode != 0 ? 1 : 0), false);
    // The raw stored value is compared: a stored 2 with printer only left checked gives mode 1 and
    // counts as a change.
    if (mode != shown.storedPluginMode)
        pane.updatePrinter();

    port.setBecomesAvailableNotice(dialog.m_becomesAvailableCheckBox->isChecked());
}
