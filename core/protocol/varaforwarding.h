#pragma once

// What a session hands on when its program forwards the kernel driver's
// requests: the driver's requests themselves, their completions, the
// server's news of removed devices and ousted owners, and the count of
// devices held through the session. Only the service forwards; the manager's
// and the command-line tool's sessions have none, and a session without one
// sends no driver request, frees forwarded requests without completing them
// and ignores the unsolicited messages.
//
//   session.setForwarding(std::make_unique<UrbForwarder>(session, host));
//   if (session.processURB(request, reply) == 0) ...complete it here...
//
// Threads: processURB and sendDriverRequest run on the driver's reader
// thread; completeDriverRequest and the notices on the connection's receive
// thread, or on the thread that cancels or drops the session.

#include <QByteArray>

#include <cstdint>
#include <memory>

struct InAddr;
struct VARARequest;
struct varaOusted;

class VaraForwarding
{
public:
    virtual ~VaraForwarding() = default;

    // As VARADeviceServer::processURB and VARADeviceServer::sendDriverRequest.
    [[nodiscard]] virtual int processURB(QByteArray &driverRequest, QByteArray &replyBuffer) = 0;
    [[nodiscard]] virtual int sendDriverRequest(uint32_t command, uint32_t flags, QByteArray &driverRequest,
                                                QByteArray &replyBuffer, const QByteArray &payload) = 0;
    // Writes the completion and frees the request.
    virtual void completeDriverRequest(std::unique_ptr<VARARequest> request) = 0;

    virtual void notifyConnectionLost() = 0;
    // A forwarded request's answer says that its device is gone.
    virtual void notifyDeviceRemoved(uint8_t addr, uint8_t busno, const InAddr &address) = 0;
    // The unsolicited messages of the server.
    virtual void deviceRemovedMessage(uint8_t addr, uint8_t busno, const InAddr &address) = 0;
    virtual void ownerOusted(uint8_t addr, uint8_t busno, const InAddr &address) = 0;
    virtual void ownerOustedEx(const varaOusted &ousted) = 0;

    virtual void addClaim() = 0;
    virtual uint32_t claimCount() const = 0;
    // One claim less after a successful Release, never below 0; true when
    // that was the last one.
    [[nodiscard]] virtual bool releaseClaim() = 0;
};
