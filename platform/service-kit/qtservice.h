#pragma once

// A small daemon kit: a program derives its service from
// QtService<Application>, and exec() interprets the command line (only the
// first argument is a switch):
//
//   -i/-install [account password]   record the service (and its systemd unit)
//   -u/-uninstall                    remove both
//   -e/-exec                         run the service in the foreground
//   -t/-terminate, -p/-pause, -r/-resume, -c/-command N
//                                    send a command to the running copy
//   -v/-version, -h/-help            status and help
//   (none)                           start a detached copy that runs the service
//
// The running copy listens on a control socket in a root-owned runtime
// directory (mode 0700, socket 0600) and takes commands only from uid 0.
// Messages go to the system log through syslog(3), facility daemon.
//
//   class MyService : public QtService<QCoreApplication> {
//       void start() override { ... }
//   };
//   MyService service(argc, argv, "My Service");
//   return service.exec();

#include <platform/service-kit/qtservicecontroller.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

class QtServiceControlServer;

class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error, Warning, Information };

    enum ServiceFlag {
        Default = 0x00,
        // stop() also runs when the loop ends because the system shuts down
        // (systemd reports "stopping"), not only after a terminate request.
        NeedsStopOnShutdown = 0x04,
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    enum StartupType { AutoStartup = 0, ManualStartup };

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);
    StartupType startupType() const;
    void setStartupType(StartupType type);

    // Runs the command line; the program's exit code: the application's for
    // a running copy, else 0 on success, 1 on failure, 2 for a bad switch.
    int exec();

    // One numbered message to the system log as "[id] message" (the bare
    // message for id 0); category and data are kept for callers that pass
    // them and are not written. Safe from any thread.
    void logMessage(const QString &message, MessageType type = Success, int id = 0, uint category = 0,
                    const QByteArray &data = QByteArray());

    // The service object of this process, null before one is constructed.
    static QtServiceBase *instance();

protected:
    virtual void start() = 0;
    // Runs after the event loop ended, before the application is deleted:
    // after a terminate request, or at system shutdown with
    // NeedsStopOnShutdown. SIGTERM alone is the program's own business.
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code); }

    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class QtServiceControlServer;

    int runService(bool detached);
    int sendControl(const QByteArray &request);
    int install();
    int uninstall();
    int printStatus();
    void printHelp(FILE *stream) const;
    void printError(const QString &text) const;

    QStringList m_arguments;
    int m_argc;
    char **m_argv;
    QString m_name;
    QString m_programName;
    QString m_description;
    ServiceFlags m_flags = Default;
    StartupType m_startupType = ManualStartup;
    std::unique_ptr<QtServiceControlServer> m_control;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)

template <typename Application>
class QtService : public QtServiceBase
{
public:
    QtService(int argc, char **argv, const QString &name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override = default;

protected:
    Application *application() const { return m_app; }

    void createApplication(int &argc, char **argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

    // Lives as long as the service runs; exec() deletes it, and this then
    // reads null.
    QPointer<Application> m_app;
};
