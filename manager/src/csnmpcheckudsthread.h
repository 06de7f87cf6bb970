#pragma once

// The SNMP check of a server found by discovery: is it a RYX server, and on
// which ports does it serve the device-server protocol. Started as a thread
// by its owner, or run inline by the probe thread when SLP gave no ports.
//
// Threads: run() reads the owner's description under its lock and the
// owner's two ports once at its start, and writes only this object's
// members; the owner reads them on the GUI thread after finished(). Every
// request has a session of its own.

#include <QThread>

#include <cstdint>

class CUsbDeviceServer;
class SnmpClient;

class CSnmpCheckUdsThread : public QThread
{
    Q_OBJECT

public:
    // Bounds of the column walk: a peer that keeps answering must not keep
    // the check, and with it the server object, forever.
    static constexpr int MaxWalkRequests = 256;
    static constexpr int MaxWalkMs = 20000;

    // Qt parent = owner.
    explicit CSnmpCheckUdsThread(CUsbDeviceServer *owner);
    CSnmpCheckUdsThread(QObject *parent, CUsbDeviceServer *owner);

    void setTimeout(int timeoutCs) { m_timeout = timeoutCs; }
    int timeout() const { return m_timeout; }
    bool uds() const { return m_uds; }
    bool success() const { return m_success; }
    uint16_t port() const { return m_port; }
    uint16_t sslPort() const { return m_sslPort; }

    void run() override;

    // Walks the server-type column with GETNEXT; true at a 3 in it.
    bool snmpIsRyxServer(const SnmpClient &client);
    bool snmpGetPort(const SnmpClient &client);
    bool snmpGetSslPort(const SnmpClient &client);

private:
    CUsbDeviceServer *m_owner;
    // Hundredths of a second per request.
    int m_timeout = 100;
    bool m_uds = false;
    uint16_t m_port = 9200;
    uint16_t m_sslPort = 9443;
    bool m_success = false;
    // The last port request got no answer at all.
    bool m_agentSilent = false;
};
