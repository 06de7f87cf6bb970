#pragma once

// The manager's search and display options, one object for the whole
// process (searchSettings()): the main window's loader fills it from group
// options at start-up and the options dialog edits it. GUI thread only.
//   if (searchSettings().isProtocolAllowed(address.protocol())) ...

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

class CSearchSettings
{
public:
    struct MulticastInterface
    {
        QHostAddress address;
        bool enabled = true;
    };

    struct IpRange
    {
        QHostAddress start;
        QHostAddress end;
        bool enabled = false;
    };

    // ipProtocolSupport bit 0 allows IPv4, bit 1 IPv6; nothing else ever.
    bool isProtocolAllowed(QAbstractSocket::NetworkLayerProtocol protocol) const;
    // IPv6 only: true; IPv4 only: false; both: dnsPreferIPv6.
    bool preferIPv6() const;

    bool autoRefresh = true;
    int autoRefreshValue = 30; // s
    bool mcSearch = true;
    bool ipRangeSearch = true;
    bool showFqdn = false;
    bool pluggedInPeriodEnabled = false;
    int pluggedInPeriodValue = 10; // min
    QList<MulticastInterface> mcAddresses;
    QList<IpRange> ipRanges;
    unsigned serviceReqTimeout = 2500;     // ms
    unsigned waitForServiceTimeout = 5000; // ms
    unsigned ipProtocolSupport = 1;
    bool dnsPreferIPv6 = false;
    // Kept for the dialogs that come later.
    QStringList list;
    QString text;
};

CSearchSettings &searchSettings();
