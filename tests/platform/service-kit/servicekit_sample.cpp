// servicekit_sample: a service for the daemon kit's tests. start() logs
// message 104 and stop() message 105; each of start, stop, pause, resume
// and processCommand appends a line to the file that RYX_SAMPLE_EVENTS
// names. Command codes from 200 on end the loop with the code less 200 as
// the exit code. With RYX_SAMPLE_FAIL_START set, start() fails the way the
// service does without its driver: it queues the end of the loop.

#include <platform/service-kit/qtservice.h>

#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <unistd.h>

namespace {

void note(const QByteArray &line)
{
    QFile file(qEnvironmentVariable("RYX_SAMPLE_EVENTS"));
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

class SampleService : public QtService<QCoreApplication>
{
public:
    SampleService(int argc, char **argv) : QtService(argc, argv, QStringLiteral("RYX Kit Sample"))
    {
        setServiceDescription(QStringLiteral("Exercises the daemon kit."));
        setServiceFlags(NeedsStopOnShutdown);
    }

protected:
    void start() override
    {
        note("start " + QByteArray::number(::getpid()));
        if (qEnvironmentVariableIsSet("RYX_SAMPLE_FAIL_START")) {
            QMetaObject::invokeMethod(application(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            return;
        }
        logMessage(QStringLiteral("The RYX Kit Sample was started."), Success, 104);
    }
    void stop() override
    {
        // A real service takes its time here (devices to plug out): a
        // terminate caller that did not wait for the end would return first.
        QThread::msleep(300);
        note("stop");
        logMessage(QStringLiteral("The RYX Kit Sample was stopped."), Success, 105);
    }
    void pause() override { note("pause"); }
    void resume() override { note("resume"); }
    void processCommand(int code) override
    {
        note("command " + QByteArray::number(code));
        if (code >= 200)
            QCoreApplication::exit(code - 200);
    }
};

} // namespace

int main(int argc, char **argv)
{
    SampleService service(argc, argv);
    if (argc > 1 && (qstrcmp(argv[1], "-i") == 0 || qstrcmp(argv[1], "-install") == 0))
        service.setStartupType(QtServiceBase::AutoStartup);
    return service.exec();
}
