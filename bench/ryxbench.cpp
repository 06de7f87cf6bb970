// Measures the URB road (driver stand-in, ryxservice, simulated device
// server, back) beside what this machine does without it: one TCP loopback
// hop between two threads, and memcpy for the decoder; and what each figure
// costs the service in CPU. Prints one table.
//
//   ryxbench                               the full run, about two minutes
//   ryxbench --short                       every figure from a few iterations, for CI
//   ryxbench --servers 10 --per-server 10  the scale line's devices (these are the defaults)
//
// The servers and the stand-in run in this process; the service is a
// process of its own, so that its memory and CPU time are its own. Every
// port is a free one on 127.0.0.x and the settings live in a temporary
// folder: the run touches nothing of the host's. The service stops with the
// run, also when it fails or is killed.

#include <core/util/serviceresult.h>
#include <platform/devserver/huffmanencoder.h>
#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>
#include <platform/vhci/simvhci.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/protocol/huffman.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/records/varadevicestate.h>
#include <core/records/varaseturb.h>
#include <core/util/allocatortuning.h>
#include <core/util/busypoll.h>
#include <core/util/settingskeys.h>
#include <core/util/uniquefd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DefaultServers = 10;
constexpr int DefaultPerServer = 10;
// The device server stand-in's own ports (1 to 20), and 127.0.0.1 to .100.
constexpr int MaxPerServer = 20;
constexpr int MaxServers = 100;
constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 20000;
// A plug-in claims the device on the server before the service answers.
constexpr int PluginReplyTimeoutMs = 30000;
constexpr int UrbTimeoutMs = 10000;
constexpr uint32_t LatencySize = 64;
constexpr uint32_t Sizes[] = {512, 4096, 16384, 65536};
constexpr int Windows[] = {1, 8};
constexpr uint32_t StreamSize = 65536;
// The sparse stream: a device polled every 300 us.
constexpr auto SparsePeriod = std::chrono::microseconds(300);
// The scale line: one URB per device every 10 ms.
constexpr auto ScalePeriod = std::chrono::milliseconds(10);
// The spin that the spin-on lines ask for.
constexpr const char *SpinMicroseconds = "50";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A failed step: unwinds to main, so that the road's destructor stops the
// service on the way.
class BenchFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &why)
{
    throw BenchFailure(why.toStdString());
}

// How much each measurement does; --short keeps every figure but few rounds.
struct Plan
{
    bool shortRun = false;
    // Bytes one way for a throughput figure, and its cap in seconds.
    uint64_t throughputBytes = 0;
    double throughputSeconds = 0;
    int latencyRounds = 0;
    // Each figure and its baseline are measured in this many turns, one
    // after the other: a virtual machine's host changes speed within
    // seconds, and both sides of a ratio must see the same spells.
    int turns = 1;
    int decodeRounds = 0;
    // How long each stream (sparse, sustained, scale) runs.
    double streamSeconds = 0;
    int servers = DefaultServers;
    int perServer = DefaultPerServer;
};

Plan planFor(bool shortRun)
{
    Plan plan;
    plan.shortRun = shortRun;
    plan.throughputBytes = shortRun ? (4u << 20) : (256u << 20);
    plan.throughputSeconds = shortRun ? 0.5 : 3.0;
    plan.latencyRounds = shortRun ? 200 : 5000;
    plan.decodeRounds = shortRun ? 5 : 100;
    plan.turns = shortRun ? 1 : 6;
    plan.streamSeconds = shortRun ? 0.3 : 3.0;
    return plan;
}

// 127.0.0.1 for the first server, 127.0.0.2 for the second...
QHostAddress serverAddress(int server)
{
    return QHostAddress(quint32(0x7F000001 + server));
}

// Sets the busy-poll variable for this process (the stand-in's and the
// servers' road threads read it) for the life of one road, and puts back
// what was there.
class BusyPollScope
{
public:
    explicit BusyPollScope(const char *microseconds)
        : m_had(qEnvironmentVariableIsSet(BusyPoll::Variable))
        , m_saved(qgetenv(BusyPoll::Variable))
    {
        if (microseconds)
            qputenv(BusyPoll::Variable, microseconds);
        else
            qunsetenv(BusyPoll::Variable);
    }
    ~BusyPollScope()
    {
        if (m_had)
            qputenv(BusyPoll::Variable, m_saved);
        else
            qunsetenv(BusyPoll::Variable);
    }
    BusyPollScope(const BusyPollScope &) = delete;
    BusyPollScope &operator=(const BusyPollScope &) = delete;

private:
    bool m_had;
    QByteArray m_saved;
};

// The pieces of the road of one run, stopped by the destructor. spin: the
// busy poll in microseconds for every road thread, null for none.
class Road
{
public:
    Road(int servers, int perServer, const char *spin)
        : m_spinScope(spin)
        , m_spin(spin)
        , m_serverCount(servers)
        , m_perServer(perServer)
    {
    }

    ~Road()
    {
        if (m_service && m_service->state() != QProcess::NotRunning) {
            m_service->terminate();
            if (!m_service->waitForFinished(StopTimeoutMs)) {
                m_service->kill();
                m_service->waitForFinished(1000);
            }
        }
        m_vhci.stop();
        for (auto &server : m_servers)
            server->stop();
    }

    void start()
    {
        if (!m_dir.isValid())
            fail(QStringLiteral("no temporary folder"));
        const QString system = m_dir.filePath(QStringLiteral("system"));
        const QString user = m_dir.filePath(QStringLiteral("user"));
        QDir().mkpath(system);
        QDir().mkpath(user);
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::SystemScope, system);
            QSettings::setPath(format, QSettings::UserScope, user);
        }
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), system);
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), user);
        m_environment.insert(QStringLiteral("RYX_VHCI_SOCKET"), m_dir.filePath(QStringLiteral("vhci.sock")));
        m_environment.insert(QStringLiteral("RYX_SERVICE_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        m_environment.insert(QStringLiteral("RYX_SERVICE_CONFIG_DIR"), m_dir.filePath(QStringLiteral("config")));
        m_environment.insert(QStringLiteral("RYX_SYSTEMD_UNIT_DIR"), m_dir.filePath(QStringLiteral("units")));
        // The default mode is measured as users get it, whatever the caller's
        // environment holds.
        if (m_spin)
            m_environment.insert(QString::fromLatin1(BusyPoll::Variable), QString::fromLatin1(m_spin));
        else
            m_environment.remove(QString::fromLatin1(BusyPoll::Variable));
        configurePorts();

        QByteArray json = R"({"devices": [)";
        for (int port = 1; port <= m_perServer; ++port)
            json += QByteArray(port > 1 ? ", " : "") + R"({"kind": "echo", "port": )" + QByteArray::number(port)
                + "}";
        json += "]}";
        QString error;
        if (!SimDeviceTable::fromJson(json, m_table, error))
            fail(QStringLiteral("device table: ") + error);
        for (int i = 0; i < m_serverCount; ++i) {
            auto server = std::make_unique<SimDeviceServer>();
            server->setTable(m_table);
            SimServerConfig config;
            // The service tells servers apart by their address.
            config.ipv4Address = serverAddress(i).toIPv4Address();
            if (!server->start(config, &error))
                fail(QStringLiteral("device server: ") + error);
            m_servers.push_back(std::move(server));
        }
        if (!m_vhci.start(m_dir.filePath(QStringLiteral("vhci.sock")), &error))
            fail(QStringLiteral("driver stand-in: ") + error);
        startService();
    }

    qint64 servicePid() const { return m_service->processId(); }
    int serverCount() const { return m_serverCount; }
    int perServer() const { return m_perServer; }
    SimVhci &vhci() { return m_vhci; }

    // Activates the echo device on port of server; the stand-in's number.
    int activate(int server, uint32_t port)
    {
        const uint16_t serverPort = m_servers[size_t(server)]->plainPort();
        DEVICE_INFO info;
        info.server = toVaraAddress(serverAddress(server), serverPort);
        info.portNumber = port;
        for (const SimDevice &device : m_table.devices) {
            if (device.port == port) {
                info.idVendor = device.vendorId();
                info.idProduct = device.productId();
            }
        }
        info.interfaceNumber = -1;
        info.ownerName = QStringLiteral("bench@ryxhost");
        InAddr address;
        address.kind = InAddrIpv4;
        address.ipv4Address = {127, 0, 0, uint8_t(server + 1)};
        address.ipv4Port = serverPort;
        VARADeviceServer session;
        session.setServerAddress(address);
        session.setPlainPort(serverPort);
        if (const ServiceResult result = session.getDeviceInfo(info, 5000, false); result != ResultSuccess)
            fail(QStringLiteral("getDeviceInfo of port %1: %2").arg(port).arg(result));

        QSet<int> before;
        for (const SimVhciDevice &device : m_vhci.devices())
            before.insert(device.number);
        CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
        QByteArray reply;
        if (request.sendFrame(RyxLocal::CmdPlugin, LocalPayloadCodec::encodeDevice(info), &reply) != ResultSuccess)
            fail(QStringLiteral("CmdPlugin of port %1: no answer").arg(port));
        // A reply that cannot be read counts as none.
        ServiceResult result = ResultServiceNoReply;
        if (LocalReplyCodec::decodeResult(reply, result) != ResultSuccess || result != ResultSuccess)
            fail(QStringLiteral("CmdPlugin of port %1 answered %2").arg(port).arg(result));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < StartTimeoutMs) {
            for (const SimVhciDevice &device : m_vhci.devices()) {
                if (!before.contains(device.number) && device.state == VaraStateActivated)
                    return device.number;
            }
            QThread::msleep(5);
        }
        fail(QStringLiteral("port %1 of server %2 was not activated in time").arg(port).arg(server + 1));
    }

private:
    void configurePorts()
    {
        QTcpServer request, notification, host;
        for (QTcpServer *server : {&request, &notification, &host}) {
            if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0))
                fail(QStringLiteral("no free port: ") + server->errorString());
        }
        m_requestPort = request.serverPort();
        {
            QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                              QString::fromLatin1(SettingsKeys::organization),
                              QString::fromLatin1(SettingsKeys::managerApplication));
            manager.setValue(QStringLiteral("options/requestSrvPort"), unsigned(m_requestPort));
            manager.setValue(QStringLiteral("options/notificationSrvPort"), unsigned(notification.serverPort()));
        }
        QSettings service(QSettings::NativeFormat, QSettings::SystemScope,
                          QString::fromLatin1(SettingsKeys::organization),
                          QString::fromLatin1(SettingsKeys::serviceApplication));
        service.setValue(QStringLiteral("serviceSrvPort"), unsigned(host.serverPort()));
        service.sync();
    }

    void startService()
    {
        m_service = std::make_unique<QProcess>();
        m_service->setProcessEnvironment(m_environment);
        // Its log would only slow it down here.
        m_service->setStandardOutputFile(QProcess::nullDevice());
        m_service->setStandardErrorFile(QProcess::nullDevice());
        // Whatever ends this process, a crash or SIGKILL included, ends the
        // service too.
        m_service->setChildProcessModifier([] { (void)::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_service->start(QStringLiteral(RYX_SERVICE_PATH), {QStringLiteral("-e")});
        if (!m_service->waitForStarted(5000))
            fail(QStringLiteral("ryxservice: ") + m_service->errorString());
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < StartTimeoutMs) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QHostAddress::LocalHost), m_requestPort);
            if (probe.waitForConnected(200))
                return;
            if (m_service->waitForFinished(50))
                fail(QStringLiteral("ryxservice ended at start, exit %1").arg(m_service->exitCode()));
        }
        fail(QStringLiteral("ryxservice does not serve port %1").arg(m_requestPort));
    }

    // First: the stand-in and the servers read it as they start.
    BusyPollScope m_spinScope;
    const char *m_spin;
    int m_serverCount;
    int m_perServer;
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    quint16 m_requestPort = 0;
    SimDeviceTable m_table;
    std::vector<std::unique_ptr<SimDeviceServer>> m_servers;
    SimVhci m_vhci;
    std::unique_ptr<QProcess> m_service;
};

// Resident memory in KiB and CPU time in seconds of a process, from /proc.
uint64_t residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toULongLong();
    }
    return 0;
}

// The CPU time of all the process's threads, in nanoseconds: the stat
// file's ticks are too coarse for a turn of a few hundred milliseconds.
double processCpuSeconds(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    uint64_t nanoseconds = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            nanoseconds += stat.readAll().split(' ').value(0).toULongLong();
    }
    return double(nanoseconds) / 1e9;
}

// The service's CPU over a stretch of the run.
class CpuMeter
{
public:
    explicit CpuMeter(qint64 pid)
        : m_pid(pid)
        , m_cpu(processCpuSeconds(pid))
        , m_start(Clock::now())
    {
    }
    double cpuSeconds() const { return processCpuSeconds(m_pid) - m_cpu; }
    double cores() const { return cpuSeconds() / secondsSince(m_start); }

private:
    qint64 m_pid;
    double m_cpu;
    Clock::time_point m_start;
};

// Bulk echo through the road with window URBs in flight, kept by one thread
// as an application with asynchronous URBs keeps them (and as the baseline
// keeps its messages): window chains, each an OUT then an IN, take turns.
// Bytes of both directions; one turn of the plan.
struct Throughput
{
    double bytes = 0;
    double seconds = 0;
    uint64_t urbs = 0;

    Throughput &operator+=(const Throughput &other)
    {
        bytes += other.bytes;
        seconds += other.seconds;
        urbs += other.urbs;
        return *this;
    }
    double megabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// pairs OUT-then-IN chains at most, for seconds at most.
Throughput roadStream(SimVhci &vhci, int number, uint32_t size, int window, uint64_t pairs, double seconds)
{
    const std::optional<SimVhciDevice> device = vhci.device(number);
    if (!device || device->bulkOut == 0 || device->bulkIn == 0)
        fail(QStringLiteral("device %1 has no bulk pair").arg(number));
    VaraUrbRecord out;
    out.endpoint = device->bulkOut;
    out.transferType = VaraUrbCodec::TransferBulk;
    out.length = uint32_t(VaraUrbCodec::SetupSize) + size;
    out.data = QByteArray(qsizetype(size), '\x5a');
    VaraUrbRecord in;
    in.endpoint = device->bulkIn;
    in.transferType = VaraUrbCodec::TransferBulk;
    in.maxLength = size;
    in.length = uint32_t(VaraUrbCodec::SetupSize);
    struct InFlight
    {
        uint32_t notice;
        bool isOut;
    };
    std::deque<InFlight> inFlight;
    uint64_t started = 0;
    uint64_t bytes = 0;
    uint64_t urbs = 0;
    const Clock::time_point start = Clock::now();
    const auto submit = [&](bool isOut) {
        QString problem;
        const uint32_t notice = vhci.submitTransfer(number, isOut ? out : in, 0, &problem);
        if (notice == 0)
            fail(QStringLiteral("bulk echo of %1 bytes: %2").arg(size).arg(problem));
        inFlight.push_back({notice, isOut});
    };
    const auto startPair = [&] {
        if (started >= pairs || secondsSince(start) >= seconds)
            return;
        ++started;
        submit(true);
    };
    for (int i = 0; i < window; ++i)
        startPair();
    // The oldest first: one device's URBs complete in order.
    while (!inFlight.empty()) {
        const InFlight done = inFlight.front();
        inFlight.pop_front();
        const SimVhciOutcome outcome = vhci.awaitTransfer(done.notice, UrbTimeoutMs);
        if (!outcome.completed || VaraSetUrb::status(outcome.reply) != 0)
            fail(QStringLiteral("bulk echo of %1 bytes: %2")
                     .arg(size)
                     .arg(outcome.completed ? QStringLiteral("status %1").arg(VaraSetUrb::status(outcome.reply))
                                            : outcome.problem));
        ++urbs;
        bytes += done.isOut ? size : std::min<size_t>(VaraSetUrb::dataLength(outcome.reply), size);
        if (done.isOut)
            submit(false);
        else
            startPair();
    }
    return {double(bytes), secondsSince(start), urbs};
}

// One turn of the plan's throughput figure.
Throughput roadThroughput(SimVhci &vhci, int number, uint32_t size, int window, const Plan &plan)
{
    const uint64_t pairs = std::max<uint64_t>(uint64_t(window) * 4, plan.throughputBytes / size / plan.turns);
    return roadStream(vhci, number, size, window, pairs, plan.throughputSeconds / plan.turns);
}

// A connected pair of TCP sockets on the loopback, Nagle off on both, as
// the road's own connections are.
struct TcpPair
{
    int client = -1;
    int server = -1;
    ~TcpPair()
    {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
};

void makeTcpPair(TcpPair &pair)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail(QStringLiteral("loopback listener: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pair.client < 0 || ::connect(pair.client, reinterpret_cast<sockaddr *>(&address), length) != 0)
        fail(QStringLiteral("loopback connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (pair.server < 0)
        fail(QStringLiteral("loopback accept: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const int one = 1;
    for (int fd : {pair.client, pair.server})
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The echo side: returns every message of size bytes until the peer closes.
std::thread echoThread(int fd, uint32_t size)
{
    return std::thread([fd, size] {
        std::vector<char> buffer(size);
        while (readAll(fd, buffer.data(), size) && writeAll(fd, buffer.data(), size)) {
        }
    });
}

// The same bytes as roadThroughput over one loopback connection between two
// threads; with a window above 1 a writer and a reader share the client.
Throughput tcpThroughput(uint32_t size, int window, const Plan &plan)
{
    TcpPair pair;
    makeTcpPair(pair);
    std::thread echo = echoThread(pair.server, size);
    const uint64_t messages = std::max<uint64_t>(uint64_t(window) * 4, plan.throughputBytes / size / plan.turns);
    const double turnSeconds = plan.throughputSeconds / plan.turns;
    std::vector<char> out(size, '\x5a');
    std::vector<char> in(size);
    uint64_t done = 0;
    const Clock::time_point start = Clock::now();
    if (window == 1) {
        while (done < messages && secondsSince(start) < turnSeconds) {
            if (!writeAll(pair.client, out.data(), size) || !readAll(pair.client, in.data(), size))
                fail(QStringLiteral("loopback echo broke"));
            ++done;
        }
    } else {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t sent = 0;
        uint64_t received = 0;
        std::atomic<bool> stop{false};
        // A failure unwinds on this thread only, after the writer is joined.
        std::atomic<bool> broke{false};
        std::thread writer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stop && sent < messages) {
                changed.wait(lock, [&] { return stop || sent - received < uint64_t(window); });
                if (stop)
                    break;
                ++sent;
                lock.unlock();
                if (!writeAll(pair.client, out.data(), size)) {
                    broke = true;
                    ::shutdown(pair.client, SHUT_RDWR);
                    return;
                }
                lock.lock();
            }
        });
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (received == sent && (sent == messages || stop))
                    break;
            }
            if (!readAll(pair.client, in.data(), size)) {
                broke = true;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            if (secondsSince(start) >= turnSeconds)
                stop = true;
            changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        writer.join();
        if (broke) {
            ::shutdown(pair.client, SHUT_RDWR);
            echo.join();
            fail(QStringLiteral("loopback echo broke"));
        }
        done = received;
    }
    const double seconds = secondsSince(start);
    ::shutdown(pair.client, SHUT_RDWR);
    echo.join();
    return {double(done) * 2.0 * size, seconds, done};
}

struct Latency
{
    double medianMicroseconds = 0;
    double p99Microseconds = 0;
};

Latency summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99)};
}

// A class OUT request with LatencySize bytes of data on endpoint 0: the
// server takes it without a stall and answers with no data.
VaraUrbRecord controlUrb()
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferControl;
    urb.bmRequestType = 0x21;
    urb.bRequest = 0x09;
    urb.wLength = uint16_t(LatencySize);
    urb.length = uint32_t(VaraUrbCodec::SetupSize) + LatencySize;
    urb.data = QByteArray(qsizetype(LatencySize), '\x21');
    return urb;
}

// One turn's round trips, in microseconds, appended to samples.
void roadLatency(SimVhci &vhci, int number, const Plan &plan, std::vector<double> &samples)
{
    const VaraUrbRecord urb = controlUrb();
    const int rounds = plan.latencyRounds / plan.turns;
    for (int i = 0; i < rounds + 10; ++i) {
        const Clock::time_point start = Clock::now();
        const SimVhciOutcome outcome = vhci.transfer(number, urb, 0, UrbTimeoutMs);
        const double micro = secondsSince(start) * 1e6;
        if (!outcome.completed || VaraSetUrb::status(outcome.reply) != 0)
            fail(QStringLiteral("control transfer: %1").arg(outcome.problem));
        // The first rounds warm the caches and the connections.
        if (i >= 10)
            samples.push_back(micro);
    }
}

void tcpLatency(const Plan &plan, std::vector<double> &samples)
{
    TcpPair pair;
    makeTcpPair(pair);
    std::thread echo = echoThread(pair.server, LatencySize);
    std::vector<char> out(LatencySize, '\x21');
    std::vector<char> in(LatencySize);
    const int rounds = plan.latencyRounds / plan.turns;
    for (int i = 0; i < rounds + 10; ++i) {
        const Clock::time_point start = Clock::now();
        if (!writeAll(pair.client, out.data(), LatencySize) || !readAll(pair.client, in.data(), LatencySize))
            fail(QStringLiteral("loopback round trip broke"));
        if (i >= 10)
            samples.push_back(secondsSince(start) * 1e6);
    }
    ::shutdown(pair.client, SHUT_RDWR);
    echo.join();
}

// A device polled every SparsePeriod: one control URB each time, for the
// plan's stream time. The service's cores, and the round trips' median.
struct Sparse
{
    double cores = 0;
    double medianMicroseconds = 0;
};

Sparse sparseStream(SimVhci &vhci, int number, const Plan &plan, qint64 servicePid)
{
    const VaraUrbRecord urb = controlUrb();
    std::vector<double> samples;
    const CpuMeter cpu(servicePid);
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    while (secondsSince(start) < plan.streamSeconds) {
        const Clock::time_point sent = Clock::now();
        const SimVhciOutcome outcome = vhci.transfer(number, urb, 0, UrbTimeoutMs);
        if (!outcome.completed || VaraSetUrb::status(outcome.reply) != 0)
            fail(QStringLiteral("sparse control transfer: %1").arg(outcome.problem));
        samples.push_back(secondsSince(sent) * 1e6);
        next += SparsePeriod;
        std::this_thread::sleep_until(next);
    }
    return {cpu.cores(), summarise(std::move(samples)).medianMicroseconds};
}

// 64 KiB bulk echo for the plan's stream time: throughput, the service's
// cores and its CPU per MB moved (both directions counted), and, where perf
// can count them, its system calls per forwarded URB.
struct Sustained
{
    double megabytesPerSecond = 0;
    double cores = 0;
    double msPerMegabyte = 0;
    std::optional<double> syscallsPerUrb;
};

// perf counting the service's system calls between enable() and disable(),
// through its control fifos: the count covers the stream and nothing of
// perf's own start-up. None when perf is not there or may not look.
class SyscallCounter
{
public:
    explicit SyscallCounter(qint64 pid)
    {
        if (!m_folder.isValid())
            return;
        const QByteArray control = QFile::encodeName(m_folder.filePath(QStringLiteral("control")));
        const QByteArray ack = QFile::encodeName(m_folder.filePath(QStringLiteral("ack")));
        if (::mkfifo(control.constData(), 0600) != 0 || ::mkfifo(ack.constData(), 0600) != 0)
            return;
        // Both ends read and write, so that neither open waits for perf.
        m_control.reset(::open(control.constData(), O_RDWR | O_CLOEXEC));
        m_ack.reset(::open(ack.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!m_control.isValid() || !m_ack.isValid())
            return;
        m_perf.setProcessChannelMode(QProcess::MergedChannels);
        m_perf.start(QStringLiteral("perf"),
                     {QStringLiteral("stat"), QStringLiteral("-x"), QStringLiteral(","), QStringLiteral("-e"),
                      QStringLiteral("raw_syscalls:sys_enter"), QStringLiteral("-D"), QStringLiteral("-1"),
                      QStringLiteral("--control"),
                      QStringLiteral("fifo:%1,%2").arg(QFile::decodeName(control), QFile::decodeName(ack)),
                      QStringLiteral("-p"), QString::number(pid)});
        m_started = m_perf.waitForStarted(2000);
    }
    ~SyscallCounter()
    {
        if (m_perf.state() != QProcess::NotRunning) {
            m_perf.kill();
            m_perf.waitForFinished(1000);
        }
    }
    SyscallCounter(const SyscallCounter &) = delete;
    SyscallCounter &operator=(const SyscallCounter &) = delete;

    bool enable() { return command("enable\n"); }
    bool disable() { return command("disable\n"); }

    // Ends perf and reads its count.
    std::optional<uint64_t> count()
    {
        if (!m_counted || m_perf.state() == QProcess::NotRunning)
            return std::nullopt;
        ::kill(pid_t(m_perf.processId()), SIGINT);
        if (!m_perf.waitForFinished(30000))
            return std::nullopt;
        for (const QByteArray &line : m_perf.readAll().split('\n')) {
            if (!line.contains("raw_syscalls:sys_enter"))
                continue;
            bool ok = false;
            const uint64_t value = line.split(',').value(0).toULongLong(&ok);
            if (ok)
                return value;
        }
        return std::nullopt;
    }

private:
    // Sends a command and waits for perf's acknowledgement.
    bool command(const char *text)
    {
        if (!m_started)
            return false;
        const size_t size = std::strlen(text);
        if (::write(m_control.get(), text, size) != ssize_t(size))
            return m_started = false;
        char reply[16];
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            pollfd ready = {m_ack.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0 && ::read(m_ack.get(), reply, sizeof reply) > 0) {
                m_counted = true;
                return true;
            }
            if (m_perf.state() == QProcess::NotRunning)
                break;
        }
        return m_started = false;
    }

    QTemporaryDir m_folder;
    UniqueFd m_control;
    UniqueFd m_ack;
    QProcess m_perf;
    bool m_started = false;
    bool m_counted = false;
};

Sustained sustainedStream(SimVhci &vhci, int number, int window, const Plan &plan, qint64 servicePid, bool countCalls)
{
    std::optional<SyscallCounter> counter;
    if (countCalls)
        counter.emplace(servicePid);
    const bool counting = counter && counter->enable();
    const CpuMeter cpu(servicePid);
    const Throughput through =
        roadStream(vhci, number, StreamSize, window, std::numeric_limits<uint64_t>::max(), plan.streamSeconds);
    Sustained result;
    result.cores = cpu.cores();
    result.megabytesPerSecond = through.megabytesPerSecond();
    result.msPerMegabyte = through.bytes > 0 ? cpu.cpuSeconds() * 1e3 / (through.bytes / 1e6) : 0;
    if (counting && counter->disable()) {
        if (const std::optional<uint64_t> calls = counter->count(); calls && through.urbs > 0)
            result.syscallsPerUrb = double(*calls) / double(through.urbs);
    }
    return result;
}

// The scale line: every device of the road activated (the first one is
// the benchmark's device, activated already), then the service's added
// memory, its cores with all of them idle, and with one control URB per
// device every ScalePeriod.
struct Scale
{
    int devices = 0;
    double addedMiB = 0;
    double idleCores = 0;
    double busyCores = 0;
};

Scale scaleLine(Road &road, const std::vector<int> &numbers, uint64_t idleKiB, const Plan &plan)
{
    Scale scale;
    scale.devices = int(numbers.size());
    QThread::msleep(plan.shortRun ? 200 : 1000);
    scale.addedMiB = (double(residentKiB(road.servicePid())) - double(idleKiB)) / 1024.0;
    {
        const CpuMeter cpu(road.servicePid());
        QThread::msleep(unsigned(plan.streamSeconds * 1000));
        scale.idleCores = cpu.cores();
    }
    // A few threads share the devices, each submitting to all of its own
    // and then collecting the answers, once per period.
    constexpr size_t Drivers = 4;
    std::atomic<bool> broke{false};
    QString problem;
    std::mutex problemMutex;
    const CpuMeter cpu(road.servicePid());
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> drivers;
    for (size_t d = 0; d < Drivers; ++d) {
        drivers.emplace_back([&, d] {
            const VaraUrbRecord urb = controlUrb();
            Clock::time_point next = start;
            while (!broke && secondsSince(start) < plan.streamSeconds) {
                std::vector<uint32_t> notices;
                QString why;
                for (size_t i = d; i < numbers.size() && why.isEmpty(); i += Drivers) {
                    const uint32_t notice = road.vhci().submitTransfer(numbers[i], urb, 0, &why);
                    if (notice != 0)
                        notices.push_back(notice);
                }
                for (uint32_t notice : notices) {
                    const SimVhciOutcome outcome = road.vhci().awaitTransfer(notice, UrbTimeoutMs);
                    if (why.isEmpty() && (!outcome.completed || VaraSetUrb::status(outcome.reply) != 0))
                        why = outcome.completed ? QStringLiteral("status %1").arg(VaraSetUrb::status(outcome.reply))
                                                : outcome.problem;
                }
                if (!why.isEmpty()) {
                    const std::lock_guard<std::mutex> lock(problemMutex);
                    problem = why;
                    broke = true;
                    return;
                }
                next += ScalePeriod;
                std::this_thread::sleep_until(next);
            }
        });
    }
    for (std::thread &driver : drivers)
        driver.join();
    if (broke)
        fail(QStringLiteral("scale line: %1").arg(problem));
    scale.busyCores = cpu.cores();
    return scale;
}

// What a storage device typically answers: zero-filled sectors, text
// (directory entries, logs) and bytes that do not compress (media, already
// packed files), in blocks of a few KiB.
QByteArray typicalDeviceData(qsizetype size)
{
    std::mt19937 random(2026);
    static const char words[] = "the quick device reports its sector map, log lines and file names; ";
    QByteArray data;
    data.reserve(size);
    int block = 0;
    while (data.size() < size) {
        const qsizetype length = std::min<qsizetype>(size - data.size(), 2048 + (random() % 4) * 1024);
        switch (block++ % 4) {
        case 0:
        case 2:
            data.append(QByteArray(length, '\0'));
            break;
        case 1:
            for (qsizetype i = 0; i < length; ++i)
                data.append(words[(i + block * 7) % (sizeof words - 1)]);
            break;
        default:
            for (qsizetype i = 0; i < length; ++i)
                data.append(char(random() & 0xFF));
            break;
        }
    }
    return data;
}

struct Decoding
{
    double decodeMegabytesPerSecond = 0;
    double memcpyMegabytesPerSecond = 0;
    double ratio = 0; // compressed / raw
};

Decoding decoding(const Plan &plan)
{
    const QByteArray raw = typicalDeviceData(4 << 20);
    const QByteArray payload = HuffmanEncoder::encode(raw);
    // A chunk is taken only while the room left exceeds its raw length.
    std::vector<uint8_t> out(size_t(raw.size()) + 1);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < plan.decodeRounds; ++i) {
        const CompressedReadResult result = readCompressed(payload, out.data(), out.size());
        if (!result.complete || result.decoded != size_t(raw.size()))
            fail(QStringLiteral("the decoder did not give the data back"));
    }
    const double decodeSeconds = secondsSince(start);
    if (std::memcmp(out.data(), raw.constData(), size_t(raw.size())) != 0)
        fail(QStringLiteral("the decoder gave other bytes back"));
    std::vector<uint8_t> copy(size_t(raw.size()));
    // Enough copies that the clock's resolution does not matter.
    const int copies = plan.decodeRounds * 20;
    start = Clock::now();
    for (int i = 0; i < copies; ++i) {
        std::memcpy(copy.data(), out.data() + (i & 1), copy.size());
        // Keeps the copy from being optimised away.
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    const double copySeconds = secondsSince(start);
    Decoding result;
    result.decodeMegabytesPerSecond = double(raw.size()) * plan.decodeRounds / decodeSeconds / 1e6;
    result.memcpyMegabytesPerSecond = double(raw.size()) * copies / copySeconds / 1e6;
    result.ratio = double(payload.size()) / double(raw.size());
    return result;
}

// One line of the table: what, the road's figure, the baseline, their
// ratio, the service's CPU per MB moved, the budget and whether it is met.
struct Row
{
    std::string what;
    std::string road;
    std::string baseline;
    std::string ratio;
    std::string cpu;
    std::string budget;
    std::string verdict;
};

std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Padded to width, text to the left and figures to the right.
std::string format(const std::string &text, size_t width, bool left)
{
    const std::string pad(width > text.size() ? width - text.size() : 0, ' ');
    return left ? text + pad : pad + text;
}

std::string verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void printTable(std::vector<Row> rows)
{
    rows.insert(rows.begin(), Row{"measure", "road", "baseline", "ratio", "ms/MB", "budget", ""});
    size_t width[6] = {};
    for (const Row &row : rows) {
        width[0] = std::max(width[0], row.what.size());
        width[1] = std::max(width[1], row.road.size());
        width[2] = std::max(width[2], row.baseline.size());
        width[3] = std::max(width[3], row.ratio.size());
        width[4] = std::max(width[4], row.cpu.size());
        width[5] = std::max(width[5], row.budget.size());
    }
    for (const Row &row : rows) {
        const std::string line = format(row.what, width[0], true) + "  " + format(row.road, width[1], false) + "  "
            + format(row.baseline, width[2], false) + "  " + format(row.ratio, width[3], false) + "  "
            + format(row.cpu, width[4], false) + "  " + format(row.budget, width[5], true) + "  " + row.verdict;
        std::printf("%s\n", line.substr(0, line.find_last_not_of(' ') + 1).c_str());
    }
}

std::string sizeName(uint32_t size)
{
    return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

// CPU per MB moved, both directions counted.
double msPerMegabyte(double cpuSeconds, double bytes)
{
    return bytes > 0 ? cpuSeconds * 1e3 / (bytes / 1e6) : 0;
}

struct Options
{
    bool shortRun = false;
    int servers = DefaultServers;
    int perServer = DefaultPerServer;
};

// False for arguments it does not know.
bool parseOptions(const QStringList &arguments, Options &options)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--short")) {
            options.shortRun = true;
            continue;
        }
        const bool servers = argument == QLatin1String("--servers");
        if (!servers && argument != QLatin1String("--per-server"))
            return false;
        bool ok = false;
        const int value = arguments.value(++i).toInt(&ok);
        if (!ok || value < 1 || value > (servers ? MaxServers : MaxPerServer))
            return false;
        (servers ? options.servers : options.perServer) = value;
    }
    return true;
}

// The run in the default mode (no spin), then the spin-on lines.
std::vector<Row> runBench(const Plan &plan)
{
    std::vector<Row> rows;
    double defaultStreamMsPerMegabyte = 0;
    {
        Road road(plan.servers, plan.perServer, nullptr);
        road.start();
        const qint64 pid = road.servicePid();
        // Settled, before any device.
        QThread::msleep(plan.shortRun ? 200 : 1000);
        const uint64_t idleKiB = residentKiB(pid);

        // Every device of the scale line first, so that what they add is
        // theirs alone; the first is the benchmark's device.
        std::vector<int> numbers;
        for (int server = 0; server < road.serverCount(); ++server) {
            for (int port = 1; port <= road.perServer(); ++port)
                numbers.push_back(road.activate(server, uint32_t(port)));
        }
        const int device = numbers.front();
        const Scale scale = scaleLine(road, numbers, idleKiB, plan);

        double cpuAt512 = 0;
        uint64_t urbsAt512 = 0;
        for (uint32_t size : Sizes) {
            for (int window : Windows) {
                Throughput through;
                Throughput loopback;
                double cpu = 0;
                for (int turn = 0; turn < plan.turns; ++turn) {
                    const CpuMeter meter(pid);
                    through += roadThroughput(road.vhci(), device, size, window, plan);
                    cpu += meter.cpuSeconds();
                    loopback += tcpThroughput(size, window, plan);
                }
                if (size == 512) {
                    cpuAt512 += cpu;
                    urbsAt512 += through.urbs;
                }
                const double ratio = through.megabytesPerSecond() / loopback.megabytesPerSecond();
                Row row{"bulk " + sizeName(size) + ", " + std::to_string(window) + " in flight (MB/s)",
                        format("%.1f", through.megabytesPerSecond()), format("%.1f", loopback.megabytesPerSecond()),
                        format("%.2f", ratio), format("%.2f", msPerMegabyte(cpu, through.bytes)), "", ""};
                if (size == 65536) {
                    const double need = window == 8 ? 0.65 : 0.30;
                    row.budget = window == 8 ? "ratio >= 0.65" : "ratio >= 0.30";
                    row.verdict = verdict(ratio >= need);
                }
                rows.push_back(row);
            }
        }
        const double perUrbAt512 = urbsAt512 ? cpuAt512 * 1e6 / double(urbsAt512) : 0;
        rows.push_back({"service CPU per forwarded URB at 512 B (us)", format("%.1f", perUrbAt512), "", "", "",
                        "<= 40 us", verdict(perUrbAt512 <= 40)});

        std::vector<double> roadSamples;
        std::vector<double> tcpSamples;
        for (int turn = 0; turn < plan.turns; ++turn) {
            roadLatency(road.vhci(), device, plan, roadSamples);
            tcpLatency(plan, tcpSamples);
        }
        const Latency roadRound = summarise(std::move(roadSamples));
        const Latency tcpRound = summarise(std::move(tcpSamples));
        const double latencyRatio = roadRound.medianMicroseconds / tcpRound.medianMicroseconds;
        rows.push_back({"control 64 B round trip, median (us)", format("%.1f", roadRound.medianMicroseconds),
                        format("%.1f", tcpRound.medianMicroseconds), format("%.2f", latencyRatio), "",
                        "ratio <= 2.20", verdict(latencyRatio <= 2.2)});
        rows.push_back({"control 64 B round trip, 99th percentile (us)", format("%.1f", roadRound.p99Microseconds),
                        format("%.1f", tcpRound.p99Microseconds),
                        format("%.2f", roadRound.p99Microseconds / tcpRound.p99Microseconds), "", "", ""});

        const Sparse sparse = sparseStream(road.vhci(), device, plan, pid);
        rows.push_back({"sparse stream, 64 B every 300 us: service cores", format("%.2f", sparse.cores), "", "", "",
                        "<= 0.25 cores", verdict(sparse.cores <= 0.25)});
        rows.push_back({"  round trip, median (us)", format("%.1f", sparse.medianMicroseconds), "", "", "", "", ""});

        for (int window : Windows) {
            const Sustained stream = sustainedStream(road.vhci(), device, window, plan, pid, window == 1);
            if (window == 1)
                defaultStreamMsPerMegabyte = stream.msPerMegabyte;
            rows.push_back({"sustained 64 KiB, " + std::to_string(window) + " in flight: service cores",
                            format("%.2f", stream.cores), format("%.1f MB/s", stream.megabytesPerSecond), "",
                            format("%.2f", stream.msPerMegabyte), "<= 1.00 ms/MB",
                            verdict(stream.msPerMegabyte <= 1.0)});
            if (window == 1) {
                Row calls{"  system calls per forwarded URB", "n/a", "", "", "", "<= 4", "not counted: no perf"};
                if (stream.syscallsPerUrb) {
                    calls.road = format("%.2f", *stream.syscallsPerUrb);
                    // At the precision it prints: the stream's first waits and the
                    // idle polls of the other devices' sessions add a few calls to
                    // thousands of URBs.
                    calls.verdict = verdict(std::round(*stream.syscallsPerUrb * 100) <= 400);
                }
                rows.push_back(calls);
            }
        }

        const double idleMiB = double(idleKiB) / 1024.0;
        rows.push_back({"service resident memory, idle (MiB)", format("%.1f", idleMiB), "", "", "", "< 30 MiB",
                        verdict(idleMiB < 30)});
        const std::string devices = std::to_string(scale.devices) + " devices on " + std::to_string(plan.servers)
            + (plan.servers == 1 ? " server" : " servers");
        rows.push_back({"  added by " + devices + " (MiB)", format("%.1f", scale.addedMiB), "", "", "", "<= 10 MiB",
                        verdict(scale.addedMiB <= 10)});
        rows.push_back({"  " + devices + ", idle: service cores", format("%.2f", scale.idleCores), "", "", "",
                        "0.00 cores", verdict(scale.idleCores < 0.005)});
        rows.push_back({"  " + devices + ", a URB each every 10 ms: cores", format("%.2f", scale.busyCores), "", "",
                        "", "", ""});
    }

    const Decoding decode = decoding(plan);
    rows.push_back({format("decoding, typical data at %.2f of its size (MB/s out)", decode.ratio),
                    format("%.1f", decode.decodeMegabytesPerSecond), format("%.1f", decode.memcpyMegabytesPerSecond),
                    format("%.3f", decode.decodeMegabytesPerSecond / decode.memcpyMegabytesPerSecond), "",
                    ">= 200 MB/s", verdict(decode.decodeMegabytesPerSecond >= 200)});

    // The spin on, as RYX_BUSY_POLL_US asks for it, on a road of its own.
    Road spinning(1, 1, SpinMicroseconds);
    spinning.start();
    const int device = spinning.activate(0, 1);
    const Sustained stream = sustainedStream(spinning.vhci(), device, 1, plan, spinning.servicePid(), false);
    const double bound = 1.5 * defaultStreamMsPerMegabyte;
    rows.push_back({std::string("spin on (") + SpinMicroseconds + " us): sustained 64 KiB, 1 in flight: cores",
                    format("%.2f", stream.cores), format("%.1f MB/s", stream.megabytesPerSecond), "",
                    format("%.2f", stream.msPerMegabyte), format("<= %.2f ms/MB (1.5x)", bound),
                    verdict(stream.msPerMegabyte <= bound)});
    std::vector<double> samples;
    roadLatency(spinning.vhci(), device, plan, samples);
    rows.push_back({"  control 64 B round trip, median (us)", format("%.1f", summarise(std::move(samples)).medianMicroseconds),
                    "", "", "", "", ""});
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    tuneAllocatorForUrbs();
    QCoreApplication app(argc, argv);
    // The stand-in's and the servers' progress lines would cut into the table.
    QLoggingCategory::setFilterRules(QStringLiteral("ryx.*=false"));
    Options options;
    if (!parseOptions(app.arguments().mid(1), options)) {
        std::fprintf(stderr, "usage: ryxbench [--short] [--servers 1-%d] [--per-server 1-%d]\n", MaxServers,
                     MaxPerServer);
        return 2;
    }
    Plan plan = planFor(options.shortRun);
    plan.servers = options.servers;
    plan.perServer = options.perServer;
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Row> rows;
    try {
        rows = runBench(plan);
    } catch (const BenchFailure &failure) {
        // The roads are gone by now, and with them the services they started.
        std::fprintf(stderr, "ryxbench: %s\n", failure.what());
        return 1;
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char *build = " in a sanitizer build (figures are not the product's)";
#elif !defined(NDEBUG)
    const char *build = " in a debug build (figures are not the product's)";
#else
    const char *build = "";
#endif
    std::printf("ryxbench%s%s: %d cores, road = stand-in -> ryxservice -> device server -> back; baseline = one "
                "TCP loopback hop (memcpy for decoding); ms/MB = the service's CPU per MB moved\n",
                plan.shortRun ? " --short (few iterations: figures are rough)" : "", build,
                int(std::thread::hardware_concurrency()));
    printTable(rows);
    std::fflush(stdout);
    return 0;
}
