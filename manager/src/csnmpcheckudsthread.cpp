#include "csnmpcheckudsthread.h"

#include <manager/src/cusbdeviceserver.h>
#include <manager/src/snmpclient.h>
#include <manager/src/snmpoids.h>

#include <core/net/kvxdeviceinfo.h>

#include <QElapsedTimer>
#include <QList>

namespace {

// The software id of a RYX server's description.
constexpr uint16_t RyxSoftwareId = 6;
constexpr qint64 RyxServerType = 3;

bool getInteger(const SnmpClient &client, const char *suffix, uint16_t &value, bool &silent)
{
    QList<SnmpBinding> bindings;
    const SnmpStatus status = client.get({SnmpOids::enterpriseOid(suffix)}, bindings);
    silent = status == SnmpStatus::Timeout;
    if (status != SnmpStatus::Success || bindings.isEmpty() || bindings.first().type != SnmpType::Integer)
        return false;
    value = uint16_t(bindings.first().number & 0xFFFF);
    return true;
}

} // namespace

CSnmpCheckUdsThread::CSnmpCheckUdsThread(CUsbDeviceServer *owner)
    : CSnmpCheckUdsThread(owner, owner)
{
}

CSnmpCheckUdsThread::CSnmpCheckUdsThread(QObject *parent, CUsbDeviceServer *owner)
    : QThread(parent)
    , m_owner(owner)
{
}

void CSnmpCheckUdsThread::run()
{
    m_uds = false;
    m_success = false;
    m_agentSilent = false;
    if (!m_owner)
        return;
    m_port = m_owner->plainPort();
    m_sslPort = m_owner->tlsPort();

    const SnmpClient client(getHostAddress(m_owner), m_timeout);
    if (!client.isValid())
        return;

    const KvxDeviceInfo info = m_owner->deviceInfo();
    bool ryxServer = true;
    bool foundByWalk = false;
    if (info.swId != RyxSoftwareId && !isKnownServerProject(info.project)) {
        ryxServer = snmpIsRyxServer(client);
        foundByWalk = true;
    }
    if (!ryxServer)
        return;
    m_uds = true;
    if (m_owner->isStopping())
        return;
    m_success = snmpGetPort(client);
    // A server the walk found keeps the TLS port it had. An agent that let
    // the first request time out will not answer the second: asking again
    // would only double the wait (the probe thread runs this inline).
    if (!foundByWalk && !m_agentSilent && !m_owner->isStopping())
        m_success = snmpGetSslPort(client);
}

bool CSnmpCheckUdsThread::snmpIsRyxServer(const SnmpClient &client)
{
    const SnmpOid column = SnmpOids::enterpriseOid(SnmpOids::ServerTypeColumnSuffix);
    SnmpOid next = column;
    QElapsedTimer elapsed;
    elapsed.start();
    int emptyAnswers = 0;
    for (int request = 0; request < MaxWalkRequests; ++request) {
        if (elapsed.elapsed() >= MaxWalkMs || (m_owner && m_owner->isStopping()))
            return false;
        QList<SnmpBinding> bindings;
        // Version 1 ends the MIB with an error status: false as well.
        if (client.getNext(next, bindings) != SnmpStatus::Success)
            return false;
        if (bindings.isEmpty()) {
            // Asked again once; a second empty answer in a row ends it.
            if (++emptyAnswers >= 2)
                return false;
            continue;
        }
        emptyAnswers = 0;
        for (const SnmpBinding &binding : bindings) {
            if (!snmpOidIsBelow(binding.oid, column) || binding.type == SnmpType::EndOfMibView)
                return false;
            // An agent that does not move forward would walk in place.
            if (!snmpOidLess(next, binding.oid))
                return false;
            if (binding.type == SnmpType::Integer && binding.number == RyxServerType)
                return true;
            next = binding.oid;
        }
    }
    return false;
}

bool CSnmpCheckUdsThread::snmpGetPort(const SnmpClient &client)
{
    return getInteger(client, SnmpOids::PlainPortSuffix, m_port, m_agentSilent);
}

bool CSnmpCheckUdsThread::snmpGetSslPort(const SnmpClient &client)
{
    return getInteger(client, SnmpOids::TlsPortSuffix, m_sslPort, m_agentSilent);
}
