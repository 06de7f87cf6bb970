#include "cgetdescrthread.h"

#include <manager/src/csnmpcheckudsthread.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/manageroptions.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varaprotocol.h>
#include <core/util/cevent.h>
#include <core/util/settingskeys.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The inline SNMP check: 0.2 s per try, so a server without an agent costs
// the probe little.
constexpr int InlineSnmpTimeoutCs = 20;
constexpr int TimedOut = 110;

} // namespace

CGetDescrThread::CGetDescrThread(CUsbDeviceServer *owner)
    : QThread(owner)
    , m_owner(owner)
{
}

CGetDescrThread::~CGetDescrThread()
{
    wait();
}

int CGetDescrThread::waitOrStop(CEvent *event, uint64_t timeoutMs) const
{
    const QDeadlineTimer deadline(qint64(std::min<uint64_t>(timeoutMs, uint64_t(INT64_MAX / 1000000))));
    for (;;) {
        if (m_owner && m_owner->isStopping())
            return TimedOut;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return TimedOut;
        const uint64_t slice = uint64_t(std::min<qint64>(left < 0 ? StopPollMs : left, StopPollMs));
        if (waitForEvent(event, slice) == 0)
            return 0;
    }
}

int CGetDescrThread::waitForDescriptors()
{
    return waitOrStop(m_owner->getDeviceListEvent(), userTimeoutOption(SettingsDefaults::waitForDescrTimeout));
}

void CGetDescrThread::requestHostName()
{
    m_owner->sendGetHostName();
    // No answer in time is no error: the name just stays empty.
    (void)waitOrStop(m_owner->getHostNameEvent(), userTimeoutOption(SettingsDefaults::testClaimDevTimeout));
}

void CGetDescrThread::testClaimDevices()
{
    std::vector<std::pair<uint8_t, uint8_t>> keys;
    {
        const VARADeviceList::Locked devices = m_owner->deviceList().locked();
        for (size_t i = 0; i < devices->count(); ++i)
            keys.emplace_back(devices->at(i)->addr(), devices->at(i)->busno());
    }
    const unsigned timeout = userTimeoutOption(SettingsDefaults::testClaimDevTimeout);
    // Sent outside the list's lock: reply handlers take it under the
    // connection's lock, which sending takes.
    for (const auto &[addr, busno] : keys) {
        if (m_owner->isStopping())
            return;
        (void)m_owner->sendTestClaimDevice(addr, busno);
        // An unanswered claim leaves the device's flags as they were. A
        // server that lets one go unanswered answers the next ones no
        // faster: waiting for each would hold its session (and the rows'
        // result) for a time-out per device, so the rest keep their flags.
        if (waitOrStop(m_owner->getReplyEvent(), timeout) != 0)
            return;
    }
}

void CGetDescrThread::run()
{
    m_result = NotFinished;
    if (!m_owner)
        return;
    CUsbDeviceServer &server = *m_owner;

    if (server.isDeviceInfoEmpty()) {
        server.setTls(false);
    } else {
        if (!server.probeBySlp()) {
            m_result = Unreachable;
            return;
        }
        const KvxDeviceInfo info = server.deviceInfo();
        if (info.port == 0 && info.sslPort == 0) {
            CSnmpCheckUdsThread check(nullptr, m_owner);
            check.setTimeout(InlineSnmpTimeoutCs);
            check.run();
            if (check.success()) {
                server.setPlainPort(check.port());
                server.setTlsPort(check.sslPort());
            }
        } else {
            server.setPlainPort(info.port);
            server.setTlsPort(info.sslPort);
            server.setTls(info.port == 0);
        }
    }

    // A server known only by its address may speak TLS only.
    while (server.VARADeviceServer::connect() != ResultSuccess) {
        m_result = Unreachable;
        if (server.isTls() || !server.isDeviceInfoEmpty() || server.isStopping())
            return;
        server.setTls(true);
    }

    server.sendGetVersion(CmdGetVersion);
    if (waitForDescriptors() != 0) {
        m_result = NoDeviceList;
    } else {
        if (server.majorVersion() % 100 > 3) {
            if (server.getDeviceCount() > 0)
                server.sendGetHostName();
            else
                requestHostName();
        }
        testClaimDevices();
        m_result = DescriptorsRead;
    }
    server.VARADeviceServer::disconnect();
}
