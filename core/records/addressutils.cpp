/*
 * Translates server addresses between QHostAddress and VARA_ADDRESS, and works out group names,
 * netmasks and time texts. Both serverGroupName overloads end in the same toString call, the
 * record's by way of fromVaraAddress, so they name a server by one rule. A scope is a name on the
 * Qt side and an index in the record; each conversion looks it up among the interfaces the system
 * has at that moment. No function here keeps state between calls.
 */
#include "addressutils.h"

#include <QNetworkInterface>

#include <algorithm>
#include <cstdlib>

VARA_ADDRESS toVaraAddress(const QHostAddress &address, uint16_t port)
{
    VARA_ADDRESS record;
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 ipv4 = address.toIPv4Address();
        record.address[0] = uint8_t(ipv4 >> 24);
        record.address[1] = uint8_t(ipv4 >> 16);
        record.address[2] = uint8_t(ipv4 >> 8);
        record.address[3] = uint8_t(ipv4);
        record.port = port;
        break;
    }
    case QAbstractSocket::IPv6Protocol: {
        const Q_IPV6ADDR ipv6 = address.toIPv6Address();
        std::copy(ipv6.c, ipv6.c + 16, record.address.begin());
        record.family = 1;
        record.port = port;
        // 0 for an empty scope id and for a name that no interface has.
        record.interfaceIndex = uint32_t(std::max(0, QNetworkInterface::interfaceIndexFromName(address.scopeId())));
        break;
    }
    default:
        break;
    }
    return record;
}

QHostAddress fromVaraAddress(const VARA_ADDRESS &address)
{
    if (address.family == 0) {
        const quint32 ipv4 = (quint32(address.address[0]) << 24) | (quint32(address.address[1]) << 16)
                             | (quint32(address.address[2]) << 8) | quint32(address.address[3]);
        return QHostAddress(ipv4);
    }
    // This constructor reads 16 bytes through the bare pointer, which is just what the record's
    // array holds.
    QHostAddress result(address.address.data());
    // An index that no interface has gives an empty name, so the address ends up without a scope
    // and would convert back to index 0.
    if (address.interfaceIndex != 0)
        result.setScopeId(scopeIdFromIndex(address.interfaceIndex));
    return result;
}

QString serverGroupName(const QHostAddress &address)
{
    return address.toString();
}

QString serverGroupName(const VARA_ADDRESS &address)
{
    return serverGroupName(fromVaraAddress(address));
}

QString scopeIdFromIndex(uint32_t interfaceIndex)
{
    return QNetworkInterface::interfaceNameFromIndex(int(interfaceIndex));
}

bool isNoServerAddress(const QHostAddress &address)
{
    return address.isNull() || address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

QHostAddress firstAddressOfProtocol(const QList<QHostAddress> &addresses,
                                    QAbstractSocket::NetworkLayerProtocol protocol)
{
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == protocol)
            return address;
    }
    return QHostAddress();
}

int prefixLengthFromNetmask(const QHostAddress &netmask)
{
    if (netmask.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    const quint32 bits = netmask.toIPv4Address();
    int length = 0;
    while (length < 32 && (bits & (0x80000000u >> length)))
        ++length;
    return length;
}

QHostAddress netmaskFromPrefixLength(unsigned prefixLength)
{
    // A negative number passed by a caller arrives as a huge unsigned one and is turned away here
    // too.
    if (prefixLength > 32)
        return QHostAddress();
    // A shift by 32 is undefined, so the zero length is its own case.
    const quint32 bits = prefixLength == 0 ? 0u : ~quint32(0) << (32 - prefixLength);
    return QHostAddress(bits);
}

QString timeSpanText(int seconds)
{
    // 64 bits: the absolute value of INT_MIN does not fit an int.
    const long long span = std::llabs(static_cast<long long>(seconds));
    // The sign is kept apart so that the divisions below work on the magnitude: -90 becomes
    // "-1m:30s".
    const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
    if (span < 60)
        return sign + QStringLiteral("%1s").arg(span);
    if (span < 3600)
        return sign + QStringLiteral("%1m:%2s").arg(span / 60).arg(span % 60, 2, 10, QLatin1Char('0'));
    // Hours have no upper limit and are not padded: 3661 gives 1, then 61 % 60 = 1, then 1, so
    // "1h:01m:01s".
    return sign
           + QStringLiteral("%1h:%2m:%3s")
                 .arg(span / 3600)
                 .arg(span / 60 % 60, 2, 10, QLatin1Char('0'))
                 .arg(span % 60, 2, 10, QLatin1Char('0'));
}

uint16_t virtualPortCount()
{
    return 0;
}

uint16_t virtualPortOfPort(uint32_t /*port*/)
{
    return 0;
}
