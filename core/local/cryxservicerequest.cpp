#include "cryxservicerequest.h"

#include "ryxframe.h"
#include "serviceresult.h"

#include <core/util/settingskeys.h>

#include <core/util/logcategories.h>

#include <QHostAddress>
#include <QSettings>

#include <algorithm>

namespace {

constexpr quint16 DefaultRequestPort = SettingsDefaults::requestSrvPort.defaultValue;

// The port lives in the manager's file, also for the command-line tool, whose
// own application name differs.
quint16 requestPortFromSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope,
                       QString::fromLatin1(SettingsKeys::organization),
                       QString::fromLatin1(SettingsKeys::managerApplication));
    const QString key = QString::fromLatin1(SettingsKeys::options) + QLatin1Char('/')
                        + QString::fromLatin1(SettingsKeys::requestSrvPort);
    const QVariant stored = settings.value(key, uint(DefaultRequestPort));
    bool ok = false;
    const uint port = stored.toUInt(&ok);
    // Cut to 16 bits, an out-of-range value would reach some other port.
    if (!ok || port == 0 || port > 0xFFFF) {
        qCWarning(lcLocal) << "unusable" << key << stored << "- using" << DefaultRequestPort;
        return DefaultRequestPort;
    }
    return quint16(port);
}

} // namespace

CRyxServiceRequest::CRyxServiceRequest(int connectTimeoutMs, int replyTimeoutMs, QObject *parent)
    : QTcpSocket(parent)
    , m_connectTimeoutMs(std::max(connectTimeoutMs, 0))
    , m_replyTimeoutMs(std::max(replyTimeoutMs, 0))
    , m_port(requestPortFromSettings())
{
}

bool CRyxServiceRequest::connectToService()
{
    if (state() == ConnectedState)
        return true;
    // A socket left connecting or closing by an earlier attempt cannot connect again.
    if (state() != UnconnectedState)
        abort();
    connectToHost(QHostAddress(QHostAddress::LocalHost), m_port, ReadWrite);
    // Blocks the caller (also the GUI thread) for at most the connect time-out.
    if (waitForConnected(m_connectTimeoutMs))
        return true;
    qCWarning(lcLocal) << "no connection to the service on 127.0.0.1 port" << m_port << ":" << errorString();
    abort();
    return false;
}

int CRyxServiceRequest::sendFrame(quint16 command, const QByteArray &payload, QByteArray *reply)
{
    if (!reply)
        return ResultInvalidParameter;
    const QByteArray frame = RyxFrame::encode(command, payload);
    if (!connectToService())
        return ResultNoServiceConnection;
    // The reply has no frame: bytes left from an earlier reply that came late
    // or in pieces would be read as the start of this one.
    if (bytesAvailable() > 0)
        readAll();
    if (write(frame) != frame.size()) {
        qCWarning(lcLocal) << "writing command" << command << "to the service failed:" << errorString();
        return ResultNoServiceConnection;
    }
    // Blocks for at most the reply time-out.
    if (!waitForReadyRead(m_replyTimeoutMs)) {
        qCWarning(lcLocal) << "no reply from the service to command" << command << "within" << m_replyTimeoutMs
                           << "ms";
        return ResultServiceNoReply;
    }
    *reply = readAll();
    return ResultSuccess;
}

int CRyxServiceRequest::sendRequest(quint16 command, const void *record, qsizetype length, QByteArray *reply)
{
    if (length < 0 || (length > 0 && !record)) {
        qCWarning(lcLocal) << __FILE__ << __LINE__ << "no record for command" << command;
        return ResultInvalidParameter;
    }
    return sendFrame(command, RyxFrame::wrapRecord(QByteArrayView(static_cast<const char *>(record), length)),
                     reply);
}

void CRyxServiceRequest::postFrame(quint16 command, const QByteArray &payload)
{
    if (state() != ConnectedState)
        return;
    write(RyxFrame::encode(command, payload));
    // Hand the bytes to the system now: the caller may exit before its event loop runs again.
    flush();
}

void CRyxServiceRequest::postRequest(quint16 command, const void *record, qsizetype length)
{
    if (length < 0 || (length > 0 && !record)) {
        qCWarning(lcLocal) << __FILE__ << __LINE__ << "no record for command" << command;
        return;
    }
    postFrame(command, RyxFrame::wrapRecord(QByteArrayView(static_cast<const char *>(record), length)));
}
