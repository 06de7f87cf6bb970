#pragma once

// Real peers for the socket tests: external servers run as child processes
// in their own process group (killed with the group at the end, so forking
// servers leave nothing behind), and a threaded echo server.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

inline uint32_t loopbackBe()
{
    return htonl(INADDR_LOOPBACK);
}

// A port that was free a moment ago; the peer that gets it may still lose a
// race, so starters retry.
inline quint16 freeTcpPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

class PeerProcess
{
public:
    PeerProcess() { m_process.setProcessChannelMode(QProcess::MergedChannels); }
    ~PeerProcess() { stop(); }

    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool start(const QString &program, const QStringList &arguments, const QString &workingDirectory = QString())
    {
        stop();
        m_output.clear();
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        m_group = pid_t(m_process.processId());
        return true;
    }

    // Reads the output until the pattern matches; its first capture, or the
    // whole match, or a null array on time-out or exit.
    QByteArray waitForOutput(const QRegularExpression &pattern, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(m_output));
            if (match.hasMatch())
                return (match.lastCapturedIndex() >= 1 ? match.captured(1) : match.captured(0)).toLocal8Bit();
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return QByteArray();
            if (m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100))))
                m_output += m_process.readAll();
        }
    }

    // True once something accepts TCP connections on 127.0.0.1:port; false
    // on time-out or when the process ended first.
    bool waitForListener(quint16 port, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = loopbackBe();
            address.sin_port = htons(port);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected)
                return true;
            if (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(20))
                return false;
        }
        return false;
    }

    pid_t processId() const { return m_group; }

    QByteArray output()
    {
        m_output += m_process.readAll();
        return m_output;
    }

    void stop()
    {
        if (m_group <= 0)
            return;
        // The leader first, so that it can take its children down itself.
        if (m_process.state() != QProcess::NotRunning && ::kill(m_group, SIGTERM) == 0
            && !m_process.waitForFinished(3000)) {
            ::kill(-m_group, SIGKILL);
            m_process.waitForFinished(3000);
        }
        // Children that outlived their leader.
        ::kill(-m_group, SIGKILL);
        m_group = 0;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    pid_t m_group = 0;
};

// Echoes every byte on 127.0.0.1, one connection after the other.
class EchoServer
{
public:
    EchoServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = loopbackBe();
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 8) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    quint16 port() const { return m_port; }

private:
    bool waitReadable(int fd)
    {
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            const int rc = ::poll(&entry, 1, 50);
            if (rc > 0)
                return true;
            if (rc < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    void run()
    {
        while (waitReadable(m_listener)) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            char buffer[4096];
            while (waitReadable(connection)) {
                const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
                if (count <= 0 || ::send(connection, buffer, size_t(count), MSG_NOSIGNAL) != count)
                    break;
            }
            ::close(connection);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
