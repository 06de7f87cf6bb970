/*
 * Answers from ipProtocolSupport which IP family may be used and which comes first, and builds the
 * one settings object on the first searchSettings() call.
 */
#include "csearchsettings.h"

#include <core/local/serversettings.h>

bool CSearchSettings::isProtocolAllowed(QAbstractSocket::NetworkLayerProtocol protocol) const
{
    return isIpProtocolAllowed(protocol, ipProtocolSupport);
}

bool CSearchSettings::preferIPv6() const
{
    switch (ipProtocolSupport) {
    case 1:
        return false;
    case 2:
        return true;
    default:
        return dnsPreferIPv6;
    }
}

CSearchSettings &searchSettings()
{
    static CSearchSettings settings;
    return settings;
}
