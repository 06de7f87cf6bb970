#pragma once

// The two system calls of the driver link that a driver stand-in replaces:
// opening the device node and the ioctl. read, write and poll work on the
// descriptor that nodeFd gives, whichever transport made it. The transport
// owns its descriptors and closes them in closeNode and when it goes.
//
//   std::unique_ptr<VaraNodeTransport> transport = VaraNodeTransport::fromEnvironment();
//   if (!transport->openNode()) ...errno...
//   if (transport->ioctl(VARA_IOCTL_KEEPALIVE, params.data()) != 0) ...errno...
//   transport->closeNode();
//
// The node's descriptors change only in openNode and closeNode, which the
// link calls while no request and no write of its own runs.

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

    // Opens the node close-on-exec; false with errno set and nothing open.
    [[nodiscard]] virtual bool openNode() = 0;
    // The node's descriptor; -1 while it is closed.
    virtual int nodeFd() const = 0;
    // As ioctl(2) on the node: 0, or -1 with errno set. argument is the
    // 40-byte VARA_IOCTL_PARAMS block, or the request buffer for
    // VARA_IOCTL_GET_URB.
    virtual int ioctl(uint32_t request, void *argument) = 0;
    // Closes what openNode opened.
    virtual void closeNode() = 0;

    // Reads one notice (number, size; 8 bytes) from the node. As read(2):
    // 8, 0 at the end of the stream, -1 with errno. A plain read here.
    virtual ssize_t readNotice(uint8_t *notice);
    // Whether readNotice waits for a message itself, for a bounded time
    // (-1 with EAGAIN after it), so that the reader may call it without a
    // poll first. Not here: the device node's read may wait for ever.
    virtual bool waitsInRead() const { return false; }
    // The request record that came with the last notice, moved out; false
    // when there is none (then it is fetched with the ioctl). None here.
    [[nodiscard]] virtual bool takeRecord(uint32_t number, uint32_t size, QByteArray &record);

    // The stand-in's transport when SocketVariable is set and not empty,
    // else the kernel driver's device node.
    static std::unique_ptr<VaraNodeTransport> fromEnvironment();
};
