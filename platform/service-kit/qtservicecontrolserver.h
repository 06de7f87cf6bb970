#pragma once

// The running copy's end of the control channel (servicecontrol.h): holds
// the copy's lock, listens on the control socket and serves it from the
// main thread, so that the service's stop() and processCommand() run there.
//
//   QtServiceControlServer control(service);
//   if (!control.open(&error)) ...another copy runs...
//   app.exec();
//   control.close();   // before the application goes

#include <core/util/uniquefd.h>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;
class QtServiceBase;

class QtServiceControlServer : public QObject
{
public:
    explicit QtServiceControlServer(QtServiceBase *service);
    ~QtServiceControlServer() override;

    // Takes the lock, prepares the runtime directory (root's, mode 0700),
    // replaces a stale socket and listens; false with the reason.
    [[nodiscard]] bool open(QString *error);
    // Stops listening and removes the socket; the lock and the connections
    // of terminate requests are kept until destruction.
    void close();

    // A terminate request came through the socket.
    bool terminateRequested() const { return m_terminateRequested; }

private:
    class Connection;

    void acceptConnections();
    // The reply line; holdOpen keeps the connection until the copy ends.
    QByteArray handle(const QByteArray &request, bool &holdOpen);
    // Sends the reply, if any, and drops the connection.
    void finish(Connection *connection, const QByteArray &reply, bool holdOpen = false);

    QtServiceBase *m_service;
    UniqueFd m_lock;
    UniqueFd m_listener;
    QString m_socketPath;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<std::unique_ptr<Connection>> m_connections;
    // Terminate callers wait for these to close: the copy has ended then.
    std::vector<UniqueFd> m_waiting;
    bool m_terminateRequested = false;
};
