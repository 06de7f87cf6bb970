#pragma once

// The row of one USB device, child of its port row. It shows the device of a
// live server's list (its record, owned by the session) or a remembered
// device of the server cache (its entry, owned by the cache), and builds the
// records the service takes for it.
//
//   const DEVICE_INFO info = device->deviceInfo();   // activate the whole device
//
// Threads: m_mutex guards the compression deltas, which the compression
// thread's queries write and the properties pane reads; everything else
// belongs to the GUI thread.

#include <manager/src/cabstractusbitem.h>
#include <manager/src/cusbdevtimer.h>

#include <core/records/deviceinfo.h>
#include <core/records/varaaddress.h>

#include <QBrush>
#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QTimer>
#include <QVariant>

#include <array>
#include <cstdint>
#include <memory>

class CCompressionRateThread;
class CUsbDevSrvItem;
class CUsbHubItem;
class VARADevice;
struct PORT_CACHE_ENTRY;

class CUsbDeviceItem : public CAbstractUsbItem
{
public:
    CUsbDeviceItem(VARADevice *record, CUsbHubItem *portRow);
    CUsbDeviceItem(PORT_CACHE_ENTRY *entry, CUsbHubItem *portRow);
    ~CUsbDeviceItem() override;

    CUsbDeviceItem(const CUsbDeviceItem &) = delete;
    CUsbDeviceItem &operator=(const CUsbDeviceItem &) = delete;

    QHostAddress serverAddress() const override;
    QString name() const override { return deviceName(); }
    uint16_t vendorId() const override;
    uint16_t productId() const override;
    uint16_t serverPort() const override;
    uint16_t serverSslPort() const override;
    QString portKey() const override;

    CUsbDevSrvItem *serverItem() const { return m_serverItem; }
    CUsbHubItem *hubItem() const;
    VARADevice *deviceRecord() const { return m_deviceRecord; }
    void setDeviceRecord(VARADevice *record) { m_deviceRecord = record; }
    PORT_CACHE_ENTRY *portEntry() const { return m_portEntry; }
    void setPortEntry(PORT_CACHE_ENTRY *entry);
    // The cache is about to delete the entry: the row keeps a copy, so that
    // it keeps its key, names and status.
    void detachPortEntry();

    bool isReachable() const { return m_reachable; }
    void setReachable(bool reachable);
    int portNumber() const;
    uint8_t usbAddress() const;
    uint8_t busNumber() const;
    uint8_t speed() const;
    uint8_t maxPacketSize0() const;
    uint16_t bcdDevice() const;
    uint16_t bcdUSB() const;
    uint8_t numConfigurations() const;
    int numInterfaces(int configuration) const;
    uint8_t interfaceClass(int interfaceNumber, int configuration, int alternateSetting) const;
    uint8_t interfaceSubClass(int interfaceNumber, int configuration, int alternateSetting) const;
    uint8_t interfaceProtocol(int interfaceNumber, int configuration, int alternateSetting) const;
    int iadFirstInterface(int association, int configuration) const;
    int iadInterfaceCount(int association, int configuration) const;
    uint8_t deviceClass() const;
    uint8_t deviceSubClass() const;
    uint8_t deviceProtocol() const;
    VARA_ADDRESS ownerAddress() const;
    bool isEncrypted() const;
    bool isCompressed() const;
    bool hasInvalidKey() const;
    // Bit 0 or bit 1 of the device-list flags.
    bool hasDeviceListError() const;
    bool hasAssignmentError() const;
    int printerInterfaceIndex() const;
    // The raw 18 bytes; empty without record.
    QByteArray deviceDescriptor() const;
    qint64 connectedSeconds() const;
    bool isInUse() const;
    bool isOccupied() const;
    uint8_t pluginMode() const;

    int cachedState() const { return m_cachedState; }
    void setCachedState(int state) { m_cachedState = state; }
    int state() const { return m_state; }
    int lastError() const { return m_lastError; }
    void setLastError(int error) { m_lastError = error; }

    // The state the service reports: cachedState with useCache or without
    // record, else a "CmdState" query of at most 200 + 200 ms.
    int queryState(bool useCache) const;
    // Names the row, then asks for its state (queued through the widget).
    void update(bool statusFromCache);
    // query: ask the service at once, else take cachedState.
    void refreshState(bool query);
    // The row's state machine: what follows when the service reports newState.
    void setState(int newState);

    // Action rules for the state s.
    bool canActivate(int state) const;
    bool canDeactivate(int state) const;
    // Asks the service; a row without record answers true.
    bool canDeactivate() const;

    // The key of the row in a timer that fires later.
    void startWaitAfterPluginTimer(const QHostAddress &address, uint16_t vendorId, uint16_t productId,
                                   int portNumber);

    // The compression thread; null when there is none.
    CCompressionRateThread *compressionThread() const { return m_compressionThread; }
    void createCompressionThread();
    void startCompressionThread();
    void deleteCompressionThread();
    // The record of "CmdCompressionInfo": the server with its TCP port, the
    // device's key bytes and the encryption flag, zero elsewhere.
    DEVICE_INFO compressionRequest() const;
    // Growth per interval of the uncompressed and the compressed bytes.
    std::array<quint64, 2> compressionDeltas() const;
    void setCompressionDeltas(const std::array<quint64, 2> &deltas);

    DEVICE_INFO deviceInfo() const;
    DEVICE_INFO interfaceDeviceInfo(int interfaceNumber) const;

    void setActivatedHere(bool on);
    void setPlugoutRequested(bool on);
    void setDisconnectExpected(bool on);
    bool isDisconnectExpected() const;
    void setCachedStatus(int column, const QString &text);
    void setCachedBrush(int column, const QBrush &brush);
    QString cachedStatusText(int column) const;
    QBrush cachedBrush(int column) const;
    void stopPendingPlugoutTimer();

    // Texts.
    QString productString() const;
    QString manufacturerString() const;
    QString serialNumber() const;
    QString ownerName() const;
    uint16_t virtualPort() const { return 0; }
    QString cachedPrinterText() const { return QString(); }
    QString cachedPrinterPortText() const { return QString(); }
    QString deviceOnServerText() const { return QString(); }
    bool isDot4Device() const { return false; }
    bool isComPortDevice() const;
    bool operator<(const QTreeWidgetItem &other) const override;

    // The HTML tooltip where the widget asks for tooltips.
    QVariant data(int column, int role) const override;

    // Looks.
    QString statusText(int state, bool occupied, bool html) const;
    void updateIcon(int state, bool unavailable);

    CUsbDevTimer *waitAfterPlugoutTimer() { return &m_waitAfterPlugoutTimer; }
    CUsbDevTimer *waitAfterPluginTimer() { return &m_waitAfterPluginTimer; }
    CUsbDevTimer *pluggedInPeriodTimer() { return &m_pluggedInPeriodTimer; }
    CUsbDevTimer *delayedPnpTimer() { return &m_delayedPnpTimer; }
    QDateTime pluginTime;
    bool expandedInProperties = false;

protected:
    QString reportedManufacturer() const override;
    QString reportedProduct() const override;

private:
    void connectTimers();
    // The descriptor string with that index, uncleaned; empty for index 0.
    QString descriptorString(uint8_t index) const;
    void fillDeviceFields(DEVICE_INFO &info) const;
    void setEntryFlag(uint16_t bit, bool on);
    // Steps of setState.
    void leaveThisHost();
    void comeToThisHost();
    void checkReactivationList();
    void freeForThisHost(bool newOccupied, bool oldOccupied);
    void showState(int newState, bool newOccupied, bool showAsDeactivated);
    void armDeviceTimer(CUsbDevTimer &timer, int intervalMs);

    mutable QMutex m_mutex;
    bool m_reachable = false;
    CUsbDevSrvItem *m_serverItem = nullptr;
    VARADevice *m_deviceRecord = nullptr;
    PORT_CACHE_ENTRY *m_portEntry = nullptr;
    std::unique_ptr<PORT_CACHE_ENTRY> m_ownEntry;
    int m_lastError = 0;
    CUsbDevTimer m_waitAfterPlugoutTimer;
    CUsbDevTimer m_waitAfterPluginTimer;
    CUsbDevTimer m_pluggedInPeriodTimer;
    CUsbDevTimer m_delayedPnpTimer;
    CCompressionRateThread *m_compressionThread = nullptr;
    std::array<quint64, 2> m_compressionDeltas{};
    bool m_compressed = false;
    QTimer m_pendingPlugoutTimer;
    int m_cachedState = 7;
    int m_state = 7;
};
