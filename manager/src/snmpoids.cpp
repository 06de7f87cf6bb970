/*
 * Joins prefix and suffix as text; a malformed suffix gives an empty OID.
 */
#include "snmpoids.h"

#include <QByteArray>

SnmpOid SnmpOids::enterpriseOid(const char *suffix)
{
    return snmpOidFromText((QByteArray(Enterprise) + '.' + suffix).constData());
}
