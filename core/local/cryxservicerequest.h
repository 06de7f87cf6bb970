#pragma once

// Client of the service's request channel: one command frame out, one
// unframed reply back; every blocking wait is bounded by the object's time-outs.
//   CRyxServiceRequest request;
//   QByteArray reply;
//   if (request.sendFrame(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(info), &reply) == ResultSuccess) ...

#include <core/local/cryxservicesocket.h>
#include <core/local/localcodes.h>
#include <core/util/serviceresult.h>

#include <QByteArray>

class CRyxServiceRequest : public CRyxServiceSocket
{
    Q_OBJECT

public:
    // Command codes of the request channel; the reply's form depends on the
    // command (LocalReplyCodec).
    using ServiceCommand = RyxLocal::ServiceCommand;

    // Reads options/requestSrvPort of the manager's system-wide settings once.
    // Negative time-outs count as 0, so no wait is endless.
    explicit CRyxServiceRequest(int connectTimeoutMs = 3000, int replyTimeoutMs = 10000,
                                QObject *parent = nullptr);

    // True at once when connected; else connects to 127.0.0.1 and waits up to
    // the connect time-out.
    [[nodiscard]] bool connectToService();

    // Sends one frame and waits up to the reply time-out until the whole reply
    // of the command's form has arrived; it replaces *reply. ResultSuccess, or
    // ResultInvalidParameter (reply is null or the payload too long; nothing
    // sent), ResultNoServiceConnection or ResultServiceNoReply (also for a
    // reply that stayed incomplete or was malformed); *reply is untouched on
    // failure. A command without a reply form (0, above 18) returns what has
    // arrived at the first read-readiness.
    [[nodiscard]] ServiceResult sendFrame(quint16 command, const QByteArray &payload, QByteArray *reply);
    // sendFrame with the record's length bytes wrapped as a byte array.
    [[nodiscard]] ServiceResult sendRequest(quint16 command, const void *record, qsizetype length, QByteArray *reply);

    // Write one frame on the socket as it is, without connecting or waiting;
    // nothing is sent when it is not connected. Replies arrive on readyRead().
    void postFrame(quint16 command, const QByteArray &payload);
    void postRequest(quint16 command, const void *record, qsizetype length);

private:
    // Bytes already buffered belong to no request of ours any more.
    void discardStaleBytes();
    [[nodiscard]] ServiceResult readReply(quint16 command, QByteArray *reply);

    int m_connectTimeoutMs;
    int m_replyTimeoutMs;
    quint16 m_port;
};

// "CmdPlugin" for 1, ... "CmdState2" for 18; "<unknown Command>" otherwise.
const char *serviceCommandName(quint16 command);
