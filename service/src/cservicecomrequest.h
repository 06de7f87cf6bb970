#pragma once

// One frame to the host-to-host port of another host's service, sent
// without blocking: connect, write, wait for the first reply byte, each
// bounded by its time-out on a timer; the outcome comes later as finished().
//   auto send = std::make_unique<CServiceComRequest>(3000, 10000, this);
//   if (send->sendRequest(RyxLocal::ComRYXTimeout, record.constData(), record.size(), &request.requesterHost)) {
//       CServiceComRequest *running = send.release();
//       connect(running, &CServiceComRequest::finished, running, &QObject::deleteLater);
//   }

#include <core/local/cryxservicesocket.h>

#include <QByteArray>
#include <QTimer>

#include <cstdint>

struct REQUEST_DEVICE_INFO;
struct VARA_ADDRESS;

class CServiceComRequest : public CRyxServiceSocket
{
    Q_OBJECT

public:
    // Reads the port (serviceSrvPort of the service's file) once. Negative
    // time-outs count as 0.
    CServiceComRequest(int connectTimeoutMs, int replyTimeoutMs, QObject *parent = nullptr);
    // Drops a send under way without reporting it.
    ~CServiceComRequest() override;

    // serviceSrvPort at the top of the service's own settings file; the
    // default when missing or outside 1-65535.
    static quint16 configuredPort();
    // The record as it may leave this host: without the port key and the
    // certificate pin, which no peer reads and which belong to our user.
    static QByteArray encodeForPeer(const REQUEST_DEVICE_INFO &request);

    quint16 port() const { return m_port; }

    // Starts the send of one frame: magic, code, N = payload size (0 when
    // length is 0), then the payload. False at once, with nothing sent and
    // no finished() to come, when the address cannot be a peer (null, any,
    // broadcast, multicast) or a send is already running.
    [[nodiscard]] bool sendFrame(quint16 code, const QByteArray &payload, uint length, const VARA_ADDRESS *address);
    // sendFrame with the length bytes at record wrapped as a byte array.
    [[nodiscard]] bool sendRequest(quint16 code, const void *record, uint length, const VARA_ADDRESS *address);

Q_SIGNALS:
    // Once per started send, never before sendFrame has returned: true when
    // the peer accepted within the connect time-out and its first reply
    // bytes came within the reply time-out. The reply is not read.
    void finished(bool answered);

private Q_SLOTS:
    void onConnected();
    void onReplyData();
    void onFailure();
    void onTimeout();

private:
    void finish(bool answered);

    int m_connectTimeoutMs;
    int m_replyTimeoutMs;
    quint16 m_port;
    QTimer m_timer;
    QByteArray m_frame;
    bool m_running = false;
    bool m_connected = false;
};
