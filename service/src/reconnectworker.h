#pragma once

// Plugs devices in again without anybody asking: every reconnectInterval it
// rebuilds its targets from the reactivation list and the settings (Auto-
// Connect masks, the Vuvurov-Odevezuv list), probes every server that has
// targets, and for a server that answers runs the plug-in pass: test claims
// on a session of its own, then one staggered PluginDelayTimer per free
// device, whose record goes out through pluginDevice.
//
//   auto *worker = new ReconnectWorker(client);
//   worker->moveToThread(&thread);   // ReconnectCtrl does this
//
// Threads: lives in the reconnection thread and touches its data there
// only. Shared: the reactivation list (copied under its own lock) and the
// reconnect-pause deadline (ServiceClient's pause mutex). The StopControl
// is shared with the controller, which calls it from the main thread; its
// mutex is a leaf, held only to reach the pass's session events.

#include <service/src/reconnecttargetlist.h>

#include <core/records/deviceinfo.h>

#include <QAbstractSocket>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct VARA_ADDRESS;
class QTimer;
class ServiceClient;
class VARADeviceServer;

class ReconnectWorker : public QObject
{
    Q_OBJECT

public:
    // A connect or TLS handshake that has not finished by then counts as
    // no answer: a black-holed address must not block its host name until
    // the kernel gives up.
    static constexpr int ProbeTimeoutMs = 5000;
    // Of the plug-in pass's session calls.
    static constexpr uint64_t DeviceListTimeoutMs = 3000;
    static constexpr uint64_t TestClaimTimeoutMs = 2000;

    // The client is not owned; null makes work() do nothing.
    explicit ReconnectWorker(ServiceClient *serviceClient, QObject *parent = nullptr);
    // Deletes the probes still running; pending plug-in timers go as children.
    ~ReconnectWorker() override;

    // The targets of the reactivation list, then loadTargets.
    void rebuildTargets();
    // Adds the targets of the manager settings; true.
    bool loadTargets();
    // The plug-in pass for a server that answered at host name and port.
    void pluginServerPorts(const QString &hostName, uint16_t port, bool tls);
    // Sets the plug flag of every port with a device of the Vuvurov-Odevezuv list.
    void markAutoConnectPorts(const VARA_ADDRESS &server, VARADeviceServer &session);

    // Outlives the worker as long as somebody holds it.
    struct StopControl {
        // From any thread: no new pass, probe or hand-over from now on, and
        // a pass that waits on its session stops waiting. Repeatable.
        void request();
        bool isRequested() const { return stopping.load(); }

        std::atomic<bool> stopping{false};
        std::mutex mutex;
        // The session of the pass in progress, null between passes.
        VARADeviceServer *session = nullptr;
    };
    std::shared_ptr<StopControl> stopControl() const { return m_stop; }

    // In the worker's thread.
    const ReconnectTargetList &targets() const { return m_targets; }
    int probeCount() const { return int(m_probeSockets.size()); }

Q_SIGNALS:
    void pluginDevice(DEVICE_INFO devInfo);

public Q_SLOTS:
    // One pass; rearms m_timer.
    void work();
    void onConnected();
    void onDisconnected();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onError(QAbstractSocket::SocketError error);
    void onPluginDelayTimeout();

private:
    struct Probe {
        QAbstractSocket *socket = nullptr;
        uint16_t port = 0;
        // Where the server answered; kept because a closed socket forgets it.
        QHostAddress peer;
    };

    void startProbe(const VARA_ADDRESS &server);
    void onProbeTimeout(QAbstractSocket *socket);
    // The host name of the probe, empty when it is no longer one.
    QString probeHost(const QAbstractSocket *socket) const;
    // Unlists the probe, cuts its signals and deletes it later.
    void discardProbe(const QString &hostName);
    bool isStopping() const { return m_stop->isRequested(); }

    ServiceClient *m_serviceClient = nullptr;
    ReconnectTargetList m_targets;
    QTimer *m_timer = nullptr;
    // At most one probe per host name; the sockets are children of the worker.
    QHash<QString, Probe> m_probeSockets;
    std::shared_ptr<StopControl> m_stop;
};
