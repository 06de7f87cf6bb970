#include "cryxserviceserver.h"

#include "cserviceobject.h"
#include "peercredentials.h"
#include "servicelogcategory.h"
#include "servicesettings.h"

#include <core/driver/pluginreason.h>
#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/cryxservicesocket.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/records/deviceinfo.h>
#include <core/util/cmutex.h>
#include <core/util/serviceresult.h>

#include <QSettings>
#include <QStringList>

#include <algorithm>

namespace {

constexpr char EndArrayMarker[] = "/__endarray_size__";
// Replies a client leaves unread are held in the service's memory: beyond
// this the client is dropped.
constexpr qint64 MaxUnreadReplyBytes = 1 << 20;

// The port key of a device is its owner's secret: no record goes back to a
// local client with it, whoever asked.
DEVICE_INFO withoutPortKey(DEVICE_INFO info)
{
    info.portKey.clear();
    return info;
}

// addr and busno read together: zero names the device by its port.
bool hasDeviceKey(const DEVICE_INFO &info)
{
    return info.addr != 0 || info.busno != 0;
}

void writeReply(CRyxServiceSocket *socket, const QByteArray &reply, bool now = false)
{
    if (reply.isEmpty() || socket->state() != QAbstractSocket::ConnectedState)
        return;
    (void)socket->write(reply);
    // Before an operation that holds the main thread the reply must leave
    // now, not when the event loop next runs.
    if (now)
        (void)socket->flush();
}

// No later byte of the connection can be trusted; the replies to the frames
// before still go out.
void closeConnection(CRyxServiceSocket *socket)
{
    (void)socket->flush();
    socket->abort();
}

// Child groups of the current group that name array entries: decimal
// integers of 32 bits.
int numberedChildGroups(QSettings &settings)
{
    int count = 0;
    const QStringList groups = settings.childGroups();
    for (const QString &name : groups) {
        bool isNumber = false;
        (void)name.toInt(&isNumber, 10);
        if (isNumber)
            ++count;
    }
    return count;
}

} // namespace

CRyxServiceServer::CRyxServiceServer(CServiceObject *service, QObject *parent)
    : CRyxTcpServer(parent)
    , m_service(service)
{
    // A client sends its frame at once and then waits for the reply.
    setFirstFrameTimeout(FirstFrameTimeoutMs);
    setPeerUserLookup(&peerUser);
}

bool CRyxServiceServer::hasRequestInProgress(const CRyxServiceSocket *socket) const
{
    return socket == m_serving
        || std::any_of(m_waiting.cbegin(), m_waiting.cend(),
                       [socket](const QPointer<CRyxServiceSocket> &waiting) { return waiting == socket; });
}

ServiceResult CRyxServiceServer::pluginDevice(DEVICE_INFO *info, const QString &user)
{
    const ServiceResult result = hasDeviceKey(*info)
        ? m_service->pluginDeviceRequested(info, PluginByDeviceKey, QString())
        : m_service->pluginDeviceRequested(info, PluginByPort, user);
    // A device that did not come in has no time to run out.
    if (result == ResultSuccess)
        m_service->setupAutoDisconnect(info);
    return result;
}

ServiceResult CRyxServiceServer::plugoutDevice(DEVICE_INFO *info, const QString &user)
{
    m_service->removeFromReactivationList(info);
    return m_service->plugoutDevice(info, false, user);
}

ServiceResult CRyxServiceServer::deactivateDevice(DEVICE_INFO *info, const QString &user)
{
    m_service->removeFromReactivationList(info);
    return m_service->plugoutDevice(info, true, user);
}

ServiceResult CRyxServiceServer::ejectDevice(DEVICE_INFO *info, const QString &user)
{
    m_service->removeFromReactivationList(info);
    return m_service->ejectDevice(info, user);
}

VaraDeviceState CRyxServiceServer::deviceState(DEVICE_INFO *info)
{
    if (hasDeviceKey(*info))
        return m_service->getDeviceState(info, info->busno, info->addr);
    return m_service->getDeviceState(info, info->idVendor, info->idProduct, info->portNumber);
}

uint32_t CRyxServiceServer::hasMountedDevices()
{
    USBMountedDeviceList *devices = m_service->mountedDevices();
    if (!devices)
        return 0;
    // A device on its way out (released and up) is no longer in use here.
    const USBMountedDeviceList::Locked locked = devices->locked();
    const QList<USBMountedDevice *> list = locked->devices();
    for (const USBMountedDevice *device : list) {
        if (isDeviceInUseByThisHost(device->getState()))
            return 1;
    }
    return 0;
}

void CRyxServiceServer::serverInfo(DEVICE_INFO *info, uint8_t out[16])
{
    uint64_t sentTls = 0;
    uint64_t receivedTls = 0;
    uint64_t sentPlain = 0;
    uint64_t receivedPlain = 0;
    m_service->transferCounters(info, true, sentTls, receivedTls);
    m_service->transferCounters(info, false, sentPlain, receivedPlain);
    // Each counter: the bytes below 10^9 in the low half, the passes of
    // 10^9 in the high half. The client normalises the sums.
    const auto low = [](uint64_t counter) { return uint32_t(counter); };
    const auto high = [](uint64_t counter) { return uint32_t(counter >> 32); };
    LocalReplyCodec::TransferCounters sums;
    sums.sentBytes = low(sentTls) + low(sentPlain);
    sums.sentGiga = high(sentTls) + high(sentPlain);
    sums.receivedBytes = low(receivedTls) + low(receivedPlain);
    sums.receivedGiga = high(receivedTls) + high(receivedPlain);
    LocalReplyCodec::packTransferCounters(sums, out);
}

uint32_t CRyxServiceServer::isInReactivateList(DEVICE_INFO *info)
{
    return m_service->isInReactivationList(info, info->idVendor, info->idProduct, info->portNumber) ? 1 : 0;
}

void CRyxServiceServer::slotReadReady()
{
    auto *socket = qobject_cast<CRyxServiceSocket *>(sender());
    if (!socket || !m_service)
        return;
    if (!m_waiting.contains(socket))
        m_waiting.append(socket);
    if (m_dispatching)
        return;
    m_dispatching = true;
    while (!m_waiting.isEmpty()) {
        const QPointer<CRyxServiceSocket> next = m_waiting.takeFirst();
        // One frame per turn, so that a client with many frames queued does
        // not hold up the others.
        m_serving = next;
        if (next && serveFrame(next) && next && !m_waiting.contains(next))
            m_waiting.append(next);
        m_serving = nullptr;
    }
    m_dispatching = false;
}

bool CRyxServiceServer::serveFrame(CRyxServiceSocket *socket)
{
    if (socket->bytesToWrite() > MaxUnreadReplyBytes) {
        qCWarning(lcService) << "local port" << socket->peerPort() << "does not read its replies: connection closed";
        socket->abort();
        return false;
    }
    RyxFrame::Frame frame;
    switch (RyxFrame::readFrame(*socket, RyxFrame::EmptyPayload::Prefixed, frame)) {
    case RyxFrame::CutResult::Incomplete:
        return false;
    case RyxFrame::CutResult::Broken:
        qCWarning(lcService) << "broken frame from local port" << socket->peerPort() << ": connection closed";
        closeConnection(socket);
        return false;
    case RyxFrame::CutResult::Complete:
        break;
    }
    frameTaken(socket);
    // A client whose reply time-out ran out while the commands before its
    // own held the service has gone: done now, its command would be done
    // behind its back. A settings write-through is posted without waiting.
    if (frame.type != RyxLocal::CmdStoreProperties && peerHasGone(*socket)) {
        qCWarning(lcService) << "command" << frame.type << "from local port" << socket->peerPort()
                             << "not carried out: the client has gone";
        socket->abort();
        return false;
    }
    const QPointer<CRyxServiceSocket> guard(socket);
    const Outcome outcome = dispatch(socket, frame);
    if (!guard)
        return false;
    if (outcome == Outcome::Close) {
        qCWarning(lcService) << "command" << frame.type << "from local port" << socket->peerPort()
                             << "without its record: connection closed";
        closeConnection(socket);
        return false;
    }
    return true;
}

CRyxServiceServer::Outcome CRyxServiceServer::dispatch(CRyxServiceSocket *socket, const RyxFrame::Frame &frame)
{
    // The socket may go while an operation spins an event loop.
    const QPointer<CRyxServiceSocket> client(socket);
    const auto reply = [&client](const QByteArray &bytes, bool now = false) {
        if (client)
            writeReply(client, bytes, now);
    };
    const QByteArray &payload = frame.payload;

    switch (frame.type) {
    case RyxLocal::CmdPlugin:
    case RyxLocal::CmdPluginEx:
    case RyxLocal::CmdPlugout:
    case RyxLocal::CmdEject:
    case RyxLocal::CmdDeactivate: {
        DEVICE_INFO info;
        QString user;
        if (LocalPayloadCodec::decodeDevice(payload, info, &user) != ResultSuccess) {
            reply(LocalReplyCodec::encodeResult(ResultInvalidParameter));
            return Outcome::Keep;
        }
        ServiceResult result = ResultInvalidParameter;
        switch (frame.type) {
        case RyxLocal::CmdPlugout:
            result = plugoutDevice(&info, user);
            break;
        case RyxLocal::CmdEject:
            result = ejectDevice(&info, user);
            break;
        case RyxLocal::CmdDeactivate:
            result = deactivateDevice(&info, user);
            break;
        default:
            result = pluginDevice(&info, user);
            break;
        }
        reply(result == ResultSuccess ? LocalReplyCodec::encodeResult(ResultSuccess, withoutPortKey(info))
                                      : LocalReplyCodec::encodeResult(result));
        return Outcome::Keep;
    }
    case RyxLocal::CmdState: {
        DEVICE_INFO info;
        if (LocalPayloadCodec::decodeDevice(payload, info) != ResultSuccess) {
            reply(LocalReplyCodec::encodeResult(ResultInvalidParameter));
            return Outcome::Keep;
        }
        reply(LocalReplyCodec::encodeState(deviceState(&info)));
        return Outcome::Keep;
    }
    case RyxLocal::CmdMntDevices:
        reply(LocalReplyCodec::encodeFlag(hasMountedDevices() != 0));
        return Outcome::Keep;
    case RyxLocal::CmdMntServerInfo: {
        DEVICE_INFO info;
        if (LocalPayloadCodec::decodeDevice(payload, info) != ResultSuccess)
            return Outcome::Close;
        uint8_t sums[LocalReplyCodec::PackedTransferCountersSize] = {};
        serverInfo(&info, sums);
        reply(LocalReplyCodec::encodePackedTransferCounters(sums));
        return Outcome::Keep;
    }
    case RyxLocal::CmdReactivateList: {
        DEVICE_INFO info;
        if (LocalPayloadCodec::decodeDevice(payload, info) != ResultSuccess)
            return Outcome::Close;
        reply(LocalReplyCodec::encodeFlag(isInReactivateList(&info) != 0));
        return Outcome::Keep;
    }
    case RyxLocal::CmdSetParameter: {
        // Asked before the payload is read: nothing of a peer without the
        // right is even parsed.
        if (!isAdminPeer(*socket)) {
            reply(LocalReplyCodec::encodeResult(ResultMissingRights));
            return Outcome::Keep;
        }
        DEVICE_INFO info;
        QString key;
        QVariant value;
        if (LocalPayloadCodec::decodeSetParameter(payload, info, key, value) != ResultSuccess) {
            reply(LocalReplyCodec::encodeResult(ResultInvalidParameter));
            return Outcome::Keep;
        }
        reply(LocalReplyCodec::encodeResult(m_service->setParameter(&info, key, value) ? ResultSuccess
                                                                                      : ResultSettingNotStored));
        return Outcome::Keep;
    }
    case RyxLocal::CmdCompressionInfo: {
        DEVICE_INFO info;
        if (LocalPayloadCodec::decodeDevice(payload, info) != ResultSuccess)
            return Outcome::Close;
        LocalReplyCodec::CompressionCounters counters;
        uint64_t uncompressed = 0;
        uint64_t compressed = 0;
        m_service->getCompressionInfo(&info, info.busno, info.addr, info.tlsFlag != 0, uncompressed, compressed);
        counters.uncompressed = uncompressed;
        counters.compressed = compressed;
        reply(LocalReplyCodec::encodeCompressionCounters(counters));
        return Outcome::Keep;
    }
    case RyxLocal::CmdRestartTimeout: {
        DEVICE_INFO info;
        quint16 extraSeconds = 0;
        QByteArray record;
        if (LocalPayloadCodec::decodeRestartTimeout(payload, info, extraSeconds) != ResultSuccess
            || LocalPayloadCodec::unwrapRecord(payload, record) != ResultSuccess)
            return Outcome::Close;
        reply(LocalReplyCodec::encodeAcknowledge(), true);
        m_service->stopAutoDisconnectTimer(record);
        m_service->restartAutoDisconnect(record);
        return Outcome::Keep;
    }
    case RyxLocal::CmdRequestDevice: {
        REQUEST_DEVICE_INFO request;
        if (LocalPayloadCodec::decodeRequest(payload, request) != ResultSuccess)
            return Outcome::Close;
        if (!m_service->sendServiceRequest(&request, RyxLocal::ComRequest))
            Q_EMIT devRequest(&request, RyxLocal::ComRequestNoCon);
        reply(LocalReplyCodec::encodeAcknowledge());
        return Outcome::Keep;
    }
    case RyxLocal::CmdRequestDeviceYes:
    case RyxLocal::CmdRequestDeviceNo:
    case RyxLocal::CmdRequestDeviceTimeout: {
        REQUEST_DEVICE_INFO request;
        if (LocalPayloadCodec::decodeRequest(payload, request) != ResultSuccess)
            return Outcome::Close;
        // The manager does not wait for the other host.
        reply(LocalReplyCodec::encodeAcknowledge(), true);
        const uint16_t code = frame.type == RyxLocal::CmdRequestDeviceYes ? RyxLocal::ComRequestYes
            : frame.type == RyxLocal::CmdRequestDeviceNo                  ? RyxLocal::ComRequestNo
                                                                                    : RyxLocal::ComRequestTimeout;
        if (!m_service->sendServiceRequest(&request, code))
            Q_EMIT devRequest(&request, RyxLocal::ComRequestNoCon);
        return Outcome::Keep;
    }
    case RyxLocal::CmdStoreProperties:
        if (!isAdminPeer(*socket)) {
            reply(LocalReplyCodec::encodeResult(ResultMissingRights));
            return Outcome::Keep;
        }
        reply(LocalReplyCodec::encodeResult(storeProperties(payload)));
        return Outcome::Keep;
    case RyxLocal::CmdState2: {
        DEVICE_INFO info;
        if (LocalPayloadCodec::decodeDevice(payload, info) != ResultSuccess)
            return Outcome::Close;
        const VaraDeviceState state = deviceState(&info);
        reply(LocalReplyCodec::encodeState2(withoutPortKey(info), state));
        return Outcome::Keep;
    }
    default:
        // 0 and above 18: consumed without a reply.
        return Outcome::Keep;
    }
}

ServiceResult CRyxServiceServer::storeProperties(const QByteArray &payload)
{
    // Read whole first: a broken entry in the middle must not leave half of
    // the changes stored.
    QList<LocalPayloadCodec::StoredProperty> entries;
    if (LocalPayloadCodec::decodeStoreProperties(payload, entries) != ResultSuccess)
        return ResultInvalidParameter;

    const auto settings = managerSettings();
    for (LocalPayloadCodec::StoredProperty &entry : entries) {
        const qsizetype marker = entry.key.indexOf(QLatin1String(EndArrayMarker));
        if (marker >= 0) {
            // The end of a settings array: its size is what the entries below
            // the prefix say, not what the client counted.
            const QString prefix = entry.key.left(marker);
            settings->beginGroup(prefix);
            const int count = numberedChildGroups(*settings);
            settings->endGroup();
            entry.key = prefix + QStringLiteral("/size");
            entry.value = count;
            entry.remove = count == 0;
        }
        if (entry.remove)
            settings->remove(entry.key);
        else
            settings->setValue(entry.key, entry.value);
    }
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        qCWarning(lcService) << "settings not written to" << settings->fileName();
        return ResultUnknownError;
    }
    return ResultSuccess;
}
