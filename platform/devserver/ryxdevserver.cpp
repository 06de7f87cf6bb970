// ryxdevserver: a simulated device server on the loopback interface, for
// trying the programs without hardware. Runs until SIGTERM or SIGINT.
//
//   ryxdevserver [--port N] [--tls-port N] [--table file.json]
//                [--version MAJ.MIN.PATCH] [--cert f --key f]

#include <core/util/allocatortuning.h>
#include <platform/devserver/simdeviceserver.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>

#include <pthread.h>

namespace {

// The system's default ports, so the programs find the simulator unconfigured.
constexpr uint16_t DefaultPlainPort = 9200;
constexpr uint16_t DefaultTlsPort = 9443;

// The number is checked as a uint before it is narrowed: 65536 cast straight to uint16_t would
// come out as 0, which means any free port. Text that is empty, negative or no number leaves ok
// false. port is written only on success.
bool readPort(const QString &text, uint16_t &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// MAJ.MIN.PATCH, optionally .BUILD.
bool readVersion(const QString &text, SimVersion &version)
{
    // split keeps empty parts, so "1..2" has three parts and passes the count, but its empty
    // middle part then fails toUInt. "1.2" is refused here.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() < 3 || parts.size() > 4)
        return false;
    // The pointers stand in the order of the text, so part i goes to field i. With three parts
    // build keeps the value it came with. A bad later part leaves the earlier fields already
    // written, so the caller must drop version when this returns false.
    uint16_t *fields[] = {&version.major, &version.minor, &version.patch, &version.build};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const uint value = parts.at(i).toUInt(&ok);
        if (!ok || value > 0xFFFF)
            return false;
        *fields[i] = uint16_t(value);
    }
    return true;
}

// Returns the exit code, so main can report and leave in one statement. The text goes to stderr,
// which keeps stdout for the "listening" line.
int failWith(const QString &text)
{
    std::fprintf(stderr, "ryxdevserver: %s\n", qPrintable(text));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    tuneAllocatorForUrbs();
    // Blocked before any thread starts, so every thread inherits the mask and
    // only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A blocked signal stays pending instead of being lost: a SIGTERM during start-up lets the
    // set-up finish, and sigwait then returns at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ryxdevserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated device server on 127.0.0.1."));
    parser.addHelpOption();
    // The defaults are given as text, so an option left out passes through the same readPort as
    // one typed by the user.
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Plain TCP port (0: any free)."),
                                        QStringLiteral("N"), QString::number(DefaultPlainPort));
    const QCommandLineOption tlsPortOption(QStringLiteral("tls-port"), QStringLiteral("TLS port (0: any free)."),
                                           QStringLiteral("N"), QString::number(DefaultTlsPort));
    const QCommandLineOption tableOption(QStringLiteral("table"), QStringLiteral("Device table in JSON."),
                                         QStringLiteral("file"));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Server version to report, MAJ.MIN.PATCH."),
                                           QStringLiteral("version"));
    const QCommandLineOption certOption(QStringLiteral("cert"), QStringLiteral("PEM certificate for TLS."),
                                        QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("PEM private key for TLS."),
                                       QStringLiteral("file"));
    parser.addOptions({portOption, tlsPortOption, tableOption, versionOption, certOption, keyOption});
    // process() ends the program itself on --help, an unknown option or a missing value, so the
    // code below sees only options that parsed.
    parser.process(app);

    SimServerConfig config;
    if (!readPort(parser.value(portOption), config.plainPort))
        return failWith(QStringLiteral("--port needs a number from 0 to 65535"));
    if (!readPort(parser.value(tlsPortOption), config.tlsPort))
        return failWith(QStringLiteral("--tls-port needs a number from 0 to 65535"));
    // The two differ exactly when one of them is given without the other.
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        return failWith(QStringLiteral("--cert and --key go together"));
    config.certFile = parser.value(certOption);
    config.keyFile = parser.value(keyOption);
    // Without a certificate of the user's a throw-away one is made.
    config.selfSigned = !parser.isSet(certOption);

    SimDeviceServer server;
    // Table and version are read before start() is called, so a bad file or version ends the
    // program before the server is started.
    if (parser.isSet(tableOption)) {
        QFile file(parser.value(tableOption));
        if (!file.open(QIODevice::ReadOnly))
            return failWith(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        SimDeviceTable table;
        QString error;
        if (!SimDeviceTable::fromJson(file.readAll(), table, error))
            return failWith(QStringLiteral("%1: %2").arg(file.fileName(), error));
        server.setTable(table);
    }
    if (parser.isSet(versionOption)) {
        SimVersion version;
        if (!readVersion(parser.value(versionOption), version))
            return failWith(QStringLiteral("--version needs MAJ.MIN.PATCH"));
        server.setVersion(version);
    }

    QString error;
    if (!server.start(config, &error))
        return failWith(error);
    // The ports are asked of the server, not taken from config, because a configured 0 only
    // becomes a real number once the server has started.
    std::printf("listening plain 127.0.0.1:%u tls 127.0.0.1:%u\n", unsigned(server.plainPort()),
                unsigned(server.tlsPort()));
    // Stdout into a pipe is fully buffered, and the thread blocks next; without the flush a script
    // waiting for this line would not see it until exit.
    std::fflush(stdout);

    int received = 0;
    // sigwait returns 0 once it has taken a signal and an error number otherwise, hence the retry.
    // The main thread stays here and app.exec() is not called, so nothing that needs the main
    // thread's event loop would run.
    while (sigwait(&stopSignals, &received) != 0) {
    }
    server.stop();
    return 0;
}
