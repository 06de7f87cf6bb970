#pragma once

// The top-level row of a device server in the device tree, backed by a live
// server object, by a selection-list entry, or by both (the live server
// answers first). Rows that show one CUsbDeviceServer share it through its
// use count; the last one lets it go.
//
//   auto *row = new CUsbDevSrvItem(server, widget);
//   row->updateChildren();
//
// Threads: m_rateMutex guards the two rates, which the rate worker's slot
// writes; everything else belongs to the GUI thread.

#include <manager/src/cusbdevsrvitemtimer.h>

#include <core/net/kvxdeviceinfo.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QSettings>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QThread>
#include <QTreeWidgetItem>
#include <QVariant>

#include <cstdint>
#include <memory>

class CUsbDeviceItem;
class CUsbDeviceServer;
class CUsbDevSrvWidget;
class CUsbHubItem;
class MyDeviceServer;
class QSettingsEx;

class CUsbDevSrvItem : public QTreeWidgetItem
{
public:
    CUsbDevSrvItem(CUsbDeviceServer *server, QTreeWidget *widget);
    CUsbDevSrvItem(MyDeviceServer *entry, QTreeWidget *widget);
    ~CUsbDevSrvItem() override;

    CUsbDevSrvItem(const CUsbDevSrvItem &) = delete;
    CUsbDevSrvItem &operator=(const CUsbDevSrvItem &) = delete;

    CUsbDeviceServer *deviceServer() const { return m_deviceServer; }
    // One more user of server; the caller lets the previous one go.
    void setDeviceServer(CUsbDeviceServer *server);
    // Drops the live server (one user less) without deleting rows.
    void releaseDeviceServer();
    MyDeviceServer *myDeviceServer() const { return m_myDeviceServer; }
    void setMyDeviceServer(MyDeviceServer *entry);
    // The cache is about to delete the entry: the row keeps a copy of its
    // description and address (without ports) and shows on from that.
    void detachMyDeviceServer();

    bool isReachable() const { return m_reachable; }
    void setReachable(bool reachable) { m_reachable = reachable; }
    bool isEnabled() const { return m_enabled; }

    KvxDeviceInfo deviceInfo() const;
    uint16_t port() const;
    uint16_t sslPort() const;
    bool useTls() const;
    bool supportsEncryptedPort() const;
    // First version word modulo 100; 0 without session.
    uint16_t serverVersion() const;
    bool isVersionBelow9() const;
    uint16_t fourthVersionWord() const;
    int deviceCount() const;

    void setDnsName(const QString &name);
    // 32 bytes become the session's pin, empty clears it, other lengths
    // leave it; the row keeps its own copy in every case.
    void setSha256(const QByteArray &sha256);
    QByteArray sha256() const;

    // The delay-refresh flag of the main window's refresh(item, statusFromCache).
    bool statusFromCache() const { return m_delayRefreshTimer.statusFromCache; }
    void setStatusFromCache(bool fromCache) { m_delayRefreshTimer.statusFromCache = fromCache; }
    CUsbDevSrvItemTimer *delayRefreshTimer() { return &m_delayRefreshTimer; }
    void startDelayRefreshTimer();

    CUsbHubItem *hubItem(int portNumber) const;
    QList<CUsbHubItem *> hubItems() const;
    CUsbDeviceItem *findDeviceItem(uint16_t vendorId, uint16_t productId, int portNumber) const;
    bool hasIsochronousDevice(int port) const;
    int numberOfPorts() const;
    // A rate worker on the row's thread, unless one runs; its rates reach
    // the widget's slotTransferDataUpdated.
    void startTransferRateWorker();
    void stopTransferRateThread();
    bool isTransferRateThreadRunning() const { return m_rateThread.isRunning(); }
    int activatedDeviceCount() const;
    // refreshState(query) of every port and device row below the server.
    void refreshStates(bool query);

    void updateChildren();
    void updateChildrenFromCache();

    // Texts.
    QString name() const;
    QString hostName() const;
    QString dnsName() const;
    QHostAddress address() const;
    void setAddress(const QHostAddress &address);
    QString macAddressText() const;
    void updateText();
    // The last column-0 text that updateText set.
    QString keptText() const { return m_text; }
    QString sendRateText() const;
    QString receiveRateText() const;
    bool supportsPortKeys() const;
    bool supportsCompression() const;
    QString portKey(int port) const;
    bool operator<(const QTreeWidgetItem &other) const override;

    // Looks.
    void updateIcon();
    void updateIconAndText();
    void applyEnabled(bool enabled);
    // Does nothing for a null row; does not filter again.
    static void setEnabled(CUsbDevSrvItem *row, bool enabled);

    // The server's group of the selection list (slots/<address>) from its
    // cache entry; a row without one writes nothing. withPluginMode: the
    // export's form, which also carries each port's plug-in mode. Whether
    // the changes were stored is the caller's question to its store.
    void save(QSettingsEx &store, bool withPluginMode) const;
    // In the place of the storage rule. False when this user may not write
    // there (nothing is written), the row has no cache entry, or a change
    // reached neither the local file nor the service.
    [[nodiscard]] bool saveSettings() const;
    [[nodiscard]] bool saveSettings(QSettings::Scope scope, QSettings::Format format) const;
    // The list's layout into an INI file; nothing when it cannot be written.
    void exportTo(const QString &fileName) const;
    // Removes the server's group with its ports and, from a system-wide
    // list, the user's favourites of it. False for a row without address or
    // when the removal reached neither the local file nor the service.
    [[nodiscard]] bool removeSettings() const;
    [[nodiscard]] bool removeSettings(QSettings::Scope scope, QSettings::Format format) const;

    // The certificate of the last encrypted connection; its errors are
    // found again by updateCertificateStatus.
    void setCertificate(const QSslCertificate &certificate);
    // Column 1: "Untrusted certificate" while verification is on and the
    // certificate is neither pinned nor vouched for by the trust store.
    void updateCertificateStatus();
    // The certificate's SHA-256 is the expected fingerprint and it is valid now.
    bool isCertificatePinned() const;

    // The HTML tooltip where the widget asks for tooltips.
    QVariant data(int column, int role) const override;

    // Selection-list data of the server read by the rest of the list.
    bool isIsochronousAllowed(int port) const;
    void setFavorite(int port, bool on);
    bool isFavorite(int port) const;

    void applyFilter(int mode, const QString &pattern);
    // With the text and mode of the widget's filter provider.
    void applyWidgetFilter();

    void setRates(int sendRate, int receiveRate);
    int sendRate() const;
    int receiveRate() const;

    QSslCertificate peerCertificate;
    QList<QSslError> sslErrors;

private:
    void init(QTreeWidget *widget);
    void dropOwnEntry();
    // The settings group of the server: its address text.
    QString groupName() const;

    QString m_text;
    mutable QMutex m_rateMutex;
    bool m_enabled = false;
    CUsbDeviceServer *m_deviceServer = nullptr;
    MyDeviceServer *m_myDeviceServer = nullptr;
    // The copy that detachMyDeviceServer made, when it is the entry.
    std::unique_ptr<MyDeviceServer> m_ownEntry;
    bool m_reachable = false;
    CUsbDevSrvItemTimer m_delayRefreshTimer;
    int m_sendRate = 0;
    int m_receiveRate = 0;
    QThread m_rateThread;
    QByteArray m_sha256;
};

// Lets one user of server go: at use count 0 it is released (deferred
// delete after its threads). Null is allowed.
void releaseServerUser(CUsbDeviceServer *server);
