/*
 * Keeps the targets in one plain list and answers each question by walking it from the front. What
 * is asked about a server comes from its first target, so the order of insertion decides which
 * record speaks for it. Ports are mostly compared by main port, while findTarget and
 * appendIfAbsent compare the exact number. A probe's result is written back by host name and read
 * again the same way.
 */
#include "reconnecttargetlist.h"

#include <service/src/serviceclient/cdeviceinfolist.h>

#include <core/protocol/varadevicekeycodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfocodec.h>
#include <core/records/varaaddress.h>

#include <algorithm>

uint32_t ReconnectTargetList::mainPort(uint32_t port)
{
    return varaUsbPort(port);
}

void ReconnectTargetList::assignFromReactivationList(const CDeviceInfoList &reactivation)
{
    m_targets.clear();
    const QList<DEVICE_INFO> records = reactivation.entries();
    for (const DEVICE_INFO &record : records) {
        ReconnectTarget target;
        target.info = record;
        target.address = fromVaraAddress(record.server);
        target.hostName = serverGroupName(record.server);
        target.plug = true;
        m_targets.append(target);
    }
}

// With a target on hub port 2001 this is true for port 2 as well, since both count as main port 2.
bool ReconnectTargetList::containsPort(const VARA_ADDRESS &server, uint32_t port) const
{
    const uint32_t wanted = mainPort(port);
    for (const ReconnectTarget &target : m_targets) {
        if (isSameVaraAddress(target.info.server, server) && mainPort(target.info.portNumber) == wanted)
            return true;
    }
    return false;
}

// The pointer leads into m_targets and holds only until the list is next changed.
const ReconnectTarget *ReconnectTargetList::findTarget(const VARA_ADDRESS &server, uint16_t vendorId,
                                                       uint16_t productId, uint32_t port) const
{
    for (const ReconnectTarget &target : m_targets) {
        if (isSameVaraAddress(target.info.server, server) && target.info.idVendor == vendorId
            && target.info.idProduct == productId && target.info.portNumber == port)
            return &target;
    }
    return nullptr;
}

void ReconnectTargetList::appendIfAbsent(const ReconnectTarget &target)
{
    // The exact port counts here: 2 and 2001 are two targets, and so are two devices with
    // different ids on one port.
    if (!findTarget(target.info.server, target.info.idVendor, target.info.idProduct, target.info.portNumber))
        m_targets.append(target);
}

QList<VARA_ADDRESS> ReconnectTargetList::serverAddresses() const
{
    QList<VARA_ADDRESS> servers;
    for (const ReconnectTarget &target : m_targets) {
        const bool known = std::any_of(servers.cbegin(), servers.cend(), [&](const VARA_ADDRESS &server) {
            return isSameVaraAddress(server, target.info.server);
        });
        if (!known)
            servers.append(target.info.server);
    }
    return servers;
}

// After ReconnectWorker::rebuildTargets the reactivation records come before those of the
// settings, so a server found in both is described by its reactivation record.
const ReconnectTarget *ReconnectTargetList::firstOf(const VARA_ADDRESS &server) const
{
    for (const ReconnectTarget &target : m_targets) {
        if (isSameVaraAddress(target.info.server, server))
            return &target;
    }
    return nullptr;
}

QString ReconnectTargetList::hostNameOf(const VARA_ADDRESS &server) const
{
    const ReconnectTarget *target = firstOf(server);
    return target ? target->hostName : QString();
}

uint16_t ReconnectTargetList::tlsPortOf(const VARA_ADDRESS &server) const
{
    const ReconnectTarget *target = firstOf(server);
    return target ? target->info.tlsPort : 0;
}

bool ReconnectTargetList::tlsFlagOf(const VARA_ADDRESS &server) const
{
    const ReconnectTarget *target = firstOf(server);
    return target && target->info.tlsFlag != 0;
}

QByteArray ReconnectTargetList::pinOf(const VARA_ADDRESS &server) const
{
    const ReconnectTarget *target = firstOf(server);
    if (!target)
        return QByteArray();
    // A copy of the full pin length whatever the bytes are; only a server without a target gives
    // an empty array.
    return QByteArray(reinterpret_cast<const char *>(target->info.certPin.data()),
                      qsizetype(target->info.certPin.size()));
}

QHostAddress ReconnectTargetList::addressOfHost(const QString &hostName) const
{
    for (const ReconnectTarget &target : m_targets) {
        if (target.hostName == hostName)
            return target.address;
    }
    return QHostAddress();
}

VARA_ADDRESS ReconnectTargetList::serverOfHost(const QString &hostName) const
{
    for (const ReconnectTarget &target : m_targets) {
        if (target.hostName == hostName)
            return target.info.server;
    }
    return VARA_ADDRESS();
}

void ReconnectTargetList::setAddressForHost(const QString &hostName, const QHostAddress &address)
{
    // No break after the first match: all ports of a server share its host name and must share the
    // new address too.
    for (ReconnectTarget &target : m_targets) {
        if (target.hostName == hostName)
            target.address = address;
    }
}

// setPlugFlag and plugFlagOf both go through this search, so they agree on one target even when
// several share a main port; the flags of the others are not looked at.
qsizetype ReconnectTargetList::indexOfPort(const VARA_ADDRESS &server, uint32_t mainPortNumber) const
{
    for (qsizetype i = 0; i < m_targets.size(); ++i) {
        const DEVICE_INFO &info = m_targets.at(i).info;
        if (isSameVaraAddress(info.server, server) && mainPort(info.portNumber) == mainPortNumber)
            return i;
    }
    return -1;
}

void ReconnectTargetList::setPlugFlag(const VARA_ADDRESS &server, uint32_t mainPortNumber, bool plug)
{
    const qsizetype index = indexOfPort(server, mainPortNumber);
    if (index >= 0)
        m_targets[index].plug = plug;
}

bool ReconnectTargetList::plugFlagOf(const VARA_ADDRESS &server, uint32_t mainPortNumber) const
{
    const qsizetype index = indexOfPort(server, mainPortNumber);
    return index >= 0 && m_targets.at(index).plug;
}

QMultiMap<uint32_t, ReconnectTarget> ReconnectTargetList::targetsByPort(const VARA_ADDRESS &server) const
{
    // insert() puts the newest value of a key in front. Targets on ports 1, 2001 and 2, in that
    // order, give the keys 1, 2 and 2, and value(2) returns the one for port 2.
    QMultiMap<uint32_t, ReconnectTarget> byPort;
    for (const ReconnectTarget &target : m_targets) {
        if (isSameVaraAddress(target.info.server, server))
            byPort.insert(mainPort(target.info.portNumber), target);
    }
    return byPort;
}

QMap<uint32_t, QByteArray> ReconnectTargetList::portKeysByPort(const VARA_ADDRESS &server) const
{
    QMap<uint32_t, QByteArray> keys;
    for (const ReconnectTarget &target : m_targets) {
        if (!isSameVaraAddress(target.info.server, server))
            continue;
        QByteArray key = target.info.portKey;
        // The key ends at its first NUL, so padding after it does not become part of the key;
        // without a NUL only the size limit below applies.
        const qsizetype end = key.indexOf('\0');
        if (end >= 0)
            key.truncate(end);
        keys.insert(mainPort(target.info.portNumber), key.left(qsizetype(DeviceInfoCodec::PortKeySize)));
    }
    return keys;
}
