#pragma once

// The device tree: server rows with their port and device rows, for live
// servers and for selection-list entries. It finds rows by address, DNS
// name, port and device key, keeps them by key across every rebuild, keeps
// the status line, looks host names up in reverse when asked to, filters the
// rows, and owns the two request channels through which device rows learn
// their states. Used as the main list (m_devSrvWidget) and as the two lists
// of the selection-list dialog (m_scanSrvWidget, m_selSrvWidget).
//
//   auto *list = new CUsbDevSrvWidget(this);
//   list->addColumn(tr("Device"));
//   list->addColumn(QObject::tr("Status"));
//   list->addDeviceServer(server, true);

#include <core/local/cryxservicerequest.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include <cstdint>

class CUsbDeviceItem;
class CUsbDeviceServer;
class CUsbDevSrvItem;
class CUsbDevSrvMimeData;
class CUsbHubItem;
class DeviceListFilter;
class MyDeviceServer;
class PortRequestHandler;
class UserPrompter;
struct PORT_CACHE_ENTRY;

class CUsbDevSrvWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CUsbDevSrvWidget(QWidget *parent = nullptr);
    ~CUsbDevSrvWidget() override;

    void addColumn(const QString &title);
    [[nodiscard]] bool isServiceConnected();

    // Empty ports are dropped in the "ports with devices" mode even when
    // they have settings; the network list of the selection-list dialog
    // keeps it, the other lists clear it.
    bool dropEmptyPorts = true;
    bool showToolTips = false;
    int runningCountdowns = 0;

    // Not owned; null shows the message boxes of the running program.
    void setPrompter(UserPrompter *prompter);

    // Not owned; null filters nothing.
    void setFilterProvider(const DeviceListFilter *provider) { m_filterProvider = provider; }
    QString filterText() const;
    int filterMode() const;

    CUsbDevSrvItem *findServerItem(const QHostAddress &address) const;
    CUsbDevSrvItem *findServerItemByDnsName(const QString &name) const;
    CUsbDevSrvItem *findServerItemByName(const QHostAddress &address, const QString &name) const;
    CUsbHubItem *findHubItem(const QHostAddress &address, int portNumber) const;
    CUsbDeviceItem *findDeviceItem(const QHostAddress &address, uint16_t vendorId, uint16_t productId,
                                   int portNumber) const;
    QList<CUsbDevSrvItem *> findServerItemsByName(const QString &name) const;
    QList<CUsbHubItem *> findHubItemsByName(const QString &name, int portNumber) const;
    QList<CUsbDevSrvItem *> serverItems() const;
    CUsbDevSrvItem *selectedServerItem() const;
    CUsbHubItem *selectedHubItem() const;
    CUsbDeviceItem *selectedDeviceItem() const;

    CUsbDevSrvItem *createServerItem(CUsbDeviceServer *devSrv, bool enable);
    CUsbDevSrvItem *replaceDeviceServer(CUsbDevSrvItem *row, CUsbDeviceServer *devSrv, bool enable);
    CUsbDevSrvItem *createMyServerItem(MyDeviceServer *myDevSrv);
    void updateMyDeviceServer(CUsbDevSrvItem *row, MyDeviceServer *myDevSrv);
    CUsbDevSrvItem *setServerItemEnabled(const QHostAddress &address, bool enable);
    CUsbDevSrvItem *setServerItemEnabledByName(const QHostAddress &address, const QString &name, bool enable);

    void updateStatusLine();
    void refreshColors();
    void applyFilter(int mode, const QString &pattern);

    // Dragging servers from the selection-list dialog's network list into
    // its selection list. The payload of the selected rows (the caller owns
    // it): server rows, and the servers of selected port rows.
    CUsbDevSrvMimeData *createDragData() const;
    // Only this dialog's selection list takes a drag from another list of
    // the same dialog.
    [[nodiscard]] bool acceptsDropFrom(const QObject *source) const;
    // Adds every dragged server that source still shows, or updates its row
    // here; returns the rows found or made.
    QList<CUsbDevSrvItem *> dropServers(const CUsbDevSrvMimeData *data, CUsbDevSrvWidget *source);

    CRyxServiceRequest *asyncRequest() const { return m_asyncRequest; }
    CRyxServiceRequest *syncRequest() const { return m_syncRequest; }

    // Rows are no Qt objects: they emit through these.
    void emitRefresh(CUsbDevSrvItem *item, bool statusFromCache) { Q_EMIT refresh(item, statusFromCache); }
    void emitTransferDataUpdated(CUsbDevSrvItem *item) { Q_EMIT transferDataUpdated(item); }
    void emitCompressionInfoUpdated(CUsbDeviceItem *item) { Q_EMIT compressionInfoUpdated(item); }
    void emitUpdateTrayIcon(const QString &text) { Q_EMIT updateTrayIcon(text); }
    void emitShowTrayIconMessage(const QString &title, const QString &text,
                                 QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                                 int millisecondsTimeoutHint = 10000)
    {
        Q_EMIT showTrayIconMessage(title, text, icon, millisecondsTimeoutHint);
    }
    void emitPlugoutDeviceSignal(CUsbHubItem *item, ushort index = 0) { Q_EMIT plugoutDeviceSignal(item, index); }
    void emitDeactivateDeviceSignal(CUsbHubItem *item, ushort index = 0)
    {
        Q_EMIT deactivateDeviceSignal(item, index);
    }
    void emitCompressionStateChanged(CUsbDeviceItem *item, bool compression)
    {
        Q_EMIT compressionStateChanged(item, compression);
    }
    void emitDeviceRequest(REQUEST_DEVICE_INFO *pinfo, CRyxServiceRequest::ServiceCommand cmd)
    {
        Q_EMIT deviceRequest(pinfo, cmd);
    }
    void emitPluginDevice(DEVICE_INFO *pinfo) { Q_EMIT pluginDevice(pinfo); }
    void emitActivateDeviceSignal(CUsbHubItem *item, ushort index) { Q_EMIT activateDeviceSignal(item, index); }
    void emitRequestPnpStateAsync(const DEVICE_INFO &info) { Q_EMIT requestPnpStateAsync(info); }
    void emitUpdateDevItemPnpState(const DEVICE_INFO &info) { Q_EMIT updateDevItemPnpState(info); }

Q_SIGNALS:
    void refresh(CUsbDevSrvItem *item, bool statusFromCache);
    void transferDataUpdated(CUsbDevSrvItem *item);
    void compressionInfoUpdated(CUsbDeviceItem *item);
    void applicationChanged(QString application, CUsbDeviceItem *item);
    void startApplicationChanged(QString startApplication, CUsbDeviceItem *item);
    void updateTrayIcon(QString text);
    void showTrayIconMessage(QString title, QString text,
                             QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                             int millisecondsTimeoutHint = 10000);
    void plugoutDeviceSignal(CUsbDeviceItem *item);
    void ejectDeviceSignal(CUsbDeviceItem *item);
    void plugoutDeviceSignal(CUsbHubItem *item, ushort index = 0);
    void deactivateDeviceSignal(CUsbHubItem *item, ushort index = 0);
    void compressionStateChanged(CUsbDeviceItem *devItem, bool compression);
    void deviceRequest(REQUEST_DEVICE_INFO *pinfo, CRyxServiceRequest::ServiceCommand cmd);
    void pluginDevice(DEVICE_INFO *pinfo);
    void activateDeviceSignal(CUsbHubItem *item, ushort index);
    void requestPnpStateAsync(const DEVICE_INFO &info);
    void updateDevItemPnpState(const DEVICE_INFO &info);

public Q_SLOTS:
    // The slots without a body here are filled in by the row timers.
    void devRequestEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devRequestYesEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devRequestNoEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devRequestTimeoutEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devRYXTimeoutEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devRequestNoConEventOccured(REQUEST_DEVICE_INFO *pinfo);
    void devTimeOutEventOccured(DEVICE_INFO *pinfo);
    // Every device row asks the service for its state ("CmdState2").
    void onDevStateChangeEvent();
    CUsbDevSrvItem *addDeviceServer(CUsbDeviceServer *devSrv, bool enable);
    CUsbDevSrvItem *addMyDeviceServer(MyDeviceServer *myDevSrv);
    void waitAfterPlugoutTimeout();
    void waitAfterPluginTimeout();
    void pluggedInPeriodTimeout();
    void pendingPlugoutReqTimeout() {}
    void lookedUp(const QHostInfo &hostInfo);
    void refreshHostnames();
    void activationTimeout();
    void deactivationTimeout();
    // The "CmdState2" answers on the asynchronous channel, as a stream.
    void slotReadyRead();
    void slotTransferDataUpdated(QHostAddress hostAddr, int sndRate, int recRate);
    void onOwnerOustedReceived(const InAddr *ipAddr, const varaOusted *ousted);
    void onDelayRefreshTimeout();
    void onDelayUpdatePnpTimeout();
    void onRequestPnpStateAsync(const DEVICE_INFO &info);
    void onUpdateDevItemPnpState(const DEVICE_INFO &info);
    // Kept for the main window's connections: each port row's countdown
    // timer ticks its own row.
    void countdownTimeout() {}

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    // The view's own drag stays off: only a mouse move from here starts one.
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Starts the reverse look-up of the row's address when the option asks
    // for it and the row has no DNS name yet.
    void startReverseLookup(CUsbDevSrvItem *row);
    // The forward look-up of a reverse answer: only the addresses that it
    // confirms take the name.
    void confirmReverseAnswer(const QHostInfo &reverse, const QHostInfo &forward);
    void unbindServerEntry(MyDeviceServer *server);
    void unbindPortEntry(PORT_CACHE_ENTRY *entry);
    QList<CUsbDeviceItem *> allDeviceItems() const;
    // One whole "CmdState2" answer at the front of the buffer.
    void takeStateAnswer(const DEVICE_INFO &info, int state);

    QPoint m_pressPosition;
    CRyxServiceRequest *m_asyncRequest = nullptr;
    CRyxServiceRequest *m_syncRequest = nullptr;
    const DeviceListFilter *m_filterProvider = nullptr;
    PortRequestHandler *m_portRequests = nullptr;
};
