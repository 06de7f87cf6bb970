#pragma once

// The reconnection targets of one pass, in insertion order, with the
// look-ups by server, port and host name that the probes and the plug-in
// pass need. Two targets belong to one server when isSameVaraAddress says
// so; a hub port n * 1000 + x counts as its main port n.
//
//   ReconnectTargetList targets;
//   targets.assignFromReactivationList(client.reactivationList());
//   for (const VARA_ADDRESS &server : targets.serverAddresses()) ...
//
// Threads: the reconnection thread only.

#include <service/src/reconnecttarget.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QString>

#include <cstdint>

struct VARA_ADDRESS;
class CDeviceInfoList;

class ReconnectTargetList
{
public:
    // p for p below 1000, else p / 1000.
    static uint32_t mainPort(uint32_t port);

    // Replaces the list by one plugged target per record, in the list's
    // order, copied under its lock.
    void assignFromReactivationList(const CDeviceInfoList &reactivation);
    // A target of that server has the same main port number.
    bool containsPort(const VARA_ADDRESS &server, uint32_t port) const;
    // The first target of that server with these ids and port (all exact).
    const ReconnectTarget *findTarget(const VARA_ADDRESS &server, uint16_t vendorId, uint16_t productId,
                                      uint32_t port) const;
    void appendIfAbsent(const ReconnectTarget &target);

    // Each server once, as its first target gives it, in order of appearance.
    QList<VARA_ADDRESS> serverAddresses() const;
    // Of the server's first target; empty, 0, false, empty without one.
    QString hostNameOf(const VARA_ADDRESS &server) const;
    uint16_t tlsPortOf(const VARA_ADDRESS &server) const;
    bool tlsFlagOf(const VARA_ADDRESS &server) const;
    QByteArray pinOf(const VARA_ADDRESS &server) const;

    // Of the first target probed by that name; null, all-zero without one.
    QHostAddress addressOfHost(const QString &hostName) const;
    VARA_ADDRESS serverOfHost(const QString &hostName) const;
    void setAddressForHost(const QString &hostName, const QHostAddress &address);

    // The first target of that server and main port; false without one.
    void setPlugFlag(const VARA_ADDRESS &server, uint32_t mainPortNumber, bool plug);
    bool plugFlagOf(const VARA_ADDRESS &server, uint32_t mainPortNumber) const;

    // The server's targets by main port; value() gives the last in list order.
    QMultiMap<uint32_t, ReconnectTarget> targetsByPort(const VARA_ADDRESS &server) const;
    // The server's port keys by main port; the last target in list order wins.
    QMap<uint32_t, QByteArray> portKeysByPort(const VARA_ADDRESS &server) const;

    const QList<ReconnectTarget> &targets() const { return m_targets; }
    void clear() { m_targets.clear(); }

private:
    const ReconnectTarget *firstOf(const VARA_ADDRESS &server) const;
    // -1 when the server has no target on that main port.
    qsizetype indexOfPort(const VARA_ADDRESS &server, uint32_t mainPortNumber) const;

    QList<ReconnectTarget> m_targets;
};
