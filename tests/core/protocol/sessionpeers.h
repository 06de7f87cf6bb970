/*
 * Gives a session under test something to talk to on loopback and a place to look up what it
 * reported. A test builds a session with recordingSession and afterwards reads the counters and
 * vectors of CallbackLog. The session reaches that log through the certificate callback and
 * through RecordingForwarding; both hold a bare pointer or reference, so the log must outlive the
 * session. ScriptedPeer goes through listen, port and run in that order, then join or destruction,
 * and its script runs on a second thread. listDifference sets the device list a session fetched
 * against the simulator's table.
 */
#pragma once

// Peers for the connection and session tests: the simulated device server
// with a certificate of its own (so a test knows its pin), a recorder of
// what a session hands to its forwarding, another client that holds a
// device, and a scripted one-connection server for answers the simulator
// never gives.

#include <platform/devserver/simdeviceserver.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadeviceserver.h>
#include <core/protocol/varaforwarding.h>
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/records/inaddr.h>
#include <core/records/varaaddress.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline InAddr loopbackInAddr(uint16_t port)
{
    InAddr address;
    address.kind = InAddrIpv4;
    address.ipv4Address = {127, 0, 0, 1};
    address.ipv4Port = port;
    return address;
}

inline VARA_ADDRESS loopbackVaraAddress(uint16_t port)
{
    VARA_ADDRESS address;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    return address;
}

// A throw-away certificate and key in a temporary folder, and its pin.
class TestCertificate
{
public:
    // Has to return true before the paths and the pin are of use. It blocks until the openssl
    // tool, which must be on the PATH, has written both files, and gives false at the first step
    // that fails.
    bool create()
    {
        if (!m_dir.isValid())
            return false;
        m_certFile = m_dir.filePath(QStringLiteral("cert.pem"));
        m_keyFile = m_dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        // -nodes leaves the key unencrypted, so a server can load it without a passphrase. The
        // certificate is self-signed and made anew on each call, hence the short validity of two
        // days.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=sim"),
                       QStringLiteral("-keyout"), m_keyFile, QStringLiteral("-out"), m_certFile});
        // waitForFinished also gives false when openssl could not be started, so a missing tool
        // ends here as well as one that takes longer than 20 seconds.
        if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
            return false;
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(m_certFile);
        if (certificates.isEmpty())
            return false;
        // The pin is the SHA-256 digest of the whole certificate, not of its public key alone, so
        // a new certificate for the same key would have another pin.
        m_pin = certificates.first().digest(QCryptographicHash::Sha256);
        return m_pin.size() == 32;
    }

    QString certFile() const { return m_certFile; }
    QString keyFile() const { return m_keyFile; }
    // Copies the digest into a zero-filled array. Before a successful create() m_pin is empty and
    // the result is 32 zero bytes.
    std::array<uint8_t, 32> pin() const
    {
        std::array<uint8_t, 32> pin{};
        std::copy(m_pin.begin(), m_pin.end(), pin.begin());
        return pin;
    }

private:
    // Removes the folder with both files when the object is destroyed, so the object has to live
    // as long as a server may still read them.
    QTemporaryDir m_dir;
    QString m_certFile;
    QString m_keyFile;
    QByteArray m_pin;
};

// What the session handed to its forwarding.
struct CallbackLog {
    struct Device {
        uint8_t busno = 0;
        uint8_t addr = 0;
        InAddr server;
    };

    // Guards the three vectors below, which a session may fill from another thread than the
    // test's. The two counters are atomic and are used without it.
    std::mutex mutex;
    // Gets an entry from notifyDeviceRemoved and from deviceRemovedMessage alike, so a removal
    // reported both ways counts as two.
    std::vector<Device> removed;
    std::vector<Device> ousted;
    std::vector<varaOusted> oustedEx;
    std::atomic<int> lost{0};
    std::atomic<int> certificateQuestions{0};
    // The answer to each certificate question, refusal by default. It is read without the mutex,
    // so it has to be set before the session can ask.
    bool acceptCertificates = false;

    int removedCount()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return int(removed.size());
    }
    // Adds up the plain and the extended notices: one ownerOusted and one ownerOustedEx give 2.
    int oustedCount()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return int(ousted.size() + oustedEx.size());
    }

    // The returned function captures this, so it must not be called once the log is gone. A
    // question is counted before it is answered, hence refused certificates count too; the
    // certificate itself is not looked at.
    VARADeviceServer::CertificateCallback certificateCallback()
    {
        return [this](x509_st *) {
            ++certificateQuestions;
            return acceptCertificates;
        };
    }
};

// A forwarding that sends no driver request, frees the completions and
// writes every notice into log.
class RecordingForwarding : public VaraForwarding
{
public:
    explicit RecordingForwarding(CallbackLog &log) : m_log(log) {}

    int processURB(QByteArray &, QByteArray &) override { return 0; }
    int sendDriverRequest(uint32_t, uint32_t, QByteArray &, QByteArray &, const QByteArray &) override { return 0; }
    // The request arrives by value in a unique_ptr, so leaving the empty body destroys it.
    void completeDriverRequest(std::unique_ptr<VARARequest>) override {}

    void notifyConnectionLost() override { ++m_log.lost; }
    void notifyDeviceRemoved(uint8_t addr, uint8_t busno, const InAddr &address) override
    {
        record(m_log.removed, addr, busno, address);
    }
    void deviceRemovedMessage(uint8_t addr, uint8_t busno, const InAddr &address) override
    {
        record(m_log.removed, addr, busno, address);
    }
    void ownerOusted(uint8_t addr, uint8_t busno, const InAddr &address) override
    {
        record(m_log.ousted, addr, busno, address);
    }
    void ownerOustedEx(const varaOusted &ousted) override
    {
        const std::lock_guard<std::mutex> guard(m_log.mutex);
        m_log.oustedEx.push_back(ousted);
    }

    // Claims are not tracked: the count stays 0 whatever was added, and a release reports false.
    void addClaim() override {}
    uint32_t claimCount() const override { return 0; }
    bool releaseClaim() override { return false; }

private:
    // The notices pass addr before busno while Device holds busno first, so the braces swap the
    // two on purpose. Keep that order, since both are uint8_t and the compiler would not notice a
    // mix-up.
    void record(std::vector<CallbackLog::Device> &devices, uint8_t addr, uint8_t busno, const InAddr &address)
    {
        const std::lock_guard<std::mutex> guard(m_log.mutex);
        devices.push_back({busno, addr, address});
    }

    CallbackLog &m_log;
};

// A session for 127.0.0.1:port whose certificate questions go to log; with
// forwarding (as the service's sessions) it acts on unsolicited messages
// and its notices go to log too.
inline std::unique_ptr<VARADeviceServer> recordingSession(uint16_t port, CallbackLog &log, bool forwarding)
{
    auto session = std::make_unique<VARADeviceServer>(log.certificateCallback());
    // The session gets the same port twice, as part of its server address and as its plain port,
    // so both lead to the one peer listening there.
    session->setServerAddress(loopbackInAddr(port));
    session->setPlainPort(port);
    if (forwarding)
        session->setForwarding(std::make_unique<RecordingForwarding>(log));
    return session;
}

// Holds a device at the simulator as another client would: a claim from
// its own connection, kept until the object goes.
class Claimer
{
public:
    // Blocks through connecting, sending and waiting for the answer, and gives true for a decoded
    // response with an Ok status. The answer's handle and command are not compared with the
    // request.
    bool claim(const QHostAddress &address, uint16_t port, uint8_t addr, uint8_t busno, const QByteArray &user)
    {
        m_socket.connectToHost(address, port);
        if (!m_socket.waitForConnected(2000))
            return false;
        VaraHeader header;
        header.command = CmdClaimDevice;
        header.handle = 1;
        // The key comes first, then the user name with a closing zero byte. That byte is part of
        // payloadLength: the name "ann" adds 4 bytes to the encoded key.
        QByteArray payload = VaraDeviceKeyCodec::encode({addr, busno}) + user + QByteArray(1, '\0');
        header.payloadLength = uint32_t(payload.size());
        m_socket.write(VaraHeaderCodec::encode(header) + payload);
        QByteArray answer;
        // TCP may deliver the header in pieces, so the bytes are gathered until a whole one is
        // there. Waiting also gets the buffered request sent, as no event loop runs here. A
        // timeout or a closed connection leaves a short answer, which the decoder below refuses.
        while (answer.size() < qsizetype(VaraResponseHeaderCodec::Size) && m_socket.waitForReadyRead(2000))
            answer += m_socket.readAll();
        VaraResponseHeader response;
        return VaraResponseHeaderCodec::decode(answer, response) == ResultSuccess && response.status == VaraStatusOk;
    }

private:
    // The claim is tied to this connection, which closes when the socket is destroyed.
    QTcpSocket m_socket;
};

// Accepts one connection on 127.0.0.1 and plays a script on it from its own
// thread; every read is bounded, so a client that stays silent ends it.
class ScriptedPeer
{
public:
    // Bounds each single wait, not a whole message: a client that sends one byte every two seconds
    // keeps readExact going.
    static constexpr int WaitMs = 3000;

    // Joins before it closes anything, because the script's thread uses both descriptors until it
    // ends. If no client connected, this can take up to WaitMs.
    ~ScriptedPeer()
    {
        if (m_thread.joinable())
            m_thread.join();
        closeClient();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool listen()
    {
        // Kept in the member before it is checked, so the destructor closes the socket even when a
        // later step of listen() fails.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, which lets the system pick a free one; getsockname
        // then writes the chosen port back into address. This way test programs running side by
        // side don't collide on a fixed port.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        return true;
    }

    uint16_t port() const { return m_port; }

    // Call it once, after listen(): assigning to a thread that is still joinable would terminate
    // the program. The script is copied into the thread, but whatever it captured by reference has
    // to last until join().
    void run(std::function<void(ScriptedPeer &)> script)
    {
        m_thread = std::thread([this, script] {
            // Waits for the client with a bound, as accept4 alone would block for good. When
            // nobody connects the thread ends without playing the script.
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, WaitMs) != 1)
                return;
            m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_client >= 0)
                script(*this);
        });
    }

    // Waits for the script to end but leaves the client's connection open, unless the script
    // closed it. After it the test can read what the script stored without a race.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool readRequest(VaraHeader &header, QByteArray &payload)
    {
        char head[VaraHeaderCodec::Size];
        if (!readExact(head, sizeof head))
            return false;
        (void)VaraHeaderCodec::decode(QByteArrayView(head, qsizetype(sizeof head)), header);
        // The length comes from the header just read, so payload is sized before its bytes arrive.
        // After a false result its content is not to be used.
        payload.resize(qsizetype(header.payloadLength));
        return payload.isEmpty() || readExact(payload.data(), size_t(payload.size()));
    }

    bool write(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into a plain false; without it SIGPIPE
        // would end the whole test program.
        return ::send(m_client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // Waits until the client closes (or WaitMs passes).
    void waitForClose()
    {
        char byte;
        pollfd p{m_client, POLLIN, 0};
        // Discards whatever the client still sends, one byte at a time. recv gives 0 once the
        // client has closed and a negative value on an error, and both end the loop.
        while (::poll(&p, 1, WaitMs) == 1 && ::recv(m_client, &byte, 1, 0) > 0) {
        }
    }

    void closeClient()
    {
        if (m_client >= 0)
            ::close(m_client);
        // Marks the connection as gone, so a script can hang up in the middle and the destructor
        // does not close the same descriptor number again.
        m_client = -1;
    }

    static QByteArray response(uint32_t command, uint32_t handle, const QByteArray &payload,
                               uint32_t status = VaraStatusOk, int32_t error = 0)
    {
        VaraResponseHeader header;
        header.command = command;
        header.handle = handle;
        header.payloadLength = uint32_t(payload.size());
        header.status = status;
        header.error = error;
        return VaraResponseHeaderCodec::encode(header) + payload;
    }

    // Built on VaraHeader instead of VaraResponseHeader, and with the handle left at its default,
    // since no request of the client belongs to it.
    static QByteArray unsolicited(uint32_t command, const QByteArray &payload)
    {
        VaraHeader header;
        header.command = command;
        header.payloadLength = uint32_t(payload.size());
        return VaraHeaderCodec::encode(header) + payload;
    }

private:
    bool readExact(char *buffer, size_t size)
    {
        size_t got = 0;
        // recv may return less than was asked for, so it is repeated for the rest, each time after
        // a fresh wait. Silence, a close and an error all give false, with the buffer perhaps
        // partly filled.
        while (got < size) {
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, WaitMs) != 1)
                return false;
            const ssize_t n = ::recv(m_client, buffer + got, size - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }

    int m_listener = -1;
    int m_client = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Compares the session's list with what the simulator exports: keys, ports,
// descriptors, strings and the configuration trees byte by byte. Empty when
// they agree, else what differs.
inline QString listDifference(VARADeviceServer &session, const SimDeviceTable &table, bool withSpeed)
{
    VARADeviceList &list = session.deviceList();
    // The loop below walks the expected devices alone, so this comparison is what catches an extra
    // one in the session's list.
    if (list.count() != size_t(table.devices.size()))
        return QStringLiteral("%1 devices, expected %2").arg(list.count()).arg(table.devices.size());
    for (const SimDevice &expected : table.devices) {
        const QString name = QStringLiteral("device %1: ").arg(expected.port);
        const VARADevice *device = list.find(expected.busno, expected.addr);
        if (!device)
            return name + QStringLiteral("missing");
        if (device->portNumber() != expected.port)
            return name + QStringLiteral("port %1").arg(device->portNumber());
        if (withSpeed && device->speed() != expected.speed)
            return name + QStringLiteral("speed %1").arg(device->speed());
        const UsbDeviceDescriptor *descriptor = device->deviceDescriptor();
        const UsbDeviceDescriptor fields = expected.descriptorFields();
        // Compares the encoded form, so each field the codec writes counts and padding between the
        // members does not.
        if (!descriptor || VaraDeviceDescriptorCodec::encode(*descriptor) != VaraDeviceDescriptorCodec::encode(fields))
            return name + QStringLiteral("device descriptor");
        if (expected.isHub()) {
            // For a hub the session must hold neither configurations nor the string of index 0, so
            // anything found here shows that it asked for them.
            if (!device->configurations().empty() || !device->getStringDescriptor(0).isNull())
                return name + QStringLiteral("a hub was asked for descriptors");
            continue;
        }
        if (device->languageId() != SimDevice::LanguageId)
            return name + QStringLiteral("language %1").arg(device->languageId(), 0, 16);
        for (auto it = expected.strings.constBegin(); it != expected.strings.constEnd(); ++it) {
            if (device->getStringDescriptor(it.key()) != *it)
                return name + QStringLiteral("string %1 is \"%2\"").arg(it.key()).arg(device->getStringDescriptor(it.key()));
        }
        if (device->configurations().size() != size_t(expected.configurations.size()))
            return name + QStringLiteral("%1 configurations").arg(device->configurations().size());
        for (size_t c = 0; c < device->configurations().size(); ++c) {
            const VaraConfigurationNode &node = device->configurations()[c];
            const QByteArray raw = expected.configurations[qsizetype(c)];
            if (QByteArray(reinterpret_cast<const char *>(node.bytes.data()), 9) != raw.left(9))
                return name + QStringLiteral("configuration %1 head").arg(c);
            // The interfaces and endpoints in the order of the raw descriptor.
            std::vector<QByteArray> interfaces;
            std::vector<std::vector<QByteArray>> endpoints;
            // Each USB descriptor starts with its length and its type, so adding the length leads
            // to the next: a configuration at 0, an interface at 9, an endpoint of 7 bytes at 18,
            // the next one at 25. A length of 0 would never advance and ends the walk.
            for (qsizetype pos = 0; pos + 2 <= raw.size() && uint8_t(raw[pos]) != 0; pos += uint8_t(raw[pos])) {
                const uint8_t type = uint8_t(raw[pos + 1]);
                if (type == 4) {
                    interfaces.push_back(raw.mid(pos, 9));
                    // Keeps endpoints[i] in step with interfaces[i]. Alternate settings have
                    // interface descriptors of their own and thus get entries of their own.
                    endpoints.emplace_back();
                } else if (type == 5 && !endpoints.empty()) {
                    // Takes 7 bytes for an ordinary endpoint and at most 9 for a longer one.
                    // Descriptors of other types are passed over.
                    endpoints.back().push_back(raw.mid(pos, std::min<int>(uint8_t(raw[pos]), 9)));
                }
            }
            if (node.interfaces.size() != interfaces.size())
                return name + QStringLiteral("configuration %1: %2 interfaces").arg(c).arg(node.interfaces.size());
            for (size_t i = 0; i < interfaces.size(); ++i) {
                const VaraInterfaceNode &interface = node.interfaces[i];
                if (QByteArray(reinterpret_cast<const char *>(interface.bytes.data()), 9) != interfaces[i])
                    return name + QStringLiteral("configuration %1 interface %2").arg(c).arg(i);
                if (interface.endpoints.size() != endpoints[i].size())
                    return name + QStringLiteral("configuration %1 interface %2 endpoints").arg(c).arg(i);
                for (size_t e = 0; e < endpoints[i].size(); ++e) {
                    const VaraEndpointNode &endpoint = interface.endpoints[e];
                    // Uses the node's own size, so an endpoint with the right bytes but the wrong
                    // length differs too.
                    if (QByteArray(reinterpret_cast<const char *>(endpoint.bytes.data()), endpoint.size)
                        != endpoints[i][e])
                        return name + QStringLiteral("configuration %1 interface %2 endpoint %3").arg(c).arg(i).arg(e);
                }
            }
        }
    }
    return QString();
}
