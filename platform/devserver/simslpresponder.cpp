/*
 * Answers service requests over UDP with one datagram that start() builds beforehand. start()
 * stores the configuration, builds the reply, opens the sockets and launches the thread last, so
 * the receive path reads those members without a lock. receiveLoop() waits on an eventfd and the
 * sockets, and hands each readable socket to answer(), which takes one datagram, finds out whether
 * it was sent to a group, and either sends the reply or stays silent. stop() signals the eventfd,
 * joins the thread and closes the descriptors, in that order, because the thread uses them until
 * it returns.
 */
#include "simslpresponder.h"

#include "simlogcategory.h"

#include <core/net/slpreply.h>

#include <QList>

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char ServiceType[] = "service:x-kvxps:";

// Far above any request this system sends; a longer one is cut and then
// fails the length check.
constexpr size_t ReceiveBufferSize = 65536;

// Takes errno first: building the text may change it.
QString errnoText(int error, const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}

bool isWildcard(const QHostAddress &address)
{
    return address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

// Interface names, or numbers when Qt gives them, as the kernel's index.
unsigned interfaceIndex(const QString &name)
{
    // Index 0 leaves the interface to the kernel. if_nametoindex also gives 0 for an unknown name,
    // so joinGroup() tells the two cases apart by whether the name was empty.
    if (name.isEmpty())
        return 0;
    bool numeric = false;
    // "3" is taken as the index itself; "eth0" fails the conversion and is looked up.
    const unsigned index = name.toUInt(&numeric);
    return numeric ? index : ::if_nametoindex(name.toLocal8Bit().constData());
}

// Addresses without scope and with IPv4-mapped forms folded, as the
// predicates carry them.
bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    QHostAddress left(a);
    QHostAddress right(b);
    left.setScopeId(QString());
    right.setScopeId(QString());
    // Two null addresses would compare equal, so the null check keeps a request without a usable
    // address clause from matching.
    return !left.isNull() && left.isEqual(right, QHostAddress::TolerantConversion);
}

// The result of addressClause(). A null address means that no clause was found or that its value
// did not parse; in the second case ipv6 still tells which key it had.
struct AddressClause
{
    bool ipv6 = false;
    QHostAddress address;
};

// The first x-kvx-ip or x-kvx-ipv6 clause of "service:x-kvxps://a == b,c == d/".
AddressClause addressClause(const QByteArray &predicate)
{
    QByteArray body = predicate.sliced(qsizetype(sizeof ServiceType - 1));
    if (body.startsWith("//"))
        body.remove(0, 2);
    if (body.endsWith('/'))
        body.chop(1);
    for (const QByteArray &clause : body.split(',')) {
        const qsizetype equals = clause.indexOf("==");
        if (equals < 0)
            continue;
        const QByteArray key = clause.first(equals).trimmed();
        if (key != "x-kvx-ip" && key != "x-kvx-ipv6")
            continue;
        QByteArray value = clause.sliced(equals + 2).trimmed();
        // QHostAddress does not parse the bracketed form, so "[fe80::1]" becomes "fe80::1".
        if (value.startsWith('[') && value.endsWith(']'))
            value = value.sliced(1, value.size() - 2);
        // The first address clause decides, even when its value does not parse; later ones are not
        // looked at.
        return {key == "x-kvx-ipv6", QHostAddress(QString::fromLatin1(value))};
    }
    return {};
}

QHostAddress fromSockaddr(const sockaddr_storage &address)
{
    // The sender's port is lost here, so the result serves comparison and logging, while the reply
    // goes to the raw sockaddr.
    QHostAddress result;
    result.setAddress(reinterpret_cast<const sockaddr *>(&address));
    return result;
}

} // namespace

SimSlpResponder::SimSlpResponder() = default;

SimSlpResponder::~SimSlpResponder()
{
    // The thread works on this object through a plain pointer, so it has to be joined before the
    // members are destroyed.
    stop();
}

// Sets out and chosen only on success; on failure the local descriptor closes itself. The port is
// passed by value, so a caller may give the same variable as port and as chosen.
bool SimSlpResponder::openSocket(const QHostAddress &address, uint16_t port, UniqueFd &out, uint16_t &chosen,
                                 QString &error)
{
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::AnyIPv6;
    // Non-blocking, because poll can report a datagram that is then dropped, for instance for a
    // bad checksum; a blocking recvmsg would hang there and stop() would wait for the thread.
    UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isValid()) {
        error = errnoText(errno, QStringLiteral("socket"));
        return false;
    }
    const int on = 1;
    // Several simulated servers share port 427 in one network namespace;
    // each gets its own copy of a group datagram.
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    // V6ONLY lets the IPv6 wildcard socket share a port number with the IPv4 one. The packet info
    // option of each family makes recvmsg deliver the destination address, from which answer()
    // tells group from unicast traffic.
    if (ipv6) {
        (void)::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        (void)::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (address == QHostAddress::AnyIPv6) {
            in6->sin6_addr = in6addr_any;
        } else {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
            // A link-local address can be bound only with its interface index; without a scope
            // this is 0.
            in6->sin6_scope_id = interfaceIndex(address.scopeId());
        }
        length = sizeof *in6;
    } else {
        (void)::setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        // toIPv4Address() gives host byte order, the socket address needs network order.
        in4->sin_addr.s_addr = htonl(address == QHostAddress::AnyIPv4 ? INADDR_ANY : address.toIPv4Address());
        length = sizeof *in4;
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&storage), length) != 0) {
        // Saved first, since building the message may change errno and the order in which
        // arguments are evaluated is not fixed.
        const int code = errno;
        error = errnoText(code, QStringLiteral("bind to %1 port %2").arg(address.toString()).arg(port));
        return false;
    }
    // getsockname reads length as the size of the buffer, so it is set back from the bound
    // address's size to the full storage.
    length = sizeof storage;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        error = errnoText(errno, QStringLiteral("getsockname"));
        return false;
    }
    // When port was 0, this is the number the kernel picked.
    chosen = ipv6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    out = std::move(socket);
    return true;
}

bool SimSlpResponder::joinGroup(int fd, bool ipv6, QString &error)
{
    const unsigned index = interfaceIndex(m_config.interfaceName);
    if (!m_config.interfaceName.isEmpty() && index == 0) {
        error = QStringLiteral("no interface %1").arg(m_config.interfaceName);
        return false;
    }
    int rc = 0;
    if (ipv6) {
        ipv6_mreq request{};
        (void)::inet_pton(AF_INET6, "ff05::116", &request.ipv6mr_multiaddr);
        request.ipv6mr_interface = index;
        rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
    } else {
        ip_mreqn request{};
        (void)::inet_pton(AF_INET, "224.0.0.1", &request.imr_multiaddr);
        // The rest of the request stays zero, so no local address is given and the index alone
        // selects the interface.
        request.imr_ifindex = int(index);
        rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
    if (rc != 0) {
        const int code = errno;
        error = errnoText(code, QStringLiteral("joining %1").arg(ipv6 ? QStringLiteral("ff05::116")
                                                               : QStringLiteral("224.0.0.1")));
        return false;
    }
    return true;
}

bool SimSlpResponder::start(const SimSlpResponderConfig &config, QString *error)
{
    // A restart ends the old thread first, because everything below rewrites members that it
    // reads.
    stop();
    QString reason;
    // Failures after this point return through here, so a half-opened responder keeps no
    // descriptor and no port. No thread runs at that time: starting it is the last step that can
    // fail.
    const auto fail = [&](const QString &text) {
        m_ipv4.reset();
        m_ipv6.reset();
        m_wake.reset();
        m_port = 0;
        if (error)
            *error = text;
        qCWarning(lcDevServer) << "SLP responder:" << text;
        return false;
    };

    m_config = config;
    const QHostAddress bind = config.bindAddress.isNull() ? QHostAddress(QHostAddress::Any) : config.bindAddress;
    // One address serves both purposes: it goes into the URL, and answer() compares the requests'
    // clauses with it.
    m_address = config.address.isNull() ? bind : config.address;
    QList<SlpAttribute> attributes;
    const std::pair<const char *, const QByteArray *> values[] = {
        {"x-kvx-name", &config.name},   {"x-kvx-product", &config.product}, {"x-kvx-ver", &config.version},
        {"x-kvx-swid", &config.swId},   {"x-kvx-up", &config.ports},        {"x-kvx-project", &config.project},
    };
    for (const auto &[key, value] : values) {
        // Only null drops an attribute; an empty value that is not null is still passed on.
        if (!value->isNull())
            attributes.append({QByteArray(key), *value});
    }
    // Built before a socket is opened, so attributes that are too long fail without touching the
    // network.
    m_reply = slpBuildReply(slpServiceUrl(m_address, attributes));
    if (m_reply.isEmpty())
        return fail(QStringLiteral("the attributes do not fit into one reply"));

    // Carries the port from the first socket to the second. With port 0 the IPv4 bind might get
    // 40000; the IPv6 bind then asks for 40000 and start() fails if that is taken.
    uint16_t chosen = config.port;
    if (bind == QHostAddress::Any) {
        if (!openSocket(QHostAddress(QHostAddress::AnyIPv4), chosen, m_ipv4, chosen, reason)
            || !openSocket(QHostAddress(QHostAddress::AnyIPv6), chosen, m_ipv6, chosen, reason))
            return fail(reason);
    } else {
        // The descriptor must land in the member of its family: later code takes a valid m_ipv4 or
        // m_ipv6 as the sign that this family is in use.
        UniqueFd &socket = bind.protocol() == QAbstractSocket::IPv6Protocol || bind == QHostAddress::AnyIPv6 ? m_ipv6
                                                                                                           : m_ipv4;
        if (!openSocket(bind, chosen, socket, chosen, reason))
            return fail(reason);
    }
    if (config.joinGroups) {
        if (!isWildcard(bind))
            return fail(QStringLiteral("group traffic reaches only a wildcard socket"));
        if ((m_ipv4.isValid() && !joinGroup(m_ipv4.get(), false, reason))
            || (m_ipv6.isValid() && !joinGroup(m_ipv6.get(), true, reason)))
            return fail(reason);
    }
    m_port = chosen;

    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.isValid())
        return fail(errnoText(errno, QStringLiteral("eventfd")));
    if (!m_thread.start(&SimSlpResponder::receiveMain, this))
        return fail(QStringLiteral("cannot start the receive thread"));
    // stop() does nothing without this flag, so it is set only once there is a thread to join.
    m_running = true;
    return true;
}

void SimSlpResponder::stop()
{
    if (!m_running)
        return;
    // An eventfd takes exactly 8 bytes. Nobody reads the value back, so the descriptor stays
    // readable and the thread sees it even if it is inside answer() now.
    const uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    (void)m_thread.join();
    m_ipv4.reset();
    m_ipv6.reset();
    m_wake.reset();
    m_port = 0;
    m_running = false;
}

int SimSlpResponder::receiveMain(void *responder)
{
    static_cast<SimSlpResponder *>(responder)->receiveLoop();
    return 0;
}

void SimSlpResponder::receiveLoop()
{
    // The descriptor numbers are copied once, so the sockets may be neither closed nor replaced
    // while the loop runs.
    pollfd entries[3] = {{m_wake.get(), POLLIN, 0}, {m_ipv4.get(), POLLIN, 0}, {m_ipv6.get(), POLLIN, 0}};
    for (;;) {
        // poll passes over negative descriptors, so a missing family costs nothing.
        const int rc = ::poll(entries, 3, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            qCWarning(lcDevServer) << "SLP responder:" << errnoText(error, QStringLiteral("poll"));
            return;
        }
        // Checked before the sockets, so steady traffic cannot delay stop().
        if (entries[0].revents != 0)
            return;
        for (int i = 1; i < 3; ++i) {
            // One datagram per round is enough: poll reports the socket again while more are
            // queued.
            if (entries[i].revents & POLLIN)
                answer(entries[i].fd);
        }
    }
}

void SimSlpResponder::answer(int fd)
{
    QByteArray buffer(qsizetype(ReceiveBufferSize), '\0');
    sockaddr_storage from{};
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
    alignas(cmsghdr) char control[256];
    iovec vector{buffer.data(), size_t(buffer.size())};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, 0);
    // A failed receive costs only this datagram; the loop goes on.
    if (received < 0)
        return;
    buffer.truncate(qsizetype(received));

    // Stays false when no packet info arrives, so such a datagram counts as unicast.
    bool toGroup = false;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out, since CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            toGroup = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            toGroup = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        }
    }

    const QHostAddress sender = fromSockaddr(from);
    QByteArray predicate;
    // The request has to be parsed first, as that fills in predicate; the prefix check then drops
    // requests for other services.
    if (!slpReadRequest(buffer, predicate) || !predicate.startsWith(ServiceType)) {
        qCDebug(lcDevServer) << "SLP responder: not a request for the service, from" << sender;
        return;
    }
    const AddressClause clause = addressClause(predicate);
    const bool named = sameAddress(clause.address, m_address) || (clause.ipv6 && sameAddress(clause.address, sender));
    if (toGroup && !named) {
        qCDebug(lcDevServer) << "SLP responder: not for" << m_address << ":" << predicate;
        return;
    }
    // Sent from the socket that received the request, to the exact address and port it came from,
    // with the length recvmsg stored.
    if (::sendto(fd, m_reply.constData(), size_t(m_reply.size()), 0, reinterpret_cast<const sockaddr *>(&from),
                 message.msg_namelen)
        != ssize_t(m_reply.size())) {
        const int error = errno;
        qCWarning(lcDevServer) << "SLP responder:"
                               << errnoText(error, QStringLiteral("reply to %1").arg(sender.toString()));
        return;
    }
    qCDebug(lcDevServer) << "SLP responder: answered" << sender << "for" << predicate;
}
