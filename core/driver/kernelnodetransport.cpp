/*
 * Passes the transport's open, ioctl and close straight to the system calls on the device node,
 * with the descriptor held in a UniqueFd that closeNode() empties.
 */
#include "kernelnodetransport.h"

#include <core/records/varaioctl.h>

#include <QByteArray>

#include <fcntl.h>
#include <sys/ioctl.h>

bool KernelNodeTransport::openNode()
{
    const QByteArray path = QByteArray("/dev/") + VaraDeviceNodeName;
    m_node.reset(::open(path.constData(), O_RDWR | O_CLOEXEC));
    return m_node.isValid();
}

int KernelNodeTransport::ioctl(uint32_t request, void *argument)
{
    return ::ioctl(m_node.get(), static_cast<unsigned long>(request), argument);
}

void KernelNodeTransport::closeNode()
{
    m_node.reset();
}
