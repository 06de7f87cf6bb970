#pragma once

// Codes of the host-to-host channel between the services of two hosts; each
// frame carries a wrapped REQUEST_DEVICE_INFO and is answered with the text
// "1". The service's host-to-host server names this type as its
// CServiceReqServer::ServiceCommunication.

#include <QtGlobal>

enum ServiceCommunication : quint16 {
    ComRequest = 1,        // requester's service to the owner's: request the port
    ComRequestYes = 2,     // owner's service to the requester's: the owner agreed
    ComRequestNo = 3,      // the owner refused
    ComRequestTimeout = 4, // the owner's prompt timed out
    ComRYXTimeout = 5,     // the owner's manager did not answer
    ComRequestNoCon = 6,   // never sent: raised by the requester's service itself
                           // when the owner's service cannot be reached
};
