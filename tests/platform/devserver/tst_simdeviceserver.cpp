/*
 * Runs a SimDeviceServer inside the test process and talks to it over real loopback sockets,
 * checking answers down to single bytes. init() starts a fresh server for each test row and
 * cleanup() stops it, so versions, tables, claims and answer options set in one row never reach
 * the next. Requests go out through RawClient, which frames them with the protocol codecs and
 * reads with a time limit. Tests shape the server through its setters, then compare what the
 * client receives, or consult the request log when they must know that a request has arrived.
 */
#include <platform/devserver/simdeviceserver.h>

#include <core/protocol/huffman.h>
#include <core/protocol/varacontrolurb.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/protocol/varadevicelistcodec.h>
#include <core/protocol/varaheadercodec.h>
#include <core/protocol/varaousted.h>
#include <core/protocol/varaoustedcodec.h>
#include <core/protocol/varaportkeyblockcodec.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/vararesponseheadercodec.h>
#include <core/protocol/varatestclaimcodec.h>
#include <core/protocol/varaurbcodec.h>
#include <core/protocol/varaversioncodec.h>
#include <core/records/varaisopacketcodec.h>
#include <core/util/bytes.h>
#include <core/util/deadline.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// For answers that are expected. Tests that want to prove silence pass a much shorter limit,
// because they always wait it out in full.
constexpr int AnswerTimeoutMs = 3000;

// A minimal device-server client: one socket (optionally TLS), requests
// built and answers parsed with the product's codecs, every read bounded.
class RawClient
{
public:
    struct Message
    {
        // Set from the handle: next() takes a message with handle 0 as sent by the server on its
        // own account, anything else as the answer to a request.
        bool unsolicited = false;
        VaraResponseHeader response; // when !unsolicited
        VaraHeader header;           // when unsolicited
        QByteArray payload;
    };

    // Lets a test return early from a failed QVERIFY without leaving a socket open. The object
    // owns its descriptor and TLS handles, so it must not be copied.
    ~RawClient() { close(); }

    // Connects over IPv4 only. The descriptor is stored even when connect() fails, and close()
    // then releases it. Call it on a new or closed client, since an open descriptor would be
    // overwritten.
    bool connectTo(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    // Blocking TLS with a receive time-out, so a server that never answers
    // fails the handshake instead of hanging the test.
    bool connectTls(uint16_t port, int timeoutMs)
    {
        if (!connectTo(port))
            return false;
        // Whole seconds and the rest in microseconds: 3000 ms gives 3 and 0, 300 ms gives 0 and
        // 300000.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        // Stays in force after the handshake and is then the only limit on TLS reads, because
        // readExact() does not use its own time-out there.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_context = SSL_CTX_new(TLS_client_method());
        // Removes the AES-GCM suites from the list for TLS 1.2 and older; the suites of TLS 1.3
        // are not governed by this call.
        SSL_CTX_set_cipher_list(m_context, "DEFAULT:!AESGCM");
        // The context keeps OpenSSL's default for clients, which does not verify the peer, so the
        // self-signed certificate from initTestCase() is accepted.
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        const bool ok = SSL_connect(m_ssl) == 1;
        // OpenSSL keeps its errors in a queue per thread. Entries left by a failed handshake could
        // be mistaken for the result of a later call.
        ERR_clear_error();
        return ok;
    }

    // Can be called repeatedly: the members are reset, so the destructor finds nothing to do after
    // an explicit close. The SSL object does not own the descriptor given to SSL_set_fd(), which
    // is why it is closed separately. No TLS shutdown is sent; the server just sees the connection
    // end.
    void close()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_context)
            SSL_CTX_free(m_context);
        m_ssl = nullptr;
        m_context = nullptr;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // A partial write counts as failure, as the tests have no use for half a request.
    bool sendRaw(const QByteArray &bytes)
    {
        if (m_ssl)
            return SSL_write(m_ssl, bytes.constData(), int(bytes.size())) == int(bytes.size());
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
        // SIGPIPE would end the whole test program.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // The payload length is derived from the payload, so a request built here is always
    // consistent. Malformed ones go through sendRaw(). The flags field depends on the command:
    // isochronousParts() passes its packet count in it.
    bool send(uint32_t command, uint32_t handle, const QByteArray &payload = QByteArray(), uint32_t flags = 0)
    {
        VaraHeader header;
        header.flags = flags;
        header.command = command;
        header.handle = handle;
        header.payloadLength = uint32_t(payload.size());
        return sendRaw(VaraHeaderCodec::encode(header) + payload);
    }

    // 0: all bytes; otherwise what ended the read early.
    enum class Read { Ok, Closed, Reset, TimedOut };
    // Collects exactly size bytes, however the server cut them. On an early end, *got tells how
    // many had arrived, and those bytes are gone from the stream. On a plain socket the time-out
    // covers the whole read, so a server that sends byte by byte cannot extend it.
    Read readExact(char *buffer, size_t size, int timeoutMs, size_t *got = nullptr)
    {
        size_t done = 0;
        const Deadline deadline{uint64_t(timeoutMs)};
        Read result = Read::Ok;
        while (done < size) {
            ssize_t n = 0;
            if (m_ssl) {
                n = SSL_read(m_ssl, buffer + done, int(size - done));
                ERR_clear_error();
                // The TLS branch does not tell an orderly end from an error or an expired receive
                // time-out; all three come back as Closed.
                if (n <= 0) {
                    result = Read::Closed;
                    break;
                }
            } else {
                pollfd pfd{m_fd, POLLIN, 0};
                // Each pass waits only for what is left of the deadline.
                if (::poll(&pfd, 1, int(deadline.remaining().count())) <= 0) {
                    result = Read::TimedOut;
                    break;
                }
                n = ::recv(m_fd, buffer + done, size - done, 0);
                // Kept apart from Closed so that abruptClose() can tell an RST from a FIN.
                if (n < 0 && errno == ECONNRESET) {
                    result = Read::Reset;
                    break;
                }
                if (n <= 0) {
                    result = Read::Closed;
                    break;
                }
            }
            done += size_t(n);
            // Counts receive calls that brought data, not messages; splitWrites() uses it to see
            // that an answer came in pieces.
            ++m_reads;
        }
        if (got)
            *got = done;
        return result;
    }

    // Reads one message in up to three steps: the bytes both header forms share, the rest of a
    // response header if the handle is not 0, then the payload. The limit applies to each step, so
    // the total may reach three times timeoutMs. Returns nothing on time-out, on a closed or reset
    // connection and on an excessive length.
    std::optional<Message> next(int timeoutMs = AnswerTimeoutMs)
    {
        char head[VaraResponseHeaderCodec::Size];
        // When nothing arrives at all, no byte is consumed and the stream stays aligned. That is
        // why a test can call next(100) to prove silence and go on using the connection.
        if (readExact(head, VaraHeaderCodec::Size, timeoutMs) != Read::Ok)
            return std::nullopt;
        Message message;
        message.unsolicited = getU32Be(head, VaraHeaderCodec::OffHandleBe) == 0;
        uint32_t length = 0;
        if (message.unsolicited) {
            (void)VaraHeaderCodec::decode(QByteArrayView(head, qsizetype(VaraHeaderCodec::Size)), message.header);
            length = message.header.payloadLength;
        } else {
            // Appends to the bytes already in head, so the decoder below sees the response header
            // in one piece.
            if (readExact(head + VaraHeaderCodec::Size, VaraResponseHeaderCodec::Size - VaraHeaderCodec::Size,
                          timeoutMs)
                != Read::Ok)
                return std::nullopt;
            (void)VaraResponseHeaderCodec::decode(QByteArrayView(head, qsizetype(sizeof head)), message.response);
            length = message.response.payloadLength;
        }
        // Checked before the resize: a garbled length field could otherwise ask for up to 4 GiB.
        if (length > 16 * 1024 * 1024)
            return std::nullopt;
        message.payload.resize(qsizetype(length));
        if (length > 0 && readExact(message.payload.data(), length, timeoutMs) != Read::Ok)
            return std::nullopt;
        return message;
    }

    // Returns whatever message comes next without matching it to the handle. With several requests
    // outstanding the caller has to compare the handle itself.
    std::optional<Message> request(uint32_t command, uint32_t handle, const QByteArray &payload = QByteArray(),
                                   uint32_t flags = 0)
    {
        if (!send(command, handle, payload, flags))
            return std::nullopt;
        return next();
    }

    // How the connection ends: after at most timeoutMs, having read *got bytes.
    Read readToEnd(size_t *got, int timeoutMs)
    {
        // The buffer is much larger than any answer these tests read with it, so the read ends
        // through the connection or the time-out. A result of Ok would mean that 64 KiB had
        // arrived.
        QByteArray sink(65536, '\0');
        return readExact(sink.data(), size_t(sink.size()), timeoutMs, got);
    }

    // What one receive call gets once data is there (plain sockets only).
    QByteArray receiveOnce(int timeoutMs)
    {
        // Calls recv() once on purpose, without collecting, so that the size shows how the server
        // grouped its writes. The result is empty on time-out, on a closed connection and on an
        // error.
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return QByteArray();
        QByteArray bytes(65536, '\0');
        const ssize_t n = ::recv(m_fd, bytes.data(), size_t(bytes.size()), 0);
        bytes.resize(n > 0 ? qsizetype(n) : 0);
        return bytes;
    }

    int reads() const { return m_reads; }

private:
    int m_fd = -1;
    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    // Runs on for the life of the object; close() does not reset it.
    int m_reads = 0;
};

// The address comes first, then busno: device 2 behind busno 1 becomes 02 01. Claims append the
// user name through extra.
QByteArray deviceKeyPayload(uint8_t addr, uint8_t busno, const QByteArray &extra = QByteArray())
{
    QByteArray payload;
    payload.append(char(addr));
    payload.append(char(busno));
    return payload + extra;
}

// The endpoint address carries the direction. For an IN endpoint such as 0x81, maxLength is what
// may come back and data is empty; for an OUT endpoint such as 0x02, data is what is sent and the
// tests pass 0 for maxLength.
QByteArray bulkUrb(uint8_t addr, uint8_t busno, uint8_t endpoint, uint32_t maxLength, const QByteArray &data)
{
    VaraUrbRecord urb;
    urb.addr = addr;
    urb.busno = busno;
    urb.endpoint = endpoint;
    urb.transferType = VaraUrbCodec::TransferBulk;
    urb.maxLength = maxLength;
    urb.length = uint32_t(data.size());
    urb.data = data;
    return VaraUrbCodec::encode(urb);
}

QByteArray controlUrb(uint8_t addr, uint8_t busno, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                      uint16_t wIndex, uint16_t wLength)
{
    VaraUrbRecord urb;
    urb.addr = addr;
    urb.busno = busno;
    urb.transferType = VaraUrbCodec::TransferControl;
    // Only the direction bit of the request type is kept, as control transfers use endpoint 0:
    // 0xA1 counts as IN, 0x21 as OUT.
    urb.endpoint = bmRequestType & VaraUrbCodec::EndpointIn;
    urb.maxLength = wLength;
    // Just the setup packet and no data after it, so this helper suits IN requests and requests
    // without a data stage.
    urb.length = uint32_t(VaraUrbCodec::SetupSize);
    urb.bmRequestType = bmRequestType;
    urb.bRequest = bRequest;
    urb.wValue = wValue;
    urb.wIndex = wIndex;
    urb.wLength = wLength;
    return VaraUrbCodec::encode(urb);
}

// A Command Block Wrapper of the Bulk-Only Transport.
QByteArray cbw(uint32_t tag, uint32_t hostLength, bool hostIn, const QByteArray &cb)
{
    // The wrapper has a fixed size of 31 bytes: 15 of header and 16 for the command. A shorter
    // command leaves zeros behind it, and byte 13, the logical unit, stays 0.
    QByteArray w(31, '\0');
    // Stored low byte first, the signature reads "USBC" on the wire. The tag that follows comes
    // back in the status, which is how the tests match the two.
    putU32Le(w.data(), 0, 0x43425355);
    putU32Le(w.data(), 4, tag);
    putU32Le(w.data(), 8, hostLength);
    w[12] = char(hostIn ? 0x80 : 0);
    w[14] = char(cb.size());
    // Replaces as many bytes as it inserts, so the size stays 31: a 10-byte command fills bytes 15
    // to 24.
    w.replace(15, cb.size(), cb);
    return w;
}

QByteArray readWrite10(bool write, uint32_t lba, uint16_t blocks)
{
    // SCSI fields are big-endian, unlike those of the wrapper around them: the block address is in
    // bytes 2 to 5, the count in bytes 7 and 8. With blocks of 512 bytes, a count of 2 moves 1024
    // bytes, which is the host length the caller puts in the wrapper.
    QByteArray c(10, '\0');
    c[0] = char(write ? 0x2A : 0x28);
    putU32Be(c.data(), 2, lba);
    putU16Be(c.data(), 7, blocks);
    return c;
}

// The built-in devices.
constexpr uint8_t StorageAddr = 1, StorageBusno = 1;
// Bit 7 of an endpoint address is the direction, set for IN: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 towards the device.
constexpr uint8_t StorageOut = 0x02, StorageIn = 0x81;
// A busno of 0 means a port of the server itself; the storage device with busno 1 sits behind the
// hub.
constexpr uint8_t PrinterAddr = 2, PrinterBusno = 0;
constexpr uint8_t AudioAddr = 3, AudioBusno = 0;
constexpr uint8_t EchoAddr = 4, EchoBusno = 0;
// Both addresses use endpoint number 1 and differ only in direction. What is written to the first
// can be read from the second.
constexpr uint8_t EchoOut = 0x01, EchoIn = 0x81;

} // namespace

class Tst_simdeviceserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void versionAnswers_data();
    void versionAnswers();
    void deviceListForms_data();
    void deviceListForms();
    void portKeys_data();
    void portKeys();
    void configurationInTwoSteps_data();
    void configurationInTwoSteps();
    void stringDescriptors_data();
    void stringDescriptors();
    void bulkEcho();
    void heldBulkInAndUnlink();
    void interruptReportOnce();
    void hidClassRequests_data();
    void hidClassRequests();
    void massStorageThroughUrbs();
    void isochronousParts_data();
    void isochronousParts();
    void testClaimNamesOtherOwner();
    void ipv6OwnerAddress();
    void compressedAnswers_data();
    void compressedAnswers();
    void unsolicitedMessages_data();
    void unsolicitedMessages();
    void requestLogWait();
    void splitWrites_data();
    void splitWrites();
    void coalescedWrites();
    void answerShapes_data();
    void answerShapes();
    void abruptClose_data();
    void abruptClose();
    void hostileHeaderDropsOnlyThatClient_data();
    void hostileHeaderDropsOnlyThatClient();
    void tlsSessionAndStalledHandshake();

private:
    // Asked from the server each time, since each row has a new server and init() sets no port in
    // the configuration.
    uint16_t port() const { return m_server->plainPort(); }

    // Holds the certificate and key for the whole run. The servers made in init() get the paths,
    // so the directory has to outlast them.
    QTemporaryDir m_dir;
    QString m_certFile;
    QString m_keyFile;
    std::unique_ptr<SimDeviceServer> m_server;
};

void Tst_simdeviceserver::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_certFile = m_dir.filePath(QStringLiteral("cert.pem"));
    m_keyFile = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    // One self-signed certificate serves all tests. It is valid for two days, enough for a run,
    // and -nodes leaves the key without a passphrase, so no prompt can block the start.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=sim"),
                   QStringLiteral("-keyout"), m_keyFile, QStringLiteral("-out"), m_certFile});
    // Also false when the openssl program cannot be started, so a missing tool fails here and not
    // later in a TLS test.
    QVERIFY(openssl.waitForFinished(20000));
    QCOMPARE(openssl.exitCode(), 0);
}

void Tst_simdeviceserver::init()
{
    m_server = std::make_unique<SimDeviceServer>();
    SimServerConfig config;
    config.certFile = m_certFile;
    config.keyFile = m_keyFile;
    config.connection.handshakeTimeoutMs = 2000;
    QString error;
    QVERIFY2(m_server->start(config, &error), qPrintable(error));
    QVERIFY(m_server->plainPort() != 0);
    QVERIFY(m_server->tlsPort() != 0);
}

void Tst_simdeviceserver::cleanup()
{
    // Times the destructor alone; resetting the pointer is what stops the server.
    QElapsedTimer timer;
    timer.start();
    m_server.reset();
    // Every test ends with a stop: it must not hang on open connections.
    QVERIFY(timer.elapsed() < 2000);
}

void Tst_simdeviceserver::versionAnswers_data()
{
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<bool>("onlyExtended");
    QTest::addColumn<uint32_t>("status");
    QTest::addColumn<int32_t>("error");
    // Also selects the decoder in the test: 16 bytes is the extended form, 6 the short one.
    QTest::addColumn<int>("length");

    QTest::newRow("get version") << uint32_t(CmdGetVersion) << false << uint32_t(VaraStatusOk) << 0 << 6;
    // The refusal still carries a version body of 6 bytes; only status and error tell the client
    // to ask again with the extended command.
    QTest::newRow("get version refused, ask for ex")
        << uint32_t(CmdGetVersion) << true << uint32_t(VaraStatusSystemError) << int32_t(VaraSysUseVersionEx) << 6;
    QTest::newRow("get version ex") << uint32_t(CmdGetVersionEx) << true << uint32_t(VaraStatusOk) << 0 << 16;
    QTest::newRow("get version ex2") << uint32_t(CmdGetVersionEx2) << false << uint32_t(VaraStatusOk) << 0 << 16;
}

void Tst_simdeviceserver::versionAnswers()
{
    QFETCH(uint32_t, command);
    QFETCH(bool, onlyExtended);
    QFETCH(uint32_t, status);
    QFETCH(int32_t, error);
    QFETCH(int, length);

    SimVersion version;
    version.major = 8;
    version.minor = 1;
    // Has its top bit set, so a codec that treated the field as signed or cut it to a byte would
    // fail the comparison.
    version.patch = 0xFFF5;
    version.build = 4711;
    version.serverName = "NAMEOF8B";
    version.onlyExtended = onlyExtended;
    m_server->setVersion(version);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    const auto answer = client.request(command, 0x11223344);
    QVERIFY(answer && !answer->unsolicited);
    // An answer repeats the command of its request with the response bit added and returns the
    // handle unchanged.
    QCOMPARE(answer->response.command, command | VaraResponseBit);
    QCOMPARE(answer->response.handle, 0x11223344u);
    QCOMPARE(answer->response.status, status);
    QCOMPARE(answer->response.error, error);
    QCOMPARE(answer->payload.size(), length);

    VaraVersion decoded;
    // Build number and server name exist only in the extended form, so they are compared only
    // there.
    if (length == 16) {
        QCOMPARE(VaraVersionExCodec::decode(answer->payload, decoded), ResultSuccess);
        QCOMPARE(decoded.build, uint16_t(4711));
        QCOMPARE(decoded.serverName, QByteArray("NAMEOF8B"));
    } else {
        QCOMPARE(VaraVersionCodec::decode(answer->payload, decoded), ResultSuccess);
    }
    QCOMPARE(decoded.major, uint16_t(8));
    QCOMPARE(decoded.patch, uint16_t(0xFFF5));
}

void Tst_simdeviceserver::deviceListForms_data()
{
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<uint8_t>("storageSpeed");
    // The short entries have no speed field, and the decoded value is then expected to be 0.
    QTest::newRow("list 2: 20-byte entries without speed") << uint32_t(CmdGetDeviceDescriptorList) << uint8_t(0);
    QTest::newRow("list 29: 22-byte entries with speed") << uint32_t(CmdGetDeviceDescriptorList2) << uint8_t(3);
}

void Tst_simdeviceserver::deviceListForms()
{
    QFETCH(uint32_t, command);
    QFETCH(uint8_t, storageSpeed);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    const auto answer = client.request(command, 7);
    QVERIFY(answer);
    QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    const size_t entry = VaraDeviceListCodec::entrySize(command);
    // Six devices in the built-in table: the entries take 120 bytes in the 20-byte form and 132 in
    // the 22-byte form, after the head.
    QCOMPARE(size_t(answer->payload.size()), VaraDeviceListCodec::HeadSize + 6 * entry);

    VaraDeviceList list;
    QCOMPARE(VaraDeviceListCodec::decode(answer->payload, command, list), ResultSuccess);
    // The checks below rely on the order of the entries: hub, storage, HID device, printer. A
    // change in the built-in table has to be followed here.
    QCOMPARE(list.entries.size(), size_t(6));
    // Hub on port 1, the two devices behind it as 1001 and 1002 (addr + 1000 * busno).
    QCOMPARE(list.entries[0].descriptor.bDeviceClass, uint8_t(9));
    QCOMPARE(varaPortNumber({list.entries[1].addr, list.entries[1].busno}), 1001u);
    QCOMPARE(varaPortNumber({list.entries[2].addr, list.entries[2].busno}), 1002u);
    const VaraDeviceListEntry &storage = list.entries[1];
    QCOMPARE(storage.descriptor.idVendor, uint16_t(0x3A5E));
    QCOMPARE(storage.descriptor.idProduct, uint16_t(0x0200));
    QCOMPARE(storage.descriptor.bcdUSB, uint16_t(0x0200));
    QCOMPARE(storage.speed, storageSpeed);
    QCOMPARE(storage.flags, uint8_t(0));
    // The composite HID device is an interface-association device.
    QCOMPARE(list.entries[2].descriptor.bDeviceClass, uint8_t(0xEF));
    // The printer has two configurations.
    QCOMPARE(list.entries[3].descriptor.bNumConfigurations, uint8_t(2));
}

// The two list commands treat a device without a valid key differently: 29 lists it with a flag, 2
// leaves it out. For rows that are not listed, the last column is not looked at.
void Tst_simdeviceserver::portKeys_data()
{
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<QString>("form"); // none, sha1, md5
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("staleTag");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("rejected");

    const uint32_t list2 = CmdGetDeviceDescriptorList2;
    const uint32_t list1 = CmdGetDeviceDescriptorList;
    QTest::newRow("29, no key: flagged") << list2 << "none" << QByteArray() << false << true << true;
    QTest::newRow("29, SHA-1 right key") << list2 << "sha1" << QByteArray("s3cret") << false << true << false;
    QTest::newRow("29, SHA-1 right key, tag of another handle")
        << list2 << "sha1" << QByteArray("s3cret") << true << true << true;
    QTest::newRow("29, SHA-1 wrong key") << list2 << "sha1" << QByteArray("guess") << false << true << true;
    QTest::newRow("29, MD5 right key") << list2 << "md5" << QByteArray("s3cret") << false << true << false;
    QTest::newRow("29, MD5 wrong key") << list2 << "md5" << QByteArray("guess") << false << true << true;
    QTest::newRow("2, no key: hidden") << list1 << "none" << QByteArray() << false << false << false;
    QTest::newRow("2, MD5 right key: shown") << list1 << "md5" << QByteArray("s3cret") << false << true << false;
    QTest::newRow("2, MD5 wrong key: hidden") << list1 << "md5" << QByteArray("guess") << false << false << false;
}

void Tst_simdeviceserver::portKeys()
{
    QFETCH(uint32_t, command);
    QFETCH(QString, form);
    QFETCH(QByteArray, key);
    QFETCH(bool, staleTag);
    QFETCH(bool, listed);
    QFETCH(bool, rejected);

    SimDeviceTable table = SimDeviceTable::builtIn();
    // Only the printer's port gets a key, so the other five devices show whether the check spills
    // over to ports without one.
    table.ports[PrinterAddr].key = "s3cret";
    m_server->setTable(table);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    const uint32_t versionHandle = 0x0A0B0C0D;
    // The SHA-1 form binds its tag to the handle of this version request, so it has to come before
    // the list request on the same connection.
    QVERIFY(client.request(CmdGetVersion, versionHandle));

    std::array<QByteArray, VaraPortKeyBlockCodec::PortCount> keys;
    // Ports count from 1 and the array from 0, so the key for port 2 goes into element 1.
    keys[PrinterAddr - 1] = key;
    // A client may send keys for ports where nothing is plugged in; this one must have no effect
    // on the list.
    keys[4] = "key of an empty port";
    QByteArray block;
    // Adding staleTag raises the handle by 0 or 1. The stale row thus uses 0x0A0B0C0E, which is
    // the handle of the list request itself, and it has to be refused too.
    if (form == QLatin1String("sha1"))
        block = VaraPortKeyBlockCodec::encodeSha1(keys, VaraPortKeyBlockCodec::handleTag(versionHandle + staleTag));
    else if (form == QLatin1String("md5"))
        block = VaraPortKeyBlockCodec::encodeMd5(keys);

    // With the form "none" the block is empty, and the request goes out without a payload.
    const auto answer = client.request(command, versionHandle + 1, block);
    QVERIFY(answer);
    QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    VaraDeviceList list;
    QCOMPARE(VaraDeviceListCodec::decode(answer->payload, command, list), ResultSuccess);
    const auto printer = std::find_if(list.entries.begin(), list.entries.end(), [](const VaraDeviceListEntry &e) {
        return e.addr == PrinterAddr && e.busno == PrinterBusno;
    });
    QCOMPARE(printer != list.entries.end(), listed);
    // Only the printer may disappear, leaving 5 of the 6 devices.
    QCOMPARE(list.entries.size(), size_t(listed ? 6 : 5));
    if (listed)
        QCOMPARE(bool(printer->flags & VaraDeviceListCodec::FlagKeyRejected), rejected);
    // Devices on ports without a key are never flagged.
    for (const VaraDeviceListEntry &entry : list.entries) {
        if (entry.addr != PrinterAddr || entry.busno != PrinterBusno)
            QCOMPARE(entry.flags, uint8_t(0));
    }
}

void Tst_simdeviceserver::configurationInTwoSteps_data()
{
    QTest::addColumn<uint8_t>("addr");
    QTest::addColumn<uint8_t>("busno");
    QTest::addColumn<uint8_t>("index");
    // 0 marks the rows where the device has no such configuration and stalls.
    QTest::addColumn<int>("totalLength");

    // 9 bytes of configuration, 9 of interface and two endpoints of 7 each make 32.
    QTest::newRow("storage, configuration 0") << StorageAddr << StorageBusno << uint8_t(0) << 32;
    QTest::newRow("printer, second configuration") << PrinterAddr << PrinterBusno << uint8_t(1) << 25;
    QTest::newRow("printer, no third configuration: stall") << PrinterAddr << PrinterBusno << uint8_t(2) << 0;
}

void Tst_simdeviceserver::configurationInTwoSteps()
{
    QFETCH(uint8_t, addr);
    QFETCH(uint8_t, busno);
    QFETCH(uint8_t, index);
    QFETCH(int, totalLength);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    // The way a USB host enumerates: it first asks for the 9-byte head, which holds the total
    // length, and then for the whole set with that length.
    const auto head = client.request(
        CmdSubmitUrb, 21, VARAControlUrb::getConfigurationDescriptor(addr, busno, index, 9).toRecord());
    QVERIFY(head);
    QCOMPARE(head->response.command, uint32_t(CmdSubmitUrb | VaraResponseBit));
    if (totalLength == 0) {
        QCOMPARE(head->response.status, uint32_t(VaraStatusSystemError));
        // A stalled endpoint is reported as a system error of the broken pipe kind, matching
        // EPIPE, which Linux uses for a stall.
        QCOMPARE(head->response.error, int32_t(VaraSysBrokenPipe));
        return;
    }
    QCOMPARE(head->payload.size(), 9);
    QCOMPARE(uint8_t(head->payload.at(1)), uint8_t(2));
    // The total length is at offset 2 and little-endian, as in USB descriptors generally.
    const uint16_t total = getU16Le(head->payload.constData(), 2);
    QCOMPARE(int(total), totalLength);

    const auto full = client.request(
        CmdSubmitUrb, 22, VARAControlUrb::getConfigurationDescriptor(addr, busno, index, total).toRecord());
    QVERIFY(full);
    QCOMPARE(full->response.status, uint32_t(VaraStatusOk));
    QCOMPARE(full->payload.size(), totalLength);
    QCOMPARE(full->payload.left(9), head->payload);
}

void Tst_simdeviceserver::stringDescriptors_data()
{
    QTest::addColumn<uint8_t>("index");
    QTest::addColumn<uint16_t>("length");
    QTest::addColumn<QByteArray>("expected"); // empty: stall

    // A length of 4, the descriptor type 3 and one language, 0x0409, low byte first.
    QTest::newRow("language list") << uint8_t(0) << uint16_t(255) << QByteArray::fromHex("04030904");
    // 0x22 is 34: two bytes of head and 16 characters of two bytes each. The expected text is the
    // memory of a UTF-16 literal, so it matches the wire order on a little-endian host.
    QTest::newRow("product") << uint8_t(2) << uint16_t(255)
                             << QByteArray("\x22\x03", 2) + QByteArray::fromRawData(
                                    reinterpret_cast<const char *>(u"Sim Mass Storage"), 32);
    // The first byte still says 34 although only 4 bytes come back. A short read cuts the
    // descriptor without rewriting its length.
    QTest::newRow("cut at wLength") << uint8_t(2) << uint16_t(4) << QByteArray("\x22\x03S\0", 4);
    QTest::newRow("unknown index stalls") << uint8_t(9) << uint16_t(255) << QByteArray();
}

void Tst_simdeviceserver::stringDescriptors()
{
    QFETCH(uint8_t, index);
    QFETCH(uint16_t, length);
    QFETCH(QByteArray, expected);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    VARAControlUrb urb = VARAControlUrb::getStringDescriptor(StorageAddr, StorageBusno, index, length);
    // The language list is asked for with language 0, while the texts themselves need the language
    // the device offers.
    urb.setIndex(index == 0 ? 0 : SimDevice::LanguageId);
    const auto answer = client.request(CmdSubmitUrb, 30, urb.toRecord());
    QVERIFY(answer);
    if (expected.isEmpty()) {
        QCOMPARE(answer->response.status, uint32_t(VaraStatusSystemError));
        QCOMPARE(answer->response.error, int32_t(VaraSysBrokenPipe));
    } else {
        QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
        // Compared as hex, so that a mismatch prints readable bytes.
        QCOMPARE(answer->payload.toHex(' '), expected.toHex(' '));
    }
}

void Tst_simdeviceserver::bulkEcho()
{
    RawClient client;
    QVERIFY(client.connectTo(port()));
    // Three transfers out, read back as one stream: a read may end inside a
    // transfer, span several, or take one whole.
    const QByteArray parts[] = {"written ", "to bulk", " OUT"};
    uint32_t handle = 40;
    for (const QByteArray &part : parts) {
        const auto out = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, EchoOut, 0, part));
        QVERIFY(out);
        QCOMPARE(out->response.status, uint32_t(VaraStatusOk));
    }
    const QByteArray data = parts[0] + parts[1] + parts[2];
    // The three parts hold 8, 7 and 4 bytes, 19 together. This read takes 5 from inside the first
    // one, and the next, with room for 512, gets the 14 that are left.
    const auto first = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, EchoIn, 5, {}));
    const auto rest = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, EchoIn, 512, {}));
    QVERIFY(first && rest);
    QCOMPARE(first->payload, data.left(5));
    QCOMPARE(rest->payload, data.mid(5));
    const auto whole = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, EchoOut, 0, parts[1]));
    QVERIFY(whole);
    // Asks for exactly the 7 bytes of the transfer before it. A correct answer also shows that the
    // earlier reads left nothing behind.
    const auto again = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, EchoIn, 7, {}));
    QVERIFY(again);
    QCOMPARE(again->payload, parts[1]);

    // The device has no endpoint 0x85. The transfer is refused as one that cannot be submitted,
    // which is a different error from the stall of an existing endpoint.
    const auto wrongEndpoint = client.request(CmdSubmitUrb, handle++, bulkUrb(EchoAddr, EchoBusno, 0x85, 8, {}));
    QVERIFY(wrongEndpoint);
    QCOMPARE(wrongEndpoint->response.status, uint32_t(VaraStatusInternalError));
    QCOMPARE(wrongEndpoint->response.error, int32_t(VaraInternalCannotSubmitUrb));
}

void Tst_simdeviceserver::heldBulkInAndUnlink()
{
    RawClient reader;
    RawClient writer;
    QVERIFY(reader.connectTo(port()));
    QVERIFY(writer.connectTo(port()));

    // An IN with nothing to read waits; an unlinked one never gets an answer.
    QVERIFY(reader.send(CmdSubmitUrb, 50, bulkUrb(EchoAddr, EchoBusno, EchoIn, 64, {})));
    QVERIFY(reader.send(CmdSubmitUrb, 51, bulkUrb(EchoAddr, EchoBusno, EchoIn, 64, {})));
    // Waits on the log instead of sleeping, so both reads are known to have reached the server
    // before one of them is withdrawn.
    QVERIFY(m_server->requestLog().waitForCount(CmdSubmitUrb, 2, AnswerTimeoutMs));
    QVERIFY(!reader.next(100));
    // The payload names the transfer to withdraw by its handle, here 50, in four big-endian bytes.
    QByteArray unlink(4, '\0');
    putU32Be(unlink.data(), 0, 50);
    // The next message on this connection has to be the answer to the unlink itself. A late answer
    // to handle 50 would arrive here and fail the comparison.
    const auto unlinked = reader.request(CmdUnlinkUrb, 52, unlink);
    QVERIFY(unlinked);
    QCOMPARE(unlinked->response.command, uint32_t(CmdUnlinkUrb | VaraResponseBit));
    QCOMPARE(unlinked->response.status, uint32_t(VaraStatusOk));

    // Data from another connection completes the URB that is still held.
    const auto out = writer.request(CmdSubmitUrb, 53, bulkUrb(EchoAddr, EchoBusno, EchoOut, 0, "late"));
    QVERIFY(out);
    const auto held = reader.next();
    QVERIFY(held);
    // The data goes to 51, the transfer still waiting, and is not lost on the withdrawn 50.
    QCOMPARE(held->response.handle, 51u);
    QCOMPARE(held->payload, QByteArray("late"));
}

void Tst_simdeviceserver::interruptReportOnce()
{
    RawClient client;
    QVERIFY(client.connectTo(port()));
    VaraUrbRecord urb;
    // Address 2 behind busno 1 is the composite HID device, and this endpoint delivers its
    // keyboard reports of 8 bytes.
    urb.addr = 2;
    urb.busno = 1;
    urb.endpoint = 0x81;
    urb.transferType = VaraUrbCodec::TransferInterrupt;
    urb.maxLength = 8;
    const auto report = client.request(CmdSubmitUrb, 55, VaraUrbCodec::encode(urb));
    QVERIFY(report);
    QCOMPARE(report->payload.toHex(), QByteArray("0200040000000000"));
    // Nothing changes on the keyboard: the next IN waits.
    QVERIFY(client.send(CmdSubmitUrb, 56, VaraUrbCodec::encode(urb)));
    // The read stays pending on purpose; the claim below is what completes it, under its own
    // handle 56.
    QVERIFY(!client.next(150));

    // The driver of a new claim gets the report again.
    const auto claimed = client.request(CmdClaimDevice, 57, deviceKeyPayload(2, 1));
    QVERIFY(claimed);
    QCOMPARE(claimed->response.status, uint32_t(VaraStatusOk));
    // The answer to the claim comes first and the report for the waiting read after it. The test
    // depends on that order.
    const auto again = client.next();
    QVERIFY(again);
    QCOMPARE(again->response.handle, 56u);
    QCOMPARE(again->payload.toHex(), QByteArray("0200040000000000"));
}

void Tst_simdeviceserver::hidClassRequests_data()
{
    QTest::addColumn<uint8_t>("bmRequestType");
    QTest::addColumn<uint8_t>("bRequest");
    QTest::addColumn<uint16_t>("wValue");
    QTest::addColumn<uint16_t>("wIndex");
    QTest::addColumn<uint16_t>("wLength");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QByteArray>("payload"); // hex

    // 0x21 is a class request to an interface without data towards the host; 0xA1 below is the
    // same kind with data coming back.
    QTest::newRow("SET_IDLE, interface 0") << uint8_t(0x21) << uint8_t(0x0A) << uint16_t(0) << uint16_t(0)
                                           << uint16_t(0) << true << QByteArray();
    QTest::newRow("SET_PROTOCOL boot, interface 0") << uint8_t(0x21) << uint8_t(0x0B) << uint16_t(0) << uint16_t(0)
                                                    << uint16_t(0) << true << QByteArray();
    // The high byte of wValue is the report type, 1 for input, and the low byte the report id.
    // wIndex selects the interface: 0 for the keyboard, 1 for the mouse.
    QTest::newRow("GET_REPORT input, keyboard") << uint8_t(0xA1) << uint8_t(0x01) << uint16_t(0x0100) << uint16_t(0)
                                                << uint16_t(8) << true << QByteArray("0200040000000000");
    // Up to 64 bytes are allowed but the report has only 4. The answer has to be short and must
    // not be padded.
    QTest::newRow("GET_REPORT input, mouse") << uint8_t(0xA1) << uint8_t(0x01) << uint16_t(0x0100) << uint16_t(1)
                                             << uint16_t(64) << true << QByteArray("0105fb00");
    QTest::newRow("GET_REPORT of an interface it lacks: stall")
        << uint8_t(0xA1) << uint8_t(0x01) << uint16_t(0x0100) << uint16_t(2) << uint16_t(8) << false << QByteArray();
}

void Tst_simdeviceserver::hidClassRequests()
{
    QFETCH(uint8_t, bmRequestType);
    QFETCH(uint8_t, bRequest);
    QFETCH(uint16_t, wValue);
    QFETCH(uint16_t, wIndex);
    QFETCH(uint16_t, wLength);
    QFETCH(bool, taken);
    QFETCH(QByteArray, payload);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    const auto answer =
        client.request(CmdSubmitUrb, 58, controlUrb(2, 1, bmRequestType, bRequest, wValue, wIndex, wLength));
    QVERIFY(answer);
    // An interface the device does not have leads to a stall, so there is no payload to compare.
    if (!taken) {
        QCOMPARE(answer->response.status, uint32_t(VaraStatusSystemError));
        QCOMPARE(answer->response.error, int32_t(VaraSysBrokenPipe));
        return;
    }
    QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    QCOMPARE(answer->payload.toHex(), payload);
}

// The RAM disk through the server's URBs as the kernel's driver sends them;
// what one claimant wrote the next one reads.
void Tst_simdeviceserver::massStorageThroughUrbs()
{
    RawClient first;
    QVERIFY(first.connectTo(port()));
    // Get Max LUN: the single byte 00 means that logical unit 0 is the only one.
    const auto maxLun = first.request(CmdSubmitUrb, 80, controlUrb(StorageAddr, StorageBusno, 0xA1, 0xFE, 0, 0, 1));
    QVERIFY(maxLun);
    QCOMPARE(maxLun->payload.toHex(), QByteArray("00"));
    QVERIFY(first.request(CmdClaimDevice, 81, deviceKeyPayload(StorageAddr, StorageBusno)));

    // The status read waits until the command and its data are in.
    QVERIFY(first.send(CmdSubmitUrb, 82, bulkUrb(StorageAddr, StorageBusno, StorageIn, 13, {})));
    // A write of two blocks from block 2 on, 1024 bytes with tag 0x11. The answer read here
    // belongs to this transfer, as the status read sent before it is still held back.
    const auto command = first.request(CmdSubmitUrb, 83,
                                       bulkUrb(StorageAddr, StorageBusno, StorageOut, 0,
                                               cbw(0x11, 1024, false, readWrite10(true, 2, 2))));
    QVERIFY(command);
    QCOMPARE(command->response.status, uint32_t(VaraStatusOk));
    QByteArray pattern(1024, '\0');
    // 251 does not divide the block size, so the second block begins with 10 (512 modulo 251) and
    // not with 0. Swapped or repeated blocks would therefore show up.
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i % 251);
    // The command alone must not release the status, because its data is still to come.
    QVERIFY(!first.next(150));
    for (uint32_t part = 0; part < 2; ++part) {
        QVERIFY(first.send(CmdSubmitUrb, 84 + part,
                           bulkUrb(StorageAddr, StorageBusno, StorageOut, 0, pattern.mid(part * 512, 512))));
    }
    // Three answers are due, for the data transfers 84 and 85 and the status read 82. The loop
    // sorts them by handle, because their order is not part of the test.
    for (int i = 0; i < 3; ++i) {
        const auto answer = first.next();
        QVERIFY(answer);
        if (answer->response.handle == 82) {
            // The status wrapper starts with "USBS", repeats the tag at offset 4 and ends with the
            // result in byte 12, where 0 means passed.
            QCOMPARE(answer->payload.left(4), QByteArray("USBS"));
            QCOMPARE(getU32Le(answer->payload.constData(), 4), 0x11u);
            QCOMPARE(answer->payload.at(12), '\0');
        } else {
            QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
        }
    }
    QVERIFY(first.request(CmdReleaseDevice, 86, deviceKeyPayload(StorageAddr, StorageBusno)));
    first.close();

    // A new connection with a claim of its own, so the data read back must have been kept by the
    // device and not by the session.
    RawClient second;
    QVERIFY(second.connectTo(port()));
    QVERIFY(second.request(CmdClaimDevice, 90, deviceKeyPayload(StorageAddr, StorageBusno)));
    QVERIFY(second.request(CmdSubmitUrb, 91,
                           bulkUrb(StorageAddr, StorageBusno, StorageOut, 0,
                                   cbw(0x22, 1024, true, readWrite10(false, 2, 2)))));
    // A read has three stages here: the command, the 1024 bytes of data and then the 13-byte
    // status, each in a transfer of its own.
    const auto read = second.request(CmdSubmitUrb, 92, bulkUrb(StorageAddr, StorageBusno, StorageIn, 1024, {}));
    QVERIFY(read);
    QCOMPARE(read->payload, pattern);
    const auto status = second.request(CmdSubmitUrb, 93, bulkUrb(StorageAddr, StorageBusno, StorageIn, 13, {}));
    QVERIFY(status);
    QCOMPARE(getU32Le(status->payload.constData(), 4), 0x22u);
    QCOMPARE(status->payload.at(12), '\0');

    // A broken CBW stalls the endpoints until the reset recovery.
    QVERIFY(second.request(CmdSubmitUrb, 94, bulkUrb(StorageAddr, StorageBusno, StorageOut, 0, "not a CBW")));
    const auto stalled = second.request(CmdSubmitUrb, 95, bulkUrb(StorageAddr, StorageBusno, StorageIn, 13, {}));
    QVERIFY(stalled);
    QCOMPARE(stalled->response.error, int32_t(VaraSysBrokenPipe));
    // The recovery of the Bulk-Only Transport in its order: the class reset 0xFF, then clearing
    // the halt on the IN and on the OUT endpoint.
    for (const QByteArray &control :
         {controlUrb(StorageAddr, StorageBusno, 0x21, 0xFF, 0, 0, 0),
          controlUrb(StorageAddr, StorageBusno, 0x02, 0x01, 0, StorageIn, 0),
          controlUrb(StorageAddr, StorageBusno, 0x02, 0x01, 0, StorageOut, 0)}) {
        const auto answer = second.request(CmdSubmitUrb, 96, control);
        QVERIFY(answer);
        QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    }
    // The SCSI command TEST UNIT READY has opcode 0 and moves no data, so the status can be read
    // right after the command. Tag 0x33 shows that it belongs to this command and not to the
    // broken one.
    const QByteArray testUnitReady(6, '\0');
    QVERIFY(second.request(CmdSubmitUrb, 97,
                           bulkUrb(StorageAddr, StorageBusno, StorageOut, 0, cbw(0x33, 0, false, testUnitReady))));
    const auto ready = second.request(CmdSubmitUrb, 98, bulkUrb(StorageAddr, StorageBusno, StorageIn, 13, {}));
    QVERIFY(ready);
    QCOMPARE(getU32Le(ready->payload.constData(), 4), 0x33u);
    QCOMPARE(ready->payload.at(12), '\0');
}

void Tst_simdeviceserver::isochronousParts_data()
{
    QTest::addColumn<int>("parts");
    QTest::newRow("one answer") << 1;
    QTest::newRow("two intermediate responses and the final one") << 3;
}

void Tst_simdeviceserver::isochronousParts()
{
    QFETCH(int, parts);
    SimAnswerOptions options;
    // Tells the server over how many answers to spread the packets of one transfer.
    options.isoParts = parts;
    m_server->setAnswerOptions(options);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    VaraUrbRecord urb;
    urb.addr = AudioAddr;
    urb.busno = AudioBusno;
    urb.endpoint = 0x82;
    urb.transferType = VaraUrbCodec::TransferIsochronous;
    // Room for 8 packets of 96 bytes, 768 in all.
    urb.maxLength = 8 * 96;
    const uint32_t packets = 8;
    // The number of packets travels in the flags field of the request header.
    QVERIFY(client.send(CmdSubmitUrb, 60, VaraUrbCodec::encode(urb), packets));

    uint32_t seen = 0;
    for (int part = 0; part < parts; ++part) {
        const auto answer = client.next();
        QVERIFY(answer);
        // All parts carry the handle of the one request. Only the last repeats its command; those
        // before it come as intermediate responses.
        QCOMPARE(answer->response.handle, 60u);
        QCOMPARE(answer->response.command,
                 uint32_t((part + 1 < parts ? CmdIntermediateResponse : CmdSubmitUrb) | VaraResponseBit));
        // In an answer, the flags field says how many packets this part holds. How 8 packets are
        // divided among 3 parts is left open, and only the sum is checked at the end.
        const uint32_t count = answer->response.flags;
        QVERIFY(count > 0 && count < packets + 1);
        // The packet records come first, all together, and the data of 96 bytes per packet after
        // them.
        QCOMPARE(size_t(answer->payload.size()), count * (VaraIsoPacketCodec::Size + 96));
        // Offsets count from the data of this part, packet after packet.
        for (uint32_t i = 0; i < count; ++i) {
            VaraIsoPacket packet;
            QCOMPARE(VaraIsoPacketCodec::decode(
                         QByteArrayView(answer->payload).sliced(qsizetype(i * VaraIsoPacketCodec::Size)), packet),
                     ResultSuccess);
            // The third packet of a part has offset 192, and the count starts again at 0 in the
            // next part.
            QCOMPARE(packet.dataOffset, int32_t(i * 96));
            QCOMPARE(packet.word2, 96u);
        }
        seen += count;
    }
    QCOMPARE(seen, packets);
    // After the final answer the transfer is over, and nothing more may follow.
    QVERIFY(!client.next(100));
}

void Tst_simdeviceserver::testClaimNamesOtherOwner()
{
    RawClient owner;
    RawClient other;
    QVERIFY(owner.connectTo(port()));
    QVERIFY(other.connectTo(port()));

    // The name field is longer than the name: the server has to stop at the zero byte and report
    // "alice" without the rest.
    const auto claimed = owner.request(CmdClaimDevice2, 70, deviceKeyPayload(StorageAddr, StorageBusno, QByteArray("alice\0junk", 10)), 1);
    QVERIFY(claimed);
    QCOMPARE(claimed->response.status, uint32_t(VaraStatusOk));
    const auto busy = other.request(CmdClaimDevice, 71, deviceKeyPayload(StorageAddr, StorageBusno));
    QVERIFY(busy);
    QCOMPARE(busy->response.status, uint32_t(VaraStatusInternalError));
    // A claim held by another connection is refused as busy, an internal status and not a system
    // error.
    QCOMPARE(busy->response.error, int32_t(VaraInternalDeviceBusy));

    const auto seenByOther = other.request(CmdTestClaimDevice2, 72, deviceKeyPayload(StorageAddr, StorageBusno));
    QVERIFY(seenByOther);
    VaraTestClaimReply reply;
    QCOMPARE(VaraTestClaimCodec::decode(seenByOther->payload, reply), ResultSuccess);
    QVERIFY(reply.flags & VaraTestClaimCodec::FlagInUse);
    QVERIFY(reply.hasOwner);
    QCOMPARE(reply.ownerAddressType, VaraTestClaimCodec::AddressTypeIpv4);
    // The owner's address is given in network order in the first four bytes, here 127.0.0.1.
    QCOMPARE(getU32Be(reply.ownerAddress.data(), 0), uint32_t(INADDR_LOOPBACK));
    QCOMPARE(reply.ownerUserName, QByteArray("alice"));

    // The owner itself sees the device as free for it, with no owner named.
    const auto seenByOwner = owner.request(CmdTestClaimDevice, 73, deviceKeyPayload(StorageAddr, StorageBusno));
    QVERIFY(seenByOwner);
    // The reply shrinks to its flags when there is no other owner to name.
    QCOMPARE(seenByOwner->payload.size(), qsizetype(VaraTestClaimCodec::FlagsSize));

    // A client that goes away gives its claims back.
    owner.close();
    // The server notices the closed socket in its own time, so the state is polled. Owner 0 means
    // unclaimed.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->state().owner(StorageAddr, StorageBusno), 0, AnswerTimeoutMs);
    const auto free = other.request(CmdTestClaimDevice2, 74, deviceKeyPayload(StorageAddr, StorageBusno));
    QVERIFY(free);
    QCOMPARE(VaraTestClaimCodec::decode(free->payload, reply), ResultSuccess);
    QCOMPARE(reply.flags & VaraTestClaimCodec::FlagInUse, 0u);
}

void Tst_simdeviceserver::ipv6OwnerAddress()
{
    // A separate server, because init() starts the shared one without the IPv6 option.
    SimDeviceServer server;
    SimServerConfig config;
    config.ipv6 = true;
    QString error;
    if (!server.start(config, &error))
        QSKIP(qPrintable(QStringLiteral("no IPv6 loopback here: ") + error));

    // RawClient connects over IPv4 only, so the owner uses a Qt socket and builds its request by
    // hand.
    QTcpSocket owner;
    owner.connectToHost(QHostAddress::LocalHostIPv6, server.plainPort());
    QVERIFY(owner.waitForConnected(AnswerTimeoutMs));
    VaraHeader claim;
    claim.command = CmdClaimDevice;
    claim.handle = 160;
    const QByteArray key = deviceKeyPayload(PrinterAddr, PrinterBusno, "bob");
    claim.payloadLength = uint32_t(key.size());
    owner.write(VaraHeaderCodec::encode(claim) + key);
    QVERIFY(owner.waitForBytesWritten(AnswerTimeoutMs));
    QVERIFY(server.requestLog().waitFor(CmdClaimDevice, AnswerTimeoutMs));
    // The log shows that the request arrived, not that it was carried out, so the claim itself is
    // awaited as well.
    QTRY_VERIFY_WITH_TIMEOUT(server.state().owner(PrinterAddr, PrinterBusno) != 0, AnswerTimeoutMs);

    RawClient other;
    // Comes over IPv4 to the same port: the server takes both kinds of address and still names the
    // owner by its IPv6 one.
    QVERIFY(other.connectTo(server.plainPort()));
    const auto answer = other.request(CmdTestClaimDevice2, 161, deviceKeyPayload(PrinterAddr, PrinterBusno));
    QVERIFY(answer);
    VaraTestClaimReply reply;
    QCOMPARE(VaraTestClaimCodec::decode(answer->payload, reply), ResultSuccess);
    QVERIFY(reply.hasOwner);
    QCOMPARE(reply.ownerAddressType, VaraTestClaimCodec::AddressTypeIpv6);
    const Q_IPV6ADDR loopback = QHostAddress(QHostAddress::LocalHostIPv6).toIPv6Address();
    // Compares all 16 bytes of the address.
    QVERIFY(std::equal(std::begin(loopback.c), std::end(loopback.c), reply.ownerAddress.begin()));
    QCOMPARE(reply.ownerUserName, QByteArray("bob"));
}

void Tst_simdeviceserver::compressedAnswers_data()
{
    QTest::addColumn<bool>("connectionWide");
    QTest::newRow("compression on for the connection") << true;
    QTest::newRow("compression on for the device") << false;
}

void Tst_simdeviceserver::compressedAnswers()
{
    QFETCH(bool, connectionWide);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    // Asks for up to 255 bytes. The same record is sent twice, plain and compressed, so the first
    // answer is the reference for the second.
    const QByteArray record = VARAControlUrb::getConfigurationDescriptor(2, 1, 0, 255).toRecord();
    const auto plain = client.request(CmdSubmitUrb, 80, record);
    QVERIFY(plain);
    QCOMPARE(plain->response.status, uint32_t(VaraStatusOk));

    if (connectionWide) {
        SimAnswerOptions options;
        options.compress = true;
        QVERIFY(m_server->waitForConnections(1, AnswerTimeoutMs));
        // Set for this connection alone while it is open, and effective from its next request on.
        m_server->setConnectionAnswerOptions(m_server->connectionIds().first(), options);
    } else {
        SimDeviceTable table = SimDeviceTable::builtIn();
        // The alternative switch sits on the device, in a table that replaces the current one
        // under the open connection.
        table.find(2, 1)->compressed = true;
        m_server->setTable(table);
    }
    const auto compressed = client.request(CmdSubmitUrb, 81, record);
    QVERIFY(compressed);
    QCOMPARE(compressed->response.status, uint32_t(VaraStatusCompressed));
    // More room than the configuration needs; the result tells how much of it was filled.
    QByteArray decoded(4096, '\0');
    const CompressedReadResult result =
        readCompressed(compressed->payload, reinterpret_cast<uint8_t *>(decoded.data()), size_t(decoded.size()));
    // complete has to hold as well, otherwise a cut stream could pass for a short answer.
    QVERIFY(result.complete);
    QCOMPARE(decoded.left(qsizetype(result.decoded)), plain->payload);

    // Answers that are not the device's traffic stay plain unless the connection asks.
    const auto version = client.request(CmdGetVersion, 82);
    QVERIFY(version);
    QCOMPARE(version->response.status, uint32_t(connectionWide ? VaraStatusCompressed : VaraStatusOk));
}

void Tst_simdeviceserver::unsolicitedMessages_data()
{
    // Picks the sending function in the test. Command 19 has two bodies, the 2-byte device key and
    // the longer 8-byte form, so the command alone does not tell them apart.
    QTest::addColumn<int>("form"); // 0 device removed, 1 short ousted, 2 long ousted
    QTest::addColumn<uint32_t>("command");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("17 device removed") << 0 << uint32_t(CmdDeviceRemoved) << QByteArray::fromHex("0101");
    QTest::newRow("19 owner ousted, device key") << 1 << uint32_t(CmdOwnerOusted) << QByteArray::fromHex("0101");
    QTest::newRow("19 owner ousted, varaOusted")
        << 2 << uint32_t(CmdOwnerOusted) << QByteArray::fromHex("010180000000003c");
}

void Tst_simdeviceserver::unsolicitedMessages()
{
    QFETCH(int, form);
    QFETCH(uint32_t, command);
    QFETCH(QByteArray, payload);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    // connect() succeeds as soon as the kernel has queued the connection, before the server
    // accepts it. Without this wait the list of ids might still be empty.
    QVERIFY(m_server->waitForConnections(1, AnswerTimeoutMs));
    const int id = m_server->connectionIds().first();
    varaOusted ousted;
    // Decoded from the same bytes the row expects, so the message has to survive decoding and
    // encoding unchanged.
    QCOMPARE(VaraOustedCodec::decode(QByteArray::fromHex("010180000000003c"), ousted), ResultSuccess);
    const bool sent = form == 0 ? m_server->sendDeviceRemoved(id, 1, 1)
        : form == 1             ? m_server->sendOwnerOusted(id, 1, 1)
                                : m_server->sendOwnerOustedEx(id, ousted);
    QVERIFY(sent);
    // An id that is not in use makes the call return false. Nothing extra reaches the client,
    // whose next message is the one checked below.
    QVERIFY(!m_server->sendDeviceRemoved(id + 100, 1, 1));

    const auto message = client.next();
    QVERIFY(message);
    QVERIFY(message->unsolicited);
    QCOMPARE(message->header.command, command);
    QCOMPARE(message->header.version, VaraProtocolVersion);
    QCOMPARE(message->payload.toHex(), payload.toHex());
}

void Tst_simdeviceserver::requestLogWait()
{
    RawClient client;
    QVERIFY(client.connectTo(port()));
    // Sends after 100 ms, so that waitFor() is normally already blocked when the request comes and
    // has to be woken by it.
    std::thread sender([&client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QByteArray counter(4, '\0');
        putU32Be(counter.data(), 0, 0xC0FFEE);
        (void)client.send(CmdHeartbeat, 90, counter);
    });
    const std::optional<SimLoggedRequest> logged = m_server->requestLog().waitFor(CmdHeartbeat, AnswerTimeoutMs);
    // Joined before the first check: a failing QVERIFY returns at once, and destroying a thread
    // that is still joinable would end the program. It also hands the client back to this thread
    // alone.
    sender.join();
    QVERIFY(logged);
    QCOMPARE(logged->handle, 90u);
    QCOMPARE(logged->payloadLength, 4u);
    QCOMPARE(logged->payload.toHex(), QByteArray("00c0ffee"));
    QCOMPARE(logged->connectionId, m_server->connectionIds().first());
    // A heartbeat is answered with the counter it brought.
    const auto echo = client.next();
    QVERIFY(echo);
    QCOMPARE(echo->payload.toHex(), QByteArray("00c0ffee"));

    QElapsedTimer timer;
    timer.start();
    // Nobody sends this command, so the wait has to run its full 100 ms and then give up. The
    // lower bound of 90 leaves room for timer granularity.
    QVERIFY(!m_server->requestLog().waitFor(CmdGetHostName, 100));
    QVERIFY(timer.elapsed() >= 90 && timer.elapsed() < 2000);
}

void Tst_simdeviceserver::splitWrites_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("chunkSize");
    // The chunk size belongs to the second row; here it is 1, in keeping with the mode.
    QTest::newRow("byte by byte") << int(SimAnswerOptions::WriteMode::ByteByByte) << 1;
    QTest::newRow("chunks of 5") << int(SimAnswerOptions::WriteMode::Chunks) << 5;
}

void Tst_simdeviceserver::splitWrites()
{
    QFETCH(int, mode);
    QFETCH(int, chunkSize);
    SimAnswerOptions options;
    options.writeMode = SimAnswerOptions::WriteMode(mode);
    options.chunkSize = chunkSize;
    // Set before the client connects, so the whole exchange is under the chosen mode.
    m_server->setAnswerOptions(options);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    const auto answer = client.request(CmdGetDeviceDescriptorList2, 100);
    QVERIFY(answer);
    VaraDeviceList list;
    QCOMPARE(VaraDeviceListCodec::decode(answer->payload, CmdGetDeviceDescriptorList2, list), ResultSuccess);
    QCOMPARE(list.entries.size(), size_t(6));
    // The answer came in pieces, more reads than its three parts.
    QVERIFY2(client.reads() > 3, qPrintable(QString::number(client.reads())));
}

void Tst_simdeviceserver::coalescedWrites()
{
    SimAnswerOptions options;
    // The server holds back answers until it has three of them or the window has passed, then
    // writes them together.
    options.coalesceCount = 3;
    // Generous, so that a loaded machine still gathers all three.
    options.coalesceWindowMs = 1000;
    m_server->setAnswerOptions(options);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    // Three separate requests, 5 ms apart and so well inside the window of 1000 ms.
    for (uint32_t handle = 140; handle < 143; ++handle) {
        QVERIFY(client.send(CmdGetVersion, handle));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One write of three answers arrives as one piece on the loopback.
    const qsizetype answer = qsizetype(VaraResponseHeaderCodec::Size + VaraVersionCodec::Size);
    // A single receive call has to return all three answers, each a response header and a version
    // body.
    QCOMPARE(client.receiveOnce(AnswerTimeoutMs).size(), 3 * answer);
}

void Tst_simdeviceserver::answerShapes_data()
{
    QTest::addColumn<QString>("shape");
    QTest::newRow("pending first") << "pending";
    QTest::newRow("delay before the answer") << "delay";
    QTest::newRow("wrong handle") << "handle";
    QTest::newRow("payload length larger than sent") << "oversize";
    QTest::newRow("garbage header") << "garbage";
}

void Tst_simdeviceserver::answerShapes()
{
    QFETCH(QString, shape);
    SimAnswerOptions options;
    // Limits the altered answers to this one command, so a version request can first show that the
    // rest of the traffic is normal.
    options.matchCommand = CmdGetHostName;
    options.pendingFirst = shape == QLatin1String("pending");
    options.delayMs = shape == QLatin1String("delay") ? 200 : 0;
    options.wrongHandle = shape == QLatin1String("handle");
    // The host name has 6 bytes, so the header announces 106 in the "oversize" row.
    options.oversizeBy = shape == QLatin1String("oversize") ? 100 : 0;
    options.garbageHeader = shape == QLatin1String("garbage");
    m_server->setAnswerOptions(options);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    QVERIFY(client.request(CmdGetVersion, 150)); // other commands are untouched
    QElapsedTimer timer;
    timer.start();
    QVERIFY(client.send(CmdGetHostName, 151));
    if (shape == QLatin1String("garbage")) {
        // Read as raw bytes, since next() would take a length from the garbage and wait for a
        // payload.
        char head[VaraResponseHeaderCodec::Size];
        QCOMPARE(int(client.readExact(head, sizeof head, AnswerTimeoutMs)), int(RawClient::Read::Ok));
        QVERIFY(!isResponseHeader(QByteArrayView(head, qsizetype(sizeof head))));
        return;
    }
    if (shape == QLatin1String("oversize")) {
        char head[VaraResponseHeaderCodec::Size];
        QCOMPARE(int(client.readExact(head, sizeof head, AnswerTimeoutMs)), int(RawClient::Read::Ok));
        VaraResponseHeader header;
        QCOMPARE(VaraResponseHeaderCodec::decode(QByteArrayView(head, qsizetype(sizeof head)), header), ResultSuccess);
        QCOMPARE(header.payloadLength, 106u);
        size_t got = 0;
        // Ending in a time-out with 6 bytes shows that the server neither sends the missing 100
        // nor closes the connection; noticing the difference is left to the client.
        QCOMPARE(int(client.readToEnd(&got, 300)), int(RawClient::Read::TimedOut));
        QCOMPARE(got, size_t(6));
        return;
    }
    auto answer = client.next();
    QVERIFY(answer);
    // A pending answer has no payload and does not end the request: the real answer follows under
    // the same handle.
    if (shape == QLatin1String("pending")) {
        QCOMPARE(answer->response.status, uint32_t(VaraStatusPending));
        QCOMPARE(answer->response.handle, 151u);
        QVERIFY(answer->payload.isEmpty());
        answer = client.next();
        QVERIFY(answer);
    }
    // The wrong handle is the right one plus 1.
    QCOMPARE(answer->response.handle, shape == QLatin1String("handle") ? 152u : 151u);
    QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    QCOMPARE(answer->payload, QByteArray("ryxsim"));
    // The delay is 200 ms; the bound is a little lower to allow for timer granularity.
    if (shape == QLatin1String("delay"))
        QVERIFY(timer.elapsed() >= 190);
}

void Tst_simdeviceserver::abruptClose_data()
{
    // The enumerations travel as int, which Qt Test can store and print without registering the
    // types.
    QTest::addColumn<int>("close");
    QTest::addColumn<int>("point");
    // How the read must end: a FIN gives Closed, an RST gives Reset.
    QTest::addColumn<int>("expectedEnd"); // RawClient::Read
    QTest::addColumn<bool>("someBytes");

    using O = SimAnswerOptions;
    QTest::newRow("FIN before the answer") << int(O::Close::Fin) << int(O::ClosePoint::BeforeAnswer)
                                           << int(RawClient::Read::Closed) << false;
    QTest::newRow("RST before the answer") << int(O::Close::Rst) << int(O::ClosePoint::BeforeAnswer)
                                           << int(RawClient::Read::Reset) << false;
    // Here part of the answer must have arrived before the end; in the other rows not a single
    // byte may.
    QTest::newRow("FIN in the middle of the answer") << int(O::Close::Fin) << int(O::ClosePoint::MidAnswer)
                                                     << int(RawClient::Read::Closed) << true;
    QTest::newRow("FIN at accept") << int(O::Close::Fin) << int(O::ClosePoint::OnAccept)
                                   << int(RawClient::Read::Closed) << false;
}

void Tst_simdeviceserver::abruptClose()
{
    QFETCH(int, close);
    QFETCH(int, point);
    QFETCH(int, expectedEnd);
    QFETCH(bool, someBytes);

    SimAnswerOptions options;
    options.close = SimAnswerOptions::Close(close);
    options.closePoint = SimAnswerOptions::ClosePoint(point);
    // For the closings around an answer, this makes the list request the trigger and leaves the
    // version request before it alone.
    options.matchCommand = CmdGetDeviceDescriptorList2;
    m_server->setAnswerOptions(options);

    RawClient client;
    QVERIFY(client.connectTo(port()));
    // Nothing is sent to a connection that ends at accept: data arriving
    // after the close would draw a reset instead of the FIN under test.
    if (options.closePoint != SimAnswerOptions::ClosePoint::OnAccept) {
        // Answers to other commands are untouched.
        QVERIFY(client.request(CmdGetVersion, 110));
        QVERIFY(client.send(CmdGetDeviceDescriptorList2, 111));
    }
    size_t got = 0;
    QCOMPARE(int(client.readToEnd(&got, AnswerTimeoutMs)), expectedEnd);
    QCOMPARE(got > 0, someBytes);
    // Below the size of the complete answer, so a server that sent everything and closed
    // afterwards does not pass.
    QVERIFY(got < VaraResponseHeaderCodec::Size + VaraDeviceListCodec::HeadSize + 6 * 22);
}

void Tst_simdeviceserver::hostileHeaderDropsOnlyThatClient_data()
{
    QTest::addColumn<QByteArray>("header");
    // flags/version, command, handle, payload length
    QTest::newRow("payload length of 4 GiB") << QByteArray::fromHex("00000001" "00000008" "00000001" "ffffffff");
    // The protocol version sits in the low part of the first field, next to the flags.
    QTest::newRow("version 2") << QByteArray::fromHex("00000002" "00000001" "00000001" "00000000");
    // Handle 0 marks messages the server sends on its own, so a request cannot use it.
    QTest::newRow("handle 0") << QByteArray::fromHex("00000001" "00000001" "00000000" "00000000");
}

void Tst_simdeviceserver::hostileHeaderDropsOnlyThatClient()
{
    QFETCH(QByteArray, header);

    RawClient bystander;
    QVERIFY(bystander.connectTo(port()));
    // A full exchange first, so the bystander is known to be served when the bad header arrives.
    QVERIFY(bystander.request(CmdGetVersion, 120));

    RawClient hostile;
    QVERIFY(hostile.connectTo(port()));
    QVERIFY(hostile.sendRaw(header));
    size_t got = 0;
    // The connection has to close without any answer: not one byte may arrive, and neither a reset
    // nor a time-out is accepted.
    QCOMPARE(int(hostile.readToEnd(&got, AnswerTimeoutMs)), int(RawClient::Read::Closed));
    QCOMPARE(got, size_t(0));

    // Sent on the connection opened before, which shows that the server and its other clients
    // carried on.
    const auto still = bystander.request(CmdGetHostName, 121);
    QVERIFY(still);
    QCOMPARE(still->payload, QByteArray("ryxsim"));
}

void Tst_simdeviceserver::tlsSessionAndStalledHandshake()
{
    RawClient secure;
    QVERIFY(secure.connectTls(m_server->tlsPort(), AnswerTimeoutMs));
    const auto answer = secure.request(CmdGetVersionEx, 130);
    QVERIFY(answer);
    QCOMPARE(answer->response.status, uint32_t(VaraStatusOk));
    QCOMPARE(answer->payload.size(), qsizetype(VaraVersionExCodec::Size));

    SimAnswerOptions options;
    // Set only after the first session, so that its handshake is not affected.
    options.stallTlsHandshake = true;
    m_server->setAnswerOptions(options);
    RawClient stalled;
    QElapsedTimer timer;
    timer.start();
    // The client gives up through its own receive time-out of 300 ms. The bound below is well
    // above that and equals the server's handshake limit from init().
    QVERIFY(!stalled.connectTls(m_server->tlsPort(), 300));
    QVERIFY(timer.elapsed() < 2000);
    // stop() in cleanup() must end the stalled connection promptly as well.
}

QTEST_GUILESS_MAIN(Tst_simdeviceserver)
#include "tst_simdeviceserver.moc"
