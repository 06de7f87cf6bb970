// Measures the URB road (driver stand-in, ryxservice, simulated device
// server, back) beside what this machine does without it: one TCP loopback
// hop between two threads, and memcpy for the decoder. Prints one table.
//
//   ryxbench           the full run, about a minute
//   ryxbench --short   every figure from a few iterations, for CI
//
// The servers and the stand-in run in this process; the service is a
// process of its own, so that its memory and CPU time are its own. Every
// port is a free one on 127.0.0.1 and the settings live in a temporary
// folder: the run touches nothing of the host's.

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
#include <core/util/settingskeys.h>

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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ServerCount = 4;
constexpr int DevicesPerServer = 5;
constexpr int StartTimeoutMs = 20000;
constexpr int StopTimeoutMs = 20000;
// A plug-in claims the device on the server before the service answers.
constexpr int PluginReplyTimeoutMs = 30000;
constexpr int UrbTimeoutMs = 10000;
constexpr uint32_t LatencySize = 64;
constexpr uint32_t Sizes[] = {512, 4096, 16384, 65536};
constexpr int Windows[] = {1, 8};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "ryxbench: %s\n", qPrintable(why));
    std::exit(1);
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
    return plan;
}

// 127.0.0.1 for the first server, 127.0.0.2 for the second...
QHostAddress serverAddress(int server)
{
    return QHostAddress(quint32(0x7F000001 + server));
}

// The pieces of the road of one run, stopped by the destructor.
class Road
{
public:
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
        configurePorts();

        QByteArray json = R"({"devices": [)";
        for (int port = 1; port <= DevicesPerServer; ++port)
            json += QByteArray(port > 1 ? ", " : "") + R"({"kind": "echo", "port": )" + QByteArray::number(port)
                + "}";
        json += "]}";
        QString error;
        if (!SimDeviceTable::fromJson(json, m_table, error))
            fail(QStringLiteral("device table: ") + error);
        for (int i = 0; i < ServerCount; ++i) {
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

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks: the fields count from its ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = double(fields[11].toULongLong() + fields[12].toULongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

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

Throughput roadThroughput(SimVhci &vhci, int number, uint32_t size, int window, const Plan &plan)
{
    const std::optional<SimVhciDevice> device = vhci.device(number);
    if (!device || device->bulkOut == 0 || device->bulkIn == 0)
        fail(QStringLiteral("device %1 has no bulk pair").arg(number));
    const uint64_t pairs = std::max<uint64_t>(uint64_t(window) * 4, plan.throughputBytes / size / plan.turns);
    const double seconds = plan.throughputSeconds / plan.turns;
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
        std::thread writer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stop && sent < messages) {
                changed.wait(lock, [&] { return stop || sent - received < uint64_t(window); });
                if (stop)
                    break;
                ++sent;
                lock.unlock();
                if (!writeAll(pair.client, out.data(), size))
                    fail(QStringLiteral("loopback echo broke"));
                lock.lock();
            }
        });
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (received == sent && (sent == messages || stop))
                    break;
            }
            if (!readAll(pair.client, in.data(), size))
                fail(QStringLiteral("loopback echo broke"));
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            if (secondsSince(start) >= turnSeconds)
                stop = true;
            changed.notify_all();
        }
        writer.join();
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
// One turn's round trips, in microseconds, appended to samples.
void roadLatency(SimVhci &vhci, int number, const Plan &plan, std::vector<double> &samples)
{
    VaraUrbRecord urb;
    urb.transferType = VaraUrbCodec::TransferControl;
    urb.bmRequestType = 0x21;
    urb.bRequest = 0x09;
    urb.wLength = uint16_t(LatencySize);
    urb.length = uint32_t(VaraUrbCodec::SetupSize) + LatencySize;
    urb.data = QByteArray(qsizetype(LatencySize), '\x21');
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
// ratio, the budget and whether it is met.
struct Row
{
    std::string what;
    std::string road;
    std::string baseline;
    std::string ratio;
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

void printTable(std::vector<Row> rows)
{
    rows.insert(rows.begin(), Row{"measure", "road", "baseline", "ratio", "budget", ""});
    size_t width[5] = {};
    for (const Row &row : rows) {
        width[0] = std::max(width[0], row.what.size());
        width[1] = std::max(width[1], row.road.size());
        width[2] = std::max(width[2], row.baseline.size());
        width[3] = std::max(width[3], row.ratio.size());
        width[4] = std::max(width[4], row.budget.size());
    }
    for (const Row &row : rows) {
        const std::string line = format(row.what, width[0], true) + "  " + format(row.road, width[1], false) + "  "
            + format(row.baseline, width[2], false) + "  " + format(row.ratio, width[3], false) + "  "
            + format(row.budget, width[4], true) + "  " + row.verdict;
        std::printf("%s\n", line.substr(0, line.find_last_not_of(' ') + 1).c_str());
    }
}

std::string sizeName(uint32_t size)
{
    return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

} // namespace

int main(int argc, char *argv[])
{
    tuneAllocatorForUrbs();
    QCoreApplication app(argc, argv);
    // The stand-in's and the servers' progress lines would cut into the table.
    QLoggingCategory::setFilterRules(QStringLiteral("ryx.*=false"));
    const QStringList arguments = app.arguments().mid(1);
    for (const QString &argument : arguments) {
        if (argument != QLatin1String("--short")) {
            std::fprintf(stderr, "usage: ryxbench [--short]\n");
            return 2;
        }
    }
    const Plan plan = planFor(arguments.contains(QLatin1String("--short")));
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Row> rows;
    Road road;
    road.start();
    // Settled, before any device.
    QThread::msleep(plan.shortRun ? 200 : 1000);
    const uint64_t idleKiB = residentKiB(road.servicePid());

    const int device = road.activate(0, 1);
    const double cpuBefore = cpuSeconds(road.servicePid());
    uint64_t forwarded = 0;
    for (uint32_t size : Sizes) {
        for (int window : Windows) {
            Throughput through;
            Throughput loopback;
            for (int turn = 0; turn < plan.turns; ++turn) {
                through += roadThroughput(road.vhci(), device, size, window, plan);
                loopback += tcpThroughput(size, window, plan);
            }
            forwarded += through.urbs;
            const double ratio = through.megabytesPerSecond() / loopback.megabytesPerSecond();
            Row row{"bulk " + sizeName(size) + ", " + std::to_string(window) + " in flight (MB/s)",
                    format("%.1f", through.megabytesPerSecond()), format("%.1f", loopback.megabytesPerSecond()),
                    format("%.2f", ratio), "", ""};
            if (size == 65536) {
                const double need = window == 8 ? 0.5 : 1.0 / 3.0;
                row.budget = window == 8 ? "ratio >= 0.50" : "ratio >= 0.33";
                row.verdict = ratio >= need ? "met" : "MISSED";
            }
            rows.push_back(row);
        }
    }
    const double cpuAfter = cpuSeconds(road.servicePid());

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
                    format("%.1f", tcpRound.medianMicroseconds), format("%.2f", latencyRatio), "ratio <= 3.00",
                    latencyRatio <= 3.0 ? "met" : "MISSED"});
    rows.push_back({"control 64 B round trip, 99th percentile (us)", format("%.1f", roadRound.p99Microseconds),
                    format("%.1f", tcpRound.p99Microseconds),
                    format("%.2f", roadRound.p99Microseconds / tcpRound.p99Microseconds), "", ""});

    const Decoding decode = decoding(plan);
    rows.push_back({format("decoding, typical data at %.2f of its size (MB/s out)", decode.ratio),
                    format("%.1f", decode.decodeMegabytesPerSecond), format("%.1f", decode.memcpyMegabytesPerSecond),
                    format("%.3f", decode.decodeMegabytesPerSecond / decode.memcpyMegabytesPerSecond),
                    ">= 200 MB/s", decode.decodeMegabytesPerSecond >= 200 ? "met" : "MISSED"});

    rows.push_back({"service CPU time per forwarded URB (us)",
                    format("%.1f", forwarded ? (cpuAfter - cpuBefore) * 1e6 / double(forwarded) : 0.0), "", "", "",
                    ""});

    for (int server = 0; server < ServerCount; ++server) {
        for (uint32_t port = 1; port <= DevicesPerServer; ++port) {
            if (server != 0 || port != 1)
                (void)road.activate(server, port);
        }
    }
    QThread::msleep(plan.shortRun ? 200 : 1000);
    const uint64_t busyKiB = residentKiB(road.servicePid());
    const double idleMiB = double(idleKiB) / 1024.0;
    const double addedMiB = (double(busyKiB) - double(idleKiB)) / 1024.0;
    rows.push_back({"service resident memory, idle (MiB)", format("%.1f", idleMiB), "", "", "< 30 MiB",
                    idleMiB < 30 ? "met" : "MISSED"});
    rows.push_back({"  added by 20 devices on 4 servers (MiB)", format("%.1f", addedMiB), "", "", "< 10 MiB",
                    addedMiB < 10 ? "met" : "MISSED"});

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char *build = " in a sanitizer build (figures are not the product's)";
#elif !defined(NDEBUG)
    const char *build = " in a debug build (figures are not the product's)";
#else
    const char *build = "";
#endif
    std::printf("ryxbench%s%s: %d cores, road = stand-in -> ryxservice -> device server -> back; baseline = one "
                "TCP loopback hop (memcpy for decoding)\n",
                plan.shortRun ? " --short (few iterations: figures are rough)" : "", build,
                int(std::thread::hardware_concurrency()));
    printTable(rows);
    std::fflush(stdout);
    return 0;
}
