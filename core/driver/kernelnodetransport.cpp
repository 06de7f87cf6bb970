#include "kernelnodetransport.h"

#include <core/records/varaioctl.h>

#include <QByteArray>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int KernelNodeTransport::openNode()
{
    const QByteArray path = QByteArray("/dev/") + VaraDeviceNodeName;
    return ::open(path.constData(), O_RDWR | O_CLOEXEC);
}

int KernelNodeTransport::ioctl(int fd, uint32_t request, void *argument)
{
    return ::ioctl(fd, static_cast<unsigned long>(request), argument);
}

void KernelNodeTransport::closeNode(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
