#pragma once

// What the forwarding of one session asks of the service's bridge: the
// completion write and the plug-out by server on the driver link, and the
// news of removed devices, a lost connection and ousted owners. Called on
// the session's receive thread, or on the thread that cancels or drops the
// session.

#include <QByteArray>

#include <cstdint>

struct InAddr;
struct varaOusted;

class UrbForwarderHost
{
public:
    virtual ~UrbForwarderHost() = default;

    // Writes a completion record (VARA_SET_URB) to the driver; false when it
    // was not written (no driver link, or not every byte went out).
    [[nodiscard]] virtual bool writeCompletion(const QByteArray &completion) = 0;
    // The driver lets go of a device that its server took away; false when
    // the driver refused or there is no driver link.
    [[nodiscard]] virtual bool plugoutByServer(uint8_t addr, uint8_t busno, uint32_t instance) = 0;

    virtual void deviceRemoved(uint8_t busno, uint8_t addr, const InAddr &server) = 0;
    virtual void connectionLost(const InAddr &server) = 0;
    virtual void ownerOusted(uint8_t busno, uint8_t addr, const InAddr &server) = 0;
    virtual void ownerOustedEx(const varaOusted &ousted, const InAddr &server) = 0;
};
