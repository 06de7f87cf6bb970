#pragma once

// The manager's SNMP: one SNMPv1 request (community "public", one retry)
// at a time to UDP port 161 of one destination, over net-snmp's
// single-session calls. Each request opens a session of its own, so
// threads share nothing; the library is set up once, without MIB files,
// configuration files or persistent state.
//
//   SnmpClient client(address, 100);          // 1 s per try
//   QList<SnmpBinding> answer;
//   if (client.get({SnmpOids::plainPort()}, answer) == SnmpStatus::Success) ...

#include <QHostAddress>
#include <QList>

#include <cstdint>

using SnmpOid = QList<quint32>;

enum class SnmpStatus {
    Success = 0,
    // No answer within the time-out and its retry.
    Timeout = 1,
    // The agent answered with an error status (v1: noSuchName for a
    // missing object, so the whole GET fails).
    AgentError = 2,
    // No session: the destination is no IP address, or the library refused.
    NoSession = 3,
};

enum class SnmpType {
    Integer,
    IpAddress,
    // Gauge32 and Unsigned32 share one tag.
    Gauge32,
    Counter32,
    TimeTicks,
    NoSuchObject,
    NoSuchInstance,
    EndOfMibView,
    Other,
};

struct SnmpBinding
{
    SnmpOid oid;
    SnmpType type = SnmpType::Other;
    // Integer, Gauge32, Counter32 and TimeTicks.
    qint64 number = 0;
    // IpAddress.
    QHostAddress address;
};

class SnmpClient
{
public:
    static constexpr quint16 AgentPort = 161;

    // timeoutCs: hundredths of a second per try.
    SnmpClient(const QHostAddress &destination, int timeoutCs);

    // False for a destination that is no IPv4 or IPv6 address.
    bool isValid() const;

    [[nodiscard]] SnmpStatus get(const QList<SnmpOid> &oids, QList<SnmpBinding> &bindings) const;
    [[nodiscard]] SnmpStatus getNext(const SnmpOid &oid, QList<SnmpBinding> &bindings) const;

    // Requests sent by every client of the process so far (tries of one
    // request count once).
    static int requestCount();

private:
    [[nodiscard]] SnmpStatus request(int command, const QList<SnmpOid> &oids, QList<SnmpBinding> &bindings) const;

    QHostAddress m_destination;
    int m_timeoutCs;
};

// "1.3.6.1" as an OID; empty for a text that is none.
SnmpOid snmpOidFromText(const char *text);
// True when oid lies below prefix (strictly longer and starting with it).
bool snmpOidIsBelow(const SnmpOid &oid, const SnmpOid &prefix);
// Lexicographic order of the sub-identifiers.
bool snmpOidLess(const SnmpOid &first, const SnmpOid &second);
