#pragma once

// What the main window's port settings slot does with its dialog: which
// groups it shows and enables for a port, and what it writes on OK. Only a
// shown group is written; a hidden one keeps its stored value, since the
// service acts on it.
//   const PortPreferenceGroups shown = fillPortPreferences(dialog, *port);
//   if (dialog.exec() == QDialog::Accepted) storePortPreferences(dialog, shown, *port, *pane);

#include <cstdint>

class CDevPrefDlg;
class CPropertiesWidget;
class CUsbHubItem;

struct PortPreferenceGroups
{
    bool connectOnDemand = false; // the Print-On-Demand group was shown
    bool pluginMode = false;      // the plugin-mode group was shown
    bool writable = true;         // false: the dialog opened read-only
    bool storedConnectOnDemand = false;
    uint8_t storedPluginMode = 0; // any value but 0 means printer only
};

// Shows, enables and checks the dialog's groups from the port's settings;
// read-only (controls and OK off) when the store cannot be written.
PortPreferenceGroups fillPortPreferences(CDevPrefDlg &dialog, const CUsbHubItem &port);

// Writes the shown groups and the message flag, and sets the pane's
// "Print-On-Demand" and "Plugin mode" rows; nothing when read-only.
void storePortPreferences(const CDevPrefDlg &dialog, const PortPreferenceGroups &shown, CUsbHubItem &port,
                          CPropertiesWidget &pane);
