#pragma once

// One host's programs as processes for a test: the simulated device server,
// the driver stand-in and ryxservice, with the kit's folders and the driver
// socket in a temporary folder of the rig's own; the destructor stops what
// still runs.
//
//   ProgramRig rig(ProgramRig::Settings::Sandbox);
//   QString line, error;
//   QVERIFY2(rig.startVhci(&error, &line), qPrintable(error));
//   QVERIFY2(rig.startService(requestPort, &error), qPrintable(error));

#include <tests/support/testprocess.h>
#include <tests/support/testsettings.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>
#include <unistd.h>

class ProgramRig
{
public:
    static constexpr int StartTimeoutMs = 20000;
    static constexpr int StopTimeoutMs = 20000;

    enum class Settings {
        // A settings sandbox of the rig's own, for this process and the programs.
        Sandbox,
        // The programs read the settings below the rig's folder (system/,
        // user/); this process's settings stay as they are.
        Folder,
    };

    explicit ProgramRig(Settings settings)
        : m_sandbox(settings == Settings::Sandbox ? std::make_unique<TestSettingsSandbox>() : nullptr)
    {
    }

    virtual ~ProgramRig()
    {
        stop(m_service);
        stop(m_vhci);
        stop(m_server);
    }

    ProgramRig(const ProgramRig &) = delete;
    ProgramRig &operator=(const ProgramRig &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString folder() const { return m_dir.path(); }
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString vhciSocket() const { return path("vhci.sock"); }
    // Settings::Folder for programs run as uid: the system folder (with the
    // organization's) and the user folder made, the rig's folder readable,
    // the user folder uid's. He reads the system file and writes only his own.
    bool openToUser(uid_t uid, gid_t gid, const QString &organization) const
    {
        const QString user = path("user");
        return QDir().mkpath(path("system") + QLatin1Char('/') + organization) && QDir().mkpath(user)
            && QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                   | QFile::ExeOther)
            && ::chown(QFile::encodeName(user).constData(), uid, gid) == 0;
    }
    // The plain port that the simulated server said it listens on.
    quint16 serverPort() const { return m_serverPort; }
    QProcess &service() { return *m_service; }
    QProcess &server() { return *m_server; }
    QProcess &vhci() { return *m_vhci; }

    // Points the service at a driver socket that nobody serves.
    void setDeadDriver() { m_driverSocket = path("nobody.sock"); }

    // What every program started here sees: the settings, the stand-in's
    // socket, the kit's folders in the rig's folder.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_sandbox ? m_sandbox->systemDir() : path("system"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_sandbox ? m_sandbox->userDir() : path("user"));
        environment.insert(QStringLiteral("RYX_VHCI_SOCKET"), m_driverSocket.isEmpty() ? vhciSocket() : m_driverSocket);
        environment.insert(QStringLiteral("RYX_SERVICE_RUNTIME_DIR"), path("run"));
        environment.insert(QStringLiteral("RYX_SERVICE_CONFIG_DIR"), path("config"));
        environment.insert(QStringLiteral("RYX_SYSTEMD_UNIT_DIR"), path("units"));
        return environment;
    }

    // ryxvhci on vhciSocket(); line gets what it said first.
    bool startVhci(QString *error, QString *line = nullptr)
    {
        QString first;
        if (!startProgram(m_vhci, TestProcess::buildPath("platform/vhci/ryxvhci"),
                          {QStringLiteral("--socket"), vhciSocket()}, &first, error))
            return false;
        if (line)
            *line = first;
        if (!first.startsWith(QLatin1String("listening"))) {
            *error = QStringLiteral("ryxvhci said: ") + first;
            return false;
        }
        return true;
    }

    // ryxdevserver with these arguments; serverPort() is the plain port of
    // its first line, which line gets.
    bool startServer(const QStringList &arguments, QString *error, QString *line = nullptr)
    {
        QString first;
        if (!startProgram(m_server, TestProcess::buildPath("platform/devserver/ryxdevserver"), arguments, &first,
                          error))
            return false;
        if (line)
            *line = first;
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("listening plain 127\\.0\\.0\\.1:(\\d+) ")).match(first);
        m_serverPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
        if (m_serverPort == 0)
            *error = QStringLiteral("ryxdevserver said: ") + first;
        return m_serverPort != 0;
    }

    // ryxservice -e, ready once requestPort takes connections.
    bool startService(quint16 requestPort, QString *error,
                      QProcess::ProcessChannelMode channels = QProcess::MergedChannels)
    {
        m_service = std::make_unique<QProcess>();
        m_service->setProcessEnvironment(environment());
        m_service->setProcessChannelMode(channels);
        const QStringList command = wrapped({TestProcess::buildPath("service/ryxservice"), QStringLiteral("-e")});
        m_service->start(command.first(), command.mid(1));
        if (!m_service->waitForStarted(5000)) {
            *error = QStringLiteral("ryxservice: ") + m_service->errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < StartTimeoutMs) {
            if (takesConnections(requestPort))
                return true;
            if (m_service->waitForFinished(50)) {
                *error = QStringLiteral("ryxservice ended with %1: ").arg(m_service->exitCode())
                    + QString::fromLocal8Bit(m_service->readAll());
                return false;
            }
        }
        *error = QStringLiteral("ryxservice does not serve port %1").arg(requestPort);
        return false;
    }

    // Waits for the service's end; its exit code, -1 when it did not end
    // normally in time.
    int waitForServiceEnd()
    {
        if (!m_service->waitForFinished(StopTimeoutMs))
            return -1;
        return m_service->exitStatus() == QProcess::NormalExit ? m_service->exitCode() : -1;
    }

protected:
    // The command as it is started: as it stands, or under nsenter, say.
    virtual QStringList wrapped(const QStringList &command) const { return command; }

    // One try to connect to the port on 127.0.0.1.
    virtual bool takesConnections(quint16 port) const
    {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return probe.waitForConnected(200);
    }

private:
    bool startProgram(std::unique_ptr<QProcess> &process, const QString &program, const QStringList &arguments,
                      QString *firstLine, QString *error)
    {
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setReadChannel(QProcess::StandardOutput);
        const QStringList command = wrapped(QStringList{program} + arguments);
        process->start(command.first(), command.mid(1));
        if (!process->waitForStarted(5000)) {
            *error = program + QStringLiteral(": ") + process->errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (!process->canReadLine() && timer.elapsed() < StartTimeoutMs && process->state() == QProcess::Running)
            process->waitForReadyRead(200);
        *firstLine = QString::fromLocal8Bit(process->readLine()).trimmed();
        if (firstLine->isEmpty()) {
            *error = program + QStringLiteral(" did not start: ")
                + QString::fromLocal8Bit(process->readAllStandardError());
            return false;
        }
        return true;
    }

    static void stop(std::unique_ptr<QProcess> &process)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        // A stopped process would never see SIGTERM.
        ::kill(pid_t(process->processId()), SIGCONT);
        process->terminate();
        if (!process->waitForFinished(StopTimeoutMs)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }

    // First: every settings object of the test comes after it.
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
    QTemporaryDir m_dir;
    QString m_driverSocket;
    quint16 m_serverPort = 0;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_vhci;
    std::unique_ptr<QProcess> m_service;
};
