#pragma once

// A stand-in for ryxservice's request and notification channels, on a
// thread of its own so that it answers while ryxm's commands and the
// manager's synchronous requests block the test's thread (a fake on that
// thread would deadlock): every frame it receives is logged, each command is
// answered from a script of replies or with its own answer, a successful
// port command is followed by notification 1, each settings change of
// "CmdStoreProperties" is decoded, kept and answered with the scripted result
// (or not at all), and notifications 0 to 10 go out on demand.
//
//   FakeService service;
//   QVERIFY2(service.start(FakeService::Script(), &error), qPrintable(error));
//   QVERIFY(service.writePorts()); // before the first store or client exists
//   ... a command that talks to 127.0.0.1:service.requestPort() ...
//   QCOMPARE(service.frames().size(), 1);

#include <tests/support/freeport.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

class FakeService
{
public:
    // Device states by the record's port number.
    using States = QMap<quint32, VaraDeviceState>;
    using Results = QList<ServiceResult>;

    enum class RequestMode {
        Answer,
        Close,  // drops the connection at the first frame
        Silent, // reads and never answers
    };

    enum class Channel {
        Request,
        Notification,
    };

    // The shape of one reply. Without bytes the command's own answer goes out
    // (and, for a successful port command, its notification after it).
    // Replies on one connection keep their order: a delay counts from the end
    // of the reply before it.
    struct Reply
    {
        QByteArray bytes;
        bool none = false;   // the frame gets no reply at all
        int delayMs = 0;     // before the first byte
        int pieceSize = 0;   // above 0: written in pieces of this many bytes...
        int gapMs = 0;       // ...this far apart
        int keep = -1;       // 0 or more: cut short after this many bytes, then the connection drops
        bool withNext = false; // held back and sent in one write with the next reply
    };

    struct Script
    {
        bool requestChannel = true;
        bool notificationChannel = true;
        RequestMode mode = RequestMode::Answer;
        // Results of the port commands (1 to 4) in the order they come;
        // ResultSuccess after.
        Results results;
        ServiceResult setParameterResult = ResultSuccess;
        // Written on every notification connection after each successful
        // port command.
        QByteArray notification = RyxFrame::encodeHeader(RyxLocal::NotifyDevStateChanged);
        // Above 0: the bytes go in two writes 300 ms apart, cut after this many.
        int splitAt = 0;
        // A successful port command sets the state of its record's port
        // number: VaraStateActivated for a plug-in, VaraStateUnknown else.
        bool followCommands = true;
        States states;
        VaraDeviceState defaultState = VaraStateAvailable;
        bool dropStateQuery = false;
        // In place of the notification after a successful port command, the
        // notification connections are closed, as the service closes one
        // that never greets after its first-frame time-out; without
        // listenAfterClose the channel takes no new connection either.
        bool closeNotifications = false;
        bool listenAfterClose = true;
        // The answer to every "CmdStoreProperties"; none: read and never answered.
        std::optional<ServiceResult> storeResult = ResultSuccess;
        // Scripted replies by command, taken in order; the command's own
        // answer after the last. Own answers: 1 to 4 the result (and the
        // record), 5 the state by port number, 7 and 11 the counters below,
        // 8 reactivateList, 10 setParameterResult, 12 to 16 "1", 18 the
        // record echoed with its state. Any other command drops the connection.
        QMap<quint16, QList<Reply>> replies;
        LocalReplyCodec::TransferCounters transferCounters;
        LocalReplyCodec::CompressionCounters compressionCounters;
        bool reactivateList = false;
        // The notification channel answers the client's "Hello" with
        // notification 0 as the service does, greetDelayMs later; without
        // greet an accepted connection stays silent.
        bool greet = false;
        int greetDelayMs = 0;
    };

    struct Frame
    {
        quint16 command = 0;
        QByteArray payload;
    };

    FakeService()
    {
        m_worker.moveToThread(&m_thread);
        m_thread.start();
    }

    ~FakeService()
    {
        QMetaObject::invokeMethod(
            &m_worker,
            [this] {
                m_request.reset();
                m_notification.reset();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    // Free ports between 10000 and the kernel's range for outgoing
    // connections; a channel the script leaves out gets a port nobody serves.
    [[nodiscard]] bool start(const Script &script, QString *error)
    {
        m_script = script;
        bool ok = false;
        QMetaObject::invokeMethod(
            &m_worker,
            [&] {
                ok = listen(m_request, m_requestPort, m_script.requestChannel, error)
                    && listen(m_notification, m_notificationPort, m_script.notificationChannel, error);
                if (!ok)
                    return;
                if (m_request)
                    QObject::connect(m_request.get(), &QTcpServer::newConnection, &m_worker,
                                     [this] { acceptRequests(); });
                if (m_notification)
                    QObject::connect(m_notification.get(), &QTcpServer::newConnection, &m_worker,
                                     [this] { acceptNotifications(); });
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }

    quint16 requestPort() const { return m_requestPort; }
    quint16 notificationPort() const { return m_notificationPort; }

    QList<Frame> frames() const
    {
        QMutexLocker locked(&m_mutex);
        return m_frames;
    }

    QList<Frame> frames(quint16 command) const
    {
        QList<Frame> found;
        for (const Frame &frame : frames()) {
            if (frame.command == command)
                found.append(frame);
        }
        return found;
    }

    // The changes of every "CmdStoreProperties" so far, in order.
    QList<LocalPayloadCodec::StoredProperty> storedChanges() const
    {
        QMutexLocker locked(&m_mutex);
        return m_changes;
    }

    // Store frames that did not decode.
    int brokenStoreFrames() const
    {
        QMutexLocker locked(&m_mutex);
        return m_brokenStoreFrames;
    }

    void setStoreResult(std::optional<ServiceResult> result)
    {
        QMetaObject::invokeMethod(&m_worker, [&] { m_script.storeResult = result; }, Qt::BlockingQueuedConnection);
    }

    // Replaces the scripted replies of one command.
    void setReplies(quint16 command, const QList<Reply> &replies)
    {
        QMetaObject::invokeMethod(&m_worker, [&] { m_script.replies[command] = replies; },
                                  Qt::BlockingQueuedConnection);
    }

    // Both ports into the manager's system-wide file, where the clients and
    // the store channel read them once per process: call it after the
    // settings sandbox exists and before the first store or client is built.
    [[nodiscard]] bool writePorts() const
    {
        QSettings system(QSettings::SystemScope, QLatin1String(SettingsKeys::organization),
                         QLatin1String(SettingsKeys::managerApplication));
        system.beginGroup(QLatin1String(SettingsKeys::options));
        system.setValue(QLatin1String(SettingsKeys::requestSrvPort), unsigned(m_requestPort));
        system.setValue(QLatin1String(SettingsKeys::notificationSrvPort), unsigned(m_notificationPort));
        system.endGroup();
        system.sync();
        return system.status() == QSettings::NoError;
    }

    // The channel refuses connections and drops those it has, as a stopped
    // service does; resume() listens on the same port again (a client reads
    // the port once). False when the port was taken meanwhile.
    void stop(Channel channel = Channel::Request)
    {
        QMetaObject::invokeMethod(
            &m_worker,
            [this, channel] {
                const bool request = channel == Channel::Request;
                QTcpServer *server = request ? m_request.get() : m_notification.get();
                if (!server)
                    return;
                if (!request)
                    acceptNotifications();
                server->close();
                QList<QPointer<QTcpSocket>> &clients = request ? m_requestClients : m_notified;
                for (const QPointer<QTcpSocket> &socket : std::as_const(clients)) {
                    if (socket) {
                        socket->abort();
                        socket->deleteLater();
                    }
                }
                clients.clear();
            },
            Qt::BlockingQueuedConnection);
    }

    [[nodiscard]] bool resume(Channel channel = Channel::Request)
    {
        bool ok = false;
        QMetaObject::invokeMethod(
            &m_worker,
            [&] {
                const bool request = channel == Channel::Request;
                QTcpServer *server = request ? m_request.get() : m_notification.get();
                const quint16 port = request ? m_requestPort : m_notificationPort;
                ok = server
                    && (server->isListening() || server->listen(QHostAddress(QHostAddress::LocalHost), port));
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }

    // Connected notification clients, also those still in the listen queue.
    int notificationClients()
    {
        int count = 0;
        QMetaObject::invokeMethod(
            &m_worker,
            [&] {
                acceptNotifications();
                for (const QPointer<QTcpSocket> &socket : std::as_const(m_notified))
                    count += socket && socket->state() == QAbstractSocket::ConnectedState;
            },
            Qt::BlockingQueuedConnection);
        return count;
    }

    // Greetings (notification 0) sent so far.
    int greetings() const
    {
        QMutexLocker locked(&m_mutex);
        return m_greetings;
    }

    // Pushes one notification with its payload to every notification
    // client, framed as the service frames it (a bare header for an empty
    // payload); the number of clients it went to.
    int notify(quint16 type, const QByteArray &payload = QByteArray())
    {
        int count = 0;
        QMetaObject::invokeMethod(
            &m_worker,
            [&] {
                if (!m_notification)
                    return;
                (void)m_notification->waitForNewConnection(0);
                acceptNotifications();
                const QByteArray frame = RyxFrame::encodeNotification(type, payload);
                for (const QPointer<QTcpSocket> &socket : std::as_const(m_notified)) {
                    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                        continue;
                    socket->write(frame);
                    socket->flush();
                    ++count;
                }
            },
            Qt::BlockingQueuedConnection);
        return count;
    }

    // Notification 2.
    int notify(quint16 type, const DEVICE_INFO &info) { return notify(type, LocalPayloadCodec::encodeDevice(info)); }
    // Notifications 3 to 8.
    int notify(quint16 type, const REQUEST_DEVICE_INFO &request)
    {
        return notify(type, LocalPayloadCodec::encodeRequest(request));
    }
    // Notification 9.
    int notifyOwnerOusted(const InAddr &server, const varaOusted &ousted)
    {
        return notify(RyxLocal::NotifyOwnerOusted, LocalPayloadCodec::encodeOwnerOusted(server, ousted));
    }
    // Notification 0 unasked, with the payload the service sends.
    int notifyHello()
    {
        return notify(RyxLocal::NotifyHello, QByteArray(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize));
    }

private:
    static bool listen(std::unique_ptr<QTcpServer> &server, quint16 &port, bool serve, QString *error)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto candidate = std::make_unique<QTcpServer>();
            if (!candidate->listen(QHostAddress(QHostAddress::LocalHost), candidatePort()))
                continue;
            port = candidate->serverPort();
            if (serve)
                server = std::move(candidate);
            return true;
        }
        *error = QStringLiteral("no free port");
        return false;
    }

    void acceptNotifications()
    {
        while (QTcpSocket *socket = m_notification->nextPendingConnection()) {
            m_notified.append(socket);
            if (m_script.greet)
                QObject::connect(socket, &QTcpSocket::readyRead, &m_worker, [this, socket] { greet(socket); });
        }
    }

    void greet(QTcpSocket *socket)
    {
        const QByteArrayView hello(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
        if (socket->bytesAvailable() < hello.size())
            return;
        if (socket->read(hello.size()) != hello)
            return;
        QTimer::singleShot(m_script.greetDelayMs, socket, [this, socket, hello] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            socket->write(RyxFrame::encode(RyxLocal::NotifyHello, hello.toByteArray()));
            socket->flush();
            QMutexLocker locked(&m_mutex);
            ++m_greetings;
        });
    }

    void acceptRequests()
    {
        while (QTcpSocket *socket = m_request->nextPendingConnection()) {
            m_requestClients.append(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, &m_worker, [this, socket] { serve(socket); });
            QObject::connect(socket, &QObject::destroyed, &m_worker, [this, socket] {
                m_busyUntil.remove(socket);
                m_heldBack.remove(socket);
            });
        }
    }

    void serve(QTcpSocket *socket)
    {
        RyxFrame::Frame frame;
        while (socket->state() == QAbstractSocket::ConnectedState
               && RyxFrame::readFrame(*socket, RyxFrame::EmptyPayload::Prefixed, frame)
                   == RyxFrame::CutResult::Complete) {
            {
                QMutexLocker locked(&m_mutex);
                m_frames.append({frame.type, frame.payload});
            }
            if (frame.type == RyxLocal::CmdStoreProperties) {
                store(socket, frame.payload);
                continue;
            }
            if (m_script.mode == RequestMode::Close) {
                socket->abort();
                return;
            }
            if (m_script.mode == RequestMode::Silent)
                continue;
            QList<Reply> &scripted = m_script.replies[frame.type];
            const Reply reply = scripted.isEmpty() ? Reply() : scripted.takeFirst();
            if (reply.none)
                continue;
            if (!reply.bytes.isEmpty()) {
                deliver(socket, reply.bytes, reply);
                continue;
            }
            if (!answer(socket, frame, reply))
                return;
        }
    }

    // The command's own answer; false when the connection was dropped.
    bool answer(QTcpSocket *socket, const RyxFrame::Frame &frame, const Reply &shape)
    {
        DEVICE_INFO info;
        const bool decoded = LocalPayloadCodec::decodeDevice(frame.payload, info) == ResultSuccess;
        switch (frame.type) {
        case RyxLocal::CmdPlugin:
        case RyxLocal::CmdPlugout:
        case RyxLocal::CmdEject:
        case RyxLocal::CmdDeactivate: {
            const ServiceResult result = m_script.results.isEmpty() ? ResultSuccess : m_script.results.takeFirst();
            if (result != ResultSuccess || !decoded) {
                deliver(socket, LocalReplyCodec::encodeResult(decoded ? result : ResultInvalidParameter), shape);
                return true;
            }
            if (m_script.followCommands)
                m_script.states[info.portNumber] =
                    frame.type == RyxLocal::CmdPlugin ? VaraStateActivated : VaraStateUnknown;
            deliver(socket, LocalReplyCodec::encodeResult(ResultSuccess, info), shape,
                    [this] { notifyStateChanged(); });
            return true;
        }
        case RyxLocal::CmdState:
            if (m_script.dropStateQuery) {
                socket->abort();
                return false;
            }
            deliver(socket, LocalReplyCodec::encodeState(m_script.states.value(info.portNumber, m_script.defaultState)),
                    shape);
            return true;
        case RyxLocal::CmdState2:
            if (!decoded) {
                socket->abort();
                return false;
            }
            deliver(socket,
                    LocalReplyCodec::encodeState2(info, m_script.states.value(info.portNumber, m_script.defaultState)),
                    shape);
            return true;
        case RyxLocal::CmdMntServerInfo:
            deliver(socket, LocalReplyCodec::encodeTransferCounters(m_script.transferCounters), shape);
            return true;
        case RyxLocal::CmdCompressionInfo:
            deliver(socket, LocalReplyCodec::encodeCompressionCounters(m_script.compressionCounters), shape);
            return true;
        case RyxLocal::CmdReactivateList:
            deliver(socket, LocalReplyCodec::encodeFlag(m_script.reactivateList), shape);
            return true;
        case RyxLocal::CmdSetParameter:
            deliver(socket, LocalReplyCodec::encodeResult(m_script.setParameterResult), shape);
            return true;
        case RyxLocal::CmdRestartTimeout:
        case RyxLocal::CmdRequestDevice:
        case RyxLocal::CmdRequestDeviceYes:
        case RyxLocal::CmdRequestDeviceNo:
        case RyxLocal::CmdRequestDeviceTimeout:
            deliver(socket, LocalReplyCodec::encodeAcknowledge(), shape);
            return true;
        default:
            socket->abort();
            return false;
        }
    }

    // Writes bytes in the reply's shape behind what is still scheduled on
    // the connection; then runs after (once the last byte is out).
    void deliver(QTcpSocket *socket, QByteArray bytes, const Reply &shape, std::function<void()> after = {})
    {
        if (shape.withNext) {
            m_heldBack[socket] += bytes;
            if (after)
                after();
            return;
        }
        bytes.prepend(m_heldBack.take(socket));
        const bool cutShort = shape.keep >= 0;
        if (cutShort)
            bytes.truncate(shape.keep);
        QList<QByteArray> pieces;
        const qsizetype step = shape.pieceSize > 0 ? shape.pieceSize : qMax<qsizetype>(bytes.size(), 1);
        for (qsizetype at = 0; at < bytes.size(); at += step)
            pieces.append(bytes.mid(at, step));
        if (!m_clock.isValid())
            m_clock.start();
        const qint64 now = m_clock.elapsed();
        qint64 at = std::max(now, m_busyUntil.value(socket)) + shape.delayMs;
        const QPointer<QTcpSocket> guarded(socket);
        auto finish = [guarded, cutShort, after] {
            if (guarded && cutShort)
                guarded->abort();
            if (after)
                after();
        };
        if (at == now && pieces.size() <= 1) {
            for (const QByteArray &piece : std::as_const(pieces)) {
                socket->write(piece);
                socket->flush();
            }
            finish();
            return;
        }
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                at += shape.gapMs;
            QTimer::singleShot(int(at - now), socket, [guarded, piece = pieces[i]] {
                if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
                    guarded->write(piece);
                    guarded->flush();
                }
            });
        }
        QTimer::singleShot(int(at - now), &m_worker, finish);
        m_busyUntil[socket] = at;
    }

    void store(QTcpSocket *socket, const QByteArray &payload)
    {
        QList<LocalPayloadCodec::StoredProperty> changes;
        const bool decoded = LocalPayloadCodec::decodeStoreProperties(payload, changes) == ResultSuccess;
        {
            QMutexLocker locked(&m_mutex);
            if (decoded)
                m_changes += changes;
            else
                ++m_brokenStoreFrames;
        }
        if (m_script.storeResult)
            socket->write(LocalReplyCodec::encodeResult(decoded ? *m_script.storeResult : ResultInvalidParameter));
    }

    void notifyStateChanged()
    {
        if (m_script.closeNotifications && m_notification) {
            (void)m_notification->waitForNewConnection(0);
            acceptNotifications();
            for (const QPointer<QTcpSocket> &socket : m_notified) {
                if (socket)
                    socket->abort();
            }
            if (!m_script.listenAfterClose)
                m_notification->close();
            return;
        }
        const QByteArray &bytes = m_script.notification;
        if (bytes.isEmpty() || !m_notification)
            return;
        // The client connected before it sent the command; its connection may
        // still wait in the listen queue.
        (void)m_notification->waitForNewConnection(0);
        acceptNotifications();
        for (const QPointer<QTcpSocket> &socket : m_notified) {
            if (!socket)
                continue;
            if (m_script.splitAt <= 0 || m_script.splitAt >= bytes.size()) {
                socket->write(bytes);
                socket->flush();
                continue;
            }
            const qsizetype cut = m_script.splitAt;
            socket->write(bytes.left(cut));
            socket->flush();
            QTimer::singleShot(300, &m_worker, [socket, rest = bytes.mid(cut)] {
                if (socket) {
                    socket->write(rest);
                    socket->flush();
                }
            });
        }
    }

    QThread m_thread;
    QObject m_worker;
    // Below: touched only on the worker's thread once start() returned.
    Script m_script;
    std::unique_ptr<QTcpServer> m_request;
    std::unique_ptr<QTcpServer> m_notification;
    QList<QPointer<QTcpSocket>> m_notified;
    QList<QPointer<QTcpSocket>> m_requestClients;
    // Per request connection: when its last scheduled byte goes out (on
    // m_clock), and replies held back for the next write.
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, qint64> m_busyUntil;
    QHash<QTcpSocket *, QByteArray> m_heldBack;
    quint16 m_requestPort = 0;
    quint16 m_notificationPort = 0;

    mutable QMutex m_mutex; // guards m_frames, m_changes, m_brokenStoreFrames and m_greetings
    QList<Frame> m_frames;
    QList<LocalPayloadCodec::StoredProperty> m_changes;
    int m_brokenStoreFrames = 0;
    int m_greetings = 0;
};
