#pragma once

// The code spaces of the local protocol: the commands of the request channel,
// the frame types of the notification channel, and the codes of the
// host-to-host channel between the services of two hosts. The classes that
// speak each channel name its type as their own (CRyxServiceRequest::
// ServiceCommand, CRyxServiceManager::ServiceNotification,
// CServiceReqServer::ServiceCommunication).

#include <QObject>

namespace RyxLocal {
Q_NAMESPACE

// Command codes of the request channel; the reply's form depends on the
// command (LocalReplyCodec).
enum ServiceCommand : quint16 {
    CmdPlugin = 1,
    CmdPlugout = 2,
    CmdEject = 3,
    CmdDeactivate = 4,
    CmdState = 5,
    CmdMntDevices = 6,
    CmdMntServerInfo = 7,
    CmdReactivateList = 8,
    CmdPluginEx = 9,
    CmdSetParameter = 10,
    CmdCompressionInfo = 11,
    CmdRestartTimeout = 12,
    CmdRequestDevice = 13,
    CmdRequestDeviceYes = 14,
    CmdRequestDeviceNo = 15,
    CmdRequestDeviceTimeout = 16,
    CmdStoreProperties = 17,
    CmdState2 = 18,
};
Q_ENUM_NS(ServiceCommand)

// Frame types of the notification channel.
enum ServiceNotification : quint16 {
    NotifyHello = 0,
    NotifyDevStateChanged = 1,
    NotifyDevTimeOut = 2,         // auto-disconnect warning, DEVICE_INFO
    NotifyDevRequest = 3,         // another host asks for a port of ours, REQUEST_DEVICE_INFO
    NotifyDevRequestYes = 4,      // answers to our request, REQUEST_DEVICE_INFO
    NotifyDevRequestNo = 5,
    NotifyDevRequestTimeout = 6,  // the owner's user did not answer
    NotifyDevRYXTimeout = 7,      // the owner's manager did not answer
    NotifyDevRequestNoCon = 8,    // the owner's service could not be reached
    NotifyOwnerOusted = 9,        // InAddr and varaOusted
    NotifyConfigChanged = 10,
};
Q_ENUM_NS(ServiceNotification)

// Host-to-host codes; each frame carries a wrapped REQUEST_DEVICE_INFO and is
// answered with the text "1".
enum ServiceCommunication : quint16 {
    ComRequest = 1,        // requester's service to the owner's: request the port
    ComRequestYes = 2,     // owner's service to the requester's: the owner agreed
    ComRequestNo = 3,      // the owner refused
    ComRequestTimeout = 4, // the owner's prompt timed out
    ComRYXTimeout = 5,     // the owner's manager did not answer
    ComRequestNoCon = 6,   // never sent: raised by the requester's service itself
                           // when the owner's service cannot be reached
};
Q_ENUM_NS(ServiceCommunication)

} // namespace RyxLocal
