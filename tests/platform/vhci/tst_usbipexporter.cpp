// A USB/IP client on the loopback interface against the stand-in in export
// mode, with the service and the simulated device server in process: every
// URB goes the whole road to the device server and back.

#include <platform/vhci/usbipexporter.h>

#include <platform/vhci/simvhci.h>
#include <platform/vhci/usbipcodec.h>

#include <tests/service/servicefixture.h>
#include <tests/support/testprocess.h>

#include <platform/devserver/simdevicetable.h>

#include <core/protocol/varaprotocol.h>
#include <core/records/varadevicestate.h>
#include <core/util/bytes.h>
#include <core/util/uniquefd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <map>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Runs the exporter, service and simulated device server in one process and drives them over a
// real TCP socket, checking each answer against the simulated device's own descriptors and data. A
// rig starts the pieces and activates one device, whose number gives the bus id to import. The
// client then imports it, which yields the device id its later URBs carry, and most transfer tests
// set configuration 1 before submitting. Since the peer lives on the same thread, the client's
// waits must keep processing events, or no answer would come. One test runs the exporting program
// as a separate process instead.
constexpr int ReplyMs = 10000;
// Long enough for a URB that would be answered to show its answer.
constexpr int QuietMs = 300;
// Keys into the built-in simulated device table. The same number selects the device to activate
// and the descriptors a test compares with.
constexpr uint32_t EchoPort = 4;
constexpr uint32_t HidPort = 1002;
constexpr uint32_t AudioPort = 3;
// Setup packets in hex, in wire order with little-endian 16-bit fields. In GetDeviceDescriptor the
// last field, 1200, is 0x0012, so it asks for 18 bytes, the length the tests pass along with it.
const QByteArray SetConfiguration1 = QByteArrayLiteral("0009010000000000");
const QByteArray GetDeviceDescriptor = QByteArrayLiteral("8006000100001200");

// Returns a copy, or a default-constructed device when no entry has this port.
SimDevice builtIn(uint32_t port)
{
    for (const SimDevice &device : SimDeviceTable::builtIn().devices) {
        if (device.port == port)
            return device;
    }
    return SimDevice();
}

std::array<uint8_t, 8> setupOf(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    // Starts zeroed, so short input is padded with zeros and an empty string gives the all-zero
    // setup that bulk, interrupt and isochronous URBs carry. Bytes past the eighth are dropped.
    std::array<uint8_t, 8> setup{};
    for (qsizetype i = 0; i < bytes.size() && i < 8; ++i)
        setup[size_t(i)] = uint8_t(bytes.at(i));
    return setup;
}

// A blocking client whose waits keep the test's event loop (the service's) running.
class UsbipClient
{
public:
    bool connectTo(uint16_t port)
    {
        // A second call closes the earlier socket through reset(). Close-on-exec keeps the
        // descriptor out of child processes.
        m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This blocks without running the event loop. That works with a listener on the same
        // thread, because the kernel completes the handshake before the listener accepts.
        return m_fd.isValid() && ::connect(m_fd.get(), reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
    }

    bool send(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the
        // test program. A partial write also counts as failure.
        return ::send(m_fd.get(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Exactly size bytes; false when they do not come in time or the peer closes first.
    bool read(size_t size, QByteArray &out, int timeoutMs = ReplyMs)
    {
        // With size 0 the loop is skipped and the result is true without waiting, which a reply
        // with nothing after its header depends on.
        out.resize(qsizetype(size));
        size_t got = 0;
        QElapsedTimer clock;
        // One clock covers the whole read, so a peer that trickles bytes cannot stretch the limit
        // with each chunk.
        clock.start();
        while (got < size) {
            if (!readable(clock, timeoutMs))
                return false;
            // readable() has already seen data or the end of the stream, so this does not block.
            // It may return less than asked, hence the loop; 0 means the peer closed.
            const ssize_t n = ::recv(m_fd.get(), out.data() + got, size - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }

    // True when the peer closes within timeoutMs; what came before is dropped.
    bool waitForClose(int timeoutMs = ReplyMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (readable(clock, timeoutMs)) {
            char buffer[4096];
            // An error such as a connection reset counts as a close, just like an orderly end of
            // stream.
            if (::recv(m_fd.get(), buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    }

    // True when nothing arrives for ms. A closed connection is readable too and so is not quiet.
    // Nothing is consumed, and the events processed meanwhile are what carry an earlier URB on to
    // the server.
    bool quiet(int ms = QuietMs)
    {
        QElapsedTimer clock;
        clock.start();
        return !readable(clock, ms);
    }

    // OP_REQ_IMPORT; status and, when 0, the device.
    bool import(const QByteArray &busid, uint32_t &status, UsbipDevice &device)
    {
        QByteArray head;
        QByteArray body;
        if (!send(UsbipCodec::encodeImportRequest(busid)) || !read(UsbipCodec::OpHeaderSize, head))
            return false;
        // A refusal consists of the header alone, so waiting for a device record after it would
        // run into the timeout.
        const bool ok = getU32Be(head.constData(), UsbipCodec::OffOpStatus) == UsbipCodec::StatusOk;
        if (ok && !read(UsbipCodec::DeviceSize, body))
            return false;
        // The device id is bus number in the upper half and device number in the lower: bus 1,
        // device 3 gives 0x10003. Later submits and unlinks carry it. A refused import leaves the
        // old value.
        if (ok)
            m_devid = (UsbipCodec::decodeDevice(body, device) == UsbipError::None) ? (device.busnum << 16 | device.devnum) : 0;
        // True means the exchange was well formed, not that the import was granted.
        // refusedImport() relies on getting true together with a non-zero status.
        return UsbipCodec::decodeImportReply(head + body, status, device) == UsbipError::None;
    }

    bool devlist(QList<UsbipListedDevice> &devices)
    {
        QByteArray bytes;
        if (!send(UsbipCodec::encodeOpHeader(UsbipCodec::OpReqDevlist, 0))
            || !read(UsbipCodec::OpHeaderSize + UsbipCodec::DevlistCountSize, bytes))
            return false;
        // The reply has no total length. The count says how many device records follow, and each
        // record says how many interface records follow it, so the pieces are read in turn and
        // joined for the decoder.
        const uint32_t count = getU32Be(bytes.constData(), UsbipCodec::OpHeaderSize);
        for (uint32_t i = 0; i < count; ++i) {
            QByteArray device;
            if (!read(UsbipCodec::DeviceSize, device))
                return false;
            QByteArray interfaces;
            // The cast to uint8_t comes first because char may be signed: a count of 0x80 or more
            // would otherwise turn into a huge size.
            if (!read(size_t(uint8_t(device.at(UsbipCodec::OffDevNumInterfaces))) * UsbipCodec::InterfaceSize,
                      interfaces))
                return false;
            bytes += device + interfaces;
        }
        return UsbipCodec::decodeDevlistReply(bytes, devices) == UsbipError::None;
    }

    // Sends a CMD_SUBMIT; its sequence number.
    uint32_t submit(uint32_t ep, uint32_t direction, uint32_t length, const QByteArray &setupHex = QByteArray(),
                    const QByteArray &out = QByteArray(), uint32_t flags = 0, const QList<UsbipIsoPacket> &iso = {})
    {
        UsbipMessage m;
        m.command = UsbipCodec::CmdSubmit;
        // Numbers start at 1, which leaves 0 free as the result for a failed send.
        m.seqnum = ++m_seqnum;
        m.devid = m_devid;
        m.direction = direction;
        m.ep = ep;
        m.transferFlags = flags;
        // For OUT the length comes from the data and the length argument is ignored; for IN it is
        // the number of bytes the caller asks for.
        m.transferBufferLength = direction == UsbipCodec::DirectionOut ? uint32_t(out.size()) : length;
        m.setup = setupOf(setupHex);
        m.data = out;
        m.iso = iso;
        m.numberOfPackets = uint32_t(iso.size());
        // Remembered because reply() needs the direction to know whether data follows the header
        // of the answer.
        m_directions[m.seqnum] = direction;
        return send(UsbipCodec::encodeMessage(m)) ? m.seqnum : 0;
    }

    // Asks to cancel the URB numbered target. The request has a sequence number of its own, and
    // its answer comes back under that number, not under the target's.
    uint32_t unlink(uint32_t target)
    {
        UsbipMessage m;
        m.command = UsbipCodec::CmdUnlink;
        m.seqnum = ++m_seqnum;
        m.devid = m_devid;
        m.unlinkSeqnum = target;
        return send(UsbipCodec::encodeMessage(m)) ? m.seqnum : 0;
    }

    // The next RET_SUBMIT or RET_UNLINK, its data read as its URB's direction says.
    bool reply(UsbipMessage &out, int timeoutMs = ReplyMs)
    {
        QByteArray head;
        // The fixed-size header is decoded first, since it determines how many bytes still belong
        // to this message.
        if (!read(UsbipCodec::HeaderSize, head, timeoutMs) || UsbipCodec::decodeHeader(head, out) != UsbipError::None)
            return false;
        // count() guards the lookup, as operator[] would add an entry for an unknown number.
        // Unlinks are not in the map, so their answers are read as carrying no IN data.
        const bool in = m_directions.count(out.seqnum) != 0 && m_directions[out.seqnum] == UsbipCodec::DirectionIn;
        QByteArray rest;
        return read(size_t(UsbipCodec::trailingSize(out, in)), rest)
            && UsbipCodec::decodeTrailing(rest, out, in) == UsbipError::None;
    }

    // A control transfer and its answer.
    bool control(const QByteArray &setupHex, uint32_t direction, uint32_t length, UsbipMessage &out,
                 uint32_t flags = 0)
    {
        // The next message must be the answer to this very request; the answer of another URB
        // arriving first makes the result false. The URB's status is not looked at, so a stall
        // still returns true and the caller has to check.
        const uint32_t seqnum = submit(0, direction, length, setupHex, QByteArray(), flags);
        return seqnum != 0 && reply(out) && out.command == UsbipCodec::RetSubmit && out.seqnum == seqnum;
    }

private:
    // Keeps the event loop running until the socket has something (or its end)
    // to read, or timeoutMs have passed on clock.
    bool readable(const QElapsedTimer &clock, int timeoutMs)
    {
        // Alternates between processing events and polling for up to 10 ms, so both the in-process
        // peer and the socket get their turn. A time limit already used up gives false without a
        // poll, even if data is waiting. A poll error just leads to another round.
        while (clock.elapsed() < timeoutMs) {
            QCoreApplication::processEvents();
            pollfd ready = {m_fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 10) > 0)
                return true;
        }
        return false;
    }

    UniqueFd m_fd;
    uint32_t m_seqnum = 0;
    // Zero until an import succeeds.
    uint32_t m_devid = 0;
    // Direction of each submitted URB by sequence number. Entries stay after the answer, which is
    // harmless because numbers are not reused.
    std::map<uint32_t, uint32_t> m_directions;
};

// The service, the simulated server and the stand-in in export mode with its exporter.
struct ExportRig {
    ServiceFixture fixture;
    // Null until start() gets as far as creating it, so the destructor has to test it: prepare()
    // may fail earlier.
    std::unique_ptr<UsbipExporter> exporter;
    // Filled by startWith(). Plugging out and ejecting name the device by this record.
    DEVICE_INFO info;
    // The stand-in's number of the activated device.
    int number = 0;

    ~ExportRig()
    {
        // Before the stand-in goes: the exporter holds it.
        if (exporter)
            exporter->stop();
    }

    [[nodiscard]] bool start()
    {
        // fixture.vhci is used only after this has succeeded. The setting, export mode and
        // exporter all come before the service starts, so they are in place before any device is
        // activated.
        if (!fixture.prepare())
            return false;
        // The audio device's streaming endpoint.
        managerSettings()->setValue(QStringLiteral("options/allowIsocEP"), true);
        fixture.vhci->setExportMode(true);
        exporter = std::make_unique<UsbipExporter>(*fixture.vhci);
        QString error;
        // Port 0 lets the system pick a free port, so runs side by side do not collide. Clients
        // get the real one from exporter->port().
        if (!exporter->start(QStringLiteral("127.0.0.1"), 0, &error)) {
            qWarning() << error;
            return false;
        }
        return fixture.startServer() && fixture.startService();
    }

    // Starts the rig with the device on port activated, as number.
    [[nodiscard]] bool startWith(uint32_t port)
    {
        if (!start())
            return false;
        const SimDevice device = builtIn(port);
        info = fixture.record(port, device.vendorId(), device.productId());
        // The number becomes the device number in the import answer and the last part of the bus
        // id. 0 means activation failed.
        number = fixture.activate(info);
        return number != 0;
    }

    // Meaningful only after startWith() has set the number.
    QByteArray busid() const { return UsbipExporter::busid(number).toLatin1(); }

    // Connects client and asks for wanted; the answer's status.
    bool askImport(UsbipClient &client, const QByteArray &wanted, uint32_t &status)
    {
        UsbipDevice device;
        // As with import(), true only says an answer came. Whether the device was granted is in
        // status.
        return client.connectTo(exporter->port()) && client.import(wanted, status, device);
    }

    bool importInto(UsbipClient &client)
    {
        // Starts as a failure value so that a status left unset cannot pass for StatusOk.
        uint32_t status = 1;
        return askImport(client, busid(), status) && status == UsbipCodec::StatusOk;
    }

    // Imported and given configuration 1, as the importing kernel does first.
    bool configureInto(UsbipClient &client)
    {
        UsbipMessage reply;
        // control() accepts an answer with an error status, so the status is checked separately.
        return importInto(client) && client.control(SetConfiguration1, UsbipCodec::DirectionOut, 0, reply)
            && reply.status == 0;
    }
};

} // namespace

// The slots share no members. Each row builds its own rig on the stack, so a device left imported
// or a closed connection does not reach the next row. linuxStatus() tests a plain mapping and
// needs no rig.
class Tst_usbipexporter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linuxStatus_data();
    void linuxStatus();
    void importAnswer();
    void refusedImport_data();
    void refusedImport();
    void controlRequests_data();
    void controlRequests();
    void bulkEcho();
    void unlink();
    void isochronousIn();
    void program();
    void plugOutClosesConnection_data();
    void plugOutClosesConnection();
    void malformedInput_data();
    void malformedInput();
};

void Tst_usbipexporter::linuxStatus_data()
{
    // A device-server status and its detail code go in, and the negative errno for the URB's
    // status comes out. Positive system errors mostly pass through negated, as ETIME becomes
    // -ETIME.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("expected");

    QTest::newRow("OK") << int(VaraStatusOk) << 0 << 0;
    QTest::newRow("aborted pipe") << int(VaraStatusAbortPipe) << 0 << -ECONNRESET;
    // A stall has to arrive as -EPIPE, which Linux drivers take as a halted endpoint.
    QTest::newRow("stall") << int(VaraStatusSystemError) << int(VaraSysBrokenPipe) << -EPIPE;
    // The exception to plain negation: a missing device is reported as -ESHUTDOWN, the same result
    // as the removed and closed rows below.
    QTest::newRow("failed locally or cancelled") << int(VaraStatusSystemError) << int(VaraSysNoSuchDevice)
                                                 << -ESHUTDOWN;
    QTest::newRow("not sent") << int(VaraStatusSystemError) << int(VaraSysProtocolError) << -EPROTO;
    QTest::newRow("server's ETIME") << int(VaraStatusSystemError) << ETIME << -ETIME;
    QTest::newRow("server's EOVERFLOW") << int(VaraStatusSystemError) << EOVERFLOW << -EOVERFLOW;
    QTest::newRow("server's ENOENT") << int(VaraStatusSystemError) << int(VaraSysNoSuchFile) << -ENOENT;
    // Zero and negative codes must not be negated: 0 would report success and -5 would become a
    // positive status. Both fall back to -EPROTO.
    QTest::newRow("system error 0") << int(VaraStatusSystemError) << 0 << -EPROTO;
    QTest::newRow("negative system error") << int(VaraStatusSystemError) << -5 << -EPROTO;
    QTest::newRow("device removed") << int(VaraStatusDeviceRemoved) << 0 << -ESHUTDOWN;
    QTest::newRow("internal: no such device") << int(VaraStatusInternalError) << int(VaraInternalNoSuchDevice)
                                              << -ESHUTDOWN;
    QTest::newRow("internal: device closed") << int(VaraStatusInternalError) << int(VaraInternalDeviceClosed)
                                             << -ESHUTDOWN;
    QTest::newRow("internal: busy") << int(VaraStatusInternalError) << int(VaraInternalDeviceBusy) << -EBUSY;
    QTest::newRow("internal: not supported") << int(VaraStatusInternalError) << int(VaraInternalNotSupported)
                                             << -EOPNOTSUPP;
    QTest::newRow("internal: not allowed") << int(VaraStatusInternalError) << int(VaraInternalNotAllowed) << -EACCES;
    QTest::newRow("internal: cannot submit") << int(VaraStatusInternalError) << int(VaraInternalCannotSubmitUrb)
                                             << -ENXIO;
    QTest::newRow("internal: URB failed") << int(VaraStatusInternalError) << int(VaraInternalUrbFailed) << -EPROTO;
    // A detail code without a mapping of its own takes the same fallback.
    QTest::newRow("internal: unnamed code") << int(VaraStatusInternalError) << 11 << -EPROTO;
    QTest::newRow("pending never ends a URB") << int(VaraStatusPending) << 0 << -EPROTO;
    QTest::newRow("compressed never ends a URB") << int(VaraStatusCompressed) << 0 << -EPROTO;
    QTest::newRow("unknown status") << 77 << 0 << -EPROTO;
}

void Tst_usbipexporter::linuxStatus()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(int, expected);
    QCOMPARE(UsbipExporter::linuxStatus(status, error), expected);
}

// The list and the import answer carry the simulated device's own ids.
void Tst_usbipexporter::importAnswer()
{
    ExportRig rig;
    QVERIFY(rig.startWith(EchoPort));
    const SimDevice echo = builtIn(EchoPort);
    const QByteArray busid = rig.busid();

    UsbipClient client;
    // The list and the import use one connection, so the exporter has to keep it open after
    // answering the list.
    QVERIFY(client.connectTo(rig.exporter->port()));
    QList<UsbipListedDevice> list;
    QVERIFY(client.devlist(list));
    QCOMPARE(list.size(), qsizetype(1));
    QCOMPARE(list.at(0).device.busid, busid);
    QCOMPARE(list.at(0).interfaces.size(), qsizetype(1));
    QCOMPARE(list.at(0).interfaces.at(0).bInterfaceClass, uint8_t(0xFF));

    uint32_t status = 1;
    UsbipDevice device;
    QVERIFY(client.import(busid, status, device));
    QCOMPARE(status, UsbipCodec::StatusOk);
    QCOMPARE(device.busid, busid);
    QCOMPARE(device.busnum, 1u);
    QCOMPARE(device.devnum, uint32_t(rig.number));
    QCOMPARE(device.idVendor, echo.vendorId());
    QCOMPARE(device.idProduct, echo.productId());
    // bcdDevice is the little-endian 16-bit field at offset 12 of the device descriptor.
    QCOMPARE(device.bcdDevice, getU16Le(echo.deviceDescriptor.constData(), 12));
    QCOMPARE(device.speed, 3u);
    QCOMPARE(device.bConfigurationValue, uint8_t(1));
    QCOMPARE(device.bNumInterfaces, uint8_t(1));
    // The comma directly before "imported" keeps the text "not imported" from matching.
    QVERIFY2(rig.fixture.vhci->listText().contains(QStringLiteral("usbip busid 1-%1, imported").arg(rig.number)),
             qPrintable(rig.fixture.vhci->listText()));
    // No SetConfiguration of its own: the importing kernel sends it.
    QCOMPARE(rig.fixture.server->requestLog().count(CmdSetConfiguration), 0);
}

void Tst_usbipexporter::refusedImport_data()
{
    QTest::addColumn<QByteArray>("busid");
    QTest::addColumn<uint32_t>("expected");
    // The rig activates a single device, so no device has this number.
    QTest::newRow("unknown number") << QByteArray("1-99") << UsbipCodec::StatusNoDevice;
    QTest::newRow("not a busid") << QByteArray("usb-1") << UsbipCodec::StatusNoDevice;
    QTest::newRow("leading zero") << QByteArray("1-01") << UsbipCodec::StatusNoDevice;
    // Filled in with the device's own busid.
    QTest::newRow("imported by another client") << QByteArray() << UsbipCodec::StatusDeviceBusy;
}

void Tst_usbipexporter::refusedImport()
{
    QFETCH(QByteArray, busid);
    QFETCH(uint32_t, expected);
    ExportRig rig;
    QVERIFY(rig.startWith(EchoPort));
    // Declared outside the if so that its connection, and with it the import, lasts until the test
    // ends.
    UsbipClient first;
    if (busid.isEmpty()) {
        QVERIFY(rig.importInto(first));
        busid = rig.busid();
    }
    UsbipClient client;
    // Starts at the success value, so a status left unset would fail the comparison.
    uint32_t status = 0;
    QVERIFY(rig.askImport(client, busid, status));
    QCOMPARE(status, expected);
    // The connection stays for another try: qemu's guestfwd makes only one.
    QList<UsbipListedDevice> list;
    // The device is listed even while another client holds it.
    QVERIFY(client.devlist(list));
    QCOMPARE(list.size(), qsizetype(1));
}

void Tst_usbipexporter::controlRequests_data()
{
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<uint32_t>("direction");
    QTest::addColumn<uint32_t>("length");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("data");
    // The device-server command it arrived as.
    QTest::addColumn<uint32_t>("command");

    const SimDevice echo = builtIn(EchoPort);
    const uint32_t in = UsbipCodec::DirectionIn;
    const uint32_t out = UsbipCodec::DirectionOut;
    QTest::newRow("GET_DESCRIPTOR device") << QByteArray("8006000100001200") << in << 18u << 0u << 0
                                           << echo.deviceDescriptor << uint32_t(CmdSubmitUrb);
    // Asks for 255 bytes and gets the whole, shorter descriptor. Without the short-not-ok flag
    // that is a success.
    QTest::newRow("GET_DESCRIPTOR configuration") << QByteArray("800600020000ff00") << in << 255u << 0u << 0
                                                  << *echo.configurationDescriptor(0) << uint32_t(CmdSubmitUrb);
    // This request reaches the server as a command of its own, not as a submitted URB.
    QTest::newRow("SET_CONFIGURATION") << QByteArray("0009010000000000") << out << 0u << 0u << 0 << QByteArray()
                                       << uint32_t(CmdSetConfiguration);
    // Configuration value 7 is not among the device's. The failure must come back as the URB's
    // status with the connection intact.
    QTest::newRow("SET_CONFIGURATION the device lacks") << QByteArray("0009070000000000") << out << 0u << 0u
                                                        << -EINVAL << QByteArray() << uint32_t(CmdSetConfiguration);
    // The index field 8100 names endpoint 0x81. Clearing its halt is turned into a pipe reset.
    QTest::newRow("CLEAR_FEATURE(ENDPOINT_HALT)") << QByteArray("0201000081000000") << out << 0u << 0u << 0
                                                  << QByteArray() << uint32_t(CmdResetPipe);
    QTest::newRow("SET_INTERFACE") << QByteArray("010b000000000000") << out << 0u << 0u << 0 << QByteArray()
                                   << uint32_t(CmdSubmitUrb);
    QTest::newRow("string the device lacks stalls") << QByteArray("80066303090400ff") << in << 255u << 0u << -EPIPE
                                                    << QByteArray() << uint32_t(CmdSubmitUrb);
    // 64 bytes are asked for and the descriptor has 18. The flag changes the status only: the 18
    // bytes are still delivered, as in the next row.
    QTest::newRow("short answer with URB_SHORT_NOT_OK") << QByteArray("8006000100004000") << in << 64u
                                                        << UsbipCodec::UrbShortNotOk << -EREMOTEIO
                                                        << echo.deviceDescriptor << uint32_t(CmdSubmitUrb);
    QTest::newRow("short answer without the flag") << QByteArray("8006000100004000") << in << 64u << 0u << 0
                                                   << echo.deviceDescriptor << uint32_t(CmdSubmitUrb);
}

void Tst_usbipexporter::controlRequests()
{
    QFETCH(QByteArray, setup);
    QFETCH(uint32_t, direction);
    QFETCH(uint32_t, length);
    QFETCH(uint32_t, flags);
    QFETCH(int, status);
    QFETCH(QByteArray, data);
    QFETCH(uint32_t, command);
    ExportRig rig;
    QVERIFY(rig.startWith(EchoPort));
    UsbipClient client;
    QVERIFY(rig.importInto(client));
    // Counted after the import, so requests made while activating the device do not satisfy the
    // wait below. With 2 logged before, it waits for 3.
    const int before = rig.fixture.server->requestLog().count(command);
    UsbipMessage reply;
    QVERIFY(client.control(setup, direction, length, reply, flags));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.data, data);
    QCOMPARE(reply.actualLength, uint32_t(data.size()));
    QVERIFY(rig.fixture.server->requestLog().waitForCount(command, before + 1, ReplyMs));
}

// Bulk IN waits for the OUT behind it: the reader takes the next URB while one is in flight.
void Tst_usbipexporter::bulkEcho()
{
    ExportRig rig;
    QVERIFY(rig.startWith(EchoPort));
    UsbipClient client;
    QVERIFY(rig.configureInto(client));
    UsbipMessage reply;

    QByteArray pattern(512, '\0');
    // Neighbouring bytes differ (3, 10, 17 and so on, wrapping from 255 at index 36 to 6), so lost
    // or shifted data shows up.
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 7 + 3);
    for (int round = 0; round < 3; ++round) {
        const uint32_t inSeq = client.submit(1, UsbipCodec::DirectionIn, 512);
        // Shows that the IN is unanswered, and gives it time to reach the server before the OUT is
        // sent.
        QVERIFY(client.quiet());
        const uint32_t outSeq = client.submit(1, UsbipCodec::DirectionOut, 0, {}, pattern);
        // The two answers may come in either order, so they are gathered by sequence number.
        std::map<uint32_t, UsbipMessage> replies;
        for (int i = 0; i < 2; ++i) {
            QVERIFY(client.reply(reply));
            replies[reply.seqnum] = reply;
        }
        // Proves the answers had different numbers, before operator[] below could quietly add an
        // empty one.
        QCOMPARE(replies.size(), size_t(2));
        QCOMPARE(replies[outSeq].status, 0);
        QCOMPARE(replies[outSeq].actualLength, 512u);
        QCOMPARE(replies[inSeq].status, 0);
        QCOMPARE(replies[inSeq].data, pattern);
        // Moves the last byte to the front, so round two starts 252, 3, 10. Data left over from an
        // earlier round would not match.
        pattern = pattern.right(1) + pattern.chopped(1);
    }
}

// A pending interrupt IN URB is unlinked; an answered one is not.
void Tst_usbipexporter::unlink()
{
    ExportRig rig;
    QVERIFY(rig.startWith(HidPort));
    UsbipClient client;
    QVERIFY(rig.configureInto(client));
    UsbipMessage reply;

    // The keyboard reports once, then has nothing to say.
    const uint32_t first = client.submit(1, UsbipCodec::DirectionIn, 8);
    QVERIFY(client.reply(reply));
    QCOMPARE(reply.seqnum, first);
    // Endpoint 1 with the IN bit set is address 0x81.
    QCOMPARE(reply.data, builtIn(HidPort).interruptReports.value(0x81));
    const uint32_t pending = client.submit(1, UsbipCodec::DirectionIn, 8);
    // Makes sure the URB is really pending, since unlinking an answered one gives a different
    // status.
    QVERIFY(client.quiet());

    const uint32_t unlinkSeq = client.unlink(pending);
    QVERIFY(client.reply(reply));
    QCOMPARE(reply.command, UsbipCodec::RetUnlink);
    QCOMPARE(reply.seqnum, unlinkSeq);
    // -ECONNRESET says the unlink caught the URB in flight. The later unlink of an answered URB
    // gets 0.
    QCOMPARE(reply.status, -ECONNRESET);
    QVERIFY(rig.fixture.server->requestLog().waitForCount(CmdUnlinkUrb, 1, ReplyMs));

    const uint32_t late = client.unlink(first);
    QVERIFY(client.reply(reply));
    QCOMPARE(reply.command, UsbipCodec::RetUnlink);
    QCOMPARE(reply.seqnum, late);
    QCOMPARE(reply.status, 0);

    // No RET_SUBMIT of the unlinked URB comes before the next answer.
    QVERIFY(client.control(GetDeviceDescriptor, UsbipCodec::DirectionIn, 18, reply));
    QCOMPARE(reply.status, 0);
}

// The packets' data comes back to back, each descriptor with its own offset and actual length.
void Tst_usbipexporter::isochronousIn()
{
    ExportRig rig;
    QVERIFY(rig.startWith(AudioPort));
    UsbipClient client;
    QVERIFY(rig.configureInto(client));
    UsbipMessage reply;
    // Interface 1, alternate setting 1: the streaming endpoint 0x82 of 96 bytes.
    QVERIFY(client.control("010b010001000000", UsbipCodec::DirectionOut, 0, reply));
    QCOMPARE(reply.status, 0);

    constexpr uint32_t Packets = 4;
    constexpr uint32_t PacketBytes = 96;
    // Four packets at offsets 0, 96, 192 and 288 fill a buffer of 384 bytes.
    QList<UsbipIsoPacket> packets;
    for (uint32_t i = 0; i < Packets; ++i)
        packets.append({i * PacketBytes, PacketBytes, 0, 0});
    const uint32_t seqnum = client.submit(2, UsbipCodec::DirectionIn, Packets * PacketBytes, {}, {}, 0, packets);
    QVERIFY(client.reply(reply));
    QCOMPARE(reply.seqnum, seqnum);
    QCOMPARE(reply.status, 0);
    QCOMPARE(reply.numberOfPackets, Packets);
    QCOMPARE(reply.errorCount, 0);
    QCOMPARE(reply.iso.size(), qsizetype(Packets));
    QByteArray expected;
    // Packet 0 holds 0 to 95, packet 1 holds 1 to 96, so swapped packets or a gap between them
    // would break the comparison.
    for (uint32_t i = 0; i < Packets; ++i) {
        QCOMPARE(reply.iso.at(i).offset, i * PacketBytes);
        QCOMPARE(reply.iso.at(i).actualLength, PacketBytes);
        QCOMPARE(reply.iso.at(i).status, 0);
        // The simulated microphone's samples: packet number plus byte number.
        for (uint32_t b = 0; b < PacketBytes; ++b)
            expected.append(char(uint8_t(i + b)));
    }
    QCOMPARE(reply.actualLength, Packets * PacketBytes);
    QCOMPARE(reply.data, expected);
}

// ryxvhci --usbip-port: both lines, and a USB/IP server behind the second.
void Tst_usbipexporter::program()
{
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("vhci.sock"));
    QProcess vhci;
    vhci.start(TestProcess::buildPath("platform/vhci/ryxvhci"),
               {QStringLiteral("--socket"), socket, QStringLiteral("--usbip-port"), QStringLiteral("0")});
    QVERIFY(vhci.waitForStarted());
    // Waits for a complete line, because readLine() would otherwise hand back whatever part has
    // arrived.
    QTRY_VERIFY_WITH_TIMEOUT(vhci.canReadLine(), ReplyMs);
    QCOMPARE(QString::fromLocal8Bit(vhci.readLine()).trimmed(), QStringLiteral("listening ") + socket);
    QTRY_VERIFY_WITH_TIMEOUT(vhci.canReadLine(), ReplyMs);
    const QString second = QString::fromLocal8Bit(vhci.readLine()).trimmed();
    // The program was given port 0, so the port it really listens on is known only from this line.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^usbip 127\\.0\\.0\\.1:(\\d+)$")).match(second);
    QVERIFY2(match.hasMatch(), qPrintable(second));
    UsbipClient client;
    QVERIFY(client.connectTo(uint16_t(match.captured(1).toUInt())));
    QList<UsbipListedDevice> list;
    QVERIFY(client.devlist(list));
    // Nothing has been activated here, so this covers a list reply with a count of 0.
    QVERIFY(list.isEmpty());
    // Sends SIGTERM on Unix; the program must then finish with exit code 0 within the time limit.
    vhci.terminate();
    QVERIFY(vhci.waitForFinished(ReplyMs));
    QCOMPARE(vhci.exitCode(), 0);
}

void Tst_usbipexporter::plugOutClosesConnection_data()
{
    // 0 goes through plugoutDevice() and 1 through ejectDevice(). Both must look the same to the
    // client.
    QTest::addColumn<int>("how");
    QTest::newRow("plug out") << 0;
    QTest::newRow("eject") << 1;
}

void Tst_usbipexporter::plugOutClosesConnection()
{
    QFETCH(int, how);
    ExportRig rig;
    QVERIFY(rig.startWith(HidPort));
    UsbipClient client;
    QVERIFY(rig.configureInto(client));
    UsbipMessage reply;
    // The first URB on this endpoint is answered, so that the second one finds nothing to report
    // and stays pending.
    QVERIFY(client.submit(2, UsbipCodec::DirectionIn, 4) != 0);
    QVERIFY(client.reply(reply));
    // In flight when the device goes.
    QVERIFY(client.submit(2, UsbipCodec::DirectionIn, 4) != 0);
    QVERIFY(client.quiet());

    if (how == 0)
        QCOMPARE(rig.fixture.service->plugoutDevice(&rig.info, true, QStringLiteral("alice")), ResultSuccess);
    else
        QCOMPARE(rig.fixture.service->ejectDevice(&rig.info, QStringLiteral("alice")), ResultSuccess);
    // Anything sent before the close is dropped, so the test leaves open whether the pending URB
    // still gets an answer.
    QVERIFY(client.waitForClose());
    QVERIFY(rig.fixture.vhci->waitForState(rig.number, VaraStateReleased, ReplyMs));
    // The socket closes first; the import is let go once its URBs are.
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.fixture.vhci->listText().contains(QStringLiteral("usbip busid 1-%1, not imported").arg(rig.number)),
        ReplyMs);
    UsbipClient again;
    uint32_t status = 0;
    QVERIFY(rig.askImport(again, rig.busid(), status));
    // The old bus id must be unknown by now, not busy, which is why the release of the import is
    // awaited first.
    QCOMPARE(status, UsbipCodec::StatusNoDevice);
}

void Tst_usbipexporter::malformedInput_data()
{
    // False sends the bytes as the first thing on a new connection, where an op request is
    // expected. True sends them after an import, where URB headers are expected.
    QTest::addColumn<bool>("imported");
    QTest::addColumn<QByteArray>("bytes");

    QByteArray badVersion = UsbipCodec::encodeOpHeader(UsbipCodec::OpReqDevlist, 0);
    // Byte 1 is the low byte of the big-endian version number that opens the header.
    badVersion[1] = 0x06;
    QTest::newRow("bad version") << false << badVersion;
    QTest::newRow("unknown op code") << false << UsbipCodec::encodeOpHeader(0x8009, 0);
    QTest::newRow("a reply from the client") << false << UsbipCodec::encodeOpHeader(UsbipCodec::OpRepImport, 0);

    // Builds raw header bytes so that values submit() would not produce can be sent. Fields not
    // set here stay zero, and the sequence number is fixed at 1.
    const auto header = [](uint32_t command, uint32_t direction, uint32_t ep, uint32_t length) {
        QByteArray bytes(qsizetype(UsbipCodec::HeaderSize), '\0');
        putU32Be(bytes.data(), UsbipCodec::OffCommand, command);
        putU32Be(bytes.data(), UsbipCodec::OffSeqnum, 1);
        putU32Be(bytes.data(), UsbipCodec::OffDirection, direction);
        putU32Be(bytes.data(), UsbipCodec::OffEp, ep);
        putU32Be(bytes.data(), UsbipCodec::OffTransferBufferLength, length);
        return bytes;
    };
    QTest::newRow("unknown command") << true << header(7, 0, 0, 0);
    QTest::newRow("direction 2") << true << header(UsbipCodec::CmdSubmit, 2, 1, 8);
    // One byte over the limit, and no data follows: the header alone has to make the exporter
    // close.
    QTest::newRow("length over cap") << true << header(UsbipCodec::CmdSubmit, 0, 1, UsbipCodec::MaxTransferLength + 1);
    QTest::newRow("RET_SUBMIT from the client") << true << header(UsbipCodec::RetSubmit, 0, 0, 0);
    // Both copies carry sequence number 1 and go out in one send, so the second follows without
    // waiting for an answer to the first.
    QByteArray twice = header(UsbipCodec::CmdSubmit, 1, 1, 8);
    QTest::newRow("sequence number in use") << true << twice + twice;
}

// The exporter closes the connection and serves the next client.
void Tst_usbipexporter::malformedInput()
{
    QFETCH(bool, imported);
    QFETCH(QByteArray, bytes);
    const uint32_t port = imported ? HidPort : EchoPort;
    ExportRig rig;
    QVERIFY(rig.startWith(port));
    UsbipClient client;
    if (imported)
        QVERIFY(rig.importInto(client));
    else
        QVERIFY(client.connectTo(rig.exporter->port()));
    QVERIFY(client.send(bytes));
    QVERIFY(client.waitForClose());

    UsbipClient next;
    // In the imported rows this also shows that the first client's import was let go: a device
    // still held would answer StatusDeviceBusy.
    QVERIFY(rig.importInto(next));
    UsbipMessage reply;
    QVERIFY(next.control(GetDeviceDescriptor, UsbipCodec::DirectionIn, 18, reply));
    QCOMPARE(reply.data, builtIn(port).deviceDescriptor);
}

// Provides a QCoreApplication without a display, which the processEvents() calls in the client's
// waits need.
QTEST_GUILESS_MAIN(Tst_usbipexporter)
#include "tst_usbipexporter.moc"
