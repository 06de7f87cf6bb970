#pragma once

// The service's central object, in the main thread for the whole run: the
// composition root that owns the bridge (ServiceClient), the local servers,
// the wait thread, the reconnection, the application watchers, the
// auto-disconnect schedule, the host-request relay, the per-server
// parameters and the cleaner, and forwards to them; carries the device jobs
// that the request server's commands call; turns SIGTERM into the end of
// the event loop.
//
//   auto service = std::make_unique<CServiceObject>();
//   if (!service->init()) ...no driver: quit...
//   app->exec();       // SIGTERM: handleSigTerm quits the loop
//   service.reset();   // plugs every device out, stops the threads
//
// Threads: everything runs in the main thread except onOwnerOusted and the
// ServiceClientHost calls, which come from the bridge's threads and only
// write their own settings object and emit queued signals. The device jobs
// stay here: each reads the bridge, the shutdown flag and the notification
// server that this object owns, and ends in its sig_devicePlugOut.

#include <service/src/serverparameters.h>
#include <service/src/serviceclient/serviceclienthost.h>

#include <core/driver/pluginreason.h>
#include <core/local/cryxservicemanager.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>

struct InAddr;
struct REQUEST_DEVICE_INFO;
struct varaOusted;
class AutoDisconnectSchedule;
class CPrintQueueWatcher;
class CProcessWatcher;
class CRyxNotificationServer;
class CRyxServiceServer;
class CServiceReqServer;
class CWaitThread;
class HostRequestRelay;
class QSocketNotifier;
class ReconnectCtrl;
class ServiceClient;
class USBMountedDeviceList;

class CServiceObject : public QObject, public ServiceClientHost
{
    Q_OBJECT

public:
    // Creates the bridge and the SIGTERM socket pair with its notifier.
    explicit CServiceObject(QObject *parent = nullptr);
    // The shutdown: stops serving, plugs every device out (at most 10 s),
    // stops the threads.
    ~CServiceObject() override;

    // The start-up; false only when the driver cannot be opened.
    [[nodiscard]] bool init();

    // The process-wide socket pair's first end, written by the SIGTERM
    // handler (async-signal-safe); -1 before the first object is made.
    static int termSignalFd();

    // options/allowIsocEP of the manager settings; false when absent.
    static bool isIsocEPAllowed();

    // Device jobs.
    ServiceResult pluginDevice(DEVICE_INFO *info, PluginReason reason, const QString &user);
    ServiceResult pluginDeviceRequested(DEVICE_INFO *info, PluginReason reason, const QString &user);
    ServiceResult pluginDeviceChecked(DEVICE_INFO *info, bool printerVariant, PluginReason reason,
                                      const QString &user);
    ServiceResult plugoutDevice(DEVICE_INFO *info, bool deactivate, const QString &user);
    ServiceResult ejectDevice(DEVICE_INFO *info, const QString &user);
    ServiceResult plugoutAllDevices(uint32_t seconds);
    void onOwnerOusted(const varaOusted *ousted, const InAddr *server);
    void setPortKeyExpiresAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch);
    void clearAutoDisconnectAt(const DEVICE_INFO *info);

    // Forwarding for the request server; neutral values without the bridge.
    VaraDeviceState getDeviceState(const DEVICE_INFO *info, uint8_t busno, uint8_t addr);
    VaraDeviceState getDeviceState(const DEVICE_INFO *info, uint16_t vendorId, uint16_t productId, uint32_t port);
    void removeFromReactivationList(const DEVICE_INFO *info);
    bool isInReactivationList(const DEVICE_INFO *info, uint16_t vendorId, uint16_t productId, uint32_t port);
    USBMountedDeviceList *mountedDevices() const;
    void transferCounters(const DEVICE_INFO *info, bool tls, uint64_t &sent, uint64_t &received);
    void getCompressionInfo(const DEVICE_INFO *info, uint8_t busno, uint8_t addr, bool tls, uint64_t &uncompressed,
                            uint64_t &compressed);

    // Per-server parameters, auto-disconnect and port requests between hosts.
    [[nodiscard]] bool setParameter(DEVICE_INFO *info, const QString &key, const QVariant &value);
    void setupAutoDisconnect(DEVICE_INFO *info);
    void stopAutoDisconnectTimer(const QByteArray &record);
    void restartAutoDisconnect(const QByteArray &record);
    // Codes 1 to 4 to the other host's service, in the background: false
    // only when nothing could be sent; a send that fails later emits
    // sendServiceRequestFailed. True without sending for other codes.
    bool sendServiceRequest(REQUEST_DEVICE_INFO *request, uint16_t code);
    // slots/<server>/autoDisconnectAt<port>; nothing for port 0 or no server.
    void setAutoDisconnectAt(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch);
    // Tests run the auto-disconnect schedule on their own time: the UTC
    // seconds of the stored deadlines, and one timer second in milliseconds.
    void setAutoDisconnectTimeBase(std::function<int64_t()> utcSeconds, int millisecondsPerSecond);

    ServiceClient *serviceClient() const { return m_serviceClient.get(); }
    // Null before init and after the shutdown began.
    ReconnectCtrl *reconnectCtrl() const { return m_reconnect.get(); }
    CRyxServiceServer *requestServer() const { return m_requestServer.get(); }
    CRyxNotificationServer *notificationServer() const { return m_notificationServer.get(); }
    // The application watchers; null before init and after the shutdown began.
    CProcessWatcher *processWatcher() const { return m_processWatcher.get(); }
    CPrintQueueWatcher *printQueueWatcher() const { return m_printQueueWatcher.get(); }
    CServiceReqServer *hostServer() const;
    // From the construction until the shutdown began.
    HostRequestRelay *hostRequestRelay() const { return m_hostRelay.get(); }

    // ServiceClientHost, called from the bridge's threads too. sendNotification
    // emits sig_SendNotification, which init connects (queued across
    // threads) to the notification server.
    void systemLog(int id, LogType type, const QString &text) override;
    void sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data,
                          quint32 length) override;
    void ownerOusted(const varaOusted &ousted, const InAddr &server) override;
    // Runs a reconnection pass on the main thread, which brings back the
    // devices that went with the driver.
    void driverLinkRestored() override;

Q_SIGNALS:
    void sig_StopTimer(DEVICE_INFO *pinfo);
    void sig_devicePlugOut(DEVICE_INFO *pinfo);
    void requestsend(REQUEST_DEVICE_INFO *request);
    // A send of sendServiceRequest that found no answer in time; the
    // notification server makes it notification 8.
    void sendServiceRequestFailed(REQUEST_DEVICE_INFO *request);
    void sig_SendNotification(CRyxServiceManager::ServiceNotification msg, QByteArray request, uint length);
    void startCleaner();

public Q_SLOTS:
    void slot_PlugoutTimer(DEVICE_INFO *pinfo);
    void slot_PlugoutNoRes(DEVICE_INFO *pinfo);
    void handleSigTerm();
    void onPluginDevice(DEVICE_INFO devInfo);

private:
    enum class PlugoutKind { Plugout, Deactivate, Eject };

    ServiceResult plugoutOrEject(DEVICE_INFO *info, PlugoutKind kind, const QString &user);
    // Both local servers listening, or false with the error in the system log.
    bool startServers();
    void closeServers();
    void logStartupError(const QString &text);
    void startCleanerThread();
    void stopCleanerThread();
    // The host-to-host server on serviceSrvPort, all addresses.
    void startHostServer();
    void stopHostServer();
    void startWatchers();
    void stopWatchers();
    void startReconnect();
    void stopReconnect();

    // The destructor resets these in the documented order; what is left
    // (the schedule's timers) goes with the members.
    std::unique_ptr<CRyxServiceServer> m_requestServer;
    std::unique_ptr<CRyxNotificationServer> m_notificationServer;
    std::unique_ptr<ServiceClient> m_serviceClient;
    std::unique_ptr<CWaitThread> m_waitThread;
    std::unique_ptr<QSocketNotifier> m_termNotifier;
    // Set when the shutdown starts: plug-ins still queued (reconnection)
    // are dropped while the devices are plugged out.
    bool m_shuttingDown = false;
    QThread m_cleanerThread;
    std::unique_ptr<HostRequestRelay> m_hostRelay;
    std::unique_ptr<ReconnectCtrl> m_reconnect;
    std::unique_ptr<CProcessWatcher> m_processWatcher;
    std::unique_ptr<CPrintQueueWatcher> m_printQueueWatcher;
    std::unique_ptr<AutoDisconnectSchedule> m_schedule;
    ServerParameters m_parameters;
};
