#include "cservicecomrequest.h"

#include "servicelogcategory.h"
#include "servicesettings.h"

#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/requestdeviceinfocodec.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>
#include <QNetworkProxy>

#include <algorithm>

namespace {

// Such an address names no other host: 0.0.0.0 would even reach this one.
bool isPeerAddress(const QHostAddress &address)
{
    if (address.isNull() || address.isMulticast() || address.isBroadcast())
        return false;
    return address != QHostAddress(QHostAddress::AnyIPv4) && address != QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace

CServiceComRequest::CServiceComRequest(int connectTimeoutMs, int replyTimeoutMs, QObject *parent)
    : CRyxServiceSocket(parent)
    , m_connectTimeoutMs(std::max(connectTimeoutMs, 0))
    , m_replyTimeoutMs(std::max(replyTimeoutMs, 0))
    , m_port(configuredPort())
{
    // The other host is on the local network; a proxy of the environment
    // would only send the frame somewhere else.
    setProxy(QNetworkProxy::NoProxy);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CServiceComRequest::onTimeout);
    connect(this, &QAbstractSocket::connected, this, &CServiceComRequest::onConnected);
    connect(this, &QIODevice::readyRead, this, &CServiceComRequest::onReplyData);
    connect(this, &QAbstractSocket::errorOccurred, this, &CServiceComRequest::onFailure);
    connect(this, &QAbstractSocket::disconnected, this, &CServiceComRequest::onFailure);
}

CServiceComRequest::~CServiceComRequest()
{
    // The socket's own teardown emits disconnected(), which must not reach
    // the slots of this half-destroyed object.
    QObject::disconnect(this, nullptr, this, nullptr);
    m_timer.stop();
    abort();
}

QByteArray CServiceComRequest::encodeForPeer(const REQUEST_DEVICE_INFO &request)
{
    REQUEST_DEVICE_INFO scrubbed = request;
    scrubbed.device.portKey.clear();
    scrubbed.device.certPin.fill(0);
    return RequestDeviceInfoCodec::encode(scrubbed);
}

quint16 CServiceComRequest::configuredPort()
{
    const auto settings = serviceSettings();
    const QVariant stored = settings->value(QString::fromLatin1(SettingsKeys::serviceSrvPort),
                                            SettingsDefaults::serviceSrvPort.defaultValue);
    bool ok = false;
    const uint port = stored.toUInt(&ok);
    // Cut to 16 bits it would name some other port.
    if (!ok || port == 0 || port > 0xFFFF) {
        qCWarning(lcService) << "unusable serviceSrvPort" << stored << "- using"
                             << SettingsDefaults::serviceSrvPort.defaultValue;
        return quint16(SettingsDefaults::serviceSrvPort.defaultValue);
    }
    return quint16(port);
}

bool CServiceComRequest::sendFrame(quint16 code, const QByteArray &payload, uint length, const VARA_ADDRESS *address)
{
    if (m_running || !address)
        return false;
    const QHostAddress host = fromVaraAddress(*address);
    if (!isPeerAddress(host)) {
        qCWarning(lcService) << "host-to-host code" << code << "not sent: no host at" << host.toString();
        return false;
    }
    m_frame = length != 0 ? RyxFrame::encode(code, payload) : RyxFrame::encodeHeader(code);
    m_running = true;
    m_connected = false;
    m_timer.start(m_connectTimeoutMs);
    connectToHost(host, m_port, ReadWrite);
    return true;
}

bool CServiceComRequest::sendRequest(quint16 code, const void *record, uint length, const VARA_ADDRESS *address)
{
    if (!record)
        length = 0;
    const QByteArray payload = length != 0
        ? RyxFrame::wrapRecord(QByteArrayView(static_cast<const char *>(record), qsizetype(length)))
        : QByteArray();
    return sendFrame(code, payload, length, address);
}

void CServiceComRequest::onConnected()
{
    if (!m_running || m_connected)
        return;
    m_connected = true;
    if (write(m_frame) != m_frame.size()) {
        finish(false);
        return;
    }
    m_timer.start(m_replyTimeoutMs);
}

void CServiceComRequest::onReplyData()
{
    if (m_running && m_connected)
        finish(true);
}

void CServiceComRequest::onFailure()
{
    // Data that came with the peer's close still counts as its answer.
    if (m_running && m_connected && bytesAvailable() > 0) {
        finish(true);
        return;
    }
    if (m_running) {
        qCInfo(lcService) << "host-to-host send to" << peerName() << m_port << "failed:" << errorString();
        finish(false);
    }
}

void CServiceComRequest::onTimeout()
{
    if (!m_running)
        return;
    qCInfo(lcService) << "host-to-host send to" << peerName() << m_port << "timed out"
                      << (m_connected ? "waiting for the answer" : "connecting");
    finish(false);
}

void CServiceComRequest::finish(bool answered)
{
    m_running = false;
    m_timer.stop();
    m_frame.clear();
    // The reply is not read; abort() emits signals that find m_running false.
    abort();
    // Queued: a caller never sees the outcome inside its own call.
    QMetaObject::invokeMethod(
        this, [this, answered] { Q_EMIT finished(answered); }, Qt::QueuedConnection);
}
