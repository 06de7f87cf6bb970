// The guest's side of the VM road: lists and imports devices over USB/IP,
// hands the connection to the guest kernel's vhci-hcd, and runs a bulk echo
// through usbfs. Static, no Qt: it runs inside a busybox initramfs.
//
//   guestusb devlist 10.0.2.100:3240
//   guestusb attach 10.0.2.100:3241 1-2
//   guestusb echo 3a5e:0600 64 512

#include <core/util/bytes.h>

#include <linux/usbdevice_fs.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The version is binary-coded decimal, so 0x0111 stands for 1.1.1. A reply code is its request
// code without the top bit: 0x8005 is answered by 0x0005.
constexpr uint16_t ProtocolVersion = 0x0111;
constexpr uint16_t OpReqDevlist = 0x8005;
constexpr uint16_t OpRepDevlist = 0x0005;
constexpr uint16_t OpReqImport = 0x8003;
constexpr uint16_t OpRepImport = 0x0003;

// Operation header: version u16, code u16, status u32, all big-endian.
constexpr size_t HeaderSize = 8;
// The bus id always takes the full 32 bytes on the wire, padded with NULs.
constexpr size_t BusIdSize = 32;

// Exported device record, big-endian.
constexpr size_t OffPath = 0;
constexpr size_t PathSize = 256;
constexpr size_t OffBusId = 256;
// Two fixed texts come first, 256 + 32 = 288 bytes, then three u32 fields up to 300, where the u16
// ids start.
constexpr size_t OffBusNum = 288;
constexpr size_t OffDevNum = 292;
constexpr size_t OffSpeed = 296;
constexpr size_t OffVendor = 300;
constexpr size_t OffProduct = 302;
constexpr size_t OffBcdDevice = 304;
constexpr size_t OffNumInterfaces = 311;
constexpr size_t DeviceRecordSize = 312;
// Each interface in a device list: class, subclass, protocol, padding.
constexpr size_t InterfaceRecordSize = 4;
// These two checks catch a slip in the table at its ends: the path must run up to the bus id, and
// the interface count must be the record's last byte.
static_assert(OffBusId == OffPath + PathSize);
static_assert(OffNumInterfaces + 1 == DeviceRecordSize);

// A server never exports more on one bus; a larger count is garbage.
constexpr uint32_t MaxListedDevices = 1024;
// Bounds the connect and each single send or recv, not a whole exchange: a server that keeps
// sending a little can take longer.
constexpr int NetTimeoutMs = 15000;
constexpr unsigned BulkTimeoutMs = 5000;
// Also keeps a transfer size well within the uint32_t and int that bulk() converts it to.
constexpr uint32_t MaxEchoSize = 1024 * 1024;

// vhci-hcd's port states and the speed from which a device needs a
// SuperSpeed root-hub port.
constexpr unsigned VhciPortFree = 4;
constexpr uint32_t SpeedSuper = 5;
const char VhciDir[] = "/sys/devices/platform/vhci_hcd.0";

// A fixed text field ends at its first NUL.
std::string fixedText(const uint8_t *p, size_t off, size_t size)
{
    return std::string(reinterpret_cast<const char *>(p + off), fixedTextLength(p + off, size));
}

// Sole owner of a file descriptor, with -1 for none. It can be moved but not copied, so each
// descriptor is closed once, also on the early returns of the commands.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // release() leaves -1 in the source, whose destructor then closes nothing.
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        // Without this check a move onto itself would close the descriptor and then keep its dead
        // number.
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    // Gives up ownership without closing: from here on the caller has to close the descriptor.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Returns 1, so that a command can end with `return fail(...)` and pass that on as the exit code.
int fail(const std::string &text)
{
    std::fprintf(stderr, "guestusb: %s\n", text.c_str());
    return 1;
}

// Reads errno, so it belongs directly after the call that failed, before another call can change
// the value.
std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

[[nodiscard]] bool splitHostPort(const std::string &text, sockaddr_in *address)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon);
    char *end = nullptr;
    // An empty port parses as 0 and is refused by the range check. In "80x" the parse stops at the
    // x, which the check of *end catches.
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != 0 || port == 0 || port > 65535)
        return false;
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(uint16_t(port));
    return ::inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

// Connects with a bounded wait; the socket stays blocking with receive and
// send time-outs, since the guest kernel takes it over as it is.
[[nodiscard]] bool connectTo(const std::string &hostPort, Fd *out, std::string *error)
{
    sockaddr_in address;
    if (!splitHostPort(hostPort, &address)) {
        *error = "not an IPv4 HOST:PORT: " + hostPort;
        return false;
    }
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid()) {
        *error = errnoText("socket");
        return false;
    }
    // The old flags are kept to be put back after connecting: non-blocking mode is wanted only to
    // give connect a time limit.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    // A non-blocking connect usually reports EINPROGRESS and goes on in the background. If it
    // succeeds at once, the whole wait is skipped.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            *error = errnoText(("connect " + hostPort).c_str());
            return false;
        }
        pollfd waiter{fd.get(), POLLOUT, 0};
        if (::poll(&waiter, 1, NetTimeoutMs) != 1) {
            *error = "connect " + hostPort + ": timed out";
            return false;
        }
        // A socket becomes writable when its connect fails, too. Only SO_ERROR tells a refused
        // connection from an established one.
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) {
            *error = "connect " + hostPort + ": " + std::strerror(soError);
            return false;
        }
    }
    ::fcntl(fd.get(), F_SETFL, flags);
    // 15000 ms become 15 whole seconds. The microseconds are 0, so a NetTimeoutMs that is no
    // multiple of 1000 would be rounded down here.
    timeval timeout{NetTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Sends small packets at once instead of holding them back to be merged, which would slow down
    // the many short USB/IP messages.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = std::move(fd);
    return true;
}

// Moves all size bytes through step (a send or a recv). A short read or
// write is a failure: the peer closed or timed out.
template <typename Byte, typename Step>
[[nodiscard]] bool transferAll(Byte *data, size_t size, Step step, const char *call, const char *ended,
                               std::string *error)
{
    // A size of 0 succeeds without calling step, which devlist relies on for a device without
    // interfaces.
    while (size > 0) {
        const ssize_t n = step(data, size);
        // A signal that interrupts the call has moved no bytes, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // A time-out arrives as -1 with errno set and is reported by errnoText; 0 means that the
        // peer closed, for which errno says nothing.
        if (n <= 0) {
            *error = n < 0 ? errnoText(call) : ended;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

[[nodiscard]] bool writeAll(int fd, const uint8_t *data, size_t size, std::string *error)
{
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error. Without it SIGPIPE
    // would end the program before it could print why.
    const auto step = [fd](const uint8_t *at, size_t left) { return ::send(fd, at, left, MSG_NOSIGNAL); };
    return transferAll(data, size, step, "send", "send: nothing sent", error);
}

[[nodiscard]] bool readAll(int fd, uint8_t *data, size_t size, std::string *error)
{
    const auto step = [fd](uint8_t *at, size_t left) { return ::recv(fd, at, left, 0); };
    return transferAll(data, size, step, "recv", "recv: the server closed the connection", error);
}

// Sends the 8-byte header alone for a device list, or 40 bytes with a bus id. busId may not exceed
// BusIdSize, or the copy would run past the message; attach checks this beforehand.
[[nodiscard]] bool request(int fd, uint16_t code, const std::string &busId, std::string *error)
{
    // Zero-filled, so the bytes after a short bus id are already its NUL padding.
    std::vector<uint8_t> message(HeaderSize + (busId.empty() ? 0 : BusIdSize), 0);
    putU16Be(message.data(), 0, ProtocolVersion);
    putU16Be(message.data(), 2, code);
    putU32Be(message.data(), 4, 0);
    if (!busId.empty())
        std::memcpy(message.data() + HeaderSize, busId.data(), busId.size());
    return writeAll(fd, message.data(), message.size(), error);
}

// Takes exactly the 8 header bytes and leaves the body in the socket for the caller. Version and
// code are checked before the status, which means something only in the expected reply.
[[nodiscard]] bool replyHeader(int fd, uint16_t code, std::string *error)
{
    uint8_t header[HeaderSize];
    if (!readAll(fd, header, sizeof header, error))
        return false;
    const uint16_t version = getU16Be(header, 0);
    const uint16_t replyCode = getU16Be(header, 2);
    const uint32_t status = getU32Be(header, 4);
    char text[128];
    if (version != ProtocolVersion || replyCode != code) {
        std::snprintf(text, sizeof text, "reply version 0x%04x code 0x%04x, expected 0x%04x 0x%04x", version,
                      replyCode, ProtocolVersion, code);
        *error = text;
        return false;
    }
    if (status != 0) {
        std::snprintf(text, sizeof text, "the server refused: status %u", status);
        *error = text;
        return false;
    }
    return true;
}

// Needs a full record of DeviceRecordSize bytes. Numbers are converted from big-endian, and the
// single interface count byte is printed as it is.
void printDevice(const uint8_t *record)
{
    std::printf("device %s %04x:%04x bcd %04x bus %u dev %u speed %u interfaces %u path %s\n",
                fixedText(record, OffBusId, BusIdSize).c_str(), getU16Be(record, OffVendor),
                getU16Be(record, OffProduct), getU16Be(record, OffBcdDevice), getU32Be(record, OffBusNum),
                getU32Be(record, OffDevNum), getU32Be(record, OffSpeed), record[OffNumInterfaces],
                fixedText(record, OffPath, PathSize).c_str());
}

// Connects, asks and then reads the reply strictly in order: count, then for each device its
// record and its interfaces. The first failure ends the list, as the start of the next record
// would be unknown.
int devlist(const std::string &hostPort)
{
    Fd fd;
    std::string error;
    if (!connectTo(hostPort, &fd, &error) || !request(fd.get(), OpReqDevlist, std::string(), &error)
        || !replyHeader(fd.get(), OpRepDevlist, &error))
        return fail("devlist: " + error);
    uint8_t countField[4];
    if (!readAll(fd.get(), countField, sizeof countField, &error))
        return fail("devlist: " + error);
    const uint32_t count = getU32Be(countField, 0);
    // Checked before the loop, so a garbage count is reported as such and does not end in a long
    // read that fails later.
    if (count > MaxListedDevices)
        return fail("devlist: the server lists " + std::to_string(count) + " devices");
    std::printf("devices %u\n", count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t record[DeviceRecordSize];
        if (!readAll(fd.get(), record, sizeof record, &error))
            return fail("devlist: device " + std::to_string(i) + ": " + error);
        printDevice(record);
        // The count is one byte, so this is at most 255 * 4 = 1020 bytes. They have to be read
        // even if nobody wants them, because the next device record follows directly.
        std::vector<uint8_t> interfaces(size_t(record[OffNumInterfaces]) * InterfaceRecordSize);
        if (!readAll(fd.get(), interfaces.data(), interfaces.size(), &error))
            return fail("devlist: interfaces of device " + std::to_string(i) + ": " + error);
        // Steps by whole 4-byte records, so k = 8 is interface 2. The padding byte is not printed.
        for (size_t k = 0; k < interfaces.size(); k += InterfaceRecordSize)
            std::printf("  interface %zu class %02x/%02x/%02x\n", k / InterfaceRecordSize, interfaces[k],
                        interfaces[k + 1], interfaces[k + 2]);
    }
    return 0;
}

// A free root-hub port of the right kind from vhci-hcd's status files
// (status, status.1, ... one per controller); -1 when there is none.
[[nodiscard]] int freePort(uint32_t speed, std::string *error)
{
    // Low, full and high speed devices share the "hs" ports; speeds 5 and 6 need an "ss" port.
    const std::string wanted = speed >= SpeedSuper ? "ss" : "hs";
    bool anyFile = false;
    // The files are numbered without gaps, so the first one that does not open ends the search.
    // anyFile then tells a missing driver from one whose ports are all taken.
    for (int controller = 0; controller < 64; ++controller) {
        const std::string path =
            std::string(VhciDir) + (controller == 0 ? "/status" : "/status." + std::to_string(controller));
        std::ifstream file(path);
        if (!file)
            break;
        anyFile = true;
        std::string line;
        std::getline(file, line); // the column titles
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string hub;
            unsigned port = 0;
            unsigned state = 0;
            // A line starting "hs 0003 004" yields port 3 in state 4, which is free. Streams read
            // decimal here, so the leading zeros do not make the numbers octal.
            if (fields >> hub >> port >> state && hub == wanted && state == VhciPortFree)
                return int(port);
        }
    }
    *error = anyFile ? "no free " + wanted + " port on vhci_hcd" : std::string("no ") + VhciDir + "/status";
    return -1;
}

// Imports the device over the network and then gives the same connection to the kernel. The socket
// must have been read exactly to the end of the record, since what follows on it belongs to
// vhci-hcd.
int attach(const std::string &hostPort, const std::string &busId)
{
    // At most 31 characters, so that the 32-byte field on the wire keeps a closing NUL.
    if (busId.empty() || busId.size() >= BusIdSize)
        return fail("attach: bad bus id " + busId);
    Fd fd;
    std::string error;
    if (!connectTo(hostPort, &fd, &error) || !request(fd.get(), OpReqImport, busId, &error)
        || !replyHeader(fd.get(), OpRepImport, &error))
        return fail("attach " + busId + ": " + error);
    uint8_t record[DeviceRecordSize];
    if (!readAll(fd.get(), record, sizeof record, &error))
        return fail("attach " + busId + ": " + error);
    const std::string answered = fixedText(record, OffBusId, BusIdSize);
    // The record must name the device that was asked for; another one is refused before anything
    // is attached.
    if (answered != busId)
        return fail("attach " + busId + ": the server answered for " + answered);
    printDevice(record);
    const uint32_t speed = getU32Be(record, OffSpeed);
    // Bus and device number are packed into one id for the kernel: bus 1, device 2 give (1 << 16)
    // | 2 = 65538. With port 0, socket 3 and speed 3 the command reads "0 3 65538 3".
    const uint32_t busNum = getU32Be(record, OffBusNum);
    const uint32_t devNum = getU32Be(record, OffDevNum);
    // 0 is the kernel's value for an unknown speed and 6, SuperSpeed Plus, the highest accepted
    // here. The check comes before freePort, which would treat any large number as SuperSpeed.
    if (speed == 0 || speed > 6)
        return fail("attach " + busId + ": unknown speed " + std::to_string(speed));
    const int port = freePort(speed, &error);
    if (port < 0)
        return fail("attach " + busId + ": " + error);
    // The kernel takes its own reference to the socket; ours can close.
    const std::string command = std::to_string(port) + " " + std::to_string(fd.get()) + " "
        + std::to_string((busNum << 16) | devNum) + " " + std::to_string(speed);
    Fd attachFile(::open((std::string(VhciDir) + "/attach").c_str(), O_WRONLY | O_CLOEXEC));
    if (!attachFile.isValid())
        return fail("attach " + busId + ": " + errnoText("open attach"));
    // The command goes out in a single write, because sysfs handles each write as a complete
    // request. A refusal by the kernel shows up here as a failed write.
    const ssize_t written = ::write(attachFile.get(), command.data(), command.size());
    if (written != ssize_t(command.size()))
        return fail("attach " + busId + ": " + errnoText(("write \"" + command + "\"").c_str()));
    std::printf("attached %s port %d speed %u\n", busId.c_str(), port, speed);
    return 0;
}

// Gives the first line without its newline. False means only that the file could not be opened; an
// empty file gives an empty value.
[[nodiscard]] bool readSysfs(const std::string &path, std::string *value)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::getline(file, *value);
    return true;
}

// Both ids are hexadecimal, with or without leading zeros: "3a5e:0600" gives 0x3a5e and 0x0600.
// The range checks run only after both numbers were read.
[[nodiscard]] bool parseIds(const std::string &text, unsigned *vendor, unsigned *product)
{
    return std::sscanf(text.c_str(), "%x:%x", vendor, product) == 2 && *vendor <= 0xffff && *product <= 0xffff;
}

// The usbfs node of the first device with these ids; empty when none.
std::string findDevice(unsigned vendor, unsigned product)
{
    const std::string base = "/sys/bus/usb/devices/";
    DIR *dir = ::opendir(base.c_str());
    if (!dir)
        return std::string();
    std::string found;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Names with a colon, such as "1-2:1.0", are interfaces of a device and have no ids of
        // their own.
        if (name[0] == '.' || name.find(':') != std::string::npos)
            continue;
        std::string v, p, bus, dev;
        // A device can be unplugged between the listing and these reads; it is then passed over
        // and the search goes on.
        if (!readSysfs(base + name + "/idVendor", &v) || !readSysfs(base + name + "/idProduct", &p)
            || !readSysfs(base + name + "/busnum", &bus) || !readSysfs(base + name + "/devnum", &dev))
            continue;
        // sysfs writes the ids in hexadecimal but the bus and device numbers in decimal, hence
        // base 16 here and 10 below.
        if (std::strtoul(v.c_str(), nullptr, 16) != vendor || std::strtoul(p.c_str(), nullptr, 16) != product)
            continue;
        char node[64];
        // Three digits with leading zeros, as the nodes are named: bus 1, device 2 is
        // /dev/bus/usb/001/002.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", std::strtoul(bus.c_str(), nullptr, 10),
                      std::strtoul(dev.c_str(), nullptr, 10));
        found = node;
        break;
    }
    ::closedir(dir);
    return found;
}

// The first bulk OUT and IN endpoints of interface 0, alternate 0, of the
// first configuration, from the descriptors that usbfs reads back.
[[nodiscard]] bool bulkPair(int fd, unsigned *out, unsigned *in, std::string *error)
{
    std::vector<uint8_t> descriptors(65536);
    const ssize_t n = ::read(fd, descriptors.data(), descriptors.size());
    // 18 bytes of device descriptor and 9 of configuration descriptor are the least that can be
    // walked.
    if (n < 18 + 9) {
        *error = n < 0 ? errnoText("read descriptors") : "descriptors too short";
        return false;
    }
    const size_t size = size_t(n);
    bool inInterface = false;
    *out = *in = 0;
    // Starts behind the device descriptor and goes from one descriptor to the next by its length
    // byte. The condition keeps the length and type bytes themselves inside the data.
    for (size_t off = 18; off + 2 <= size;) {
        const uint8_t length = descriptors[off];
        const uint8_t type = descriptors[off + 1];
        // A length of 0 would keep the loop on the same spot for ever, and one past the end would
        // let the reads below leave the data.
        if (length < 2 || off + length > size)
            break;
        if (type == 2 && off > 18)
            break; // the second configuration
        // Endpoints follow the interface descriptor they belong to, so this flag holds until the
        // next one. Interface 1, or alternate setting 1 of interface 0, switches it off.
        if (type == 4 && length >= 9)
            inInterface = descriptors[off + 2] == 0 && descriptors[off + 3] == 0;
        // The low two attribute bits give the transfer type, where 2 is bulk. The top bit of the
        // address gives the direction: 0x81 is IN, 0x02 is OUT.
        if (type == 5 && length >= 7 && inInterface && (descriptors[off + 3] & 3) == 2) {
            const uint8_t address = descriptors[off + 2];
            // 0 still means not found, so later endpoints of the same direction do not replace the
            // first.
            if ((address & 0x80) && *in == 0)
                *in = address;
            if (!(address & 0x80) && *out == 0)
                *out = address;
        }
        off += length;
    }
    if (*out == 0 || *in == 0) {
        *error = "interface 0 has no bulk OUT/IN pair";
        return false;
    }
    return true;
}

// One synchronous transfer, whose direction follows from the endpoint address. The ioctl returns
// the number of bytes moved, and fewer than size counts as a failure even without an error code.
[[nodiscard]] bool bulk(int fd, unsigned endpoint, uint8_t *data, uint32_t size, std::string *error)
{
    usbdevfs_bulktransfer transfer{};
    transfer.ep = endpoint;
    transfer.len = size;
    transfer.timeout = BulkTimeoutMs;
    transfer.data = data;
    const int n = ::ioctl(fd, USBDEVFS_BULK, &transfer);
    if (n != int(size)) {
        char text[96];
        std::snprintf(text, sizeof text, "endpoint 0x%02x: %d of %u bytes", endpoint, n, size);
        *error = n < 0 ? std::string(text) + " (" + std::strerror(errno) + ")" : text;
        return false;
    }
    return true;
}

// Writes a pattern to the device and expects the same bytes back, count times. It ends at the
// first failed transfer or differing byte.
int echo(const std::string &ids, const std::string &countText, const std::string &sizeText)
{
    unsigned vendor = 0, product = 0;
    if (!parseIds(ids, &vendor, &product))
        return fail("echo: not VID:PID: " + ids);
    const unsigned long count = std::strtoul(countText.c_str(), nullptr, 10);
    const unsigned long size = std::strtoul(sizeText.c_str(), nullptr, 10);
    // Text that is no number parses as 0 and is refused here as well.
    if (count == 0 || count > 1000000 || size == 0 || size > MaxEchoSize)
        return fail("echo: COUNT 1..1000000, SIZE 1.." + std::to_string(MaxEchoSize));
    const std::string node = findDevice(vendor, product);
    if (node.empty())
        return fail("echo: no device " + ids);
    Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.isValid())
        return fail("echo: " + errnoText(("open " + node).c_str()));
    std::string error;
    unsigned out = 0, in = 0;
    if (!bulkPair(fd.get(), &out, &in, &error))
        return fail("echo: " + error);
    // Must be the interface whose endpoints bulkPair chose. The claim fails while a kernel driver
    // holds the interface, and it ends when fd closes.
    unsigned interface = 0;
    if (::ioctl(fd.get(), USBDEVFS_CLAIMINTERFACE, &interface) != 0)
        return fail("echo: " + errnoText("claim interface 0"));
    std::vector<uint8_t> sent(size);
    std::vector<uint8_t> received(size);
    // Must not be 0, from which xorshift never gets away. The fixed start makes every run send the
    // same bytes, and the seed carries on from one transfer to the next.
    uint32_t seed = 0x9e3779b9u;
    for (unsigned long i = 0; i < count; ++i) {
        // xorshift32: a pattern that differs per transfer and per byte.
        for (auto &byte : sent) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            byte = uint8_t(seed);
        }
        // Clears the previous answer, so old bytes cannot be taken for new ones.
        std::fill(received.begin(), received.end(), uint8_t(0));
        // The OUT transfer has finished before the IN transfer starts, so the device has to take
        // in all size bytes before any of them are fetched back.
        if (!bulk(fd.get(), out, sent.data(), uint32_t(size), &error)
            || !bulk(fd.get(), in, received.data(), uint32_t(size), &error))
            return fail("echo: transfer " + std::to_string(i) + ": " + error);
        for (size_t k = 0; k < size; ++k) {
            // A mismatch is a test result and goes to standard output with its position, while
            // failures of the tool itself go to standard error through fail().
            if (sent[k] != received[k]) {
                std::printf("echo mismatch in transfer %lu at byte %zu: sent %02x, got %02x\n", i, k, sent[k],
                            received[k]);
                return 1;
            }
        }
    }
    std::printf("echo equal %lu x %lu on %s endpoints 0x%02x/0x%02x\n", count, size, node.c_str(), out, in);
    return 0;
}

// Returns 2, so a script can tell a wrong call from a failed command, which returns 1.
int usage()
{
    std::fprintf(stderr, "usage: guestusb devlist HOST:PORT\n"
                         "       guestusb attach HOST:PORT BUSID\n"
                         "       guestusb echo VID:PID COUNT SIZE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering brings each line out at once even when standard output is a pipe, so the
    // results are not held back until the program ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The number of arguments must match exactly; a known command with too few or too many ends in
    // usage().
    if (args.size() == 2 && args[0] == "devlist")
        return devlist(args[1]);
    if (args.size() == 3 && args[0] == "attach")
        return attach(args[1], args[2]);
    if (args.size() == 4 && args[0] == "echo")
        return echo(args[1], args[2], args[3]);
    return usage();
}
