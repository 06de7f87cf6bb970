#pragma once

// The modal "Edit Selection List" dialog: the network list, filled by SLP
// multicast and IP-range scans through the main window's reply handling,
// beside the selection list, an edited copy that the main window takes over
// on OK. Servers are copied across, removed, filtered, re-addressed and
// opened in a browser here.
//   CSearchDlg dialog(mainWindow, mainWindow);
//   dialog.restoreSettings();
//   dialog.selSrvWidget()->addDeviceServer(server, true);
//   dialog.scan();
//   if (dialog.exec() == QDialog::Accepted) dialog.saveSize();

#include "ui_searchdlg.h"

#include <manager/src/devicelistfilter.h>

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QTimer>

#include <cstdint>

class CSlpMulticastScanner;
class CSlpRangeScanner;
class CUsbDevSrvWidget;
class SearchDlgHost;

class CSearchDlg : public QDialog, public DeviceListFilter
{
    Q_OBJECT

public:
    // host is the main window in the product; it outlives the dialog.
    CSearchDlg(QWidget *parent, SearchDlgHost *host, Qt::WindowFlags flags = {});
    ~CSearchDlg() override;
    CSearchDlg(const CSearchDlg &) = delete;
    CSearchDlg &operator=(const CSearchDlg &) = delete;

    CUsbDevSrvWidget *scanSrvWidget() const { return m_ui.m_scanSrvWidget; }
    CUsbDevSrvWidget *selSrvWidget() const { return m_ui.m_selSrvWidget; }
    // Null when that scan was not started or was replaced.
    CSlpRangeScanner *rangeScanner() const;
    CSlpMulticastScanner *multicastScanner() const;

    // gui/swToolTips into both lists and gui/swSize as the dialog's size.
    void restoreSettings();
    void saveSize();

    // Both lists filter with the quick-search text over every port.
    QString filterText() const override;
    int filterMode() const override;

    // Moves the settings of oldAddress to newAddress in the store of the
    // storage rule and in the user's own store; the main window's set-IP
    // moves them the same way.
    static void moveServerSettings(const QHostAddress &oldAddress, const QHostAddress &newAddress);

    Ui::SearchDlg m_ui;

public Q_SLOTS:
    void scan();
    void setIpAddr();
    void startBrowser();
    void editSearchOptions();
    void updateAddButton();
    void updateRemoveButton();
    void addToMyDevices();
    void removeFromMyDevices();
    void showContextMenu(QPoint point);
    void hideProgressBarDelayed();

private Q_SLOTS:
    // The range scanner counts in int; the bar's range may be scaled.
    void showRangeProgress(int sent);

private:
    SearchDlgHost *m_host = nullptr;
    QPointer<CSlpRangeScanner> m_rangeScanner;
    QPointer<CSlpMulticastScanner> m_multicastScanner;
    // Kept so that a new scan cancels the hide of the previous one.
    QTimer m_hideProgressTimer;
    uint64_t m_rangeTotal = 0;
};
