/*
 * Sends one SNMPv1 GET or GETNEXT per call, waits for the answer and turns its variables into
 * SnmpBinding values. get() and getNext() differ only in the command they pass to request(), which
 * opens a session, converts the answer with bindingOf() and closes the session again. The state
 * shared between clients is the request counter, which is atomic, and the library set-up, which
 * runs once. The OID functions at the end work on plain lists and need no session.
 */
#include "snmpclient.h"

#include <manager/src/managerlog.h>

#include <QAbstractSocket>
#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

std::atomic<int> s_requestCount{0};

// No MIB files, no configuration files, no persistent state: the manager
// names every object by number and must not write below the user's home.
// init_snmp() is not called, since it would load MIBs and configuration;
// the first snmp_sess_init() sets up what a session needs.
void initialiseLibrary()
{
    static std::once_flag once;
    // Several threads may send their first request together; call_once lets one do the set-up and
    // holds the others until it is done.
    std::call_once(once, [] {
        // The flags come before the probe session, so that they already hold when the library sets
        // itself up.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
        // The probe is initialised but not opened, so there is nothing to close.
        netsnmp_session probe;
        snmp_sess_init(&probe);
    });
}

// An IPv6 address needs the brackets, since its own colons would run into the one before the port.
QByteArray peerName(const QHostAddress &destination)
{
    if (destination.protocol() == QAbstractSocket::IPv4Protocol)
        return "udp:" + destination.toString().toLatin1() + ':' + QByteArray::number(SnmpClient::AgentPort);
    // The scope travels as "%name"; net-snmp turns it into the index.
    return "udp6:[" + destination.toString().toLatin1() + "]:" + QByteArray::number(SnmpClient::AgentPort);
}

SnmpType typeOf(u_char type)
{
    switch (type) {
    case ASN_INTEGER:
        return SnmpType::Integer;
    case ASN_IPADDRESS:
        return SnmpType::IpAddress;
    case ASN_GAUGE:
        return SnmpType::Gauge32;
    case ASN_COUNTER:
        return SnmpType::Counter32;
    case ASN_TIMETICKS:
        return SnmpType::TimeTicks;
    case SNMP_NOSUCHOBJECT:
        return SnmpType::NoSuchObject;
    case SNMP_NOSUCHINSTANCE:
        return SnmpType::NoSuchInstance;
    case SNMP_ENDOFMIBVIEW:
        return SnmpType::EndOfMibView;
    default:
        return SnmpType::Other;
    }
}

SnmpBinding bindingOf(const netsnmp_variable_list &variable)
{
    SnmpBinding binding;
    // Sub-identifiers have 32 bits even where net-snmp's own type is wider, so the cast loses
    // nothing.
    for (size_t i = 0; i < variable.name_length; ++i)
        binding.oid.append(quint32(variable.name[i]));
    binding.type = typeOf(variable.type);
    switch (binding.type) {
    case SnmpType::Integer:
        // net-snmp keeps integers as long. A shorter value is not read, and number stays 0 while
        // the type is kept.
        if (variable.val.integer && variable.val_len >= sizeof(long))
            binding.number = qint64(*variable.val.integer);
        break;
    case SnmpType::Gauge32:
    case SnmpType::Counter32:
    case SnmpType::TimeTicks:
        // These types are unsigned. Where long has 32 bits, 4294967295 reads as -1; the step
        // through quint32 restores it before widening.
        if (variable.val.integer && variable.val_len >= sizeof(long))
            binding.number = qint64(quint32(*variable.val.integer));
        break;
    case SnmpType::IpAddress:
        // Four bytes in network order; anything else from a peer is no address.
        if (variable.val.string && variable.val_len == 4) {
            // QHostAddress takes the number in host order: bytes 1, 2, 3, 4 give 0x01020304. Each
            // byte is widened first, as shifting a promoted int by 24 could reach the sign bit.
            const u_char *b = variable.val.string;
            binding.address = QHostAddress((quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8)
                                           | quint32(b[3]));
        } else {
            // Changing the type keeps a caller that tests for IpAddress from taking the null
            // address as an answer.
            binding.type = SnmpType::Other;
        }
        break;
    default:
        break;
    }
    return binding;
}

} // namespace

// A time-out of zero or less becomes 1, which is 10 ms per try.
SnmpClient::SnmpClient(const QHostAddress &destination, int timeoutCs)
    : m_destination(destination)
    , m_timeoutCs(std::max(1, timeoutCs))
{
}

bool SnmpClient::isValid() const
{
    // A null address has neither protocol, and nor has QHostAddress::Any, so both are refused.
    return m_destination.protocol() == QAbstractSocket::IPv4Protocol
        || m_destination.protocol() == QAbstractSocket::IPv6Protocol;
}

SnmpStatus SnmpClient::get(const QList<SnmpOid> &oids, QList<SnmpBinding> &bindings) const
{
    return request(SNMP_MSG_GET, oids, bindings);
}

SnmpStatus SnmpClient::getNext(const SnmpOid &oid, QList<SnmpBinding> &bindings) const
{
    return request(SNMP_MSG_GETNEXT, {oid}, bindings);
}

int SnmpClient::requestCount()
{
    return s_requestCount.load();
}

SnmpStatus SnmpClient::request(int command, const QList<SnmpOid> &oids, QList<SnmpBinding> &bindings) const
{
    // Cleared before any check, so bindings is empty after every result but Success.
    bindings.clear();
    if (!isValid() || oids.isEmpty())
        return SnmpStatus::NoSession;
    initialiseLibrary();

    // settings only points into these two buffers, so they must live until snmp_sess_open() has
    // copied them.
    QByteArray peer = peerName(m_destination);
    QByteArray community("public");
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    settings.peername = peer.data();
    settings.community = reinterpret_cast<u_char *>(community.data());
    settings.community_len = size_t(community.size());
    settings.retries = 1;
    // 100 hundredths give 1000000 microseconds, so 1 s for the first try and 1 s for the retry.
    settings.timeout = long(m_timeoutCs) * 10000; // microseconds
    void *session = snmp_sess_open(&settings);
    if (!session) {
        qCWarning(lcManager, "SNMP: no session to %s", peer.constData());
        return SnmpStatus::NoSession;
    }

    netsnmp_pdu *pdu = snmp_pdu_create(command);
    for (const SnmpOid &requested : oids) {
        // The library's oid type may be wider than quint32, hence the copy. snmp_add_null_var()
        // copies the name again, so the vector may end with the loop pass.
        std::vector<oid> name(requested.cbegin(), requested.cend());
        snmp_add_null_var(pdu, name.data(), name.size());
    }
    netsnmp_pdu *response = nullptr;
    s_requestCount.fetch_add(1);
    // The call takes over pdu and frees it; only the response is left to free here.
    const int status = snmp_sess_synch_response(session, pdu, &response);
    // Stays for every outcome without a response, a failed send included.
    SnmpStatus result = SnmpStatus::Timeout;
    if (status == STAT_SUCCESS && response) {
        if (response->errstat == SNMP_ERR_NOERROR) {
            for (netsnmp_variable_list *variable = response->variables; variable; variable = variable->next_variable)
                bindings.append(bindingOf(*variable));
            result = SnmpStatus::Success;
        } else {
            qCDebug(lcManager, "SNMP: %s answered error %ld", peer.constData(), response->errstat);
            result = SnmpStatus::AgentError;
        }
    } else {
        qCDebug(lcManager, "SNMP: no answer from %s", peer.constData());
    }
    if (response)
        snmp_free_pdu(response);
    snmp_sess_close(session);
    return result;
}

SnmpOid snmpOidFromText(const char *text)
{
    SnmpOid result;
    const QList<QByteArray> parts = QByteArray(text).split('.');
    for (const QByteArray &part : parts) {
        bool ok = false;
        // An empty part or one above 4294967295 fails and voids the whole text: "1.3.6" gives {1,
        // 3, 6}, while "1..6" and ".1.3" give an empty OID.
        const quint32 value = part.toUInt(&ok);
        if (!ok)
            return SnmpOid();
        result.append(value);
    }
    return result;
}

bool snmpOidIsBelow(const SnmpOid &oid, const SnmpOid &prefix)
{
    // The size test comes first, since std::equal would otherwise read past a shorter oid. {1, 3,
    // 6} is below {1, 3}, but {1, 3} is not below itself.
    return oid.size() > prefix.size() && std::equal(prefix.cbegin(), prefix.cend(), oid.cbegin());
}

bool snmpOidLess(const SnmpOid &first, const SnmpOid &second)
{
    // Compares numbers, not text: {1, 9} comes before {1, 10}, and a prefix such as {1, 3} before
    // {1, 3, 6}.
    return std::lexicographical_compare(first.cbegin(), first.cend(), second.cbegin(), second.cend());
}
