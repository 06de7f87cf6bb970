#pragma once

// The row of one USB port of a device server, child of the server row, with
// the devices on that port as its children. Its per-port settings live in
// the selection list (slots/<server>/slot <n>); every accessor opens its own
// store, so other readers of the file see a change at once.
//
//   if (hub->isAutoConnect()) ...ask before deactivating...

#include <manager/src/cabstractusbitem.h>
#include <manager/src/cusbhubtimer.h>

#include <core/protocol/requestdeviceinfo.h>
#include <core/records/deviceinfo.h>
#include <core/records/varaaddress.h>
#include <core/util/settingskeys.h>

#include <QList>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <cstdint>

class CUsbDevSrvItem;
class CUsbDeviceItem;
class MyDeviceServer;
class VARADevice;
struct PORT_CACHE_ENTRY;

class CUsbHubItem : public CAbstractUsbItem
{
public:
    CUsbHubItem(int portNumber, QTreeWidgetItem *serverRow);
    ~CUsbHubItem() override;

    CUsbHubItem(const CUsbHubItem &) = delete;
    CUsbHubItem &operator=(const CUsbHubItem &) = delete;

    QHostAddress serverAddress() const override;
    QString name() const override { return portName(); }
    uint16_t serverPort() const override;
    uint16_t serverSslPort() const override;
    QString portKey() const override;

    int portNumber() const { return m_portNumber; }
    CUsbDevSrvItem *serverItem() const;
    MyDeviceServer *myDeviceServer() const;
    bool isEnabled() const { return m_enabled; }
    QList<CUsbDeviceItem *> deviceItems() const;
    VARADevice *firstDeviceRecord() const;
    bool isFirstDeviceEncrypted() const;
    bool isFirstDeviceCompressed() const;
    VARA_ADDRESS ownerAddress() const;
    bool hasDeviceError() const;
    bool hasInvalidKey() const;
    bool hasOccupiedDevice() const;
    int activatedDeviceCount() const;
    int firstDeviceState(bool useCache) const;
    CUsbDeviceItem *findDeviceItem(uint16_t vendorId, uint16_t productId, int portNumber) const;
    // Printers are not served on this platform.
    bool hasPrinterDevice() const { return false; }

    void setPendingRequest(const REQUEST_DEVICE_INFO &request);
    void stopPendingRequestTimer();
    const REQUEST_DEVICE_INFO &pendingRequest() const { return m_pendingRequest; }
    REQUEST_DEVICE_INFO &pendingRequest() { return m_pendingRequest; }
    QTimer *pendingRequestTimer() { return &m_pendingRequestTimer; }
    CUsbHubTimer *activationTimer() { return &m_activationTimer; }
    CUsbHubTimer *deactivationTimer() { return &m_deactivationTimer; }
    // Arm the timer for the device row at index, when there is one; a new
    // start replaces a pending one.
    void startActivationTimer(int index);
    void startDeactivationTimer(int index, bool plugout);

    // What the main window's buttons may offer for this port; each output
    // may be null.
    void actionStates(bool *canActivate, bool *canDeactivate, bool *canRequest) const;
    bool canDeactivate() const;

    DEVICE_INFO deviceInfo() const;
    void updateDevices(QList<VARADevice *> records);
    void updateDevicesFromCache(QList<PORT_CACHE_ENTRY *> entries);

    // Texts.
    QString portName() const;
    void updateText();
    QString serverDnsName() const;
    QString serverDisplayName() const;
    QString ownerName() const;
    bool supportsPortKeys() const;
    QString cachedPrinterText() const { return QString(); }
    QString deviceOnServerText() const { return QString(); }
    bool operator<(const QTreeWidgetItem &other) const override;

    // Looks.
    void updateStatus();
    void setEnabled(bool enabled);
    // Column 2: the time left until the port key expires or the automatic
    // disconnection, while the port's first device is activating or
    // activated; empty and idle otherwise.
    void updateConnectionTimeout();
    QTimer *countdownTimer() { return &m_countdownTimer; }
    void refreshState(bool query);

    // Per-port settings.
    void setConnectOnDemand(bool on);
    bool isConnectOnDemand() const;
    void setPluginMode(uint8_t mode);
    uint8_t pluginMode() const;
    void setBecomesAvailableNotice(bool on);
    bool isBecomesAvailableNotice() const;
    QString description() const;
    bool isPrintOnDemandPort() const;
    bool isPrinterOnlyPlugin() const;
    bool hasNoSettings() const;
    void removeSettings();
    void removeSettings(QSettings::Scope scope, QSettings::Format format);

    // Read from the server's group.
    void updateFavoriteIcon();
    bool isAutoConnect() const;
    bool isAutoDisconnect() const;
    bool hasAutoConnectDevice() const;
    QList<PORT_CACHE_ENTRY *> portEntries() const;
    QList<VARADevice *> deviceRecords() const;

    // The prompt marks of the automatic disconnection.
    int prolongAnswer = 0;
    int disconnectWarningShown = 0;
    int otherUserNoticeShown = 0;

private:
    // "<server>/slot <n>/<key>", relative to the group slots.
    QString portKeyPath(const char *key) const;
    bool readPortBool(const char *key) const;
    void writePortValue(const char *key, const QVariant &value, bool remove);
    // Bit (n - 1) of a mask of the server's group in the system settings.
    bool systemMaskBit(const char *key) const;
    void armHubTimer(CUsbHubTimer &timer, int index, bool plugout, const SettingDef<unsigned> &interval);
    // Seconds until the stored key expiry or automatic disconnection.
    qint64 connectionSecondsLeft() const;
    // Idle again: the timer stops and the widget counts one port less.
    void stopCountdown();

    bool m_enabled = false;
    int m_portNumber;
    REQUEST_DEVICE_INFO m_pendingRequest{};
    QTimer m_pendingRequestTimer;
    QTimer m_countdownTimer;
    // The widget whose runningCountdowns holds this row while it counts.
    QPointer<CUsbDevSrvWidget> m_countdownWidget;
    CUsbHubTimer m_activationTimer;
    CUsbHubTimer m_deactivationTimer;
};
