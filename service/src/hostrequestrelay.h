#pragma once

// Port requests between hosts, service side: the sends to another host's
// service (codes 1 to 4), each in the background with its time-outs, and
// the host-to-host server that takes what other hosts send here.
//
//   HostRequestRelay relay;
//   relay.startServer(&mountedDevices);
//   relay.send(&request, RyxLocal::ComRequest);
//
// Threads: main thread only. The sends under way are its children, at most
// MaxSendsInFlight; the server is its own. No shared data, no lock.

#include <core/protocol/requestdeviceinfo.h>

#include <QObject>

#include <cstdint>
#include <memory>

class CServiceReqServer;
class USBMountedDeviceList;

class HostRequestRelay : public QObject
{
    Q_OBJECT

public:
    HostRequestRelay();
    // Sends still under way end here, without notifications to anybody.
    ~HostRequestRelay() override;

    // Codes 1 to 4 to the other host's service: false only when nothing
    // could be sent; a send that fails later emits sendServiceRequestFailed.
    // True without sending for other codes.
    [[nodiscard]] bool send(const REQUEST_DEVICE_INFO *request, uint16_t code);

    // The host-to-host server on serviceSrvPort, all addresses, taking
    // requests for the ports among devices. A port it cannot listen on is
    // only logged: the service serves its local managers all the same.
    CServiceReqServer *startServer(USBMountedDeviceList *devices);
    // Null before startServer.
    CServiceReqServer *hostServer() const { return m_hostServer.get(); }

Q_SIGNALS:
    // An answer (codes 2 to 4) is about to leave for the requesting host.
    void requestsend(REQUEST_DEVICE_INFO *request);
    // A send that found no answer in time.
    void sendServiceRequestFailed(REQUEST_DEVICE_INFO *request);

private:
    std::unique_ptr<CServiceReqServer> m_hostServer;
};
