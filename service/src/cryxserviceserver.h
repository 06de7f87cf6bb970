#pragma once

// The service's end of the local request channel (127.0.0.1, requestSrvPort):
// cuts command frames out of each connection, checks what the command needs,
// calls the service object and writes the unframed reply. Runs in the main
// thread; one command at a time. A command whose client has gone by the
// time its turn comes (it gave up waiting) is dropped, not carried out.

#include <core/local/cryxtcpserver.h>
#include <core/local/localcodes.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <cstdint>

struct DEVICE_INFO;
struct REQUEST_DEVICE_INFO;
namespace RyxFrame {
struct Frame;
}
class CRyxServiceSocket;
class CServiceObject;

class CRyxServiceServer : public CRyxTcpServer
{
    Q_OBJECT

public:
    using ServiceCommunication = RyxLocal::ServiceCommunication;

    explicit CRyxServiceServer(CServiceObject *service, QObject *parent = nullptr);

    // By device key (PluginByDeviceKey) or by port (PluginByPort, for user);
    // a plug-in that succeeded arms the port's auto-disconnect.
    ServiceResult pluginDevice(DEVICE_INFO *info, const QString &user);
    ServiceResult plugoutDevice(DEVICE_INFO *info, const QString &user);
    ServiceResult deactivateDevice(DEVICE_INFO *info, const QString &user);
    ServiceResult ejectDevice(DEVICE_INFO *info, const QString &user);
    // VaraStateUnknown when the device is unknown.
    VaraDeviceState deviceState(DEVICE_INFO *info);
    // 1 while some device is in use here (isDeviceInUseByThisHost), else 0.
    uint32_t hasMountedDevices();
    // Four host-order u32 sums: sent below 10^9, sent passes, received below
    // 10^9, received passes (TLS and plain session together).
    void serverInfo(DEVICE_INFO *info, uint8_t out[16]);
    uint32_t isInReactivateList(DEVICE_INFO *info);

Q_SIGNALS:
    void devRequest(REQUEST_DEVICE_INFO *request, ServiceCommunication code);

protected:
    bool hasRequestInProgress(const CRyxServiceSocket *socket) const override;

protected Q_SLOTS:
    void slotReadReady() override;

private:
    enum class Outcome { Keep, Close };

    // One whole frame of the connection, if it has one; false when it has
    // none (or was closed).
    bool serveFrame(CRyxServiceSocket *socket);
    Outcome dispatch(CRyxServiceSocket *socket, const RyxFrame::Frame &frame);
    ServiceResult storeProperties(const QByteArray &payload);

    CServiceObject *m_service;
    // Connections with data waiting while a command runs: a command may
    // spin an event loop, and the next one must wait for it.
    QList<QPointer<CRyxServiceSocket>> m_waiting;
    bool m_dispatching = false;
    // The connection whose frame is being carried out.
    const CRyxServiceSocket *m_serving = nullptr;
};
