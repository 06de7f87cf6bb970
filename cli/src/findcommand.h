#pragma once

// "find" and "find6": servers of this system that answer SLP discovery,
// each printed once as its first reply comes, optionally with the host name
// it reports over its own protocol.

#include <core/net/kvxdeviceinfo.h>
#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QHostAddress>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>

struct CLI_OPTIONS;
class CSlpMulticastScanner;
class CSlpRangeScanner;

using FoundServer = QPair<QHostAddress, KvxDeviceInfo>;

class ScannerController : public QObject
{
    Q_OBJECT

public:
    // Multicast mode, one socket per local address.
    ScannerController(const QList<QHostAddress> &localAddresses, bool withHostName);
    // Range mode: unicast to every address of the IPv4 ranges.
    ScannerController(const QList<QPair<QHostAddress, QHostAddress>> &ranges, bool withHostName);
    ~ScannerController() override;

    void setMachineReadable(bool machineReadable) { m_machineReadable = machineReadable; }
    void setFingerprint(const QByteArray &fingerprint) { m_fingerprint = fingerprint; }
    bool isIPv6() const { return m_ipv6; }

    QList<FoundServer>::const_iterator findSeen(const QHostAddress &address) const;
    bool addSeen(const FoundServer &server);
    const QList<FoundServer> &seenServers() const { return m_seenServers; }

Q_SIGNALS:
    void finished();

public Q_SLOTS:
    void startScan();
    void processSlpReply(const QHostAddress &senderIp, const QByteArray &datagram);

private:
    CSlpMulticastScanner *m_multicastScanner = nullptr;
    CSlpRangeScanner *m_rangeScanner = nullptr;
    QList<FoundServer> m_seenServers;
    bool m_withHostName = false;
    // Host-name queries block; replies can name ever new servers.
    int m_hostNameQueries = 0;
    QElapsedTimer m_hostNameClock;
    bool m_machineReadable = false;
    bool m_ipv6 = false;
    QByteArray m_fingerprint;
};

// Always ResultSuccess.
ServiceResult runFind(CLI_OPTIONS &options, bool machineReadable, bool ipv6);
ServiceResult runFindRanges(const QList<QPair<QHostAddress, QHostAddress>> &ranges, CLI_OPTIONS &options,
                       bool machineReadable);

// Two lines, without a final line break.
QString formatFindHeader(int addressWidth, bool withHostName);

QList<QHostAddress> localIPv4Addresses();
QList<QHostAddress> localIPv6Addresses();

QString macFromServerName(const QString &name);
