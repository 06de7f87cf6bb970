/*
 * Plays the device side of the driver link for tests and lets them wait for what the driver has
 * reported. The driver's static callbacks find the live object through one file-level pointer.
 * Each request is recorded first, then held or turned into a completion that goes back through the
 * same driver. One mutex guards the mode, counter, request lists and echo buffer, which test code
 * and callbacks share, and one condition variable wakes the waiting test.
 */
#include "vhcitestservice.h"

#include <core/driver/varanodetransport.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/deviceinfo.h>
#include <core/records/varageturb.h>
#include <core/records/varaseturb.h>

#include <QtGlobal>

#include <chrono>

namespace {

VhciTestService *s_instance = nullptr;

} // namespace

VhciTestService::VhciTestService()
{
    // Set before init hands over the callbacks, which drop their call while this is null.
    s_instance = this;
    m_driver.init(&VhciTestService::onUrb, &VhciTestService::onState);
}

VhciTestService::~VhciTestService()
{
    (void)m_driver.close();
    // Cleared only after close, so a callback that comes during closing still finds its instance.
    s_instance = nullptr;
}

bool VhciTestService::open(const QString &socketPath)
{
    // The path travels through the process environment, so it must be set before the driver opens.
    qputenv(VaraNodeTransport::SocketVariable, socketPath.toLocal8Bit());
    return m_driver.open();
}

void VhciTestService::setMode(Mode mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
}

DEVICE_INFO VhciTestService::device(uint8_t busno, uint8_t addr)
{
    DEVICE_INFO info;
    info.server.address = {127, 0, 0, 1};
    info.server.port = 9200;
    info.idVendor = 0x1234;
    info.idProduct = 0x5678;
    info.busno = busno;
    info.addr = addr;
    info.portNumber = 3;
    info.bcdUSB = 0x0200;
    info.speed = 3;
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("tester@host");
    return info;
}

QByteArray VhciTestService::deviceDescriptor()
{
    // fromHex skips the space, which leaves 18 bytes.
    return QByteArray::fromHex("12010002000000403412785600010102 0301");
}

QByteArray VhciTestService::configurationDescriptor()
{
    // One interface with bulk OUT 0x02 and bulk IN 0x81 of 512 bytes.
    return QByteArray::fromHex("09022000010100803209040000020806 50000705020200020007058102000200");
}

int VhciTestService::stateCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stateCalls;
}

int VhciTestService::urbCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_requests.size());
}

// The count is a running total since construction, not since this call; false means the timeout
// passed first.
bool VhciTestService::waitForStateCalls(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_stateCalls >= count; });
}

bool VhciTestService::waitForUrbCalls(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

QList<QByteArray> VhciTestService::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QList<QByteArray> VhciTestService::takeHeld(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    (void)m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held.size() >= count; });
    QList<QByteArray> held;
    // A timeout is not reported: the caller gets whatever is held, which may be fewer than count,
    // or more.
    held.swap(m_held);
    return held;
}

void VhciTestService::onUrb(QByteArray request)
{
    if (s_instance)
        s_instance->answer(request);
}

void VhciTestService::onState()
{
    if (!s_instance)
        return;
    std::lock_guard<std::mutex> lock(s_instance->m_mutex);
    ++s_instance->m_stateCalls;
    s_instance->m_changed.notify_all();
}

void VhciTestService::answer(const QByteArray &request)
{
    Mode mode;
    {
        // This lock must end before the bulk branch below, which takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        mode = m_mode;
        if (mode == HoldUrbs && VaraGetUrb::kind(request) == VaraKindUrb) {
            m_held.append(request);
            m_changed.notify_all();
            return;
        }
        // Waiters wake before the reply is built, so a satisfied waitForUrbCalls does not mean the
        // answer has been written.
        m_changed.notify_all();
    }
    QByteArray reply;
    if (VaraSetUrb::createCompletion(request, reply) != ResultSuccess)
        return;
    const auto putData = [&](const QByteArray &data) {
        // Data beyond the reply's payload room is cut off, and the length set is that of the bytes
        // copied.
        const qsizetype room = qsizetype(VaraSetUrb::payloadCapacity(reply));
        const QByteArray fitting = data.left(room);
        reply.replace(qsizetype(VaraSetUrb::OffPayload), fitting.size(), fitting);
        VaraSetUrb::setDataLength(reply, uint32_t(fitting.size()));
    };

    if (VaraGetUrb::kind(request) == VaraKindUrb) {
        QByteArrayView record;
        VaraUrbRecord urb;
        if (VaraGetUrb::payload(request, record) != ResultSuccess
            || VaraUrbCodec::decode(record, urb) != ResultSuccess) {
            VaraSetUrb::setStatus(reply, int32_t(VaraStatusSystemError));
            VaraSetUrb::setError(reply, int32_t(VaraSysInvalidArgument));
        } else if (urb.transferType == VaraUrbCodec::TransferControl) {
            // The high byte of wValue picks the descriptor: 0x0100 gives type 1, 0x0200 type 2;
            // any other type ends in the error status below.
            const uint8_t type = uint8_t(urb.wValue >> 8);
            const QByteArray data = type == 1   ? deviceDescriptor()
                                    : type == 2 ? configurationDescriptor()
                                                : QByteArray();
            if (mode == StallControl || data.isEmpty())
                VaraSetUrb::setStatus(reply, int32_t(VaraStatusInternalError));
            else
                putData(data.left(qsizetype(std::min<uint32_t>(urb.wLength, urb.maxLength))));
        } else if (urb.transferType == VaraUrbCodec::TransferBulk) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!(urb.endpoint & VaraUrbCodec::EndpointIn)) {
                m_echo += urb.data;
            } else {
                // Echoed bytes leave in the order they came: after 700 bytes out, reads of 512
                // return 512, then 188, then none.
                QByteArray data = m_echo.left(qsizetype(urb.maxLength));
                m_echo.remove(0, data.size());
                if (mode == CorruptEcho && !data.isEmpty())
                    data[0] = char(~data.at(0));
                putData(data);
            }
        }
        // Isochronous URBs keep their bare completion.
    }
    (void)m_driver.writeUrb(reply);
}

bool VhciTestRig::start()
{
    return dir.isValid() && vhci.start(socketPath()) && service.open(socketPath()) && vhci.waitForLink(true, 5000);
}

int VhciTestRig::plugIn(const DEVICE_INFO &device, uint32_t instance)
{
    // Taken before plugin, so notices arriving during the call count too: from 3, the wait below
    // is for 5.
    const int calls = service.stateCalls();
    if (service.driver().plugin(device, instance) != ResultSuccess)
        return 0;
    const int number = vhci.waitForDevice(device.busno, device.addr, instance, 5000);
    if (number == 0 || !vhci.waitForState(number, VaraStateActivated, 5000)
        || !service.waitForStateCalls(calls + 2, 5000))
        return 0;
    return number;
}
