#include "singleapplication.h"

#include "singleinstancelogcategory.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What a second start writes: the key and a newline; the running instance
// answers Acknowledge once it has taken it.
constexpr char Acknowledge[] = "ok\n";
// A greeting longer than a key and its newline is no greeting of ours.
constexpr qint64 MaxGreetingBytes = 64;
// How often a second start tries again while the first one has its lock
// but not yet its socket.
constexpr int RetryMs = 20;

bool peerIsUser(const QLocalSocket &socket, uid_t uid)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == uid;
}

// True when the running instance took the greeting within the deadline.
bool greetRunningInstance(const QString &socketPath, const QByteArray &greeting, QDeadlineTimer deadline)
{
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(int(deadline.remainingTime()))) {
            socket.write(greeting);
            if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
                return false;
            QByteArray answer;
            while (!answer.endsWith('\n') && socket.waitForReadyRead(int(deadline.remainingTime())))
                answer += socket.readAll();
            return answer == Acknowledge;
        }
        // Not listening yet (or a socket file left by a killed instance
        // whose lock was taken by one that is still starting).
        QThread::msleep(RetryMs);
    }
    return false;
}

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv, const InstanceIdentity &identity, int timeoutMs)
    : QApplication(argc, argv)
{
    const QDeadlineTimer deadline(timeoutMs);
    const uid_t uid = ::getuid();
    QString directory;
    QString error;
    if (!InstanceLocation::instanceDirectory(uid, directory, error))
        fail(error);
    m_key = InstanceLocation::instanceKey(identity, uid);
    const QString base = directory + QLatin1Char('/') + m_key;
    const QString socketPath = base + QStringLiteral(".socket");
    if (QFile::encodeName(socketPath).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        fail(QStringLiteral("socket path %1 is too long").arg(socketPath));

    switch (m_lock.take(base + QStringLiteral(".lock"), error)) {
    case InstanceLock::Outcome::Failed:
        fail(error);
    case InstanceLock::Outcome::HeldElsewhere: {
        const bool reached = greetRunningInstance(socketPath, m_key.toLatin1() + '\n', deadline);
        if (!reached)
            qCWarning(lcSingleInstance) << "the running instance did not answer within" << timeoutMs << "ms";
        std::fflush(stdout);
        std::fflush(stderr);
        // Nothing of this process is needed any more, and running the
        // program's static destructors under a live application object
        // would only risk a crash on the way out.
        ::_exit(0);
    }
    case InstanceLock::Outcome::Taken:
        break;
    }

    // Our lock proves that no living instance uses a socket file found here.
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath))
        fail(QStringLiteral("cannot listen on %1: %2").arg(socketPath, m_server->errorString()));
    connect(m_server, &QLocalServer::newConnection, this, &SingleApplication::acceptInstances);
}

SingleApplication::~SingleApplication()
{
    if (m_server)
        m_server->close();
}

void SingleApplication::fail(const QString &reason)
{
    std::fprintf(stderr, "%s: cannot set up the single-instance lock: %s\n",
                 qPrintable(QCoreApplication::applicationName()), qPrintable(reason));
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

void SingleApplication::acceptInstances()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The folder is the user's own, but root reaches into every folder.
        if (!peerIsUser(*socket, ::getuid())) {
            qCWarning(lcSingleInstance) << "connection of another user refused";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readGreeting(socket); });
        readGreeting(socket);
    }
}

void SingleApplication::readGreeting(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MaxGreetingBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(MaxGreetingBytes + 1);
    if (line != m_key.toLatin1() + '\n') {
        qCWarning(lcSingleInstance) << "unknown greeting on the instance socket";
        socket->abort();
        return;
    }
    socket->write(Acknowledge);
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT instanceStarted();
}
