#pragma once

// The host-to-host server on serviceSrvPort, all addresses: takes the port
// requests and answers that other hosts' services send, stamps the sender's
// address into each record and hands it to the notification server through
// devRequest. Runs in the main thread.
//
// The port is open to any host, so only what can be genuine goes on: codes
// 1 to 5 carry exactly one wrapped REQUEST_DEVICE_INFO; a request (code 1)
// only for a port that this host holds; an answer (codes 2 to 5) only from
// the peer that this host asked, while the request is pending.

#include <core/local/cryxtcpserver.h>
#include <core/local/localcodes.h>
#include <core/protocol/requestdeviceinfo.h>

#include <QDeadlineTimer>
#include <QList>

struct DEVICE_INFO;
class CRyxServiceSocket;
class QHostAddress;
class QIODevice;
class USBMountedDeviceList;

class CServiceReqServer : public CRyxTcpServer
{
    Q_OBJECT

public:
    using ServiceCommunication = RyxLocal::ServiceCommunication;

    explicit CServiceReqServer(QObject *parent = nullptr);

    // The activated devices: a request is taken only for a port among them.
    void setMountedDevices(USBMountedDeviceList *devices) { m_mountedDevices = devices; }

    // This host sent code 1 for the request to its owner host: one answer
    // from there is taken until forgetAnswer or the wait ends.
    void expectAnswer(const REQUEST_DEVICE_INFO &request);
    void forgetAnswer(const REQUEST_DEVICE_INFO &request);

    // Milliseconds a connection may go without a whole request or answer.
    void setIdleTimeout(int milliseconds) { m_idleTimeoutMs = milliseconds; }

    enum class HostFrame {
        Bare,       // N = 0: nothing to answer
        Other,      // another code with a payload of at most a record: answered, not read
        Record,     // codes 1 to 5, request holds the record
        Incomplete, // nothing consumed; wait for more bytes
        Broken,     // close the connection; why says what was wrong
    };
    // Takes the next frame of this port off device once all of it has
    // arrived; a length above a record's is Broken before its bytes are
    // awaited, a record code with another length once they are there.
    // code is set for the three kinds of a whole frame.
    [[nodiscard]] static HostFrame readHostFrame(QIODevice &device, quint16 &code, REQUEST_DEVICE_INFO &request,
                                                 const char *&why);

Q_SIGNALS:
    void devRequest(REQUEST_DEVICE_INFO *request, ServiceCommunication code);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

protected Q_SLOTS:
    void slotReadReady() override;

private:
    struct PendingAnswer
    {
        REQUEST_DEVICE_INFO request;
        QDeadlineTimer expiry;
    };

    enum class FrameResult { Handled, Incomplete, Close };

    FrameResult serveFrame(CRyxServiceSocket *socket);
    bool holdsPort(const DEVICE_INFO &device) const;
    // Removes the pending request that the answer from peer belongs to.
    bool takeAnswer(const QHostAddress &peer, const REQUEST_DEVICE_INFO &answer);
    void dropExpiredAnswers();

    USBMountedDeviceList *m_mountedDevices = nullptr;
    QList<PendingAnswer> m_pendingAnswers;
    int m_idleTimeoutMs;
};
