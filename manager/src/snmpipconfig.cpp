/*
 * Asks a server for address, netmask and gateway in one GET, so that the three values come from
 * the same answer. The outputs are written only after a success with at least three bindings.
 * Answers are matched by position, so the order of the OIDs in the request must fit the indexes
 * below.
 */
#include "snmpipconfig.h"

#include <manager/src/snmpclient.h>
#include <manager/src/snmpoids.h>

#include <core/records/addressutils.h>

#include <QList>

namespace {

constexpr int IpConfigTimeoutCs = 100;

} // namespace

bool snmpGetIpConfig(QHostAddress &address, int *prefixLength, QHostAddress *gateway)
{
    const SnmpClient client(address, IpConfigTimeoutCs);
    if (!client.isValid())
        return false;
    QList<SnmpBinding> bindings;
    if (client.get({SnmpOids::enterpriseOid(SnmpOids::IpAddressSuffix), SnmpOids::enterpriseOid(SnmpOids::NetmaskSuffix),
                    SnmpOids::enterpriseOid(SnmpOids::GatewaySuffix)},
                   bindings)
            != SnmpStatus::Success
        || bindings.size() < 3)
        return false;

    // The client holds its own copy of the address, so this does not change its destination.
    if (bindings.at(0).type == SnmpType::IpAddress)
        address = bindings.at(0).address;
    if (prefixLength) {
        const SnmpBinding &mask = bindings.at(1);
        // A mask in address form is converted; a Gauge32 is already the length, so 24 stays 24.
        if (mask.type == SnmpType::IpAddress)
            *prefixLength = prefixLengthFromNetmask(mask.address);
        else if (mask.type == SnmpType::Gauge32)
            *prefixLength = int(mask.number);
        else
            *prefixLength = 0;
    }
    if (gateway)
        *gateway = bindings.at(2).type == SnmpType::IpAddress ? bindings.at(2).address : QHostAddress();
    return true;
}
