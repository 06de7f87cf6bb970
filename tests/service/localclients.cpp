// ryxservice_localclients: many connections to one local port of a running
// service, as a user other than the test's would open them; the test runs it
// under setpriv.
//
//   ryxservice_localclients hold PORT COUNT nothing|partial|hello SECONDS
//     opens COUNT connections and sends nothing, half a frame header or the
//     greeting on each; prints "open COUNT", then "closed INDEX MS" for each
//     connection the service closes (MS after the last was open), and "end"
//     when all are closed or SECONDS have passed.
//   ryxservice_localclients burst PORT COUNT
//     opens COUNT connections at once, sends one "CmdState" on each as soon
//     as it is connected and reads the answer; prints "replies A none B
//     extra C": connections with exactly one answer, with none, with more.

#include <core/local/localcodes.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/ryxframe.h>
#include <core/records/deviceinfo.h>
#include <core/util/uniquefd.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ConnectTimeoutMs = 5000;
// A connection refused for a full listen queue is retried by the kernel for
// longer than this; a burst of hundreds may need some of it.
constexpr int BurstTimeoutMs = 60000;
// After its answer, how long a connection is watched for a second one.
constexpr int ExtraWatchMs = 300;
// The answer to "CmdState": the state as a u32.
constexpr qsizetype StateReplySize = 4;

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int failWith(const char *text)
{
    std::fprintf(stderr, "ryxservice_localclients: %s: %s\n", text, std::strerror(errno));
    return 2;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return target;
}

// Enough descriptors for COUNT connections.
void raiseDescriptorLimit(int count)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(count + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(count + 64));
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        sent += written;
    }
    return true;
}

int hold(uint16_t port, int count, const char *mode, int seconds)
{
    QByteArray greeting;
    if (std::strcmp(mode, "partial") == 0)
        greeting = RyxFrame::encodeHeader(RyxLocal::CmdState).left(7);
    else if (std::strcmp(mode, "hello") == 0)
        greeting = QByteArray(LocalPayloadCodec::Hello, LocalPayloadCodec::HelloSize);
    else if (std::strcmp(mode, "nothing") != 0)
        return failWith("mode is nothing, partial or hello");

    const sockaddr_in target = loopback(port);
    std::vector<UniqueFd> connections;
    for (int i = 0; i < count; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval timeout{ConnectTimeoutMs / 1000, 0};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (!fd.isValid() || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0)
            return failWith("connect");
        if (!greeting.isEmpty() && !writeAll(fd.get(), greeting))
            return failWith("send");
        connections.push_back(std::move(fd));
    }
    const int64_t open = nowMs();
    std::printf("open %d\n", count);
    std::fflush(stdout);

    std::vector<pollfd> watched;
    for (const UniqueFd &fd : connections)
        watched.push_back({fd.get(), POLLIN, 0});
    int remaining = count;
    while (remaining > 0 && nowMs() - open < int64_t(seconds) * 1000) {
        if (::poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR)
            return failWith("poll");
        for (size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0)
                continue;
            char buffer[4096];
            if (::recv(watched[i].fd, buffer, sizeof buffer, 0) > 0)
                continue;
            std::printf("closed %zu %lld\n", i, static_cast<long long>(nowMs() - open));
            std::fflush(stdout);
            watched[i].fd = -1;
            --remaining;
        }
    }
    std::printf("end\n");
    return 0;
}

int burst(uint16_t port, int count)
{
    const QByteArray frame = RyxFrame::encode(RyxLocal::CmdState, LocalPayloadCodec::encodeDevice(DEVICE_INFO()));
    const sockaddr_in target = loopback(port);
    struct Client
    {
        UniqueFd fd;
        bool sent = false;
        QByteArray received;
        int64_t answeredAt = 0;
        bool done = false;
    };
    std::vector<Client> clients;
    clients.resize(size_t(count));
    for (Client &client : clients) {
        client.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!client.fd.isValid())
            return failWith("socket");
        if (::connect(client.fd.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0
            && errno != EINPROGRESS)
            client.done = true;
    }

    const int64_t start = nowMs();
    for (;;) {
        std::vector<pollfd> watched;
        std::vector<Client *> owners;
        const int64_t now = nowMs();
        for (Client &client : clients) {
            if (!client.done && client.answeredAt != 0 && now - client.answeredAt >= ExtraWatchMs)
                client.done = true;
            if (client.done) {
                // Closed as a client closes after its answer.
                client.fd.reset();
                continue;
            }
            watched.push_back({client.fd.get(), short(client.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&client);
        }
        if (watched.empty() || now - start > BurstTimeoutMs)
            break;
        if (::poll(watched.data(), watched.size(), 50) < 0 && errno != EINTR)
            return failWith("poll");
        for (size_t i = 0; i < watched.size(); ++i) {
            Client &client = *owners[i];
            if (watched[i].revents == 0)
                continue;
            if (!client.sent) {
                int error = 0;
                socklen_t length = sizeof error;
                (void)::getsockopt(client.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                // Connected: the whole frame goes at once.
                client.sent = error == 0 && writeAll(client.fd.get(), frame);
                client.done = !client.sent;
                continue;
            }
            char buffer[256];
            const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                client.received.append(buffer, got);
                if (client.answeredAt == 0 && client.received.size() >= StateReplySize)
                    client.answeredAt = nowMs();
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                client.done = true;
            }
        }
    }

    int replies = 0;
    int none = 0;
    int extra = 0;
    for (const Client &client : clients) {
        if (client.received.size() == StateReplySize)
            ++replies;
        else if (client.received.size() < StateReplySize)
            ++none;
        else
            ++extra;
    }
    std::printf("replies %d none %d extra %d\n", replies, none, extra);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 6 && std::strcmp(argv[1], "hold") == 0) {
        raiseDescriptorLimit(std::atoi(argv[3]));
        return hold(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    }
    if (argc >= 4 && std::strcmp(argv[1], "burst") == 0) {
        raiseDescriptorLimit(std::atoi(argv[3]));
        return burst(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: ryxservice_localclients hold PORT COUNT nothing|partial|hello SECONDS\n"
                         "       ryxservice_localclients burst PORT COUNT\n");
    return 2;
}
