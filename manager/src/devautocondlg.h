#pragma once

// Puts one of a port's devices on the Vuvurov-Odevezuv list or takes it off.
// The caller fills autoConnectList with the whole stored list (all ports'
// devices), and reads it back after OK.
//   DevAutoConDlg dialog(portDevices, window);
//   dialog.autoConnectList = loadAutoConnectDevices();
//   dialog.selectConfiguredDevice();
//   if (dialog.exec() == QDialog::Accepted) (void)storeAutoConnectDevices(dialog.autoConnectList);

#include <manager/src/dynamicactivateentry.h>

#include <QDialog>
#include <QList>

namespace Ui {
class DevAutoConDlg;
}

class DevAutoConDlg : public QDialog
{
    Q_OBJECT

public:
    // The port's devices that report a serial number, in row order, with
    // the names as the device list shows them.
    DevAutoConDlg(const QList<DYNAMIC_ACTIVATE_ENTRY> &devices, QWidget *parent);
    ~DevAutoConDlg() override;

    // Makes the first offered device that is listed the current one.
    void selectConfiguredDevice();

    Ui::DevAutoConDlg *ui() const { return m_ui; }

    QList<DYNAMIC_ACTIVATE_ENTRY> autoConnectList;

public Q_SLOTS:
    void onCurrentDevChanged(int index);
    void onDevAutoConToggled(bool checked);

private:
    DYNAMIC_ACTIVATE_ENTRY offeredDevice(int index) const;
    bool isListed(const DYNAMIC_ACTIVATE_ENTRY &device) const;

    Ui::DevAutoConDlg *m_ui;
};
