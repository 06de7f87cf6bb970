/*
 * Turns each record the driver hands over into one device-server command and carries the record
 * and its reply buffer inside the request until the answer arrives. processURB picks the command
 * and checks the sizes, sendDriverRequest moves both buffers into the request and counts the
 * payload, and completeDriverRequest writes the filled reply back and counts its data. A result of
 * 1 means the request has taken both buffers; 0 leaves them with the caller. Notices from the
 * server go to the host first, and those that take a device away then plug it out.
 */
#include "urbforwarder.h"

#include <service/src/servicelogcategory.h>

#include <core/protocol/varaclient.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>
#include <core/util/check.h>
#include <core/util/serviceresult.h>

void VaraTransferCounter::add(uint32_t count)
{
    // The sum needs 64 bits: a count near 2^32 on top of bytes just below Mark exceeds 32 bits and
    // can pass the mark five times, hence the loop. Example: 999,999,000 + 2,500 leaves bytes at
    // 1,500 and adds one pass.
    uint64_t total = uint64_t(bytes) + count;
    while (total >= Mark) {
        total -= Mark;
        ++passes;
    }
    bytes = uint32_t(total);
}

UrbForwarder::UrbForwarder(VARADeviceServer &session, UrbForwarderHost &host)
    : m_session(session)
    , m_host(host)
{
}

UrbForwarder *UrbForwarder::of(const VARADeviceServer &session)
{
    // A dynamic_cast of a null pointer gives null, so a session without a forwarding needs no test
    // of its own.
    return dynamic_cast<UrbForwarder *>(session.forwarding());
}

int UrbForwarder::processURB(QByteArray &driverRequest, QByteArray &replyBuffer)
{
    // The byte count is tested first, so VaraSetUrb::size() is asked only about a buffer that
    // holds at least a head.
    RYX_CHECK(size_t(replyBuffer.size()) >= VaraSetUrb::HeadSize && VaraSetUrb::size(replyBuffer) >= VaraSetUrb::HeadSize,
              lcService, return 0, "reply buffer of %lld bytes", static_cast<long long>(replyBuffer.size()));
    const uint8_t kind = VaraGetUrb::kind(driverRequest);
    if (kind == VaraKindUnlinkUrb) {
        // An id of 0, a session without connection and an id that unlinkRequest() does not find
        // all end in the local answer below, with nothing sent.
        const uint32_t urbId = VaraGetUrb::unlinkUrbId(driverRequest);
        VARAClient *client = m_session.connection();
        QByteArray handleBytes;
        // The unlinked request is freed without a completion: the unlink's
        // own completion answers for it.
        if (urbId != 0 && client && client->unlinkRequest(urbId, handleBytes))
            return sendDriverRequest(CmdUnlinkUrb, 0, driverRequest, replyBuffer, handleBytes);
        // Answered already: the bridge completes the unlink as done.
        VaraSetUrb::setStatus(replyBuffer, 0);
        VaraSetUrb::setError(replyBuffer, 0);
        return 0;
    }

    uint32_t command = 0;
    uint32_t flags = 0;
    switch (kind) {
    case VaraKindUrb:
        command = CmdSubmitUrb;
        flags = VaraGetUrb::requestFlags(driverRequest);
        break;
    case VaraKindClaimDeviceObsolete:
        command = CmdClaimDeviceObsolete;
        break;
    case VaraKindAbortPipe:
        command = CmdAbortPipe;
        break;
    case VaraKindResetPipe:
        command = CmdResetPipe;
        break;
    case VaraKind5:
        command = CmdDriverKind5;
        break;
    case VaraKindGetVersion:
        command = CmdGetVersion;
        break;
    case VaraKindClaimDevice:
        command = CmdClaimDevice;
        break;
    case VaraKindSetConfiguration:
        command = CmdSetConfiguration;
        break;
    case VaraKindClaimDevice2:
        command = CmdClaimDevice2;
        flags = 1;
        break;
    case VaraKind12:
        command = CmdDriverKind12;
        flags = 1;
        break;
    case VaraKindGetVersionEx:
        command = CmdGetVersionEx;
        break;
    default:
        // An unknown kind is refused before anything has moved, so the caller still holds both
        // buffers unchanged.
        return 0;
    }

    QByteArrayView payload;
    if (VaraGetUrb::payload(driverRequest, payload) != ResultSuccess) {
        qCWarning(lcService, "driver request of kind %u: payload of %u bytes runs past its %lld", unsigned(kind),
                  VaraGetUrb::payloadLength(driverRequest), static_cast<long long>(driverRequest.size()));
        return 0;
    }
    if (kind == VaraKindUrb) {
        // The answer is read straight into the reply buffer: it must hold the
        // largest one the URB allows, packet descriptors included.
        if (size_t(payload.size()) < VaraUrbCodec::HeadSize) {
            qCWarning(lcService, "URB record of %lld bytes", static_cast<long long>(payload.size()));
            return 0;
        }
        // Added up in 64 bits so that the descriptors cannot wrap the sum past the capacity test.
        // With a maximum of 3072 bytes and 8 packets, an isochronous URB needs 3072 + 8 *
        // IsoPacketSize, another URB just 3072. The packet count comes from the reply buffer, not
        // from the driver's record.
        uint64_t needed = VaraGetUrb::urbMaxLength(driverRequest);
        if (VaraGetUrb::isIsochronousUrb(driverRequest))
            needed += uint64_t(VaraSetUrb::IsoPacketSize) * VaraSetUrb::isoPacketCount(replyBuffer);
        if (needed > VaraSetUrb::payloadCapacity(replyBuffer)) {
            qCWarning(lcService, "URB answer of up to %llu bytes does not fit a reply buffer of %zu",
                      static_cast<unsigned long long>(needed), VaraSetUrb::payloadCapacity(replyBuffer));
            return 0;
        }
    }
    // No copy: the request keeps the driver's record, which the view points into.
    const QByteArray view = payload.isEmpty() ? QByteArray()
                                              : QByteArray::fromRawData(payload.data(), payload.size());
    return sendDriverRequest(command, flags, driverRequest, replyBuffer, view);
}

int UrbForwarder::sendDriverRequest(uint32_t command, uint32_t flags, QByteArray &driverRequest,
                                    QByteArray &replyBuffer, const QByteArray &payload)
{
    std::unique_ptr<VARARequest> request = m_session.createRequest(VaraOriginDriver, command, flags, payload);
    if (!request)
        return 0;
    const uint32_t length = uint32_t(payload.size());
    // Moving keeps the data where it is, so a view into it stays valid.
    request->driverRequest = std::move(driverRequest);
    request->replyBuffer = std::move(replyBuffer);
    // A moved-from QByteArray has no promised content; the assignments make sure that the caller
    // sees empty buffers once the request owns them.
    driverRequest = QByteArray();
    replyBuffer = QByteArray();
    // Counted before the write: its answer, and the completion's count, may
    // come before this thread runs again. Only this thread adds to it.
    VaraTransferCounter before;
    {
        const std::lock_guard<std::mutex> guard(m_countersMutex);
        before = m_counters.sent;
        m_counters.sent.add(length);
    }
    // After a successful send the request may already be completed and freed on another thread, so
    // nothing below touches it except on failure.
    if (!m_session.sendRequest(request)) {
        qCDebug(lcService, "forwarded request %u could not be sent", unsigned(command));
        {
            const std::lock_guard<std::mutex> guard(m_countersMutex);
            // The snapshot is put back rather than length subtracted, because the add may have
            // passed the mark: 999,999,900 + 200 became 100 with one more pass, and 100 - 200
            // would wrap and keep that pass.
            m_counters.sent = before;
        }
        driverRequest = std::move(request->driverRequest);
        replyBuffer = std::move(request->replyBuffer);
        return 0;
    }
    return 1;
}

void UrbForwarder::completeDriverRequest(std::unique_ptr<VARARequest> request)
{
    if (!request)
        return;
    const uint32_t command = request->header.command();
    // The driver reads the handle of a version request from this field.
    if ((command == CmdGetVersion || command == CmdGetVersionEx) && !request->replyBuffer.isEmpty())
        VaraSetUrb::setIsoPacketCount(request->replyBuffer, request->handle);
    // A request lacking either buffer has nothing to complete at the driver and is merely
    // destroyed.
    if (!request->driverRequest.isEmpty() && !request->replyBuffer.isEmpty()) {
        if (m_host.writeCompletion(request->replyBuffer)) {
            const uint32_t received = VaraSetUrb::dataLength(request->replyBuffer);
            // Locked only after the host's write has returned, which keeps this mutex a leaf; a
            // completion that was not written is not counted.
            const std::lock_guard<std::mutex> guard(m_countersMutex);
            m_counters.received.add(received);
        } else {
            qCDebug(lcService, "completion of command %u not written to the driver", unsigned(command));
        }
    }
    // The payload view points into the driver request: both go together.
    request.reset();
}

void UrbForwarder::notifyConnectionLost()
{
    m_host.connectionLost(m_session.serverAddress());
}

// The host takes busno before addr, the reverse of this signature. Both are uint8_t, so the
// compiler does not notice a swap. Unlike deviceRemovedMessage, this one leaves the device plugged
// in at the driver.
void UrbForwarder::notifyDeviceRemoved(uint8_t addr, uint8_t busno, const InAddr &address)
{
    m_host.deviceRemoved(busno, addr, address);
}

void UrbForwarder::deviceRemovedMessage(uint8_t addr, uint8_t busno, const InAddr &address)
{
    m_host.deviceRemoved(busno, addr, address);
    plugOut(addr, busno);
}

void UrbForwarder::ownerOusted(uint8_t addr, uint8_t busno, const InAddr &address)
{
    m_host.ownerOusted(busno, addr, address);
    plugOut(addr, busno);
}

void UrbForwarder::ownerOustedEx(const varaOusted &ousted)
{
    // The host hears of every ousting, whatever the flags, and before the device goes.
    m_host.ownerOustedEx(ousted, m_session.serverAddress());
    // A negative flag: only the port key expires, the device stays.
    if (ousted.flags >= 0)
        plugOut(ousted.addr, ousted.busno);
}

bool UrbForwarder::releaseClaim()
{
    // A failed exchange reloads count, so the loop retries with the current value and stops at 0
    // instead of wrapping. From 2 it stores 1 and returns false; from 1 it stores 0 and returns
    // true, so one caller alone learns that it released the last claim; from 0 it returns false.
    uint32_t count = m_claimCount.load();
    while (count > 0 && !m_claimCount.compare_exchange_weak(count, count - 1)) {
    }
    return count == 1;
}

UrbForwarder::TransferCounters UrbForwarder::transferCounters() const
{
    // Copied under the lock so that bytes and passes of a counter belong together; read
    // separately, a pass between the two reads would be off by Mark.
    const std::lock_guard<std::mutex> guard(m_countersMutex);
    return m_counters;
}

void UrbForwarder::plugOut(uint8_t addr, uint8_t busno)
{
    // A refusal is only logged: the callers return nothing and have already told the host.
    if (!m_host.plugoutByServer(addr, busno, m_session.instanceNumber()))
        qCDebug(lcService, "driver refused to plug out device %u/%u", unsigned(busno), unsigned(addr));
}
