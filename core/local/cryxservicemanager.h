#pragma once

// Client of the service's notification channel: greets the service with
// "Hello" and turns every notification frame into one of its signals.
//   auto *service = new CRyxServiceManager(this);
//   connect(service, &CRyxServiceManager::devStateChanged, this, &Window::onDevStateChangeEvent);
//   service->connectToService();
//
// The record pointers of the signals point into buffers that live only during
// the emission: receivers connect directly and copy what they keep.
// Disconnection and socket errors are left to the owner, which may connect
// again; the class does not reconnect by itself.

#include <core/local/cryxservicesocket.h>
#include <core/local/localcodes.h>

#include <QAbstractSocket>

struct DEVICE_INFO;
struct InAddr;
struct REQUEST_DEVICE_INFO;
struct varaOusted;

namespace RyxFrame {
struct Frame;
}

class CRyxServiceManager : public CRyxServiceSocket
{
    Q_OBJECT

public:
    // Frame types of the notification channel.
    using ServiceNotification = RyxLocal::ServiceNotification;

    // Reads options/notificationSrvPort of the manager's system-wide settings once.
    explicit CRyxServiceManager(QObject *parent = nullptr);
    ~CRyxServiceManager() override;

    // Starts connecting to 127.0.0.1 without waiting; always true. "Hello"
    // goes out once the connection is up.
    bool connectToService();

Q_SIGNALS:
    void hello();
    void devStateChanged();
    void devTimeOut(DEVICE_INFO *info);
    void devRequest(REQUEST_DEVICE_INFO *request);
    void devRequestYes(REQUEST_DEVICE_INFO *request);
    void devRequestNo(REQUEST_DEVICE_INFO *request);
    void devRequestTimeout(REQUEST_DEVICE_INFO *request);
    void devRYXTimeout(REQUEST_DEVICE_INFO *request);
    void devRequestNoCon(REQUEST_DEVICE_INFO *request);
    void ownerOustedReceived(const InAddr *server, const varaOusted *ousted);
    void configHasChanged();

public Q_SLOTS:
    void slotConnected();
    void slotDisconnected();
    void slotError(QAbstractSocket::SocketError error);
    void slotReadReady();

private:
    void handleNotification(const RyxFrame::Frame &frame);

    quint16 m_port;
};
