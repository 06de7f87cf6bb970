/*
 * Runs blocking exchanges of one command and one reply over a loopback TCP connection that is kept
 * between calls. sendFrame checks the payload, connects if needed, drops leftover input and writes
 * the frame; readReply then gathers bytes until they form the reply that the command calls for.
 * Replies are matched to commands by their order alone, so an exchange that fails after the
 * connection is up aborts it, and the next call starts on a new one. The post methods bypass all
 * this and leave the reply to the socket's signals.
 */
#include "cryxservicerequest.h"

#include "localreplycodec.h"
#include "localserviceport.h"
#include "ryxframe.h"

#include <core/util/check.h>
#include <core/util/deadline.h>
#include <core/util/logcategories.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>

#include <algorithm>
#include <climits>
#include <iterator>

namespace {

// The position is the code minus 1, so names must stand in code order. The assertion catches a
// missing name but not two swapped ones.
constexpr const char *commandNames[] = {
    "CmdPlugin",          "CmdPlugout",          "CmdEject",           "CmdDeactivate",
    "CmdState",           "CmdMntDevices",       "CmdMntServerInfo",   "CmdReactivateList",
    "CmdPluginEx",        "CmdSetParameter",     "CmdCompressionInfo", "CmdRestartTimeout",
    "CmdRequestDevice",   "CmdRequestDeviceYes", "CmdRequestDeviceNo", "CmdRequestDeviceTimeout",
    "CmdStoreProperties", "CmdState2",
};
static_assert(std::size(commandNames) == RyxLocal::CmdState2, "one name per command");

bool payloadFits(quint16 command, const QByteArray &payload)
{
    // The service drops the connection on a longer frame.
    RYX_CHECK(quint64(payload.size()) <= RyxFrame::MaxPayloadLength, lcLocal, return false,
              "%s payload of %lld bytes not sent", serviceCommandName(command), static_cast<long long>(payload.size()));
    return true;
}

QByteArray wrappedRecord(const void *record, qsizetype length)
{
    return RyxFrame::wrapRecord(QByteArrayView(static_cast<const char *>(record), length));
}

} // namespace

const char *serviceCommandName(quint16 command)
{
    // Both bounds are needed: code 0 would give index -1, and 19 would read past the 18 names.
    if (command >= RyxLocal::CmdPlugin && command <= RyxLocal::CmdState2)
        return commandNames[command - 1];
    return "<unknown Command>";
}

CRyxServiceRequest::CRyxServiceRequest(int connectTimeoutMs, int replyTimeoutMs, QObject *parent)
    : CRyxServiceSocket(parent)
    , m_connectTimeoutMs(std::max(connectTimeoutMs, 0))
    , m_replyTimeoutMs(std::max(replyTimeoutMs, 0))
    , m_port(localServicePort(SettingsDefaults::requestSrvPort))
{
}

bool CRyxServiceRequest::connectToService()
{
    if (state() == ConnectedState)
        return true;
    // A socket left connecting or closing by an earlier attempt cannot connect
    // again, and bytes of a closed connection must not reach the new one.
    if (state() != UnconnectedState || isOpen())
        abort();
    connectToHost(QHostAddress(QHostAddress::LocalHost), m_port, ReadWrite);
    // Blocks the caller (also the GUI thread) for at most the connect time-out.
    if (waitForConnected(m_connectTimeoutMs))
        return true;
    qCWarning(lcLocal) << "no connection to the service on 127.0.0.1 port" << m_port << ":" << errorString();
    abort();
    return false;
}

ServiceResult CRyxServiceRequest::sendFrame(quint16 command, const QByteArray &payload, QByteArray *reply)
{
    // Checked before connecting, so a refused call leaves the connection as it was.
    if (!reply || !payloadFits(command, payload))
        return ResultInvalidParameter;
    const QByteArray frame = RyxFrame::encode(command, payload);
    if (!connectToService())
        return ResultNoServiceConnection;
    // Must come before the write: afterwards the buffered bytes could already be the new reply and
    // would be lost.
    discardStaleBytes();
    if (write(frame) != frame.size()) {
        qCWarning(lcLocal) << "writing" << serviceCommandName(command) << "to the service failed:" << errorString();
        abort();
        return ResultNoServiceConnection;
    }
    return readReply(command, reply);
}

ServiceResult CRyxServiceRequest::readReply(quint16 command, QByteArray *reply)
{
    // One deadline covers the whole reply and is not restarted by arriving bytes: with 10000 ms, a
    // piece that comes after 9000 leaves 1000 for the rest.
    const Deadline deadline{uint64_t(m_replyTimeoutMs)};
    QByteArray received;
    bool expired = false;
    for (;;) {
        received += readAll();
        qsizetype size = 0;
        const LocalReplyCodec::ReplyCut cut = LocalReplyCodec::cutReply(command, received, size);
        if (cut == LocalReplyCodec::ReplyCut::Complete) {
            // With 50 bytes received and a reply of 40, the first 40 are returned and 10 dropped;
            // kept, they would be taken for the start of a later reply.
            if (size < received.size())
                qCWarning(lcLocal) << received.size() - size << "bytes behind the reply to"
                                   << serviceCommandName(command) << "dropped";
            *reply = received.left(size);
            return ResultSuccess;
        }
        // Without a form there is no end to look for, so the first bytes to arrive are the reply;
        // while there are none, the wait goes on.
        if (cut == LocalReplyCodec::ReplyCut::NoForm && !received.isEmpty()) {
            *reply = received;
            return ResultSuccess;
        }
        if (cut == LocalReplyCodec::ReplyCut::Malformed) {
            qCWarning(lcLocal) << "malformed reply to" << serviceCommandName(command) << received.left(16).toHex();
            abort();
            return ResultServiceNoReply;
        }
        // Tested only after another read and cut, so there is one last look at the data after the
        // deadline. Even a time-out of 0 gets two passes.
        if (expired)
            break;
        // Blocks for at most what is left of the reply time-out; bytes that
        // arrive right at its end still count.
        const int waitMs = int(std::min<qint64>(deadline.remaining().count(), INT_MAX));
        // A failed wait on a socket still connected is left to the deadline; only a lost
        // connection ends the loop here.
        if (!waitForReadyRead(waitMs) && state() != ConnectedState)
            break;
        expired = deadline.hasExpired();
    }
    qCWarning(lcLocal) << "no whole reply from the service to" << serviceCommandName(command) << "within"
                       << m_replyTimeoutMs << "ms; got" << received.size() << "bytes";
    // The rest of this reply may still come: on this connection it would be
    // taken for the reply to the next command.
    abort();
    return ResultServiceNoReply;
}

void CRyxServiceRequest::discardStaleBytes()
{
    const qint64 stale = bytesAvailable();
    if (stale <= 0)
        return;
    qCWarning(lcLocal) << stale << "stale bytes from the service discarded";
    skip(stale);
}

ServiceResult CRyxServiceRequest::sendRequest(quint16 command, const void *record, qsizetype length, QByteArray *reply)
{
    // A length of 0 is valid even with a null record and sends an empty one; a negative length is
    // refused.
    RYX_CHECK(length == 0 || (length > 0 && record), lcLocal, return ResultInvalidParameter, "no record for %s",
              serviceCommandName(command));
    return sendFrame(command, wrappedRecord(record, length), reply);
}

void CRyxServiceRequest::postFrame(quint16 command, const QByteArray &payload)
{
    // A socket still connecting counts as not connected: the frame is dropped, not queued for
    // later.
    if (state() != ConnectedState || !payloadFits(command, payload))
        return;
    write(RyxFrame::encode(command, payload));
    // Hand the bytes to the system now: the caller may exit before its event loop runs again.
    flush();
}

void CRyxServiceRequest::postRequest(quint16 command, const void *record, qsizetype length)
{
    RYX_CHECK(length == 0 || (length > 0 && record), lcLocal, return, "no record for %s", serviceCommandName(command));
    postFrame(command, wrappedRecord(record, length));
}
