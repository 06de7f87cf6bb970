#include "peercredentials.h"

#include "servicelogcategory.h"

#include <core/util/uniquefd.h>

#include <QAbstractSocket>
#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr char AdminGroup[] = "ryxusers";
// A user or group entry with a huge member list must not make us allocate
// without bound.
constexpr size_t MaxEntryBuffer = 1 << 20;
constexpr int MaxGroups = 65536;
// The socket table of a busy host is long, but not endless.
constexpr int MaxProcNetLines = 1 << 20;

// One end of the connection in the kernel's terms.
struct RawAddress
{
    int family = AF_UNSPEC;
    std::array<uint8_t, 16> bytes{}; // network order; IPv4 in the first 4
};

bool toRaw(const QHostAddress &address, RawAddress &raw)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d; the peer's
    // socket is an IPv4 one.
    if (isV4) {
        raw.family = AF_INET;
        raw.bytes.fill(0);
        raw.bytes[0] = uint8_t(v4 >> 24);
        raw.bytes[1] = uint8_t(v4 >> 16);
        raw.bytes[2] = uint8_t(v4 >> 8);
        raw.bytes[3] = uint8_t(v4);
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    raw.family = AF_INET6;
    std::copy(std::begin(v6.c), std::end(v6.c), raw.bytes.begin());
    return true;
}

bool toRawPair(const TcpEndpoints &connection, RawAddress &local, RawAddress &peer)
{
    if (!toRaw(connection.localAddress, local) || !toRaw(connection.peerAddress, peer))
        return false;
    return local.family == peer.family && connection.localPort != 0 && connection.peerPort != 0;
}

// A socket in TIME_WAIT, or one whose process has closed it, is listed with
// uid 0 and no inode: taking that 0 would make any client root that closes
// fast enough. A uid other than 0 is only ever a real owner's.
bool isTrustworthy(uid_t uid, unsigned long inode, int state)
{
    if (state == TCP_TIME_WAIT || state == TCP_LISTEN)
        return false;
    return inode != 0 || uid != 0;
}

struct DiagRequest
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

void fillSockId(inet_diag_sockid &id, const RawAddress &own, quint16 ownPort, const RawAddress &remote,
                quint16 remotePort)
{
    id.idiag_sport = htons(ownPort);
    id.idiag_dport = htons(remotePort);
    const size_t size = own.family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, own.bytes.data(), size);
    std::memcpy(id.idiag_dst, remote.bytes.data(), size);
    id.idiag_if = 0;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

bool sameSockId(const inet_diag_sockid &first, const inet_diag_sockid &second, int family)
{
    const size_t size = family == AF_INET ? 4 : 16;
    return first.idiag_sport == second.idiag_sport && first.idiag_dport == second.idiag_dport
        && std::memcmp(first.idiag_src, second.idiag_src, size) == 0
        && std::memcmp(first.idiag_dst, second.idiag_dst, size) == 0;
}

// The peer's socket has the peer's address as its own and ours as remote.
bool querySockDiag(const RawAddress &local, quint16 localPort, const RawAddress &peer, quint16 peerPort,
                   uid_t &uid)
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.isValid()) {
        qCDebug(lcService) << "no sock_diag socket:" << std::strerror(errno);
        return false;
    }
    // The kernel answers while it takes the request; the time-out only
    // guards against a kernel that never does.
    const timeval timeout{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = uint8_t(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    fillSockId(message.request.id, peer, peerPort, local, localPort);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        != ssize_t(sizeof message)) {
        qCDebug(lcService) << "sock_diag request not sent:" << std::strerror(errno);
        return false;
    }

    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
        qCDebug(lcService) << "no sock_diag answer:" << std::strerror(errno);
        return false;
    }
    size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size_t(received)) {
        nlmsghdr header;
        std::memcpy(&header, buffer.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size_t(received) - offset)
            return false;
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) {
            // ENOENT: the kernel knows no socket of that address pair.
            return false;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_seq == message.header.nlmsg_seq
            && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg answer;
            std::memcpy(&answer, buffer.data() + offset + NLMSG_HDRLEN, sizeof answer);
            if (answer.idiag_family == peer.family && sameSockId(answer.id, message.request.id, peer.family)) {
                if (!isTrustworthy(answer.idiag_uid, answer.idiag_inode, answer.idiag_state))
                    return false;
                uid = answer.idiag_uid;
                return true;
            }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

// How /proc/net/tcp{,6} print an address: each 32-bit word as the host reads
// it from memory, in upper-case hex, then the port in hex.
QByteArray procNetText(const RawAddress &address, quint16 port, bool mapped)
{
    std::array<uint8_t, 16> bytes{};
    size_t size = 4;
    if (address.family == AF_INET && mapped) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::copy(address.bytes.begin(), address.bytes.begin() + 4, bytes.begin() + 12);
        size = 16;
    } else {
        bytes = address.bytes;
        size = address.family == AF_INET ? 4 : 16;
    }
    QByteArray text;
    for (size_t word = 0; word < size; word += 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + word, 4);
        text += QByteArray::number(value, 16).rightJustified(8, '0');
    }
    text += ':' + QByteArray::number(port, 16).rightJustified(4, '0');
    return text.toUpper();
}

bool scanProcNet(const QString &path, const QByteArray &own, const QByteArray &remote, uid_t &uid)
{
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    (void)table.readLine(); // the column titles
    for (int line = 0; line < MaxProcNetLines && !table.atEnd(); ++line) {
        const QList<QByteArray> fields = table.readLine(4096).simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10 || fields[1] != own || fields[2] != remote)
            continue;
        bool stateOk = false;
        bool uidOk = false;
        bool inodeOk = false;
        const int state = fields[3].toInt(&stateOk, 16);
        const qulonglong owner = fields[7].toULongLong(&uidOk, 10);
        const qulonglong inode = fields[9].toULongLong(&inodeOk, 10);
        if (!stateOk || !uidOk || !inodeOk || owner > qulonglong(uid_t(-1)))
            return false;
        if (!isTrustworthy(uid_t(owner), (unsigned long)inode, state))
            return false;
        uid = uid_t(owner);
        return true;
    }
    return false;
}

// getpwuid_r and getgrnam_r want a buffer of a size they only tell by
// failing with ERANGE.
template <class Entry, class Lookup>
bool lookUpEntry(int sizeHint, Entry &entry, std::vector<char> &buffer, Lookup lookup)
{
    const long hint = sysconf(sizeHint);
    size_t size = hint > 0 ? size_t(hint) : 1024;
    while (size <= MaxEntryBuffer) {
        buffer.assign(size, '\0');
        Entry *found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        return rc == 0 && found;
    }
    return false;
}

} // namespace

TcpEndpoints endpointsOf(const QAbstractSocket &socket)
{
    return {socket.localAddress(), socket.localPort(), socket.peerAddress(), socket.peerPort()};
}

bool peerUidFromSockDiag(const TcpEndpoints &connection, uid_t &uid)
{
    RawAddress local;
    RawAddress peer;
    if (!toRawPair(connection, local, peer))
        return false;
    return querySockDiag(local, connection.localPort, peer, connection.peerPort, uid);
}

bool peerUidFromProcNet(const TcpEndpoints &connection, uid_t &uid)
{
    RawAddress local;
    RawAddress peer;
    if (!toRawPair(connection, local, peer))
        return false;
    if (peer.family == AF_INET6)
        return scanProcNet(QStringLiteral("/proc/net/tcp6"), procNetText(peer, connection.peerPort, false),
                           procNetText(local, connection.localPort, false), uid);
    // An IPv4 peer may also be a dual-stack socket, listed in the IPv6 table.
    return scanProcNet(QStringLiteral("/proc/net/tcp"), procNetText(peer, connection.peerPort, false),
                       procNetText(local, connection.localPort, false), uid)
        || scanProcNet(QStringLiteral("/proc/net/tcp6"), procNetText(peer, connection.peerPort, true),
                       procNetText(local, connection.localPort, true), uid);
}

bool peerUid(const TcpEndpoints &connection, uid_t &uid)
{
    // sock_diag may be missing from the kernel; the procfs table is slower
    // but always there.
    return peerUidFromSockDiag(connection, uid) || peerUidFromProcNet(connection, uid);
}

bool isAdminUid(uid_t uid)
{
    if (uid == 0)
        return true;

    passwd user{};
    std::vector<char> userBuffer;
    if (!lookUpEntry(_SC_GETPW_R_SIZE_MAX, user, userBuffer, [uid](passwd *entry, char *buf, size_t size, passwd **found) {
            return getpwuid_r(uid, entry, buf, size, found);
        }))
        return false;

    group admins{};
    std::vector<char> groupBuffer;
    if (!lookUpEntry(_SC_GETGR_R_SIZE_MAX, admins, groupBuffer, [](group *entry, char *buf, size_t size, group **found) {
            return getgrnam_r(AdminGroup, entry, buf, size, found);
        }))
        return false;

    if (user.pw_gid == admins.gr_gid)
        return true;
    for (char **member = admins.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, user.pw_name) == 0)
            return true;
    }

    // Other sources of the group database may know memberships that the
    // group entry does not list.
    int count = 64;
    std::vector<gid_t> groups;
    while (count <= MaxGroups) {
        groups.assign(size_t(count), 0);
        int found = count;
        if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &found) >= 0) {
            groups.resize(size_t(std::max(found, 0)));
            return std::find(groups.begin(), groups.end(), admins.gr_gid) != groups.end();
        }
        if (found <= count)
            return false;
        count = found;
    }
    return false;
}

bool isAdminPeer(const QAbstractSocket &socket)
{
    const TcpEndpoints connection = endpointsOf(socket);
    uid_t uid = 0;
    if (!peerUid(connection, uid)) {
        qCWarning(lcService) << "user of the local peer" << connection.peerAddress.toString() << connection.peerPort
                             << "not found: no administrator right";
        return false;
    }
    const bool admin = isAdminUid(uid);
    qCDebug(lcService) << "local peer of uid" << uid << (admin ? "holds" : "lacks") << "the administrator right";
    return admin;
}

std::optional<uint32_t> peerUser(const QAbstractSocket &socket)
{
    uid_t uid = 0;
    if (!peerUid(endpointsOf(socket), uid))
        return std::nullopt;
    return uint32_t(uid);
}
