/*
 * Turns the bytes of a loopback TCP connection into typed signals. Connecting returns at once; the
 * greeting is written when the socket reports the connection, and from then on arriving bytes are
 * cut into frames. The frame's type selects the signal, and where the signal carries a record, the
 * payload is first decoded into a local one whose address is passed on. A broken frame ends the
 * connection, whereas a payload that does not decode costs only its own frame.
 */
#include "cryxservicemanager.h"

#include "localpayloadcodec.h"
#include "localserviceport.h"
#include "ryxframe.h"
#include <core/util/serviceresult.h>

#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/util/logcategories.h>
#include <core/util/settingskeys.h>

#include <QHostAddress>
#include <QPointer>

#include <iterator>

CRyxServiceManager::CRyxServiceManager(QObject *parent)
    : CRyxServiceSocket(parent)
    , m_port(localServicePort(SettingsDefaults::notificationSrvPort))
{
    connect(this, &QAbstractSocket::connected, this, &CRyxServiceManager::slotConnected);
    connect(this, &QAbstractSocket::disconnected, this, &CRyxServiceManager::slotDisconnected);
    connect(this, &QAbstractSocket::errorOccurred, this, &CRyxServiceManager::slotError);
    connect(this, &QIODevice::readyRead, this, &CRyxServiceManager::slotReadReady);
}

CRyxServiceManager::~CRyxServiceManager()
{
    // Closed here, while the object is still whole: the socket's own
    // destructor would emit disconnected() into the slots of a half-destroyed one.
    abort();
}

bool CRyxServiceManager::connectToService()
{
    // An attempt still under way counts as success, so a repeated call does not restart it. A
    // closing socket is not among these states: it is aborted below and connected afresh.
    const SocketState current = state();
    if (current == ConnectedState || current == ConnectingState || current == HostLookupState)
        return true;
    // Bytes left from a closed connection must not be cut as frames of the new one.
    if (current != UnconnectedState || isOpen())
        abort();
    connectToHost(QHostAddress(QHostAddress::LocalHost), m_port, ReadWrite);
    return true;
}

void CRyxServiceManager::slotConnected()
{
    write(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
}

void CRyxServiceManager::slotDisconnected()
{
}

void CRyxServiceManager::slotError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error);
}

void CRyxServiceManager::slotReadReady()
{
    // A receiver may destroy or close this object while a signal is delivered.
    const QPointer<CRyxServiceManager> self(this);
    // One readyRead may stand for several frames, and bytes already buffered bring no further
    // signal, so the loop goes on until a frame is incomplete.
    while (self) {
        RyxFrame::Frame frame;
        switch (RyxFrame::readFrame(*this, RyxFrame::EmptyPayload::Absent, frame)) {
        case RyxFrame::CutResult::Incomplete:
            return;
        case RyxFrame::CutResult::Broken:
            // Nothing behind a broken frame can be cut reliably.
            qCWarning(lcLocal) << "notification channel closed after a broken frame";
            abort();
            return;
        case RyxFrame::CutResult::Complete:
            handleNotification(frame);
            break;
        }
    }
}

void CRyxServiceManager::handleNotification(const RyxFrame::Frame &frame)
{
    using RequestSignal = void (CRyxServiceManager::*)(REQUEST_DEVICE_INFO *);
    // Indexed by the type minus NotifyDevRequest: type 5 gives index 2, devRequestNo. The order
    // must follow the codes, since the assertion below checks only the count and a swapped pair
    // would emit the wrong signal.
    static constexpr RequestSignal requestSignals[] = {
        &CRyxServiceManager::devRequest,        &CRyxServiceManager::devRequestYes,
        &CRyxServiceManager::devRequestNo,      &CRyxServiceManager::devRequestTimeout,
        &CRyxServiceManager::devRYXTimeout,     &CRyxServiceManager::devRequestNoCon,
    };
    static_assert(std::size(requestSignals) == RyxLocal::NotifyDevRequestNoCon - RyxLocal::NotifyDevRequest + 1, "types 3 to 8");

    switch (frame.type) {
    case RyxLocal::NotifyHello:
        Q_EMIT hello();
        return;
    case RyxLocal::NotifyDevStateChanged:
        Q_EMIT devStateChanged();
        return;
    case RyxLocal::NotifyDevTimeOut: {
        DEVICE_INFO info;
        // A break leads to the shared warning behind the switch; the paths that are done with a
        // frame return instead.
        if (LocalPayloadCodec::decodeDevice(frame.payload, info) != ResultSuccess)
            break;
        Q_EMIT devTimeOut(&info);
        return;
    }
    case RyxLocal::NotifyDevRequest:
    case RyxLocal::NotifyDevRequestYes:
    case RyxLocal::NotifyDevRequestNo:
    case RyxLocal::NotifyDevRequestTimeout:
    case RyxLocal::NotifyDevRYXTimeout:
    case RyxLocal::NotifyDevRequestNoCon: {
        REQUEST_DEVICE_INFO request;
        if (LocalPayloadCodec::decodeRequest(frame.payload, request) != ResultSuccess)
            break;
        Q_EMIT(this->*requestSignals[frame.type - RyxLocal::NotifyDevRequest])(&request);
        return;
    }
    case RyxLocal::NotifyOwnerOusted: {
        InAddr server;
        varaOusted ousted;
        // Decoded before either signal goes out, so a payload that does not decode emits neither
        // of the two.
        if (LocalPayloadCodec::decodeOwnerOusted(frame.payload, server, ousted) != ResultSuccess)
            break;
        Q_EMIT configHasChanged();
        Q_EMIT ownerOustedReceived(&server, &ousted);
        return;
    }
    case RyxLocal::NotifyConfigChanged:
        Q_EMIT configHasChanged();
        return;
    // An unknown type is skipped and the connection kept, so further types from the service do not
    // disturb this client.
    default:
        qCDebug(lcLocal) << "notification" << frame.type << "ignored";
        return;
    }
    // A record shorter than its type needs: the frame itself was whole, so
    // the channel stays usable.
    qCWarning(lcLocal) << "notification" << frame.type << "with a payload of" << frame.payload.size()
                       << "bytes dropped";
}
