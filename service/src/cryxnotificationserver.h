#pragma once

// The service's end of the notification channel (127.0.0.1,
// notificationSrvPort): answers each manager's "Hello", sends every
// notification to every connected client, and relays port requests between
// hosts to the local managers. Runs in the main thread; notifications from
// other threads arrive through queued connections.

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxtcpserver.h>
#include <core/local/localcodes.h>

#include <QByteArray>

struct REQUEST_DEVICE_INFO;
class CRyxServiceSocket;
class USBMountedDeviceList;

class CRyxNotificationServer : public CRyxTcpServer
{
    Q_OBJECT

public:
    explicit CRyxNotificationServer(QObject *parent = nullptr);

    // The service's activated devices, for completing incoming requests.
    void setMountedDevices(USBMountedDeviceList *devices) { m_mountedDevices = devices; }

Q_SIGNALS:
    void requestsend(REQUEST_DEVICE_INFO *request);

public Q_SLOTS:
    void slotDeviceStateHasChanged();
    void slotdevRequest(REQUEST_DEVICE_INFO *request, RyxLocal::ServiceCommunication code);
    void slotTimeoutRequest(REQUEST_DEVICE_INFO *request);
    void sendNotification(CRyxServiceManager::ServiceNotification type, const char *data, uint length);
    void sendNotification(CRyxServiceManager::ServiceNotification type, const QByteArray &data, quint32 length);

protected Q_SLOTS:
    void slotReadReady() override;

private:
    // Queues the frame unless the client has let too much pile up: then it
    // is dropped.
    void writeFrame(CRyxServiceSocket *socket, const QByteArray &frame);

    USBMountedDeviceList *m_mountedDevices = nullptr;
};
