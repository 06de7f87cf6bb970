#pragma once

// The two system calls of the driver link that a driver stand-in replaces:
// opening the device node and the ioctl. read, write and poll work on the
// descriptor that openNode gives, whichever transport made it.
//
//   std::unique_ptr<VaraNodeTransport> transport = VaraNodeTransport::fromEnvironment();
//   const int fd = transport->openNode();
//   if (fd < 0) ...errno...
//   if (transport->ioctl(fd, VARA_IOCTL_KEEPALIVE, params.data()) != 0) ...errno...
//   transport->closeNode(fd);

#include <cstdint>
#include <memory>

#include <sys/types.h>

class QByteArray;

class VaraNodeTransport
{
public:
    // When set (read at each open), the link talks to the stand-in whose
    // sockets are at this path and this path plus ".ctl".
    static constexpr const char *SocketVariable = "RYX_VHCI_SOCKET";

    virtual ~VaraNodeTransport() = default;

    // A close-on-exec descriptor, or -1 with errno set.
    virtual int openNode() = 0;
    // As ioctl(2): 0, or -1 with errno set. argument is the 40-byte
    // VARA_IOCTL_PARAMS block, or the request buffer for VARA_IOCTL_GET_URB.
    virtual int ioctl(int fd, uint32_t request, void *argument) = 0;
    // Closes what openNode opened; nothing for -1.
    virtual void closeNode(int fd) = 0;

    // Reads one notice (number, size; 8 bytes) from the node. As read(2):
    // 8, 0 at the end of the stream, -1 with errno. A plain read here.
    virtual ssize_t readNotice(int fd, uint8_t *notice);
    // The request record that came with the last notice, moved out; false
    // when there is none (then it is fetched with the ioctl). None here.
    [[nodiscard]] virtual bool takeRecord(uint32_t number, uint32_t size, QByteArray &record);

    // The stand-in's transport when SocketVariable is set and not empty,
    // else the kernel driver's device node.
    static std::unique_ptr<VaraNodeTransport> fromEnvironment();
};
