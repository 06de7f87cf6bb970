#pragma once

// A stand-in for ryxservice's request and notification channels, on a
// thread of its own so that it answers while ryxm's commands block the test's
// thread: every frame it receives is logged, port commands and state queries
// are answered from a script, a successful port command is followed by
// notification 1, and each settings change of "CmdStoreProperties" is decoded,
// kept and answered with the scripted result (or not at all).
//
//   FakeService service;
//   QVERIFY2(service.start(FakeService::Script(), &error), qPrintable(error));
//   ... a command that talks to 127.0.0.1:service.requestPort() ...
//   QCOMPARE(service.frames().size(), 1);

#include <tests/support/freeport.h>

#include <core/local/cryxservicemanager.h>
#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/local/ryxframe.h>
#include <core/records/deviceinfo.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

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

    // The request channel refuses connections and drops those it has, as a
    // stopped service does; resume() listens on the same port again (a
    // client reads the port once). False when the port was taken meanwhile.
    void stop()
    {
        QMetaObject::invokeMethod(
            &m_worker,
            [this] {
                if (m_request)
                    m_request->close();
                for (const QPointer<QTcpSocket> &socket : std::as_const(m_requestClients)) {
                    if (socket) {
                        socket->abort();
                        socket->deleteLater();
                    }
                }
                m_requestClients.clear();
            },
            Qt::BlockingQueuedConnection);
    }

    [[nodiscard]] bool resume()
    {
        bool ok = false;
        QMetaObject::invokeMethod(
            &m_worker,
            [&] {
                ok = m_request
                    && (m_request->isListening()
                        || m_request->listen(QHostAddress(QHostAddress::LocalHost), m_requestPort));
            },
            Qt::BlockingQueuedConnection);
        return ok;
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
        while (QTcpSocket *socket = m_notification->nextPendingConnection())
            m_notified.append(socket);
    }

    void acceptRequests()
    {
        while (QTcpSocket *socket = m_request->nextPendingConnection()) {
            m_requestClients.append(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, &m_worker, [this, socket] { serve(socket); });
        }
    }

    void serve(QTcpSocket *socket)
    {
        RyxFrame::Frame frame;
        while (RyxFrame::readFrame(*socket, RyxFrame::EmptyPayload::Prefixed, frame)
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
            if (!answer(socket, frame))
                return;
        }
    }

    // False when the connection was dropped.
    bool answer(QTcpSocket *socket, const RyxFrame::Frame &frame)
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
                socket->write(LocalReplyCodec::encodeResult(decoded ? result : ResultInvalidParameter));
                return true;
            }
            if (m_script.followCommands)
                m_script.states[info.portNumber] =
                    frame.type == RyxLocal::CmdPlugin ? VaraStateActivated : VaraStateUnknown;
            socket->write(LocalReplyCodec::encodeResult(ResultSuccess, info));
            socket->flush();
            notifyStateChanged();
            return true;
        }
        case RyxLocal::CmdState:
            if (m_script.dropStateQuery) {
                socket->abort();
                return false;
            }
            socket->write(LocalReplyCodec::encodeState(m_script.states.value(info.portNumber, m_script.defaultState)));
            return true;
        case RyxLocal::CmdSetParameter:
            socket->write(LocalReplyCodec::encodeResult(m_script.setParameterResult));
            return true;
        default:
            socket->abort();
            return false;
        }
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
    quint16 m_requestPort = 0;
    quint16 m_notificationPort = 0;

    mutable QMutex m_mutex; // guards m_frames, m_changes and m_brokenStoreFrames
    QList<Frame> m_frames;
    QList<LocalPayloadCodec::StoredProperty> m_changes;
    int m_brokenStoreFrames = 0;
};
