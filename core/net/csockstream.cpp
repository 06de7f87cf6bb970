/*
 * Moves bytes over a connected stream socket and asks a SOCKS4 or SOCKS5 proxy to connect onward
 * to an IPv4 target. For a proxy, the stream must first be connected to the proxy itself;
 * socksConnect() then picks the protocol by the record's type and runs the exchange on that same
 * stream. Requests go out through sendAll(), and replies come in through receiveWithin(), which
 * waits before each receive(). After success the next bytes on the stream belong to the target, so
 * a reply has to be consumed to its last byte.
 */
#include "csockstream.h"

#include "proxyinfo.h"

#include <core/util/bytes.h>
#include <core/util/logcategories.h>

#include <QByteArray>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

// Limits each wait for room in the send buffer, not the whole message: a peer that keeps draining
// slowly keeps the transfer alive.
static constexpr int SendRetryWaitMs = 2000;

namespace {

// SOCKS4 request: version, command, port (BE), address (network order), user
// name, NUL.
constexpr size_t Socks4OffVersion = 0;
constexpr size_t Socks4OffCommand = 1;
constexpr size_t Socks4OffPortBe = 2;
constexpr size_t Socks4OffAddress = 4;
constexpr size_t Socks4OffUser = 8;
constexpr size_t Socks4ReplySize = 8;
constexpr uint8_t Socks4Granted = 90;

// SOCKS5 connect request for an IPv4 target: version, command, reserved,
// address type, address (network order), port (BE).
constexpr size_t Socks5OffAddress = 4;
constexpr size_t Socks5OffPortBe = 8;
constexpr size_t Socks5RequestSize = 10;
// Ties the size to the layout: 4 header bytes, 4 address bytes and 2 port bytes make 10.
static_assert(Socks5OffPortBe + 2 == Socks5RequestSize);

constexpr uint8_t Socks5MethodNone = 0;
constexpr uint8_t Socks5MethodUserPassword = 2;
constexpr uint8_t Socks5AddressIPv4 = 1;
constexpr uint8_t Socks5AddressDomain = 3;
constexpr uint8_t Socks5AddressIPv6 = 4;
// RFC 1929 gives each text one length byte.
constexpr size_t Socks5MaxCredentialLength = 255;

// The record's texts end at their first NUL, like the C strings they were.
QByteArray proxyText(const QByteArray &text)
{
    return text.left(qsizetype(fixedTextLength(text.constData(), size_t(text.size()))));
}

// One receive, but only once the proxy has said something: a stalled proxy
// must not hang the caller.
ssize_t receiveWithin(CsockStream &stream, void *buffer, size_t size, int timeoutMs)
{
    // The wait fails for a closed stream as well, and only an open one can have timed out. The
    // time applies to each receive, so an exchange of several replies may take a multiple of it.
    if (!stream.waitReadable(timeoutMs)) {
        if (stream.isOpen())
            errno = ETIMEDOUT;
        return -1;
    }
    return stream.receive(buffer, size);
}

bool sendMessage(CsockStream &stream, const QByteArray &message)
{
    // sendAll() returns the full length or -1, so a partly sent message counts as a failure.
    return stream.sendAll(message.constData(), size_t(message.size())) == message.size();
}

int socks4Connect(CsockStream &stream, const PROXY_INFO &proxy, uint32_t targetAddressBe, uint16_t targetPort,
                  int timeoutMs)
{
    const QByteArray user = proxyText(proxy.user);
    // Holds the fixed 8 bytes; user name and closing NUL are appended. An empty name gives 9
    // bytes, with the NUL still there to end the field.
    QByteArray request(qsizetype(Socks4OffUser), '\0');
    putU8(request.data(), Socks4OffVersion, 4);
    putU8(request.data(), Socks4OffCommand, 1);
    putU16Be(request.data(), Socks4OffPortBe, targetPort);
    // Copied without conversion, since the address is in network order already; the port comes in
    // host order and is converted by putU16Be().
    std::memcpy(request.data() + Socks4OffAddress, &targetAddressBe, 4);
    request.append(user);
    request.append('\0');
    if (!sendMessage(stream, request))
        return -1;

    uint8_t reply[Socks4ReplySize];
    // One receive: a reply in two pieces fails.
    const ssize_t count = receiveWithin(stream, reply, sizeof reply, timeoutMs);
    if (count != ssize_t(sizeof reply) || reply[1] != Socks4Granted) {
        qCDebug(lcNet, "SOCKS4 proxy refused the connect (%zd reply bytes)", count);
        return -1;
    }
    return 0;
}

// Sends one message with version 1, then each text behind its length byte, and expects a two-byte
// answer whose status is 0. For the user "ab" and the password "xyz" the message is 1, 2, "ab", 3,
// "xyz": 8 bytes.
int socks5Authenticate(CsockStream &stream, const QByteArray &user, const QByteArray &password, int timeoutMs)
{
    if (size_t(user.size()) > Socks5MaxCredentialLength || size_t(password.size()) > Socks5MaxCredentialLength) {
        // A cut length byte would desynchronise the whole exchange.
        qCWarning(lcNet, "SOCKS5 user name or password longer than %zu bytes", Socks5MaxCredentialLength);
        errno = EINVAL;
        return -1;
    }
    QByteArray message;
    message.append(char(1));
    message.append(char(user.size()));
    message.append(user);
    message.append(char(password.size()));
    message.append(password);
    if (!sendMessage(stream, message))
        return -1;
    uint8_t reply[2];
    if (receiveWithin(stream, reply, sizeof reply, timeoutMs) != 2 || reply[0] != 1 || reply[1] != 0) {
        qCDebug(lcNet, "SOCKS5 proxy refused the user name and password");
        return -1;
    }
    return 0;
}

// Runs the exchange in strict order: greeting, method choice, credentials if the proxy asks for
// them, connect request, reply. Each step reads its answer before the next message is sent.
int socks5Connect(CsockStream &stream, const PROXY_INFO &proxy, uint32_t targetAddressBe, uint16_t targetPort,
                  int timeoutMs)
{
    const QByteArray user = proxyText(proxy.user);
    const QByteArray password = proxyText(proxy.password);
    const bool offerAuthentication = !user.isEmpty() || !password.isEmpty();
    // Version 5, the number of methods, then the methods: user name with password and none, or
    // none alone. The lengths are explicit because the texts contain a NUL byte, at which a plain
    // C string would end.
    const QByteArray greeting = offerAuthentication ? QByteArray("\x05\x02\x02\x00", 4)
                                                    : QByteArray("\x05\x01\x00", 3);
    if (!sendMessage(stream, greeting))
        return -1;

    uint8_t reply[2];
    if (receiveWithin(stream, reply, sizeof reply, timeoutMs) != 2)
        return -1;
    const uint8_t method = reply[1];
    // This also covers 255, the proxy's answer that no offered method suits it.
    if (method != Socks5MethodNone && method != Socks5MethodUserPassword) {
        qCDebug(lcNet, "SOCKS5 proxy chose method %u", unsigned(method));
        return -1;
    }
    if (method == Socks5MethodUserPassword && socks5Authenticate(stream, user, password, timeoutMs) != 0)
        return -1;

    // The zero fill also supplies the reserved byte at offset 2, which is not written below.
    QByteArray request(qsizetype(Socks5RequestSize), '\0');
    putU8(request.data(), 0, 5);
    putU8(request.data(), 1, 1);
    putU8(request.data(), 3, Socks5AddressIPv4);
    std::memcpy(request.data() + Socks5OffAddress, &targetAddressBe, 4);
    putU16Be(request.data(), Socks5OffPortBe, targetPort);
    if (!sendMessage(stream, request))
        return -1;

    // The reply's length depends on its address type, so it is read in pieces: version and status
    // here, then the reserved byte and the type into the same buffer. An IPv4 reply takes 2 + 2 +
    // 4 + 2 = 10 bytes.
    if (receiveWithin(stream, reply, sizeof reply, timeoutMs) != 2 || reply[0] != 5 || reply[1] != 0) {
        qCDebug(lcNet, "SOCKS5 proxy refused the connect");
        return -1;
    }
    if (receiveWithin(stream, reply, sizeof reply, timeoutMs) != 2)
        return 1;

    // The bound address is read only to take it off the stream.
    uint8_t bound[256];
    static_assert(sizeof bound >= 255, "a one-byte domain length must fit");
    size_t boundLength = 0;
    switch (reply[1]) {
    case Socks5AddressIPv4:
        boundLength = 4;
        break;
    case Socks5AddressIPv6:
        boundLength = 16;
        break;
    case Socks5AddressDomain: {
        // A domain name comes with its own length byte in front; a name of 11 bytes makes the
        // reply 2 + 2 + 1 + 11 + 2 = 18 bytes long.
        uint8_t nameLength = 0;
        if (receiveWithin(stream, &nameLength, 1, timeoutMs) != 1)
            return -1;
        boundLength = nameLength;
        break;
    }
    default:
        break;
    }
    // A length of 0 must skip the receive, as there is nothing to take off the stream before the
    // port.
    if (boundLength > 0 && receiveWithin(stream, bound, boundLength, timeoutMs) != ssize_t(boundLength))
        return -1;
    // Port bytes left behind would be read as the server's first bytes.
    uint8_t port[2];
    if (receiveWithin(stream, port, sizeof port, timeoutMs) != 2)
        return -1;
    return 0;
}

} // namespace

int CsockStream::open(int kind)
{
    // With backlog 0 and port 0, listen() only creates the socket and binds it to a free port,
    // ready for connect(). The descriptor it returns is reduced to 0.
    return listen(kind, 0, 0) < 0 ? -1 : 0;
}

int CsockStream::connect(uint32_t addressBe, uint16_t port, int timeoutMs)
{
    return Csock::connect(addressBe, port, timeoutMs) == 0 ? 0 : -1;
}

int CsockStream::connect(const uint8_t (&address)[16], uint16_t port, uint32_t scope, int timeoutMs)
{
    return Csock::connect(address, port, scope, timeoutMs) == 0 ? 0 : -1;
}

// Repeats send() until all bytes are handed to the kernel; a length of 0 returns 0 without a call.
// On -1 a part may have gone out already, and the caller is not told how much.
ssize_t CsockStream::sendAll(const void *buffer, size_t length, int flags)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    // A greater length could not be expressed in the signed result.
    if (length > size_t(SSIZE_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const char *rest = static_cast<const char *>(buffer);
    size_t remaining = length;
    while (remaining > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. MSG_DONTWAIT makes a full buffer show up as EAGAIN,
        // so that the bounded wait below applies to blocking descriptors too.
        const ssize_t sent = ::send(fd(), rest, remaining, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            rest += sent;
            remaining -= size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitWritable(SendRetryWaitMs))
                continue;
            errno = ETIMEDOUT;
            return -1;
        }
        // send() of a non-empty buffer returning 0 would loop for ever.
        if (sent == 0)
            errno = EIO;
        return -1;
    }
    return ssize_t(length);
}

ssize_t CsockStream::receive(void *buffer, size_t size)
{
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    // Never blocks, whatever the descriptor's mode: callers wait for
    // readability first, so a silent peer cannot hold a thread here.
    ssize_t count;
    do {
        count = ::recv(fd(), buffer, size, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    // 0 means that the peer has closed its side; -1 with EAGAIN means that nothing has arrived
    // yet.
    return count;
}

// Returns 0 once the proxy has granted the connection. A missing record or another proxy type
// gives -1 without setting errno.
int CsockStream::socksConnect(const PROXY_INFO *proxy, uint32_t targetAddressBe, uint16_t targetPort, int timeoutMs)
{
    if (!proxy)
        return -1;
    if (!isOpen()) {
        errno = EBADF;
        return -1;
    }
    if (proxy->type == PROXY_INFO::Socks4)
        return socks4Connect(*this, *proxy, targetAddressBe, targetPort, timeoutMs);
    if (proxy->type == PROXY_INFO::Socks5)
        return socks5Connect(*this, *proxy, targetAddressBe, targetPort, timeoutMs);
    return -1;
}
