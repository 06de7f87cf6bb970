#pragma once

// Client of the service's request channel: one command frame out, one
// unframed reply back; every blocking wait is bounded by the object's time-outs.
//   CRyxServiceRequest request;
//   QByteArray reply;
//   if (request.sendRequest(CRyxServiceRequest::CmdState, record.constData(), record.size(), &reply) == 0) ...

#include <QByteArray>
#include <QTcpSocket>

class CRyxServiceRequest : public QTcpSocket
{
    Q_OBJECT

public:
    // Command codes of the request channel; the reply's form depends on the command.
    enum ServiceCommand : quint16 {
        CmdPlugin = 1,
        CmdPlugout = 2,
        CmdEject = 3,
        CmdDeactivate = 4,
        CmdState = 5,
        CmdMntDevices = 6,
        CmdMntServerInfo = 7,
        CmdReactivateList = 8,
        CmdPluginEx = 9,
        CmdSetParameter = 10,
        CmdCompressionInfo = 11,
        CmdRestartTimeout = 12,
        CmdRequestDevice = 13,
        CmdRequestDeviceYes = 14,
        CmdRequestDeviceNo = 15,
        CmdRequestDeviceTimeout = 16,
        CmdStoreProperties = 17,
        CmdState2 = 18,
    };

    // Reads options/requestSrvPort of the manager's system-wide settings once.
    // Negative time-outs count as 0, so no wait is endless.
    explicit CRyxServiceRequest(int connectTimeoutMs = 3000, int replyTimeoutMs = 10000,
                                QObject *parent = nullptr);

    // True at once when connected; else connects to 127.0.0.1 and waits up to
    // the connect time-out.
    [[nodiscard]] bool connectToService();

    // Sends one frame and waits up to the reply time-out for the first bytes of
    // the reply, which replace *reply. 0, or ResultInvalidParameter (reply is
    // null; nothing sent), ResultNoServiceConnection or ResultServiceNoReply;
    // *reply is untouched on failure.
    [[nodiscard]] int sendFrame(quint16 command, const QByteArray &payload, QByteArray *reply);
    // sendFrame with the record's length bytes wrapped as a byte array.
    [[nodiscard]] int sendRequest(quint16 command, const void *record, qsizetype length, QByteArray *reply);

    // Write one frame on the socket as it is, without connecting or waiting;
    // nothing is sent when it is not connected. Replies arrive on readyRead().
    void postFrame(quint16 command, const QByteArray &payload);
    void postRequest(quint16 command, const void *record, qsizetype length);

private:
    int m_connectTimeoutMs;
    int m_replyTimeoutMs;
    quint16 m_port;
};
