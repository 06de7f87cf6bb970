#pragma once

// The service's bridge between the virtual USB host controller and the
// device servers: owns the driver link, the mounted devices, the forwarding
// sessions and the reactivation list; forwards every URB the driver
// announces to the session of its device; follows the driver's state
// changes; runs the heartbeat that drops silent servers. When the driver's
// node fails, its devices count as gone (as when the driver reports them
// removed) and enter the reactivation list; once the link has opened the
// node again, the host is told so that the reconnection brings them back.
//
//   ServiceClient client;
//   client.setHost(&host);
//   if (!client.open()) ...no driver: the service ends...
//   (void)client.start();
//   const ServiceResult result = client.pluginDevice(&info, PluginByPort, L"user");
//
// Each session forwards through an UrbForwarder whose host is this object:
// it writes the completions and the plug-outs by server to the driver link
// and hears of removed devices, lost servers and ousted owners.
//
// Threads: the driver's reader thread runs cb_processURB (under urbLock()),
// cb_deviceStateChanged and cb_driverLinkChanged; the sessions' receive threads run the
// forwarders' calls of the host; the heartbeat thread walks the sessions;
// the main thread plugs in and out. Lock order: a session's connection
// lock, then the mounted-device list (held through a locked view), then a
// mounted device, then the reactivation list; the session list's lock, a
// forwarder's counters and the pause deadline's mutex are leaves held for
// one step only, inside their objects. So nobody sends on a session (which
// takes its connection lock) while holding a view of the mounted-device
// list. A thread that found a session holds it (shared_ptr) while it uses
// it. The driver's callbacks carry no context and reach the one instance
// through a process-wide pointer.

#include <service/src/serviceclient/cdeviceinfolist.h>
#include <service/src/serviceclient/serviceclienthost.h>
#include <service/src/serviceclient/urbforwarderhost.h>
#include <service/src/serviceclient/varadeviceserverlist.h>

#include <core/driver/pluginreason.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/driver/varadriver.h>
#include <core/util/cthread.h>
#include <core/util/serviceresult.h>
#include <core/util/uniqueevent.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct DEVICE_INFO;
struct InAddr;
struct VARA_ADDRESS;
struct varaOusted;
class USBMountedDevice;
class VARADeviceServer;

class ServiceClient : private UrbForwarderHost
{
public:
    ServiceClient();
    ~ServiceClient() override;

    ServiceClient(const ServiceClient &) = delete;
    ServiceClient &operator=(const ServiceClient &) = delete;

    // Set before open(); none: messages and notifications go nowhere.
    void setHost(ServiceClientHost *host) { m_host.store(host); }

    // Opens the driver link and creates the state-change event.
    [[nodiscard]] bool open();
    // Starts the heartbeat thread; true when it runs.
    [[nodiscard]] bool start();
    // Ends the heartbeat thread and waits for it.
    void stop();

    // ResultSuccess, ResultInvalidParameter without record or driver link,
    // VARADeviceServer::connect()'s failures, or ResultDriverError.
    [[nodiscard]] ServiceResult pluginDevice(DEVICE_INFO *info, PluginReason reason, const std::wstring &user);
    // ResultSuccess, ResultInvalidParameter (no driver link),
    // ResultNotActivated or ResultDriverError. byUser: the port's
    // Auto-Connect bit and the device's Vuvurov-Odevezuv entry go, and the
    // device will not be reconnected.
    [[nodiscard]] ServiceResult plugoutDevice(USBMountedDevice *device, bool byUser);
    [[nodiscard]] ServiceResult ejectDevice(USBMountedDevice *device, bool byUser);
    // Every device gets PlugoutRequested, then one plug-out each:
    // ResultSuccess when the driver took all, ResultDriverError otherwise,
    // ResultInvalidParameter without the driver link.
    [[nodiscard]] ServiceResult plugoutAllDevices();

    // Callers hold a locked view of mountedDevices() while they use the result.
    USBMountedDevice *findMountedDevice(const DEVICE_INFO &info);
    USBMountedDevice *findMountedDeviceByPort(const DEVICE_INFO &info, uint16_t vendorId, uint16_t productId,
                                              uint32_t port);
    USBMountedDevice *findMountedDeviceByUser(const DEVICE_INFO &info, uint16_t vendorId, uint16_t productId,
                                              const QString &user);

    // Uncompressed and compressed bytes of one device's transfers.
    void getCompressionInfo(const VARA_ADDRESS &server, uint8_t busno, uint8_t addr, bool tls,
                            uint64_t &uncompressed, uint64_t &compressed);
    // Each: low 32 bits the count below 10^9, high 32 bits the passes.
    void getTransferCounters(const VARA_ADDRESS &server, bool tls, uint64_t &sent, uint64_t &received);
    [[nodiscard]] bool setDriverHeartbeatTimeout(uint32_t seconds);

    USBMountedDeviceList &mountedDevices() { return m_mountedDevices; }
    CDeviceInfoList &reactivationList() { return m_reactivationList; }
    VARADeviceServerList &sessions() { return m_sessions; }
    // Set on every change of a device's state; freed with this object, so
    // its waiters stop first.
    CEvent *stateChangeEvent() const { return m_stateChangeEvent.get(); }
    VARADriver *driver() const { return m_driver.get(); }

    // Milliseconds since the epoch before which the reconnection waits; 0 none.
    void setReconnectPauseDeadline(int64_t msSinceEpoch);
    int64_t reconnectPauseDeadline() const;
    // Back to 0 unless another deadline was set since the caller read this one.
    void clearReconnectPauseDeadline(int64_t passed);

    // The driver link's callbacks.
    static void urbCallback(QByteArray request);
    static void stateCallback();
    static void linkCallback(bool up);

    void cb_processURB(QByteArray request);
    void cb_deviceStateChanged();
    // The node failed (up false: message 109, every mounted device gone) or
    // answers again (message 110, the host's driverLinkRestored).
    void cb_driverLinkChanged(bool up);
    // True when the device's state changed; removed when it left the driver
    // (and was destroyed).
    bool deviceStateChanged(USBMountedDevice *device, bool &removed);

    // What the sessions' forwarders tell the one instance.
    static void onDeviceRemoved(uint8_t busno, uint8_t addr, const InAddr &server);
    static void onServerRemoved(const InAddr &server);
    static void onOwnerOusted(uint8_t busno, uint8_t addr, const InAddr &server);
    static void onOwnerOustedEx(const varaOusted &ousted, const InAddr &server);

private:
    [[nodiscard]] bool writeCompletion(const QByteArray &completion) override;
    [[nodiscard]] bool plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance) override;
    void deviceRemoved(uint8_t busno, uint8_t addr, const InAddr &server) override;
    void connectionLost(const InAddr &server) override;
    void ownerOusted(uint8_t busno, uint8_t addr, const InAddr &server) override;
    void ownerOustedEx(const varaOusted &ousted, const InAddr &server) override;

    // The states of every mounted device, as the driver reports them or,
    // driverGone, as gone with the driver; releases at their servers the
    // devices that left and sets the state-change event on a change.
    void followDevices(bool driverGone);
    bool followDevice(USBMountedDevice *device, bool driverGone, bool &removed);

    static int heartbeatThread(void *client);
    void heartbeatLoop();
    // A session whose server stopped answering: unlisted, disconnected, its
    // devices plugged out, its requests cancelled.
    void dropSession(const std::shared_ptr<VARADeviceServer> &session);
    std::shared_ptr<VARADeviceServer> createSession(const DEVICE_INFO &info);
    // Plug-out by a user: settings, plug-out origin, notification 10.
    void forgetDevice(USBMountedDevice &device);
    bool hasDriverLink() const;
    void systemLog(int id, const QString &text,
                   ServiceClientHost::LogType type = ServiceClientHost::LogType::Warning);

    CThread m_heartbeatThread;
    std::unique_ptr<VARADriver> m_driver;
    USBMountedDeviceList m_mountedDevices;
    VARADeviceServerList m_sessions;
    CDeviceInfoList m_reactivationList;
    UniqueEvent m_stateChangeEvent;
    UniqueEvent m_heartbeatEvent;
    std::atomic<bool> m_running{false};
    // The heartbeat thread was started and not yet joined; main thread only.
    bool m_heartbeatStarted = false;
    std::atomic<ServiceClientHost *> m_host{nullptr};
    mutable std::mutex m_deadlineMutex;
    int64_t m_reconnectPauseDeadline = 0;
};
