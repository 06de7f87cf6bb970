#pragma once

// An in-process service for the service tests: the settings in a sandbox,
// the local ports on free numbers, the driver stand-in and a simulated
// device server, and a CServiceObject started on them; a client on its
// request port, and one that sends from another uid.
//
//   ServiceFixture fixture;
//   QVERIFY(fixture.start());                 // per test, before any QSettings
//   DEVICE_INFO info = fixture.record(2, ServiceFixture::SimVendor, ServiceFixture::PrinterPid);
//   QVERIFY(fixture.activate(info) != 0);
//   QCOMPARE(fixture.exchange(frame, 4), expected);
//   fixture.stop();                           // in cleanup()
//
// A test that starts the pieces itself calls prepare() (the sandbox, the
// ports and the stand-in), then startServer() and startService().
//
// The service runs whole, its cleaner thread too: settings times that have
// passed (autoDisconnectAt, usbPortKeyExpiresAt) may vanish at any moment.

#include <service/src/cserviceobject.h>
#include <service/src/servicesettings.h>
#include <service/src/serviceclient/serviceclient.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/vhci/simvhci.h>

#include <core/driver/usbmounteddevice.h>
#include <core/driver/usbmounteddevicelist.h>
#include <core/util/cmutex.h>

#include <tests/support/freeport.h>
#include <tests/support/testsettings.h>

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ServiceTest {

inline constexpr int WaitMs = 10000;

using ::freePort;

// A client connected to port on 127.0.0.1; null when nobody answers.
inline std::unique_ptr<QTcpSocket> connectTo(quint16 port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!client->waitForConnected(5000))
        return nullptr;
    return client;
}

// What the client gets until size bytes have come, and graceMs after, so
// that a reply too long shows too.
inline QByteArray readReply(QTcpSocket &client, qsizetype size, int graceMs = 30)
{
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += client.readAll();
            return received.size() >= size;
        },
        WaitMs);
    QTest::qWait(graceMs);
    return received + client.readAll();
}

// Sends frame to 127.0.0.1:port from a child process running as uid (and
// the same gid, no supplementary groups) and hands back up to replySize
// bytes of the answer. Needs root; the caller's event loop runs meanwhile.
inline QByteArray sendAsUser(uid_t uid, quint16 port, const QByteArray &frame, int replySize)
{
    constexpr int MaxReply = 64;
    if (replySize > MaxReply)
        return "reply too long for the child";
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0)
        return "pipe failed";
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *bytes = frame.constData();
    const size_t size = size_t(frame.size());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the service's threads are not here.
        ::close(result[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
            ::_exit(3);
        for (size_t sent = 0; sent < size;) {
            const ssize_t written = ::write(fd, bytes + sent, size - sent);
            if (written <= 0)
                ::_exit(4);
            sent += size_t(written);
        }
        char reply[MaxReply];
        int got = 0;
        while (got < replySize) {
            const ssize_t n = ::read(fd, reply + got, size_t(replySize - got));
            if (n <= 0)
                break;
            got += int(n);
        }
        (void)!::write(result[1], reply, size_t(got));
        ::_exit(0);
    }
    ::close(result[1]);
    if (pid < 0) {
        ::close(result[0]);
        return "fork failed";
    }
    (void)::fcntl(result[0], F_SETFL, O_NONBLOCK);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    // The service answers in this process's event loop.
    while (clock.elapsed() < WaitMs) {
        char buffer[MaxReply];
        const ssize_t n = ::read(result[0], buffer, sizeof buffer);
        if (n > 0) {
            reply.append(buffer, n);
            continue;
        }
        if (n == 0)
            break;
        QTest::qWait(5);
    }
    ::close(result[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply;
}

// Empty when settings hold every key of expected with its value (as text)
// and none of those whose value is invalid; else the first key that differs.
inline QString settingsMismatch(const QSettings &settings, const QVariantMap &expected)
{
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!it.value().isValid()) {
            if (settings.contains(it.key()))
                return it.key() + QStringLiteral(" is there");
        } else if (settings.value(it.key()).toString() != it.value().toString()) {
            return QStringLiteral("%1 is \"%2\", not \"%3\"")
                .arg(it.key(), settings.value(it.key()).toString(), it.value().toString());
        }
    }
    return QString();
}

// A mounted device the driver does not know, for the decisions made on the
// mounted-device list alone; it leaves the list with the guard.
struct FakeMountedDevice {
    FakeMountedDevice(USBMountedDeviceList &list, const DEVICE_INFO &info, VaraDeviceState state)
        : list(list)
        , device(list.append(std::make_unique<USBMountedDevice>(info, 0)))
    {
        device->setState(state);
    }
    ~FakeMountedDevice()
    {
        // The bridge destroys it itself when a state change makes it ask the driver.
        (void)list.erase(device);
    }
    FakeMountedDevice(const FakeMountedDevice &) = delete;
    FakeMountedDevice &operator=(const FakeMountedDevice &) = delete;

    USBMountedDeviceList &list;
    USBMountedDevice *device;
};

} // namespace ServiceTest

class ServiceFixture
{
public:
    static constexpr uint16_t SimVendor = 0x3A5E;
    static constexpr uint16_t StoragePid = 0x0200;
    static constexpr uint16_t PrinterPid = 0x0400;

    ~ServiceFixture() { stop(); }

    // A new settings sandbox, the stand-in, the simulated server with the
    // built-in table or the one in tableJson (SimDeviceTable's JSON), and
    // the service's init; false with a warning when any of them fails.
    [[nodiscard]] bool start(const QByteArray &tableJson = QByteArray())
    {
        return prepare() && startServer(tableJson) && startService();
    }

    // A new settings sandbox with the local ports on free numbers, and the
    // driver stand-in; no server, no service yet.
    [[nodiscard]] bool prepare()
    {
        stop();
        if (!m_dir.isValid()) {
            qWarning() << "no temporary folder";
            return false;
        }
        m_sandbox = std::make_unique<TestSettingsSandbox>();
        requestPort = ServiceTest::freePort();
        notificationPort = ServiceTest::freePort();
        hostPort = ServiceTest::freePort();
        if (requestPort == 0 || notificationPort == 0 || hostPort == 0 || requestPort == notificationPort
            || hostPort == requestPort || hostPort == notificationPort) {
            qWarning() << "no free local ports";
            return false;
        }
        {
            const auto settings = managerSettings();
            settings->setValue(QStringLiteral("options/requestSrvPort"), requestPort);
            settings->setValue(QStringLiteral("options/notificationSrvPort"), notificationPort);
        }
        // Not the fixed default: services of tests running beside this one
        // would take it from each other.
        serviceSettings()->setValue(QStringLiteral("serviceSrvPort"), hostPort);

        QString error;
        vhci = std::make_unique<SimVhci>();
        const QString socket = m_dir.filePath(QStringLiteral("vhci%1.sock").arg(++m_run));
        if (!vhci->start(socket, &error)) {
            qWarning() << "driver stand-in:" << error;
            return false;
        }
        qputenv("RYX_VHCI_SOCKET", QFile::encodeName(socket));
        return true;
    }

    // The simulated server with the built-in table or the one in tableJson.
    [[nodiscard]] bool startServer(const QByteArray &tableJson = QByteArray(), const SimVersion &version = {},
                                   const SimServerConfig &config = {})
    {
        QString error;
        server = std::make_unique<SimDeviceServer>();
        SimDeviceTable table = SimDeviceTable::builtIn();
        if (!tableJson.isEmpty() && !SimDeviceTable::fromJson(tableJson, table, error)) {
            qWarning() << "device table:" << error;
            return false;
        }
        server->setTable(table);
        server->setVersion(version);
        if (!server->start(config, &error)) {
            qWarning() << "device server:" << error;
            return false;
        }
        return true;
    }

    // A CServiceObject and its init.
    [[nodiscard]] bool startService()
    {
        service = new CServiceObject;
        if (!service->init()) {
            qWarning() << "the service did not start";
            return false;
        }
        return true;
    }

    // The service's shutdown first: every device leaves before the peers go.
    void stop()
    {
        m_client.reset();
        delete service;
        service = nullptr;
        if (server)
            server->stop();
        server.reset();
        if (vhci)
            vhci->stop();
        vhci.reset();
        qunsetenv("RYX_VHCI_SOCKET");
        m_sandbox.reset();
    }

    // A port of the simulated server on 127.0.0.1, for alice.
    DEVICE_INFO record(uint32_t port, uint16_t vendorId, uint16_t productId) const
    {
        DEVICE_INFO info;
        info.server.address = {127, 0, 0, 1};
        info.server.port = server ? server->plainPort() : 0;
        info.tlsPort = server ? server->tlsPort() : 0;
        info.idVendor = vendorId;
        info.idProduct = productId;
        info.portNumber = port;
        info.interfaceNumber = -1;
        info.ownerName = QStringLiteral("alice@pc");
        return info;
    }

    // Activates the port for alice as the dispatch does (without arming
    // anything) and waits for VaraStateActivated; the stand-in's device
    // number, 0 when that fails.
    int activate(DEVICE_INFO &info)
    {
        const ServiceResult result = service->pluginDeviceRequested(&info, PluginByPort, QStringLiteral("alice"));
        if (result != ResultSuccess) {
            qWarning() << "activation gave" << result;
            return 0;
        }
        const auto activated = [&] {
            return service->getDeviceState(&info, info.busno, info.addr) == VaraStateActivated;
        };
        if (!QTest::qWaitFor(activated, ServiceTest::WaitMs)) {
            qWarning() << "the device did not reach state 1";
            return 0;
        }
        return vhciNumber(info);
    }

    // The stand-in's number of the mounted device, once it has it; 0 when
    // the service does not hold the device.
    int vhciNumber(const DEVICE_INFO &info)
    {
        uint32_t instance = 0;
        {
            const USBMountedDeviceList::Locked locked = service->serviceClient()->mountedDevices().locked();
            const USBMountedDevice *device = service->serviceClient()->findMountedDevice(info);
            if (!device)
                return 0;
            instance = device->instance();
        }
        return vhci->waitForDevice(info.busno, info.addr, instance, ServiceTest::WaitMs);
    }

    // The stand-in's state of a device (departed ones too), NoVhciDevice when unknown.
    static constexpr VaraDeviceState NoVhciDevice = VaraDeviceState(0xFFFFFFFFu);
    VaraDeviceState vhciState(int number) const
    {
        const std::optional<SimVhciDevice> device = vhci ? vhci->device(number) : std::nullopt;
        return device ? device->state : NoVhciDevice;
    }

    // The one lasting connection to the request port, made at the first
    // call; null when the port does not answer.
    QTcpSocket *client()
    {
        if (!m_client)
            m_client = ServiceTest::connectTo(requestPort);
        return m_client.get();
    }

    // Writes frame on client() and reads up to replySize bytes; empty when
    // the port does not answer.
    QByteArray exchange(const QByteArray &frame, qsizetype replySize)
    {
        QTcpSocket *socket = client();
        if (!socket)
            return QByteArray();
        socket->write(frame);
        return ServiceTest::readReply(*socket, replySize);
    }

    QString settingsDir() const { return m_sandbox ? m_sandbox->systemDir() : QString(); }

    CServiceObject *service = nullptr;
    std::unique_ptr<SimVhci> vhci;
    std::unique_ptr<SimDeviceServer> server;
    quint16 requestPort = 0;
    quint16 notificationPort = 0;
    // The host-to-host server's, on all addresses.
    quint16 hostPort = 0;

private:
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
    QTemporaryDir m_dir;
    int m_run = 0;
    std::unique_ptr<QTcpSocket> m_client;
};
