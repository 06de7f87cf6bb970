/*
 * Serves the devices of a SimVhci to USB/IP clients over TCP. An accept thread gives each client a
 * reader thread, which answers list and import requests until an import succeeds and from then on
 * reads URB messages. Submits and unlinks become jobs for the connection's workers, which forward
 * them to SimVhci and write the replies. A connection's mutex guards its jobs, its URBs in flight
 * and its sends, while the exporter's mutex guards the connection list and the imports.
 * Connections are ended by shutting down the socket: the reader notices, tears down and is joined.
 */
#include "usbipexporter.h"

#include <platform/vhci/simvhci.h>
#include <platform/vhci/simvhcilogcategory.h>
#include <platform/vhci/usbipcodec.h>

#include <core/protocol/varaconfigurationtree.h>
#include <core/protocol/varaprotocol.h>
#include <core/protocol/varaurbcodec.h>
#include <core/records/usbdescriptorwalk.h>
#include <core/records/varadevicestate.h>
#include <core/records/varageturb.h>
#include <core/records/varaisopacketcodec.h>
#include <core/records/varaseturb.h>
#include <core/util/bytes.h>

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace Tree = VaraConfigurationTree;

// The reader looks at the stop flag this often while the client is quiet.
constexpr int ReadTickMs = 200;
// A client that takes no data for this long is dropped.
constexpr int SendTimeoutSeconds = 10;
// The unlinks of a closing connection's URBs are not waited for long.
constexpr int TeardownUnlinkMs = 1000;

// This number is also written out in the path of usbipDevice and in the pattern of numberOfBusid;
// the three must change together.
constexpr uint32_t BusNumber = 1;

constexpr uint8_t RequestClearFeature = 1;
constexpr uint8_t RequestSetFeature = 3;
constexpr uint8_t RequestSetConfiguration = 9;
constexpr uint16_t FeatureEndpointHalt = 0;
constexpr uint16_t FeaturePortReset = 4;
// A bmRequestType: host to device, standard request, addressed to an endpoint.
constexpr uint8_t RecipientEndpointOut = 0x02;
// A bmRequestType: host to device, class request, addressed to a hub port.
constexpr uint8_t ClassPortOut = 0x23;

// USB endpoint types (bmAttributes & 3), unlike the URB record's numbering.
constexpr uint8_t EndpointIsochronous = 1;
constexpr uint8_t EndpointBulk = 2;
constexpr uint8_t EndpointInterrupt = 3;

// Anything that is not one of the three types counts as control, 0 included. forward therefore
// asks only when endpointType found a type.
uint8_t recordTransferType(uint8_t endpointType)
{
    switch (endpointType) {
    case EndpointIsochronous:
        return VaraUrbCodec::TransferIsochronous;
    case EndpointInterrupt:
        return VaraUrbCodec::TransferInterrupt;
    case EndpointBulk:
        return VaraUrbCodec::TransferBulk;
    default:
        return VaraUrbCodec::TransferControl;
    }
}

// Collects the class triples in descriptor order. An interface with alternate settings 0, 1 and 2
// contributes one entry, and an empty configuration gives an empty list.
QList<UsbipInterface> interfacesOf(const QByteArray &configuration)
{
    QList<UsbipInterface> interfaces;
    (void)walkUsbDescriptors(configuration, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) {
        const QByteArrayView descriptor = found.bytes;
        // Alternate setting 0 only: usbip lists each interface once.
        if (found.type == UsbDescriptorWalk::TypeInterface && found.length >= Tree::InterfaceSize
            && descriptor[Tree::InterfaceOffAlternateSetting] == 0) {
            UsbipInterface interface;
            interface.bInterfaceClass = uint8_t(descriptor[Tree::InterfaceOffClass]);
            interface.bInterfaceSubClass = uint8_t(descriptor[Tree::InterfaceOffSubClass]);
            interface.bInterfaceProtocol = uint8_t(descriptor[Tree::InterfaceOffProtocol]);
            interfaces.append(interface);
        }
        return size_t(found.length);
    });
    return interfaces;
}

// Trusts the reported speed when it is one of the values USB/IP clients are told, otherwise
// derives one from bcdUSB: 0x0320 gives 5, 0x0210 gives 3 and 0x0110 gives 2. Low speed cannot be
// derived this way, since bcdUSB does not tell it from full speed.
uint32_t speedOf(const SimVhciDevice &device)
{
    const uint16_t speed = device.plugin.speed;
    if (speed == 1 || speed == 2 || speed == 3 || speed == 5)
        return speed;
    // bcdUSB sits at bytes 2 and 3 of the device descriptor, little-endian. The plug-in record's
    // value serves when the descriptor is too short to hold it.
    const uint32_t bcdUSB = device.deviceDescriptor.size() >= 4 ? getU16Le(device.deviceDescriptor.constData(), 2)
                                                               : device.plugin.bcdUSB;
    if (bcdUSB >= 0x0300)
        return 5;
    if (bcdUSB >= 0x0200)
        return 3;
    return 2;
}

// Descriptor fields stay 0 when the descriptor is too short. The interface count set here reaches
// an import reply as it is, while encodeDevlistReply replaces it with the size of its interface
// list.
UsbipDevice usbipDevice(const SimVhciDevice &device)
{
    UsbipDevice out;
    out.busid = UsbipExporter::busid(device.number).toLatin1();
    out.path = QByteArrayLiteral("/sys/devices/platform/ryxvhci/usb1/") + out.busid;
    out.busnum = BusNumber;
    out.devnum = uint32_t(device.number);
    out.speed = speedOf(device);
    const QByteArray &d = device.deviceDescriptor;
    // A full device descriptor has 18 bytes, and the last one read here is byte 17.
    if (d.size() >= 18) {
        out.idVendor = getU16Le(d.constData(), 8);
        out.idProduct = getU16Le(d.constData(), 10);
        out.bcdDevice = getU16Le(d.constData(), 12);
        out.bDeviceClass = uint8_t(d.at(4));
        out.bDeviceSubClass = uint8_t(d.at(5));
        out.bDeviceProtocol = uint8_t(d.at(6));
        out.bNumConfigurations = uint8_t(d.at(17));
    }
    const QByteArray &c = device.configurationDescriptor;
    // Only the 9-byte configuration header is needed; the interfaces behind it are walked in
    // interfacesOf.
    if (c.size() >= 9) {
        out.bNumInterfaces = uint8_t(c.at(4));
        out.bConfigurationValue = uint8_t(c.at(5));
    }
    return out;
}

// "1-N" with N from 1; 0 for anything else.
int numberOfBusid(const QByteArray &busid)
{
    // Six digits at most, so the number reaches 999999 and toInt cannot overflow. Leading zeros
    // are refused: "1-7" gives 7, "1-07" gives 0.
    static const QRegularExpression form(QStringLiteral("^1-([1-9][0-9]{0,5})$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(busid));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// The comparison relies on the order of the state values, with those from VaraStateActivated to
// VaraStateStopped3 counting as plugged in.
bool exportable(const SimVhciDevice &device)
{
    return device.enumerated && device.state >= VaraStateActivated && device.state <= VaraStateStopped3;
}

// Reads exactly size bytes; false at the end of the stream, on an error or
// when stopping is set.
bool readExact(int fd, size_t size, QByteArray &out, const std::atomic<bool> &stopping)
{
    // A size of 0 returns true at once with an empty array, as happens for an IN submit without
    // packets. After a false return, out holds partly received bytes and must not be used.
    out.resize(qsizetype(size));
    size_t got = 0;
    while (got < size) {
        if (stopping.load())
            return false;
        // Polling first keeps recv from blocking past ReadTickMs, so the stop flag is seen even
        // when the client stays quiet.
        pollfd ready = {fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, ReadTickMs);
        if (polled < 0 && errno != EINTR)
            return false;
        // Covers a timeout and an interrupting signal; both go back to the check of the flag.
        if (polled <= 0)
            continue;
        const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
        // End of stream. Besides a client that closed, this is how a reader learns of the shutdown
        // calls in stop, onState and sendLocked.
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// The RET_SUBMIT for a completion (or none) of command.
UsbipMessage submitReply(const UsbipMessage &command, const SimVhciOutcome &outcome)
{
    // Direction, endpoint and devid stay 0: the client matches a reply by its sequence number
    // alone.
    UsbipMessage reply;
    reply.command = UsbipCodec::RetSubmit;
    reply.seqnum = command.seqnum;
    const bool in = command.direction == UsbipCodec::DirectionIn;
    // Endpoint 0 is excluded because forward treats it as a control transfer whatever the packet
    // count says.
    const bool iso = UsbipCodec::isIsochronous(command) && command.ep != 0;
    if (iso)
        reply.numberOfPackets = command.numberOfPackets;
    // -EPROTO means that an answer was fetched but did not make a completion; without an answer
    // the device counts as gone, which is -ESHUTDOWN.
    if (!outcome.completed) {
        // No completion: the device left, the link dropped or the record was bad.
        reply.status = outcome.fetched && !outcome.reply.isEmpty() ? -EPROTO : -ESHUTDOWN;
        if (iso) {
            // Each packet is copied from the command, so the client gets its own offsets and
            // lengths back with no bytes transferred.
            for (UsbipIsoPacket packet : command.iso) {
                packet.actualLength = 0;
                packet.status = reply.status;
                reply.iso.append(packet);
            }
            reply.errorCount = int32_t(reply.iso.size());
        }
        return reply;
    }
    const QByteArray &record = outcome.reply;
    reply.status = UsbipExporter::linuxStatus(VaraSetUrb::status(record), VaraSetUrb::error(record));
    // The record's own length field is held to what the record can contain, so a length that is
    // too large cannot claim bytes beyond it.
    const size_t used = std::min<size_t>(VaraSetUrb::dataLength(record), VaraSetUrb::payloadCapacity(record));
    const QByteArray area = record.mid(qsizetype(VaraSetUrb::OffPayload), qsizetype(used));

    if (iso) {
        // The payload starts with one descriptor for each packet of the command, and the data
        // follows. A payload with descriptors alone leaves data empty.
        const qsizetype descriptors = qsizetype(command.numberOfPackets) * qsizetype(VaraIsoPacketCodec::Size);
        const QByteArray data = area.size() > descriptors ? area.mid(descriptors) : QByteArray();
        uint32_t total = 0;
        for (uint32_t i = 0; i < command.numberOfPackets; ++i) {
            UsbipIsoPacket packet = i < uint32_t(command.iso.size()) ? command.iso.at(qsizetype(i)) : UsbipIsoPacket();
            VaraIsoPacket answer;
            const qsizetype at = qsizetype(i) * qsizetype(VaraIsoPacketCodec::Size);
            packet.actualLength = 0;
            // The result for a packet without a usable answer: the URB failed, the payload ends
            // before its descriptor, or the descriptor does not decode.
            packet.status = -EXDEV;
            if (reply.status == 0 && at + qsizetype(VaraIsoPacketCodec::Size) <= area.size()
                && VaraIsoPacketCodec::decode(QByteArrayView(area).sliced(at), answer) == ResultSuccess) {
                // Never more than the client asked for in this packet, since its buffer has no
                // more room there.
                const uint32_t actual = std::min(answer.word2, packet.length);
                if (!in) {
                    packet.actualLength = actual;
                    packet.status = answer.word3 == 0 ? 0 : -EXDEV;
                } else if (answer.dataOffset >= 0 && uint64_t(answer.dataOffset) + actual <= uint64_t(data.size())) {
                    packet.actualLength = actual;
                    packet.status = answer.word3 == 0 ? 0 : -EXDEV;
                    // Packs the data: two packets with 100 and 50 bytes, found at data offsets 0
                    // and 1024, are sent as 150 bytes with the second at 100. The client spreads
                    // them out again by the packets' offsets.
                    reply.data += data.mid(answer.dataOffset, qsizetype(actual));
                } else {
                    // The answer points outside the received data. The packet reports no bytes, so
                    // the total still matches what is sent.
                    packet.status = -EPROTO;
                }
            }
            if (packet.status != 0)
                ++reply.errorCount;
            total += packet.actualLength;
            reply.iso.append(packet);
        }
        // Must equal the sum of the packets' actual lengths, the rule that decodeTrailing checks
        // for a RET_SUBMIT.
        reply.actualLength = total;
        return reply;
    }

    // Either the whole buffer counts as sent or nothing does, so a failed OUT reports 0 bytes.
    if (!in) {
        // An OUT completion carries no data: all of it went.
        reply.actualLength = reply.status == 0 ? command.transferBufferLength : 0;
        return reply;
    }
    reply.data = area;
    if (uint32_t(reply.data.size()) > command.transferBufferLength) {
        // More than the buffer takes: babble.
        reply.data.truncate(qsizetype(command.transferBufferLength));
        if (reply.status == 0)
            reply.status = -EOVERFLOW;
    }
    // The client asked for short reads to be errors. With 13 of 64 bytes the status becomes
    // -EREMOTEIO, and the 13 bytes are still sent.
    if (reply.status == 0 && (command.transferFlags & UsbipCodec::UrbShortNotOk) != 0
        && uint32_t(reply.data.size()) < command.transferBufferLength)
        reply.status = -EREMOTEIO;
    reply.actualLength = uint32_t(reply.data.size());
    return reply;
}

} // namespace

// A submit that still owes its client a reply. The ticket names the URB towards SimVhci and tells
// it from a later one that reuses the same sequence number.
struct UsbipExporter::InFlight {
    UsbipMessage command;
    uint64_t ticket = 0;
    // A worker has handed it to the stand-in.
    bool started = false;
};

// The state of one client. The reader thread, the workers and the accept thread's list share it;
// the list's reference keeps it alive until the reader is joined, as destroying a joinable
// std::thread would end the process.
struct UsbipExporter::Connection {
    UniqueFd fd;
    std::thread reader;
    std::atomic<bool> finished{false};

    // Set by the reader at the import, before any worker starts.
    int device = 0;
    // The descriptors as they were at the import. The workers read this and device without the
    // mutex, since neither changes once workers exist.
    QByteArray configuration;

    // Guards the members below and the order of writes to the socket. It is not held while a
    // worker waits for SimVhci.
    std::mutex mutex;
    // A URB left inFlight.
    std::condition_variable changed;
    // Wakes workers for a new job or for the closing of the connection.
    std::condition_variable jobsChanged;
    // Keyed by sequence number. Whoever removes an entry settles who answers: runSubmit with a
    // RET_SUBMIT or runUnlink with a RET_UNLINK.
    std::map<uint32_t, InFlight> inFlight;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;
    // Workers waiting for a job; post starts another one only when this is 0.
    int idle = 0;
    bool closing = false;
    // Once set, nothing more is sent: the stream may have stopped in the middle of a message, and
    // later bytes would be misread.
    bool writeFailed = false;

    // Under mutex, so that a RET_SUBMIT goes out before the RET_UNLINK that follows it.
    void sendLocked(const QByteArray &bytes)
    {
        size_t sent = 0;
        while (!writeFailed && sent < size_t(bytes.size())) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
            // default end the process.
            const ssize_t n = ::send(fd.get(), bytes.constData() + sent, size_t(bytes.size()) - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // A send timeout arrives here as EAGAIN and counts as a failure. The shutdown that
            // follows wakes the reader, which then runs teardown.
            if (n <= 0) {
                qCWarning(lcVhci, "usbip: send failed: %s", std::strerror(errno));
                writeFailed = true;
                (void)::shutdown(fd.get(), SHUT_RDWR);
                break;
            }
            sent += size_t(n);
        }
    }

    // The USB endpoint type of an endpoint address; 0 when the configuration lacks it.
    uint8_t endpointType(uint8_t address) const
    {
        // The address includes the direction bit, so 0x81 and 0x01 are different endpoints. When
        // alternate settings repeat an address, the first type other than 0 is taken.
        uint8_t endpoint = 0;
        (void)walkUsbDescriptors(configuration, UsbDescriptorWalk::HeaderSize, [&](const UsbDescriptor &found) {
            if (found.type == UsbDescriptorWalk::TypeEndpoint && found.length >= Tree::EndpointSize
                && uint8_t(found.bytes[Tree::EndpointOffAddress]) == address) {
                endpoint = uint8_t(found.bytes[Tree::EndpointOffAttributes]) & Tree::TransferTypeMask;
                // A control type reads as 0 like a missing endpoint: a later
                // descriptor of the address may still tell.
                if (endpoint != 0)
                    return UsbDescriptorWalk::Stop;
            }
            return size_t(found.length);
        });
        return endpoint;
    }
};

UsbipExporter::UsbipExporter(SimVhci &vhci)
    : m_vhci(vhci)
{
}

// The threads and the state hook use this object, so they must be gone before its members are.
UsbipExporter::~UsbipExporter()
{
    stop();
}

// Device 3 becomes "1-3"; numberOfBusid turns that back into 3.
QString UsbipExporter::busid(int number)
{
    return QStringLiteral("%1-%2").arg(BusNumber).arg(number);
}

// Translates the service's status and detail code into the negative errno that a Linux client
// expects in a RET_SUBMIT. The detail code counts only for system and internal errors, and each
// group has its own numbering.
int32_t UsbipExporter::linuxStatus(int32_t status, int32_t error)
{
    switch (uint32_t(status)) {
    case VaraStatusOk:
        return 0;
    case VaraStatusAbortPipe:
        return -ECONNRESET;
    case VaraStatusSystemError:
        switch (error) {
        case VaraSysBrokenPipe:
            return -EPIPE;
        // What the service writes into a request it could not send or cancelled with its session.
        case VaraSysNoSuchDevice:
            return -ESHUTDOWN;
        case VaraSysProtocolError:
            return -EPROTO;
        // Only 1 to 4095, the range of Linux errno values, is negated and passed on: 110 becomes
        // -110, while 0, negative and larger numbers become -EPROTO.
        default:
            // The server passes its system's errno on (ETIME, EOVERFLOW...).
            return error > 0 && error < 4096 ? -error : -EPROTO;
        }
    case VaraStatusDeviceRemoved:
        return -ESHUTDOWN;
    case VaraStatusInternalError:
        switch (error) {
        case VaraInternalNoSuchDevice:
        case VaraInternalDeviceClosed:
            return -ESHUTDOWN;
        case VaraInternalDeviceBusy:
            return -EBUSY;
        case VaraInternalNotSupported:
            return -EOPNOTSUPP;
        case VaraInternalNotAllowed:
            return -EACCES;
        case VaraInternalCannotSubmitUrb:
            return -ENXIO;
        default:
            return -EPROTO;
        }
    default:
        // Pending and Compressed never end a request; anything else is unknown.
        return -EPROTO;
    }
}

// Prepares everything the accept thread uses before starting it: the listener, the wake-up pipe,
// the cleared stop flag and the state hook. error may be null.
bool UsbipExporter::start(const QString &address, uint16_t port, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        m_listener.reset();
        return false;
    };
    if (m_running)
        return fail(QStringLiteral("already running"));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr) != 1)
        return fail(QStringLiteral("not an IPv4 address: %1").arg(address));
    // Non-blocking, because a client can vanish between poll and accept4, and a blocking accept
    // would then hold the accept thread.
    m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    if (!m_listener.isValid() || ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(m_listener.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0
        || ::listen(m_listener.get(), 8) != 0)
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(address)
                        .arg(port)
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Reads the address back for the port: with port 0 the system picks a free one, and m_port has
    // to hold the real number.
    socklen_t length = sizeof where;
    if (::getsockname(m_listener.get(), reinterpret_cast<sockaddr *>(&where), &length) != 0)
        return fail(QStringLiteral("no port: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    int wake[2];
    // Both ends are non-blocking: the drain loop must end once the pipe is empty, and a full pipe
    // must not hold up a reader that signals its end.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot make the wake-up pipe"));
    m_wakeRead.reset(wake[0]);
    m_wakeWrite.reset(wake[1]);
    m_port = ntohs(where.sin_port);
    m_stopping = false;
    // Installed before clients are accepted, so that a device leaving after an import does not go
    // unnoticed.
    m_vhci.setStateHook([this](int number, VaraDeviceState state) { onState(number, state); });
    if (!m_acceptThread.start(&UsbipExporter::acceptMain, this)) {
        m_vhci.setStateHook({});
        return fail(QStringLiteral("cannot start the accept thread"));
    }
    m_running = true;
    return true;
}

// The order matters: first the accept thread ends, so that no connection is added or joined
// elsewhere, then the readers end, and only then do the hook and the descriptors they used go.
// Calling it when not running does nothing.
void UsbipExporter::stop()
{
    if (!m_running)
        return;
    m_stopping = true;
    // Ends the accept thread's poll at once. The flag is set beforehand, so the woken loop finds
    // it.
    const char byte = 1;
    (void)!::write(m_wakeWrite.get(), &byte, 1);
    (void)m_acceptThread.join();
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock and joined without it: each reader's teardown locks m_mutex
        // itself, so joining under the lock would deadlock.
        connections.swap(m_connections);
        for (const auto &connection : connections)
            (void)::shutdown(connection->fd.get(), SHUT_RDWR);
    }
    for (const auto &connection : connections) {
        if (connection->reader.joinable())
            connection->reader.join();
    }
    m_vhci.setStateHook({});
    m_listener.reset();
    // Closed after the readers are joined, because a reader's last act is to write to this pipe.
    m_wakeRead.reset();
    m_wakeWrite.reset();
    m_running = false;
}

int UsbipExporter::acceptMain(void *exporter)
{
    static_cast<UsbipExporter *>(exporter)->acceptLoop();
    return 0;
}

// Waits for a client or a wake-up byte, joins the readers that have ended, then accepts at most
// one client a round. A second waiting client keeps the listener readable, so the next poll
// returns at once.
void UsbipExporter::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
        (void)::poll(fds, 2, ReadTickMs);
        if (fds[1].revents != 0) {
            char drain[64];
            // Without emptying the pipe, poll would return immediately on each round and the loop
            // would spin.
            while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
            }
        }
        // Readers that ended are joined here.
        std::list<std::shared_ptr<Connection>> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                // finished is set after teardown, so the join below waits only for the reader's
                // last few steps. Dropping the list entry before that join is fine, as done holds
                // a reference.
                if ((*it)->finished.load()) {
                    done.push_back(*it);
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto &connection : done)
            connection->reader.join();
        if (m_stopping.load() || fds[0].revents == 0)
            continue;
        // On Linux the accepted socket does not inherit the listener's non-blocking mode. Sends
        // block, which is what gives the send timeout below its effect.
        UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.isValid())
            continue;
        // Replies are often small, and waiting to merge them would delay each URB that the client
        // sends after seeing one.
        const int on = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval timeout{};
        timeout.tv_sec = SendTimeoutSeconds;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto connection = std::make_shared<Connection>();
        connection->fd = std::move(fd);
        qCInfo(lcVhci, "usbip: client connected");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(connection);
        connection->reader = std::thread([this, connection] { serve(connection); });
    }
}

void UsbipExporter::serve(const std::shared_ptr<Connection> &connection)
{
    // qemu's guestfwd connects at its start, long before the guest sends
    // anything: a quiet client is no fault.
    for (;;) {
        // The imported device number is the switch between the two phases. After a successful
        // import, the same stream carries 48-byte URB headers instead of 8-byte operation headers.
        const bool more = connection->device == 0 ? handleOp(*connection) : handleUrbMessage(connection);
        if (!more)
            break;
    }
    teardown(*connection);
    // Set before the wake-up byte; the other way round, the accept loop could wake, see an
    // unfinished reader and leave it until a later round.
    connection->finished = true;
    const char byte = 1;
    (void)!::write(m_wakeWrite.get(), &byte, 1);
}

// Answers one list or import request. Returning false ends the connection; a refused import
// returns true and leaves the client free to ask again.
bool UsbipExporter::handleOp(Connection &connection)
{
    QByteArray head;
    if (!readExact(connection.fd.get(), UsbipCodec::OpHeaderSize, head, m_stopping))
        return false;
    UsbipOpHeader op;
    if (const UsbipError error = UsbipCodec::decodeOpHeader(head, op); error != UsbipError::None) {
        qCWarning(lcVhci, "usbip: bad request: %s", qUtf8Printable(usbipErrorText(error)));
        return false;
    }
    if (op.code == UsbipCodec::OpReqDevlist) {
        QList<UsbipListedDevice> list;
        for (const SimVhciDevice &device : m_vhci.devices()) {
            if (!exportable(device))
                continue;
            UsbipListedDevice entry;
            entry.device = usbipDevice(device);
            entry.interfaces = interfacesOf(device.configurationDescriptor);
            list.append(entry);
        }
        std::lock_guard<std::mutex> lock(connection.mutex);
        connection.sendLocked(UsbipCodec::encodeDevlistReply(list));
        return !connection.writeFailed;
    }
    if (op.code != UsbipCodec::OpReqImport) {
        qCWarning(lcVhci, "usbip: a reply (code 0x%04x) from the client", unsigned(op.code));
        return false;
    }
    QByteArray body;
    QByteArray busid;
    // The busid is read before anything is decided, so the stream stands at the next request even
    // when the import is refused.
    if (!readExact(connection.fd.get(), UsbipCodec::BusidSize, body, m_stopping)
        || UsbipCodec::decodeImportBody(body, busid) != UsbipError::None)
        return false;

    const int number = numberOfBusid(busid);
    // A busid that does not parse gives number 0 and no device, which ends as StatusNoDevice.
    std::optional<SimVhciDevice> device = number > 0 ? m_vhci.device(number) : std::nullopt;
    // A guest may ask while the service is still plugging the device in.
    if (device && device->state == VaraStateActivating) {
        (void)m_vhci.waitForState(number, VaraStateActivated, ImportWaitMs);
        device = m_vhci.device(number);
    }
    uint32_t status = UsbipCodec::StatusOk;
    // Gone is tested before not exportable, so a device that has left is reported as missing and
    // one that is not ready as unavailable.
    if (!device || device->state >= VaraStateDeactivated)
        status = UsbipCodec::StatusNoDevice;
    else if (!exportable(*device))
        status = UsbipCodec::StatusNotAvailable;
    if (status == UsbipCodec::StatusOk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The check and the claim share one hold of m_mutex, so two clients asking for the same
        // device cannot both get it.
        if (m_imports.count(number) != 0) {
            status = UsbipCodec::StatusDeviceBusy;
        } else {
            // A plain pointer is enough: teardown removes it under m_mutex while the reader still
            // runs and the connection therefore exists.
            m_imports[number] = &connection;
            connection.device = number;
            connection.configuration = device->configurationDescriptor;
        }
    }
    if (status == UsbipCodec::StatusOk) {
        m_vhci.setImported(number, true);
        // The device may have left before the import was on record, unseen by onState.
        const std::optional<SimVhciDevice> now = m_vhci.device(number);
        if (!now || now->state >= VaraStateDeactivated)
            (void)::shutdown(connection.fd.get(), SHUT_RDWR);
    }
    qCInfo(lcVhci, "usbip: import of %s: status %u", busid.constData(), status);
    std::lock_guard<std::mutex> lock(connection.mutex);
    // If this send fails after a granted import, the false return leads serve to teardown, which
    // gives the device back.
    connection.sendLocked(UsbipCodec::encodeImportReply(status, device ? usbipDevice(*device) : UsbipDevice()));
    // A refused client may ask again on the same connection: guestfwd makes only one.
    return !connection.writeFailed;
}

// Reads one message and queues its work, so the reader is free for the next one, such as an unlink
// of a URB that still waits. Returning false drops the client.
bool UsbipExporter::handleUrbMessage(const std::shared_ptr<Connection> &connection)
{
    QByteArray head;
    if (!readExact(connection->fd.get(), UsbipCodec::HeaderSize, head, m_stopping))
        return false;
    UsbipMessage message;
    if (const UsbipError error = UsbipCodec::decodeHeader(head, message); error != UsbipError::None) {
        qCWarning(lcVhci, "usbip: bad URB header: %s", qUtf8Printable(usbipErrorText(error)));
        return false;
    }
    if (message.command == UsbipCodec::CmdSubmit) {
        QByteArray rest;
        // The last argument matters for replies only, and a client sends none. The caps in
        // decodeHeader bound this size.
        const uint64_t size = UsbipCodec::trailingSize(message, false);
        if (!readExact(connection->fd.get(), size_t(size), rest, m_stopping))
            return false;
        if (const UsbipError error = UsbipCodec::decodeTrailing(rest, message, false); error != UsbipError::None) {
            qCWarning(lcVhci, "usbip: bad CMD_SUBMIT: %s", qUtf8Printable(usbipErrorText(error)));
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            // A sequence number in use would overwrite the waiting entry, and the first URB would
            // never be answered.
            if (connection->inFlight.size() >= MaxInFlight || connection->inFlight.count(message.seqnum) != 0) {
                qCWarning(lcVhci, "usbip: URB %u: too many in flight or a sequence number in use",
                          message.seqnum);
                return false;
            }
            // Registered before the job is queued: the client may send an unlink right away, and
            // it must find the URB whether or not a worker has begun.
            InFlight &entry = connection->inFlight[message.seqnum];
            entry.command = message;
            entry.ticket = m_nextTicket++;
        }
        const uint32_t seqnum = message.seqnum;
        post(connection, [this, connection, seqnum] { runSubmit(connection, seqnum); });
        return true;
    }
    if (message.command == UsbipCodec::CmdUnlink) {
        const uint32_t seqnum = message.seqnum;
        const uint32_t target = message.unlinkSeqnum;
        // Runs on a worker because waiting for the service here would stop the reader.
        post(connection, [this, connection, seqnum, target] { runUnlink(connection, seqnum, target); });
        return true;
    }
    qCWarning(lcVhci, "usbip: a reply (command %u) from the client", message.command);
    return false;
}

// Queues a job and starts a worker when none is idle, up to MaxWorkers; beyond that, jobs wait in
// order for a worker to come free.
void UsbipExporter::post(const std::shared_ptr<Connection> &connection, std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->closing)
        return;
    connection->jobs.push_back(std::move(job));
    if (connection->idle == 0 && connection->workers.size() < size_t(MaxWorkers)) {
        // The worker holds no reference: teardown joins it before the reader ends, and the
        // connection outlives the reader.
        Connection *c = connection.get();
        connection->workers.emplace_back([c] {
            std::unique_lock<std::mutex> lock(c->mutex);
            for (;;) {
                ++c->idle;
                c->jobsChanged.wait(lock, [&] { return !c->jobs.empty() || c->closing; });
                --c->idle;
                // Waking without a job happens only when the connection closes, and the worker
                // then ends.
                if (c->jobs.empty())
                    return;
                std::function<void()> next = std::move(c->jobs.front());
                c->jobs.pop_front();
                // Jobs lock the mutex themselves and may wait long for the device, so they run
                // without it.
                lock.unlock();
                next();
                lock.lock();
            }
        });
    } else {
        connection->jobsChanged.notify_one();
    }
}

// Turns a submit into a request for SimVhci and waits for its outcome. Endpoint 0 is judged by its
// setup packet, other endpoints by the imported configuration. local is set when nothing was sent
// and the caller should answer with success.
SimVhciOutcome UsbipExporter::forward(const Connection &connection, const UsbipMessage &command, uint64_t ticket,
                                      bool &local)
{
    local = false;
    const bool in = command.direction == UsbipCodec::DirectionIn;
    VaraUrbRecord urb;
    uint32_t packets = 0;
    if (command.ep == 0) {
        const uint8_t requestType = command.setup[0];
        const uint8_t request = command.setup[1];
        // The setup packet keeps USB's little-endian order, unlike the rest of the message: bytes
        // 00 01 at offset 2 give 0x0100.
        const uint16_t value = getU16Le(command.setup.data(), 2);
        const uint16_t index = getU16Le(command.setup.data(), 4);
        const uint16_t length = getU16Le(command.setup.data(), 6);
        // As a host-controller driver does: the requests that change the
        // host's view of the device go as the driver's own requests.
        if (requestType == 0x00 && request == RequestSetConfiguration)
            return m_vhci.exportDriverRequest(connection.device, VaraKindSetConfiguration,
                                              QByteArray(1, char(value & 0xFF)), ticket);
        if (requestType == RecipientEndpointOut && request == RequestClearFeature && value == FeatureEndpointHalt)
            return m_vhci.exportDriverRequest(connection.device, VaraKindResetPipe,
                                              QByteArray(1, char(index & 0xFF)), ticket);
        // A port reset is the host's own business; the device server's device
        // is not reset through this link.
        if (requestType == ClassPortOut && request == RequestSetFeature && value == FeaturePortReset) {
            // The flag is needed because submitReply would read the empty outcome returned here as
            // a device that has gone.
            local = true;
            return {};
        }
        urb.transferType = VaraUrbCodec::TransferControl;
        urb.bmRequestType = requestType;
        urb.bRequest = request;
        urb.wValue = value;
        urb.wIndex = index;
        urb.wLength = length;
        // Keeps just the direction bit, so the endpoint number stays 0. For control transfers the
        // direction comes from the setup packet, not from command.direction.
        urb.endpoint = requestType & VaraUrbCodec::EndpointIn;
        if (requestType & VaraUrbCodec::EndpointIn)
            urb.maxLength = command.transferBufferLength;
        else
            urb.data = command.data;
    } else {
        // Joins number and direction into the address form used by descriptors, so endpoint 1 IN
        // becomes 0x81 and endpointType can look it up.
        urb.endpoint = uint8_t(command.ep | (in ? VaraUrbCodec::EndpointIn : 0));
        const uint8_t type = connection.endpointType(urb.endpoint);
        // An endpoint of another configuration: the packet count tells.
        urb.transferType = type != 0 ? recordTransferType(type)
            : UsbipCodec::isIsochronous(command) ? VaraUrbCodec::TransferIsochronous
                                                 : VaraUrbCodec::TransferBulk;
        // For other types the packet count stays 0, even if the client sent one.
        if (urb.transferType == VaraUrbCodec::TransferIsochronous)
            packets = command.numberOfPackets;
        if (in)
            urb.maxLength = command.transferBufferLength;
        else
            urb.data = command.data;
    }
    urb.length = uint32_t(VaraUrbCodec::SetupSize) + uint32_t(urb.data.size());
    return m_vhci.exportUrb(connection.device, urb, packets, ticket);
}

// Works in three steps: mark the URB as started under the mutex, forward it without the mutex,
// then lock again and answer if the URB still waits.
void UsbipExporter::runSubmit(const std::shared_ptr<Connection> &connection, uint32_t seqnum)
{
    UsbipMessage command;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(connection->mutex);
        // The entry is missing when an unlink overtook this job and answered for it; the URB is
        // then not sent at all.
        const auto it = connection->inFlight.find(seqnum);
        if (it == connection->inFlight.end() || connection->closing)
            return;
        it->second.started = true;
        // Copied, because the entry may be erased while the request is under way.
        command = it->second.command;
        ticket = it->second.ticket;
    }
    bool local = false;
    const SimVhciOutcome outcome = forward(*connection, command, ticket, local);
    UsbipMessage reply;
    if (local) {
        reply.command = UsbipCodec::RetSubmit;
        reply.seqnum = seqnum;
    } else {
        reply = submitReply(command, outcome);
    }
    std::lock_guard<std::mutex> lock(connection->mutex);
    // Looked up again, with the ticket compared: after an unlink the client may have reused the
    // sequence number, and this completion must not answer the new URB.
    const auto it = connection->inFlight.find(seqnum);
    // Unlinked meanwhile: its RET_UNLINK answers for it.
    if (it == connection->inFlight.end() || it->second.ticket != ticket)
        return;
    connection->inFlight.erase(it);
    connection->sendLocked(UsbipCodec::encodeMessage(reply));
    // Releases a runUnlink that waits for this URB to finish.
    connection->changed.notify_all();
}

// A status of 0 tells the client that the URB's own reply came first, and -ECONNRESET that the
// unlink won and no RET_SUBMIT follows. The entry in inFlight decides between the two, and both
// replies are sent under the mutex, so their order on the wire holds.
void UsbipExporter::runUnlink(const std::shared_ptr<Connection> &connection, uint32_t seqnum, uint32_t target)
{
    std::unique_lock<std::mutex> lock(connection->mutex);
    // Must be called with the mutex held, as sendLocked requires.
    const auto answer = [&](int32_t status) {
        UsbipMessage reply;
        reply.command = UsbipCodec::RetUnlink;
        reply.seqnum = seqnum;
        reply.status = status;
        connection->sendLocked(UsbipCodec::encodeMessage(reply));
    };
    auto it = connection->inFlight.find(target);
    if (it == connection->inFlight.end()) {
        // Answered already: its RET_SUBMIT went out first.
        answer(0);
        return;
    }
    // Still queued: erasing the entry is enough, since runSubmit returns when it finds none.
    if (!it->second.started) {
        connection->inFlight.erase(it);
        answer(-ECONNRESET);
        return;
    }
    // Only the ticket is carried across the unlocked stretch; the iterator may be invalid by the
    // time the mutex is taken again.
    const uint64_t ticket = it->second.ticket;
    lock.unlock();
    // An unlink that finds the URB pending at the service takes its place:
    // the URB's own completion never comes. One that comes too late finds it
    // answered, and the URB's completion is on its way.
    (void)m_vhci.exportUnlink(connection->device, ticket, UnlinkTimeoutMs);
    lock.lock();
    const auto gone = [&] {
        const auto found = connection->inFlight.find(target);
        return found == connection->inFlight.end() || found->second.ticket != ticket;
    };
    // Gives a completion already on its way UnlinkGraceMs to be sent as a normal RET_SUBMIT. The
    // wait releases the mutex, which runSubmit needs for that.
    connection->changed.wait_for(lock, std::chrono::milliseconds(UnlinkGraceMs), gone);
    if (gone()) {
        answer(0);
        return;
    }
    // From here a late completion finds no entry and is dropped by runSubmit, so the client does
    // not get a second answer.
    connection->inFlight.erase(target);
    answer(-ECONNRESET);
    lock.unlock();
    m_vhci.abandonExport(ticket);
}

// Runs on the reader once its loop has ended: stops new work, cancels what the service still
// holds, joins the workers, and only then frees the device for another client.
void UsbipExporter::teardown(Connection &connection)
{
    std::vector<uint64_t> tickets;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(connection.mutex);
        connection.closing = true;
        // Only started URBs are known outside this connection; queued ones vanish with the job
        // list.
        for (const auto &entry : connection.inFlight) {
            if (entry.second.started)
                tickets.push_back(entry.second.ticket);
        }
        connection.inFlight.clear();
        // Also drops the references to the connection that queued jobs hold, which would otherwise
        // keep it alive in a circle.
        connection.jobs.clear();
        connection.jobsChanged.notify_all();
        connection.changed.notify_all();
    }
    // The kernel would unlink them itself; a client that went away cannot.
    for (const uint64_t ticket : tickets) {
        (void)m_vhci.exportUnlink(connection.device, ticket, TeardownUnlinkMs);
        m_vhci.abandonExport(ticket);
    }
    {
        std::lock_guard<std::mutex> lock(connection.mutex);
        // Joined outside the lock, because a worker has to take the mutex again before it can end.
        workers.swap(connection.workers);
    }
    for (std::thread &worker : workers)
        worker.join();
    if (connection.device != 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_imports.find(connection.device);
            // Compares the pointer, so only this connection's own claim is removed.
            if (it != m_imports.end() && it->second == &connection)
                m_imports.erase(it);
        }
        m_vhci.setImported(connection.device, false);
    }
    {
        // The descriptor stays open until the last reference goes, so the shutdown is what shows
        // the client the end now.
        std::lock_guard<std::mutex> lock(m_mutex);
        (void)::shutdown(connection.fd.get(), SHUT_RDWR);
    }
    qCInfo(lcVhci, "usbip: client of %s gone", connection.device != 0 ? qPrintable(busid(connection.device)) : "-");
}

// Called through the hook when a device changes state. For a device that has left it only shuts
// down the importing client's socket; the cleaning up is done by that client's reader.
void UsbipExporter::onState(int number, VaraDeviceState state)
{
    if (state < VaraStateDeactivated)
        return;
    // Holding the mutex keeps the connection behind the pointer alive, since teardown must take it
    // to remove the entry first.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_imports.find(number);
    // The guest sees its device go with the connection.
    if (it != m_imports.end())
        (void)::shutdown(it->second->fd.get(), SHUT_RDWR);
}
