// ryxvhci: a stand-in for the virtual USB host-controller driver, so that
// the service runs without the kernel module (start the service with
// RYX_VHCI_SOCKET set to the same path). Runs until SIGTERM or SIGINT; with
// a control option it is the control command of a running stand-in.
//
//   ryxvhci --socket /run/ryx-vhci.sock
//   ryxvhci --socket /run/ryx-vhci.sock --list
//   ryxvhci --socket ... --echo --device 1 --count 100 --size 512
//   ryxvhci --socket ... --inject short-record
//   ryxvhci --socket ... --force-state 2 --device 1
//   ryxvhci --socket /run/ryx-vhci.sock --usbip-port 3240 [--usbip-address 127.0.0.1]

#include <platform/vhci/simvhci.h>
#include <platform/vhci/usbipexporter.h>

#include <core/driver/varanodetransport.h>
#include <core/util/allocatortuning.h>
#include <core/util/bytes.h>
#include <core/util/uniquefd.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

constexpr const char *DefaultSocketPath = "/run/ryx-vhci.sock";
constexpr const char *DefaultUsbipAddress = "127.0.0.1";
// The stand-in's answers are bounded by its own time-outs; this only ends a
// wait on a stand-in that hangs altogether.
constexpr int ReplyTimeoutSeconds = 3600;

// Writes to stderr, so stdout carries nothing but an answer or the listening lines. The 2 matches
// what SimVhci::command() gives for a malformed line; a command that ran with a bad result gives
// 1.
int failWith(const QString &text)
{
    std::fprintf(stderr, "ryxvhci: %s\n", qPrintable(text));
    return 2;
}

// Sends one command line to the running stand-in and prints its answer;
// the stand-in's exit status, or 2 when it cannot be reached.
int runCommand(const QString &socketPath, const QString &line)
{
    // Commands have a socket of their own beside the driver's: for /run/ryx-vhci.sock this is
    // /run/ryx-vhci.sock.cmd.
    const QByteArray path = SimVhci::commandPath(socketPath).toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, since the terminating zero, which comes from
    // the zeroed address, needs a byte.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return failWith(QStringLiteral("socket path too long"));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // A SOCK_SEQPACKET socket keeps message borders, so one send is one command and the answer
    // needs no framing.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.isValid() || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return failWith(QStringLiteral("no stand-in at %1: %2")
                            .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno))));
    // When this time runs out recv fails with EAGAIN, which ends the loop below and is reported as
    // no answer.
    timeval timeout{};
    timeout.tv_sec = ReplyTimeoutSeconds;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const QByteArray request = line.toUtf8();
    if (::send(fd.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size()))
        return failWith(QStringLiteral("command not sent: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    char probe = 0;
    ssize_t length;
    do {
        // MSG_PEEK with MSG_TRUNC gives the full length of the waiting message without taking it,
        // so the buffer below fits an answer of whatever length.
        length = ::recv(fd.get(), &probe, 1, MSG_PEEK | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    // An answer starts with a four-byte exit status. A closed connection gives 0 and an error -1,
    // so this test catches both as well.
    if (length < 4)
        return failWith(QStringLiteral("no answer from the stand-in"));
    QByteArray reply(qsizetype(length), '\0');
    if (::recv(fd.get(), reply.data(), size_t(reply.size()), 0) != length)
        return failWith(QStringLiteral("answer cut short"));
    const QByteArray text = reply.mid(4);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    // The status is little-endian: an answer of 01 00 00 00 followed by text prints the text and
    // makes this process end with 1.
    return int(getU32Le(reply.constData(), 0));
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
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A link that vanishes mid-reply must not end the stand-in.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ryxvhci"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in for the virtual USB host-controller driver."));
    parser.addHelpOption();
    // --socket wins over the environment variable, which wins over the built-in path. An unset and
    // an empty variable read alike here, and both fall back to the built-in path.
    const QString environmentPath = qEnvironmentVariable(VaraNodeTransport::SocketVariable);
    const QCommandLineOption socketOption(
        QStringLiteral("socket"), QStringLiteral("Socket path; the service's RYX_VHCI_SOCKET."), QStringLiteral("path"),
        environmentPath.isEmpty() ? QString::fromLatin1(DefaultSocketPath) : environmentPath);
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("List the devices of the running stand-in."));
    const QCommandLineOption echoOption(QStringLiteral("echo"),
                                        QStringLiteral("Run bulk OUT/IN echo transfers on --device."));
    const QCommandLineOption deviceOption(QStringLiteral("device"), QStringLiteral("Device number from --list."),
                                          QStringLiteral("N"));
    const QCommandLineOption countOption(QStringLiteral("count"), QStringLiteral("Echo transfers."),
                                         QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Bytes per echo transfer."),
                                        QStringLiteral("bytes"), QStringLiteral("512"));
    const QCommandLineOption injectOption(
        QStringLiteral("inject"),
        QStringLiteral("Raise a malformed request: size-zero, refused-fetch, short-record, payload-overrun, "
                       "max-length-over-cap."),
        QStringLiteral("kind"));
    const QCommandLineOption forceOption(QStringLiteral("force-state"),
                                         QStringLiteral("Put --device into state 1, 2 or 3."), QStringLiteral("state"));
    const QCommandLineOption usbipPortOption(
        QStringLiteral("usbip-port"),
        QStringLiteral("Also export plugged devices as a USB/IP server on this TCP port (0: any free)."),
        QStringLiteral("port"));
    const QCommandLineOption usbipAddressOption(QStringLiteral("usbip-address"),
                                                QStringLiteral("IPv4 address of the USB/IP server."),
                                                QStringLiteral("address"), QString::fromLatin1(DefaultUsbipAddress));
    parser.addOptions({socketOption, listOption, echoOption, deviceOption, countOption, sizeOption, injectOption,
                       forceOption, usbipPortOption, usbipAddressOption});
    // Ends the process itself on --help or an unknown option, so the code below sees known options
    // only.
    parser.process(app);

    const QString socketPath = parser.value(socketOption);
    // Each option that is set counts 1: --list with --echo gives 2 and is refused, and 0 means
    // that this process is to be the server.
    const int commands = int(parser.isSet(listOption)) + int(parser.isSet(echoOption)) + int(parser.isSet(injectOption))
        + int(parser.isSet(forceOption));
    if (commands > 1)
        return failWith(QStringLiteral("--list, --echo, --inject and --force-state go alone"));
    if ((parser.isSet(echoOption) || parser.isSet(forceOption)) && !parser.isSet(deviceOption))
        return failWith(QStringLiteral("--echo and --force-state need --device"));
    if (parser.isSet(listOption))
        return runCommand(socketPath, QStringLiteral("list"));
    // With just --echo --device 1 the defaults make this "echo 1 100 512". The values go out as
    // typed; the server checks them in SimVhci::command().
    if (parser.isSet(echoOption))
        return runCommand(socketPath, QStringLiteral("echo %1 %2 %3")
                                          .arg(parser.value(deviceOption), parser.value(countOption),
                                               parser.value(sizeOption)));
    if (parser.isSet(injectOption))
        return runCommand(socketPath, QStringLiteral("inject %1").arg(parser.value(injectOption)));
    // The line names the device before the state: --force-state 2 --device 1 becomes "force 1 2".
    if (parser.isSet(forceOption))
        return runCommand(socketPath,
                          QStringLiteral("force %1 %2").arg(parser.value(deviceOption), parser.value(forceOption)));

    const bool usbip = parser.isSet(usbipPortOption);
    uint usbipPort = 0;
    if (usbip) {
        bool ok = false;
        // toUInt() refuses text and negative numbers, and the limit of 65535 keeps the later cast
        // to uint16_t from cutting the number.
        usbipPort = parser.value(usbipPortOption).toUInt(&ok);
        if (!ok || usbipPort > 65535)
            return failWith(QStringLiteral("--usbip-port needs a number from 0 to 65535"));
    }

    SimVhci vhci;
    // Must come before start(): a link may plug a device in at once, and enumerate() reads this
    // mode to decide whether it configures the device itself.
    vhci.setExportMode(usbip);
    QString error;
    if (!vhci.start(socketPath, &error))
        return failWith(error);
    // Declared after vhci, so that it is destroyed before the object it was built on.
    UsbipExporter exporter(vhci);
    if (usbip && !exporter.start(parser.value(usbipAddressOption), uint16_t(usbipPort), &error)) {
        vhci.stop();
        return failWith(error);
    }
    // Printed once the sockets listen, so a script may connect as soon as it reads this line. The
    // flush below matters when stdout is a pipe, where the text would otherwise stay in the
    // buffer.
    std::printf("listening %s\n", qPrintable(socketPath));
    if (usbip)
        std::printf("usbip %s:%u\n", qPrintable(parser.value(usbipAddressOption)), unsigned(exporter.port()));
    std::fflush(stdout);

    int received = 0;
    // The signals have been blocked since the start of main, so one that came during start-up is
    // still pending and ends this wait at once. A nonzero result is an error and the wait is
    // repeated.
    while (sigwait(&stopSignals, &received) != 0) {
    }
    // The exporter's connections unlink their URBs through the stand-in.
    exporter.stop();
    vhci.stop();
    return 0;
}
