#pragma once

// The service's forwarding of the kernel driver's requests through one
// session: turns each driver request into a device-server request, writes
// the completion back to the driver when the answer comes, plugs devices out
// that the server takes away, and keeps the session's transfer and claim
// counters.
//
//   auto session = std::make_shared<VARADeviceServer>(acceptCertificate);
//   session->setForwarding(std::make_unique<UrbForwarder>(*session, host));
//   ...session->processURB(request, reply)...   // on the driver's reader thread
//
// Threads: processURB and sendDriverRequest run on the driver's reader
// thread under the URB lock; completeDriverRequest and the notices on the
// session's receive thread, or inside a cancel on the canceller's thread.
// m_countersMutex (a leaf) guards the two transfer counters, for one add,
// one undo of a sent count whose send failed, or one snapshot; the claim
// count is atomic. The session owns its forwarder and destroys it after its
// connection, so no completion comes after.

#include <service/src/serviceclient/urbforwarderhost.h>

#include <core/protocol/varaforwarding.h>

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class VARADeviceServer;

// Bytes moved by forwarded driver requests: kept below one thousand million,
// with the number of times it passed that mark.
struct VaraTransferCounter {
    static constexpr uint32_t Mark = 1000000000;

    uint32_t bytes = 0;
    uint32_t passes = 0;

    void add(uint32_t count);
};

class UrbForwarder : public VaraForwarding
{
public:
    // Both counters at one moment.
    struct TransferCounters {
        VaraTransferCounter sent;
        VaraTransferCounter received;
    };

    // session owns the forwarder; host outlives the session.
    UrbForwarder(VARADeviceServer &session, UrbForwarderHost &host);

    UrbForwarder(const UrbForwarder &) = delete;
    UrbForwarder &operator=(const UrbForwarder &) = delete;

    // The forwarder that a session was given, null when it has another
    // forwarding or none.
    static UrbForwarder *of(const VARADeviceServer &session);

    [[nodiscard]] int processURB(QByteArray &driverRequest, QByteArray &replyBuffer) override;
    [[nodiscard]] int sendDriverRequest(uint32_t command, uint32_t flags, QByteArray &driverRequest,
                                        QByteArray &replyBuffer, const QByteArray &payload) override;
    void completeDriverRequest(std::unique_ptr<VARARequest> request) override;

    void notifyConnectionLost() override;
    void notifyDeviceRemoved(uint8_t addr, uint8_t busno, const InAddr &address) override;
    void deviceRemovedMessage(uint8_t addr, uint8_t busno, const InAddr &address) override;
    void ownerOusted(uint8_t addr, uint8_t busno, const InAddr &address) override;
    void ownerOustedEx(const varaOusted &ousted) override;

    void addClaim() override { ++m_claimCount; }
    uint32_t claimCount() const override { return m_claimCount.load(); }
    [[nodiscard]] bool releaseClaim() override;

    TransferCounters transferCounters() const;

private:
    // The driver lets go of the device.
    void plugOut(uint8_t addr, uint8_t busno);

    VARADeviceServer &m_session;
    UrbForwarderHost &m_host;
    std::atomic<uint32_t> m_claimCount{0};
    mutable std::mutex m_countersMutex;
    TransferCounters m_counters;
};
