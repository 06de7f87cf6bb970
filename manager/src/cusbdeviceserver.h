#pragma once

// The manager's object for one live device server: a Qt object and a
// protocol session at once. It keeps the server's description, the rows'
// use count and one probe thread that refreshes the device list off the GUI
// thread; for a server found by discovery it also runs the SNMP check.
//
//   auto *server = new CUsbDeviceServer(info, address, 9200);
//   connect(server, &CUsbDeviceServer::getUsbDescrFinished, this, &Window::onGetUsbDescrFinished);
//   server->startGetDescr();
//   ...
//   server->release();   // never delete: its threads may still wait
//
// Both bases have connect() and disconnect(): callers name the one they
// mean (VARADeviceServer::connect() for the session).
//
// Threads: m_infoLock guards m_info, which the GUI thread, the probe thread
// and the check threads read or write, always as a whole copy; it is a leaf.
// The session is used by the probe thread while it runs; the GUI thread
// reads the device list after getUsbDescrFinished, under the list's lock.
// The stop flag is atomic. Everything else (refreshingServers, the use
// count, dnsName, the check threads) belongs to the GUI thread.

#include <manager/src/cgetdescrthread.h>

#include <core/net/kvxdeviceinfo.h>
#include <core/protocol/varadeviceserver.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class CSnmpCheckUdsThread;
class VARADevice;

class CUsbDeviceServer : public QObject, public VARADeviceServer
{
    Q_OBJECT

public:
    CUsbDeviceServer(const KvxDeviceInfo &info, const QHostAddress &address, uint port);
    // Stops and joins what still runs; owners call release() instead, which
    // never blocks.
    ~CUsbDeviceServer() override;

    void setDeviceInfo(const KvxDeviceInfo &info);
    KvxDeviceInfo deviceInfo() const;
    bool isDeviceInfoEmpty() const;
    // The description's name, else the name the server reported.
    QString name() const;
    // Empty when no pin is set (32 zero bytes). peerCertificate() is the
    // session's.
    QByteArray sha256() const;
    // The first listed device with these ids on that port; null when none.
    // Valid while the caller keeps the list from changing.
    VARADevice *findDevice(ushort vendorId, ushort productId, int portNumber);

    void incUseCount() { ++m_useCount; }
    void decUseCount() { --m_useCount; }
    int useCount() const { return m_useCount; }

    void startGetDescr();
    bool isRefreshing() const;
    static void clearRefreshingServers();
    static QList<QHostAddress> refreshingServers() { return s_refreshingServers; }
    void startCheckUdsThread();

    // Unicast SLP probe; on a reply the parsed description is stored.
    // Blocks the calling thread until the reply or the deadline.
    [[nodiscard]] bool probeBySlp();

    // How an owner lets the object go: its waits end, no further signal is
    // emitted, and the object deletes itself (deleteLater) once its probe
    // thread and its check threads have finished.
    void release();
    // Set by release(); the threads end their waits when they see it.
    bool isStopping() const { return m_stopping.load(); }

    // The address as getHostAddress() gives it, taken from the session's
    // record at construction: the probe's connect() writes the record's port
    // meanwhile, so other threads must not read the record itself.
    QHostAddress hostAddress() const { return m_address; }

    // Written by the main window and the device list.
    QString dnsName;

Q_SIGNALS:
    void getUsbDescrFinished(CUsbDeviceServer *devSrv, CGetDescrThread::Result result);
    void checkWetherDeviceIsRYXDeviceFinished(CUsbDeviceServer *devSrv, bool uds, bool success);

public Q_SLOTS:
    void getDescrThreadFinished();
    void checkUdsThreadFinished();

private:
    void deleteWhenIdle();

    QHostAddress m_address;
    mutable QMutex m_infoLock;
    KvxDeviceInfo m_info;
    CGetDescrThread *m_descrThread = nullptr;
    int m_useCount = 0;
    // The probe was started and its end not yet handled.
    bool m_descrPending = false;
    QList<CSnmpCheckUdsThread *> m_checkThreads;
    std::atomic<bool> m_stopping{false};
    bool m_deleteScheduled = false;

    static QList<QHostAddress> s_refreshingServers;
};

// The server's address rebuilt from its session's record: IPv4, IPv6 with
// the scope of its interface index, or null for a record never set (kept
// from construction, when the record is set).
QHostAddress getHostAddress(const CUsbDeviceServer *server);
