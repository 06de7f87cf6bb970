/*
 * Turns a command line into one action on a service: run it, send a request to the running copy,
 * change its install record, or print its status. With no switch, exec() forks; the parent waits
 * on a pipe for the child's report and turns it into an exit code, while the child goes through
 * the same run path as -e. That path has a fixed order: application, control socket, start(),
 * event loop, stop(), deletion of the application, release of the control server. The other
 * switches create no application and return once their work is done. A file-wide pointer remembers
 * the service object for instance().
 */
#include "qtservice.h"

#include "qtservicecontrolserver.h"
#include "servicecontrol.h"
#include "serviceinstaller.h"
#include "servicekitlogcategory.h"
#include "servicelocations.h"

#include <core/util/uniquefd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Set by the constructor and cleared by the destructor, without a lock. With two objects in one
// process, the one constructed last is the one instance() returns.
QtServiceBase *serviceInstance = nullptr;

// How long the detached copy's loop must run before it counts as started.
constexpr int StartedReportDelayMs = 200;
// A start() that takes longer than this is reported as a failure; the copy
// itself goes on.
constexpr int DetachedStartTimeoutMs = 60000;
// Compared byte for byte by the parent, so both sides must use this constant, and a failure text
// must never be equal to it.
constexpr char StartedReport[] = "started";

// Success and Information share LOG_INFO, since syslog has no priority for success.
int syslogPriority(QtServiceBase::MessageType type)
{
    switch (type) {
    case QtServiceBase::Error:
        return LOG_ERR;
    case QtServiceBase::Warning:
        return LOG_WARNING;
    case QtServiceBase::Success:
    case QtServiceBase::Information:
        break;
    }
    return LOG_INFO;
}

// The loop ended because systemd is taking the system down.
bool systemShuttingDown()
{
    // Without systemd there is nobody to ask, so the answer is no and no process is started.
    if (!ServiceLocations::systemdRuns())
        return false;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (program.isEmpty())
        return false;
    QProcess systemctl;
    systemctl.start(program, {QStringLiteral("is-system-running")});
    // Bounds the delay at exit: 3 s for the answer, then a kill and up to 1 s more to collect the
    // process. An unanswered question counts as "not shutting down", so stop() is not run on that
    // account.
    if (!systemctl.waitForFinished(3000)) {
        systemctl.kill();
        systemctl.waitForFinished(1000);
        return false;
    }
    // Only the printed word counts. The exit code is ignored because systemctl also returns
    // non-zero for states such as "degraded". trimmed() removes the newline that would defeat the
    // comparison.
    return systemctl.readAllStandardOutput().trimmed() == "stopping";
}

// A single write may take only part of the data, so the loop goes on from the offset reached. An
// interrupted write is repeated; after another error the rest is dropped and the caller is not
// told.
void writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += written;
    }
}

// The detached child's report on its start-up: StartedReport, or the reason
// it failed; empty when it died without a word or took too long. A child
// that the service forks may hold the pipe open: StartedReport ends the
// wait without the end of file.
QByteArray readReport(int fd)
{
    QByteArray report;
    // One deadline for the whole report, set outside the loop, so that fragments or signals do not
    // extend the wait.
    const QDeadlineTimer deadline(DetachedStartTimeoutMs);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return QByteArray();
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file completes a failure text, which has no end mark of its own. The size test
        // stops a report that keeps growing: once more than 4096 bytes are held, the next chunk is
        // dropped and the text returned.
        if (got <= 0 || report.size() > 4096)
            return report;
        report.append(buffer, got);
        // The report may come in pieces: "star" does not match and the loop polls again, then
        // "ted" completes the word.
        if (report == StartedReport)
            return report;
    }
}

// fork, setsid, "/" as working directory, the null device as standard
// streams, umask 022. In the parent: the child's pid; -1 on failure.
pid_t detach(UniqueFd &reportEnd, QString *error)
{
    int ends[2];
    // Close-on-exec keeps both ends out of programs that the service executes later; an inherited
    // write end would hold back the parent's end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (pid > 0) {
        // reportEnd is the reading end in the parent and the writing end in the child. The
        // parent's own writing end closes on return, which it must: otherwise a child that dies
        // silently would never produce an end of file.
        reportEnd = std::move(readEnd);
        return pid;
    }
    readEnd.reset();
    reportEnd = std::move(writeEnd);
    QByteArray failure;
    // A freshly forked child leads no process group, which setsid() requires. The new session
    // frees the copy from the caller's terminal.
    if (::setsid() < 0)
        failure = "setsid: ";
    else if (::chdir("/") != 0)
        failure = "chdir /: ";
    if (failure.isEmpty()) {
        ::umask(022);
        // The descriptor itself is close-on-exec, but dup2 does not pass that flag on, so the
        // three standard streams stay open in executed programs.
        UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null.isValid() || ::dup2(null.get(), STDIN_FILENO) < 0 || ::dup2(null.get(), STDOUT_FILENO) < 0
            || ::dup2(null.get(), STDERR_FILENO) < 0)
            failure = "/dev/null: ";
    }
    if (!failure.isEmpty()) {
        // stderr may already point to the null device, so the pipe is the way to tell the reason.
        // _exit() then ends the child without running the exit handlers and static destructors
        // inherited from the parent.
        writeAll(reportEnd.get(), failure + std::strerror(errno));
        ::_exit(1);
    }
    return 0;
}

} // namespace

// Copies the arguments at once, because a Qt application may later remove the options it knows
// from argc and argv. Those two are kept as members since QCoreApplication holds a reference to
// argc for its whole life.
QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
    : m_argc(argc), m_argv(argv), m_name(name)
{
    for (int i = 0; i < argc; ++i)
        m_arguments << QString::fromLocal8Bit(argv[i]);
    // "/usr/sbin/demo" gives "demo". An absent or empty argv[0] gives an empty name, and the
    // service name supplies the substitute.
    m_programName = argc > 0 ? QFileInfo(m_arguments.first()).fileName() : QString();
    if (m_programName.isEmpty())
        m_programName = ServiceLocations::fileNameFor(name);
    serviceInstance = this;
}

QtServiceBase::~QtServiceBase()
{
    // An older object that is destroyed must not clear the pointer of one constructed after it.
    if (serviceInstance == this)
        serviceInstance = nullptr;
}

QString QtServiceBase::serviceName() const
{
    return m_name;
}

QString QtServiceBase::serviceDescription() const
{
    return m_description;
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    m_description = description;
}

QtServiceBase::ServiceFlags QtServiceBase::serviceFlags() const
{
    return m_flags;
}

void QtServiceBase::setServiceFlags(ServiceFlags flags)
{
    m_flags = flags;
}

QtServiceBase::StartupType QtServiceBase::startupType() const
{
    return m_startupType;
}

void QtServiceBase::setStartupType(StartupType type)
{
    m_startupType = type;
}

QtServiceBase *QtServiceBase::instance()
{
    return serviceInstance;
}

int QtServiceBase::exec()
{
    // Only the program name was given, or not even that: start the detached copy.
    if (m_arguments.size() < 2)
        return runService(true);
    const QString &option = m_arguments.at(1);
    const auto is = [&option](const char *shortForm, const char *longForm) {
        return option == QLatin1String(shortForm) || option == QLatin1String(longForm);
    };
    // Account and password after -i are accepted and ignored: the copy always
    // runs as root.
    if (is("-i", "-install"))
        return install();
    if (is("-u", "-uninstall"))
        return uninstall();
    if (is("-e", "-exec"))
        return runService(false);
    if (is("-t", "-terminate"))
        return sendControl(ServiceControl::Terminate);
    if (is("-p", "-pause"))
        return sendControl(ServiceControl::Pause);
    if (is("-r", "-resume"))
        return sendControl(ServiceControl::Resume);
    if (is("-c", "-command")) {
        bool ok = false;
        // "-c 12" gives code 12. A missing argument, "abc" or a number beyond the int range leaves
        // ok false and ends with exit code 2, before anything is sent.
        const int code = m_arguments.size() > 2 ? m_arguments.at(2).toInt(&ok) : 0;
        if (!ok) {
            printError(QStringLiteral("%1 needs a number").arg(option));
            printHelp(stderr);
            return 2;
        }
        return sendControl(QByteArray(ServiceControl::Command) + ' ' + QByteArray::number(code));
    }
    if (is("-v", "-version"))
        return printStatus();
    if (is("-h", "-help")) {
        printHelp(stdout);
        return 0;
    }
    printError(QStringLiteral("unknown switch %1").arg(option));
    printHelp(stderr);
    return 2;
}

void QtServiceBase::logMessage(const QString &message, MessageType type, int id, uint category,
                               const QByteArray &data)
{
    Q_UNUSED(category);
    Q_UNUSED(data);
    // syslog keeps the pointer to the identifier for the life of the process.
    static char ident[64];
    static std::once_flag opened;
    // The first message of the process fixes the identifier; later messages, even from another
    // service object, keep it. Names longer than 63 bytes are cut to leave room for the
    // terminating zero.
    std::call_once(opened, [this] {
        qstrncpy(ident, m_programName.toLocal8Bit().constData(), sizeof ident);
        ::openlog(ident, LOG_PID, LOG_DAEMON);
    });
    QByteArray text = message.toUtf8();
    // Id 7 with "disk full" is logged as "[7] disk full". The text is passed as an argument of
    // "%s", so a percent sign in it is not taken as a format.
    if (id != 0)
        text.prepend("[" + QByteArray::number(id) + "] ");
    ::syslog(syslogPriority(type), "%s", text.constData());
}

// After a fork both processes return from here, the parent with the outcome of the start, the
// child with the application's exit code. In the foreground, report stays empty, and the later
// report.isValid() tests tell the two ways apart.
int QtServiceBase::runService(bool detached)
{
    UniqueFd report;
    if (detached) {
        QString error;
        const pid_t pid = detach(report, &error);
        if (pid < 0) {
            printError(error);
            return 1;
        }
        if (pid > 0) {
            const QByteArray answer = readReport(report.get());
            if (answer == StartedReport)
                return 0;
            printError(answer.isEmpty() ? QStringLiteral("the detached copy did not start")
                                        : QString::fromLocal8Bit(answer));
            return 1;
        }
    }

    // Created after the fork, because only the forking thread survives in a child and an
    // application made earlier could have lost its helper threads.
    createApplication(m_argc, m_argv);
    // The socket is taken before start(), so that a second copy refuses
    // before it does anything.
    m_control = std::make_unique<QtServiceControlServer>(this);
    QString error;
    if (!m_control->open(&error)) {
        if (report.isValid())
            writeAll(report.get(), error.toLocal8Bit());
        else
            printError(error);
        m_control.reset();
        delete QCoreApplication::instance();
        return 1;
    }

    // The socket already accepts callers, but their requests are served by the event loop: unless
    // start() runs a loop itself, no command reaches the service before start() has returned.
    start();
    if (report.isValid()) {
        // Reported once the loop has run for a moment: a start() that failed
        // queues the end of the loop, and a loop that ended never fires this.
        QTimer::singleShot(StartedReportDelayMs, QCoreApplication::instance(), [&report] {
            writeAll(report.get(), StartedReport);
            report.reset();
        });
    }
    const int code = executeApplication();
    // A report that is still open means the timer never fired, so the loop ended within its first
    // 200 ms. The waiting parent gets the exit code as the reason, even when that code is 0.
    if (report.isValid()) {
        writeAll(report.get(), QStringLiteral("the service ended during its start (exit code %1)").arg(code).toLocal8Bit());
        report.reset();
    }

    // New requests end here, before stop() runs. The object itself must stay: it still holds the
    // lock, the terminate flag read next and the connections of waiting callers.
    m_control->close();
    // The order of the tests matters: systemctl is asked only when no terminate request came and
    // the flag is set, so other exits do not pay for it.
    if (m_control->terminateRequested() || (m_flags.testFlag(NeedsStopOnShutdown) && systemShuttingDown()))
        stop();
    delete QCoreApplication::instance();
    // Closes the terminate callers' connections: they return now.
    m_control.reset();
    return code;
}

int QtServiceBase::sendControl(const QByteArray &request)
{
    QString error;
    // No reply buffer is passed, as only the result counts here. Every result other than Ok gives
    // exit code 1 with its own message.
    switch (ServiceControl::request(ServiceLocations::controlSocketPath(m_name), request, nullptr, &error)) {
    case ServiceControl::Result::Ok:
        return 0;
    case ServiceControl::Result::NotRunning:
        printError(QStringLiteral("%1 is not running").arg(m_name));
        return 1;
    case ServiceControl::Result::Refused:
        printError(QStringLiteral("%1 refused the command: only root may control it (%2)").arg(m_name, error));
        return 1;
    case ServiceControl::Result::Failed:
        break;
    }
    printError(QStringLiteral("%1: %2").arg(m_name, error));
    return 1;
}

int QtServiceBase::install()
{
    ServiceRecord record;
    record.name = m_name;
    // The kernel's link names the running executable, so the record gets its full path even when
    // argv[0] was relative or found through PATH.
    record.program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    record.description = m_description;
    record.autoStartup = m_startupType == AutoStartup;
    QString error;
    if (!ServiceInstaller::install(record, &error)) {
        printError(error);
        return 1;
    }
    return 0;
}

int QtServiceBase::uninstall()
{
    QString error;
    if (!ServiceInstaller::uninstall(m_name, &error)) {
        printError(error);
        return 1;
    }
    return 0;
}

// Asks two independent sources, the install record and the control socket: a copy can run without
// being installed, and the reverse. The exit code is 0 whatever they say, so scripts must read the
// text.
int QtServiceBase::printStatus()
{
    ServiceRecord record;
    const bool installed = ServiceInstaller::readRecord(m_name, record);
    QByteArray status;
    QString error;
    const ServiceControl::Result running =
        ServiceControl::request(ServiceLocations::controlSocketPath(m_name), ServiceControl::Status, &status, &error);

    QString text = m_name;
    if (!QCoreApplication::applicationVersion().isEmpty())
        text += QLatin1Char(' ') + QCoreApplication::applicationVersion();
    text += QStringLiteral("\nInstalled: ") + (installed ? QStringLiteral("yes (%1)").arg(record.program)
                                                         : QStringLiteral("no"));
    text += QStringLiteral("\nRunning: ");
    switch (running) {
    case ServiceControl::Result::Ok:
        // The reply is the word, a space and the pid. sizeof counts the array's terminating zero,
        // which makes up for the space: with a word of 7 letters, mid(8) begins at the pid. This
        // holds only while ReplyRunning is a character array.
        text += QStringLiteral("yes (pid %1)").arg(QString::fromLatin1(status.mid(int(sizeof ServiceControl::ReplyRunning))));
        break;
    case ServiceControl::Result::NotRunning:
        text += QStringLiteral("no");
        break;
    case ServiceControl::Result::Refused:
    // The socket gave no usable answer, so neither yes nor no would be true; the reason is printed
    // instead.
    case ServiceControl::Result::Failed:
        text += QStringLiteral("unknown (%1)").arg(error);
        break;
    }
    std::fprintf(stdout, "%s\n", qPrintable(text));
    return 0;
}

// The caller picks the stream: stdout when help was asked for, stderr after a bad switch, so that
// the usage text does not mix with a command's normal output.
void QtServiceBase::printHelp(FILE *stream) const
{
    const QByteArray program = m_programName.toLocal8Bit();
    std::fprintf(stream,
                 "Usage: %s [switch]\n"
                 "  (none)                     start %s as a detached daemon\n"
                 "  -i, -install [account password]\n"
                 "                             install the service (account and password are ignored)\n"
                 "  -u, -uninstall             uninstall the service\n"
                 "  -e, -exec                  run the service in the foreground\n"
                 "  -t, -terminate             stop the running service\n"
                 "  -p, -pause                 pause the running service\n"
                 "  -r, -resume                resume the running service\n"
                 "  -c, -command num           send the command code num to the running service\n"
                 "  -v, -version               print the version and whether the service is installed and running\n"
                 "  -h, -help                  print this help\n"
                 "Only the first argument is a switch.\n",
                 program.constData(), qPrintable(m_name));
}

void QtServiceBase::printError(const QString &text) const
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(m_programName), qPrintable(text));
}
